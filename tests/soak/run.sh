#!/bin/sh
# SPDX-License-Identifier: ISC
# Soak test (make soak): lays out a site with the built programs, starts
# lighttpd on loopback ports the servers bind themselves and runs soak.js
# against it: first one server, then two servers sharing one documents
# directory (as machines sharing a file system). The servers are always
# stopped at the end; the work directory is in TMPDIR (default /tmp).
# Usage: tests/soak/run.sh BUILD SECONDS [SERVERS]
#   SECONDS  how long each run lasts;  SERVERS  1 or 2 (default: both runs)
#   FSM_SOAK_CLIENTS  concurrent clients (default 32)
#   FSM_SOAK_SERVER   the set-up of run-server.sh (default lighttpd; e.g.
#                     lighttpd-fastcgi or nginx-fastcgi)
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD SECONDS [SERVERS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
runs=${3:-1 2}
clients=${FSM_SOAK_CLIENTS:-32}
server=${FSM_SOAK_SERVER:-lighttpd}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
case $seconds$clients in
'' | *[!0-9]*) echo "$0: SECONDS and FSM_SOAK_CLIENTS must be numbers" >&2; exit 2 ;;
esac
for tool in node "${server%-fastcgi}"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "$0: $tool is missing (scripts/deps.sh servers browser)" >&2; exit 1; }
done
PATH=$PATH:/usr/sbin
export PATH

work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-soak.XXXXXX")
chmod 0755 "$work"  # the server may run as another user
pids=""
stop() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=""
}
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# start_server N: starts server N of this run (tests/http/server.mjs finds
# it a port and prints the port once the server listens there).
# Many clients from one address: no rate or connection limit.
start_server() {
    FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 node "$top/tests/http/server.mjs" "$server" "$site" "$work/run$servers-$1" \
        "$work/server$servers-$1.log" >"$work/port$servers-$1" &
    pids="$pids $!"
    while kill -0 "$!" 2>/dev/null && [ ! -s "$work/port$servers-$1" ]; do sleep 0.1; done
    [ -s "$work/port$servers-$1" ] || { echo "$0: $server did not start" >&2; exit 1; }
    ports="$ports $(cat "$work/port$servers-$1")"
}

status=0
for servers in $runs; do
    site=$work/site$servers
    "$top/deploy/make-site.sh" "$build" "$site" "$server" >/dev/null
    ports=""
    n=0
    while [ "$n" -lt "$servers" ]; do
        n=$((n + 1))
        start_server "$n"
    done
    # shellcheck disable=SC2086 # the ports are separate arguments
    if ! node "$here/soak.js" "$seconds" "$clients" "$site/fsm" $ports; then
        status=1
        for log in "$work"/server"$servers"-*.log "$work"/run"$servers"-*/error.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
        done
    fi
    stop
done
exit $status
