#!/bin/sh
# make serve: lays out the site DATA from the programs in BUILD and serves it
# with lighttpd on 127.0.0.1:PORT in the foreground, until Ctrl-C.
# Documents live in DATA/fsm and stay there between runs.
# Usage: [HTTPS=1] scripts/serve.sh BUILD PORT DATA
# HTTPS=1 serves https:// with a self-signed certificate for this machine,
# made once with openssl in the user's data directory (FSM_TLS_DIR; by
# default ~/.local/share/fsm/tls, /var/lib/fsm/tls for root).
set -eu
if [ $# -ne 3 ]; then
    echo "usage: $0 BUILD PORT DATA" >&2
    exit 2
fi
build=$1
port=$2
data=$3
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/deploy/make-site.sh" "$build" "$data"
run=$(cd "$build" && pwd)/serve-$port
scheme=http
if [ "${HTTPS:-0}" = 1 ]; then
    scheme=https
    if [ "$(id -u)" = 0 ]; then tls=${FSM_TLS_DIR:-/var/lib/fsm/tls}; else tls=${FSM_TLS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/fsm/tls}; fi
    mkdir -p "$tls"
    chmod 0700 "$tls"
    # A certificate for this machine's names, made once and kept until it
    # is within a day of running out.
    if ! openssl x509 -checkend 86400 -noout -in "$tls/cert.pem" >/dev/null 2>&1; then
        host=$(hostname)
        (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
            -subj "/CN=fsm on $host" -addext "subjectAltName=DNS:localhost,DNS:$host,IP:127.0.0.1" \
            -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null) ||
            { echo "$0: openssl could not make a certificate in $tls" >&2; exit 1; }
        chmod 0644 "$tls/cert.pem"
    fi
    echo "fsm: HTTPS with the self-signed certificate $tls/cert.pem. To trust it:"
    echo "  system (curl, wget): sudo cp $tls/cert.pem /usr/local/share/ca-certificates/fsm.crt && sudo update-ca-certificates"
    echo "  Chromium: certutil -d sql:\$HOME/.pki/nssdb -A -t C,, -n fsm -i $tls/cert.pem (libnss3-tools)"
    echo "  Firefox: Settings, Certificates, View Certificates, Authorities, Import"
    FSM_TLS_CERT=$tls/cert.pem FSM_TLS_KEY=$tls/key.pem
    export FSM_TLS_CERT FSM_TLS_KEY
fi
echo "fsm: open $scheme://127.0.0.1:$port/ (Ctrl-C stops the server)"
# One person on loopback: no rate or connection limit.
FSM_ADDR=127.0.0.1 FSM_RATE_LIMIT=0 FSM_CONN_LIMIT=0 exec "$top/deploy/run-server.sh" lighttpd "$data" "$port" "$run"
