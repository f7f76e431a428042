// SPDX-License-Identifier: ISC
// The file-system steps a save and a load make in a documents directory, tried again on a stale
// handle.
#include "directory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // rename
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <sys/wait.h>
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

void on_alarm(int) {}

// A child that opens path again every kLockNudgeMs for bound_ms; -1 when
// none could be started. It ends with this process.
pid_t start_nudger(const char* path, long bound_ms) {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (int d = 0; d <= 2; ++d)
        close(d);  // never holds the web server's pipes open
    for (long waited = 0; waited < bound_ms; waited += kLockNudgeMs) {
        pause_ms(kLockNudgeMs);
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0) close(fd);
    }
    _exit(0);
}

void stop_nudger(pid_t child) {
    if (child <= 0) return;
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// F_SETLKW on fd until it is taken or bound_ms have passed (ETIMEDOUT).
bool wait_for_lock(int fd, long bound_ms) {
    struct sigaction act = {}, before_act;
    act.sa_handler = on_alarm;  // no SA_RESTART: the wait ends with EINTR
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGALRM, &act, &before_act) != 0) return lock_file(fd);
    struct itimerval bound = {}, before_timer;
    bound.it_value.tv_sec = bound_ms / 1000;
    bound.it_value.tv_usec = bound_ms % 1000 * 1000;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    setitimer(ITIMER_REAL, &bound, &before_timer);
    struct flock lock = whole_file_lock();
    bool taken;
    // EDEADLK: a save waits for one lock at a time and holds none another
    // save waits for, so a deadlock the file system reports is a moment's
    // error (CephFS rebuilds its locks from what the clients tell it after
    // a metadata server's failover): waited out, with growing pauses.
    for (int deadlocks = 0;
         !(taken = fcntl(fd, F_SETLKW, &lock) == 0) && (errno == EINTR || errno == EDEADLK);) {
        if (errno == EDEADLK) pause_ms(look_pause_ms(++deadlocks));
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= bound_ms) {
            errno = ETIMEDOUT;
            break;
        }
    }
    int error = errno;
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before_act, nullptr);
    setitimer(ITIMER_REAL, &before_timer, nullptr);
    errno = error;
    return taken;
}

}  // namespace

bool lock_document(Directory& dir, int fd, const char* path, long bound_ms) {
    struct flock lock = whole_file_lock();
    if (fcntl(fd, F_SETLK, &lock) == 0) return true;
    bool held = errno == EAGAIN || errno == EACCES;  // by another
    if (errno == EINTR || (held && !is_shared(dir))) return lock_file(fd);
    if (!held) return false;
    pid_t nudger = start_nudger(path, bound_ms);
    bool taken = wait_for_lock(fd, bound_ms);
    int error = errno;
    stop_nudger(nudger);
    errno = error;
    return taken;
}

bool same_file(int fd, const char* path) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && stat(path, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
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
