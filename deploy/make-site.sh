#!/bin/sh
# SPDX-License-Identifier: ISC
# Lays out an fsm site: the page at the top, the programs in bin/ and
# cgi-bin/, and the documents directory fsm/. For lighttpd, Apache and nginx:
#
#   SITE/index.html  SITE/fsm-client.js    the page, served as /
#   SITE/fsm-site.json                     the program URLs, read by the page
#   SITE/fsm-page.js SITE/fsm-worker.js SITE/fsm.css
#   SITE/bin/fsmsave SITE/bin/fsmmanage    the save program and the document
#                                          manager (never served)
#   SITE/fsm/                              the documents: *.fsm, and each
#                                          one's versions in *.fsm.versions/
#   SITE/fsm/fsmsave -> ../bin/fsmsave     POST /fsm/fsmsave; it runs in fsm/
#   SITE/fsm/fsmmanage -> ../bin/fsmmanage POST /fsm/fsmmanage; it runs in fsm/
#   SITE/cgi-bin/fsmload                   POST /cgi-bin/fsmload; it runs in
#                                          cgi-bin/ and reads ../fsm/
#
# busybox httpd runs every file below /cgi-bin/ as a program and serves every
# other file, so for it all but the page lies below cgi-bin/:
#
#   SITE/cgi-bin/bin/fsmsave, fsmmanage    the save program and the manager
#                                          (only ever run)
#   SITE/cgi-bin/fsm/                      the documents: *.fsm, *.fsm.versions/
#   SITE/cgi-bin/fsm/fsmsave -> ../bin/fsmsave   POST /cgi-bin/fsm/fsmsave
#   SITE/cgi-bin/fsm/fsmmanage -> ../bin/fsmmanage   POST /cgi-bin/fsm/fsmmanage
#   SITE/cgi-bin/load/fsmload              POST /cgi-bin/load/fsmload; it
#                                          reads ../fsm/
#
# With FSM_DOCUMENTS set to an absolute path (any set-up), that directory
# holds the documents instead: a shared volume's mount, say, while the page,
# the programs and the links' directory (SITE/fsm/, for busybox
# SITE/cgi-bin/fsm/) stay on the local disk, so that a dead mount never keeps
# the server from running a program, which then answers with its own reply.
# The links' directory then belongs to root alone (mode 0755), and the link
# documents -> FSM_DOCUMENTS in the save program's directory (SITE/bin/,
# SITE/cgi-bin/bin/) tells run-server.sh (and later runs of this script)
# where the documents are; run-server.sh hands the path to the programs
# through each server's configuration (busybox: its environment).
#
# Usage: make-site.sh PROGRAMS SITE [SERVER]
#   PROGRAMS  the directory holding fsmsave, fsmload and fsmmanage: a build directory or
#             an installed libexec/fsm
#   SITE      the site directory; made if missing. Documents already in
#             its documents directory are kept and never touched; the
#             programs and the page are replaced.
#   SERVER    a set-up of deploy/setups (installed beside this script):
#             lighttpd (the default), apache, nginx and the FastCGI ones
#             take the first layout, busybox the second
#
# Run by root, everything but the documents directory belongs to root and
# only root may change it: the page, the programs, the directories. The
# documents directory is root's too, with the group of the user the programs
# run as, mode 1770: that user may create and replace documents, other local
# users may not even list them, and the sticky bit keeps it from removing or
# replacing the link to the program, which root places once, when it makes
# the directory (apart from the site, FSM_DOCUMENTS, it holds no such link:
# mode 0770 there). Root never writes into the documents directory after that,
# nor follows a link in it. The programs run as a user of their own
# (FSM_PROGRAM_USER, default fsm, made here as a system user when missing)
# wherever the server can hand them requests over a socket, the set-ups
# deploy/setups lists as apart: nginx (through fcgiwrap), nginx-fastcgi and
# lighttpd-fastcgi; lighttpd, Apache and busybox
# start CGI programs as their own user (FSM_USER, default www-data), so
# there the programs run as that user (docs/security.md).
# Documents an earlier layout left to another user are given to the
# programs' user while the directory is closed to everyone but root.
# Run by another user, the site is that user's and the documents directory
# has mode 0700.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# The set-ups and their layouts: the registry beside this script.
setups=$here/setups
names=$(awk '$1 == "setup" { printf "%s%s", n++ ? "|" : "", $2 }' "$setups")
if [ $# -ne 2 ] && [ $# -ne 3 ]; then
    echo "usage: $0 PROGRAMS SITE [$names]" >&2
    exit 2
fi
programs=$1
site=$2
server=${3:-lighttpd}

die() {
    echo "$0: $*" >&2
    exit 1
}

if [ -f "$here/../web/index.html" ]; then
    www=$here/../web
elif [ -f "$here/../www/index.html" ]; then
    www=$here/../www
else
    die "the page (index.html, fsm-client.js) is neither in $here/../web nor in $here/../www"
fi
for p in fsmsave fsmload fsmmanage; do
    [ -x "$programs/$p" ] || die "$programs/$p is missing; build it first (make build)"
done
# The layout's directories: the save program's, the documents (the link to
# fsmsave in it is ../bin/fsmsave in both), the load program's; and what
# the other layout has and this one must not.
case $(awk -v s="$server" '$1 == "setup" && $2 == s { print $4 }' "$setups") in
site) bin=bin docs=fsm loads=cgi-bin other=cgi-bin/fsm ;;
busybox) bin=cgi-bin/bin docs=cgi-bin/fsm loads=cgi-bin/load other="fsm bin" ;;
*) die "unknown server $server (one of $names, as deploy/setups names them)" ;;
esac
# The documents directory apart from the site: given, or recorded by an earlier run.
apart=${FSM_DOCUMENTS:-}
[ -n "$apart" ] || [ ! -L "$site/$bin/documents" ] || apart=$(readlink "$site/$bin/documents")
if [ -n "$apart" ]; then
    case $apart in
    /*[!A-Za-z0-9._/+,:@~-]* | [!/]*) die "FSM_DOCUMENTS $apart: give an absolute path of letters, digits and ._/+,:@~- only" ;;
    esac
fi
for d in $other; do
    [ ! -e "$site/$d" ] ||
        die "$site/$d exists: $site is laid out for another server; lay out a new site for $server and move the documents (*.fsm) into its $docs/"
done

if [ "$(id -u)" = 0 ]; then
    server_user=${FSM_USER:-www-data}
    id -u "$server_user" >/dev/null 2>&1 || die "FSM_USER $server_user is no user here"
    [ "$(id -u "$server_user")" != 0 ] || die "FSM_USER must not be root"
    # The set-ups the registry lists as apart run the programs as their own user.
    user=$server_user
    if awk -v s="$server" '$1 == "apart" { for (i = 2; i <= NF; i++) if ($i == s) found = 1 } END { exit !found }' "$setups"; then
        user=${FSM_PROGRAM_USER:-fsm}
        case $user in
        '' | -* | *[!a-z0-9_-]*) die "FSM_PROGRAM_USER $user: use a user name of a-z, 0-9, _ and -" ;;
        esac
    fi
    # One user made once, also when several sites are laid out at the same
    # moment (the tests do): the look and the making under one lock in /run,
    # which only root may write.
    (
        flock 9
        id -u "$user" >/dev/null 2>&1 ||
            useradd --system --user-group --no-create-home --home-dir /nonexistent \
                --shell /usr/sbin/nologin "$user"
    ) 9>/run/fsm-make-site.lock || die "could not make the user $user"
    [ "$(id -u "$user")" != 0 ] || die "FSM_PROGRAM_USER must not be root"
    [ "$user" = "$server_user" ] || [ "$(id -u "$user")" != "$(id -u "$server_user")" ] ||
        die "FSM_PROGRAM_USER and FSM_USER must be different users"
    group=$(id -gn "$user")
    docs_mode=1770
    # Apart from the site the directory holds no link of root's, so no
    # sticky bit: a save may remove what a shared volume's self-heal left
    # there under root's name (docs/cluster.md).
    [ -z "$apart" ] || docs_mode=0770
else
    user=$(id -un)
    group=$(id -gn)
    docs_mode=0700
fi
owner=$(id -un)

# put SRC DEST MODE: copies through a temporary name and renames it into
# place, so a server that is running the old file never sees half of it.
# Used only in directories no one else may write.
put() {
    tmp=$(mktemp "$2.XXXXXX")
    cp "$1" "$tmp"
    chmod "$3" "$tmp"
    mv -f "$tmp" "$2"
}

# The directories only the owner may change.
mkdir -p "$site"
[ ! -L "$site" ] || die "$site is a symbolic link: give the directory itself"
[ "$(stat -c %U "$site")" = "$owner" ] || die "$site belongs to $(stat -c %U "$site"), not $owner"
chmod 0755 "$site"
for d in cgi-bin $bin $loads; do
    [ ! -L "$site/$d" ] || die "$site/$d is a symbolic link"
    mkdir -p "$site/$d"
    chmod 0755 "$site/$d"
done
put "$www/index.html" "$site/index.html" 0644
put "$www/fsm-client.js" "$site/fsm-client.js" 0644
put "$www/fsm-page.js" "$site/fsm-page.js" 0644
put "$www/fsm-worker.js" "$site/fsm-worker.js" 0644
put "$www/fsm.css" "$site/fsm.css" 0644
# Copies, not links into the build: a copy keeps working when the build
# directory is rebuilt or removed, or lies where the server user cannot go.
put "$programs/fsmsave" "$site/$bin/fsmsave" 0755
put "$programs/fsmmanage" "$site/$bin/fsmmanage" 0755
put "$programs/fsmload" "$site/$loads/fsmload" 0755
# The page and fsm-client.js take the program URLs from here.
urls=$(mktemp "$site/fsm-site.json.XXXXXX")
printf '{"save": "/%s/fsmsave", "load": "/%s/fsmload", "manage": "/%s/fsmmanage"}\n' \
    "$docs" "$loads" "$docs" >"$urls"
chmod 0644 "$urls"
mv -f "$urls" "$site/fsm-site.json"

# The documents directory. A new one gets the link to the program before
# the server user may write it (apart from the site, the links lie in
# SITE/fsm/, root's alone). One left by an older layout (given to the
# server user, the program copied into it) is taken back first.
links=$site/$docs
docs=${apart:-$links}
[ ! -L "$docs" ] || die "$docs is a symbolic link: give the directory itself"
if [ -n "$apart" ] && [ -d "$links" ] && find "$links" -maxdepth 1 -name '*.fsm' | grep -q .; then
    die "$links holds documents: move them (*.fsm, *.fsm.versions) into $apart first"
fi
if [ ! -d "$docs" ]; then
    mkdir -m 0700 "$docs"
elif [ "$(stat -c %U "$docs")" != "$owner" ]; then
    chown -h "$owner" "$docs"
    chmod 0700 "$docs"
fi
if [ "$(id -u)" = 0 ] && [ "$(stat -c %G "$docs")" != "$group" ]; then
    # Another user's documents and their versions: closed to all but root,
    # no one can rename or link in the directory meanwhile; a file with more
    # than one name (a hard link planted earlier) is left alone.
    chmod 0700 "$docs"
    find "$docs" -mindepth 1 -maxdepth 2 \( -name '*.fsm' -o -name '*.fsm.versions' -o -path '*.fsm.versions/*' \) \
        \( -type d -o -type f -links 1 \) ! -user "$user" -exec chown -h "$user:$group" {} +
fi
[ ! -L "$links" ] || die "$links is a symbolic link"
mkdir -p "$links"
for p in fsmsave fsmmanage; do
    if [ ! -L "$links/$p" ] || [ "$(readlink "$links/$p")" != "../bin/$p" ] ||
        [ "$(stat -c %U "$links/$p")" != "$owner" ]; then
        chmod 0700 "$links"  # no one else may add a name while the link is made
        rm -f "$links/$p"
        ln -s "../bin/$p" "$links/$p"
    fi
done
if [ -n "$apart" ]; then
    chgrp -h "$(id -gn)" "$links"
    chmod 0755 "$links"
    record=$site/$bin/documents.new
    rm -f "$record"
    ln -s "$apart" "$record"
    mv -fT "$record" "$site/$bin/documents"
fi
chgrp -h "$group" "$docs"
chmod "$docs_mode" "$docs"
echo "$0: $site laid out; documents in $docs (writable by $user)" >&2
