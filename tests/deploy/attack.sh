#!/bin/sh
# SPDX-License-Identifier: ISC
# Run as the server user against a running fsm site: tries to change or
# replace everything root wrote, listed one path a line in the file $1, and
# plants links to the file $2 under every name root might later open in the
# directories listed in $3. Prints one line per attack that worked.
set -u
while IFS= read -r p; do
    if [ -f "$p" ] && [ ! -L "$p" ] && (: >>"$p") 2>/dev/null; then echo "wrote into $p"; fi
    if mv -f "$p" "$p.taken" 2>/dev/null; then echo "moved $p away"; mv -f "$p.taken" "$p"; fi
    if rm -f "$p" 2>/dev/null && [ ! -e "$p" ] && [ ! -L "$p" ]; then echo "removed $p"; fi
    d=$(dirname "$p")
    if grep -qxF "$d" "$3"; then continue; fi
    if ln -s "$2" "$d/planted.$$" 2>/dev/null; then echo "made a link in $d"; rm -f "$d/planted.$$"; fi
done <"$1"
# Links under the names root or the starting server may open, in place of
# whatever this user may remove there (its own logs, sockets, uploads).
while IFS= read -r d; do
    for name in $(sed 's|.*/||' "$1" | sort -u) error.log access.log fsmsave fsmsave.new \
        index.html.new fcgiwrap.sock fsmsave.sock fsmload.sock cgid.sock lighttpd.pid nginx.pid httpd.pid upload; do
        rm -f "$d/$name" 2>/dev/null || :
        [ -e "$d/$name" ] || [ -L "$d/$name" ] || ln -s "$2" "$d/$name" 2>/dev/null || :
    done
done <"$3"
exit 0
