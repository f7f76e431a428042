// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically.
#pragma once

#include <sys/types.h>

#include "form.h"
#include "reply.h"
#include "store.h"

namespace fsm {

// The document under a store path as a save finds it, in the working directory.
struct Existing {
    int fd = -1;            // the document, open; -1 when the name is free
    bool writable = false;  // fd is open for reading and writing
    mode_t mode = 0600;     // permission bits the new version keeps
    Stored stored = Stored::kPassword;
    char password[kLineBuffer] = {};
};

// Looks at the document under path. Returns kSaved when the name is free
// (doc.fd is -1) or the document is open in doc with its stored password;
// kFileFailed when something is there that cannot be read as a document
// (a directory, a FIFO, a symbolic link, a file this program may not read).
Reply open_existing(const char* path, Existing& doc);

// True when a save with this password may replace doc (or create it).
bool may_replace(const Existing& doc, const char* password);

// Which bytes of the body, after its two lines, are the content.
struct Content {
    int64_t count = 0;       // exactly this many bytes; with up_to_end, at most this many
    bool up_to_end = false;  // the content is whatever comes until the body ends
    bool body_ends = false;  // the body must end right after the content: more is refused
};

// Writes password and the content from body into a new unnamed file
// beside path, syncs it, and puts it in place: as a new document only if the
// name is still free, over the old one only while that one still has this
// password. Nothing is replaced or left behind unless every step worked.
// Returns kSaved; kFileFailed when the new file cannot be created or the
// document may not be written; kSaveRefused when another save took the name
// with another password meanwhile; kWriteFailed when a write, a sync or the
// placing failed, the body ended before count bytes (unless up_to_end) or
// went on past them (when body_ends).
Reply save_document(const char* path, Existing& doc, const char* password, Input& body,
                    const Content& content);

// Closes doc's file.
void close_existing(Existing& doc);

}  // namespace fsm
