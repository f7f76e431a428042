#!/bin/sh
# SPDX-License-Identifier: ISC
# The style check of make test: every C and C++ source as the repository's
# .clang-format has it (with each clang-format installed, so that the
# versions of Debian 12 and 13 are both held to it where both are present),
# every relative link of the Markdown files leading to a file, and every
# shell script clean under shellcheck.
# Usage: tests/style/check.sh [TOP]
set -eu
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$top"

# The files of the tree: git's list (untracked ones that are not ignored
# included) in a clone, else everything outside build output and packages.
files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard
    else
        find . -path ./node_modules -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'
    fi
}
list=${TMPDIR:-/tmp}/fsm-style.$$
trap 'rm -f "$list" "$list.c" "$list.sh" "$list.out" "$list.md" "$list.links"' EXIT
files | while IFS= read -r f; do [ -f "$f" ] && printf '%s\n' "$f"; done >"$list"
grep -E '\.(c|h|cc|cpp|hpp)$' "$list" >"$list.c" || true
# Shell scripts: by suffix, or by a shell's #! line.
while IFS= read -r f; do
    case $f in
    *.sh) printf '%s\n' "$f" ;;
    *) head -n 1 "$f" 2>/dev/null | grep -qE '^#! *(/usr)?/bin/(env +)?(ba|da)?sh( |$)' && printf '%s\n' "$f" ;;
    esac
done <"$list" >"$list.sh" || true

status=0
formatters=$(for f in /usr/bin/clang-format /usr/bin/clang-format-[0-9]*; do
    [ -x "$f" ] && readlink -f "$f"; done | sort -u)
[ -n "$formatters" ] || { echo "style: clang-format is missing (scripts/deps.sh style installs it)" >&2; exit 1; }
for cf in $formatters; do
    version=$("$cf" --version | sed 's/.*version \([0-9.]*\).*/\1/')
    # xargs: one run over all files; -Werror turns each drift into an error.
    if tr '\n' '\0' <"$list.c" | xargs -0 "$cf" --dry-run -Werror 2>"$list.out"; then
        echo "style: $(wc -l <"$list.c") C/C++ sources as .clang-format has them (clang-format $version)"
    else
        echo "style: sources drift from .clang-format under clang-format $version" \
            "(clang-format -i FILE mends them):" >&2
        grep -E 'error:' "$list.out" | sed 's/:[0-9]*:[0-9]*: error:.*//' | sort -u >&2
        status=1
    fi
    rm -f "$list.out"
done

# Markdown: every relative link leads to a file of the tree.
broken=0
grep -E '\.md$' "$list" >"$list.md" || true
while IFS= read -r md; do
    grep -oE '\]\([^)#[:space:]]+' "$md" | sed 's/^](//' >"$list.links" || true
    while IFS= read -r target; do
        case $target in
        *://* | mailto:*) continue ;;
        esac
        if [ ! -e "$(dirname "$md")/$target" ]; then
            echo "style: $md links $target, which is not there" >&2
            broken=$((broken + 1))
        fi
    done <"$list.links"
done <"$list.md"
if [ "$broken" = 0 ]; then
    echo "style: every relative link of the Markdown files leads to a file"
else
    status=1
fi

command -v shellcheck >/dev/null || { echo "style: shellcheck is missing (scripts/deps.sh style installs it)" >&2; exit 1; }
# -x follows the scripts that are sourced, from the top of the tree.
if tr '\n' '\0' <"$list.sh" | xargs -0 shellcheck -x; then
    echo "style: $(wc -l <"$list.sh") shell scripts pass shellcheck $(shellcheck --version | sed -n 's/^version: //p')"
else
    echo "style: shellcheck has warnings (above)" >&2
    status=1
fi
exit $status
