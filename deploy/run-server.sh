#!/bin/sh
# Runs one web server in the foreground, serving an fsm site laid out by
# make-site.sh, until it is stopped (Ctrl-C, SIGTERM).
#
# Usage: run-server.sh SERVER SITE PORT RUN
#   SERVER  lighttpd, apache or nginx (nginx with fcgiwrap)
#   SITE    the site directory
#   PORT    the TCP port, on the IPv4 address FSM_ADDR (default 127.0.0.1)
#   RUN     a directory of this server's own: the filled-in configuration,
#           pid file and logs go there, and its subdirectory state/ holds
#           what the server user writes while it runs (sockets, uploads)
#
# Started by a user, the server and the programs run as that user. Started
# as root, they run as FSM_USER (default www-data), never as root. Root
# then prepares everything the server reads as root in directories only
# root may write (RUN and the site, laid out as root by make-site.sh) and
# gives the server user state/ and nothing else; the documents directory is
# the site's, already open to that user's group. Root never writes into a
# directory the server user may write, nor follows a link there.
set -eu

if [ $# -ne 4 ]; then
    echo "usage: $0 lighttpd|apache|nginx SITE PORT RUN" >&2
    exit 2
fi
server=$1
port=$3
addr=${FSM_ADDR:-127.0.0.1}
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
[ ! -L "$4" ] || die "$4 is a symbolic link: give the directory itself"
mkdir -p "$4"
site=$(cd "$2" && pwd -P)
run=$(cd "$4" && pwd -P)
state=$run/state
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
    [ "$(stat -c %U:%G:%a "$site/fsm")" = "root:$group:1770" ] ||
        die "$site/fsm is not laid out for $user: run make-site.sh as root (with FSM_USER=$user)"
    [ "$(stat -c %U "$run")" = root ] ||
        die "$run belongs to $(stat -c %U "$run") (an older fsm gave it away): remove it and start again"
    chmod 0755 "$run"
    [ ! -L "$state" ] || die "$state is a symbolic link"
    mkdir -p "$state"
    chown -h "$user:$group" "$state"
    chmod 0700 "$state"
    as_user() { setpriv --reuid="$user" --regid="$group" --init-groups -- "$@"; }
    as_user test -w "$site/fsm" -a -x "$site/cgi-bin" ||
        die "$user cannot reach $site/fsm: lay out the site outside home directories (e.g. /srv/fsm)"
else
    user=$(id -un)
    group=$(id -gn)
    mkdir -p "$state"
    as_user() { "$@"; }
    test -w "$site/fsm" -a -x "$site/cgi-bin" || die "$user cannot write $site/fsm"
fi

# fill TEMPLATE: writes the template with every placeholder filled in to RUN.
fill() {
    sed -e "s|@ADDR@|$addr|g" -e "s|@PORT@|$port|g" -e "s|@SITE@|$site|g" \
        -e "s|@RUN@|$run|g" -e "s|@STATE@|$state|g" -e "s|@USER@|$user|g" \
        -e "s|@GROUP@|$group|g" -e "s|@FCGIWRAP@|unix:$state/fcgiwrap.sock|g" \
        "$here/$1" >"$run/$(basename "$1").new"
    mv -f "$run/$(basename "$1").new" "$run/$(basename "$1")"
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
    as_user rm -f "$state/fcgiwrap.sock"
    # Two processes: fcgiwrap runs the programs, nginx talks to it. Stop
    # both when either ends or this script is told to stop.
    as_user fcgiwrap -c 4 -s "unix:$state/fcgiwrap.sock" </dev/null &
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
*)
    die "unknown server $server (lighttpd, apache or nginx)"
    ;;
esac
