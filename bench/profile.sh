#!/bin/sh
# SPDX-License-Identifier: ISC
# Where fsmsave's and fsmload's time goes, next to their floors': wall time
# per system call (strace -T, averaged over the runs) and, when perf works,
# CPU time, context switches and page faults per run. Standard input and
# output are pipes, as in the benchmark. bench/run.sh builds the floors first.
# Usage: bench/profile.sh BUILD [RUNS]   (RUNS per program, default 30; a tenth for 100 MB)
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD [RUNS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
runs=${2:-30}
floors=$build/bench
if [ ! -x "$floors/floor-save" ]; then
    echo "profile: run bench/run.sh $1 first (it builds the floors)" >&2
    exit 1
fi
command -v strace >/dev/null || { echo "profile: strace is missing" >&2; exit 1; }
perf=""
if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then perf=perf; fi

work=$(mktemp -d "$floors/profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
mkdir "$work/fsm" "$work/cgi-bin"

# Sums "name(...) = ... <seconds>" lines of strace -T logs per system call.
per_call() {
    perl -ne 'if (/^(\w+)\(.*<([\d.]+)>$/) { $s{$1} += $2; $c{$1}++ }
        END { printf "    %-16s %9.3f ms %7.1f calls\n", $_, $s{$_} * 1000 / $ENV{N}, $c{$_} / $ENV{N}
              for (sort { $s{$b} <=> $s{$a} } keys %s)[0 .. 7] }' "$@"
}

# Averages the counters of perf stat -x, logs.
per_counter() {
    perl -F, -ane 'if (@F > 3 && $F[0] =~ /^[\d.]+$/) { $s{$F[2]} += $F[0]; $u{$F[2]} = $F[1] }
        END { printf "    %-16s %9.3f %s per run\n", $_, $s{$_} / $ENV{N}, $u{$_} for sort keys %s }' "$1"
}

# profile TITLE DIR BODY CONTENT_LENGTH N COMMAND...
profile() {
    title=$1 dir=$2 body=$3 length=$4 n=$5
    shift 5
    echo "$title: $*"
    rm -f "$work"/trace.* "$work/perf"
    i=0
    while [ $i -lt "$n" ]; do
        (cd "$dir" && CONTENT_LENGTH=$length strace -T -o "$work/trace.$i" "$@" <"$body" | cat >/dev/null)
        if [ -n "$perf" ]; then
            (cd "$dir" && CONTENT_LENGTH=$length perf stat -x, --append -o "$work/perf" \
                -e task-clock,context-switches,cpu-migrations,page-faults "$@" <"$body" | cat >/dev/null)
        fi
        i=$((i + 1))
    done
    N=$n per_call "$work"/trace.*
    if [ -n "$perf" ]; then N=$n per_counter "$work/perf"; fi
}

for size in 1024 1000000 100000000; do
    n=$runs
    if [ $size -ge 100000000 ]; then n=$(( runs / 10 > 3 ? runs / 10 : 3 )); fi
    name=prof$size
    { printf '%s\nsecret\n' $name; head -c $size /dev/urandom; } >"$work/save.body"
    printf '%s\nsecret\n' $name >"$work/load.body"
    save_length=$(wc -c <"$work/save.body")
    (cd "$work/fsm" && CONTENT_LENGTH=$save_length "$build/fsmsave" <"$work/save.body" >/dev/null)
    echo "== $size bytes, $n runs each"
    profile "save floor" "$work/fsm" "$work/save.body" "$save_length" "$n" \
        "$floors/floor-save" "floor$name.fsm"
    profile "fsmsave" "$work/fsm" "$work/save.body" "$save_length" "$n" "$build/fsmsave"
    profile "load floor" "$work/cgi-bin" "$work/load.body" 0 "$n" \
        "$floors/floor-load" "../fsm/$name.fsm"
    profile "fsmload" "$work/cgi-bin" "$work/load.body" 15 "$n" "$build/fsmload"
done
