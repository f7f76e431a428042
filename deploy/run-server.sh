#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs one web server in the foreground, serving an fsm site laid out by
# make-site.sh, until it is stopped (Ctrl-C, SIGTERM).
#
# Usage: run-server.sh SERVER SITE PORT RUN
#   SERVER  a set-up of deploy/setups (installed beside this script), which
#           names its server, layout, mode and templates: lighttpd, apache,
#           nginx (nginx with fcgiwrap) or busybox (busybox httpd): the
#           programs as CGI programs; lighttpd-fastcgi (lighttpd starts the
#           responders) or nginx-fastcgi or caddy (spawn-fcgi starts them,
#           in front of nginx or Caddy): the programs as FastCGI responders,
#           a pool per program (FSM_SAVE_PROCS, FSM_LOAD_PROCS), a
#           responder that ends replaced at once (fcgi-pool.sh)
#   SITE    the site directory, laid out by make-site.sh for SERVER
#   PORT    the TCP port, on the IPv4 address FSM_ADDR (default 127.0.0.1)
#   RUN     a directory of this server's own: the filled-in configuration,
#           pid file and logs go there, and its subdirectory state/ holds
#           what the server user writes while it runs (sockets, uploads)
#
# Started by a user, the server and the programs run as that user. Started
# as root, the server runs as FSM_USER (default www-data), never as root,
# and the programs, in the set-ups deploy/setups lists as apart (the server
# hands them requests over a socket: nginx, nginx-fastcgi, lighttpd-fastcgi),
# as a user of their own (FSM_PROGRAM_USER, default fsm; made by
# make-site.sh) who owns the documents: the server's user reaches their
# sockets and nothing of the documents, and neither user can signal, trace
# or read the other's processes. lighttpd, Apache and busybox run CGI
# programs as the server's user (docs/security.md). Root
# then prepares everything the server reads as root in directories only
# root may write (RUN and the site, laid out as root by make-site.sh) and
# gives the server user state/ and nothing else; the documents directory is
# the site's, already open to that user's group. Root never writes into a
# directory the server user may write, nor follows a link there.
#
# Settings (environment):
#   FSM_ADDR        the IPv4 address to listen on (default 127.0.0.1)
#   FSM_RATE_LIMIT  requests per second per client address on the program
#                   URLs, with a burst of twice that; 0 = no limit (default 5)
#   FSM_SITE_RATE_LIMIT  requests per second over all client addresses on
#                   the two programs, with a burst of twice that; 0 = no
#                   limit (default 50)
#   FSM_CONN_LIMIT  open requests per client address; 0 = no limit (default 64)
#   FSM_MAX_BODY    the largest request body in bytes, 413 beyond it
#                   (default 67108864, 64 MiB)
#   FSM_SAVE_PROCS  saves served at once: fsmsave's and fsmmanage's FastCGI
#                   pools, and fcgiwrap's in CGI mode (default 32, whatever the
#                   cores: a save waits on the disk's commits, not on the CPU,
#                   and the disk commits many waiting saves in one go)
#   FSM_LOAD_PROCS  fsmload's FastCGI pool (default two per core: a load
#                   waits on nothing but the CPU, and with one per core a
#                   core idles while its responder waits for the server)
#   FSM_KEEP_VERSIONS  earlier versions each document keeps, handed to the
#                   programs; 0 = none (default 10, at most 1000)
#   FSM_TLS_CERT    a PEM certificate chain and
#   FSM_TLS_KEY     its private key: serve HTTPS (TLS 1.2 and newer, HSTS)
#                   instead of HTTP. Read at start, as root when started so.
set -eu
# The servers live in /usr/sbin, which is not in a Debian user's PATH.
PATH=$PATH:/usr/sbin:/sbin
export PATH

here=$(cd "$(dirname "$0")" && pwd)
# The set-ups: the registry beside this script.
setups=$here/setups
names=$(awk '$1 == "setup" { printf "%s%s", n++ ? "|" : "", $2 }' "$setups")
if [ $# -ne 4 ]; then
    echo "usage: $0 $names SITE PORT RUN" >&2
    exit 2
fi
server=$1
# setup: the set-up's line of the registry (setup NAME SERVER LAYOUT MODE HELPER TLS TEMPLATE...).
setup=$(awk -v s="$server" '$1 == "setup" && $2 == s' "$setups")
port=$3
addr=${FSM_ADDR:-127.0.0.1}
rate=${FSM_RATE_LIMIT:-5}
site_rate=${FSM_SITE_RATE_LIMIT:-50}
conn_limit=${FSM_CONN_LIMIT:-64}
max_body=${FSM_MAX_BODY:-67108864}
keep_versions=${FSM_KEEP_VERSIONS:-10}
tls_cert=${FSM_TLS_CERT:-}
tls_key=${FSM_TLS_KEY:-}
cores=$(nproc 2>/dev/null || echo 2)  # the CPUs this server may run on
save_procs=${FSM_SAVE_PROCS:-32}
load_procs=${FSM_LOAD_PROCS:-$((cores * 2))}

die() {
    echo "$0: $*" >&2
    exit 1
}
[ -n "$setup" ] || die "unknown server $server (one of $names, as deploy/setups names them)"
layout=$(echo "$setup" | awk '{ print $4 }')
mode=$(echo "$setup" | awk '{ print $5 }')
templates=$(echo "$setup" | awk '{ for (i = 8; i <= NF; i++) print $i }')
# Whether the programs run apart from the server, as a user of their own.
apart=$(awk -v s="$server" '$1 == "apart" { for (i = 2; i <= NF; i++) if ($i == s) print "yes" }' "$setups")

case $port in
'' | *[!0-9]*) die "port $port is not a number" ;;
esac
case $addr in
'' | *[!0-9.]*) die "FSM_ADDR $addr is not an IPv4 address" ;;
esac
for n in "FSM_RATE_LIMIT=$rate" "FSM_SITE_RATE_LIMIT=$site_rate" "FSM_CONN_LIMIT=$conn_limit" \
    "FSM_MAX_BODY=$max_body" "FSM_KEEP_VERSIONS=$keep_versions" \
    "FSM_SAVE_PROCS=$save_procs" "FSM_LOAD_PROCS=$load_procs"; do
    case ${n#*=} in
    '' | *[!0-9]* | ?????????????*) die "$n is not a number" ;;
    esac
done
if [ "$save_procs" -lt 1 ] || [ "$load_procs" -lt 1 ]; then die "FSM_SAVE_PROCS and FSM_LOAD_PROCS: at least 1"; fi
[ "$max_body" -ge 1024 ] || die "FSM_MAX_BODY=$max_body: allow at least 1024 bytes"
if [ -n "$tls_cert$tls_key" ]; then
    { [ -f "$tls_cert" ] && [ -r "$tls_cert" ]; } || die "FSM_TLS_CERT=$tls_cert: no readable certificate file"
    { [ -f "$tls_key" ] && [ -r "$tls_key" ]; } || die "FSM_TLS_KEY=$tls_key: no readable key file"
    tls_cert=$(cd "$(dirname "$tls_cert")" && pwd -P)/$(basename "$tls_cert")
    tls_key=$(cd "$(dirname "$tls_key")" && pwd -P)/$(basename "$tls_key")
    if_tls="" if_plain="#" scheme=https
else
    if_tls="#" if_plain="" scheme=http
fi
if [ "$rate" -gt 0 ]; then if_rate=""; else if_rate="#"; fi
if [ "$site_rate" -gt 0 ]; then if_site_rate=""; else if_site_rate="#"; fi
case $mode in
fastcgi) if_cgi="#" if_fastcgi="" ;;
*) if_cgi="" if_fastcgi="#" ;;
esac
if [ "$conn_limit" -gt 0 ]; then if_conn=""; else if_conn="#"; fi
# Debian 12's mod_qos calls the old PCRE library without linking it, so it
# must be loaded first; Debian 13's links its own. Ask the module itself.
qos=/usr/lib/apache2/modules/mod_qos.so
pcre3=$(ldconfig -p 2>/dev/null | awk '$1 == "libpcre.so.3" { print $NF; exit }')
if [ -n "$pcre3" ] && [ -r "$qos" ] && grep -q pcre_compile "$qos" && ! ldd "$qos" 2>/dev/null | grep -q 'libpcre\.so\.3'; then
    if_pcre3=""
else
    if_pcre3="#" pcre3=none
fi
# The documents directory, the load program's and the save program's
# directories of the layout make-site.sh lays out for this server.
case $layout in
busybox) docs=cgi-bin/fsm loads=cgi-bin/load bins=cgi-bin/bin ;;
*) docs=fsm loads=cgi-bin bins=bin ;;
esac
if [ ! -d "$2/$docs" ] || [ ! -x "$2/$loads/fsmload" ]; then
    die "$2 is no fsm site for $server (lay it out with make-site.sh PROGRAMS SITE $server)"
fi
[ ! -L "$4" ] || die "$4 is a symbolic link: give the directory itself"
mkdir -p "$4"
site=$(cd "$2" && pwd -P)
run=$(cd "$4" && pwd -P)
state=$run/state
# Documents apart from the site (make-site.sh with FSM_DOCUMENTS): the
# programs are told where (@DOCUMENTS@ in the server's configuration, and
# the environment of busybox and of the pools); the server itself never
# goes there.
documents=""
[ ! -L "$site/$bins/documents" ] || documents=$(readlink "$site/$bins/documents")
docs_dir=${documents:-$site/$docs}
# The paths are written into configuration files: allow only characters that
# mean nothing in any of their syntaxes (nor to sed below).
for p in "$site" "$run" "$documents" "$tls_cert" "$tls_key"; do
    case $p in
    *[!A-Za-z0-9._/+,:@~-]*) die "$p: use a path of letters, digits and ._/+,:@~- only" ;;
    esac
done

if [ "$(id -u)" = 0 ]; then
    user=${FSM_USER:-www-data}
    [ "$(id -u "$user")" != 0 ] || die "FSM_USER must not be root"
    group=$(id -gn "$user")
    program_user=$user
    [ -z "$apart" ] || program_user=${FSM_PROGRAM_USER:-fsm}
    id -u "$program_user" >/dev/null 2>&1 ||
        die "no user $program_user for the programs: run make-site.sh as root (with FSM_PROGRAM_USER=$program_user)"
    [ "$(id -u "$program_user")" != 0 ] || die "FSM_PROGRAM_USER must not be root"
    program_group=$(id -gn "$program_user")
    docs_mode=1770
    [ -z "$documents" ] || docs_mode=770  # apart from the site: no sticky bit (make-site.sh)
    [ "$(stat -c %U:%G:%a "$docs_dir")" = "root:$program_group:$docs_mode" ] ||
        die "$docs_dir is not laid out for $server: run make-site.sh as root (make-site.sh PROGRAMS SITE $server)"
    [ "$(stat -c %U "$run")" = root ] ||
        die "$run belongs to $(stat -c %U "$run") (an older fsm gave it away): remove it and start again"
    chmod 0755 "$run"
    [ ! -L "$state" ] || die "$state is a symbolic link"
    mkdir -p "$state"
    chown -h "$user:$group" "$state"
    chmod 0700 "$state"
    setpriv --reuid="$program_user" --regid="$program_group" --init-groups -- test -w "$docs_dir" -a -x "$site/$loads" ||
        die "$program_user cannot reach $docs_dir: lay out the site outside home directories (e.g. /srv/fsm)"
    # spawn-fcgi, run as root: it opens the socket for the server's user
    # alone and runs the programs (or fcgiwrap) as theirs. User and group
    # names are single words.
    spawn_users="-u $program_user -g $program_group -U $user -G $group"
else
    user=$(id -un)
    group=$(id -gn)
    mkdir -p "$state"
    spawn_users=""
    test -w "$docs_dir" -a -x "$site/$loads" || die "$user cannot write $docs_dir"
fi

# fill TEMPLATE: writes the template with every placeholder filled in to RUN.
fill() {
    sed -e "s|@ADDR@|$addr|g" -e "s|@PORT@|$port|g" -e "s|@SITE@|$site|g" \
        -e "s|@RUN@|$run|g" -e "s|@STATE@|$state|g" -e "s|@USER@|$user|g" \
        -e "s|@GROUP@|$group|g" \
        -e "s|@IF_CGI@|$if_cgi|g" -e "s|@IF_FASTCGI@|$if_fastcgi|g" \
        -e "s|@FSMSAVE@|$fsmsave_pass|g" -e "s|@FSMLOAD@|$fsmload_pass|g" \
        -e "s|@FSMMANAGE@|$fsmmanage_pass|g" -e "s|@KEEP_VERSIONS@|$keep_versions|g" \
        -e "s|@DOCUMENTS@|$documents|g" \
        -e "s|@RATE@|$rate|g" -e "s|@BURST@|$((rate * 2))|g" -e "s|@QOS_EVENTS@|$((rate * 2 + 1))|g" \
        -e "s|@IF_RATE@|$if_rate|g" -e "s|@SITE_RATE@|$site_rate|g" -e "s|@SITE_BURST@|$((site_rate * 2))|g" \
        -e "s|@SITE_QOS_EVENTS@|$((site_rate * 2 + 1))|g" -e "s|@IF_SITE_RATE@|$if_site_rate|g" \
        -e "s|@CONN_LIMIT@|$conn_limit|g" -e "s|@IF_CONN@|$if_conn|g" -e "s|@MAX_BODY@|$max_body|g" \
        -e "s|@MAX_BODY_KB@|$((max_body / 1024))|g" -e "s|@GUARD@|$run/fsm-guard.lua|g" \
        -e "s|@IF_PCRE3@|$if_pcre3|g" -e "s|@PCRE3@|$pcre3|g" -e "s|@IF_TLS@|$if_tls|g" -e "s|@IF_PLAIN@|$if_plain|g" -e "s|@TLS_CERT@|$tls_cert|g" -e "s|@TLS_KEY@|$tls_key|g" \
        "$here/$1" >"$run/$(basename "$1").new"
    mv -f "$run/$(basename "$1").new" "$run/$(basename "$1")"
}

# Where nginx passes the programs' requests: all to fcgiwrap, or each
# to its own pool of responders (sockets root makes in RUN for the user).
case $server in
nginx-fastcgi)
    fsmsave_pass=unix:$run/fsmsave.sock fsmload_pass=unix:$run/fsmload.sock
    fsmmanage_pass=unix:$run/fsmmanage.sock
    ;;
caddy)
    fsmsave_pass=unix/$run/fsmsave.sock fsmload_pass=unix/$run/fsmload.sock
    fsmmanage_pass=unix/$run/fsmmanage.sock
    ;;
*) fsmsave_pass=unix:$run/fcgiwrap.sock fsmload_pass=$fsmsave_pass fsmmanage_pass=$fsmsave_pass ;;
esac

# lighttpd_logs: lighttpd opens its logs as the server's user: root makes
# them in RUN, its own directory, for that user.
lighttpd_logs() {
    for log in error.log access.log; do
        [ ! -L "$run/$log" ] || rm -f "$run/$log"
        : >>"$run/$log"
        [ "$(id -u)" != 0 ] || chown "$user:$group" "$run/$log"
        chmod 0640 "$run/$log"
    done
}

# start_nginx: starts nginx in the background on the filled-in configuration,
# its workers as the server's user when started as root; its pid in $nginx.
start_nginx() {
    if [ "$(id -u)" = 0 ]; then
        nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" -g "user $user $group;" &
    else
        nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" &
    fi
    nginx=$!
}

# start_pool NAME DIRECTORY PROGRAM SIZE: a pool of SIZE copies of PROGRAM
# answering FastCGI requests on RUN/NAME.sock, in DIRECTORY, as the
# programs' user; spawn-fcgi makes the socket for the server's user alone,
# mode 0600 (see spawn). fcgi-pool.sh (root's copy in RUN, see install_pool)
# keeps the pool at size and stops it on SIGTERM; its pid is added to $pools.
pools=""
start_pool() {
    rm -f "$run/$1.sock"
    # The responders store a body without a length up to the same limit.
    # shellcheck disable=SC2086 # options a word each
    FSM_MAX_BODY=$max_body FSM_DOCUMENTS=$documents spawn-fcgi -n $spawn_users -s "$run/$1.sock" -M 0600 -d "$2" -- \
        "$run/fcgi-pool.sh" "$4" "$3" </dev/null >>"$run/error.log" 2>&1 &
    pools="$pools $!"
}

# start_pools: the three programs' pools, fsmsave and fsmmanage in the
# documents directory (or the links' directory when the documents lie apart),
# fsmload in cgi-bin.
start_pools() {
    start_pool fsmsave "$site/fsm" "$site/fsm/fsmsave" "$save_procs"
    start_pool fsmload "$site/cgi-bin" "$site/cgi-bin/fsmload" "$load_procs"
    start_pool fsmmanage "$site/fsm" "$site/fsm/fsmmanage" "$save_procs"
}

# install_pool: root's copy of fcgi-pool.sh in RUN, put in place whole.
install_pool() {
    install -m 0755 "$here/fcgi-pool.sh" "$run/fcgi-pool.sh.new"
    mv -f "$run/fcgi-pool.sh.new" "$run/fcgi-pool.sh"
}

# watch PID...: returns once one of them has ended.
watch() {
    while kill -0 "$@" 2>/dev/null; do
        sleep 1 &
        wait $! || :
    done
}

# The set-up's templates, as the registry lists them.
for t in $templates; do
    fill "$t"
done

echo "fsm: $server serves $site at $scheme://$addr:$port/ (documents in $docs_dir, logs in $run)" >&2

case $server in
lighttpd)
    lighttpd_logs
    exec lighttpd -D -f "$run/lighttpd.conf"
    ;;
lighttpd-fastcgi)
    lighttpd_logs
    # The pools as the programs' user, kept at size; lighttpd talks to their
    # sockets. Stop them all when one ends or this script is told to.
    lighttpd=""
    trap 'kill $lighttpd $pools 2>/dev/null || :' EXIT
    trap 'exit 0' INT TERM
    install_pool
    start_pools
    lighttpd -D -f "$run/lighttpd.conf" &
    lighttpd=$!
    # shellcheck disable=SC2086 # one pid a word
    watch "$lighttpd" $pools
    die "lighttpd or a pool of responders stopped (see $run/error.log)"
    ;;
apache)
    exec apache2 -f "$run/httpd.conf" -D FOREGROUND
    ;;
nginx)
    # fcgiwrap runs the programs, a pool of them kept at size like the
    # responders'; nginx talks to it. Stop all when one ends or this script
    # is told to stop.
    pools=""
    nginx=""
    trap 'kill $nginx $pools 2>/dev/null || :' EXIT
    trap 'exit 0' INT TERM
    install_pool
    start_pool fcgiwrap "$site" "$(command -v fcgiwrap)" "$save_procs"
    start_nginx
    # shellcheck disable=SC2086 # one pid a word
    watch "$nginx" $pools
    die "nginx or fcgiwrap stopped (see $run/error.log)"
    ;;
busybox)
    [ "$scheme" = http ] || die "busybox httpd serves no HTTPS: use lighttpd, nginx or Apache for it"
    # busybox serves every file outside cgi-bin/ as it is: the other
    # layout's documents or programs there would be handed out.
    for d in fsm bin; do
        [ ! -e "$site/$d" ] || die "busybox would serve the files in $site/$d: lay out a new site for busybox"
    done
    # It binds the port, then runs as the user (-u) when started as root;
    # -c: never a httpd.conf from the site. Its log (-v) goes to standard
    # error, which root opens in RUN.
    if [ "$(id -u)" = 0 ]; then
        set -- -u "$user:$group"
    else
        set --
    fi
    # busybox has no setting for the programs' environment: it hands them
    # its own.
    FSM_KEEP_VERSIONS=$keep_versions FSM_DOCUMENTS=$documents exec busybox httpd -f -v -p "$addr:$port" -h "$site" -c "$run/httpd.conf" "$@" 2>>"$run/error.log"
    ;;
nginx-fastcgi)
    pools=""
    nginx=""
    trap 'kill $nginx $pools 2>/dev/null || :' EXIT
    trap 'exit 0' INT TERM
    install_pool
    start_pools
    start_nginx
    # shellcheck disable=SC2086 # one pid a word
    watch "$nginx" $pools
    die "nginx or a pool of responders stopped (see $run/error.log)"
    ;;
caddy)
    pools=""
    caddy=""
    trap 'kill $caddy $pools 2>/dev/null || :' EXIT
    trap 'exit 0' INT TERM
    install_pool
    start_pools
    # Caddy runs as the server's user; started as root, it keeps only the
    # right to bind a port below 1024, and reads the key through a copy in
    # RUN that root makes for the user's group.
    if [ "$(id -u)" = 0 ] && [ -n "$tls_key" ]; then
        install -m 0640 -g "$group" "$tls_key" "$run/tls-key.pem"
        sed -i "s|$tls_key|$run/tls-key.pem|" "$run/Caddyfile"
    fi
    if [ "$(id -u)" = 0 ]; then
        XDG_DATA_HOME=$state XDG_CONFIG_HOME=$state HOME=$state setpriv --reuid="$user" --regid="$group" \
            --init-groups --inh-caps=+net_bind_service --ambient-caps=+net_bind_service -- \
            caddy run --adapter caddyfile --config "$run/Caddyfile" </dev/null >>"$run/access.log" 2>>"$run/error.log" &
    else
        XDG_DATA_HOME=$state XDG_CONFIG_HOME=$state HOME=$state \
            caddy run --adapter caddyfile --config "$run/Caddyfile" </dev/null >>"$run/access.log" 2>>"$run/error.log" &
    fi
    caddy=$!
    echo "fsm: caddy has no per-address rate or connection limit (FSM_RATE_LIMIT, FSM_CONN_LIMIT)" >&2
    # shellcheck disable=SC2086 # one pid a word
    watch "$caddy" $pools
    die "caddy or a pool of responders stopped (see $run/error.log)"
    ;;
*)
    die "$server is in deploy/setups, but run-server.sh does not know how to start it"
    ;;
esac
