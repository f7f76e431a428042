#!/bin/sh
# SPDX-License-Identifier: ISC
# Two or more builds (or settings) of the responders side by side, through
# the nginx FastCGI set-up, server and programs pinned to BENCH_PIN_CPUS, the
# client (wrk with bench/wrk-request.lua, as bench/peers.sh runs it) on
# BENCH_CLIENT_CPUS: interleaved rounds, every variant once per round and
# connection count in a new random order. Prints per variant the median
# requests per second, the median of its per-round ratios to the first
# variant, the range of those ratios and the median busy share of the
# servers' CPUs. For a change kept only where it gains beyond the rounds'
# spread. Every variant stores its documents (each its own names) in one
# documents directory (FSM_DOCUMENTS): on ext4 without a journal the cost of
# creating a file depends on how many files were removed in the last minutes
# near its directory, so variants in directories of their own would not
# pay alike.
# Usage: bench/compare.sh VARIANT...
#   VARIANT  LABEL=PROGRAMS[,NAME=VALUE...]: PROGRAMS a build directory
#            (fsmsave, fsmload, fsmmanage) or "floor" (bench/floor-fastcgi.c);
#            each NAME=VALUE is set for its run-server.sh (FSM_KEEP_VERSIONS=0,
#            FSM_SAVE_PROCS=16, ...), but DEPLOY=TREE, which serves it with
#            the deploy/ scripts and templates of the source tree TREE
# Knobs: BENCH_COMPARE_REQUESTS ("save": some of save load big),
#   BENCH_PEER_CONNECTIONS ("1 16 256"), BENCH_PEER_ROUNDS (5),
#   BENCH_PEER_SECONDS (3), BENCH_PIN_CPUS (0,1), BENCH_CLIENT_CPUS (every other CPU),
#   BENCH_COMPARE_DOCUMENTS (the documents directory, made anew: an absolute
#   path on the file system to measure; by default one in the work directory),
#   BENCH_COMPARE_RESULTS (a file to keep the raw figures in)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)  # for site.sh
if [ $# -lt 2 ]; then
    echo "usage: $0 LABEL=PROGRAMS[,NAME=VALUE...] LABEL=PROGRAMS[,...]..." >&2
    exit 2
fi
seconds=${BENCH_PEER_SECONDS:-3}
rounds=${BENCH_PEER_ROUNDS:-5}
connections=${BENCH_PEER_CONNECTIONS:-1 16 256}
requests=${BENCH_COMPARE_REQUESTS:-save}
pin=${BENCH_PIN_CPUS:-0,1}
rest=${BENCH_CLIENT_CPUS:-}
# shellcheck source=bench/site.sh
. "$here/site.sh"
[ -n "$rest" ] || rest=$(cpus_but "$pin" "$(nproc)")
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-compare.XXXXXX")
chmod 0755 "$work"
groups="" made=""
cleanup() {
    for g in $groups; do kill -- "-$g" 2>/dev/null || :; done
    sleep 1
    rm -rf "$work"
    [ -z "$made" ] || rm -rf "$made"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP


documents=${BENCH_COMPARE_DOCUMENTS:-$work/documents}
[ ! -e "$documents" ] || { echo "compare: $documents exists: name a new directory" >&2; exit 2; }
[ "$documents" = "$work/documents" ] || made=$documents
labels="" floors=""
for v in "$@"; do
    label=${v%%=*} variant=${v#*=}
    programs=${variant%%,*}
    case $variant in *,*) settings=$(echo "${variant#*,}" | tr , '\n') ;; *) settings="" ;; esac
    tree=$(echo "$settings" | sed -n 's/^DEPLOY=//p')
    settings=$(echo "$settings" | grep -v '^DEPLOY=' | tr '\n' ' ')
    case $label in '' | *[!A-Za-z0-9_]*) echo "compare: label $label: letters, digits, _" >&2; exit 2 ;; esac
    if [ "$programs" = floor ]; then
        floors="$floors $label"
        programs=$work/floor
        mkdir -p "$programs"
        ${CC:-cc} -O2 -Wall -Wextra -Werror -o "$programs/fsmsave" "$here/floor-fastcgi.c" -lfcgi
        cp "$programs/fsmsave" "$programs/fsmload"
        cp "$programs/fsmsave" "$programs/fsmmanage"
    else
        programs=$(cd "$programs" && pwd)
    fi
    port
    mine=$top
    [ -z "$tree" ] || top=$(cd "$tree" && pwd)
    # shellcheck disable=SC2086 # one NAME=VALUE a word
    FSM_DOCUMENTS=$documents serve_site "$programs" nginx-fastcgi "$work/$label/site" "$work/$label/run" "$work/$label.log" \
        env $settings setsid taskset -c "$pin"
    top=$mine
    groups="$groups $!"
    eval "port_$label=$p"
    wait_port "$p" || { cat "$work/$label.log"; exit 1; }
    labels="$labels $label"
done

# The bodies, each variant's own document names: 1 KiB documents, a 1 MiB one to load.
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/kib"
head -c 1048576 /dev/zero | tr '\0' 'm' >"$work/mib"
kib_head=$(head -c 32 "$work/kib")
mib_head=$(head -c 32 "$work/mib")
for label in $labels; do
    { printf 'bench%s\ngeheim\n' "$label"; cat "$work/kib"; } >"$work/$label.save"
    { printf 'big%s\ngeheim\n' "$label"; cat "$work/mib"; } >"$work/$label.big"
    printf 'bench%s\ngeheim\n' "$label" >"$work/$label.loadsave"
    printf 'big%s\ngeheim\n' "$label" >"$work/$label.loadbig"
    eval "p=\$port_$label"
    for b in save big; do
        curl -s --data-binary @"$work/$label.$b" "http://127.0.0.1:$p/fsm/fsmsave?$(head -1 "$work/$label.$b")" |
            grep -q '^OK' || { echo "compare: a save through $label failed" >&2; exit 1; }
    done
done

# busy: per cent busy of the CPUs $pin between stat.0 and stat.1.
busy() {
    awk -v list="$pin" 'BEGIN { n = split(list, items, ","); for (i = 1; i <= n; i++) want["cpu" items[i]] = 1 }
        $1 in want { t = 0; for (i = 2; i <= 9; i++) t += $i; sign = FILENAME ~ /0$/ ? -1 : 1
            total += sign * t; idle += sign * ($5 + $6) }
        END { printf "%.0f", (total > 0 ? 100 * (total - idle) / total : 0) }' "$work/stat.0" "$work/stat.1"
}

# measure LABEL REQUEST CONNECTIONS: requests per second and failed replies.
measure() {
    eval "p=\$port_$1"
    t=2
    [ "$3" -ge 2 ] || t=1
    names=$(($3 / t))
    [ "$names" -ge 16 ] || names=16
    set -- "$1" "$2" "$3" taskset -c "$rest" wrk -t"$t" -c"$3" -d"${seconds}s" --timeout 10s -s "$here/wrk-request.lua"
    label=$1 req=$2
    shift 3
    case " $floors " in *" $label "*) [ "$req" = save ] || req=floor.$req ;; esac  # its file: the whole body
    case $label.$req in
    *.floor.*) BENCH_BODY=$work/$label.loadsave "$@" "http://127.0.0.1:$p/cgi-bin/fsmload?bench$label" ;;
    *.save) BENCH_BODY=$work/$label.save BENCH_NAMES=$names "$@" "http://127.0.0.1:$p/fsm/fsmsave" ;;
    *.load) BENCH_BODY=$work/$label.loadsave BENCH_EXPECT="OK
$kib_head" "$@" "http://127.0.0.1:$p/cgi-bin/fsmload?bench$label" ;;
    *.big) BENCH_BODY=$work/$label.loadbig BENCH_EXPECT="OK
$mib_head" "$@" "http://127.0.0.1:$p/cgi-bin/fsmload" ;;
    esac | awk '/^Requests\/sec/ { rps = $2 }
        /^BENCH / { for (i = 2; i <= NF; i++) if ($i ~ /^bad=/) bad += substr($i, 5) }
        /Socket errors:/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) bad += $i }
        END { print rps + 0, bad + 0 }'
}

echo "compare: servers on CPUs $pin, client on $rest; $rounds rounds of $seconds s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
: >"$work/results"
r=0
while [ "$r" -lt "$rounds" ]; do
    r=$((r + 1))
    for c in $connections; do
        for req in $requests; do
            # shellcheck disable=SC2086 # one label a word
            for label in $(printf '%s\n' $labels | shuf); do
                load=$(cut -d' ' -f1 /proc/loadavg)
                cat /proc/stat >"$work/stat.0"
                figures=$(measure "$label" "$req" "$c")
                cat /proc/stat >"$work/stat.1"
                echo "$r $c $req $label $figures $(busy) $load" >>"$work/results"
            done
        done
    done
    echo "compare: round $r of $rounds done, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
[ -z "${BENCH_COMPARE_RESULTS:-}" ] || cp "$work/results" "$BENCH_COMPARE_RESULTS"

# ROUND CONNECTIONS REQUEST LABEL REQ/S BAD BUSY LOADAVG
awk -v labels="$labels" -v rounds="$rounds" '
function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ rps[$1, $2, $3, $4] = $5; bad[$2, $3, $4] += $6; busy[$1, $2, $3, $4] = $7; seen[$2, $3] = 1
  if (!(($2, $3) in lo) || $8 < lo[$2, $3]) lo[$2, $3] = $8; if ($8 > hi[$2, $3]) hi[$2, $3] = $8
  if (!($2 in cs)) { cs[$2] = 1; order[++nc] = $2 } if (!($3 in qs)) { qs[$3] = 1; reqs[++nq] = $3 } }
END {
    nl = split(labels, l, " ")
    print "| request | connections | variant | req/s | × " l[1] " | per round | servers busy % | failed |"
    print "|---|--:|---|--:|--:|--:|--:|--:|"
    for (qi = 1; qi <= nq; qi++) for (ci = 1; ci <= nc; ci++) for (i = 1; i <= nl; i++) {
        Q = reqs[qi]; C = order[ci]; V = l[i]
        lo_r = 1e9; hi_r = 0
        for (r = 1; r <= rounds; r++) {
            a[r] = rps[r, C, Q, V]; b[r] = busy[r, C, Q, V]
            x[r] = rps[r, C, Q, l[1]] > 0 ? rps[r, C, Q, V] / rps[r, C, Q, l[1]] : 0
            if (x[r] < lo_r) lo_r = x[r]; if (x[r] > hi_r) hi_r = x[r]
        }
        printf "| %s | %d | %s | %.0f | %.3f | %.2f–%.2f | %.0f | %d |\n", Q, C, V, median(a, rounds), median(x, rounds), lo_r, hi_r, median(b, rounds), bad[C, Q, V]
    }
    for (ci = 1; ci <= nc; ci++) for (qi = 1; qi <= nq; qi++) printf "load average at %s connections, %s: %.1f to %.1f\n", order[ci], reqs[qi], lo[order[ci], reqs[qi]], hi[order[ci], reqs[qi]]
}' "$work/results"
