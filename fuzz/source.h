// SPDX-License-Identifier: ISC
// Helpers shared by the fuzz targets: a descriptor that hands out the fuzzer's bytes the way a
// pipe, a socket or a file would, and a check that reports what broke.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "form.h"

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

namespace fuzz {

// A descriptor from which the bytes can be read. chunk 0: a memfd, so one
// read(2) gives up to a whole block, as from a regular file. Otherwise a pipe
// in packet mode (O_DIRECT) holding the bytes in packets of chunk bytes, so
// every read(2) returns at most one packet, as from a slow pipe or socket:
// lines then cross the boundaries of reads at every position. The pipe holds
// at most kPackets packets; longer inputs get larger ones, and inputs too
// long for that a memfd.
class Source {
  public:
    static constexpr size_t kPackets = 256;

    Source(const std::string& bytes, size_t chunk) {
        if (chunk == 0 || bytes.size() > kPackets * PIPE_BUF) {
            fd_ = memfd_create("fuzz", MFD_CLOEXEC);
            FUZZ_CHECK(fd_ >= 0);
            FUZZ_CHECK(write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
            FUZZ_CHECK(lseek(fd_, 0, SEEK_SET) == 0);
            return;
        }
        int pipe_fds[2];
        FUZZ_CHECK(pipe2(pipe_fds, O_DIRECT | O_CLOEXEC) == 0);
        fd_ = pipe_fds[0];
        FUZZ_CHECK(fcntl(pipe_fds[1], F_SETPIPE_SZ, int(kPackets * 4096)) >= 0);
        size_t least = (bytes.size() + kPackets - 1) / kPackets;
        if (chunk < least) chunk = least;
        FUZZ_CHECK(chunk <= PIPE_BUF);  // a packet is at most one page
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            size_t n = bytes.size() - at < chunk ? bytes.size() - at : chunk;
            FUZZ_CHECK(write(pipe_fds[1], bytes.data() + at, n) == ssize_t(n));
        }
        close(pipe_fds[1]);
    }
    ~Source() {
        close(fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    int fd() const {
        return fd_;
    }

  private:
    int fd_ = -1;
};

// Every byte the input has not handed out yet: the rest of its block, then
// the rest of its descriptor.
inline std::string rest_of(fsm::Input& in) {
    std::string rest;
    while (fsm::input_fill(in) > 0) {
        rest.append(in.block + in.pos, in.end - in.pos);
        in.pos = in.end;
    }
    return rest;
}

// What reading one line at offset `at` of `bytes` must give, with the
// 101-byte line buffer of the programs.
struct WantLine {
    fsm::Line kind;
    std::string stored;  // the bytes in the buffer before its NUL
    size_t taken;        // bytes consumed, newline and dropped tail included
};

inline WantLine want_line(const std::string& bytes, size_t at, bool drop_tail) {
    if (at >= bytes.size()) return {fsm::Line::kEnd, "", 0};
    size_t nl = bytes.find('\n', at);
    bool has_newline = nl != std::string::npos;
    size_t length = (has_newline ? nl : bytes.size()) - at;  // without the newline
    size_t whole = length + (has_newline ? 1 : 0);
    if (whole <= 100) return {fsm::Line::kComplete, bytes.substr(at, whole), whole};
    if (length == 100)  // the newline right after 100 bytes is taken, not stored
        return {fsm::Line::kComplete, bytes.substr(at, 100), whole};
    return {fsm::Line::kTruncated, bytes.substr(at, 100), drop_tail ? whole : 100};
}

}  // namespace fuzz
