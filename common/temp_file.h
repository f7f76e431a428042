// SPDX-License-Identifier: ISC
// A save's named temporary file, removed when a signal that can be caught stops the save.
#pragma once

#include <signal.h>

namespace fsm {

constexpr int kRemovingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kRemovingSignalCount = sizeof kRemovingSignals / sizeof kRemovingSignals[0];

// The signal actions a temporary file replaced while it exists.
struct TempFile {
    bool armed = false;
    bool taken[kRemovingSignalCount] = {};
    struct sigaction before[kRemovingSignalCount] = {};
};

// Creates the file name (O_EXCL, mode 0600, O_CLOEXEC) and, from
// the same instant on, lets each of SIGTERM, SIGINT, SIGHUP and SIGQUIT
// remove the file under name and then end the process as that signal would.
// A signal the program handles itself (its action is not the default) is
// left as it is. Set name[0] to '\0' as soon as the file is no longer under
// that name (with those signals blocked). Returns the file, or -1.
int create_temp_file(char* name, TempFile& guard);

// Gives the signals back their earlier actions.
void release_temp_file(TempFile& guard);

// The four signals in one set, to block them around steps no signal may split.
void removing_signal_set(sigset_t& set);

}  // namespace fsm
