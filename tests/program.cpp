// SPDX-License-Identifier: ISC
// Runs a built fsm program as a web server would: environment, working directory, body on stdin.
#include "program.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "process.h"

namespace fsmtest {

const char kOk[] = "OK\n";
const char kNoLength[] = "CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n";
const char kWriteFailed[] = "Schreib - Fehler\n";
const char kFileFailed[] = "Datei - Fehler\n";
const char kRefused[] = "Datei vorhanden / falsches Passwort\n";
const char kWrongPassword[] = "Passwort - Fehler\n";
const char kConflict[] = "Konflikt - inzwischen anders gespeichert\n";
const char kUnknownVersion[] = "Version - Fehler\n";
const char kBadRequest[] = "Anfrage - Fehler\n";
const char kVersionsDropped[] = "OK\nVersionen verworfen\n";

bool Result::exited_zero() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh temporary directory under TMPDIR that every user may search.
static std::string temporary_directory(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(&dir[0])) abort();
    chmod(dir.c_str(), 0755);
    return dir;
}

// The build directory may lie where user nobody cannot go (a home directory
// of mode 0700): runs as nobody get a copy of the program in a directory of
// their own, made once per test process and removed when it exits.
static std::string reachable_copy(const std::string& program) {
    static std::string dir;
    if (dir.empty()) {
        dir = temporary_directory("fsmtest-programs");
        atexit([] {
            std::string command = "rm -rf '" + dir + "'";
            if (system(command.c_str()) != 0) perror("rm");
        });
    }
    std::string copy = dir + "/" + program.substr(program.rfind('/') + 1);
    if (access(copy.c_str(), X_OK) != 0) {
        std::string command = "cp '" + program + "' '" + copy + "' && chmod 0755 '" + copy + "'";
        if (system(command.c_str()) != 0) abort();
    }
    return copy;
}

Result run(const Request& request) {
    signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the test
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
    std::vector<char*> env;
    for (const std::string& e : request.env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    std::string program = request.program;
    uid_t nobody = 0;
    gid_t nogroup = 0;
    if (request.as_nobody && geteuid() == 0) {
        struct passwd* pw = getpwnam("nobody");
        nobody = pw ? pw->pw_uid : 65534;
        nogroup = pw ? pw->pw_gid : 65534;
        program = reachable_copy(program);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(request.cwd.c_str()) != 0) _exit(127);
        signal(SIGXFSZ, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        struct rlimit limit = {request.file_size_limit, request.file_size_limit};
        if (request.file_size_limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
        if (nobody && (setgroups(0, nullptr) || setgid(nogroup) || setuid(nobody))) _exit(126);
        execve(argv[0], argv, env.data());
        _exit(127);
    }
    // The read end stays open here, so that what the program left unread of
    // the body can be counted once it is gone.
    close(out[1]);
    close(err[1]);

    Result result;
    const std::string& body = request.body;
    size_t sent = 0;
    size_t stop = std::min(request.kill_after, body.size());
    bool killed = false;
    int to = in[1];
    bool keep = request.kill_after != std::string::npos || request.hold_input;
    if (stop == 0 && !keep) close(to), to = -1;
    // A program that waits for the end of an input held open gets a minute.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    int open_outputs = 2;
    while (open_outputs > 0) {
        struct pollfd fds[3] = {{out[0], POLLIN, 0},
                                {err[0], POLLIN, 0},
                                {to >= 0 && sent < stop ? to : -1, POLLOUT, 0}};
        if (request.kill_after != std::string::npos && sent >= stop && !killed) {
            // Once the program has taken all it was given and waits for more.
            wait_until([&] { return blocked_in(pid, SYS_read, 0) || has_ended(pid); });
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 3, request.hold_input ? 1000 : -1) == 0 &&
            std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            result.out += "<no reply while the input stayed open>";
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            size_t until = sent < request.pause_after ? std::min(stop, request.pause_after) : stop;
            ssize_t n = sent < until ? write(to, body.data() + sent, until - sent) : 0;
            if (n > 0) sent += static_cast<size_t>(n);
            if (n > 0 && sent == request.pause_after && request.at_pause) {
                // Let the program take what it has, then wait for the go.
                wait_until([&] { return blocked_in(pid, SYS_read, 0) || has_ended(pid); });
                request.at_pause();
            }
            if (n < 0 || (sent >= stop && !keep)) {
                close(to);
                to = -1;
            }
        }
    }
    if (to >= 0) close(to);
    waitpid(pid, &result.status, 0);
    int queued = 0;
    ioctl(in[0], FIONREAD, &queued);
    result.unread = body.size() - sent + static_cast<size_t>(queued);
    close(in[0]);
    return result;
}

Site::Site() {
    root_ = temporary_directory("fsmtest");
    mkdir(docs().c_str(), 0777);
    mkdir(cgi().c_str(), 0777);
    // Runs as user nobody must be able to reach and write the documents.
    chmod(docs().c_str(), 0777);
}

Site::~Site() {
    std::string command = "rm -rf '" + root_ + "'";
    if (system(command.c_str()) != 0) perror("rm");
}

std::vector<std::string> Site::files() const {
    std::vector<std::string> names;
    DIR* dir = opendir(docs().c_str());
    if (!dir) return names;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        const std::string suffix = ".fsm.versions";
        bool versions = name.size() > suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (name != "." && name != ".." && !versions) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Site::versions(const std::string& document) const {
    std::vector<std::string> names;
    DIR* dir = opendir((docs() + "/" + document + ".versions").c_str());
    if (!dir) return names;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

std::string Site::read(const std::string& file) const {
    int fd = open((docs() + "/" + file).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return "<absent>";
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "<not a file>";
    }
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

void Site::write(const std::string& file, const std::string& bytes) const {
    int fd = open((docs() + "/" + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        abort();
    }
    close(fd);
}

std::string body(const std::string& name, const std::string& password, const std::string& content) {
    return name + "\n" + password + "\n" + content;
}

// A POST as a web server hands it to a CGI program.
static Request post(const char* program, const std::string& cwd, const std::string& body) {
    Request r;
    r.program = program;
    r.cwd = cwd;
    r.env = {"CONTENT_LENGTH=" + std::to_string(body.size()), "GATEWAY_INTERFACE=CGI/1.1",
             "REQUEST_METHOD=POST"};
    r.body = body;
    return r;
}

Request save_request(const Site& site, const std::string& body) {
    return post(FSMSAVE_PATH, site.docs(), body);
}

Request load_request(const Site& site, const std::string& body) {
    return post(FSMLOAD_PATH, site.cgi(), body);
}

Request manage_request(const Site& site, const std::string& body) {
    return post(FSMMANAGE_PATH, site.docs(), body);
}

Request save_cut_short(const Site& site, const std::string& body) {
    Request r = save_request(site, body);
    r.env[0] = "CONTENT_LENGTH=" + std::to_string(body.size() + 10);
    return r;
}

Request save_on_full_disk(const Site& site, const std::string& body) {
    Request r = save_request(site, body);
    r.file_size_limit = 4096;
    return r;
}

Request save_killed_half_way(const Site& site, const std::string& body) {
    Request r = save_request(site, body);
    r.kill_after = body.size() / 2;
    return r;
}

std::string reply(const std::string& body) {
    return "Content-type: text/plain\nContent-length: " + std::to_string(body.size()) + "\n\n" +
           body;
}

std::string show(const std::string& bytes) {
    std::string s = "\"";
    for (unsigned char c : bytes) {
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\\' || c == '"') {
            s += '\\', s += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        } else {
            s += static_cast<char>(c);
        }
        if (s.size() > 400) return s + "...\" (" + std::to_string(bytes.size()) + " bytes)";
    }
    return s + "\"";
}

}  // namespace fsmtest
