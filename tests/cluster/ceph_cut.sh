#!/bin/sh
# SPDX-License-Identifier: ISC
# A silent cut of one mount's host on CephFS, by hand (the cluster test cuts
# a web host during saves; this one times single saves and loads around it):
# the cluster of ceph.sh on a bridge (its daemons on 10.79.0.254), two hosts
# as network namespaces, fsmca (10.79.0.1) and fsmcb (10.79.0.2) (or those
# of FSM_CEPH_NET, ceph.sh), each with
# a ceph-fuse mount of /docs. One document is saved through both hosts in
# turn, each save loaded through the other; after CUT saves every packet of
# host A is dropped with nftables (no reset) and the saves and loads go on
# through host B alone; RESTORE s after the cut A's packets pass again and
# saves go through both hosts again (A's mount mounted again first where it
# was evicted). Prints each save or load that took longer than 0.3 s or did
# not give the last confirmed version, B's longest stall, what A's mount
# answers after the restore, and the faults.
# Usage: tests/cluster/ceph_cut.sh BUILD [SAVES [CUT [RESTORE]]]
#   (defaults 60 saves at least, the cut after 20, restored 45 s after it,
#   then 20 saves more)
#   FSM_CUT_PORT  the monitor's port (default 19430; the daemons take the 25 after it)
# Needs root, /dev/fuse, ip, nft, nsenter and the Ceph packages (scripts/deps.sh ceph).
set -eu
build=$(cd "$1" && pwd)
saves=${2:-60}
cut_at=${3:-20}
restore_after=${4:-45}
here=$(cd "$(dirname "$0")" && pwd)
port=${FSM_CUT_PORT:-19430}
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-cephcut.XXXXXX")
chmod 0755 "$work"
# shellcheck source=tests/cluster/gluster.sh
. "$here/gluster.sh"
# shellcheck source=tests/cluster/ceph.sh
. "$here/ceph.sh"
cleanup() {
    ceph_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

ceph_up_at "$port"
for h in a b; do
    mkdir -p "$work/$h/cgi-bin"  # fsmload finds the documents in ../fsm
    ceph_mount "$work/$h/fsm" "$(ceph_host_ns "$h")"
done

now() { date +%s.%N; }
start=$(now)
since() { echo "$1 $start" | awk '{printf "%.2f", $1 - $2}'; }
took() { echo "$(now) $1" | awk '{printf "%.3f", $1 - $2}'; }
longest=0
faults=0
fault() {
    echo "fault: $*"
    faults=$((faults + 1))
}
# save HOST TEXT: fsmsave in HOST's mount; sets reply and t
save() {
    body=$(printf 'doc\npw\n%s' "$2")
    t0=$(now)
    reply=$(cd "$work/$1/fsm" && printf '%s' "$body" | CONTENT_LENGTH=${#body} timeout 300 "$build/fsmsave" |
        tail -n 1)
    t=$(took "$t0")
}
# load HOST: fsmload in HOST's mount; sets reply (its last line) and t
load() {
    body=$(printf 'doc\npw\n')
    t0=$(now)
    reply=$(cd "$work/$1/cgi-bin" && printf '%s' "$body" | CONTENT_LENGTH=${#body} timeout 300 "$build/fsmload" |
        tail -n 1)
    t=$(took "$t0")
}
slow() { [ "$(echo "$t" | awk '{print ($1 > 0.3)}')" = 1 ]; }
confirmed=""
cut=""
i=0
after=-1  # saves since the restore
while [ "$i" -lt "$saves" ] || [ "$after" -lt 20 ]; do
    if [ "$i" = "$cut_at" ]; then
        ceph_cut a
        cut=$(now)
        echo "cut host A at $(since "$cut") s"
    fi
    if [ -n "$cut" ] && [ "$(echo "$(now) $cut $restore_after" | awk '{print ($1 - $2 >= $3)}')" = 1 ]; then
        ceph_restore a
        echo "restored host A at $(since "$(now)") s"
        cut=""
        after=0
        # What A's mount answers now, before any save through it.
        load a
        echo "A's first load after the restore took $t s: $reply ($(stat "$work/a/fsm/doc.fsm" 2>&1 >/dev/null))"
        if [ "$reply" != "version $confirmed" ]; then
            # Evicted: A's mount stays dead until it is mounted again.
            t0=$(now)
            ceph_remount "$work/a/fsm" "$(ceph_host_ns a)"
            echo "host A mounted again in $(took "$t0") s"
        fi
    fi
    # Through both hosts in turn, and through B alone while A is cut.
    if [ -n "$cut" ] || [ $((i % 2)) = 1 ]; then from=b to=a; else from=a to=b; fi
    [ -z "$cut" ] || to=b
    save "$from" "version $i"
    if [ "$reply" = OK ]; then confirmed=$i; fi
    if [ "$reply" != OK ] && [ "$from" = b ]; then fault "save $i through B said $reply"; fi
    if [ "$reply" != OK ] && [ "$from" = a ]; then fault "save $i through A said $reply"; fi
    if slow || [ "$reply" != OK ]; then echo "save $i through $from at $(since "$t0") s took $t s: $reply"; fi
    [ "$from" = a ] || longest=$(echo "$t $longest" | awk '{print ($1 > $2) ? $1 : $2}')
    load "$to"
    [ "$to" = a ] || longest=$(echo "$t $longest" | awk '{print ($1 > $2) ? $1 : $2}')
    if [ "$reply" != "version $confirmed" ]; then
        fault "load through $to after save $i gave $reply, want version $confirmed"
    elif slow; then
        echo "load through $to at $(since "$t0") s took $t s"
    fi
    i=$((i + 1))
    [ "$after" -lt 0 ] || after=$((after + 1))
done
echo "ceph cut: $i saves, host A cut for $restore_after s; B's longest save or load took $longest s; $faults faults"
[ "$faults" = 0 ]
