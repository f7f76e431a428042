// SPDX-License-Identifier: ISC
// Store names, store paths and the fsm file format: the password line and how it is read back.
#pragma once

#include <sys/stat.h>

#include "directory.h"
#include "form.h"

namespace fsm {

constexpr char kSuffix[] = ".fsm";
constexpr char kSavePrefix[] = "";
constexpr char kLoadPrefix[] = "../fsm/";

// Rewrites the name line in place, position by position: a newline becomes
// NUL, and every byte that could mean something to a file system or a shell
// (controls, blank, punctuation, "/", "\", ".", DEL) becomes "_". Digits,
// letters, ":;<=>?@" and all bytes from 0x80 up stay, so names in any 8-bit
// or multi-byte encoding survive.
void clean_store_name(char (&name)[kLineBuffer]);

// Room for the longest prefix, a 100-byte name and the suffix.
struct StorePath {
    char text[151];
};

// Returns prefix + store_name (up to its first NUL) + ".fsm".
StorePath store_path(const char* prefix, const char* store_name);

enum class Stored {
    kPassword,  // the first line (maybe empty) is in the buffer
    kTooLong,   // the first line has more than 100 bytes: no password can match it
};

// Reads the first line of an fsm file: up to 100 bytes and its newline. The
// newline is cut, and the content begins right after it, at offset
// file.taken. An empty file has an empty password and no content.
Stored read_stored_password(Input& file, char (&buffer)[kLineBuffer]);

// Opens the fsm file under path and reads its password line into password
// through file, which then holds the first content bytes. Never through a
// symbolic link, never waiting on a FIFO; read-write when writable is asked
// for and this process may write the file (writable then stays true),
// read-only otherwise. A name another machine is replacing that instant can
// meet a stale handle (tried again) or vanish under the open file: then the
// whole look is made again, a few times, as after any passing_error of dir.
// With missing_is_answer (a load) a name that seems missing is looked up
// again (open_present_file); a save needs no second look, its link settles it.
// On a shared file system a document whose first line has no newline (an
// empty file: a replica that has the name before its content) is looked at
// again too, within the same bound, and then taken as it is; for a load, so
// is one that may be a copy self-heal is still filling (its size on the edge
// of a 128 KiB block, or below what was read), until the same file has stayed
// unchanged through 100 ms of pauses.
// Returns the descriptor with st and *line filled in, or -1 with errno set:
// ENOENT when nothing is under the name, EISDIR when it is no regular file.
int open_document(const char* path, Directory& dir, bool missing_is_answer, bool& writable,
                  struct stat& st, Input& file, char (&password)[kLineBuffer], Stored* line);

// True exactly when the two texts, each up to its first NUL and at most 100
// bytes long, are equal byte for byte. Takes the same time for any two such
// texts, so a guesser learns nothing from it.
bool passwords_match(const char* stored, const char* submitted);

}  // namespace fsm
