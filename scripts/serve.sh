#!/bin/sh
# SPDX-License-Identifier: ISC
# make serve: lays out the site DATA from the programs in BUILD and serves it
# with lighttpd (CGI) or nginx (FastCGI) on 127.0.0.1:PORT in the foreground,
# until Ctrl-C.
# Documents live in DATA/fsm and stay there between runs; DATA lies outside
# the clone by default, so neither `make clean` nor a fresh clone touches it:
# /var/lib/fsm for root, ~/.local/share/fsm (XDG_DATA_HOME) for other users.
# Usage: [HTTPS=1] [FASTCGI=1] scripts/serve.sh BUILD PORT [DATA]
# FASTCGI=1 serves with nginx-fastcgi: the programs as FastCGI responders
# behind nginx, the fastest front fsm ships (lighttpd is one process; its
# FastCGI set-up trails nginx's on 1 MiB loads and on many connections, see
# docs/performance.md).
# HTTPS=1 serves https:// with a self-signed certificate for this machine,
# made once with openssl and kept outside DATA (which the server serves):
# in FSM_TLS_DIR, by default /etc/fsm/tls for root, ~/.config/fsm/tls
# (XDG_CONFIG_HOME) for other users.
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
    tls=${FSM_TLS_DIR:-/etc/fsm/tls}
else
    data=${3:-${XDG_DATA_HOME:-$HOME/.local/share}/fsm}
    run=${XDG_STATE_HOME:-$HOME/.local/state}/fsm/serve-$port
    user=$(id -un)
    tls=${FSM_TLS_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/fsm/tls}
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
scheme=http
curl_tls=""
if [ "${HTTPS:-0}" = 1 ]; then
    scheme=https
    { mkdir -p "$tls" && chmod 0700 "$tls"; } || fail "cannot make FSM_TLS_DIR=$tls for the certificate"
    # A certificate for this machine's names, made once and kept until it
    # is within a day of running out. The server reads it at start.
    if ! openssl x509 -checkend 86400 -noout -in "$tls/cert.pem" >/dev/null 2>&1; then
        host=$(hostname)
        (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
            -subj "/CN=fsm on $host" -addext "subjectAltName=DNS:localhost,DNS:$host,IP:127.0.0.1" \
            -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null) ||
            fail "openssl could not make a certificate in $tls"
        chmod 0644 "$tls/cert.pem"
    fi
    FSM_TLS_CERT=$tls/cert.pem FSM_TLS_KEY=$tls/key.pem
    export FSM_TLS_CERT FSM_TLS_KEY
    curl_tls="--cacert $tls/cert.pem"
fi
url=$scheme://127.0.0.1:$port/
# shellcheck disable=SC2086 # curl_tls is empty or two arguments
if curl -s -o /dev/null --max-time 2 $curl_tls "$url" || [ $? != 7 ]; then
    fail "port $port is taken: stop what listens there, or pick another with make serve PORT=9000"
fi

server_kind=lighttpd
[ "${FASTCGI:-0}" != 1 ] || server_kind=nginx-fastcgi
server_name=${server_kind%%-*}
"$top/deploy/make-site.sh" "$build" "$data" "$server_kind" 2>/dev/null
mkdir -p "$run"
log=$run/serve.log
# One person on loopback: no rate or connection limit.
FSM_ADDR=127.0.0.1 FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 "$top/deploy/run-server.sh" "$server_kind" "$data" "$port" "$run" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || :; wait "$server" 2>/dev/null || :' EXIT
trap 'exit 0' INT TERM

# The address is told once the server answers with the page.
tries=0
# shellcheck disable=SC2086
until curl -s --max-time 2 $curl_tls "$url" 2>/dev/null | grep -q fsm-client.js; do
    if ! kill -0 "$server" 2>/dev/null; then
        cat "$log" "$run/error.log" 2>/dev/null >&2 || :
        if grep -qs "Address already in use" "$log" "$run/error.log"; then
            fail "port $port is taken: stop what listens there, or pick another with make serve PORT=9000"
        fi
        fail "$server_name did not start (its messages are above; logs in $run)"
    fi
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "$server_name does not answer on $url (logs in $run)"
    sleep 0.1
done
echo "fsm: open $url (Ctrl-C stops the server)"
if [ "$scheme" = https ]; then
    echo "fsm: HTTPS with the self-signed certificate $tls/cert.pem; to trust it:"
    echo "  curl, wget: sudo cp $tls/cert.pem /usr/local/share/ca-certificates/fsm.crt && sudo update-ca-certificates"
    echo "  Chromium: certutil -d sql:\$HOME/.pki/nssdb -A -t C,, -n fsm -i $tls/cert.pem (libnss3-tools)"
    echo "  Firefox: Settings, Privacy & Security, Certificates, View Certificates, Authorities, Import"
fi
echo "fsm: documents in $data/fsm, logs in $run"
wait "$server" || fail "$server_name stopped (logs in $run)"
