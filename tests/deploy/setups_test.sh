#!/bin/sh
# SPDX-License-Identifier: ISC
# The registry of set-ups (deploy/setups) against what it describes: each
# set-up's templates exist, run-server.sh knows how to start it and the docs
# name it; every placeholder a template holds is in the registry, and every
# one there is filled in by run-server.sh and described in docs/deploy.md.
# Usage: tests/deploy/setups_test.sh [TOP]
set -eu
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
registry=$top/deploy/setups
status=0
fail() {
    echo "setups: $*" >&2
    status=1
}

setups=$(awk '$1 == "setup" { print $2 }' "$registry")
[ -n "$setups" ] || fail "no set-up in $registry"
for s in $setups; do
    line=$(awk -v s="$s" '$1 == "setup" && $2 == s' "$registry")
    [ "$(echo "$line" | awk '{ print NF }')" -ge 8 ] || fail "$s: have \"$line\", want setup NAME SERVER LAYOUT MODE HELPER TLS TEMPLATE..."
    case $(echo "$line" | awk '{ print $4 "/" $5 "/" $7 }') in
    site/cgi/* | site/fastcgi/* | busybox/cgi/*) ;;
    *) fail "$s: layout, mode: have $(echo "$line" | awk '{ print $4 ", " $5 }'), want site or busybox, cgi or fastcgi" ;;
    esac
    case $(echo "$line" | awk '{ print $7 }') in
    yes | no) ;;
    *) fail "$s: TLS: have $(echo "$line" | awk '{ print $7 }'), want yes or no" ;;
    esac
    for t in $(echo "$line" | awk '{ for (i = 8; i <= NF; i++) print $i }'); do
        [ -f "$top/deploy/$t" ] || fail "$s: template deploy/$t is missing"
    done
    # A branch of run-server.sh's last case that starts it: "NAME)" or "A | NAME)".
    grep -qE "^($s|.* \| $s|$s \| .*)\)\$" "$top/deploy/run-server.sh" ||
        fail "$s: run-server.sh has no branch that starts it"
    grep -qE "run-server.sh $s( |\`)" "$top/docs/deploy.md" ||
        fail "$s: docs/deploy.md does not show run-server.sh $s"
done

placeholders=$(awk '$1 == "placeholder" { print $2 }' "$registry")
templates=$(awk '$1 == "setup" { for (i = 8; i <= NF; i++) print $i }' "$registry" | sort -u)
used=$(for t in $templates; do grep -oE '@[A-Z0-9_]+@' "$top/deploy/$t" || true; done | sort -u)
for p in $used; do
    echo "$placeholders" | grep -qxF "$p" || fail "$p is in a template but not in deploy/setups"
done
for p in $placeholders; do
    echo "$used" | grep -qxF "$p" || fail "$p is in deploy/setups but in no template"
    grep -qF "s|$p|" "$top/deploy/run-server.sh" || fail "$p: run-server.sh does not fill it in"
    grep -qF "\`$p\`" "$top/docs/deploy.md" || fail "$p: docs/deploy.md does not describe it"
done
[ "$status" = 0 ] && echo "setups: $(echo "$setups" | wc -l) set-ups and $(echo "$placeholders" | wc -l) placeholders agree with the templates, run-server.sh and docs/deploy.md"
exit $status
