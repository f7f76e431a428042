#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds fsm's Debian package from a clean copy of the tree: every file git
# tracks or would track (nothing ignored, so no build output), copied into
# OUT/fsm-VERSION/ and built there with dpkg-buildpackage -us -uc -b. The
# package lands in OUT/fsm_VERSION_ARCH.deb; this prints its path last.
# Usage: scripts/build-deb.sh OUT
set -eu
out=${1:?usage: build-deb.sh OUT}
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
src=$out/fsm-$version

rm -rf "$src"
mkdir -p "$src"
out=$(cd "$out" && pwd)
src=$out/fsm-$version
# The tree's files: git's list (untracked ones that are not ignored included;
# files deleted in the work tree but still tracked left out) in a clone,
# else everything outside build output and packages.
files() {
    if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$top" ls-files -z --cached --others --exclude-standard
    else
        (cd "$top" && find . -path ./node_modules -prune -o -path './build*' -prune -o \
            -path './obj-*' -prune -o \( -type f -o -type l \) -print0)
    fi
}
# shellcheck disable=SC2016 # the inner shell expands $f
files | (cd "$top" && xargs -0 sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then printf "%s\0" "$f"; fi; done' sh |
    tar --null -T - -cf -) | tar -C "$src" -xf -
rm -f "$out"/fsm_"$version"_*
(cd "$src" && dpkg-buildpackage -us -uc -b)
deb=$out/fsm_${version}_$arch.deb
[ -f "$deb" ] || { echo "$0: dpkg-buildpackage made no $deb" >&2; exit 1; }
echo "$deb"
