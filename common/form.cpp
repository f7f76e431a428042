// SPDX-License-Identifier: ISC
// Request lines: the buffered reader, the two leading lines of a request body and the announced
// length.
#include "form.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace fsm {

void input_open(Input& in, int fd, size_t read_size) {
    input_open(in, fd_source(fd), read_size);
}

void input_open(Input& in, const Source& from, size_t read_size) {
    in.source = from;
    in.read_size = read_size < kInputBlock ? read_size : kInputBlock;
    in.pos = 0;
    in.end = 0;
    in.at_end = false;
    in.failed = false;
    in.taken = 0;
}

size_t input_fill(Input& in) {
    if (in.pos < in.end) return in.end - in.pos;
    in.pos = in.end = 0;
    while (!in.at_end) {
        ssize_t n = source_read(in.source, in.block, in.read_size);
        if (n > 0) {
            in.end = static_cast<size_t>(n);
            break;
        }
        in.failed = n < 0;
        in.at_end = true;
    }
    return in.end;
}

Line read_line_head(char* buffer, size_t limit, Input& in) {
    size_t stored = 0;
    bool newline = false;
    // Copy whole runs out of the block up to the newline or the limit.
    while (!newline && stored + 1 < limit && input_fill(in) > 0) {
        const char* from = in.block + in.pos;
        size_t run = in.end - in.pos;
        if (run > limit - 1 - stored) run = limit - 1 - stored;
        const void* nl = memchr(from, '\n', run);
        if (nl) {
            run = static_cast<size_t>(static_cast<const char*>(nl) - from) + 1;
            newline = true;
        }
        memcpy(buffer + stored, from, run);
        stored += run;
        in.pos += run;
        in.taken += run;
    }
    if (stored == 0) return Line::kEnd;  // the loop only stops empty-handed at the end
    buffer[stored] = '\0';
    if (newline || input_fill(in) == 0) return Line::kComplete;
    // The buffer is full: a newline right here still belongs to this line.
    if (in.block[in.pos] != '\n') return Line::kTruncated;
    in.pos++;
    in.taken++;
    return Line::kComplete;
}

Line read_form_line(char* buffer, size_t limit, Input& in) {
    Line line = read_line_head(buffer, limit, in);
    if (line != Line::kTruncated) return line;
    // Drop the overlong tail through its newline, so it never becomes the next line.
    while (input_fill(in) > 0) {
        const char* from = in.block + in.pos;
        size_t run = in.end - in.pos;
        const void* nl = memchr(from, '\n', run);
        if (nl) run = static_cast<size_t>(static_cast<const char*>(nl) - from) + 1;
        in.pos += run;
        in.taken += run;
        if (nl) break;
    }
    return line;
}

void cut_at_newline(char (&buffer)[kLineBuffer]) {
    for (char& c : buffer) {
        if (c == '\n') c = '\0';
    }
}

static char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

const char* find_content_length(char** envp) {
    static const char kName[] = "content_length";
    if (!envp) return nullptr;
    for (char** e = envp; *e; ++e) {
        const char* entry = *e;
        size_t i = 0;
        while (kName[i] && ascii_lower(entry[i]) == kName[i])
            ++i;
        if (kName[i] == '\0' && entry[i] == '=') return entry + i + 1;
    }
    return nullptr;
}

// Reads a plain decimal number: one digit at least, nothing but digits.
// Saturates past 2^32, so a value too large for a save stays too large.
// Returns -1 when the text is no such number.
static int64_t plain_decimal(const char* text) {
    if (!text || *text == '\0') return -1;
    int64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        if (value <= INT64_C(1) << 32) value = value * 10 + (*p - '0');
    }
    return value;
}

Length read_content_length(char** envp, int64_t* length) {
    const char* text = find_content_length(envp);
    if (!text) return Length::kMissing;
    int64_t value = plain_decimal(text);
    if (value < 0) return Length::kUnusable;
    if (value > INT32_MAX) return Length::kTooLarge;
    *length = value;
    return Length::kUsable;
}

int64_t max_body() {
    int64_t value = plain_decimal(getenv("FSM_MAX_BODY"));
    return value >= 1024 ? value : kDefaultMaxBody;
}

int64_t content_count(int64_t announced, const Input& in) {
    return announced - in.taken;
}

// Waits until fd has something to read or has ended. False when nothing
// came within the time limit.
static bool wait_readable(int fd, int milliseconds) {
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, milliseconds);
        if (n >= 0 || errno != EINTR) return n != 0;
    }
}

void drain_body(Input& in, int64_t upto) {
    while (in.taken < upto) {
        bool empty = in.pos == in.end && !in.at_end;
        if (empty && !in.source.read && !wait_readable(in.source.fd, kDrainIdleMilliseconds)) break;
        if (input_fill(in) == 0) break;
        size_t run = in.end - in.pos;
        int64_t left = upto - in.taken;
        if (static_cast<uint64_t>(run) > static_cast<uint64_t>(left))
            run = static_cast<size_t>(left);
        in.pos += run;
        in.taken += static_cast<int64_t>(run);
    }
}

}  // namespace fsm
