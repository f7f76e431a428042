// SPDX-License-Identifier: ISC
// Earlier versions of a document: hard links to what replaces replaced, in a directory beside it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "store.h"

namespace fsm {

// The versions of the document under "NAME.fsm" live in the directory
// "NAME.fsm.versions" beside it, one file per version named by its number
// (1, 2, ...; the highest is the newest). No store name holds a ".", so no
// document, no request for one and no temporary file of a save has such a
// name. Each version is the replaced document's own file, linked there
// before the replace: its password line and content, byte for byte.
constexpr char kVersionsSuffix[] = ".versions";

// How many versions a replace keeps when FSM_KEEP_VERSIONS is not set, and
// the most it may ask for.
constexpr int kDefaultKeep = 10;
constexpr int kMaxKeep = 1000;

// FSM_KEEP_VERSIONS from the request's environment, else the process's:
// a decimal count, 0 for none; clamped to kMaxKeep; kDefaultKeep when unset
// or not a number.
int keep_versions(char** envp);

// Room for a store path, the suffix, a "/" and a number.
struct VersionPath {
    char text[sizeof(StorePath::text) + 48];
};

// The directory of path's versions; with an id, that version's file.
VersionPath versions_dir(const char* path);
VersionPath version_file(const char* path, uint64_t id);

// Takes a version number as a request names it: 1 to 19 decimal digits, no
// leading zero. Returns false for anything else.
bool parse_version_id(const char* text, uint64_t* id);

// Writes up to max version numbers of path into ids, newest first, and
// returns how many there are (those beyond max are the oldest, left out).
int list_versions(const char* path, uint64_t* ids, int max);

// A version a replace kept, and what it saw of the others.
struct Kept {
    uint64_t id = 0;      // its number; 0: none was kept
    int count = 0;        // how many versions the document has with it
    uint64_t oldest = 0;  // when they are exactly the numbers oldest .. id, oldest; else 0
    int dir = -1;         // the versions directory, open until close_kept
};

// Links the document under path, which the caller holds locked and which is
// doc_fd, as its newest version; copies it where the file system has no
// hard links. The version's name is on disk when it returns: the versions
// directory is synced, but where the file system's journal commits the link
// with the rename that follows it (ext4 with a journal, XFS). The versions
// directory's mkdir, open and reading and the link look again after a
// passing_error of docs, the documents directory, whose file system it has
// told (is_shared). Returns the new version, its directory still open for
// the removals that follow (close_kept); its id is 0 when it could not be
// kept.
Kept keep_version(Directory& docs, const char* path, int doc_fd);

// Closes the versions directory keep_version left open; false when close(2)
// failed.
bool close_kept(Kept& kept);

// Removes version id of path again (its replace did not happen), by its
// name in dir where the versions directory is open as dir.
void forget_version(const char* path, uint64_t id, int dir = -1);

// Removes the oldest versions beyond keep and whatever a killed copy left,
// without a sync (an old version a crash brings back is harmless); after
// kept (of keep_version), by what it saw: nothing when there are no more
// than keep, else by number when they are whole. Returns false when the
// directory could not be read. Given docs, the documents directory, its open
// and reading look again after a passing_error there.
bool prune_versions(const char* path, int keep, const Kept& kept = Kept{},
                    Directory* docs = nullptr);

// Removes every version of path and their directory. Returns false when one
// stays (the caller syncs the documents directory).
bool drop_versions(const char* path);

}  // namespace fsm
