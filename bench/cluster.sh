#!/bin/sh
# SPDX-License-Identifier: ISC
# Saves and loads on GlusterFS against the local disk: two lighttpd sites
# (CGI), one whose documents directory is on the local disk, one whose
# documents directory is a mount of a replica 3 volume of its own (three
# bricks and a self-heal daemon on loopback, built as the cluster test builds
# it: tests/cluster/gluster.sh). wrk with 1 and with 16 connections, 1 KiB
# documents (saves cycle through 16 names per thread), interleaved rounds.
# A third site serves the floor of a durable save (bench/floor-save.c: new
# file, write, fsync, rename, directory fsync) on a second mount of the same
# volume, a fourth the floor of a replace that keeps what it replaces (the
# same with -DKEEP_VERSION: the old file linked into a versions directory,
# the one there before removed, that directory synced) on a third. Prints
# requests per second (medians of the rounds), GlusterFS / local, and fsm's
# saves on GlusterFS against both floors'.
# Usage: bench/cluster.sh BUILD   Knobs: BENCH_CLUSTER_SECONDS (3),
#   BENCH_CLUSTER_ROUNDS (3), BENCH_PORT_BASE (ports from there upwards;
#   default: free ones). Needs root and /dev/fuse (GlusterFS mounts).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${BENCH_CLUSTER_SECONDS:-3}
rounds=${BENCH_CLUSTER_ROUNDS:-3}
PATH=$PATH:/usr/sbin
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ]; then
    echo "$0: GlusterFS mounts need root and /dev/fuse" >&2
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-bench-cluster.XXXXXX")
chmod 0755 "$work"
# shellcheck source=tests/cluster/gluster.sh
. "$top/tests/cluster/gluster.sh"
servers=""
cleanup() {
    for pid in $servers; do stop_pid "$pid"; done
    gluster_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# shellcheck source=bench/site.sh
. "$here/site.sh"

port; b0=$p; port; b1=$p; port; b2=$p
gluster_up replica "$b0" "$b1" "$b2"
floors="floor kept"
# is_floor SITE: true for a site whose fsmsave is a floor (it serves saves only).
is_floor() { case " $floors " in *" $1 "*) return 0 ;; esac; return 1; }
for s in gluster $floors; do
    mkdir -p "$work/site-$s"
    gluster_mount "$work/site-$s/fsm"
done
for s in $floors; do
    mkdir -p "$work/$s"
    define=
    [ "$s" = kept ] && define=-DKEEP_VERSION
    ${CC:-cc} -O2 -Wall -Wextra -Werror $define -o "$work/$s/fsmsave" "$here/floor-save.c"
    for p in fsmload fsmmanage; do
        [ ! -x "$build/$p" ] || cp "$build/$p" "$work/$s/$p"
    done
done
for s in local gluster $floors; do
    programs=$build
    ! is_floor "$s" || programs=$work/$s
    port
    serve_site "$programs" lighttpd "$work/site-$s" "$work/run-$s" "$work/$s.log"
    servers="$servers $!"
    eval "port_$s=$p"
    wait_port "$p" || { cat "$work/$s.log"; exit 1; }
done

head -c 768 /dev/urandom | base64 -w0 | head -c 1024 >"$work/kib"
{ printf 'bench\ngeheim\n'; cat "$work/kib"; } >"$work/save.body"
printf 'bench\ngeheim\n' >"$work/load.body"
for s in local gluster $floors; do
    eval "p=\$port_$s"
    curl -s --data-binary @"$work/save.body" "http://127.0.0.1:$p/fsm/fsmsave" | grep -q '^OK' ||
        { echo "bench: a save on $s failed"; exit 1; }
done

# measure SITE REQUEST CONNECTIONS: requests per second of one wrk run.
measure() {
    eval "p=\$port_$1"
    threads=$(($3 < 2 ? 1 : 2))
    case $2 in
    save) out=$(BENCH_BODY=$work/save.body BENCH_NAMES=16 wrk -t"$threads" -c"$3" -d"${seconds}s" \
        -s "$here/wrk-request.lua" "http://127.0.0.1:$p/fsm/fsmsave") ;;
    load) out=$(BENCH_BODY=$work/load.body wrk -t"$threads" -c"$3" -d"${seconds}s" \
        -s "$here/wrk-request.lua" "http://127.0.0.1:$p/cgi-bin/fsmload") ;;
    esac
    line=$(echo "$out" | grep '^BENCH ')
    bad=$(echo "$line" | sed 's/.*bad=\([0-9]*\) errors=\([0-9]*\).*/\1 \2/')
    [ "$bad" = "0 0" ] || echo "bench: $1 $2 -c$3: $line" >&2
    echo "$line" | awk '{split($2, r, "="); split($3, s, "="); printf "%.1f\n", r[2] / s[2]}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for r in $(seq "$rounds"); do
    for c in 1 16; do
        for q in save load; do
            for s in local gluster $floors; do
                is_floor "$s" && [ "$q" = load ] && continue
                measure "$s" "$q" "$c" >>"$work/$s-$q-$c"
            done
        done
    done
    echo "bench: round $r of $rounds done" >&2
done
echo "| request (1 KiB, lighttpd CGI) | connections | local disk / s | GlusterFS replica 3 / s | GlusterFS / local | durable floor on GlusterFS / s | fsm / floor | floor keeping a version / s | fsm / that floor |"
echo "|---|--:|--:|--:|--:|--:|--:|--:|--:|"
for q in save load; do
    for c in 1 16; do
        l=$(median <"$work/local-$q-$c")
        g=$(median <"$work/gluster-$q-$c")
        f=- ratio=- k=- kratio=-
        if [ "$q" = save ]; then
            f=$(median <"$work/floor-$q-$c")
            ratio=$(echo "$g $f" | awk '{printf "%.2f", $1 / $2}')
            k=$(median <"$work/kept-$q-$c")
            kratio=$(echo "$g $k" | awk '{printf "%.2f", $1 / $2}')
        fi
        echo "| $q | $c | $l | $g | $(echo "$l $g" | awk '{printf "%.3f", $2 / $1}') | $f | $ratio | $k | $kratio |"
    done
done
