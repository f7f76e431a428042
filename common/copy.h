// SPDX-License-Identifier: ISC
// Moving bytes between descriptors in large blocks, by kernel copy where the descriptors allow it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "exchange.h"

namespace fsm {

enum class Copy {
    kDone,    // all bytes were moved
    kEnded,   // the source ended first
    kFailed,  // a read or a write failed
};

// Moves count bytes from the current position of `from` to `to`: splice(2)
// when either side is a pipe, sendfile(2) from a regular file, otherwise
// read(2) and write(2) in large blocks. Memory use does not grow with count.
// Returns kDone, kEnded or kFailed.
Copy copy_bytes(int from, int to, uint64_t count);

// Writes the pieces, then count bytes read from `from` (a file or a request
// body), to `to`, in
// whole blocks of kFileBlock bytes but for the last. Writes that start at
// large aligned offsets keep the page cache in large pages, which makes
// both the copy and the final sync cheaper than a kernel copy at the odd
// offset after a password line. Adds the bytes read from `from` to *taken.
// Returns kDone, kEnded (the bytes before the end written) or kFailed.
constexpr size_t kFileBlock = 256 * 1024;
Copy copy_in_blocks(const struct iovec* pieces, int count_pieces, const Source& from, int to,
                    uint64_t count, int64_t* taken);

// Writes every byte of the pieces to fd in as few writev(2) calls as the
// kernel takes. Returns false on any write error. The pieces are consumed.
bool write_pieces(int fd, struct iovec* pieces, int count);

}  // namespace fsm
