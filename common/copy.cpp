// SPDX-License-Identifier: ISC
// Moving bytes between descriptors in large blocks, by kernel copy where the descriptors allow it.
#include "copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "reply.h"

namespace fsm {

namespace {

constexpr size_t kKernelChunk = size_t{1} << 30;

enum class Way { kSplice, kSendfile, kReadWrite };

}  // namespace

Copy copy_bytes(int from, int to, uint64_t count) {
    Way way = Way::kSplice;
    while (count > 0) {
        if (way == Way::kReadWrite) {
            int64_t taken = 0;
            return copy_in_blocks(nullptr, 0, fd_source(from), to, count, &taken);
        }
        size_t want = count < kKernelChunk ? static_cast<size_t>(count) : kKernelChunk;
        ssize_t n = way == Way::kSplice ? splice(from, nullptr, to, nullptr, want, SPLICE_F_MOVE)
                                        : sendfile(to, from, nullptr, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EBADF || errno == ESPIPE)) {
            // This pair of descriptors does not support the kernel copy; try the next way.
            way = way == Way::kSplice ? Way::kSendfile : Way::kReadWrite;
            continue;
        }
        if (n < 0) return Copy::kFailed;
        if (n == 0) return Copy::kEnded;
        count -= static_cast<uint64_t>(n);
    }
    return Copy::kDone;
}

Copy copy_in_blocks(const struct iovec* pieces, int count_pieces, const Source& from, int to,
                    uint64_t count, int64_t* taken) {
    char block[kFileBlock];
    size_t filled = 0;
    for (int i = 0; i < count_pieces; ++i) {
        // The pieces are a password line and at most one input block.
        size_t n =
            pieces[i].iov_len < kFileBlock - filled ? pieces[i].iov_len : kFileBlock - filled;
        memcpy(block + filled, pieces[i].iov_base, n);
        filled += n;
    }
    while (count > 0) {
        size_t room = kFileBlock - filled;
        size_t want = count < room ? static_cast<size_t>(count) : room;
        ssize_t n = source_read(from, block + filled, want);
        if (n < 0) return Copy::kFailed;
        if (n == 0) {
            // What came before the end is written all the same.
            if (filled > 0 && !write_all(to, block, filled)) return Copy::kFailed;
            return Copy::kEnded;
        }
        filled += static_cast<size_t>(n);
        count -= static_cast<uint64_t>(n);
        *taken += n;
        if (filled == kFileBlock) {
            if (!write_all(to, block, filled)) return Copy::kFailed;
            filled = 0;
        }
    }
    if (filled > 0 && !write_all(to, block, filled)) return Copy::kFailed;
    return Copy::kDone;
}

bool write_pieces(int fd, struct iovec* pieces, int count) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces, --count;
            continue;
        }
        ssize_t n = writev(fd, pieces, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces, --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

}  // namespace fsm
