// SPDX-License-Identifier: ISC
// FastCGI mode: a program started with a listening socket as standard input answers the
// requests of that socket one after the other, each through the same request path as in CGI mode.
#include "fastcgi.h"

#include <errno.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "copy.h"
#include "reply.h"

namespace fsm {

namespace {

// The signals that stop a responder. They are held all the time and taken
// from a signalfd only while waiting for the next request, so one that comes
// while a request is in hand ends the loop once that request is answered.
void stop_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGUSR1);  // what FastCGI process managers send for a graceful stop
}

ssize_t read_body(void* context, void* buffer, size_t size) {
    FCGX_Stream* in = static_cast<FCGX_Stream*>(context);
    int want = size < INT_MAX ? static_cast<int>(size) : INT_MAX;
    int n = FCGX_GetStr(static_cast<char*>(buffer), want, in);
    if (n == 0 && FCGX_GetError(in) != 0) {
        // The stream failed; errno may still hold what the library's read
        // met, and an EINTR there must not look like a read to retry.
        errno = EIO;
        return -1;
    }
    return n;
}

bool put(FCGX_Stream* out, const char* data, size_t size) {
    while (size > 0) {
        int n = size < INT_MAX ? static_cast<int>(size) : INT_MAX;
        if (FCGX_PutStr(data, n, out) != n) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_reply_pieces(void* context, struct iovec* pieces, int count) {
    FCGX_Stream* out = static_cast<FCGX_Request*>(context)->out;
    for (int i = 0; i < count; ++i) {
        if (!put(out, static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len))
            return false;
    }
    return true;
}

// A record's header: version 1, type, request id, content length (both
// big-endian, 16 bits), padding length, a reserved byte. Type 6 is standard
// output. (The library's own fastcgi.h is shadowed by this unit's name.)
constexpr size_t kRecordHeader = 8;
constexpr unsigned char kVersion1 = 1, kStdout = 6;
// The largest record content that needs no padding: a multiple of 8 below
// the protocol's 65535.
constexpr size_t kRecordContent = 65528;

// A document's bytes go in records of kRecordContent bytes, each its 8-byte
// header written and its content moved by kernel copy from the file, rather
// than through the library's 8 KiB buffer one record and one write at a time.
bool send_file(void* context, int from, uint64_t count) {
    FCGX_Request* request = static_cast<FCGX_Request*>(context);
    if (FCGX_FFlush(request->out) != 0) return false;  // what is buffered goes first
    int to = request->ipcFd;
    while (count > 0) {
        size_t size = count < kRecordContent ? static_cast<size_t>(count) : kRecordContent;
        unsigned char header[kRecordHeader] = {
            kVersion1,
            kStdout,
            static_cast<unsigned char>(request->requestId >> 8),
            static_cast<unsigned char>(request->requestId & 0xff),
            static_cast<unsigned char>(size >> 8),
            static_cast<unsigned char>(size & 0xff),
            0,
            0};
        if (!write_all(to, header, sizeof header) || copy_bytes(from, to, size) != Copy::kDone) {
            // A record cut short would make the rest of the reply look like
            // its content: end the connection, so the server reports an error.
            shutdown(to, SHUT_RDWR);
            return false;
        }
        count -= size;
    }
    return true;
}

// Reads what is left of the body, so the server has sent it all before the
// reply ends and the connection closes.
void drop_rest_of_body(FCGX_Stream* in) {
    char block[8192];
    while (FCGX_GetStr(block, sizeof block, in) > 0) {
    }
}

}  // namespace

bool fastcgi_listening() {
    // A listening socket has no peer; a pipe, a file or a terminal is no socket.
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    return getpeername(STDIN_FILENO, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0 &&
           errno == ENOTCONN;
}

int fastcgi_serve(void (*answer)(const Exchange& request)) {
    sigset_t stop;
    stop_signals(&stop);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
    int stopped = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stopped < 0) return 1;
    // Responders share the socket: a connection another one took must not
    // leave this one waiting in accept(2), where no stop signal reaches it.
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return 1;

    // A new connection wakes one of the responders waiting on the socket,
    // not all of them (EPOLLEXCLUSIVE): with a pool per core, waking the
    // whole pool for every request cost a third of a small load's time.
    int waiter = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event connection = {};
    connection.events = EPOLLIN | EPOLLEXCLUSIVE;
    connection.data.fd = STDIN_FILENO;
    struct epoll_event signal = {};
    signal.events = EPOLLIN;
    signal.data.fd = stopped;
    if (waiter < 0 || epoll_ctl(waiter, EPOLL_CTL_ADD, STDIN_FILENO, &connection) != 0 ||
        epoll_ctl(waiter, EPOLL_CTL_ADD, stopped, &signal) != 0)
        return 1;

    if (FCGX_Init() != 0) return 1;
    FCGX_Request request;
    if (FCGX_InitRequest(&request, STDIN_FILENO, 0) != 0) return 1;
    for (;;) {
        // The next request comes on a new connection, or on the one the
        // server asked to keep (FCGI_KEEP_CONN), which the library still holds.
        int ready;
        bool stop_now;
        if (request.ipcFd >= 0) {
            struct pollfd waits[2] = {{request.ipcFd, POLLIN, 0}, {stopped, POLLIN, 0}};
            ready = ppoll(waits, 2, nullptr, nullptr);
            stop_now = ready > 0 && waits[1].revents != 0;
        } else {
            struct epoll_event event = {};
            ready = epoll_pwait(waiter, &event, 1, -1, nullptr);
            stop_now = ready > 0 && event.data.fd == stopped;
        }
        if (stop_now) return 0;  // a stop signal, between requests
        // A pause (SIGSTOP and SIGCONT: a debugger, a frozen cgroup) ends
        // the wait with EINTR; only a stop signal ends the responder.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return 1;
        int accepted = FCGX_Accept_r(&request);
        if (accepted == -EAGAIN || accepted == -EWOULDBLOCK) continue;  // another responder took it
        if (accepted < 0) return 1;

        Exchange x;
        x.envp = request.envp;
        x.body.read = read_body;
        x.body.context = request.in;
        x.body_ends = true;
        x.reply.write = write_reply_pieces;
        x.reply.send_file = send_file;
        x.reply.context = &request;
        answer(x);
        drop_rest_of_body(request.in);
        FCGX_Finish_r(&request);
    }
}

}  // namespace fsm
