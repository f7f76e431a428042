// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically; what it replaces is kept as a version. Deleting a document with its versions.
#pragma once

#include <stdint.h>

#include "form.h"
#include "reply.h"

namespace fsm {

// How a save or a delete ended (or, inside them, a step that lets them go
// on). The program turns it into its reply with reply_for, and only there.
enum class Outcome {
    kOk,               // stored (or removed) and on disk
    kVersionsDropped,  // stored with the new password, every earlier version removed
    kOtherPassword,    // the document has another password
    kConflict,         // a save-if's condition does not hold
    kFileFailed,       // nothing usable there, no new file, or no document where one must be
    kWriteFailed,      // a write, a sync or the placing failed, or the body did not fit
};

// The reply to an outcome: kOk is kSaved, kOtherPassword kSaveRefused, the
// rest their namesakes.
Reply reply_for(Outcome outcome);

// Which bytes of the body, after its two lines, are the content.
struct Content {
    int64_t count = 0;       // exactly this many bytes; with up_to_end, at most this many
    bool up_to_end = false;  // the content is whatever comes until the body ends
    bool body_ends = false;  // the body must end right after the content: more is refused
};

// What a save asks for beyond its content: the password that must match,
// the one to store, the condition of a manager's save-if and what becomes of
// the document's earlier versions.
struct SaveRule {
    const char* password = "";           // must match the stored one
    const char* new_password = nullptr;  // stored instead of password (a manager's replace)
    int keep = 0;                        // versions to keep, the replaced document among them
    bool drop_versions = false;          // remove every version once the new one is on disk
    bool must_exist = false;             // a replace or restore: a missing document is kFileFailed
    bool conditional = false;            // save-if: only on the condition below, else kConflict
    bool must_be_free = false;           // the name must be free; otherwise the content's hash:
    uint8_t sha256[32] = {};             // the stored content must still have this SHA-256
};

// Saves rule.password (or rule.new_password) and the content from
// body as the document under path, in the working directory: refused unless
// the name is free or the document there has rule.password. The new version
// is written beside the old one, synced, and put in place: as a new document
// only if the name is still free, over the old one only while that one
// still has this password (and, for a save-if, the content it names). The
// document it replaces becomes its newest version when the rule keeps any;
// the oldest beyond rule.keep go once the new document is on disk. Nothing
// is replaced or left behind unless every step worked. Returns kOk
// (kVersionsDropped when the rule dropped them); kOtherPassword when the
// document has another password (or another save took the name with one
// meanwhile); kConflict when a save-if's condition does not hold; kFileFailed
// when something is there that cannot be read as a document (a directory, a
// FIFO, a symbolic link, a file this program may not read or write), the new
// file cannot be created, or a document that must exist does not;
// kWriteFailed when a write, a sync or the placing failed, the body ended
// before count bytes (unless up_to_end) or went on past them (when
// body_ends).
Outcome save_document(const char* path, const SaveRule& rule, Input& body, const Content& content);

// Removes the document under path and all its versions while it has this
// password: the versions first, so that a crash between the steps leaves the
// document. Returns kOk; kFileFailed when there is none (or none this
// program may remove); kOtherPassword when it has another password;
// kWriteFailed when a step failed.
Outcome delete_document(const char* path, const char* password);

}  // namespace fsm
