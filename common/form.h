// SPDX-License-Identifier: ISC
// Request lines: the buffered reader, the two leading lines of a request body and the announced
// length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "exchange.h"

namespace fsm {

// A request line holds at most 100 characters and a terminating NUL.
constexpr size_t kLineBuffer = 101;
constexpr size_t kInputBlock = 64 * 1024;

// A buffered reader over one file descriptor or a request's body. Lines are cut out of large
// blocks, so a request's two lines usually cost a single read(2), and the
// bytes read past them are the first content bytes.
struct Input {
    Source source;
    size_t pos = 0;                  // next unread byte in block
    size_t end = 0;                  // bytes valid in block
    bool at_end = false;             // read(2) returned 0 or failed
    bool failed = false;             // read(2) failed
    int64_t taken = 0;               // bytes of the input used up: lines with their tails, content
    size_t read_size = kInputBlock;  // bytes asked of each read(2)
    char block[kInputBlock];
};

// Makes `in` read from `fd` (or `from`) from its current position, read_size
// bytes at a time (at most kInputBlock).
void input_open(Input& in, int fd, size_t read_size = kInputBlock);
void input_open(Input& in, const Source& from, size_t read_size = kInputBlock);

// Refills `in` when its block is used up. Returns the number of unread bytes
// in the block; 0 once the descriptor has nothing more to give.
size_t input_fill(Input& in);

enum class Line {
    kEnd,        // the input ended before any byte: buffer left untouched
    kComplete,   // a whole line, with its newline unless the input ended
    kTruncated,  // longer than limit - 1: the tail through its newline was dropped
};

// Reads the head of a line into buffer: at most limit - 1 bytes, then a NUL;
// a newline is stored when it fits, and a newline right after limit - 1
// bytes is taken but not stored. Returns kTruncated, with the next byte of
// the overlong line left unread, when the line goes on past the limit.
Line read_line_head(char* buffer, size_t limit, Input& in);

// Reads one line into buffer: at most limit - 1 bytes, then a NUL. A newline
// is stored when it fits; a line of exactly limit - 1 bytes and its newline
// is one line (the newline is taken, not stored). Of a longer line the rest,
// through its newline, is read and dropped so it never becomes the next line.
// Every byte taken counts in in.taken. Returns which of the three happened.
Line read_form_line(char* buffer, size_t limit, Input& in);

// Turns every newline in the line buffer into NUL; carriage returns and all
// other bytes stay.
void cut_at_newline(char (&buffer)[kLineBuffer]);

// Finds CONTENT_LENGTH in envp, ignoring letter case, first match wins.
// Returns its value, or nullptr when it is not set.
const char* find_content_length(char** envp);

// What a CONTENT_LENGTH value says about the body.
enum class Length {
    kMissing,   // not set
    kUnusable,  // not a plain decimal number: empty, a sign, blanks or any other byte in it
    kTooLarge,  // a plain decimal number above 2^31 - 1, more than any save can hold
    kUsable,    // a plain decimal number up to 2^31 - 1
};

// Finds CONTENT_LENGTH in envp (as find_content_length does) and tells what
// it is; a usable value goes to *length.
Length read_content_length(char** envp, int64_t* length);

// The largest body the programs take: FSM_MAX_BODY from the environment when
// it is a plain decimal number of at least 1024, otherwise 64 MiB.
constexpr int64_t kDefaultMaxBody = INT64_C(64) * 1024 * 1024;
int64_t max_body();

// How long a drain waits for the next byte of a body before it gives up.
constexpr int kDrainIdleMilliseconds = 10 * 1000;

// Reads and drops the body until in.taken reaches upto, the input ends, or
// (reading a descriptor) no byte came for kDrainIdleMilliseconds. A web
// server that is still writing the body when the program exits meets a
// broken pipe and drops the reply; with the body taken, every server
// delivers it. Bytes past upto stay unread.
void drain_body(Input& in, int64_t upto);

// How many content bytes follow the two lines: the announced length minus
// every byte the line reads took. Computed in 64 bits, so it never wraps;
// zero or negative means no content.
int64_t content_count(int64_t announced, const Input& in);

}  // namespace fsm
