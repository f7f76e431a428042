#!/bin/sh
# SPDX-License-Identifier: ISC
# Checks the manual pages: each renders with no warning from man and groff,
# has the sections of a Debian program's page, and names every environment
# variable the programs' sources read (CONTENT_LENGTH and any FSM_ setting).
# The reply texts in them are checked by the unit test ReplyTable.
# Usage: man/check.sh [TOP]
set -eu
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v man >/dev/null || { echo "man: man-db is missing (scripts/deps.sh style installs it)" >&2; exit 1; }
out=${TMPDIR:-/tmp}/fsm-man.$$
trap 'rm -f "$out" "$out.err"' EXIT

# What the programs read from the environment: CONTENT_LENGTH and every FSM_ name in their sources.
variables=$(cat "$top"/common/*.cpp "$top"/common/*.h "$top"/save/*.cpp "$top"/load/*.cpp "$top"/manage/*.cpp |
    grep -oE 'FSM_[A-Z0-9_]+' | sort -u)
status=0
pages=0
for page in "$top"/man/*.8; do
    pages=$((pages + 1))
    name=$(basename "$page")
    # man runs groff with its warnings on; anything on standard error is one.
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$out" 2>"$out.err" || true
    if [ -s "$out.err" ]; then
        echo "man: $name: have warnings, want none:" >&2
        cat "$out.err" >&2
        status=1
    fi
    for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES REPLIES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        if ! grep -qx "$section" "$out"; then
            echo "man: $name: no section $section" >&2
            status=1
        fi
    done
    for v in CONTENT_LENGTH $variables; do
        if ! grep -q "$v" "$out"; then
            echo "man: $name: $v, which the programs read, is not described" >&2
            status=1
        fi
    done
done
[ "$pages" -gt 0 ] || { echo "man: no pages in $top/man" >&2; exit 1; }
[ "$status" = 0 ] && echo "man: $pages pages render without warnings and have every section"
exit $status
