# shellcheck shell=sh disable=SC2154 # work is set by the script that sources this file
# SPDX-License-Identifier: ISC
# A Ceph cluster of a test's own, without systemd or cephadm: one monitor, a
# manager, three OSDs (BlueStore, each on a sparse file), two metadata
# servers (one active, one standby) and a CephFS file system "fsm", all on
# loopback, every daemon a child of the test. Sourced by run.sh; everything
# lives under $work/ceph and is torn down by ceph_down.
#
#   ceph_up PORT [MIN MAX]   the monitor on $ceph_addr:PORT, the other daemons
#                            on ports from MIN to MAX (default 6800 to 7300)
#   ceph_mount DIR [NETNS]   mounts the directory /docs at DIR with ceph-fuse, its
#                            traffic in network namespace NETNS (the mount is seen by all)
#   ceph_mount_pid DIR       the ceph-fuse process of DIR
#   ceph_remount DIR NETNS   kills DIR's ceph-fuse, unmounts DIR and mounts it again
#   ceph_hosts_up            (before ceph_up) the daemons on $ceph_net.254 of bridge
#                            br$ceph_ns, hosts ${ceph_ns}a ($ceph_net.1) and ${ceph_ns}b
#                            ($ceph_net.2): by default brfsmc, fsmca, fsmcb and
#                            10.79.0; FSM_CEPH_NET=fsmd (a letter d to z but h,
#                            hosts.sh's) takes fsmda, fsmdb, brfsmd and 10.80.0
#   ceph_up_at PORT          ceph_hosts_up and ceph_up PORT on the 25 ports after PORT
#   ceph_host_ns HOST        the network namespace of host HOST (a or b)
#   ceph_cut HOST [PORT] / ceph_restore HOST   every packet of host HOST (a or b)
#                            dropped, no reset, but TCP of its PORT; passed again
#   ceph_osd_stop N / ceph_osd_start N   kills OSD N outright, starts it again
#   ceph_mds_kill            kills the active MDS outright; sets ceph_killed to its name
#   ceph_mds_start NAME      starts MDS NAME (a or b) again
#   ceph_mds_hold NAME SECONDS   once MDS NAME begins to take over, holds it stopped
#                            for SECONDS: a slow failover, as on a busy machine
#   ceph_wait SECONDS WHAT COMMAND...   runs COMMAND until it succeeds
#   ceph_mds_replaced NAME / ceph_fs_ready / ceph_pgs_clean   states to wait for
#   ceph_memory              the resident memory of each process, in MiB
#   ceph_down                unmounts, stops every daemon, removes the cluster
#                            (FSM_CEPH_KEEP=DIR: keeps the daemons' logs in DIR first)

# The hosts (ceph_hosts_up); here is the directory of the sourcing script.
# shellcheck source=tests/cluster/netns.sh
. "$here/netns.sh"

# The daemons' address: loopback unless the caller sets another first.
ceph_addr=${ceph_addr:-127.0.0.1}
# The names and subnet of the two web hosts: fixed per name set, so that
# runs of the same set wait for each other (run.sh's lock) and runs of two
# sets do not meet.
ceph_ns=${FSM_CEPH_NET:-fsmc}
case $ceph_ns in
fsm[c-gi-z]) ;;
*) echo "ceph.sh: FSM_CEPH_NET is fsm and a letter c to z but h, not $ceph_ns" >&2; exit 2 ;;
esac
ceph_net=10.$(($(printf '%d' "'${ceph_ns#fsm}") - 20)).0
ceph_pids=""
ceph_mounts=""
ceph_hosts=""

# ceph_cli ARGS: the ceph command against the test's cluster, as its admin.
ceph_cli() {
    ceph -c "$work/ceph/ceph.conf" --connect-timeout 30 "$@"
}

# ceph_json FIELD_EXPRESSION ARGS: evaluates a Python expression over the
# JSON the ceph command prints (as j); prints nothing when it cannot.
ceph_json() {
    ceph_expression=$1
    shift
    ceph_cli "$@" -f json 2>/dev/null |
        python3 -c "import json, sys
# The MDS that serve a rank, from 'fs dump' (the same in Ceph 16 and 18).
def active_mds(j):
    return [m for f in j['filesystems'] for m in f['mdsmap']['info'].values() if m['state'] == 'up:active']
try:
    j = json.load(sys.stdin)
    print($ceph_expression)
except Exception:
    pass"
}

# ceph_wait SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
ceph_wait() {
    ceph_limit=$1
    ceph_what=$2
    shift 2
    ceph_since=$(date +%s)
    ceph_wait_over=""
    until "$@"; do
        if [ -n "$ceph_wait_over" ] || [ $(($(date +%s) - ceph_since)) -ge "$ceph_limit" ]; then
            echo "ceph: no $ceph_what after $(($(date +%s) - ceph_since)) s" >&2
            ceph_cli status >&2 2>&1 || true
            return 1
        fi
        sleep 0.5
    done
}

ceph_conf() {
    cat <<CONF
[global]
fsid = $ceph_fsid
mon_host = [v2:$ceph_addr:$1]
public_addr = $ceph_addr
ms_bind_msgr1 = false
ms_bind_port_min = $2
ms_bind_port_max = $3
keyring = $work/ceph/keyring
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
auth_allow_insecure_global_id_reclaim = false
run_dir = $work/ceph/run
admin_socket = $work/ceph/run/\$name.asok
log_file = $work/ceph/log/\$name.log
mon_cluster_log_file = $work/ceph/log/cluster.log
crash_dir = $work/ceph/crash
# One host: the three copies go to three OSDs, and OSDs report each other down.
osd_crush_chooseleaf_type = 0
mon_osd_reporter_subtree_level = osd
osd_pool_default_size = 3
osd_pool_default_min_size = 2
osd_pool_default_pg_autoscale_mode = off
# On two busy cores an OSD can miss its peers' pings for 20 s (the
# default grace), be marked down and flap: 60 s, never scaled up or down by
# the monitor. A killed OSD is still marked down at once: its peers find its
# ports closed and say so.
osd_heartbeat_grace = 60
mon_osd_adjust_heartbeat_grace = false
mon_data_avail_warn = 2
mon_warn_on_pool_no_redundancy = false
# An MDS that stops sending beacons is replaced after 6 to 8 s, not 15 to
# 20: the monitor looks every 2 s (not 5), and it must look more often than
# grace - interval, or it takes itself for slow and waits on. A monitor
# whose quorum is younger than mds_beacon_mon_down_grace (60 s) waits that
# long; with one monitor there is nothing to wait for.
mds_beacon_interval = 1
mds_beacon_grace = 6
mon_tick_interval = 2
mds_beacon_mon_down_grace = 6

[client.fsm]
# Two mounts as the same client: each its own files.
admin_socket = $work/ceph/run/\$name.\$pid.asok
log_file = $work/ceph/log/\$name.\$pid.log

[mon]
mon_data = $work/ceph/mon.\$id
mon_allow_pool_delete = true
mon_memory_target = 536870912

[mgr]
mgr_data = $work/ceph/mgr.\$id
mgr_initial_modules = iostat

[osd]
osd_data = $work/ceph/osd.\$id
osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = 4294967296
bluestore_fsck_on_mount = false
osd_memory_target = 1073741824
# The OSD lost during the soak catches up without pausing between
# objects (0.1 s on a disk taken for rotating, as these files are: the
# plain osd_recovery_sleep 0 means "by the kind of disk"), up to 10 at once.
osd_recovery_sleep_hdd = 0
osd_recovery_sleep_hybrid = 0
osd_recovery_max_active_hdd = 10

[mds]
mds_data = $work/ceph/mds.\$id
mds_cache_memory_limit = 268435456
# A reply only once the request is in the MDS journal. With early replies
# the locks a link or rename took stay held until the journal is flushed,
# up to 5 s later (the MDS tick), and the other mount's lookups of that
# name wait for it: a replace whose document the other mount reads took
# seconds, 10 times fewer saves in the replace check.
mds_early_reply = false
# A client that leaves a capability revoke unanswered for 5 s is evicted
# (and blocklisted), looked for every second (the MDS tick; 5 s by
# default): a silent host holds up the other's requests that need its
# capabilities about 7 s, not until its session times out.
mds_cap_revoke_eviction_timeout = 5
mds_tick_interval = 1
CONF
}

ceph_key() { # ceph_key NAME CAPS...: adds a key with its capabilities to the keyring
    ceph_name=$1
    shift
    ceph-authtool "$work/ceph/keyring" --gen-key -n "$ceph_name" "$@" >/dev/null
}

# ceph_usable: exits 77, saying why, where the test cannot run, before
# anything is set up.
ceph_usable() {
    # The web hosts are network namespaces, and 'ip netns add' needs / to be
    # a mount point, which it is not in a chroot.
    if ! mountpoint -q /; then
        echo "$0: skipped: / is no mount point (a chroot?), so 'ip netns add' cannot make the web hosts" >&2
        exit 77
    fi
}

ceph_up() {
    mkdir -p "$work/ceph/run" "$work/ceph/log" "$work/ceph/crash" "$work/ceph/mgr.x" \
        "$work/ceph/osd.0" "$work/ceph/osd.1" "$work/ceph/osd.2" "$work/ceph/mds.a" "$work/ceph/mds.b"
    ceph_fsid=$(cat /proc/sys/kernel/random/uuid)
    ceph_conf "$1" "${2:-6800}" "${3:-7300}" >"$work/ceph/ceph.conf"
    ceph-authtool --create-keyring "$work/ceph/keyring" >/dev/null
    ceph_key mon. --cap mon 'allow *'
    ceph_key client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *'
    ceph_key mgr.x --cap mon 'allow profile mgr' --cap osd 'allow *' --cap mds 'allow *'
    for ceph_i in 0 1 2; do
        ceph_key "osd.$ceph_i" --cap mon 'allow profile osd' --cap mgr 'allow profile osd' --cap osd 'allow *'
    done
    for ceph_m in a b; do
        ceph_key "mds.$ceph_m" --cap mon 'allow profile mds' --cap mgr 'allow profile mds' --cap osd 'allow rwx' \
            --cap mds 'allow'
    done
    monmaptool --create --fsid "$ceph_fsid" --addv a "[v2:$ceph_addr:$1]" "$work/ceph/monmap" >/dev/null
    ceph-mon -c "$work/ceph/ceph.conf" -i a --mkfs --monmap "$work/ceph/monmap" \
        --keyring "$work/ceph/keyring"
    ceph_start mon.a ceph-mon -i a
    ceph_wait 60 monitor ceph_cli mon stat >/dev/null 2>&1
    ceph_start mgr.x ceph-mgr -i x
    for ceph_i in 0 1 2; do
        ceph_uuid=$(cat /proc/sys/kernel/random/uuid)
        ceph_cli osd new "$ceph_uuid" "$ceph_i" >/dev/null
        ceph-osd -c "$work/ceph/ceph.conf" -i "$ceph_i" --mkfs --osd-uuid "$ceph_uuid" \
            >"$work/ceph/log/osd.$ceph_i.mkfs" 2>&1 &
        eval "ceph_mkfs_$ceph_i=\$!"
    done
    for ceph_i in 0 1 2; do
        eval "wait \$ceph_mkfs_$ceph_i" || { cat "$work/ceph/log/osd.$ceph_i.mkfs" >&2; return 1; }
        ceph_osd_start "$ceph_i"
    done
    ceph_wait 120 "three OSDs up" ceph_osds_running 3 || { ceph_osds_tell >&2; return 1; }
    ceph_cli osd pool create fsm_metadata 16 16 >/dev/null
    ceph_cli osd pool create fsm_data 32 32 >/dev/null
    ceph_cli fs new fsm fsm_metadata fsm_data >/dev/null
    # A dead or silent client's locks and capabilities are held until the
    # MDS evicts it: once it leaves a capability revoke unanswered for
    # mds_cap_revoke_eviction_timeout (above), or once its session has not
    # been renewed for session_timeout (60 s by default) or, if the MDS
    # could take back every capability, for session_autoclose (300 s); both
    # are 30 s at least.
    ceph_cli fs set fsm session_timeout 30
    ceph_cli fs set fsm session_autoclose 30
    for ceph_m in a b; do
        ceph_mds_start "$ceph_m"
    done
    ceph_wait 120 "active MDS with a standby" ceph_fs_ready
    # The documents directory: a plain directory, made through a mount of
    # the root as the admin, and a key for it alone. Not a subvolume: that
    # needs the manager's volumes module, which Debian 13's Ceph 18 cannot
    # load (none of its Python modules that import cryptography load).
    ceph_path=/docs
    mkdir -p "$work/ceph/root"
    ceph-fuse -c "$work/ceph/ceph.conf" -n client.admin --client_fs fsm "$work/ceph/root" \
        >"$work/ceph/log/root.out" 2>&1
    mkdir "$work/ceph/root/docs"
    umount "$work/ceph/root"
    ceph_cli fs authorize fsm client.fsm "$ceph_path" rw >>"$work/ceph/keyring"
    # The mounts are ceph-fuse's; the kernel's client is not tried.
    if grep -qw ceph /proc/filesystems ||
        find "/lib/modules/$(uname -r)" -name 'ceph.ko*' 2>/dev/null | grep -q .; then
        echo "ceph: mounted with ceph-fuse; this kernel's ceph client is not tested"
    else
        echo "ceph: mounted with ceph-fuse; this kernel has no ceph client (no ceph module) to test"
    fi
    ceph_wait 120 "clean placement groups" ceph_pgs_clean
}

# ceph_start NAME COMMAND...: starts a daemon in the foreground as a child
# of the test, its output in log/NAME.out; remembers its process.
ceph_start() {
    ceph_name=$1
    shift
    "$@" -f -c "$work/ceph/ceph.conf" >"$work/ceph/log/$ceph_name.out" 2>&1 &
    eval "ceph_pid_$(ceph_var "$ceph_name")=\$!"
    ceph_pids="$ceph_pids $!"
}

ceph_pid() { eval "echo \${ceph_pid_$(ceph_var "$1"):-}"; }

# ceph_var TEXT: TEXT made a part of a shell variable's name.
ceph_var() { printf '%s' "$1" | tr -c 'A-Za-z0-9_' _; }

ceph_osds_up() {
    [ "$(ceph_json 'j["num_up_osds"]' osd stat)" = "$1" ]
}

# ceph_osds_running N: N OSDs up; ends the wait at once, saying why, when
# an OSD process has ended.
ceph_osds_running() {
    for ceph_i in 0 1 2; do
        kill -0 "$(ceph_pid "osd.$ceph_i")" 2>/dev/null || {
            echo "ceph: OSD $ceph_i has ended:" >&2
            tail -n 20 "$work/ceph/log/osd.$ceph_i.out" >&2
            ceph_wait_over=1
        }
    done
    ceph_osds_up "$1"
}

# ceph_osds_tell: what each OSD says it is doing (booting, waiting for
# healthy peers, active) and the last of its log on why.
ceph_osds_tell() {
    for ceph_i in 0 1 2; do
        echo "ceph: OSD $ceph_i: $(ceph --admin-daemon "$work/ceph/run/osd.$ceph_i.asok" status 2>&1 | tr -d '\n ')"
        grep -E 'not healthy|heartbeat_check|wrongly marked|had timed out|markdown|start_boot' \
            "$work/ceph/log/osd.$ceph_i.log" | tail -n 5
    done
}

ceph_osd_start() {
    ceph_start "osd.$1" ceph-osd -i "$1"
}

# ceph_own PID: PID is still one of this shell's children (a daemon or
# mount it started, or one that died and was not yet waited for). A process
# number the test once had may belong to another program by the teardown:
# with 32768 of them, they come round again within minutes on a busy machine.
ceph_own() {
    [ -n "$1" ] && [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ]
}

# ceph_kill PID: kills PID outright, if it is still the test's, and waits
# until it is gone. The daemons are the test's children: waited for, not
# looked at (a child that died lingers until its parent waits for it).
ceph_kill() {
    ceph_own "$1" || return 0
    kill -KILL "$1" 2>/dev/null || return 0
    wait "$1" 2>/dev/null || true
}

ceph_osd_stop() {
    ceph_kill "$(ceph_pid "osd.$1")"
    ceph_wait 60 "OSD $1 marked down" ceph_osds_up 2
}

# ceph_fs_ready: one MDS active and one standby.
ceph_fs_ready() {
    [ "$(ceph_json 'sum(1 for m in active_mds(j)), len(j["standbys"])' fs dump)" = "1 1" ]
}

ceph_mds_active() {
    ceph_json '[m["name"] for m in active_mds(j)][0]' fs dump
}

ceph_mds_kill() {
    ceph_killed=$(ceph_mds_active)
    [ -n "$ceph_killed" ] || return 1
    ceph_kill "$(ceph_pid "mds.$ceph_killed")"
}

# ceph_mds_replaced NAME: an MDS other than NAME is active.
ceph_mds_replaced() {
    ceph_active=$(ceph_mds_active)
    [ -n "$ceph_active" ] && [ "$ceph_active" != "$1" ]
}

ceph_mds_start() {
    ceph_start "mds.$1" ceph-mds -i "$1"
}

ceph_mds_hold() {
    ceph_wait 60 "MDS $1 taking over" ceph_mds_taking_over "$1" || return 1
    kill -STOP "$(ceph_pid "mds.$1")"
    sleep "$2"
    kill -CONT "$(ceph_pid "mds.$1")"
}

# ceph_mds_taking_over NAME: MDS NAME holds a rank and is not yet active.
ceph_mds_taking_over() {
    case $(ceph_json "[m['state'] for m in j['filesystems'][0]['mdsmap']['info'].values() if m['name'] == '$1'][0]" fs dump) in
    up:replay | up:resolve | up:reconnect | up:rejoin | up:clientreplay) return 0 ;;
    *) return 1 ;;
    esac
}

ceph_pgs_clean() {
    [ "$(ceph_json 'all(s["state_name"] == "active+clean" for s in j["pgmap"]["pgs_by_state"]) and j["pgmap"]["num_pgs"] > 0' status)" = True ]
}

# ceph_memory: the resident memory of each daemon and mount, in MiB.
ceph_memory() {
    ceph_list=""
    for ceph_name in mon.a mgr.x osd.0 osd.1 osd.2 mds.a mds.b; do
        ceph_rss=$(ps -o rss= -p "$(ceph_pid "$ceph_name")" 2>/dev/null) || continue
        ceph_list="$ceph_list${ceph_list:+, }$ceph_name $((ceph_rss / 1024))"
    done
    for ceph_m in $ceph_mounts; do
        ceph_rss=$(ps -o rss= -p "$(ceph_mount_pid "$ceph_m")" 2>/dev/null) || continue
        ceph_list="$ceph_list, ceph-fuse $((ceph_rss / 1024))"
    done
    echo "$ceph_list"
}

ceph_mount() {
    mkdir -p "$1"
    ceph_name=$(ceph_var "$1")
    # shellcheck disable=SC2086 # the prefix is a command and its arguments
    ${2:+nsenter --net=/run/netns/$2} ceph-fuse -f -c "$work/ceph/ceph.conf" -n client.fsm \
        --client_fs fsm -r "$ceph_path" "$1" >"$work/ceph/log/mount$ceph_name.out" 2>&1 &
    eval "ceph_mount_pid$ceph_name=\$!"
    ceph_pids="$ceph_pids $!"
    ceph_mounts="$ceph_mounts $1"
    ceph_wait 60 "mount at $1" ceph_mounted "$1"
}

ceph_mounted() {
    [ "$(stat -f -c %T "$1" 2>/dev/null)" = fuseblk ] || [ "$(stat -f -c %T "$1" 2>/dev/null)" = fuse ]
}

ceph_mount_pid() {
    eval "echo \${ceph_mount_pid$(ceph_var "$1"):-}"
}

ceph_remount() {
    ceph_kill "$(ceph_mount_pid "$1")"
    umount -l "$1" 2>/dev/null || true
    ceph_mount "$1" "$2"
}

ceph_host_ns() { echo "$ceph_ns$1"; }

ceph_hosts_up() {
    ceph_hosts_down
    ceph_addr=$ceph_net.254
    netns_bridge "br$ceph_ns" "$ceph_addr/24"
    ceph_n=1
    for ceph_h in a b; do
        ceph_hosts="$ceph_hosts $ceph_h"
        netns_host "$ceph_ns$ceph_h" "v$ceph_ns$ceph_h" "br$ceph_ns" "$ceph_net.$ceph_n/24"
        ceph_n=$((ceph_n + 1))
    done
}

# ceph_up_at PORT: ceph_hosts_up, then the monitor on PORT and the other
# daemons on the 25 ports after it (the by-hand tools' fixed ports).
ceph_up_at() {
    ceph_hosts_up
    ceph_up "$1" $(($1 + 1)) $(($1 + 25))
}

# ceph_mount_hosts DIR [SUFFIX]: mounts the file system on host a at
# DIR/aSUFFIX and on host b at DIR/bSUFFIX (the by-hand tools).
ceph_mount_hosts() {
    for ceph_h in a b; do
        ceph_mount "$1/$ceph_h${2:-}" "$(ceph_host_ns "$ceph_h")"
    done
}

# ceph_stop_loops PID...: ends the background loops of a by-hand tool.
ceph_stop_loops() {
    for ceph_p in "$@"; do kill "$ceph_p" 2>/dev/null || true; done
    for ceph_p in "$@"; do wait "$ceph_p" 2>/dev/null || true; done
}

ceph_hosts_down() {
    for ceph_h in a b; do
        ip netns del "$ceph_ns$ceph_h" 2>/dev/null || true
        ip link del "v$ceph_ns$ceph_h" 2>/dev/null || true
    done
    ip link del "br$ceph_ns" 2>/dev/null || true
    ceph_hosts=""
}

# A silent cut: no reset, the host's peers hear nothing more. The host's
# web server (PORT) still answers the test's clients.
ceph_cut() {
    ip netns exec "$ceph_ns$1" nft -f - <<NFT
table inet fsmcut {
    chain input { type filter hook input priority 0; policy drop; iif lo accept; ${2:+tcp dport $2 accept;} }
    chain output { type filter hook output priority 0; policy drop; oif lo accept; ${2:+tcp sport $2 accept;} }
}
NFT
}

ceph_restore() {
    ip netns exec "$ceph_ns$1" nft delete table inet fsmcut
}

# The mounts first, detached (an unmount waits for ever to write back
# through a cluster that cannot take it), then every process killed
# outright: the cluster is thrown away, and a daemon asked to end takes
# seconds to.
ceph_down() {
    for ceph_m in $ceph_mounts; do
        umount -l "$ceph_m" 2>/dev/null || true
    done
    for ceph_p in $ceph_pids; do
        ! ceph_own "$ceph_p" || kill -KILL "$ceph_p" 2>/dev/null || true
    done
    for ceph_p in $ceph_pids; do
        ceph_kill "$ceph_p"
    done
    ceph_mounts=""
    ceph_pids=""
    [ -z "${FSM_CEPH_KEEP:-}" ] || [ ! -d "$work/ceph/log" ] || { rm -rf "$FSM_CEPH_KEEP"; cp -a "$work/ceph/log" "$FSM_CEPH_KEEP"; }
    rm -rf "$work/ceph"
    [ -z "$ceph_hosts" ] || ceph_hosts_down
}
