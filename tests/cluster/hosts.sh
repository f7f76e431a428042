#!/bin/sh
# SPDX-License-Identifier: ISC
# Three hosts for real, as docs/cluster.md's recipe builds them: network
# namespaces on a bridge as hosts web1 and web2 (a brick each, lighttpd
# serving the site with its documents on the mount) and arb (the arbiter
# brick), glusterd and the gluster command on each (a mount namespace of its
# own gives each its /var/lib/glusterd, /run and log directory), a volume
# replica 3 arbiter 1, and a client host. Then, from the client:
#   1. the soak across both web hosts; a third of the way in every process
#      of arb is killed, and a third later its glusterd started again
#   2. web2 cut off from web1 and arb by nftables (its packets dropped, no
#      reset; the client still reaches it) while its saves hold the lock of a
#      document web1 saves too: web1's stall is measured (stall.js), a soak
#      runs through web1; then the cut is restored
#   3. after the heal: no split-brain entry, no entry left to heal, the two
#      data bricks equal, no temporary file left on a brick
# Every fault class is counted and printed; the exit status is 1 on any.
#
# Usage: tests/cluster/hosts.sh BUILD SECONDS
#   SECONDS  the soak's length; the cut lasts half of it
#   FSM_HOSTS_SET  more "option value" pairs for gluster volume set, ";"-separated
#   FSM_HOSTS_TRACE  a directory: each save and load through either web host
#                  runs under strace, its calls in DIR/webN.PROGRAM.PID (which
#                  call failed, and with what; the requests are slower so)
#   FSM_HOSTS_KEEP  a directory: a run that fails leaves there, in a directory
#                  named for its start, the three hosts' bricks (extended
#                  attributes and all), their GlusterFS logs and the mounts',
#                  each GlusterFS process's statedump, the servers' and the
#                  stall test's output
# Needs root, /dev/fuse, ip, nft, glusterd, gluster, lighttpd and node
# (scripts/deps.sh cluster); skipped (77) without root, /dev/fuse, ip or a
# working nft, or where / is no mount point (a chroot: no network namespaces).
# Takes the bridge brfsmh, namespaces fsmh1 to fsmh4 and 10.78.0.0/24; a
# second run on the machine waits for the first (/run/fsm-cluster-hosts.lock).
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD SECONDS" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/cluster/netns.sh
. "$here/netns.sh"
top=$(cd "$here/../.." && pwd)
PATH=$PATH:/usr/sbin
export PATH
# skip WHY: this machine cannot run the test.
skip() {
    echo "$0: skipped: $1" >&2
    exit 77
}
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ]; then
    skip "network namespaces and FUSE mounts need root and /dev/fuse"
fi
# 'ip netns add' needs / to be a mount point, which it is not in a chroot.
mountpoint -q / || skip "/ is no mount point (a chroot?), so 'ip netns add' cannot make the hosts"
for tool in ip nft; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh cluster)"
done
# The cut is an nftables rule: the kernel must have nf_tables (asked in a
# network namespace of its own, which nothing else sees).
unshare --net nft list ruleset >/dev/null 2>&1 || skip "nft cannot make rules here (no nf_tables in the kernel?)"
# One run of this test on a machine at a time (the make test of two clones,
# say): every run takes the same bridge, namespaces and addresses.
if [ -z "${FSM_HOSTS_LOCKED:-}" ]; then
    export FSM_HOSTS_LOCKED=1
    exec flock -o /run/fsm-cluster-hosts.lock "$0" "$@"
fi
for tool in nsenter unshare glusterd gluster glusterfs lighttpd node; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/deps.sh cluster)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-hosts.XXXXXX")
started=$(date +%Y%m%d-%H%M%S)  # names what FSM_HOSTS_KEEP keeps
chmod 0755 "$work"  # the servers run as another user
bridge=brfsmh
net=10.78.0
port=19300  # each web host's lighttpd, in its own namespace
web1=$net.1:$port
web2=$net.2:$port
names="web1 web2 arb client"

# The hosts: fsmh1 web1, fsmh2 web2, fsmh3 arb, fsmh4 the client.
ns() { echo "fsmh$1"; }
# on N COMMAND...: runs COMMAND in host N's network (the machine's mounts).
on() {
    n=$1
    shift
    nsenter --net="/run/netns/$(ns "$n")" "$@"
}
# gl N ARGS...: the gluster command on host N, beside its glusterd.
gl() {
    n=$1
    shift
    nsenter -t "$(cat "$work/h$n/glusterd.pid")" -m -n gluster --mode=script "$@"
}

# statedumps DIR: what each GlusterFS process of the hosts holds and waits
# for (a hang's frames in flight, its locks), asked of it by SIGUSR1; each
# writes its dump into the /run/gluster it sees (waited for up to 10 s, to
# its last line).
# shellcheck disable=SC2317 # called by cleanup
statedumps() {
    for n in 1 2 3; do
        for pid in $(ip netns pids "$(ns "$n")" 2>/dev/null); do
            case $(cat "/proc/$pid/comm" 2>/dev/null) in
            glusterfs | glusterfsd) ;;
            *) continue ;;
            esac
            kill -USR1 "$pid" 2>/dev/null || continue
            # (Under set -e: a look that finds no dump yet must not end cleanup.)
            for _ in $(seq 100); do
                nsenter -t "$pid" -m sh -c "cat /run/gluster/*.$pid.dump.*" >"$1/statedump-h$n-$pid" 2>/dev/null || :
                if grep -q DUMP-END-TIME "$1/statedump-h$n-$pid"; then break; fi
                sleep 0.1
            done
        done
    done
}

# shellcheck disable=SC2317 # called by the trap
cleanup() {
    rc=$?
    kept=${FSM_HOSTS_KEEP:-}/hosts-$started
    if [ "$rc" != 0 ] && [ -n "${FSM_HOSTS_KEEP:-}" ] && mkdir -p "$kept"; then
        statedumps "$kept"
        cp -a "$work"/h1 "$work"/h2 "$work"/h3 "$kept"/ 2>/dev/null || true
        cp -a "$work"/*.log "$work"/*.out "$work"/run1 "$work"/run2 "$kept"/ 2>/dev/null || true
        echo "hosts: the run's bricks and logs are in $kept"
    fi
    for n in 4 2 1 3; do
        ip netns pids "$(ns "$n")" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    done
    for n in 1 2; do  # a dead mount is no directory to test: just unmount
        umount "$work/docs$n" 2>/dev/null || umount -l "$work/docs$n" 2>/dev/null || true
    done
    for n in 1 2 3 4; do ip netns del "$(ns "$n")" 2>/dev/null || true; done
    ip link del "$bridge" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds, or fails the test.
wait_for() {
    allowed=$1
    limit=$(($(date +%s) + allowed))
    what=$2
    shift 2
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$limit" ] || { echo "hosts: no $what after $allowed s"; return 1; }
        sleep 0.1
    done
}

# The network: one bridge, a veth into each host. The links of a run just
# before go some time after its namespaces (the kernel removes them later).
# shellcheck disable=SC2317 # called by wait_for
links_gone() { ! ip -o link show | grep -qE " ($bridge|vfsmh[1-4])[@:]"; }
wait_for 30 "end of an earlier run's links" links_gone || exit 1
netns_bridge "$bridge"
for n in 1 2 3 4; do
    netns_host "$(ns "$n")" "vfsmh$n" "$bridge" "$net.$n/24"
done

# glusterd_start N: host N's glusterd, with its own state, /run and logs.
glusterd_start() {
    h=$work/h$1
    # nsenter and unshare exec what they run: $! is glusterd's pid.
    nsenter --net="/run/netns/$(ns "$1")" unshare -m --propagation private sh -c "
        mount -t tmpfs tmpfs /run && mkdir /run/gluster &&
        mount --bind $h/lib /var/lib/glusterd && mount --bind $h/log /var/log/glusterfs &&
        exec glusterd -N" >"$h/glusterd.out" 2>&1 &
    echo $! >"$h/glusterd.pid"
    wait_for 30 "glusterd on host $1" gl "$1" peer status || exit 1
}
for n in 1 2 3; do
    mkdir -p "$work/h$n/lib" "$work/h$n/log" "$work/h$n/brick"
    cp -a /var/lib/glusterd/. "$work/h$n/lib/"
    glusterd_start "$n"
done

# The recipe (docs/cluster.md), step by step. The bricks lie on the root
# file system: force.
gl 1 peer probe "$net.2" >/dev/null
gl 1 peer probe "$net.3" >/dev/null
gl 1 volume create fsm replica 3 arbiter 1 \
    "$net.1:$work/h1/brick" "$net.2:$work/h2/brick" "$net.3:$work/h3/brick" force >/dev/null
for o in performance.open-behind performance.stat-prefetch performance.quick-read \
    performance.io-cache performance.read-ahead performance.readdir-ahead \
    performance.write-behind performance.nl-cache; do
    gl 1 volume set fsm "$o" off >/dev/null
done
gl 1 volume set fsm cluster.quorum-type auto >/dev/null
gl 1 volume set fsm cluster.favorite-child-policy majority >/dev/null
# A heal removes a name a brick that was away still holds for an older
# file, rather than renaming it into a directory of its own: where the old
# file is also a kept version (a hard link), that rename finds the two names
# one file, does nothing, and the heal never ends.
gl 1 volume set fsm cluster.use-anonymous-inode off >/dev/null
# A write's blame of a brick that missed it is written at once, not when an
# eager lock is let go: a host back from a cut read the name of a document
# from its own brick while that brick still lacked the data (a load got the
# first 128 KiB of it).
gl 1 volume set fsm cluster.eager-lock off >/dev/null
# A host that goes silent: its peers give up on it within seconds, not
# after TCP's own minutes. The clients drop a brick that does not answer
# for 5 s (ping-timeout), and each side's TCP gives up on a connection
# whose data goes unacknowledged for 5 s, or after three missed keepalives
# a second apart once idle for 2 s. The last is what frees the locks a
# cut host held on the other bricks: a brick has no ping of its own. A
# request no brick answers fails after 30 s (frame-timeout; the least it
# takes, 1800 s by default), not after half an hour.
for o in "network.ping-timeout 5" \
    "server.tcp-user-timeout 5" "server.keepalive-time 2" "server.keepalive-interval 1" "server.keepalive-count 3" \
    "client.tcp-user-timeout 5" "client.keepalive-time 2" "client.keepalive-interval 1" "client.keepalive-count 3" \
    "network.frame-timeout 30"; do
    # shellcheck disable=SC2086 # option and value
    gl 1 volume set fsm $o >/dev/null
done
echo "${FSM_HOSTS_SET:-}" | tr ';' '\n' | while read -r o v; do
    [ -z "$o" ] || gl 1 volume set fsm "$o" "$v" >/dev/null
done
gl 1 volume start fsm >/dev/null

# bricks_online: all three bricks and self-heal daemons run.
# shellcheck disable=SC2317 # called by wait_for
bricks_online() {
    [ "$(gl 1 volume status fsm | grep -cE ' Y +[0-9]+ *$')" = 6 ]
}
wait_for 60 "three bricks online" bricks_online || exit 1

# The web hosts: the mount, the site, the server on the host's address.
for n in 1 2; do
    mkdir -p "$work/docs$n"
    on "$n" mount -t glusterfs \
        -o "attribute-timeout=0,entry-timeout=0,negative-timeout=0,backup-volfile-servers=$net.1:$net.2,log-file=$work/mount$n.log" \
        localhost:/fsm "$work/docs$n"
    FSM_DOCUMENTS=$work/docs$n "$top/deploy/make-site.sh" "$build" "$work/site$n" 2>/dev/null
    if [ -n "${FSM_HOSTS_TRACE:-}" ]; then
        command -v strace >/dev/null || { echo "$0: FSM_HOSTS_TRACE needs strace" >&2; exit 1; }
        trace=$FSM_HOSTS_TRACE
        mkdir -p "$trace"
        chmod 1777 "$trace"  # the server's user writes there
        for p in bin/fsmsave cgi-bin/fsmload; do
            mv "$work/site$n/$p" "$work/site$n/$p.traced"
            # Named by the time too: process numbers wrap in a long run.
            # shellcheck disable=SC2016 # the wrapper expands them, once a request
            printf '#!/bin/sh\nexec strace -qq -tt -T -s 100 -o %s/web%s.%s.$$.$(date +%%s%%N) %s/site%s/%s.traced\n' \
                "$trace" "$n" "${p#*/}" "$work" "$n" "$p" >"$work/site$n/$p"
            chmod 0755 "$work/site$n/$p"
        done
    fi
    FSM_ADDR=$net.$n FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 \
        on "$n" "$top/deploy/run-server.sh" lighttpd "$work/site$n" "$port" "$work/run$n" \
        >"$work/server$n.log" 2>&1 &
done
echo "hosts: $names up, glusterd on web1, web2 and arb, replica 3 arbiter 1 ($(gl 1 volume get fsm network.ping-timeout | awk 'END { print "ping-timeout " $2 }'))"

status=0
# client NAME COMMAND...: runs COMMAND on the client host; a failure is counted.
client() {
    what=$1
    shift
    on 4 "$@" || { echo "hosts: $what failed"; return 1; }
}

# temporaries: what save temporaries each brick holds (owner, size, name).
temporaries() {
    for n in 1 2 3; do
        find "$work/h$n/brick" -path '*/.glusterfs' -prune -o -type f -name '*.fsm.[0-9]*' -printf "hosts: brick $n holds %u %s %f\n"
    done
}

# 1. The soak across both web hosts; arb dies and comes back.
client soak node "$top/tests/soak/soak.js" "$seconds" "${FSM_SOAK_CLIENTS:-32}" "$work/docs1" "$web1" "$web2" &
soak=$!
sleep $((seconds / 3))
ip netns pids "$(ns 3)" | xargs -r kill -9
echo "hosts: every process of arb killed"
sleep $((seconds / 3))
glusterd_start 3
echo "hosts: arb's glusterd started again"
wait "$soak" || status=1
temporaries
wait_for 60 "three bricks online after arb came back" bricks_online || { gl 1 volume status fsm; exit 1; }
# Then arb is back only once both web hosts' mounts are connected to its
# brick again (the mount retries every 3 s, after glusterd says the brick
# runs) and the self-heal gave its brick what it missed. A cut before that
# would leave web1 a single good copy: two hosts of three lost, where
# GlusterFS answers EIO, ENOTCONN and EACCES for the files arb has not got
# yet (one such run hung a stat(2) for good) and saves fail.
# shellcheck disable=SC2317 # called by wait_for
heal_entries() {
    gl 1 volume heal fsm info | awk '/^Number of entries:/ { n += $4 } END { print n + 0 }'
}
# shellcheck disable=SC2317
healed() { [ "$(heal_entries)" = 0 ]; }
# mounts_reach_arb: the last word of each web host's mount about arb's
# brick (fsm-client-2) is that it is connected.
# shellcheck disable=SC2317
mounts_reach_arb() {
    for n in 1 2; do
        grep -E 'fsm-client-2: (Connected, attached|disconnected from)' "$work/mount$n.log" |
            tail -n 1 | grep -q 'Connected, attached' || return 1
    done
}
start=$(date +%s)
wait_for 60 "mount of web1 and web2 connected to arb's brick" mounts_reach_arb || exit 1
wait_for 90 "heal after arb came back" healed || exit 1
echo "hosts: arb back and healed $(($(date +%s) - start)) s after the soak"

# 2. web2 cut off silently from web1 and arb. The soak starts on fresh
# documents: it knows only the versions it saved itself.
rm -rf "$work"/docs1/*
# GlusterFS's heal can bring back a name removed just now: the soak tells
# such files (older than this) from its own (tests/soak/soak.js).
FSM_SOAK_EMPTIED=$(date +%s%3N)
export FSM_SOAK_EMPTIED
cut=$((seconds / 2))
client stall node "$here/stall.js" $((cut + 6)) "$web1" "$web2" "$work/docs1" >"$work/stall.out" &
stall=$!
client "soak through web1" node "$top/tests/soak/soak.js" $((cut + 6)) 8 "$work/docs1" "$web1" &
soak=$!
# shellcheck disable=SC2317 # called by wait_for
stall_started() { grep -q '^stall: started' "$work/stall.out"; }
wait_for 60 "start of stall.js" stall_started || status=1
sleep 2
on 2 nft -f - <<NFT
table inet cut {
    chain input { type filter hook input priority 0; ip saddr { $net.1, $net.3 } drop; }
    chain output { type filter hook output priority 0; ip daddr { $net.1, $net.3 } drop; }
}
NFT
echo "hosts: web2 cut off from web1 and arb for $cut s"
sleep "$cut"
on 2 nft delete table inet cut
echo "hosts: web2 back"
wait "$stall" || status=1
cat "$work/stall.out"
wait "$soak" || status=1

# 3. After the heal.
start=$(date +%s)
if wait_for 90 "heal" healed; then
    echo "hosts: nothing left to heal $(($(date +%s) - start)) s after the soak"
else
    status=1
fi
split=$(gl 1 volume heal fsm info split-brain | awk '/^Number of entries in split-brain:/ { n += $NF } END { print n + 0 }')
echo "hosts: $split split-brain entries"
[ "$split" = 0 ] || status=1
for f in "$work"/h1/brick/*.fsm; do
    cmp -s "$f" "$work/h2/brick/${f##*/}" || { echo "hosts: web2's brick differs in ${f##*/}"; status=1; }
done
left=$(find "$work"/h[123]/brick -path '*/.glusterfs' -prune -o -type f -name '*.fsm.[0-9]*' -print | wc -l)
# No temporary file is left on a data brick. The arbiter holds names and no
# content: an empty file a heal left there alone is counted, not failed.
left=$(find "$work"/h[12]/brick -path '*/.glusterfs' -prune -o -type f -name '*.fsm.[0-9]*' -print | wc -l)
arbiter=$(find "$work"/h3/brick -path '*/.glusterfs' -prune -o -type f -name '*.fsm.[0-9]*' -print | wc -l)
echo "hosts: $left temporary files on the data bricks after the heal, $arbiter (empty) on the arbiter's"
[ "$left" = 0 ] || { temporaries; status=1; }
if [ "$status" != 0 ]; then
    # What the mounts answered the programs, by call and error.
    for log in "$work"/mount*.log; do
        echo "--- $log"
        grep -oE 'fuse[a-z_-]*\.c:[0-9]+:[a-z_]+\].*(=> -1|failed to resolve) .*\((.*)\)' "$log" |
            sed -E 's/^([^]]*)\].*\((.*)\)$/\1 \2/' | sort | uniq -c | sort -rn | head -n 8
    done
    for log in "$work"/run*/error.log; do
        echo "--- $log"
        tail -n 5 "$log"
    done
fi
exit $status
