#!/bin/sh
# SPDX-License-Identifier: ISC
# Stale handles: what a shared network file system answers while another
# machine replaces a document (ESTALE, for an instant ENOENT) or while a brick
# reconnects (EBADFD on a file opened before; EIO, retried only on a shared
# file system, is a failure here on the local disk), injected with
# strace into the built programs on the local disk. Each row: the program, a
# document there before or not, the injection, the reply wanted and the
# document wanted after it. Every row also wants no other file left, and a
# replace the old document kept as version 1.
# Usage: tests/cluster/stale_test.sh BUILD
set -eu
build=$(cd "$1" && pwd)
command -v strace >/dev/null || { echo "$0: strace is missing (scripts/deps.sh fault)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-stale.XXXXXX")
trap 'rm -rf "$work"' EXIT

ok=$(printf 'Content-type: text/plain\nContent-length: 3\n\nOK\n')
file_failed=$(printf 'Content-type: text/plain\nContent-length: 15\n\nDatei - Fehler\n')
write_failed=$(printf 'Content-type: text/plain\nContent-length: 17\n\nSchreib - Fehler\n')
loaded=$(printf 'Content-type: text/plain\nContent-length: 6\n\nOK\nold')
failures=0
rows=0

# tmpfile_open BEFORE: the number of the openat that asks for O_TMPFILE in a
# clean save, for making it fail as on a file system without O_TMPFILE.
tmpfile_open() {
    fresh "$1"
    (cd "$work/site/fsm" && printf 'doc\npw\nnew' |
        CONTENT_LENGTH=10 strace -o "$work/trace" -e trace=openat "$build/fsmsave" >/dev/null)
    # Only the openat lines: strace also shows calls it has no name for.
    grep '^openat(' "$work/trace" | grep -n O_TMPFILE | cut -d: -f1
}

fresh() { # a site with the document "old" in it, or none with "none"
    rm -rf "$work/site"
    mkdir -p "$work/site/fsm" "$work/site/cgi-bin"
    [ "${1:-old}" = none ] || printf 'pw\nold' >"$work/site/fsm/doc.fsm"
}

# row WHAT PROGRAM BEFORE WANT_REPLY WANT_DOC STRACE_OPTION...
row() {
    what=$1 program=$2 before=$3 want_reply=$4 want_doc=$5
    shift 5
    rows=$((rows + 1))
    fresh "$before"
    if [ "$program" = fsmload ]; then
        have=$(cd "$work/site/cgi-bin" && printf 'doc\npw\n' |
            strace -o /dev/null "$@" "$build/fsmload" 2>"$work/strace.err")
    else
        have=$(cd "$work/site/fsm" && printf 'doc\npw\nnew' |
            CONTENT_LENGTH=10 strace -o /dev/null "$@" "$build/fsmsave" 2>"$work/strace.err")
    fi
    doc=$(cat "$work/site/fsm/doc.fsm" 2>/dev/null || echo '(none)')
    others=$(find "$work/site/fsm" -mindepth 1 -maxdepth 1 ! -name doc.fsm ! -name doc.fsm.versions -printf '%P\n' 2>/dev/null || true)
    # A replace keeps the old document as version 1.
    version=$(cat "$work/site/fsm/doc.fsm.versions/1" 2>/dev/null || echo '(none)')
    want_version='(none)'
    [ "$before" = none ] || [ "$want_doc" != "$new" ] || want_version=$old
    if [ "$have" != "$want_reply" ] || [ "$doc" != "$want_doc" ] || [ -n "$others" ] ||
        [ "$version" != "$want_version" ]; then
        failures=$((failures + 1))
        echo "FAIL $what: have reply $(echo "$have" | tail -n 1), document $(echo "$doc" | tail -n 1)," \
            "other files '$others', version 1 '$version'; want $(echo "$want_reply" | tail -n 1), $(echo "$want_doc" | tail -n 1)"
        grep -v 'Requested path' "$work/strace.err" || true
    fi
}

new=$(printf 'pw\nnew')
old=$(printf 'pw\nold')
# -P matches the path as the program spells it.
load_doc=-P../fsm/doc.fsm
save_doc=-Pdoc.fsm
notmp_old="inject=openat:error=EOPNOTSUPP:when=$(tmpfile_open old)"
notmp_none="inject=openat:error=EOPNOTSUPP:when=$(tmpfile_open none)"

row "load: open stale 7 times" fsmload old "$loaded" "$old" $load_doc -e trace=openat -e inject=openat:error=ESTALE:when=1..7
row "load: open stale 8 times, then looked at anew" fsmload old "$loaded" "$old" $load_doc -e trace=openat -e inject=openat:error=ESTALE:when=1..8
row "load: open stays stale gives up" fsmload old "$file_failed" "$old" $load_doc -e trace=openat -e inject=openat:error=ESTALE
row "load: name missing for an instant" fsmload old "$loaded" "$old" $load_doc -e trace=openat -e inject=openat:error=ENOENT:when=1
row "load: the open document goes bad once (a brick reconnects)" fsmload old "$loaded" "$old" $load_doc -e trace=fstat,newfstatat -e inject=fstat,newfstatat:error=EBADFD:when=1
row "load: the open document stays bad" fsmload old "$file_failed" "$old" $load_doc -e trace=fstat,newfstatat -e inject=fstat,newfstatat:error=EBADFD
row "load: EIO on the local disk fails at once" fsmload old "$file_failed" "$old" $load_doc -e trace=openat -e inject=openat:error=EIO:when=1
row "load: a missing name stays missing" fsmload none "$file_failed" "(none)" $load_doc -e trace=openat
row "save: open of the old document stale 7 times" fsmsave old "$ok" "$new" $save_doc -e trace=openat -e inject=openat:error=ESTALE:when=1..7
row "save: the lock on the old document meets a bad descriptor" fsmsave old "$ok" "$new" $save_doc -e trace=fcntl -e inject=fcntl:error=EBADFD:when=1
row "save: the lock on the old document stays bad" fsmsave old "$write_failed" "$old" $save_doc -e trace=fcntl -e inject=fcntl:error=EBADFD
# The versions directory, as the descriptors name it: its reading
# (getdents64) by the replace that keeps the old version.
versions_dir=-P$work/site/fsm/doc.fsm.versions
row "save: reading the versions meets a bad descriptor once" fsmsave old "$ok" "$new" "$versions_dir" -e trace=getdents64 -e inject=getdents64:error=EBADFD:when=1
row "save: reading the versions is cut short for good" fsmsave old "$write_failed" "$old" "$versions_dir" -e trace=getdents64 -e inject=getdents64:error=EBADFD
# The version is linked by the descriptors through /proc/self/fd; without /proc
# (both linkat tries ENOENT) by the names.
row "save: the version's link finds no /proc" fsmsave old "$ok" "$new" -e trace=linkat,link -e inject=linkat:error=ENOENT:when=1..2
row "save: the sync of a directory meets a bad descriptor" fsmsave old "$ok" "$new" -e trace=fsync -e inject=fsync:error=EBADFD:when=1
row "save, no O_TMPFILE: the lock on the new file meets a bad descriptor" fsmsave none "$ok" "$new" -e "$notmp_none" -e inject=fcntl:error=EBADFD:when=1
row "save, no O_TMPFILE: rename stale twice" fsmsave old "$ok" "$new" -e "$notmp_old" -e inject=rename:error=ESTALE:when=1..2
row "save, no O_TMPFILE: first link stale twice" fsmsave none "$ok" "$new" -e "$notmp_none" -e inject=link:error=ESTALE:when=1..2
row "save, no O_TMPFILE: unlink of the temporary name stale" fsmsave none "$ok" "$new" -e "$notmp_none" -e inject=unlink:error=ESTALE:when=1
# A slot gone under its save (CephFS can drop its lock in a failover, and
# another save then removes it as abandoned): written again once, from the
# open file.
row "save, no O_TMPFILE: the slot gone at the rename" fsmsave old "$ok" "$new" -e "$notmp_old" -e inject=rename:error=ENOENT:when=1
row "save, no O_TMPFILE: the slot gone at the first link" fsmsave none "$ok" "$new" -e "$notmp_none" -e inject=link:error=ENOENT:when=1
row "save, no O_TMPFILE: the slot gone again" fsmsave old "$write_failed" "$old" -e "$notmp_old" -e inject=rename:error=ENOENT

# A slot that rests between its sync and its placing nearly as long as an
# abandoned one (here its save stalls 4.5 s in a umask; on a host cut off
# from the others, in its pauses) may have lost its lock where it counts:
# it is written again into a new slot, so its slot is made twice, and the
# document is placed whole, with its mode, and nothing left beside it.
rested() {
    what=$1 before=$2
    rows=$((rows + 1))
    notmp="inject=openat:error=EOPNOTSUPP:when=$(tmpfile_open "$before")"
    fresh "$before"
    [ "$before" = none ] || chmod 0640 "$work/site/fsm/doc.fsm"
    have=$(cd "$work/site/fsm" && printf 'doc\npw\nnew' |
        CONTENT_LENGTH=10 strace -o "$work/trace" -e trace=openat,umask -e "$notmp" \
            -e inject=umask:delay_enter=4500000:when=1 "$build/fsmsave")
    made=$(grep -c '"doc\.fsm\.000000", O_RDWR|O_CREAT' "$work/trace" || true)
    doc=$(cat "$work/site/fsm/doc.fsm" 2>/dev/null || echo '(none)')
    mode=$(stat -c %a "$work/site/fsm/doc.fsm" 2>/dev/null || echo '(none)')
    want_mode=600
    [ "$before" = none ] || want_mode=640
    left=$(find "$work/site/fsm" -maxdepth 1 -name 'doc.fsm.[0-9]*' | wc -l)
    if [ "$have" != "$ok" ] || [ "$made" != 2 ] || [ "$doc" != "$new" ] || [ "$mode" != "$want_mode" ] ||
        [ "$left" != 0 ]; then
        failures=$((failures + 1))
        echo "FAIL rested slot, $what: have reply $(echo "$have" | tail -n 1), slot made $made times," \
            "document $(echo "$doc" | tail -n 1) mode $mode, $left slots left; want OK, 2, new mode $want_mode, 0"
    fi
}
rested "replace" old
rested "first save" none

# Slots looked at without O_TMPFILE: a save in a row looks up no slot but its
# own; one that meets a taken first slot (a killed save's, or a running
# one's) looks at the first eight, and one that keeps version 16, 32, ...
# at the first sixteen.
# Each row: BEFORE, the slots there (young: none is removed), the opens of
# slot names wanted, and the versions there before.
slots() {
    what=$1 before=$2 taken=$3 want=$4 versions=${5:-0}
    rows=$((rows + 1))
    notmp="inject=openat:error=EOPNOTSUPP:when=$(tmpfile_open "$before")"
    fresh "$before"
    for k in $taken; do printf 'pw\nleft' >"$work/site/fsm/doc.fsm.00000$k"; done
    if [ "$versions" -gt 0 ]; then
        mkdir "$work/site/fsm/doc.fsm.versions"
        for v in $(seq "$versions"); do printf 'pw\nv' >"$work/site/fsm/doc.fsm.versions/$v"; done
    fi
    have=$(cd "$work/site/fsm" && printf 'doc\npw\nnew' |
        CONTENT_LENGTH=10 strace -o "$work/trace" -e trace=openat -e "$notmp" "$build/fsmsave")
    opens=$(grep -c '"doc\.fsm\.[0-9]*"' "$work/trace" || true)
    left=$(find "$work/site/fsm" -maxdepth 1 -name 'doc.fsm.[0-9]*' | wc -l)
    want_left=$(echo "$taken" | wc -w)
    if [ "$have" != "$ok" ] || [ "$opens" != "$want" ] || [ "$left" != "$want_left" ]; then
        failures=$((failures + 1))
        echo "FAIL slots, $what: have reply $(echo "$have" | tail -n 1), $opens slot opens," \
            "$left slots left; want OK, $want, $want_left"
    fi
}
# The opens: the taken slots tried, its own made, the other seven looked at
# (after the placing of version 16, the first sixteen).
slots "replace in a row" old "" 1
slots "first save in a row" none "" 1
slots "replace, first slot taken" old 0 9
slots "first save, first two slots taken" none "0 1" 10
slots "replace keeping version 15" old "" 1 14
slots "replace keeping version 16" old "" 17 15

echo "stale handles: $rows rows, $failures failed"
[ "$failures" = 0 ]
