// SPDX-License-Identifier: ISC
// Replies: every outcome of the programs as a value, and the one place that turns it into CGI
// output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "exchange.h"

namespace fsm {

enum class Reply {
    kNoContentLength,  // fsmsave: CONTENT_LENGTH is not set
    kSaved,            // fsmsave: the document is stored durably
    kWriteFailed,  // fsmsave: writing, syncing or placing the file failed, or the body ended early
    kFileFailed,   // both: the file cannot be created, written or opened
    kSaveRefused,  // fsmsave: the document exists and the password differs
    kWrongPassword,    // fsmload, fsmmanage: the password differs
    kConflict,         // fsmmanage: a save-if found other content than the client saw
    kUnknownVersion,   // fsmmanage: no version of that number
    kBadRequest,       // fsmmanage: an unknown action, or a line 4 the action cannot take
    kVersionsDropped,  // fsmmanage: saved with a new password; the old one's versions are gone
};

// Returns the whole CGI reply for r, headers included, and its length.
const char* reply_text(Reply r, size_t* length);

// Writes the reply for r to the request's reply stream. Returns false when
// the write failed (the client is gone; there is nobody left to tell).
bool write_reply(const Sink& to, Reply r);

// The header of a successful load, "OK\n" included, for content_size bytes
// of content. Writes it to out (room for kLoadHeaderMax bytes) and returns its length.
// The header, 20 digits (any 64-bit size) and "\n\nOK\n" fit.
constexpr size_t kLoadHeaderMax = 80;
size_t format_load_header(char* out, uint64_t content_size);

// Writes all of data to fd, retrying short writes and EINTR. Returns false
// on any write error.
bool write_all(int fd, const void* data, size_t size);

}  // namespace fsm
