#!/bin/sh
# SPDX-License-Identifier: ISC
# Cluster test: a GlusterFS volume or a Ceph file system of the test's own,
# mounted twice, and two lighttpd sites whose documents directories are the
# two mounts (apart from the sites: FSM_DOCUMENTS), as two machines sharing
# one file system. For each kind of volume: the signal, read-after-confirm
# and replace checks (checks.js), the soak over both servers, and last the
# client of one mount killed during saves, after which that server must still
# answer every request with a reply of fsm's, as must the other once every
# brick is stopped. On the replica 3 volume one brick is also killed during the soak and
# brought back; the self-heal daemon must make the three bricks equal again.
# On CephFS one OSD is killed during the soak and started again, then the
# active metadata server is killed and the standby must take over; the
# placement groups must be clean again afterwards. The two CephFS servers
# and mounts run on two hosts (network namespaces, ceph.sh), and last host
# B is cut off in silence while its saves hold a document's lock (stall.js
# and a soak through A), then restored and its mount made again.
# Everything is torn down at the end (unmounted, stopped, removed).
#
# Usage: tests/cluster/run.sh BUILD SECONDS [KINDS]
#   SECONDS  how long each soak lasts;  KINDS  single and/or replica (default both),
#            or ceph (tests/cluster/ceph.sh); distribute (two bricks, no
#            replication) shows what does not hold
#   FSM_CLUSTER_PORT  first of the TCP ports to use (default: free ones)
#   FSM_CEPH_NET  the CephFS hosts' names and subnet (ceph.sh; default fsmc)
# Needs root (FUSE mounts), /dev/fuse, lighttpd, node and glusterfs-client or
# Ceph's daemons and ceph-fuse; without root, /dev/fuse or (for ceph) the
# Ceph packages it says so and is skipped (77).
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD SECONDS [KINDS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
kinds=${3:-single replica}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
PATH=$PATH:/usr/sbin
export PATH

if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ]; then
    echo "$0: skipped: FUSE mounts need root and /dev/fuse" >&2
    exit 77
fi
tools="lighttpd node"
case " $kinds " in
*" ceph "*)
    # The Ceph hosts take the same bridge, namespaces and addresses in
    # every run of a name set (FSM_CEPH_NET, ceph.sh): a second run of the
    # set on the machine waits for the first.
    if [ -z "${FSM_CEPH_LOCKED:-}" ]; then
        export FSM_CEPH_LOCKED=1
        lock=/run/fsm-cluster-ceph.lock
        [ "${FSM_CEPH_NET:-fsmc}" = fsmc ] || lock=/run/fsm-cluster-ceph-$FSM_CEPH_NET.lock
        exec flock -o "$lock" "$0" "$@"
    fi
    for tool in ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph monmaptool ceph-authtool python3 ip nft nsenter; do
        command -v "$tool" >/dev/null ||
            { echo "$0: skipped: $tool is missing (scripts/deps.sh ceph)" >&2; exit 77; }
    done
    ;;
esac
case " $kinds " in
*" single "* | *" replica "* | *" distribute "*) tools="$tools glusterfsd glusterfs" ;;
esac
for tool in $tools; do
    command -v "$tool" >/dev/null ||
        { echo "$0: $tool is missing (scripts/deps.sh cluster)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-cluster.XXXXXX")
chmod 0755 "$work"  # the servers run as another user
# shellcheck source=tests/cluster/gluster.sh
. "$here/gluster.sh"
# shellcheck source=tests/cluster/ceph.sh
. "$here/ceph.sh"
case " $kinds " in *" ceph "*) ceph_usable ;; esac
servers=""
stop_servers() {
    for pid in $servers; do
        stop_pid "$pid"
        stop_pid "$pid" KILL  # a server hung on a mount that answers no more
        wait "$pid" 2>/dev/null || true
    done
    servers=""
}
# The check under way runs in the background, so that a signal to this
# script is handled at once and the teardown stops it too.
child=""
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    [ -z "$child" ] || stop_pid "$child"
    stop_servers
    gluster_down
    ceph_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# take_port: sets $port to the next port of FSM_CLUSTER_PORT on, or to a free one.
next_port=${FSM_CLUSTER_PORT:-}
take_port() {
    if [ -n "$next_port" ]; then
        port=$next_port
        next_port=$((next_port + 1))
    else
        port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1",
            () => { console.log(s.address().port); s.close(); });')
    fi
}

show_logs() {
    for log in "$work"/*.log "$work"/run*/error.log "$work"/ceph/log/*.log; do
        [ -f "$log" ] && { echo "--- $log"; grep -E '\] [EC] \[|error| -1 ' "$log" | tail -n 10; }
    done
    return 0
}

# heal_pending: the entries the bricks' indices still hold for healing.
heal_pending() {
    find "$work"/brick*/.glusterfs/indices/xattrop -type f ! -name 'xattrop-*' 2>/dev/null | wc -l
}

status=0
check() { # check WHAT COMMAND...: runs one check, keeps going on failure
    what=$1
    shift
    "$@" &
    child=$!
    if ! wait "$child"; then
        echo "cluster: $what failed"
        status=1
    fi
    child=""
}

for kind in $kinds; do
    case $kind in
    single) bricks=1 ;;
    replica) bricks=3 ;;
    distribute) bricks=2 ;;  # known not to hold: shown by hand, never in ctest
    ceph) bricks=0 ;;
    *) echo "$0: unknown kind $kind (single, replica, distribute or ceph)" >&2; exit 2 ;;
    esac
    # The web hosts: this machine, or (CephFS) two network namespaces.
    # on_host runs in the background and becomes the server (exec), so that
    # stop_servers stops the server itself, not a shell that leaves it running.
    addr_a=127.0.0.1
    addr_b=127.0.0.1
    on_host() { shift; exec "$@"; }
    if [ "$kind" = ceph ]; then
        ceph_hosts_up
        addr_a=$ceph_net.1
        addr_b=$ceph_net.2
        on_host() { h=$1; shift; exec nsenter --net="/run/netns/$(ceph_host_ns "$h")" "$@"; }
        take_port
        if [ -n "$next_port" ]; then
            # The daemons' ports: the 25 after the monitor's.
            ceph_up "$port" "$next_port" $((next_port + 24))
            next_port=$((next_port + 25))
        else
            ceph_up "$port"
        fi
        mount_at() { ceph_mount "$1" "$(ceph_host_ns "$2")"; }
        mount_pid() { ceph_mount_pid "$1"; }
        volume="Ceph file system (3 OSDs, an active MDS and a standby)"
    else
        brick_ports=""
        i=0
        while [ "$i" -lt "$bricks" ]; do
            take_port
            brick_ports="$brick_ports $port"
            i=$((i + 1))
        done
        # shellcheck disable=SC2086 # the ports are separate arguments
        gluster_up "$kind" $brick_ports
        mount_at() { gluster_mount "$1"; }
        mount_pid() { cat "$work/mount$(echo "$1" | tr / _).pid"; }
        volume="$kind volume ($bricks brick(s))"
    fi
    sites=""
    for s in a b; do
        site=$work/$kind-$s
        mount_at "$site-docs" "$s"
        FSM_DOCUMENTS=$site-docs "$top/deploy/make-site.sh" "$build" "$site" 2>/dev/null
        sites="$sites $site"
    done
    # Many clients from one address: no rate or connection limit.
    # The servers: port_a and port_b are ADDRESS:PORT.
    take_port
    port_a=$addr_a:$port
    take_port
    port_b=$addr_b:$port
    for s in a b; do
        if [ "$s" = a ]; then server=$port_a; else server=$port_b; fi
        FSM_ADDR=${server%:*} FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 on_host "$s" \
            "$top/deploy/run-server.sh" lighttpd "$work/$kind-$s" "${server##*:}" "$work/run-$kind-$s" \
            >"$work/server-$kind-$s.log" 2>&1 &
        servers="$servers $!"
    done
    docs_a=$work/$kind-a-docs
    docs_b=$work/$kind-b-docs
    # shellcheck disable=SC2317 # called by the checks below
    checks() {
        phase=$1
        shift
        # The site's copy of fsmsave: the build may lie where the server user cannot go.
        exec node "$here/checks.js" "$phase" "$work/$kind-b/bin/fsmsave" "$docs_a" "$docs_b" "$port_a" "$port_b" "$@"
    }
    echo "cluster: $volume, servers on $port_a and $port_b"
    # Each runs as its own process in the background (see check). The soak
    # waits for both servers; the checks come after it.
    soak() { exec node "$top/tests/soak/soak.js" "$seconds" "${FSM_SOAK_CLIENTS:-32}" "$docs_a" "$port_a" "$port_b"; }
    if [ "$kind" = replica ]; then
        # One brick is lost for a third of the soak, then comes back.
        soak &
        child=$!
        sleep $((seconds / 3))
        gluster_brick_stop 2
        sleep $((seconds / 3))
        echo "cluster: $(heal_pending) entries to heal when the lost brick comes back"
        start=$(date +%s)
        gluster_brick_start 2
        wait "$child" || { echo "cluster: soak with a brick lost and back failed"; status=1; }
        child=""
        while [ "$(heal_pending)" -gt 0 ] && [ $(($(date +%s) - start)) -lt 60 ]; do
            sleep 1
        done
        if [ "$(heal_pending)" -gt 0 ]; then
            echo "cluster: $(heal_pending) entries still wait for healing after 60 s"
            status=1
        else
            echo "cluster: three equal bricks $(($(date +%s) - start)) s after the brick came back"
        fi
        # Nothing on a brick belongs to anyone but the store's user or is
        # readable by others: no document, no leftover, nothing self-heal made.
        for b in 0 1 2; do
            find "$work/brick$b" -path "$work/brick$b/.glusterfs" -prune -o -type f \
                \( ! -user "${FSM_USER:-www-data}" -o -perm /077 \) -print | while read -r f; do
                echo "cluster: brick $b holds $(stat -c '%U %a' "$f") ${f##*/}"
            done | grep . && status=1
        done
        for f in "$work"/brick0/*.fsm; do
            for b in 1 2; do
                cmp -s "$f" "$work/brick$b/${f##*/}" ||
                    { echo "cluster: brick $b differs from brick 0 in ${f##*/}"; status=1; }
            done
        done
    elif [ "$kind" = ceph ]; then
        # One OSD is lost for a third of the soak, then comes back; then the
        # active MDS is killed and the standby takes over.
        soak &
        child=$!
        sleep $((seconds / 3))
        echo "cluster: memory in MiB: $(ceph_memory)"
        start=$(date +%s%3N)
        ceph_osd_stop 2 || status=1
        echo "cluster: OSD 2 killed, marked down $(($(date +%s%3N) - start)) ms later"
        sleep $((seconds / 3))
        ceph_osd_start 2
        start=$(date +%s%3N)
        ceph_mds_kill || status=1
        if ceph_wait 60 "standby taking over from MDS $ceph_killed" ceph_mds_replaced "$ceph_killed"; then
            echo "cluster: OSD 2 back; MDS $ceph_killed killed, the standby active $(($(date +%s%3N) - start)) ms later"
        else
            status=1
        fi
        wait "$child" || { echo "cluster: soak with an OSD lost and back and an MDS killed failed"; status=1; }
        child=""
        ceph_mds_start "$ceph_killed"
        start=$(date +%s)
        if ceph_wait 120 "clean placement groups" ceph_pgs_clean &&
            ceph_wait 60 "standby MDS" ceph_fs_ready; then
            echo "cluster: all placement groups clean and a standby MDS again $(($(date +%s) - start)) s after the soak"
        else
            status=1
        fi
        # Host B cut off in silence while its saves hold the lock of a
        # document that A saves too (stall.js: A's stall, B's replies) and a
        # soak runs through A; then B's packets pass again and its mount,
        # evicted by the MDS meanwhile, is made again as an operator would.
        rm -rf "${docs_a:?}"/*
        FSM_SOAK_EMPTIED=$(date +%s%3N)  # what comes back after this (tests/soak/soak.js)
        export FSM_SOAK_EMPTIED
        # Twice what B's eviction takes once A's saves want its lock or a
        # capability it holds (a save that waits for a lock opens the
        # document again each second: mds_cap_revoke_eviction_timeout, 5 s,
        # and the MDS's tick), so that B is evicted before it comes back.
        cut=16
        node "$here/stall.js" $((cut + 8)) "$port_a" "$port_b" "$docs_a" >"$work/stall.out" &
        stall=$!
        node "$top/tests/soak/soak.js" $((cut + 8)) 8 "$docs_a" "$port_a" >"$work/soak-a.out" &
        child=$!
        ceph_wait 60 "start of stall.js" grep -q '^stall: started' "$work/stall.out" || status=1
        sleep 2
        ceph_cut b "${port_b##*:}"
        echo "cluster: host B cut off at $(date +%T.%3N) for $cut s"
        sleep "$cut"
        ceph_restore b
        start=$(date +%s%3N)
        ceph_remount "$docs_b" "$(ceph_host_ns b)"
        echo "cluster: host B back at $(date +%T.%3N), its mount made again in $(($(date +%s%3N) - start)) ms"
        wait "$stall" || { echo "cluster: the stall of A while B was cut failed"; status=1; }
        grep -v '^stall: started' "$work/stall.out"
        wait "$child" || { echo "cluster: the soak through A while B was cut failed"; status=1; }
        child=""
        cat "$work/soak-a.out"
        # What the MDS said when it evicted B: why, and when.
        sed -n 's/^[^T]*T\([0-9:.]*\).*cluster \[WRN\] \(.*evicting\)$/cluster: at \1 the MDS: \2/p' "$work/ceph/log/cluster.log"
    else
        check soak soak
    fi
    check signals checks signals
    check "read after confirm" checks confirm
    check "loads during replaces" checks replaces
    check "documents not yet whole" checks unended
    check "a killed mount" checks kill-mount "$(mount_pid "$docs_a")"
    check "requests on the killed mount" checks out-of-reach
    if [ "$bricks" -gt 0 ]; then
        for b in $(seq 0 $((bricks - 1))); do  # (stop_pid counts with i)
            gluster_brick_stop "$b"
        done
        port_a=$port_b  # server B's turn: its mount's client lives, the bricks are gone
        check "requests with every brick stopped" checks out-of-reach
    fi
    [ "$status" = 0 ] || show_logs
    stop_servers
    gluster_down
    ceph_down
done
exit $status
