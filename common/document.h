// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically.
#pragma once

#include "form.h"
#include "reply.h"

namespace fsm {

// Which bytes of the body, after its two lines, are the content.
struct Content {
    int64_t count = 0;       // exactly this many bytes; with up_to_end, at most this many
    bool up_to_end = false;  // the content is whatever comes until the body ends
    bool body_ends = false;  // the body must end right after the content: more is refused
};

// Saves password and the content from body as the document under
// path, in the working directory: refused unless the name is free or the
// document there has this password. The new version is written beside the
// old one, synced, and put in place: as a new document only if the name is
// still free, over the old one only while that one still has this password.
// Nothing is replaced or left behind unless every step worked. Returns
// kSaved; kSaveRefused when the document has another password (or another
// save took the name with one meanwhile); kFileFailed when something is
// there that cannot be read as a document (a directory, a FIFO, a symbolic
// link, a file this program may not read or write) or the new file cannot
// be created; kWriteFailed when a write, a sync or the placing failed, the
// body ended before count bytes (unless up_to_end) or went on past them
// (when body_ends).
Reply save_document(const char* path, const char* password, Input& body, const Content& content);

}  // namespace fsm
