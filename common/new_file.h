// SPDX-License-Identifier: ISC
// A document's new version while it is written: an unnamed file, or a numbered slot beside the
// document.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "directory.h"
#include "store.h"
#include "temp_file.h"

namespace fsm {

struct NewFile {
    int fd = -1;
    bool named = false;  // no O_TMPFILE here: the file has a temporary name
    char name[sizeof(StorePath::text) + 16] = {};  // that name while it exists
    TempFile guard;                                // a caught signal removes that name
    struct timespec written = {};                  // when a slot was synced (CLOCK_MONOTONIC)
};

// Creates the new version of the document under path in dir, mode 0600 (its
// password line is in it: no one but the store may read it before it is in
// place): unnamed where the file system has O_TMPFILE, so that nothing of it is
// ever seen or left behind before it is placed; otherwise in the first free
// slot "<path>.NNNNNN" (a store path holds one ".", so no document has such a
// name), locked while it lives, and then, on a sign of them, removes the
// slots of path that saves killed outright left behind. changed is the
// ctime of the document under path, 0 when there is none. Returns false
// when the file cannot be created.
bool create_new_file(Directory& dir, const char* path, time_t changed, NewFile& tmp);

// Once the named new file of a replace is placed (its name gone, its file
// still open) and version is the number of the version that replace kept:
// every 16th version of a document, looks at the first 16 slots of path for
// files killed saves left, so that one left behind a free first slot is
// found among saves that never pause.
void look_after_slots(const char* path, uint64_t version, const NewFile& tmp);

// Puts the filled new file on disk as far as it can go before it is placed.
// A named one (a slot) is synced. An unnamed one, where the journal commits
// it with its name (journal_commits_files), has its data written and waited
// for (sync_file_range(2)), and the sync of dir after the placing commits its
// blocks, size and name together. Elsewhere an unnamed file is synced only
// once it has a name (place_as_new, place_over): synced before, its link
// count is 0 on disk, ext4 without a journal writes it no more when the
// directory is synced, and a crash after "OK" would leave the document's
// name on a deleted file. Returns false when the write or the sync failed.
bool write_out(Directory& dir, NewFile& tmp);

// Gives the filled new file the permission bits the document keeps: a
// round trip on a network file system, so only where they differ from those
// it was made with (0600 less the umask). Returns false when fchmod(2) failed.
bool give_mode(NewFile& tmp, mode_t mode);

// Puts the new file (write_out) under path as a new document; fails with
// EEXIST when the name was taken meanwhile, so a first save never overwrites
// another's. An unnamed file that write_out left to its naming is synced
// before it is linked (a name on disk never shows a file without its
// content) and after (its link on disk). A slot that has rested since its
// sync nearly as long as an abandoned one does is written again into a new
// slot first, here and in place_over.
bool place_as_new(Directory& dir, NewFile& tmp, const char* path);

// Replaces the document under path with the new file (write_out) in one
// rename(2); an unnamed file that write_out left to its naming is synced
// under its side name first.
bool place_over(Directory& dir, NewFile& tmp, const char* path);

// Closes the new file and removes a temporary name that is still there.
// Returns false when the close failed.
bool close_new_file(NewFile& tmp);

}  // namespace fsm
