// SPDX-License-Identifier: ISC
// A save's named temporary file, removed when a signal that can be caught stops the save.
#include "temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace fsm {

namespace {

// The name the handler removes. A signal handler can reach nothing but
// state like this, so this is the program's one piece of it; the name's
// buffer belongs to the save, which clears its first byte once the name
// is gone.
std::atomic<const char*> g_removable{nullptr};

void remove_and_end(int signal_number) {
    const char* name = g_removable.load();
    if (name && name[0]) unlink(name);
    // SA_RESETHAND restored the default action: end as the signal would.
    raise(signal_number);
}

}  // namespace

void removing_signal_set(sigset_t& set) {
    sigemptyset(&set);
    for (int s : kRemovingSignals)
        sigaddset(&set, s);
}

int create_temp_file(char* name, TempFile& guard) {
    sigset_t block, before;
    removing_signal_set(block);
    sigprocmask(SIG_BLOCK, &block, &before);
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        g_removable.store(name);
        struct sigaction act = {};
        act.sa_handler = remove_and_end;
        act.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigfillset(&act.sa_mask);
        for (int i = 0; i < kRemovingSignalCount; ++i) {
            struct sigaction now;
            if (sigaction(kRemovingSignals[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL)
                continue;
            guard.taken[i] = sigaction(kRemovingSignals[i], &act, &guard.before[i]) == 0;
        }
        guard.armed = true;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return fd;
}

void release_temp_file(TempFile& guard) {
    if (!guard.armed) return;
    sigset_t block, before;
    removing_signal_set(block);
    sigprocmask(SIG_BLOCK, &block, &before);
    for (int i = 0; i < kRemovingSignalCount; ++i) {
        if (guard.taken[i]) sigaction(kRemovingSignals[i], &guard.before[i], nullptr);
    }
    g_removable.store(nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    guard = TempFile{};
}

}  // namespace fsm
