// SPDX-License-Identifier: ISC
// File-system calls that try again when a network file system reports a stale file handle.
#include "stale.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // rename
#include <string.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace fsm {

namespace {

// Enough for a name that other machines keep replacing; a handle that is
// still stale after that many looks is reported as it is.
constexpr int kAttempts = 8;

// Runs call until it meets something other than ESTALE or the attempts
// are used up; from the second retry on it waits a millisecond per attempt
// for the server to settle the name.
template <class Call>
int fresh(Call call) {
    int r = call();
    for (int attempt = 1; r < 0 && errno == ESTALE && attempt < kAttempts; ++attempt) {
        if (attempt > 1) {
            struct timespec pause = {0, attempt * 1000000L};
            nanosleep(&pause, nullptr);
        }
        r = call();
    }
    return r;
}

// True when the directory of path lies on a file system that other machines
// may share (FUSE, as GlusterFS mounts are, NFS, SMB, Ceph).
bool shared_directory(const char* path) {
    char dir[160] = ".";
    const char* slash = strrchr(path, '/');
    if (slash && static_cast<size_t>(slash - path) < sizeof dir - 1) {
        memcpy(dir, path, static_cast<size_t>(slash - path));
        dir[slash - path] = '\0';
    }
    struct statfs fs;
    if (statfs(dir, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x65735546UL:  // FUSE
        case 0x6969UL:      // NFS
        case 0xFE534D42UL:  // SMB2
        case 0xFF534D42UL:  // CIFS
        case 0x00C36400UL:  // Ceph
            return true;
        default:
            return false;
    }
}

}  // namespace

int open_fresh(const char* path, int flags) {
    int r = fresh([&] { return open(path, flags); });
    // While another machine renames a new file over the name, the check of
    // the old file's attributes can find it gone: look the name up once
    // more, and on a shared file system, where other machines may keep
    // replacing it, twice more after short pauses.
    if (r < 0 && errno == ENOENT) r = fresh([&] { return open(path, flags); });
    for (int look = 1; r < 0 && errno == ENOENT && look <= 2 && shared_directory(path); ++look) {
        struct timespec pause = {0, look * 2000000L};
        nanosleep(&pause, nullptr);
        r = fresh([&] { return open(path, flags); });
    }
    return r;
}

int link_fresh(const char* from, const char* to) {
    return fresh([&] { return link(from, to); });
}

int rename_fresh(const char* from, const char* to) {
    return fresh([&] { return rename(from, to); });
}

int unlink_fresh(const char* path) {
    return fresh([&] { return unlink(path); });
}

}  // namespace fsm
