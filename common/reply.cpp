// SPDX-License-Identifier: ISC
// Replies: every outcome of the programs as a value, and the one place that turns it into CGI
// output.
#include "reply.h"

#include <errno.h>
#include <unistd.h>

namespace fsm {

namespace {

#define FSM_REPLY(body) "Content-type: text/plain\nContent-length: " body

constexpr char kNoContentLength[] =
    FSM_REPLY("43\n\nCGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n");
constexpr char kSaved[] = FSM_REPLY("3\n\nOK\n");
constexpr char kWriteFailed[] = FSM_REPLY("17\n\nSchreib - Fehler\n");
constexpr char kFileFailed[] = FSM_REPLY("15\n\nDatei - Fehler\n");
constexpr char kSaveRefused[] = FSM_REPLY("36\n\nDatei vorhanden / falsches Passwort\n");
constexpr char kWrongPassword[] = FSM_REPLY("18\n\nPasswort - Fehler\n");
constexpr char kConflict[] = FSM_REPLY("41\n\nKonflikt - inzwischen anders gespeichert\n");
constexpr char kUnknownVersion[] = FSM_REPLY("17\n\nVersion - Fehler\n");
constexpr char kBadRequest[] = FSM_REPLY("17\n\nAnfrage - Fehler\n");
constexpr char kVersionsDropped[] = FSM_REPLY("23\n\nOK\nVersionen verworfen\n");

#undef FSM_REPLY

constexpr char kLoadHeader[] = "Content-type: text/plain\nContent-length: ";
static_assert(sizeof kLoadHeader - 1 + 20 + 5 <= kLoadHeaderMax, "load header buffer too small");

}  // namespace

const char* reply_text(Reply r, size_t* length) {
    const char* text = kFileFailed;
    size_t size = sizeof kFileFailed;
    switch (r) {
        case Reply::kNoContentLength:
            text = kNoContentLength, size = sizeof kNoContentLength;
            break;
        case Reply::kSaved:
            text = kSaved, size = sizeof kSaved;
            break;
        case Reply::kWriteFailed:
            text = kWriteFailed, size = sizeof kWriteFailed;
            break;
        case Reply::kFileFailed:
            text = kFileFailed, size = sizeof kFileFailed;
            break;
        case Reply::kSaveRefused:
            text = kSaveRefused, size = sizeof kSaveRefused;
            break;
        case Reply::kWrongPassword:
            text = kWrongPassword, size = sizeof kWrongPassword;
            break;
        case Reply::kConflict:
            text = kConflict, size = sizeof kConflict;
            break;
        case Reply::kUnknownVersion:
            text = kUnknownVersion, size = sizeof kUnknownVersion;
            break;
        case Reply::kBadRequest:
            text = kBadRequest, size = sizeof kBadRequest;
            break;
        case Reply::kVersionsDropped:
            text = kVersionsDropped, size = sizeof kVersionsDropped;
            break;
    }
    *length = size - 1;
    return text;
}

bool write_reply(const Sink& to, Reply r) {
    size_t length;
    const char* text = reply_text(r, &length);
    struct iovec piece = {const_cast<char*>(text), length};
    return sink_write(to, &piece, 1);
}

size_t format_load_header(char* out, uint64_t content_size) {
    size_t n = 0;
    for (const char* p = kLoadHeader; *p; ++p)
        out[n++] = *p;
    char digits[24];
    size_t d = 0;
    uint64_t value = content_size + 3;  // "OK\n" counts
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (d)
        out[n++] = digits[--d];
    for (const char* p = "\n\nOK\n"; *p; ++p)
        out[n++] = *p;
    return n;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace fsm
