#!/bin/sh
# make serve: lays out the site DATA from the programs in BUILD and serves it
# with lighttpd on 127.0.0.1:PORT in the foreground, until Ctrl-C.
# Documents live in DATA/fsm and stay there between runs.
# Usage: scripts/serve.sh BUILD PORT DATA [SERVER]
#   SERVER  a set-up of run-server.sh (default lighttpd; make serve FASTCGI=1
#           gives lighttpd-fastcgi, the programs as FastCGI responders)
set -eu
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: $0 BUILD PORT DATA [SERVER]" >&2
    exit 2
fi
build=$1
port=$2
data=$3
server=${4:-lighttpd}
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/deploy/make-site.sh" "$build" "$data"
run=$(cd "$build" && pwd)/serve-$port
echo "fsm: open http://127.0.0.1:$port/ (Ctrl-C stops the server)"
FSM_ADDR=127.0.0.1 exec "$top/deploy/run-server.sh" "$server" "$data" "$port" "$run"
