// SPDX-License-Identifier: ISC
// A FastCGI responder for tests: starts a built program on a listening socket of its own, as a
// web server or a spawner does, and talks to it as the web server would.
#include "fastcgi_client.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace fsmtest {

namespace {

enum : unsigned char { kBegin = 1, kEnd = 3, kParams = 4, kStdin = 5, kStdout = 6 };
constexpr int kId = 1;

std::string record(unsigned char type, const std::string& content) {
    std::string r(8, '\0');
    r[0] = 1;
    r[1] = static_cast<char>(type);
    r[2] = 0, r[3] = kId;
    r[4] = static_cast<char>(content.size() >> 8), r[5] = static_cast<char>(content.size() & 0xff);
    return r + content;
}

void put_length(std::string& out, size_t n) {
    if (n < 128) {
        out += static_cast<char>(n);
        return;
    }
    out += static_cast<char>(0x80 | (n >> 24)), out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8), out += static_cast<char>(n);
}

bool write_all(int fd, const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool read_exact(int fd, char* to, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, to, n);
        if (got <= 0) return false;
        to += got, n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Responder::Responder(const std::vector<std::string>& argv, const std::string& cwd, bool start_now)
    : argv_(argv), cwd_(cwd) {
    signal(SIGPIPE, SIG_IGN);
    const char* tmp = getenv("TMPDIR");
    char dir[256];
    snprintf(dir, sizeof dir, "%s/fsm-fcgi.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(dir)) abort();
    socket_path_ = std::string(dir) + "/sock";
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    if (listening_ < 0 || bind(listening_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listening_, 16) != 0)
        abort();
    if (start_now) start();
}

void Responder::start() {
    std::vector<char*> args;
    for (const std::string& a : argv_)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(cwd_.c_str()) != 0 || dup2(listening_, 0) != 0) _exit(127);
        execve(args[0], args.data(), envp);
        _exit(127);
    }
    close(listening_);
    listening_ = -1;
}

Responder::~Responder() {
    if (connection_ >= 0) close(connection_);
    if (listening_ >= 0) close(listening_);
    if (pid_ > 0) stop(SIGKILL);
    unlink(socket_path_.c_str());
    rmdir(socket_path_.substr(0, socket_path_.rfind('/')).c_str());
}

void Responder::begin(const std::vector<std::string>& env) {
    if (connection_ >= 0) close(connection_);
    connection_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    // Room for a whole request of a few hundred kB before the responder reads.
    int room = 1 << 20;
    setsockopt(connection_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (connect(connection_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    std::string params;
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        put_length(params, eq), put_length(params, e.size() - eq - 1);
        params += e.substr(0, eq) + e.substr(eq + 1);
    }
    std::string head = record(kBegin, std::string("\0\1\0\0\0\0\0\0", 8));
    for (size_t at = 0; at < params.size(); at += 65535)
        head += record(kParams, params.substr(at, 65535));
    head += record(kParams, "");
    write_all(connection_, head);
}

void Responder::send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 65535)
        write_all(connection_, record(kStdin, bytes.substr(at, 65535)));
}

std::string Responder::reply() {
    write_all(connection_, record(kStdin, ""));
    std::string out;
    for (;;) {
        unsigned char h[8];
        if (!read_exact(connection_, reinterpret_cast<char*>(h), 8)) break;
        size_t length = (h[4] << 8) | h[5];
        std::string content(length + h[6], '\0');
        if (!read_exact(connection_, &content[0], content.size())) break;
        if (h[1] == kStdout) out += content.substr(0, length);
        if (h[1] == kEnd) {
            close(connection_);
            connection_ = -1;
            return out;
        }
    }
    close(connection_);
    connection_ = -1;
    return "<no reply>";
}

std::string Responder::request(const std::vector<std::string>& env, const std::string& body) {
    begin(env);
    send(body);
    return reply();
}

int Responder::stop(int sig) {
    int status = -1;
    if (pid_ <= 0) return status;
    if (sig) kill(pid_, sig);
    // A responder that does not stop within a minute is killed: the test
    // fails, it does not hang.
    for (int i = 0; i < 6000 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
}

std::vector<std::string> cgi_env(size_t body_length) {
    return {"CONTENT_LENGTH=" + std::to_string(body_length), "REQUEST_METHOD=POST",
            "GATEWAY_INTERFACE=CGI/1.1"};
}

}  // namespace fsmtest
