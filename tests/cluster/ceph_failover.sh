#!/bin/sh
# SPDX-License-Identifier: ISC
# MDS failovers during saves on CephFS, by hand (the cluster test kills the
# active MDS once during its soak; this one does it ROUNDS times and shows
# what each failed save met): the cluster of ceph.sh with its two hosts,
# WRITERS loops per host saving three documents of one password in turn
# (so they meet each other's locks), each fsmsave under strace (failed
# calls only). Every round kills the active MDS, waits for the standby to
# take over, starts the killed one again as the new standby and waits for
# it. Prints each failover's time, each save that took longer than 5 s or
# did not answer OK with the failed calls of its trace, and the counts.
# Usage: tests/cluster/ceph_failover.sh BUILD [ROUNDS [WRITERS]]
#   (defaults 6 rounds, 3 writers per host)
#   FSM_FAILOVER_PORT  the monitor's port (default 19460; the daemons take the 25 after it)
#   FSM_CEPH_NET       the hosts' names and subnet (ceph.sh)
#   FSM_FAILOVER_SLOW  seconds the standby is held stopped once it begins to
#                      take over: a slow failover (ceph_mds_hold)
# Needs root, /dev/fuse, strace and the Ceph packages (scripts/deps.sh ceph).
set -eu
build=$(cd "$1" && pwd)
rounds=${2:-6}
writers=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
port=${FSM_FAILOVER_PORT:-19460}
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-failover.XXXXXX")
chmod 0755 "$work"
# shellcheck source=tests/cluster/ceph.sh
. "$here/ceph.sh"
loops=""
cleanup() {
    # shellcheck disable=SC2086 # one pid per word
    ceph_stop_loops $loops
    ceph_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

ceph_up_at "$port"
ceph_mount_hosts "$work"
head -c 20000 /dev/zero | tr '\0' x >"$work/content"

# writer HOST N: saves doc0 to doc2 in turn through HOST's mount until
# $work/stop exists; one line per save in $work/saves.HOST.N: the reply,
# the time it took, when it began; a failed save's trace kept.
writer() {
    i=0
    while [ ! -e "$work/stop" ]; do
        body=$(printf 'doc%d\npw\n' $((i % 3)); cat "$work/content")
        t0=$(date +%s%3N)
        reply=$(cd "$work/$1" && printf '%s' "$body" |
            CONTENT_LENGTH=${#body} strace -f -Z -tt -T -o "$work/trace.$1.$2" "$build/fsmsave" 2>/dev/null |
            tail -n 1) || true
        t1=$(date +%s%3N)
        echo "$reply|$((t1 - t0))|$t0" >>"$work/saves.$1.$2"
        if [ "$reply" != OK ] || [ $((t1 - t0)) -gt 5000 ]; then
            cp "$work/trace.$1.$2" "$work/kept.$1.$2.$i"
            echo "$reply|$((t1 - t0))|$t0|$work/kept.$1.$2.$i" >>"$work/odd"
        fi
        i=$((i + 1))
    done
}
for h in a b; do
    n=0
    while [ "$n" -lt "$writers" ]; do
        writer "$h" "$n" &
        loops="$loops $!"
        n=$((n + 1))
    done
done

round=0
while [ "$round" -lt "$rounds" ]; do
    ceph_wait 60 "saves" sh -c "cat '$work'/saves.* 2>/dev/null | wc -l | awk '{exit !(\$1 > $((round * 20 + 20)))}'"
    start=$(date +%s%3N)
    ceph_mds_kill
    if [ -n "${FSM_FAILOVER_SLOW:-}" ]; then
        if [ "$ceph_killed" = a ]; then other=b; else other=a; fi
        ceph_mds_hold "$other" "$FSM_FAILOVER_SLOW"
    fi
    ceph_wait 60 "standby taking over from MDS $ceph_killed" ceph_mds_replaced "$ceph_killed"
    echo "round $round: MDS $ceph_killed killed at $start, the standby active $(($(date +%s%3N) - start)) ms later"
    ceph_mds_start "$ceph_killed"
    ceph_wait 60 "standby MDS" ceph_fs_ready
    round=$((round + 1))
done
: >"$work/stop"
for p in $loops; do wait "$p" 2>/dev/null || true; done
loops=""
total=$(cat "$work"/saves.* | wc -l)
failed=$(cut -d'|' -f1 "$work"/saves.* | grep -vcx OK || true)
longest=$(cut -d'|' -f2 "$work"/saves.* | sort -n | tail -n 1)
if [ -e "$work/odd" ]; then
    while IFS='|' read -r reply took began trace; do
        echo "save begun at $began took $took ms: $reply; its failed calls:"
        grep -v -E 'ENOENT|EOPNOTSUPP|EEXIST|ENOTTY|\+\+\+|---' "$trace" | tail -n 30 | sed 's/^/    /'
    done <"$work/odd"
fi
echo "ceph failover: $rounds failovers, $total saves, $failed not OK, the longest $longest ms"
[ "$failed" = 0 ]
