// SPDX-License-Identifier: ISC
// Replies: the one table of what the programs send, and the one place that turns a reply into
// CGI output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "exchange.h"

namespace fsm {

// What a request is answered with: one row of kReplyTexts each.
enum class Reply {
    kNoContentLength,  // fsmsave: CONTENT_LENGTH is not set
    kSaved,            // fsmsave: the document is stored durably
    kWriteFailed,  // fsmsave: writing, syncing or placing the file failed, or the body ended early
    kFileFailed,   // both: the file cannot be created, written or opened
    kSaveRefused,  // fsmsave: the document exists and the password differs
    kWrongPassword,    // fsmload: the password differs
    kLoaded,           // fsmload: the password matches; the content follows the body
    kConflict,         // fsmmanage: a save-if found other content than the client saw
    kUnknownVersion,   // fsmmanage: no version of that number
    kBadRequest,       // fsmmanage: an unknown action, or a line 4 the action cannot take
    kVersionsDropped,  // fsmmanage: saved with a new password; the old one's versions are gone
};

// The text of a reply. Every reply is "Content-type: text/plain\n",
// "Content-length: N\n\n" and the body, N being the body's length (for
// kLoaded the body's and the content's).
struct ReplyText {
    Reply reply;
    const char* body;
    const char* key;      // its name in the page's client (web/fsm-client.js, `replies`)
    const char* english;  // what it says, for the docs
};

constexpr ReplyText kReplyTexts[] = {
    {Reply::kNoContentLength, "CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n", "noContentLength",
     "CGI error, CONTENT_LENGTH not set"},
    {Reply::kSaved, "OK\n", "ok", "OK"},
    {Reply::kWriteFailed, "Schreib - Fehler\n", "writeError", "write error"},
    {Reply::kFileFailed, "Datei - Fehler\n", "fileError", "file error"},
    {Reply::kSaveRefused, "Datei vorhanden / falsches Passwort\n", "exists",
     "file exists / wrong password"},
    {Reply::kWrongPassword, "Passwort - Fehler\n", "wrongPassword", "password error"},
    {Reply::kLoaded, "OK\n", "ok", "OK"},
    {Reply::kConflict, "Konflikt - inzwischen anders gespeichert\n", "conflict",
     "conflict, saved differently meanwhile"},
    {Reply::kUnknownVersion, "Version - Fehler\n", "unknownVersion", "version error"},
    {Reply::kBadRequest, "Anfrage - Fehler\n", "badRequest", "request error"},
    {Reply::kVersionsDropped, "OK\nVersionen verworfen\n", "versionsDropped",
     "OK, versions dropped"},
};

// When each program gives which reply: the docs' table, the page's glosses
// (one per failure a program gives) and fail2ban's filter (the replies to a
// guessed password, told apart by their size in the access log) follow it.
struct ReplyUse {
    const char* program;  // "fsmsave", "fsmload" or "fsmmanage"
    Reply reply;
    const char* situation;
    bool guess;  // the answer to a wrong password: fail2ban counts it
};

constexpr ReplyUse kReplyUses[] = {
    {"fsmsave", Reply::kNoContentLength,
     "nothing tells where the content ends: `CONTENT_LENGTH` is not set or not usable (see "
     "above), or a FastCGI input stream is empty; nothing is stored",
     false},
    {"fsmsave", Reply::kSaved, "the document is stored and on disk", false},
    {"fsmsave", Reply::kWriteFailed,
     "a write, a sync or the placing failed, the request could not be read, the body did not match "
     "its length (FastCGI: or went past `FSM_MAX_BODY`), or `CONTENT_LENGTH` is above 2147483647",
     false},
    {"fsmsave", Reply::kFileFailed,
     "the new file cannot be created, or the document may not be written", false},
    {"fsmsave", Reply::kSaveRefused, "the document exists and the password differs", true},
    {"fsmload", Reply::kFileFailed,
     "no such document, it cannot be opened, or the request could not be read", false},
    {"fsmload", Reply::kWrongPassword, "the password differs", true},
    {"fsmload", Reply::kLoaded, "the password matches: `OK` and the content", false},
    {"fsmmanage", Reply::kNoContentLength,
     "`CONTENT_LENGTH` is not set, not usable or does not cover the request's lines; nothing is "
     "touched",
     false},
    {"fsmmanage", Reply::kSaved,
     "`save-if`, `restore`, `replace` keeping the password, or `delete`: done and on disk", false},
    {"fsmmanage", Reply::kVersionsDropped,
     "`replace` with another password: done, and every earlier version removed", false},
    {"fsmmanage", Reply::kLoaded,
     "`versions`: `OK` and a line per version; `load-version`: `OK` and the version's content",
     false},
    {"fsmmanage", Reply::kWriteFailed,
     "a write, a sync or the placing failed, the request could not be read, the body ended before "
     "its length (FastCGI: or went on past it), or `CONTENT_LENGTH` is above 2147483647",
     false},
    {"fsmmanage", Reply::kFileFailed,
     "no such document (any action but `save-if`), something there that is no document, or the "
     "new file cannot be created",
     false},
    {"fsmmanage", Reply::kWrongPassword, "the password differs", true},
    {"fsmmanage", Reply::kConflict,
     "`save-if`: the stored content no longer has that hash, or the name is taken (`-`) or gone",
     false},
    {"fsmmanage", Reply::kUnknownVersion, "`load-version`, `restore`: no version of that number",
     false},
    {"fsmmanage", Reply::kBadRequest, "an unknown action, or a line 4 the action does not take",
     false},
};

// The row of kReplyTexts for r.
const ReplyText& reply_text(Reply r);

// The whole reply for r, headers included, written into out (room for
// kReplyMax bytes); returns its length. For kLoaded: the header and "OK\n"
// for content_size bytes of content that follow.
constexpr size_t kReplyMax = 128;
size_t format_reply(char* out, Reply r, uint64_t content_size = 0);

// Writes the reply for r to the request's reply stream. Returns false when
// the write failed (the client is gone; there is nobody left to tell).
bool write_reply(const Sink& to, Reply r);

// The header of a successful load, "OK\n" included, for content_size bytes
// of content: format_reply(out, Reply::kLoaded, content_size).
constexpr size_t kLoadHeaderMax = kReplyMax;
size_t format_load_header(char* out, uint64_t content_size);

// Writes all of data to fd, retrying short writes and EINTR. Returns false
// on any write error.
bool write_all(int fd, const void* data, size_t size);

}  // namespace fsm
