#!/bin/sh
# SPDX-License-Identifier: ISC
# Stale reads after confirm on CephFS, by hand: the cluster of ceph.sh with
# its two hosts; per document one writer saving version 1, 2, ... through
# hosts A and B in turn, each version confirmed (its number noted) once its
# save answered OK; READERS loops per host loading the documents, each
# load checked against the version confirmed before it began. Every round
# (OSD 2 lost first in every other one) kills the active MDS, waits for the
# standby to take over and starts the killed one again as the new standby.
# A stale read is loaded again until it is current; what the host's
# mount, its ceph-fuse and the MDS held then is kept.
# With FSM_STALE_SOAK=SECONDS each round is instead the cluster test's soak
# (tests/soak/soak.js, lighttpd on both hosts) with OSD 2 lost for its
# second third, then started again and the active MDS killed; at a stale
# read the soak runs the hook that keeps what both mounts held.
# Usage: tests/cluster/ceph_stale.sh BUILD [ROUNDS [DOCS [READERS]]]
#   (defaults 10 rounds, 3 documents, 2 readers per host)
#   FSM_STALE_PORT     the monitor's port (default 19490; the daemons take the
#                      25 after it, the web servers the 31st)
#   FSM_STALE_SLOW     (with FSM_STALE_SOAK) seconds the standby is held stopped
#                      once it begins to take over: a slow failover
#   FSM_STALE_KEEP     set: the work directory (soak outputs, kept states) stays
#   FSM_KEEP_VERSIONS  passed to the saves (0: no hard links)
#   FSM_CEPH_NET       the hosts' names and subnet (ceph.sh)
set -eu
build=$(cd "$1" && pwd)
rounds=${2:-10}
ndocs=${3:-3}
readers=${4:-2}
here=$(cd "$(dirname "$0")" && pwd)
port=${FSM_STALE_PORT:-19490}
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-stale.XXXXXX")
chmod 0755 "$work"
# shellcheck source=tests/cluster/ceph.sh
. "$here/ceph.sh"
loops=""
cleanup() {
    : >"$work/stop"
    # shellcheck disable=SC2086 # one pid per word
    ceph_stop_loops $loops
    ceph_down
    [ -n "${FSM_STALE_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

ceph_up_at "$port"
ceph_mount_hosts "$work"
pad=$(head -c 3000 /dev/zero | tr '\0' x)

# writer DOC: saves versions 1, 2, ... of doc DOC through A and B in turn;
# a confirmed version's number goes to $work/confirmed.DOC.
writer() {
    i=1
    while [ ! -e "$work/stop" ]; do
        if [ $((i % 2)) = 1 ]; then h=a; else h=b; fi
        body=$(printf 'doc%d\npw\nversion %d\n%s' "$1" "$i" "$pad")
        reply=$(printf '%s' "$body" | CONTENT_LENGTH=${#body} FSM_DOCUMENTS=$work/$h "$build/fsmsave" 2>/dev/null |
            tail -n 1) || true
        if [ "$reply" = OK ]; then
            echo "$i" >"$work/confirmed.$1.tmp"
            mv "$work/confirmed.$1.tmp" "$work/confirmed.$1"
            echo "$(date +%s%3N) $h $i" >>"$work/saves.$1"
        else
            echo "$(date +%s%3N) $h $i $reply" >>"$work/failed.$1"
        fi
        i=$((i + 1))
    done
}

# load HOST DOC: the version number the load of DOC through HOST hands out
# (or what it answered instead).
load() {
    printf 'doc%d\npw\n' "$2" | FSM_DOCUMENTS=$work/$1 "$build/fsmload" 2>/dev/null |
        sed -n 's/^version \([0-9]*\)$/\1/p;s/^\(Datei - Fehler\)$/\1/p' | tr ' ' _
}

# reader HOST N: loads every document through HOST in turn; a load older
# than the version confirmed before it began is stale: noted, with what the
# mount and its ceph-fuse held, and loaded again until it is current.
reader() {
    asok=$work/ceph/run/client.fsm.$(ceph_mount_pid "$work/$1").asok
    while [ ! -e "$work/stop" ]; do
        d=0
        while [ "$d" -lt "$ndocs" ]; do
            confirmed=$(cat "$work/confirmed.$d" 2>/dev/null || echo 0)
            t0=$(date +%s%3N)
            have=$(load "$1" "$d")
            echo x >>"$work/loads.$1.$2"
            case $have in
            '' | *[!0-9]*) [ "$confirmed" = 0 ] || echo "$t0 $1 doc$d: $have" >>"$work/odd" ;;
            *)
                if [ "$have" -lt "$confirmed" ]; then
                    k=$work/stale.$1.$2.$t0
                    mkdir -p "$k"
                    stat -c '%i %s %y' "$work/$1/doc$d.fsm" >"$k/stat.$1" 2>&1 || true
                    stat -c '%i %s %y' "$work/$(if [ "$1" = a ]; then echo b; else echo a; fi)/doc$d.fsm" >"$k/stat.other" 2>&1 || true
                    ls -i "$work/$1/doc$d.fsm.versions" >"$k/versions" 2>&1 || true
                    ceph --admin-daemon "$asok" dump_cache >"$k/cache.json" 2>&1 || true
                    ceph --admin-daemon "$asok" mds_sessions >"$k/sessions.json" 2>&1 || true
                    n=0
                    until [ "$(load "$1" "$d")" -ge "$confirmed" ] 2>/dev/null || [ "$n" -ge 2000 ]; do
                        n=$((n + 1))
                    done
                    echo "$t0 $1 doc$d: version $have, $confirmed confirmed before; current after $n more loads, $(($(date +%s%3N) - t0)) ms; $k" >>"$work/stale"
                    echo "stale: $t0 $1 doc$d: version $have, $confirmed confirmed; current after $n more loads, $(($(date +%s%3N) - t0)) ms"
                fi
                ;;
            esac
            d=$((d + 1))
        done
    done
}

if [ -n "${FSM_STALE_SOAK:-}" ]; then
    # The soak of the cluster test, round after round, on two lighttpd
    # servers (one per host); each stale read it finds runs stale_hook.
    top=$(cd "$here/../.." && pwd)
    for h in a b; do
        FSM_DOCUMENTS=$work/$h "$top/deploy/make-site.sh" "$build" "$work/site-$h" >/dev/null 2>&1
        if [ "$h" = a ]; then addr=$ceph_net.1; else addr=$ceph_net.2; fi
        if [ "$h" = a ]; then server_a=$addr:$((port + 30)); else server_b=$addr:$((port + 30)); fi
        FSM_ADDR=$addr FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 \
            nsenter --net="/run/netns/$(ceph_host_ns "$h")" "$top/deploy/run-server.sh" lighttpd \
            "$work/site-$h" $((port + 30)) "$work/run-$h" >"$work/server-$h.log" 2>&1 &
        loops="$loops $!"
    done
    cat >"$work/hook" <<HOOK
#!/bin/sh
# stale_hook STORE PORT: what both mounts and their ceph-fuse hold of STORE.
k=$work/stale.\$(date +%s%3N)
mkdir -p "\$k"
echo "\$(date +%T.%3N) stale read of \$1 through \$2" | tee "\$k/what"
for h in a b; do
    stat -c '%i %h %s %z' "$work/\$h/\$1.fsm" >"\$k/stat.\$h" 2>&1
    ls -i "$work/\$h/\$1.fsm.versions" >"\$k/versions.\$h" 2>&1
done
for s in $work/ceph/run/client.fsm.*.asok; do
    ceph --admin-daemon "\$s" dump_cache >"\$k/cache.\${s##*/}.json" 2>&1
    ceph --admin-daemon "\$s" mds_sessions >"\$k/sessions.\${s##*/}.json" 2>&1
done
ceph -c $work/ceph/ceph.conf tell mds.\$(ceph -c $work/ceph/ceph.conf fs dump -f json 2>/dev/null | python3 -c 'import json,sys; j=json.load(sys.stdin); print([m["name"] for f in j["filesystems"] for m in f["mdsmap"]["info"].values() if m["state"]=="up:active"][0])') dump cache "\$k/mds-cache.txt" >/dev/null 2>&1
HOOK
    chmod +x "$work/hook"
    round=0
    failed=0
    while [ "$round" -lt "$rounds" ]; do
        rm -rf "${work:?}"/a/*
        FSM_SOAK_STALE=$work/hook node "$top/tests/soak/soak.js" "$FSM_STALE_SOAK" "${FSM_SOAK_CLIENTS:-32}" \
            "$work/a" "$server_a" "$server_b" >"$work/soak.$round" 2>&1 &
        soak=$!
        sleep $((FSM_STALE_SOAK / 3))
        ceph_osd_stop 2
        sleep $((FSM_STALE_SOAK / 3))
        ceph_osd_start 2
        start=$(date +%s%3N)
        ceph_mds_kill
        if [ -n "${FSM_STALE_SLOW:-}" ]; then
            # A slow failover: the standby held stopped for that long once
            # it has begun to take over (past up:standby).
            if [ "$ceph_killed" = a ]; then other=b; else other=a; fi
            ceph_mds_hold "$other" "$FSM_STALE_SLOW"
        fi
        ceph_wait 60 "standby taking over from MDS $ceph_killed" ceph_mds_replaced "$ceph_killed"
        took=$(($(date +%s%3N) - start))
        result=ok
        wait "$soak" || { result=FAILED; failed=$((failed + 1)); }
        echo "round $round: MDS $ceph_killed replaced in $took ms; soak $result: $(grep '^soak:' "$work/soak.$round" | cut -d: -f3-)"
        grep 'fault:' "$work/soak.$round" || true
        ceph_mds_start "$ceph_killed"
        ceph_wait 60 "standby MDS" ceph_fs_ready
        ceph_wait 60 "OSD 2 up" ceph_osds_up 3
        round=$((round + 1))
    done
    echo "ceph stale soak: $rounds rounds of $FSM_STALE_SOAK s, keep ${FSM_KEEP_VERSIONS:-10}, $failed failed"
    [ "$failed" = 0 ]
    exit
fi

d=0
while [ "$d" -lt "$ndocs" ]; do
    writer "$d" &
    loops="$loops $!"
    d=$((d + 1))
done
for h in a b; do
    n=0
    while [ "$n" -lt "$readers" ]; do
        reader "$h" "$n" &
        loops="$loops $!"
        n=$((n + 1))
    done
done

saves() { cat "$work"/saves.* 2>/dev/null | wc -l; }
round=0
while [ "$round" -lt "$rounds" ]; do
    want=$(($(saves) + 20))
    ceph_wait 120 "saves" sh -c "[ \$(cat '$work'/saves.* 2>/dev/null | wc -l) -ge $want ]"
    lost=""
    if [ $((round % 2)) = 1 ]; then
        ceph_osd_stop 2
        lost=2
        want=$(($(saves) + 10))
        ceph_wait 120 "saves" sh -c "[ \$(cat '$work'/saves.* 2>/dev/null | wc -l) -ge $want ]"
    fi
    start=$(date +%s%3N)
    ceph_mds_kill
    ceph_wait 60 "standby taking over from MDS $ceph_killed" ceph_mds_replaced "$ceph_killed"
    echo "round $round: ${lost:+OSD 2 lost; }MDS $ceph_killed killed at $start, the standby active $(($(date +%s%3N) - start)) ms later; $({ wc -l <"$work/stale"; } 2>/dev/null || echo 0) stale so far"
    ceph_mds_start "$ceph_killed"
    [ -z "$lost" ] || ceph_osd_start 2
    ceph_wait 60 "standby MDS" ceph_fs_ready
    [ -z "$lost" ] || ceph_wait 60 "OSD 2 up" ceph_osds_up 3
    round=$((round + 1))
done
: >"$work/stop"
for p in $loops; do wait "$p" 2>/dev/null || true; done
loops=""
total=$(saves)
loads=$(cat "$work"/loads.* | wc -l)
stale=$({ wc -l <"$work/stale"; } 2>/dev/null || echo 0)
failed=$(cat "$work"/failed.* 2>/dev/null | wc -l)
[ ! -e "$work/odd" ] || { echo "odd loads:"; head -n 20 "$work/odd"; }
[ ! -e "$work/stale" ] || cat "$work/stale"
echo "ceph stale: $rounds failovers, keep ${FSM_KEEP_VERSIONS:-10}, $total saves ($failed failed), $loads loads, $stale stale"
[ "$stale" = 0 ]
