// SPDX-License-Identifier: ISC
// One request's exchange with the web server: its environment, where its body is read from and
// where its reply goes. A CGI process uses its standard streams; the FastCGI loop hands over
// the streams of the request it accepted.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace fsm {

// Where bytes are read from: the descriptor fd with read(2), or, when read
// is set, that function (a FastCGI request's input stream).
struct Source {
    int fd = -1;
    ssize_t (*read)(void* context, void* buffer, size_t size) = nullptr;
    void* context = nullptr;
};

// A source reading the descriptor fd.
Source fd_source(int fd);

// Reads up to size bytes: the count, 0 at the end, -1 on an error. A read
// interrupted by a signal is retried.
ssize_t source_read(const Source& from, void* buffer, size_t size);

// Where a reply goes: the descriptor fd, or, when write is set, those
// functions (a FastCGI request's output stream).
struct Sink {
    int fd = -1;
    // Writes every byte of the pieces; false on any error. The pieces are consumed.
    bool (*write)(void* context, struct iovec* pieces, int count) = nullptr;
    // Writes count bytes read from the current position of the file `from`;
    // false when the file ended early or a read or write failed.
    bool (*send_file)(void* context, int from, uint64_t count) = nullptr;
    void* context = nullptr;
};

// Writes the pieces to the sink. Returns false on any error.
bool sink_write(const Sink& to, struct iovec* pieces, int count);

// Writes count bytes of the open file `from` to the sink, by kernel copy
// where the descriptors allow it. Returns false on any error.
bool sink_send_file(const Sink& to, int from, uint64_t count);

struct Exchange {
    char** envp = nullptr;  // the request's environment (CONTENT_LENGTH and the rest)
    Source body;
    // True when the body's source ends exactly where the body ends (a
    // FastCGI request's input stream); a CGI program's standard input may
    // go on past the body or never end.
    bool body_ends = false;
    Sink reply;
};

// The value of the variable name (given with its "=", e.g. "FSM_KEEP_VERSIONS=") in envp,
// else in the process's environment; nullptr when neither has it.
const char* find_setting(char** envp, const char* name);

// The exchange of a CGI process: envp, standard input and standard output.
Exchange cgi_exchange(char** envp);

}  // namespace fsm
