#!/bin/sh
# SPDX-License-Identifier: ISC
# Through a web server, against what a user might pick instead: fsm as CGI
# programs and as FastCGI responders under lighttpd and nginx, the FastCGI
# floors (bench/floor-fastcgi.c) served by the same nginx FastCGI set-up, and
# a WebDAV directory behind basic auth (lighttpd mod_webdav, nginx dav; PUT
# and GET, neither syncs). By default every set-up runs twice: on the whole machine, and
# with its server and programs pinned (taskset) to two CPUs, the client then
# on the others. One client for all: wrk with bench/wrk-request.lua, which
# checks every reply the same way. 1, 16 and 256 connections, interleaved
# rounds in a new random order each, ports chosen free at start. Prints
# requests per second, medians of per-round ratios to nginx dav, replies that
# were no success, how busy the servers' and the client's CPUs were, the load
# average during each figure, and the targets.
# Usage: bench/peers.sh BUILD
# Knobs: BENCH_PEER_SECONDS (3), BENCH_PEER_ROUNDS (3), BENCH_PEER_CONNECTIONS
#   ("1 16 256"), BENCH_PIN_CPUS (the two CPUs of the pinned runs, "0,1"),
#   BENCH_CLIENT_CPUS (the client's CPUs in the pinned runs; default all
#   others), BENCH_PORT_BASE (the servers' ports from there upwards; default free ones),
#   BENCH_PEER_PLACEMENTS ("all two": the whole machine, pinned), BENCH_PEER_SETUPS
#   (a subset of the set-ups below; nginx dav, the reference, always runs)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${BENCH_PEER_SECONDS:-3}
rounds=${BENCH_PEER_ROUNDS:-3}
connections=${BENCH_PEER_CONNECTIONS:-1 16 256}
pin=${BENCH_PIN_CPUS:-0,1}
cpus=$(nproc)
placements=${BENCH_PEER_PLACEMENTS:-all two}
every="lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor dav-lighttpd dav-nginx"
setups=${BENCH_PEER_SETUPS:-$every}
for t in $placements; do
    case $t in all | two) ;; *) echo "bench: BENCH_PEER_PLACEMENTS: no placement $t (all, two)" >&2; exit 2 ;; esac
done
for s in $setups; do
    case " $every " in *" $s "*) ;; *) echo "bench: BENCH_PEER_SETUPS: no set-up $s ($every)" >&2; exit 2 ;; esac
done
# Every ratio is to nginx dav in the same round.
case " $setups " in *" dav-nginx "*) ;; *) setups="$setups dav-nginx" ;; esac
# The client of the pinned runs: every CPU but the two, unless told.
rest=${BENCH_CLIENT_CPUS:-}
# shellcheck source=bench/site.sh
. "$here/site.sh"
[ -n "$rest" ] || rest=$(cpus_but "$pin" "$cpus")
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-peers.XXXXXX")
chmod 0755 "$work"
pids=""
groups=""
cleanup() {
    # Each set-up runs in a process group of its own: stopping only its
    # runner would leave fcgiwrap's workers or a pool running.
    for g in $groups; do kill -- "-$g" 2>/dev/null || :; done
    for p in $pids; do kill "$p" 2>/dev/null || :; done
    sleep 1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP


# The FastCGI floors, laid out and served as the programs are.
mkdir "$work/floor"
${CC:-cc} -O2 -Wall -Wextra -Werror -o "$work/floor/fsmsave" "$here/floor-fastcgi.c" -lfcgi
cp "$work/floor/fsmsave" "$work/floor/fsmload"
cp "$work/floor/fsmsave" "$work/floor/fsmmanage"  # make-site.sh lays out all three; not timed

# The peers' basic auth: user fsm, password geheim.
authorization="Basic $(printf 'fsm:geheim' | base64)"
htpasswd -bc "$work/htpasswd" fsm geheim 2>/dev/null
user=$(id -un)
[ "$user" = root ] && user=www-data
chown "$user" "$work/htpasswd"

# start TOPOLOGY SETUP: starts SETUP on the whole machine (all) or pinned to
# two CPUs (two), in a process group of its own; its port in port_TOPOLOGY_SETUP.
start() {
    topo=$1 s=$2 id=$1-$2
    if [ "$topo" = two ]; then set -- taskset -c "$pin"; else set --; fi
    port
    case $s in
    dav-lighttpd)
        mkdir -p "$work/$id/dav"
        chown "$user" "$work/$id/dav"
        cat >"$work/$id/webdav.conf" <<CONF
server.modules = ("mod_auth", "mod_authn_file", "mod_webdav")
server.document-root = "$work/$id/dav"
server.bind = "127.0.0.1"
server.port = $p
server.username = "$user"
server.max-connections = 8192
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "$work/htpasswd"
auth.require = ("/" => ("method" => "basic", "realm" => "dav", "require" => "valid-user"))
webdav.activate = "enable"
CONF
        setsid "$@" lighttpd -D -f "$work/$id/webdav.conf" >"$work/$id.log" 2>&1 &
        ;;
    dav-nginx)
        # As many workers as fsm's nginx set-ups have (deploy/nginx/nginx.conf).
        mkdir -p "$work/$id/dav" "$work/$id/run"
        chown "$user" "$work/$id/dav" "$work/$id/run"
        cat >"$work/$id/nginx.conf" <<CONF
daemon off;
worker_processes 2;
worker_rlimit_nofile 16384;
pid "$work/$id/run/nginx.pid";
error_log "$work/$id/run/error.log" warn;
events { worker_connections 8192; }
http {
    access_log off;
    client_body_temp_path "$work/$id/run/body";
    server {
        listen 127.0.0.1:$p;
        root "$work/$id/dav";
        auth_basic "dav";
        auth_basic_user_file "$work/htpasswd";
        dav_methods PUT;
        create_full_put_path on;
    }
}
CONF
        if [ "$(id -u)" = 0 ]; then
            setsid "$@" nginx -p "$work/$id/run" -c "$work/$id/nginx.conf" -g "user $user;" >"$work/$id.log" 2>&1 &
        else
            setsid "$@" nginx -p "$work/$id/run" -c "$work/$id/nginx.conf" >"$work/$id.log" 2>&1 &
        fi
        ;;
    *)
        programs=$build server=$s
        [ "$s" = floor ] && programs=$work/floor server=nginx-fastcgi
        serve_site "$programs" "$server" "$work/$id/site" "$work/$id/run" "$work/$id.log" setsid "$@"
        ;;
    esac
    groups="$groups $!"
    eval "port_$(echo "$id" | tr - _)=$p"
    wait_port "$p" || { cat "$work/$id.log"; exit 1; }
}

for topo in $placements; do
    for s in $setups; do start "$topo" "$s"; done
done

# The bodies: 1 KiB documents, a 1 MiB one to load.
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/kib"
head -c 1048576 /dev/zero | tr '\0' 'm' >"$work/mib"
{ printf 'bench\ngeheim\n'; cat "$work/kib"; } >"$work/save.body"
{ printf 'big\ngeheim\n'; cat "$work/mib"; } >"$work/big.body"
printf 'bench\ngeheim\n' >"$work/load.body"
printf 'big\ngeheim\n' >"$work/loadbig.body"
for topo in $placements; do
    for s in $setups; do
        eval "p=\$port_$(echo "$topo-$s" | tr - _)"
        case $s in
        dav-*)
            curl -s -f -H "Authorization: $authorization" -T "$work/kib" "http://127.0.0.1:$p/doc" >/dev/null
            curl -s -f -H "Authorization: $authorization" -T "$work/mib" "http://127.0.0.1:$p/big" >/dev/null
            ;;
        *)
            for b in save big; do
                curl -s --data-binary @"$work/$b.body" "http://127.0.0.1:$p/fsm/fsmsave?$(head -1 "$work/$b.body")" |
                    grep -q '^OK' || { echo "bench: a save through $topo-$s failed"; exit 1; }
            done
            ;;
        esac
    done
done
kib_head=$(head -c 32 "$work/kib")
mib_head=$(head -c 32 "$work/mib")

# measure TOPOLOGY VARIANT REQUEST CONNECTIONS: requests per second of one
# wrk run, how many replies were no success (an unexpected status or body, a
# socket error) and the 99th percentile of the latency in ms.
measure() {
    topo=$1 v=$2 req=$3 c=$4
    eval "p=\$port_$(echo "$topo-$v" | tr - _)"
    t=2
    [ "$c" -ge 2 ] || t=1
    names=$((c / t))
    [ "$names" -ge 16 ] || names=16
    if [ "$topo" = two ]; then set -- taskset -c "$rest"; else set --; fi
    set -- "$@" wrk -t"$t" -c"$c" -d"${seconds}s" --timeout 10s -s "$here/wrk-request.lua"
    case $v.$req in
    dav-*.save) BENCH_METHOD=PUT BENCH_BODY=$work/kib BENCH_NAMES=$names BENCH_STATUS=201,204 BENCH_EXPECT="" \
        BENCH_AUTHORIZATION=$authorization "$@" "http://127.0.0.1:$p/doc" ;;
    dav-*.load) BENCH_METHOD=GET BENCH_EXPECT=$kib_head BENCH_AUTHORIZATION=$authorization "$@" "http://127.0.0.1:$p/doc" ;;
    dav-*.big) BENCH_METHOD=GET BENCH_EXPECT=$mib_head BENCH_AUTHORIZATION=$authorization "$@" "http://127.0.0.1:$p/big" ;;
    floor.load) BENCH_BODY=$work/load.body "$@" "http://127.0.0.1:$p/cgi-bin/fsmload" ;;  # its file: the whole body
    *.save) BENCH_BODY=$work/save.body BENCH_NAMES=$names "$@" "http://127.0.0.1:$p/fsm/fsmsave" ;;
    *.load) BENCH_BODY=$work/load.body BENCH_EXPECT="OK
$kib_head" "$@" "http://127.0.0.1:$p/cgi-bin/fsmload" ;;
    *.big) BENCH_BODY=$work/loadbig.body BENCH_EXPECT="OK
$mib_head" "$@" "http://127.0.0.1:$p/cgi-bin/fsmload" ;;
    esac | awk '/^Requests\/sec/ { rps = $2 }
        /^BENCH / { for (i = 2; i <= NF; i++) { if ($i ~ /^bad=/) bad += substr($i, 5); if ($i ~ /^p99ms=/) p99 = substr($i, 7) } }
        /Socket errors:/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) bad += $i }
        END { print rps + 0, bad + 0, p99 + 0 }'
}

# busy CPUS: how busy the CPUs CPUS ("2,3", "4-7"; "" for all) were between
# the snapshots of /proc/stat in stat.0 and stat.1, in per cent of their time
# (idle and waiting for the disk count as not busy).
busy() {
    awk -v list="$1" 'BEGIN {
            n = split(list, items, ",")
            for (i = 1; i <= n; i++) {
                if (split(items[i], ab, "-") == 2) for (c = ab[1]; c <= ab[2]; c++) want["cpu" c] = 1
                else want["cpu" items[i]] = 1
            }
            if (n == 0) want["cpu"] = 1
        }
        $1 in want { t = 0; for (i = 2; i <= 9; i++) t += $i; sign = FILENAME ~ /0$/ ? -1 : 1
            total += sign * t; idle += sign * ($5 + $6) }
        END { printf "%.0f", (total > 0 ? 100 * (total - idle) / total : 0) }' "$work/stat.0" "$work/stat.1"
}

echo "bench: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cpus cores;" \
    "pinned runs: servers on CPUs $pin, client on $rest; $rounds rounds of ${seconds} s at $connections connections" >&2
: >"$work/results"
r=0
while [ "$r" -lt "$rounds" ]; do
    r=$((r + 1))
    for c in $connections; do
        for req in save load big; do
            # shellcheck disable=SC2086 # one word per set-up
            for tv in $(for topo in $placements; do printf "%s\n" $setups | sed "s|^|$topo:|"; done | shuf); do
                topo=${tv%%:*} v=${tv#*:}
                [ "$v.$req" = floor.big ] && continue  # the floor's load is of 1 KiB only
                load=$(cut -d' ' -f1 /proc/loadavg)
                cat /proc/stat >"$work/stat.0"
                figures=$(measure "$topo" "$v" "$req" "$c")
                cat /proc/stat >"$work/stat.1"
                if [ "$topo" = two ]; then cpu="$(busy "$pin") $(busy "$rest")"; else cpu="$(busy "") $(busy "")"; fi
                echo "$r $topo $c $req $v $figures $load $cpu" >>"$work/results"
            done
        done
    done
    echo "bench: round $r of $rounds done, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
[ -z "${BENCH_PEER_RESULTS:-}" ] || cp "$work/results" "$BENCH_PEER_RESULTS"

# Peak RSS of the responders (VmHWM), the largest of each pool.
peak() {
    m=0
    for pid in $(pgrep -x "$1"); do
        cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
        case $cwd in "$work"/*-floor/*) continue ;; "$work"/*) ;; *) continue ;; esac
        k=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        [ "${k:-0}" -gt "$m" ] && m=$k
    done
    echo "$m"
}
echo "responders' peak RSS: fsmsave $(peak fsmsave) KiB, fsmload $(peak fsmload) KiB"
echo
# The set-up make serve FASTCGI=1 runs, as scripts/serve.sh names it.
serve=$(sed -n 's/.*|| server_kind=\([a-z-]*\)$/\1/p' "$top/scripts/serve.sh")
"$here/peers-report.awk" -v serve="$serve" -v cpus="$cpus" -v connections="$connections" -v rounds="$rounds" \
    -v placements="$placements" -v setups="$setups" \
    -v tsv="$work/peers.tsv" "$work/results" | tee "$build/bench-peers.md"
# The medians at 16 connections as a chart beside the tables: of the whole
# machine, or of the pinned runs when only they ran.
case " $placements " in *" all "*) charted="$cpus cores" ;; *) charted="servers on 2 CPUs" ;; esac
if [ -s "$work/peers.tsv" ]; then
    "$here/peers-chart.sh" "$work/peers.tsv" "$build/bench-peers.svg" \
        "fsm against WebDAV, $rounds rounds of ${seconds} s (wrk, 16 connections, $charted, loopback)" >/dev/null
    echo "Tables: $build/bench-peers.md; chart: $build/bench-peers.svg"
else
    echo "Tables: $build/bench-peers.md (no chart: 16 connections did not run)"
fi
