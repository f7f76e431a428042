// SPDX-License-Identifier: ISC
// What a running process is doing, read from /proc, and a wait for it: tests wait for the state
// itself, never for a fixed time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace fsmtest {

// Waits until ready() holds, looking every millisecond, for at most a minute: only a real fault
// takes that long, however busy the machine. Returns whether it came; when it did not, *seen
// (if given) says what describe() last reported.
bool wait_until(const std::function<bool()>& ready,
                const std::function<std::string()>& describe = nullptr,
                std::string* seen = nullptr);

// The process blocks in the system call nr (e.g. SYS_read), and, when fd is not -1, its first
// argument is that descriptor.
bool blocked_in(pid_t pid, long nr, int fd = -1);

// The process has ended (a zombie not yet waited for, or gone).
bool has_ended(pid_t pid);

// The process has a handler for sig installed.
bool catches(pid_t pid, int sig);

// sig has been sent to the process and waits there, held, to be taken.
bool holds_pending(pid_t pid, int sig);

// The process has a file open whose path lies in dir (a document, a temporary file).
bool has_file_open_in(pid_t pid, const std::string& dir);

// A line of what the process is doing, for failure messages: its state and system call.
std::string describe_process(pid_t pid);

}  // namespace fsmtest
