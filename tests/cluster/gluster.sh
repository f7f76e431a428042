# shellcheck shell=sh disable=SC2154 # work is set by run.sh, which sources this file
# SPDX-License-Identifier: ISC
# GlusterFS volumes of a test's own, without glusterd: each brick is a
# glusterfsd serving a hand-written volume file on loopback, each mount a
# glusterfs client from a client volume file. Sourced by run.sh; everything
# lives under $work and is torn down by gluster_down.
#
#   gluster_up KIND PORT...   KIND single (one brick), replica (a replica
#                             volume with a self-heal daemon) or distribute
#                             (names spread over the bricks); one PORT per brick
#   gluster_mount DIR         mounts the volume at DIR (made if missing)
#   gluster_kill_mount DIR    kills the client of DIR outright (SIGKILL)
#   gluster_brick_stop N / gluster_brick_start N
#   gluster_down              unmounts, stops every process, removes the bricks

# The client options that make the mounts see each other at once: no
# attribute, entry or negative-lookup caching in the kernel. The client volume
# file has no caching translators (no md-cache alias stat-prefetch, no
# open-behind, no quick-read, io-cache, read-ahead or write-behind).
gluster_fuse_options="--attribute-timeout=0 --entry-timeout=0 --negative-timeout=0"

gluster_pids=""
gluster_mounts=""

# brick_volfile N PORT: the translator stack of brick N, serving its
# directory on 127.0.0.1:PORT.
brick_volfile() {
    cat <<VOL
volume brick$1-posix
    type storage/posix
    option directory $work/brick$1
end-volume
volume brick$1-locks
    type features/locks
    subvolumes brick$1-posix
end-volume
volume brick$1-index
    type features/index
    option index-base $work/brick$1/.glusterfs/indices
    option xattrop-pending-watchlist trusted.afr.fsm-
    option xattrop-dirty-watchlist trusted.afr.dirty
    subvolumes brick$1-locks
end-volume
volume brick$1-io
    type performance/io-threads
    subvolumes brick$1-index
end-volume
volume brick$1
    type protocol/server
    option transport-type tcp
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port $2
    option auth.addr.brick$1-io.allow 127.0.0.1
    subvolumes brick$1-io
end-volume
VOL
}

# client_volfile KIND EXTRA PORT...: one protocol/client per brick and, for
# more than one, a replicate or distribute translator over them; EXTRA is
# added to its options (the self-heal daemon's). A replicate translator
# writes only with a majority of the bricks (quorum-type auto) and heals a
# name whose bricks disagree on its file (a gfid split-brain) towards the
# file the majority holds (favorite-child-policy majority): a link or rename
# that reached only a brick just back (reported to fsm as failed) leaves such
# a name behind, and without the policy every request on it fails with EIO.
client_volfile() {
    kind=$1
    extra=$2
    shift 2
    n=0
    names=""
    for port in "$@"; do
        cat <<VOL
volume fsm-client-$n
    type protocol/client
    option transport-type tcp
    option remote-host 127.0.0.1
    option remote-port $port
    option remote-subvolume brick$n-io
    option ping-timeout 10
end-volume
VOL
        names="$names${names:+ }fsm-client-$n"
        n=$((n + 1))
    done
    [ "$n" -gt 1 ] || return 0
    if [ "$kind" = distribute ]; then
        cat <<VOL
volume fsm-dht
    type cluster/distribute
    subvolumes $names
end-volume
VOL
        return 0
    fi
    cat <<VOL
volume fsm-replicate-0
    type cluster/replicate
    option afr-pending-xattr $(echo "$names" | tr ' ' ',')
    option quorum-type auto
    option favorite-child-policy majority
$extra
    subvolumes $names
end-volume
VOL
}

gluster_up() {
    kind=$1
    shift
    gluster_ports="$*"
    n=0
    for port in "$@"; do
        mkdir -p "$work/brick$n/.glusterfs"
        brick_volfile "$n" "$port" >"$work/brick$n.vol"
        gluster_brick_start "$n"
        n=$((n + 1))
    done
    # shellcheck disable=SC2086 # the ports are separate arguments
    client_volfile "$kind" "" $gluster_ports >"$work/client.vol"
    if [ "$kind" = replica ]; then
        # shellcheck disable=SC2086
        client_volfile "$kind" "    option iam-self-heal-daemon yes
    option self-heal-daemon on
    option heal-timeout 5
    option data-self-heal on
    option metadata-self-heal on
    option entry-self-heal on" $gluster_ports >"$work/shd.vol"
        glusterfs -f "$work/shd.vol" --pid-file="$work/shd.pid" --log-file="$work/shd.log"
        gluster_pids="$gluster_pids $(cat "$work/shd.pid")"
    fi
}

gluster_brick_start() {
    glusterfsd -f "$work/brick$1.vol" --pid-file="$work/brick$1.pid" --log-file="$work/brick$1.log"
    gluster_pids="$gluster_pids $(cat "$work/brick$1.pid")"
}

gluster_brick_stop() {
    stop_pid "$(cat "$work/brick$1.pid")" KILL
}

gluster_mount() {
    mkdir -p "$1"
    name=$(echo "$1" | tr / _)
    # shellcheck disable=SC2086 # the options are separate arguments
    glusterfs -f "$work/client.vol" $gluster_fuse_options \
        --pid-file="$work/mount$name.pid" --log-file="$work/mount$name.log" "$1"
    gluster_pids="$gluster_pids $(cat "$work/mount$name.pid")"
    gluster_mounts="$gluster_mounts $1"
}

gluster_kill_mount() {
    stop_pid "$(cat "$work/mount$(echo "$1" | tr / _).pid")" KILL
}

# test_own PID: PID is still the test's: a child of this shell, or a daemon
# or mount it started (they leave the shell, and all name a file under $work
# on their command line). Process numbers come round again within minutes on
# a busy machine, so a number alone may by now be another program's.
test_own() {
    [ -n "$1" ] || return 1
    [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ] ||
        { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF "$work/"
}

# stop_pid PID [SIGNAL]: ends PID, if it is still the test's, and waits
# until it is gone.
stop_pid() {
    test_own "$1" || return 0
    kill "-${2:-TERM}" "$1" 2>/dev/null || return 0
    i=0
    while test_own "$1" && [ "$i" -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}

gluster_down() {
    for m in $gluster_mounts; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    for pid in $gluster_pids; do
        stop_pid "$pid"
    done
    gluster_mounts=""
    gluster_pids=""
    rm -rf "$work"/brick[0-9]*
}
