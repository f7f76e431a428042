// SPDX-License-Identifier: ISC
// The wait for a document's lock on a shared file system: nudged, bounded, and never inside the
// file system. What the kernel already knows of a file and of its file system.
#include "directory.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

enum class Holder { kNone, kUntilOpened, kForEver, kInDeadlock };

void on_alarm(int) {}

// True while a lock request of process pid waits in the kernel (a line of
// /proc/locks with "->").
bool waits_for_lock(pid_t pid) {
    std::string waiting = " " + std::to_string(pid) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(waiting) != std::string::npos)
            return true;
    return false;
}

// Runs in a child: locks path, says so on ready, then lets go once path is
// opened again (kUntilOpened), once told to end, or (kInDeadlock) after it
// waited a second for the lock of other, which the caller holds.
[[noreturn]] void hold(const char* path, const char* other, Holder how, int ready, int end) {
    int fd = open(path, O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int watch = inotify_init();
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || watch < 0 ||
        inotify_add_watch(watch, path, IN_OPEN) < 0)
        _exit(1);
    if (write(ready, "x", 1) != 1) _exit(1);
    if (how == Holder::kInDeadlock) {
        struct sigaction act = {};
        act.sa_handler = on_alarm;  // ends the wait below with EINTR
        int other_fd = open(other, O_RDWR);
        if (other_fd < 0 || sigaction(SIGALRM, &act, nullptr) != 0) _exit(1);
        alarm(1);
        _exit(fcntl(other_fd, F_SETLKW, &lock) != 0 && errno == EINTR ? 0 : 1);
    }
    struct pollfd wait[2] = {{end, POLLIN, 0}, {watch, POLLIN, 0}};
    if (poll(wait, how == Holder::kUntilOpened ? 2 : 1, -1) < 0) _exit(1);
    _exit(0);
}

TEST(LockDocument, SharedWaitIsNudgedAndBounded) {
    struct Row {
        const char* what;
        Holder holder;
        long bound_ms;
        bool want_taken;
        int want_errno;
    } rows[] = {
        {"a free lock", Holder::kNone, 300, true, 0},
        // The holder lets go only when the document is opened again, as a
        // CephFS client that went silent is dropped only then.
        {"a holder that needs a new open", Holder::kUntilOpened, 30000, true, 0},
        {"a holder that never lets go", Holder::kForEver, 300, false, ETIMEDOUT},
        // A wait would be answered EDEADLK while the holder waits for a lock
        // the caller holds; CephFS may answer so after a failover.
        {"a holder in a deadlock for a second", Holder::kInDeadlock, 30000, true, 0},
    };
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/lockXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::string path = tmpl + "/doc.fsm";
    std::string other = tmpl + "/other.fsm";
    int other_fd = open(other.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other_fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(other_fd, F_SETLK, &lock), 0);
    for (const Row& row : rows) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        int ready[2], end[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(end), 0);
        pid_t holder = -1;
        if (row.holder != Holder::kNone) {
            holder = fork();
            if (holder == 0) {
                close(end[1]);
                hold(path.c_str(), other.c_str(), row.holder, ready[1], end[0]);
            }
            char byte;
            ASSERT_EQ(read(ready[0], &byte, 1), 1) << row.what << ": the holder did not lock";
            if (row.holder == Holder::kInDeadlock) {
                // Until the holder waits for the lock of other.
                while (!waits_for_lock(holder))
                    sched_yield();
            }
        }
        fsm::Directory dir;
        dir.path = tmpl.c_str();
        dir.shared = 1;  // as on a network file system
        // A wait inside the file system takes one of the threads a FUSE
        // daemon serves its mount with (ceph-fuse of Ceph 18: 10), and ten
        // such waits stop the mount, the holder's own requests too.
        std::atomic<bool> over{false};
        bool blocked = false;
        std::thread watch([&] {
            while (!over && !blocked)
                blocked = waits_for_lock(getpid());
        });
        errno = 0;
        bool taken = fsm::lock_document(dir, fd, path.c_str(), row.bound_ms);
        int error = taken ? 0 : errno;
        over = true;
        watch.join();
        EXPECT_FALSE(blocked) << row.what
                              << ": have a lock request waiting in the file system, want none";
        close(end[1]);
        if (holder > 0) {
            int status = -1;
            EXPECT_EQ(waitpid(holder, &status, 0), holder);
            EXPECT_EQ(status, 0) << row.what << ": the holder failed";
        }
        EXPECT_EQ(taken, row.want_taken)
            << row.what << ": have " << taken << ", want " << row.want_taken;
        EXPECT_EQ(error, row.want_errno)
            << row.what << ": have errno " << error << ", want " << row.want_errno;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << row.what << ": a child is left";
        for (int p : {fd, ready[0], ready[1], end[0]})
            close(p);
        unlink(path.c_str());
    }
    close(other_fd);
    unlink(other.c_str());
    rmdir(tmpl.c_str());
}

}  // namespace

namespace {

// The file system's type as is_shared learns it, and whether it counts as
// shared, against what statfs(2) tells of the same directory.
TEST(IsShared, TypeIsWhatStatfsSays) {
    struct Row {
        const char* path;
        bool open;  // asked through the open directory, not its path
    };
    const Row rows[] = {{"/proc", false}, {"/dev/shm", true}, {"/", false}, {".", true}};
    for (const Row& row : rows) {
        struct statfs fs;
        ASSERT_EQ(statfs(row.path, &fs), 0) << row.path;
        fsm::Directory dir;
        dir.path = row.path;
        if (row.open) {
            ASSERT_TRUE(fsm::open_directory(dir)) << row.path;
        }
        bool shared = fsm::is_shared(dir);
        EXPECT_EQ(dir.type, static_cast<long>(fs.f_type))
            << row.path << ": have type " << std::hex << dir.type << ", want " << fs.f_type;
        EXPECT_EQ(shared, static_cast<unsigned long>(fs.f_type) == 0x65735546UL)
            << row.path << ": have shared " << shared;
        if (dir.fd >= 0) {
            EXPECT_TRUE(fsm::close_directory(dir));
        }
    }
}

// stat_known gives what stat(2) gives, by descriptor and by name.
TEST(StatKnown, SameAsStat) {
    char dir[] = "/tmp/fsm-stat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/doc.fsm";
    std::ofstream(file) << "pw\ncontent\n";
    for (const char* path : {file.c_str(), static_cast<const char*>(dir), "/dev/null"}) {
        struct stat want, by_name, by_fd;
        ASSERT_EQ(stat(path, &want), 0) << path;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_TRUE(fsm::stat_known(AT_FDCWD, path, &by_name)) << path;
        ASSERT_TRUE(fsm::stat_known(fd, nullptr, &by_fd)) << path;
        close(fd);
        for (const struct stat* have : {&by_name, &by_fd}) {
            EXPECT_EQ(have->st_dev, want.st_dev) << path;
            EXPECT_EQ(have->st_ino, want.st_ino) << path;
            EXPECT_EQ(have->st_mode, want.st_mode) << path;
            EXPECT_EQ(have->st_rdev, want.st_rdev) << path;
            EXPECT_EQ(have->st_size, want.st_size) << path;
            EXPECT_EQ(have->st_uid, want.st_uid) << path;
            EXPECT_EQ(have->st_mtim.tv_sec, want.st_mtim.tv_sec) << path;
            EXPECT_EQ(have->st_mtim.tv_nsec, want.st_mtim.tv_nsec) << path;
            EXPECT_EQ(have->st_ctim.tv_nsec, want.st_ctim.tv_nsec) << path;
        }
        EXPECT_TRUE(fsm::names_file(path, want.st_dev, want.st_ino)) << path;
    }
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
