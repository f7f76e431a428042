// SPDX-License-Identifier: ISC
// The file-system steps a save and a load make in a documents directory, tried again on a stale
// handle.
#include "directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>  // rename
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif
#if !defined(SYS_statmount) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__))
#define SYS_statmount 457
#endif

// statx(2) of fd, or with fd AT_FDCWD of path, as far as the kernel knows it
// (see stat_known).
bool statx_known(int fd, const char* path, unsigned mask, struct statx* sx) {
    int flags = AT_STATX_DONT_SYNC | (fd == AT_FDCWD ? 0 : AT_EMPTY_PATH);
    return statx(fd, fd == AT_FDCWD ? path : "", flags, mask, sx) == 0;
}

// The file system type (statfs's f_type) of the mount holding dir, from
// statmount(2): its request (struct mnt_id_req as first published) and the
// head of its answer, up to the superblock's magic number. The open
// directory is asked where there is one: walking to even "." on a FUSE
// mount asks the server for the attributes of the directory it starts in.
bool mounted_type(const Directory& dir, long* type) {
#ifdef SYS_statmount
    struct Request {
        uint32_t size, spare;
        uint64_t mnt_id, param;
    };
    struct Answer {
        uint32_t size, options;
        uint64_t mask;
        uint32_t dev_major, dev_minor;
        uint64_t sb_magic;
    };
    constexpr uint64_t kSuperblock = 0x1;  // STATMOUNT_SB_BASIC
    struct statx sx;
    if (!statx_known(dir.fd >= 0 ? dir.fd : AT_FDCWD, dir.path, STATX_MNT_ID_UNIQUE, &sx) ||
        !(sx.stx_mask & STATX_MNT_ID_UNIQUE))
        return false;
    Request request = {sizeof request, 0, sx.stx_mnt_id, kSuperblock};
    uint64_t answer[256] = {};  // room for the whole fixed part of later kernels' answers
    if (syscall(SYS_statmount, &request, answer, sizeof answer, 0) != 0) return false;
    Answer head;
    memcpy(&head, answer, sizeof head);
    if (!(head.mask & kSuperblock)) return false;
    *type = static_cast<long>(head.sb_magic);
    return true;
#else
    (void)dir;
    (void)type;
    return false;
#endif
}

}  // namespace

bool is_shared(Directory& dir) {
    if (dir.shared < 0) {
        struct statfs fs;
        dir.shared = 0;
        bool known = mounted_type(dir, &dir.type);
        if (!known && statfs(dir.path, &fs) == 0) {
            dir.type = static_cast<long>(fs.f_type);
            known = true;
        }
        if (known) {
            switch (static_cast<unsigned long>(dir.type)) {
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

namespace {

// linkat(2) of the file open as fd to the name to in to_dir, through
// /proc/self/fd.
bool link_through_proc(int fd, int to_dir, const char* to) {
    char proc[32] = "/proc/self/fd/";
    char digits[12];
    int d = 0;
    for (int v = fd; d == 0 || v; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    size_t n = sizeof "/proc/self/fd/" - 1;
    while (d)
        proc[n++] = digits[--d];
    proc[n] = '\0';
    if (linkat(AT_FDCWD, proc, to_dir, to, AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc, only a privileged process can link by descriptor.
    return errno == ENOENT && linkat(fd, "", to_dir, to, AT_EMPTY_PATH) == 0;
}

}  // namespace

bool link_unnamed_file(int fd, const char* to) {
    return link_through_proc(fd, AT_FDCWD, to);
}

bool link_open_file(int fd, int to_dir, const char* to, Directory* dir) {
    return fresh([&] { return link_through_proc(fd, to_dir, to) ? 0 : -1; }, dir) == 0;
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

long since_ms(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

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
    return stat_known(fd, nullptr, &open_file) &&
           names_file(path, open_file.st_dev, open_file.st_ino);
}

bool names_file(const char* path, dev_t dev, ino_t ino) {
    struct stat named;
    return stat_known(AT_FDCWD, path, &named) && named.st_dev == dev && named.st_ino == ino;
}

bool stat_known(int fd, const char* path, struct stat* st) {
    struct statx sx;
    if (!statx_known(fd, path, STATX_BASIC_STATS, &sx)) return false;
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return true;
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
