#!/bin/sh
# SPDX-License-Identifier: ISC
# What "OK" leaves on the disk of real ext4 file systems on loop devices,
# with and without a journal. Each row replaces a document and checks:
#  - the order of the replace's syncs, seen through strace. Without a
#    journal the new file is synced, and the versions directory before the
#    new document takes the old one's name (another save's sync of the
#    documents directory may put that rename on disk at any moment); with a
#    journal the new file's data is only written out, and the documents
#    directory's sync commits its blocks, the version's link and the rename
#    in one journal commit;
#  - the disk as a crash would leave it the moment the reply came: a copy of
#    the image, checked by e2fsck and mounted, holds the new document and the
#    old one as version 1 (the journal's own commit every 5 s is put off, so
#    only the save's syncs can have written anything).
# Then every fault of the fault tests again, on ext4 with a journal.
# Needs root, loop devices, mkfs.ext4 and e2fsck; skipped (77) without them.
# Usage: tests/fault/journal_test.sh BUILD
set -eu
build=$(cd "$1" && pwd)
skip() { echo "$0: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to mount loop devices"
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.ext4 e2fsck strace mount umount; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-journal.XXXXXX")
trap 'umount "$work/mnt" 2>/dev/null || :; rm -rf "$work"' EXIT
mkdir "$work/mnt"
failures=0

# mount_image IMAGE OPTIONS
mount_image() {
    mount -o "loop,$2" "$1" "$work/mnt" 2>"$work/mount.err" ||
        skip "cannot mount a loop device here: $(cat "$work/mount.err")"
}

# new_image SIZE MKFS_OPTION...
new_image() {
    size=$1
    shift
    rm -f "$work/fs.img"
    truncate -s "$size" "$work/fs.img"
    mkfs.ext4 -q -F "$@" "$work/fs.img"
}

# row WHAT MOUNT_OPTIONS replace|new WANT MKFS_OPTION...
row() {
    what=$1 options=$2 kind=$3 want=$4
    shift 4
    new_image 32M "$@"
    mount_image "$work/fs.img" "$options"
    mkdir "$work/mnt/fsm"
    want_version='(none)'
    if [ "$kind" = replace ]; then
        printf 'pw\nold' >"$work/mnt/fsm/doc.fsm"
        want_version=$(printf 'pw\nold')
    fi
    sync -f "$work/mnt/fsm"  # on disk, as a save would have left it
    have_reply=$(cd "$work/mnt/fsm" && printf 'doc\npw\nnew' |
        CONTENT_LENGTH=10 strace -y -o "$work/trace" \
            -e trace=fsync,fdatasync,sync_file_range,rename,renameat,renameat2 "$build/fsmsave" |
        tail -n 1)
    cp --sparse=always "$work/fs.img" "$work/crash.img"
    umount "$work/mnt"
    have=$(awk 'function file(line) {
            if (line ~ /doc\.fsm\.versions>/) return "versions"
            if (line ~ /\/fsm>/) return "documents"
            return "new"
        }
        /^f(data)?sync\(/ { s = s " sync(" file($0) ")" }
        /^sync_file_range\(/ { s = s " write-out(" file($0) ")" }
        /^rename.*"doc\.fsm"\)/ { s = s " rename" }
        END { print substr(s, 2) }' "$work/trace")
    # As the machine would boot: the file system checked and mended (preen), then mounted.
    fsck=0
    e2fsck -fp "$work/crash.img" >"$work/fsck.log" 2>&1 || fsck=$?
    mount_image "$work/crash.img" defaults
    doc=$(cat "$work/mnt/fsm/doc.fsm" 2>/dev/null || echo '(none)')
    version=$(cat "$work/mnt/fsm/doc.fsm.versions/1" 2>/dev/null || echo '(none)')
    umount "$work/mnt"
    if [ "$have" != "$want" ] || [ "$have_reply" != OK ] || [ "$fsck" -gt 1 ] ||
        [ "$doc" != "$(printf 'pw\nnew')" ] || [ "$version" != "$want_version" ]; then
        echo "FAIL $what: have syncs '$have', reply $have_reply, after a crash e2fsck $fsck," \
            "document '$doc', version 1 '$version'; want '$want', OK, e2fsck 0 or 1, the new" \
            "document, version 1 '$want_version'"
        failures=$((failures + 1))
    fi
}

row "ext4 with a journal, replace" commit=300 replace "write-out(new) rename sync(documents)"
row "ext4 with a journal, new document" commit=300 new "write-out(new) sync(documents)"
row "ext4 without a journal, replace" defaults replace \
    "sync(versions) sync(new) rename sync(documents)" -O ^has_journal
row "ext4 without a journal, new document" defaults new \
    "sync(new) sync(new) sync(documents)" -O ^has_journal

faults=$build/tests/fault/fault_tests
if [ -x "$faults" ]; then
    new_image 128M
    mount_image "$work/fs.img" defaults
    chmod 1777 "$work/mnt"
    TMPDIR=$work/mnt "$faults" --gtest_filter='Modes/Fault.*' --gtest_brief=1 >"$work/faults.log" 2>&1 || {
        cat "$work/faults.log"
        echo "FAIL the fault tests on ext4 with a journal"
        failures=$((failures + 1))
    }
    umount "$work/mnt"
fi

[ "$failures" = 0 ] || exit 1
echo "journal: 4 rows and the fault tests on ext4 with a journal passed"
