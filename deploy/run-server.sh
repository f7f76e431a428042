#!/bin/sh
# Runs one web server in the foreground, serving an fsm site laid out by
# make-site.sh, until it is stopped (Ctrl-C, SIGTERM).
#
# Usage: run-server.sh SERVER SITE PORT RUN
#   SERVER  lighttpd, apache or nginx (nginx with fcgiwrap): the programs as
#           CGI programs; lighttpd-fastcgi (lighttpd starts the responders)
#           or nginx-fastcgi (spawn-fcgi starts them): the programs as
#           FastCGI responders, a pool per program as large as the cores
#   SITE    the site directory
#   PORT    the TCP port, on the IPv4 address FSM_ADDR (default 127.0.0.1)
#   RUN     a directory of this server's own: the filled-in configuration,
#           pid file, sockets and logs go there
#
# Started by a user, the server and the programs run as that user. Started
# as root, they run as FSM_USER (default www-data), never as root, and the
# documents directory SITE/fsm is given to that user so fsmsave can write it.
set -eu

if [ $# -ne 4 ]; then
    echo "usage: $0 lighttpd|apache|nginx|lighttpd-fastcgi|nginx-fastcgi SITE PORT RUN" >&2
    exit 2
fi
server=$1
port=$3
addr=${FSM_ADDR:-127.0.0.1}
procs=$(nproc 2>/dev/null || echo 2)  # fcgiwrap's and the responders' pools
here=$(cd "$(dirname "$0")" && pwd)

die() {
    echo "$0: $*" >&2
    exit 1
}

case $port in
'' | *[!0-9]*) die "port $port is not a number" ;;
esac
case $addr in
'' | *[!0-9.]*) die "FSM_ADDR $addr is not an IPv4 address" ;;
esac
if [ ! -d "$2/fsm" ] || [ ! -d "$2/cgi-bin" ]; then
    die "$2 is no fsm site (lay it out with make-site.sh)"
fi
mkdir -p "$4"
site=$(cd "$2" && pwd -P)
run=$(cd "$4" && pwd -P)
# The paths are written into configuration files: allow only characters that
# mean nothing in any of their syntaxes (nor to sed below).
for p in "$site" "$run"; do
    case $p in
    *[!A-Za-z0-9._/+,:@~-]*) die "$p: use a path of letters, digits and ._/+,:@~- only" ;;
    esac
done

if [ "$(id -u)" = 0 ]; then
    user=${FSM_USER:-www-data}
    [ "$(id -u "$user")" != 0 ] || die "FSM_USER must not be root"
    group=$(id -gn "$user")
    chown "$user:$group" "$site/fsm" "$run"
    find "$site/fsm" -maxdepth 1 -type f -name '*.fsm' -exec chown "$user:$group" {} +
    as_user() { setpriv --reuid="$user" --regid="$group" --init-groups -- "$@"; }
    as_user test -w "$site/fsm" -a -x "$site/cgi-bin" ||
        die "$user cannot reach $site/fsm: make every directory above it searchable (chmod o+x)"
else
    user=$(id -un)
    group=$(id -gn)
    as_user() { "$@"; }
fi

# fill TEMPLATE [NAME]: writes the template with every placeholder filled in to RUN.
fill() {
    sed -e "s|@ADDR@|$addr|g" -e "s|@PORT@|$port|g" -e "s|@SITE@|$site|g" \
        -e "s|@RUN@|$run|g" -e "s|@USER@|$user|g" -e "s|@GROUP@|$group|g" \
        -e "s|@FCGIWRAP@|unix:$run/fcgiwrap.sock|g" -e "s|@PROCS@|$procs|g" \
        -e "s|@FSMSAVE@|unix:$run/fsmsave.sock|g" -e "s|@FSMLOAD@|unix:$run/fsmload.sock|g" \
        "$here/$1" >"$run/${2:-$(basename "$1")}"
}

echo "fsm: $server serves $site at http://$addr:$port/ (documents in $site/fsm, logs in $run)" >&2

case $server in
lighttpd)
    fill lighttpd/lighttpd.conf
    exec lighttpd -D -f "$run/lighttpd.conf"
    ;;
apache)
    fill apache/httpd.conf
    fill apache/fsm-site.conf
    exec apache2 -f "$run/httpd.conf" -D FOREGROUND
    ;;
nginx)
    fill nginx/nginx.conf
    fill nginx/fsm-site.conf
    rm -f "$run/fcgiwrap.sock"
    # Two processes: fcgiwrap runs the programs, nginx talks to it. Stop
    # both when either ends or this script is told to stop.
    as_user fcgiwrap -c "$procs" -s "unix:$run/fcgiwrap.sock" </dev/null &
    fcgiwrap=$!
    if [ "$(id -u)" = 0 ]; then
        set -- -g "user $user $group;"
    else
        set --
    fi
    nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" "$@" &
    nginx=$!
    trap 'kill "$nginx" "$fcgiwrap" 2>/dev/null || :' EXIT
    trap 'exit 0' INT TERM
    # Wait until one of them ends: a start-up failure of either is an error.
    while kill -0 "$nginx" 2>/dev/null && kill -0 "$fcgiwrap" 2>/dev/null; do
        sleep 1 &
        wait $! || :
    done
    die "nginx or fcgiwrap stopped (see $run/error.log)"
    ;;
lighttpd-fastcgi)
    fill lighttpd/lighttpd-fastcgi.conf
    rm -f "$run/fsmsave.sock" "$run/fsmload.sock"
    exec lighttpd -D -f "$run/lighttpd-fastcgi.conf"
    ;;
nginx-fastcgi)
    fill nginx/nginx.conf
    fill nginx/fsm-site-fastcgi.conf fsm-site.conf
    # spawn-fcgi opens each program's socket, starts the pool in the
    # program's directory (fsmsave in the documents directory, fsmload in
    # cgi-bin) as the server's user and returns; the pools leave this
    # script's process group, so stop them by their pid files.
    rm -f "$run/fsmsave.sock" "$run/fsmload.sock" "$run/fsmsave.pids" "$run/fsmload.pids"
    pools=""
    nginx=""
    trap 'kill $nginx $pools 2>/dev/null || :' EXIT
    trap 'exit 0' INT TERM
    for p in fsm/fsmsave cgi-bin/fsmload; do
        name=$(basename "$p")
        if [ "$(id -u)" = 0 ]; then
            set -- -u "$user" -g "$group" -U "$user" -G "$group"
        else
            set --
        fi
        spawn-fcgi -s "$run/$name.sock" -M 0600 -F "$procs" -d "$site/$(dirname "$p")" \
            -P "$run/$name.pids" "$@" -- "$site/$p" >>"$run/error.log" 2>&1 ||
            die "spawn-fcgi could not start $name (see $run/error.log)"
        pools="$pools $(cat "$run/$name.pids")"
    done
    if [ "$(id -u)" = 0 ]; then
        set -- -g "user $user $group;"
    else
        set --
    fi
    nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" "$@" &
    nginx=$!
    while kill -0 "$nginx" 2>/dev/null; do
        sleep 1 &
        wait $! || :
    done
    die "nginx stopped (see $run/error.log)"
    ;;
*)
    die "unknown server $server (lighttpd, apache, nginx, lighttpd-fastcgi or nginx-fastcgi)"
    ;;
esac
