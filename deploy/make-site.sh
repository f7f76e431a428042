#!/bin/sh
# Lays out an fsm site: the page at the top, the documents directory fsm/
# holding fsmsave (it runs there), and a sibling directory holding fsmload
# (it runs there and reads ../fsm/). For lighttpd, Apache and nginx:
#
#   SITE/index.html  SITE/fsm-client.js    the page, served as /
#   SITE/fsm-site.json                     the program URLs, read by the page
#   SITE/fsm/fsmsave                       POST /fsm/fsmsave
#   SITE/fsm/*.fsm                         the documents
#   SITE/cgi-bin/fsmload                   POST /cgi-bin/fsmload
#
# busybox httpd runs programs only below /cgi-bin/ and serves every other
# file, so for it both directories go there and nothing else holds a file:
#
#   SITE/cgi-bin/fsm/fsmsave               POST /cgi-bin/fsm/fsmsave
#   SITE/cgi-bin/fsm/*.fsm                 the documents
#   SITE/cgi-bin/load/fsmload              POST /cgi-bin/load/fsmload
#
# Usage: make-site.sh PROGRAMS SITE [SERVER]
#   PROGRAMS  the directory holding fsmsave and fsmload: a build directory or
#             an installed libexec/fsm
#   SITE      the site directory; made if missing. Documents already in it
#             are kept; the programs and the page are replaced.
#   SERVER    lighttpd, apache, nginx (the default layout) or busybox
# The page comes from ../web beside this script in the source tree, or from
# ../www beside it where it is installed (share/fsm/deploy, share/fsm/www).
set -eu

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
    echo "usage: $0 PROGRAMS SITE [lighttpd|apache|nginx|busybox]" >&2
    exit 2
fi
programs=$1
site=$2
server=${3:-lighttpd}
here=$(cd "$(dirname "$0")" && pwd)

if [ -f "$here/../web/index.html" ]; then
    www=$here/../web
elif [ -f "$here/../www/index.html" ]; then
    www=$here/../www
else
    echo "$0: the page (index.html, fsm-client.js) is neither in $here/../web nor in $here/../www" >&2
    exit 1
fi
for p in fsmsave fsmload; do
    if [ ! -x "$programs/$p" ]; then
        echo "$0: $programs/$p is missing; build it first (make build)" >&2
        exit 1
    fi
done

# put SRC DEST MODE: copies through a temporary name and renames it into
# place, so a server that is running the old program never sees half a file.
put() {
    cp "$1" "$2.new"
    chmod "$3" "$2.new"
    mv -f "$2.new" "$2"
}

# The documents directory, the load program's directory beside it, and the
# other layout's documents directory, which must not hold a site already.
case $server in
lighttpd | apache | nginx) docs=fsm loads=cgi-bin other=cgi-bin/fsm ;;
busybox) docs=cgi-bin/fsm loads=cgi-bin/load other=fsm ;;
*)
    echo "$0: unknown server $server (lighttpd, apache, nginx or busybox)" >&2
    exit 2
    ;;
esac
if [ -e "$site/$other" ]; then
    echo "$0: $site/$other exists: $site is laid out for another server; lay out a new site" \
        "for $server and move the documents (*.fsm) into its $docs/" >&2
    exit 1
fi

mkdir -p "$site/$docs" "$site/$loads"
chmod 0755 "$site" "$site/cgi-bin" "$site/$loads"
put "$www/index.html" "$site/index.html" 0644
put "$www/fsm-client.js" "$site/fsm-client.js" 0644
# Copies, not links: each server checks the program where the URL points,
# and a copy keeps working when the build directory is rebuilt or removed.
put "$programs/fsmsave" "$site/$docs/fsmsave" 0755
put "$programs/fsmload" "$site/$loads/fsmload" 0755
# The page and fsm-client.js take the program URLs from here.
printf '{"save": "/%s/fsmsave", "load": "/%s/fsmload"}\n' "$docs" "$loads" >"$site/fsm-site.json.new"
chmod 0644 "$site/fsm-site.json.new"
mv -f "$site/fsm-site.json.new" "$site/fsm-site.json"
