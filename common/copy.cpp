// Moving bytes between descriptors in large blocks, by kernel copy where the descriptors allow it.
#include "copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "reply.h"

namespace fsm {

namespace {

constexpr size_t kKernelChunk = size_t{1} << 30;
constexpr size_t kBlock = 256 * 1024;

enum class Way { kSplice, kSendfile, kReadWrite };

Copy copy_by_blocks(int from, int to, uint64_t count) {
    char block[kBlock];
    while (count > 0) {
        size_t want = count < kBlock ? static_cast<size_t>(count) : kBlock;
        ssize_t n = read(from, block, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Copy::kFailed;
        if (n == 0) return Copy::kEnded;
        if (!write_all(to, block, static_cast<size_t>(n))) return Copy::kFailed;
        count -= static_cast<uint64_t>(n);
    }
    return Copy::kDone;
}

}  // namespace

Copy copy_bytes(int from, int to, uint64_t count) {
    Way way = Way::kSplice;
    while (count > 0) {
        if (way == Way::kReadWrite) return copy_by_blocks(from, to, count);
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
