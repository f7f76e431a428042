#!/bin/sh
# SPDX-License-Identifier: ISC
# Through a web server, against what a user might pick instead: fsm as CGI
# programs and as FastCGI responders under lighttpd and nginx, and a WebDAV
# directory behind basic auth (lighttpd mod_webdav, nginx dav; PUT and GET,
# neither syncs), and the FastCGI floors (bench/floor-fastcgi.c) served by the
# same nginx FastCGI set-up as fsm. wrk, 16 connections, interleaved rounds on
# loopback; saves write 16 documents per wrk thread, as many users would, in
# fsm, the floor and the peers alike. Prints requests per second, medians of
# per-round ratios, replies that were no success, and the targets.
# Usage: bench/peers.sh BUILD   Knobs: BENCH_PEER_SECONDS (3), BENCH_PEER_ROUNDS (5),
#   BENCH_PORT_BASE (the servers' ports from there upwards; default: free ones)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${BENCH_PEER_SECONDS:-3}
rounds=${BENCH_PEER_ROUNDS:-5}
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-peers.XXXXXX")
chmod 0755 "$work"
pids=""
groups=""
cleanup() {
    # Each fsm set-up runs in a process group of its own: stopping only its
    # runner would leave fcgiwrap's workers running.
    for g in $groups; do kill -- "-$g" 2>/dev/null || :; done
    for p in $pids; do kill "$p" 2>/dev/null || :; done
    sleep 1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

next_port=${BENCH_PORT_BASE:-}
port() {
    if [ -n "$next_port" ]; then
        p=$next_port next_port=$((next_port + 1))
    else
        p=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
    fi
}
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }

# The FastCGI floors, laid out and served as the programs are.
mkdir "$work/floor"
${CC:-cc} -O2 -Wall -Wextra -Werror -o "$work/floor/fsmsave" "$here/floor-fastcgi.c" -lfcgi
cp "$work/floor/fsmsave" "$work/floor/fsmload"

# The fsm set-ups, each with its own site. The per-address limits are off:
# every request of the benchmark comes from one address.
for s in lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor; do
    programs=$build server=$s
    [ "$s" = floor ] && programs=$work/floor server=nginx-fastcgi
    "$top/deploy/make-site.sh" "$programs" "$work/site-$s" "$server" >/dev/null
    port
    FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 setsid \
        "$top/deploy/run-server.sh" "$server" "$work/site-$s" "$p" "$work/run-$s" >"$work/$s.log" 2>&1 &
    groups="$groups $!"
    eval "port_$(echo $s | tr - _)=$p"
    wait_port "$p" || { cat "$work/$s.log"; exit 1; }
done

# The peers: a WebDAV directory with basic auth, user fsm, password geheim.
auth=$(printf 'fsm:geheim' | base64)
htpasswd -bc "$work/htpasswd" fsm geheim 2>/dev/null
user=$(id -un)
[ "$user" = root ] && user=www-data
mkdir -p "$work/dav-l" "$work/dav-n" "$work/run-dav-n"
touch "$work/run-dav-n/lighttpd.log"
chown "$user" "$work/dav-l" "$work/dav-n" "$work/run-dav-n" "$work/run-dav-n/lighttpd.log" "$work/htpasswd"
port
pl=$p
cat >"$work/webdav.conf" <<CONF
server.modules = ("mod_auth", "mod_authn_file", "mod_webdav")
server.document-root = "$work/dav-l"
server.bind = "127.0.0.1"
server.port = $pl
server.username = "$user"
server.errorlog = "$work/dav-l/../run-dav-n/lighttpd.log"
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "$work/htpasswd"
auth.require = ("/" => ("method" => "basic", "realm" => "dav", "require" => "valid-user"))
webdav.activate = "enable"
CONF
lighttpd -D -f "$work/webdav.conf" >"$work/dav-l.out" 2>&1 &
pids="$pids $!"
port
pn=$p
cat >"$work/dav-nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid "$work/run-dav-n/nginx.pid";
error_log "$work/run-dav-n/error.log" warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path "$work/run-dav-n/body";
    server {
        listen 127.0.0.1:$pn;
        root "$work/dav-n";
        auth_basic "dav";
        auth_basic_user_file "$work/htpasswd";
        dav_methods PUT;
        create_full_put_path on;
    }
}
CONF
if [ "$(id -u)" = 0 ]; then set -- -g "user $user;"; else set --; fi
nginx -p "$work/run-dav-n" -c "$work/dav-nginx.conf" "$@" >"$work/dav-n.out" 2>&1 &
pids="$pids $!"
if ! wait_port "$pl" || ! wait_port "$pn"; then cat "$work"/dav-*.out; exit 1; fi

# The bodies: 1 KiB documents, a 1 MiB one to load.
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/kib"
head -c 1048576 /dev/zero | tr '\0' 'm' >"$work/mib"
{ printf 'bench\ngeheim\n'; cat "$work/kib"; } >"$work/save.body"
{ printf 'big\ngeheim\n'; cat "$work/mib"; } >"$work/big.body"
printf 'bench\ngeheim\n' >"$work/load.body"
printf 'big\ngeheim\n' >"$work/loadbig.body"
for s in lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor; do
    eval "p=\$port_$(echo $s | tr - _)"
    for b in save big; do
        curl -s --data-binary @"$work/$b.body" "http://127.0.0.1:$p/fsm/fsmsave?$(head -1 "$work/$b.body")" |
            grep -q '^OK' || { echo "bench: a save through $s failed"; exit 1; }
    done
done
for p in $pl $pn; do
    curl -s -f -u fsm:geheim -T "$work/kib" "http://127.0.0.1:$p/doc" >/dev/null
    curl -s -f -u fsm:geheim -T "$work/mib" "http://127.0.0.1:$p/big" >/dev/null
done
cat >"$work/put.lua" <<'LUA'
-- PUT the file $BENCH_PUT to 16 paths per thread in turn, as the saves do.
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
function init()
   local f = io.open(os.getenv("BENCH_PUT"), "rb"); body = f:read("*a"); f:close()
   turn = 0
end
function request()
   turn = turn % 16 + 1
   return wrk.format("PUT", wrk.path .. "t" .. id .. "n" .. turn, nil, body)
end
LUA

# measure VARIANT REQUEST: requests per second of one wrk run and how many
# replies were no success (an error status, a wrong body, a socket error).
measure() {
    variant=$1 request=$2
    case $variant in
    dav-*) [ "$variant" = dav-lighttpd ] && p=$pl || p=$pn
        case $request in
        save) BENCH_PUT=$work/kib wrk -t2 -c16 -d"${seconds}s" -H "Authorization: Basic $auth" -s "$work/put.lua" "http://127.0.0.1:$p/doc" ;;
        load) wrk -t2 -c16 -d"${seconds}s" -H "Authorization: Basic $auth" "http://127.0.0.1:$p/doc" ;;
        big) wrk -t2 -c16 -d"${seconds}s" -H "Authorization: Basic $auth" "http://127.0.0.1:$p/big" ;;
        esac ;;
    *) eval "p=\$port_$(echo "$variant" | tr - _)"
        case $request in
        save) BENCH_BODY=$work/save.body BENCH_NAMES=16 wrk -t2 -c16 -d"${seconds}s" -s "$here/wrk-post.lua" "http://127.0.0.1:$p/fsm/fsmsave" ;;
        load) BENCH_BODY=$work/load.body wrk -t2 -c16 -d"${seconds}s" -s "$here/wrk-post.lua" "http://127.0.0.1:$p/cgi-bin/fsmload" ;;
        big) BENCH_BODY=$work/loadbig.body wrk -t2 -c16 -d"${seconds}s" -s "$here/wrk-post.lua" "http://127.0.0.1:$p/cgi-bin/fsmload" ;;
        esac ;;
    esac | awk '/^Requests\/sec/ { rps = $2 }
        /^BENCH / { for (i = 2; i <= NF; i++) if ($i ~ /^bad=/) bad += substr($i, 5) }
        /Non-2xx or 3xx responses:/ { bad += $NF }
        /Socket errors:/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) bad += $i }
        END { print rps, bad + 0 }'
}

variants="lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor dav-lighttpd dav-nginx"
: >"$work/results"
r=0
while [ "$r" -lt "$rounds" ]; do
    r=$((r + 1))
    for req in save load big; do
        # shellcheck disable=SC2086 # one word per variant
        for v in $(printf '%s\n' $variants | shuf); do
            [ "$v.$req" = floor.big ] && continue  # the floor's load is of 1 KiB only
            echo "$r $req $v $(measure "$v" "$req")" >>"$work/results"
        done
    done
done

# Peak RSS of the responders (VmHWM), the largest of each pool.
peak() {
    m=0
    for pid in $(pgrep -x "$1"); do
        cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
        case $cwd in "$work"/site-floor/*) continue ;; "$work"/site-*) ;; *) continue ;; esac
        k=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        [ "${k:-0}" -gt "$m" ] && m=$k
    done
    echo "$m"
}
save_peak=$(peak fsmsave)
load_peak=$(peak fsmload)

awk -v rounds="$rounds" -v sp="$save_peak" -v lp="$load_peak" -v tsv="$work/peers.tsv" '
function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ rps[$1, $2, $3] = $4; bad[$3] += $5; runs[$3] += 1 }
END {
    split("lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor dav-lighttpd dav-nginx", order, " ")
    name["lighttpd"] = "fsm, lighttpd CGI"; name["lighttpd-fastcgi"] = "fsm, lighttpd FastCGI"
    name["nginx"] = "fsm, nginx + fcgiwrap CGI"; name["nginx-fastcgi"] = "fsm, nginx FastCGI"
    name["floor"] = "floor, nginx FastCGI (durable save / 1 KiB file)"
    name["dav-lighttpd"] = "lighttpd mod_webdav (not durable)"; name["dav-nginx"] = "nginx dav (not durable)"
    print "| set-up | save 1 KiB req/s | load 1 KiB req/s | load 1 MiB req/s | save × nginx dav | load × nginx dav | 1 MiB load × nginx dav | no success |"
    print "|---|--:|--:|--:|--:|--:|--:|--:|"
    for (i = 1; i <= 7; i++) {
        v = order[i]; line = "| " name[v]
        for (k = 1; k <= 3; k++) { req = k == 1 ? "save" : k == 2 ? "load" : "big"
            if ((1, req, v) in rps) {
                for (r = 1; r <= rounds; r++) a[r] = rps[r, req, v]
                m = sprintf("%.0f", median(a, rounds)); line = line " | " m
            } else { m = "-"; line = line " | –" }
            chart[k] = m }
        printf "%s\t%s\t%s\t%s\n", (v == "floor" ? "floor, nginx FastCGI" : name[v]), chart[1], chart[2], chart[3] > tsv
        for (k = 1; k <= 3; k++) { req = k == 1 ? "save" : k == 2 ? "load" : "big"
            if ((1, req, v) in rps) {
                for (r = 1; r <= rounds; r++) a[r] = rps[r, req, v] / rps[r, req, "dav-nginx"]
                ratio[v, req] = median(a, rounds); line = line " | " sprintf("%.2f", ratio[v, req])
            } else line = line " | –" }
        print line " | " bad[v] + 0 " |"
    }
    for (r = 1; r <= rounds; r++) a[r] = rps[r, "save", "nginx-fastcgi"] / rps[r, "save", "floor"]
    save_vs_floor = median(a, rounds)
    for (r = 1; r <= rounds; r++) a[r] = rps[r, "save", "floor"] / rps[r, "save", "dav-nginx"]
    floor_vs_dav = median(a, rounds)
    for (r = 1; r <= rounds; r++) a[r] = rps[r, "big", "nginx-fastcgi"] / rps[r, "big", "nginx"]
    big_vs_cgi = median(a, rounds)
    print ""
    print "| target (nginx FastCGI) | have | met |"
    print "|---|--:|---|"
    printf "| 1 KiB load ≥ 1.5× nginx dav GET | %.2f× | %s |\n", ratio["nginx-fastcgi", "load"], (ratio["nginx-fastcgi", "load"] >= 1.5 ? "yes" : "**no**")
    printf "| durable 1 KiB save ≥ 1.0× nginx dav PUT | %.2f× | %s |\n", ratio["nginx-fastcgi", "save"], (ratio["nginx-fastcgi", "save"] >= 1.0 ? "yes" : "**no**")
    printf "| 1 MiB load ≥ CGI mode (nginx + fcgiwrap) | %.2f× | %s |\n", big_vs_cgi, (big_vs_cgi >= 1.0 ? "yes" : "**no**")
    printf "| peak RSS of a responder ≤ 4 MiB | fsmsave %d KiB, fsmload %d KiB | %s |\n", sp, lp, (sp <= 4096 && lp <= 4096) ? "yes" : "**no**"
    print ""
    printf "The durable save against its floor (the durable steps of fsmsave alone, same server): %.2f×; the floor against nginx dav PUT: %.2f×.\n", save_vs_floor, floor_vs_dav
    for (i = 1; i <= 7; i++) if (bad[order[i]] > 0) printf "**%s: %d replies were no success: its figures do not count.**\n", name[order[i]], bad[order[i]]
}' "$work/results" | tee "$build/bench-peers.md"
# The same medians as a chart beside the table.
"$here/peers-chart.sh" "$work/peers.tsv" "$build/bench-peers.svg" \
    "fsm against WebDAV, $rounds rounds of ${seconds} s (wrk, 16 connections, loopback)" >/dev/null
echo "Table: $build/bench-peers.md; chart: $build/bench-peers.svg"
