// SPDX-License-Identifier: ISC
// The file-system steps a save and a load make in a documents directory, tried again on a stale
// handle.
#include "directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // rename
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "exchange.h"

namespace fsm {

namespace {

constexpr int kStaleTries = 8;

void pause_ms(long ms) {
    struct timespec pause = {ms / 1000, ms % 1000 * 1000000L};
    nanosleep(&pause, nullptr);
}

// Runs call until it meets something other than ESTALE or the tries are
// used up; with a dir, also after another passing_error, while look_again.
template <class Call>
int fresh(Call call, Directory* dir = nullptr) {
    int r = call();
    for (int attempt = 1, look = 0; r < 0; ++attempt) {
        if (errno == ESTALE && attempt < kStaleTries) {
            if (attempt > 1) pause_ms(attempt);
        } else if (!dir || !passing_error(*dir, errno) || !look_again(*dir, ++look)) {
            break;
        }
        r = call();
    }
    return r;
}

// True when the ext4 file system holding fd has a journal: its sysfs entry
// (named for the block device) names the journal's thread, "<none>"
// without one (mkfs.ext4 -O ^has_journal). Whatever cannot be read counts
// as no journal.
bool ext4_journaled(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    char path[96], device[256];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    ssize_t n = readlink(path, device, sizeof device - 1);
    if (n <= 0) return false;
    device[n] = '\0';
    const char* slash = strrchr(device, '/');
    char task[sizeof device + 32];
    snprintf(task, sizeof task, "/sys/fs/ext4/%s/journal_task", slash ? slash + 1 : device);
    int f = open(task, O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    char text[16];
    ssize_t got = read(f, text, sizeof text);
    close(f);  // read side only: nothing to lose
    return got > 0 && text[0] >= '0' && text[0] <= '9';
}

}  // namespace

bool passing_error(Directory& dir, int err) {
    return err == ESTALE || err == EBADFD ||
           ((err == EIO || err == ENOTCONN || err == EROFS) && is_shared(dir));
}

namespace {

long look_pause_ms(int n) {
    return n >= 6 ? 500 : 10L << (n - 1);
}

}  // namespace

bool look_again(Directory& dir, int n) {
    if (!is_shared(dir)) {
        if (n >= kFreshLooks) return false;
        pause_ms(look_pause_ms(n));
        return true;
    }
    long left = kPassingBoundMs - dir.paused_ms;
    if (left <= 0) return false;
    long pause = left < look_pause_ms(n) ? left : look_pause_ms(n);
    pause_ms(pause);
    dir.paused_ms += pause;
    return true;
}

bool last_look(Directory& dir, int n) {
    if (!is_shared(dir)) return n + 1 >= kFreshLooks;
    return kPassingBoundMs - dir.paused_ms <= look_pause_ms(n + 1);
}

const char* enter_documents(char** envp, const char* here) {
    const char* docs = find_setting(envp, "FSM_DOCUMENTS=");
    if (!docs || !*docs) return here;
    return docs[0] == '/' && chdir(docs) == 0 ? "" : nullptr;
}

bool open_directory(Directory& dir) {
    return with_looks(&dir, [&] {
        dir.fd = open(dir.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return dir.fd >= 0;
    });
}

bool is_shared(Directory& dir) {
    if (dir.shared < 0) {
        struct statfs fs;
        dir.shared = 0;
        if (statfs(dir.path, &fs) == 0) {
            dir.type = static_cast<long>(fs.f_type);
            switch (static_cast<unsigned long>(fs.f_type)) {
                case 0x65735546UL:  // FUSE
                case 0x6969UL:      // NFS
                case 0xFE534D42UL:  // SMB2
                case 0xFF534D42UL:  // CIFS
                case 0x00C36400UL:  // Ceph
                    dir.shared = 1;
                    break;
                default:
                    break;
            }
        }
    }
    return dir.shared == 1;
}

bool journal_orders_names(Directory& dir) {
    constexpr long kXfs = 0x58465342;
    return journal_commits_files(dir) || (!is_shared(dir) && dir.type == kXfs);
}

bool journal_commits_files(Directory& dir) {
    constexpr long kExt4 = 0xEF53;
    if (dir.journaled < 0)
        dir.journaled = !is_shared(dir) && dir.type == kExt4 && ext4_journaled(dir.fd) ? 1 : 0;
    return dir.journaled == 1;
}

int open_file(const char* path, int flags) {
    return fresh([&] { return open(path, flags); });
}

int open_present_file(Directory& dir, const char* path, int flags) {
    int fd = open_file(path, flags);
    if (fd < 0 && errno == ENOENT) fd = open_file(path, flags);
    for (int look = 1; fd < 0 && errno == ENOENT && look <= 2 && is_shared(dir); ++look) {
        pause_ms(2L * look);
        fd = open_file(path, flags);
    }
    return fd;
}

int create_unnamed_file(Directory& dir) {
    // Shared file systems get named slots, the way the cluster tests prove:
    // their FUSE mounts have no O_TMPFILE, and the try costs a round trip.
    if (is_shared(dir)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int fd = openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
}

bool link_unnamed_file(int fd, const char* to) {
    char proc[32] = "/proc/self/fd/";
    char digits[12];
    int d = 0;
    for (int v = fd; d == 0 || v; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    size_t n = sizeof "/proc/self/fd/" - 1;
    while (d)
        proc[n++] = digits[--d];
    proc[n] = '\0';
    if (linkat(AT_FDCWD, proc, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc, only a privileged process can link by descriptor.
    return errno == ENOENT && linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0;
}

bool link_file(const char* from, const char* to, Directory* dir) {
    return fresh([&] { return link(from, to); }, dir) == 0;
}

bool rename_file(const char* from, const char* to, Directory* dir) {
    return fresh([&] { return rename(from, to); }, dir) == 0;
}

bool remove_file(const char* path, Directory* dir) {
    return fresh([&] { return unlink(path); }, dir) == 0;
}

namespace {

// The write lock on the whole file, for F_SETLK and F_SETLKW.
struct flock whole_file_lock() {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

bool lock_file(int fd) {
    struct flock lock = whole_file_lock();
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

namespace {

long since_ms(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

}  // namespace

bool lock_document(Directory& dir, int fd, const char* path, long bound_ms) {
    struct flock lock = whole_file_lock();
    if (fcntl(fd, F_SETLK, &lock) == 0) return true;
    bool held = errno == EAGAIN || errno == EACCES;  // by another
    if (errno == EINTR || (held && !is_shared(dir))) return lock_file(fd);
    if (!held) return false;
    // Tries again after pauses, never waits inside the file system: a
    // ceph-fuse of Ceph 18 (libfuse 3) serves a mount's requests with at most
    // 10 threads, and each F_SETLKW waiting there takes one; 10 saves waiting
    // for a document's lock stopped every request on their host's mount, the
    // holder's rename of its new version too, so the lock was never let go.
    // EDEADLK, which only a wait should answer: as held (CephFS rebuilds its
    // locks from what the clients tell it after a metadata server's failover).
    struct timespec start, nudged;
    clock_gettime(CLOCK_MONOTONIC, &start);
    nudged = start;
    for (int tries = 1;; ++tries) {
        if (since_ms(nudged) >= kLockNudgeMs) {
            // Nothing is locked here yet, so closing this descriptor lets go of nothing.
            int again = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
            if (again >= 0) close(again);
            clock_gettime(CLOCK_MONOTONIC, &nudged);
        }
        long waited = since_ms(start);
        if (waited >= bound_ms) {
            errno = ETIMEDOUT;
            return false;
        }
        long pause = tries >= 6 ? kLockPollMs : 2L << (tries - 1);
        pause_ms(pause < bound_ms - waited ? pause : bound_ms - waited);
        if (fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR && errno != EDEADLK) return false;
    }
}

bool same_file(int fd, const char* path) {
    struct stat open_file;
    return fstat(fd, &open_file) == 0 && names_file(path, open_file.st_dev, open_file.st_ino);
}

bool names_file(const char* path, dev_t dev, ino_t ino) {
    struct stat named;
    return stat(path, &named) == 0 && named.st_dev == dev && named.st_ino == ino;
}

bool sync_directory(Directory& dir) {
    for (int look = 1; fsync(dir.fd) != 0; ++look) {
        if (!passing_error(dir, errno) || !look_again(dir, look)) return false;
        if (!close_directory(dir) || !open_directory(dir)) return false;
    }
    return true;
}

bool close_directory(Directory& dir) {
    bool ok = dir.fd < 0 || close(dir.fd) == 0;
    dir.fd = -1;
    return ok;
}

}  // namespace fsm
