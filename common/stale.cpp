// File-system calls that try again when a network file system reports a stale file handle.
#include "stale.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // rename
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

}  // namespace

int open_fresh(const char* path, int flags) {
    int r = fresh([&] { return open(path, flags); });
    // While another machine renames a new file over the name, the check of
    // the old file's attributes can find it gone: look the name up once more.
    if (r < 0 && errno == ENOENT) r = fresh([&] { return open(path, flags); });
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
