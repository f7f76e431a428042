#!/bin/sh
# Lays out an fsm site: the page at the top, the documents directory fsm/
# holding fsmsave (it runs there), and cgi-bin/ holding fsmload (it runs
# there and reads ../fsm/).
#
#   SITE/index.html  SITE/fsm-client.js    the page, served as /
#   SITE/fsm-page.js SITE/fsm.css
#   SITE/fsm/fsmsave                       POST /fsm/fsmsave
#   SITE/fsm/*.fsm                         the documents
#   SITE/cgi-bin/fsmload                   POST /cgi-bin/fsmload
#
# Usage: make-site.sh PROGRAMS SITE
#   PROGRAMS  the directory holding fsmsave and fsmload: a build directory or
#             an installed libexec/fsm
#   SITE      the site directory; made if missing. Documents already in
#             SITE/fsm are kept; the programs and the page are replaced.
# The page comes from ../web beside this script in the source tree, or from
# ../www beside it where it is installed (share/fsm/deploy, share/fsm/www).
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 PROGRAMS SITE" >&2
    exit 2
fi
programs=$1
site=$2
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

mkdir -p "$site/fsm" "$site/cgi-bin"
chmod 0755 "$site" "$site/cgi-bin"
put "$www/index.html" "$site/index.html" 0644
put "$www/fsm-client.js" "$site/fsm-client.js" 0644
put "$www/fsm-page.js" "$site/fsm-page.js" 0644
put "$www/fsm.css" "$site/fsm.css" 0644
# Copies, not links: each server checks the program where the URL points,
# and a copy keeps working when the build directory is rebuilt or removed.
put "$programs/fsmsave" "$site/fsm/fsmsave" 0755
put "$programs/fsmload" "$site/cgi-bin/fsmload" 0755
