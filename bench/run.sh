#!/bin/sh
# SPDX-License-Identifier: ISC
# Benchmarks fsmsave and fsmload of the build in BUILD against the least any
# program could do for the same requests, as whole processes and through
# lighttpd with wrk, and prints the results as Markdown tables.
# Usage: bench/run.sh BUILD
# Knobs: BENCH_ROUNDS, BENCH_BIG_ROUNDS, BENCH_HTTP_SECONDS, BENCH_HTTP_ROUNDS,
#   BENCH_HTTP=0 (skip the web server), BENCH_DIR (where the documents go;
#   default BUILD/bench/work, so on the build's file system, not a tmpfs),
#   BENCH_FLAT_REQUESTS (requests per FastCGI responder in the memory and
#   descriptor run, 50000; 0 skips it).
set -eu
if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
for p in fsmsave fsmload; do
    if [ ! -x "$build/$p" ]; then
        echo "bench: $build/$p is missing; build first (make build)" >&2
        exit 1
    fi
done

if [ "${BENCH_HTTP:-1}" != 0 ]; then
    for tool in wrk lighttpd; do
        if ! command -v $tool >/dev/null 2>&1 && [ ! -x /usr/sbin/$tool ]; then
            echo "bench: $tool is missing (scripts/deps.sh bench installs it; BENCH_HTTP=0 skips the web server)" >&2
            exit 1
        fi
    done
fi

out=$build/bench
mkdir -p "$out"
CC=${CC:-cc}
CXX=${CXX:-c++}
# The floors and the spawn helper: small and static, so their start is the
# least a process start can be.
for f in floor-exit floor-save floor-load floor-cgi spawn; do
    $CC -O2 -static -Wall -Wextra -Werror -o "$out/$f" "$here/$f.c"
done
$CXX -std=c++17 -O2 -Wall -Wextra -Werror -o "$out/bench" "$here/bench.cpp"
# The long-running responders' memory and descriptors, with the tests' FastCGI client.
$CXX -std=c++17 -O2 -Wall -Wextra -Werror -I"$here/../tests" \
    -DFSMSAVE_PATH="\"$build/fsmsave\"" -DFSMLOAD_PATH="\"$build/fsmload\"" \
    -DFSMMANAGE_PATH="\"$build/fsmmanage\"" -o "$out/flat" \
    "$here/flat.cpp" "$here/../tests/fastcgi_client.cpp" "$here/../tests/program.cpp" \
    "$here/../tests/process.cpp"

base=${BENCH_DIR:-$out}
mkdir -p "$base"
work=$(mktemp -d "$base/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

fs=$(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')
options=$(findmnt -no OPTIONS -T "$work" 2>/dev/null || true)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
knobs=""
for k in BENCH_ROUNDS BENCH_BIG_ROUNDS BENCH_HTTP_SECONDS BENCH_HTTP_ROUNDS BENCH_HTTP BENCH_DIR \
    BENCH_FLAT_REQUESTS; do
    eval "v=\${$k:-}"
    if [ -n "$v" ]; then knobs="$knobs$k=$v "; fi
done
echo "Machine: ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr); documents on $fs${options:+ ($options)}"
echo "Command: ${knobs}make bench"
load=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load" 'BEGIN { exit !(l > 1) }'; then
    echo "Note: load average $load before the run; other work on the machine makes the figures noisy."
fi
echo
"$out/bench" "$build" "$out" "$work" "$here/wrk-request.lua"
flat=${BENCH_FLAT_REQUESTS:-50000}
if [ "$flat" != 0 ]; then
    echo
    echo "FastCGI responders over $flat requests each, every reply among them:"
    echo
    mkdir "$work/flat"
    "$out/flat" "$(cd "$work/flat" && pwd)" "$flat"
fi
