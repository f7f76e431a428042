#!/bin/sh
# SPDX-License-Identifier: ISC
# A silent cut of one brick host, by hand (not in make test): the three
# bricks of a replica 3 volume each in a network namespace of its own behind
# a bridge, the mount and a loop of saves (fsmsave on the mount, one at a
# time) in this one. After 20 saves the link of the third brick's namespace
# goes down (no reset: its packets are dropped), after 50 it comes back.
# Prints every save that took longer than 0.3 s or did not say OK, and the
# longest save.
# Usage: tests/cluster/cut.sh BUILD [SAVES]
#   FSM_CUT_PING  the client's ping-timeout in seconds (default 10, as the cluster test)
#   FSM_CUT_PORT  the bricks' port (default 22400); the bridge takes 10.77.0.0/24
# Needs root, /dev/fuse, glusterfsd, glusterfs and ip.
set -eu
build=$(cd "$1" && pwd)
saves=${2:-90}
here=$(cd "$(dirname "$0")" && pwd)
ping=${FSM_CUT_PING:-10}
port=${FSM_CUT_PORT:-22400}
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-cut.XXXXXX")
chmod 0755 "$work"
# shellcheck source=tests/cluster/gluster.sh
. "$here/gluster.sh"
# shellcheck source=tests/cluster/netns.sh
. "$here/netns.sh"
bridge=brfsmcut
cleanup() {
    gluster_down
    for n in 0 1 2; do ip netns del "fsmcut$n" 2>/dev/null || true; done
    ip link del "$bridge" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

netns_bridge "$bridge" 10.77.0.254/24
for n in 0 1 2; do
    netns_host "fsmcut$n" "vcut$n" "$bridge" "10.77.0.$((n + 1))/24"
    mkdir -p "$work/brick$n/.glusterfs"
    brick_volfile "$n" "$port" |
        sed "s/bind-address 127.0.0.1/bind-address 10.77.0.$((n + 1))/; s/allow 127.0.0.1/allow 10.77.0.254/" \
            >"$work/brick$n.vol"
    ip netns exec "fsmcut$n" glusterfsd -f "$work/brick$n.vol" --pid-file="$work/brick$n.pid" \
        --log-file="$work/brick$n.log"
    gluster_pids="$gluster_pids $(cat "$work/brick$n.pid")"
done
client_volfile replica "" "$port" "$port" "$port" |
    awk '/remote-host/ { n++; print "    option remote-host 10.77.0." n; next } { print }' |
    sed "s/ping-timeout 10/ping-timeout $ping/" >"$work/client.vol"
gluster_mount "$work/m"
cd "$work/m"
printf 'pw\nold' >doc.fsm

now() { date +%s.%N; }
start=$(now)
since() { echo "$1 $start" | awk '{printf "%.2f", $1 - $2}'; }
longest=0
i=0
while [ "$i" -lt "$saves" ]; do
    [ "$i" = 20 ] && ip netns exec fsmcut2 ip link set vcut2p down && echo "cut at $(since "$(now)") s"
    [ "$i" = 50 ] && ip netns exec fsmcut2 ip link set vcut2p up && echo "restored at $(since "$(now)") s"
    body=$(printf 'doc\npw\nversion %s' "$i")
    t0=$(now)
    reply=$(printf '%s' "$body" | CONTENT_LENGTH=${#body} timeout 120 "$build/fsmsave" | tail -n 1)
    took=$(echo "$(now) $t0" | awk '{printf "%.3f", $1 - $2}')
    longest=$(echo "$took $longest" | awk '{print ($1 > $2) ? $1 : $2}')
    if [ "$reply" != OK ] || [ "$(echo "$took" | awk '{print ($1 > 0.3)}')" = 1 ]; then
        echo "save $i at $(since "$t0") s took $took s: $reply"
    fi
    i=$((i + 1))
done
echo "cut: $saves saves, ping-timeout $ping s, the longest took $longest s"
