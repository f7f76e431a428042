// SPDX-License-Identifier: ISC
// What a running process is doing, read from /proc, and a wait for it.
#include "process.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fsmtest {
namespace {

std::string proc(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// The hexadecimal signal mask of the line "field:" of /proc/PID/status.
unsigned long long status_mask(pid_t pid, const char* field) {
    std::string status = read_text(proc(pid, "status"));
    std::string key = std::string("\n") + field + ":";
    size_t at = status.find(key);
    if (at == std::string::npos) return 0;
    return strtoull(status.c_str() + at + key.size(), nullptr, 16);
}

bool has_bit(unsigned long long mask, int sig) {
    return (mask >> (sig - 1)) & 1;
}

}  // namespace

bool wait_until(const std::function<bool()>& ready, const std::function<std::string()>& describe,
                std::string* seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            if (seen && describe) *seen = describe();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool blocked_in(pid_t pid, long nr, int fd) {
    // "NR ARG1 ..." while blocked in a call; "running" or "-1 ..." otherwise.
    std::string call = read_text(proc(pid, "syscall"));
    char* end = nullptr;
    long have = strtol(call.c_str(), &end, 10);
    if (end == call.c_str() || have != nr) return false;
    if (fd == -1) return true;
    return strtoull(end, nullptr, 16) == static_cast<unsigned long long>(fd);
}

bool has_ended(pid_t pid) {
    std::string stat = read_text(proc(pid, "stat"));
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

bool catches(pid_t pid, int sig) {
    return has_bit(status_mask(pid, "SigCgt"), sig);
}

bool holds_pending(pid_t pid, int sig) {
    return has_bit(status_mask(pid, "SigPnd") | status_mask(pid, "ShdPnd"), sig);
}

bool has_file_open_in(pid_t pid, const std::string& dir) {
    std::string fds = proc(pid, "fd");
    DIR* d = opendir(fds.c_str());
    bool found = false;
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        char target[PATH_MAX];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strncmp(target, dir.c_str(), dir.size()) == 0 && target[dir.size()] == '/')
            found = true;
    }
    if (d) closedir(d);
    return found;
}

std::string describe_process(pid_t pid) {
    std::string stat = read_text(proc(pid, "stat"));
    size_t paren = stat.rfind(')');
    std::string state = paren == std::string::npos ? "gone" : stat.substr(paren + 2, 1);
    std::string call = read_text(proc(pid, "syscall"));
    if (!call.empty() && call.back() == '\n') call.pop_back();
    return "pid " + std::to_string(pid) + " state " + state + ", syscall [" + call + "]";
}

}  // namespace fsmtest
