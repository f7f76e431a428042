#!/bin/sh
# make serve: lays out the site DATA from the programs in BUILD and serves it
# with lighttpd on 127.0.0.1:PORT in the foreground, until Ctrl-C.
# Documents live in DATA/fsm and stay there between runs; DATA lies outside
# the clone by default, so neither `make clean` nor a fresh clone touches it:
# /var/lib/fsm for root, ~/.local/share/fsm (XDG_DATA_HOME) for other users.
# Usage: scripts/serve.sh BUILD PORT [DATA]
set -eu
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD PORT [DATA]" >&2
    exit 2
fi
build=$1
port=$2
top=$(cd "$(dirname "$0")/.." && pwd)
PATH=$PATH:/usr/sbin:/sbin

fail() {
    echo "fsm: $*" >&2
    exit 1
}

if [ "$(id -u)" = 0 ]; then
    data=${3:-/var/lib/fsm}
    run=/run/fsm/serve-$port
    user=${FSM_USER:-www-data}
else
    data=${3:-${XDG_DATA_HOME:-$HOME/.local/share}/fsm}
    run=${XDG_STATE_HOME:-$HOME/.local/state}/fsm/serve-$port
    user=$(id -un)
fi

case $port in
'' | *[!0-9]*) fail "PORT=$port is not a port number: try make serve PORT=8080" ;;
esac
case $data in
/*) ;;
*) data=$(pwd)/$data ;;
esac
case $data$run in
*[!A-Za-z0-9._/+,:@~-]*)
    fail "DATA=$data: the web server's configuration takes only letters, digits and ._/+,:@~- in paths; pick another, e.g. make serve DATA=/srv/fsm" ;;
esac
mkdir -p "$data" 2>/dev/null || fail "cannot make DATA=$data: pick a directory you may write, e.g. make serve DATA=\$HOME/fsm"
[ -w "$data" ] || fail "DATA=$data is not writable by $(id -un): pick another, e.g. make serve DATA=\$HOME/fsm"
if [ "$(id -u)" = 0 ] && ! setpriv --reuid="$user" --regid="$(id -gn "$user")" --init-groups -- test -x "$data"; then
    fail "DATA=$data: $user, who runs the server, cannot reach it (a directory above it is closed to other users); pick one outside home directories, e.g. make serve DATA=/srv/fsm"
fi
url=http://127.0.0.1:$port/
if curl -s -o /dev/null --max-time 2 "$url" || [ $? != 7 ]; then
    fail "port $port is taken: stop what listens there, or pick another with make serve PORT=9000"
fi

"$top/deploy/make-site.sh" "$build" "$data" 2>/dev/null
mkdir -p "$run"
log=$run/serve.log
FSM_ADDR=127.0.0.1 FSM_RATE_LIMIT=0 "$top/deploy/run-server.sh" lighttpd "$data" "$port" "$run" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || :; wait "$server" 2>/dev/null || :' EXIT
trap 'exit 0' INT TERM

# The address is told once the server answers with the page.
tries=0
until curl -s --max-time 2 "$url" 2>/dev/null | grep -q fsm-client.js; do
    if ! kill -0 "$server" 2>/dev/null; then
        cat "$log" "$run/state/error.log" 2>/dev/null >&2 || :
        if grep -qs "Address already in use" "$log" "$run/state/error.log"; then
            fail "port $port is taken: stop what listens there, or pick another with make serve PORT=9000"
        fi
        fail "lighttpd did not start (its messages are above; logs in $run)"
    fi
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "lighttpd does not answer on $url (logs in $run)"
    sleep 0.1
done
echo "fsm: open $url (Ctrl-C stops the server)"
echo "fsm: documents in $data/fsm, logs in $run"
wait "$server" || fail "lighttpd stopped (logs in $run)"
