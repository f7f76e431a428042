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
    int64_t content_at = 0;  // where the content begins: after the password line
    char password[kLineBuffer] = {};
};

// What a save asks for beyond its content: the password that must match,
// the one to store, the condition of a manager's save-if and what becomes of
// the document's earlier versions.
struct SaveRule {
    const char* password = "";           // must match the stored one
    const char* new_password = nullptr;  // stored instead of password (a manager's replace)
    int keep = 0;                        // versions to keep, the replaced document among them
    bool drop_versions = false;          // remove every version once the new one is on disk
    bool conditional = false;            // save-if: only on the condition below, else kConflict
    bool must_be_free = false;           // the name must be free; otherwise the content's hash:
    uint8_t sha256[32] = {};             // the stored content must still have this SHA-256
};

// Looks at the document under path. Returns kSaved when the name is free
// (doc.fd is -1) or the document is open in doc with its stored password;
// kFileFailed when something is there that cannot be read as a document
// (a directory, a FIFO, a symbolic link, a file this program may not read).
Reply open_existing(const char* path, Existing& doc);

// True when a save with this password may replace doc (or create it).
bool may_replace(const Existing& doc, const char* password);

// Writes the password and count content bytes from body into a new unnamed
// file beside path, syncs it, and puts it in place: as a new document only if
// the name is still free, over the old one only while that one still has the
// rule's password (and, for a save-if, the content it names). The document
// it replaces becomes its newest version when the rule keeps any; the oldest
// beyond rule.keep go once the new document is on disk. Nothing is replaced
// or left behind unless every step worked. Returns kSaved (kVersionsDropped
// when the rule dropped them); kFileFailed when the new file cannot be
// created or the document may not be written; kSaveRefused when another
// save took the name with another password meanwhile; kConflict when a
// save-if's condition does not hold; kWriteFailed when a write, a sync or the
// placing failed or the body ended before count bytes.
Reply save_document(const char* path, Existing& doc, const SaveRule& rule, Input& body,
                    int64_t count);

// True when the stored content of doc has the SHA-256 digest.
bool content_has_hash(const Existing& doc, const uint8_t (&digest)[32]);

// Removes the document doc under path and all its versions while it still
// has this password. Returns kSaved; kFileFailed when it is gone or cannot be
// removed; kWrongPassword when another save gave it another password.
Reply delete_document(const char* path, Existing& doc, const char* password);

// Closes doc's file.
void close_existing(Existing& doc);

}  // namespace fsm
