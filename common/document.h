// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically.
#pragma once

#include "form.h"
#include "reply.h"

namespace fsm {

// Saves password and count content bytes from body as the document under
// path, in the working directory: refused unless the name is free or the
// document there has this password. The new version is written beside the
// old one, synced, and put in place: as a new document only if the name is
// still free, over the old one only while that one still has this password.
// Nothing is replaced or left behind unless every step worked. Returns
// kSaved; kSaveRefused when the document has another password (or another
// save took the name with one meanwhile); kFileFailed when something is
// there that cannot be read as a document (a directory, a FIFO, a symbolic
// link, a file this program may not read or write) or the new file cannot
// be created; kWriteFailed when a write, a sync or the placing failed or the
// body ended before count bytes.
Reply save_document(const char* path, const char* password, Input& body, int64_t count);

}  // namespace fsm
