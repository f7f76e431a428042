// SPDX-License-Identifier: ISC
// Loading a document: opening it, checking the password and sending its content after the
// reply's header.
#pragma once

#include <stdint.h>

#include "exchange.h"
#include "form.h"
#include "reply.h"

namespace fsm {

// A document opened for a load, its password line read.
struct Loading {
    int fd = -1;
    uint64_t size = 0;  // the content's bytes: all that follows the password line
    Input file;         // holds the first content bytes
};

enum class Found {
    kDocument,       // open in the Loading, the password matches
    kNone,           // no document under the name, or none this program may read
    kOtherPassword,  // the document has another password
};

// The reply to what a load found: kLoaded (its header goes before the
// content), kFileFailed for none, kWrongPassword for another password.
Reply reply_for(Found found);

// Opens the document under path, whose directory is prefix ("" for the
// working directory), and checks password against its stored one. Only for
// kDocument is doc left open.
Found open_to_load(const char* prefix, const char* path, const char* password, Loading& doc);

// Writes the success reply, its header and then the whole content, to the
// sink. Returns false when a write failed or the file ended early.
bool send_document(const Sink& to, Loading& doc);

// Closes doc's file.
void close_loading(Loading& doc);

}  // namespace fsm
