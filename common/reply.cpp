// SPDX-License-Identifier: ISC
// Replies: the one table of what the programs send, and the one place that turns a reply into
// CGI output.
#include "reply.h"

#include <errno.h>
#include <unistd.h>

namespace fsm {

namespace {

constexpr char kHeader[] = "Content-type: text/plain\nContent-length: ";

constexpr size_t text_length(const char* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Every reply fits kReplyMax: the header, 20 digits (any 64-bit size), the
// blank line and the longest body.
constexpr bool replies_fit() {
    for (const ReplyText& t : kReplyTexts)
        if (sizeof kHeader - 1 + 20 + 2 + text_length(t.body) > kReplyMax) return false;
    return true;
}
static_assert(replies_fit(), "kReplyMax too small for a reply");

// One row per reply, in the order of the enum.
constexpr bool rows_in_order() {
    size_t i = 0;
    for (const ReplyText& t : kReplyTexts)
        if (static_cast<size_t>(t.reply) != i++) return false;
    return true;
}
static_assert(rows_in_order(), "kReplyTexts must hold one row per Reply, in its order");

}  // namespace

const ReplyText& reply_text(Reply r) {
    size_t i = static_cast<size_t>(r);
    if (i >= sizeof kReplyTexts / sizeof kReplyTexts[0])
        i = static_cast<size_t>(Reply::kFileFailed);
    return kReplyTexts[i];
}

size_t format_reply(char* out, Reply r, uint64_t content_size) {
    const char* body = reply_text(r).body;
    size_t n = 0;
    for (const char* p = kHeader; *p; ++p)
        out[n++] = *p;
    char digits[24];
    size_t d = 0;
    uint64_t value = text_length(body) + (r == Reply::kLoaded ? content_size : 0);
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (d)
        out[n++] = digits[--d];
    out[n++] = '\n';
    out[n++] = '\n';
    for (const char* p = body; *p; ++p)
        out[n++] = *p;
    return n;
}

bool write_reply(const Sink& to, Reply r) {
    char text[kReplyMax];
    struct iovec piece = {text, format_reply(text, r)};
    return sink_write(to, &piece, 1);
}

size_t format_load_header(char* out, uint64_t content_size) {
    return format_reply(out, Reply::kLoaded, content_size);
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
