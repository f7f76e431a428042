#!/bin/sh
# SPDX-License-Identifier: ISC
# A replace's kept version survives a crash on ext4 without a journal too:
# there the versions directory is synced before the new document takes the
# old one's name (another save's sync of the documents directory may put
# that rename on disk at any moment); with a journal the documents
# directory's sync commits the link as well, and the versions directory is
# not synced on its own. Real ext4 file systems on loop
# devices, the replace seen through strace. Each row: the mkfs.ext4
# options and whether the versions directory's sync is wanted. Needs root,
# loop devices and mkfs.ext4; skipped (77) without them.
# Usage: tests/fault/journal_test.sh BUILD
set -eu
build=$(cd "$1" && pwd)
skip() { echo "$0: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to mount loop devices"
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.ext4 strace mount umount; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-journal.XXXXXX")
trap 'umount "$work/mnt" 2>/dev/null || :; rm -rf "$work"' EXIT
mkdir "$work/mnt"
failures=0

# row WHAT WANT(synced before the rename|not synced) MKFS_OPTION...
row() {
    what=$1 want=$2
    shift 2
    rm -f "$work/fs.img"
    truncate -s 32M "$work/fs.img"
    mkfs.ext4 -q -F "$@" "$work/fs.img"
    mount -o loop "$work/fs.img" "$work/mnt" 2>"$work/mount.err" ||
        skip "cannot mount a loop device here: $(cat "$work/mount.err")"
    mkdir "$work/mnt/fsm"
    printf 'pw\nold' >"$work/mnt/fsm/doc.fsm"
    have_reply=$(cd "$work/mnt/fsm" && printf 'doc\npw\nnew' |
        CONTENT_LENGTH=10 strace -f -y -o "$work/trace" -e trace=fsync,fdatasync,rename,renameat,renameat2 "$build/fsmsave" |
        tail -n 1)
    have=$(awk '/sync\([0-9]*<[^>]*\/doc\.fsm\.versions>/ && !s { s = NR }
        /rename.*"doc\.fsm"/ && !r { r = NR }
        END { print !s ? "not synced" : s < r ? "synced before the rename" : "synced after the rename" }' "$work/trace")
    version=$(cat "$work/mnt/fsm/doc.fsm.versions/1" 2>/dev/null || echo '(none)')
    umount "$work/mnt"
    if [ "$have" != "$want" ] || [ "$have_reply" != OK ] || [ "$version" != "$(printf 'pw\nold')" ]; then
        echo "FAIL $what: have versions directory $have, reply $have_reply, version 1 '$version';" \
            "want $want, OK, the old document"
        failures=$((failures + 1))
    fi
}

row "ext4 with a journal" "not synced"
row "ext4 without a journal" "synced before the rename" -O ^has_journal

[ "$failures" = 0 ] || exit 1
echo "journal: 2 rows passed"
