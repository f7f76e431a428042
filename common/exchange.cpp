// SPDX-License-Identifier: ISC
// One request's exchange with the web server: its environment, where its body is read from and
// where its reply goes. A CGI process uses its standard streams; the FastCGI loop hands over
// the streams of the request it accepted.
#include "exchange.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "copy.h"

namespace fsm {

const char* find_setting(char** envp, const char* name) {
    size_t n = strlen(name);
    for (char** e = envp; e && *e; ++e) {
        if (strncmp(*e, name, n) == 0) return *e + n;
    }
    char bare[64] = {};
    if (n < 2 || n > sizeof bare) return nullptr;
    memcpy(bare, name, n - 1);  // without its "="
    return getenv(bare);
}

Source fd_source(int fd) {
    Source s;
    s.fd = fd;
    return s;
}

ssize_t source_read(const Source& from, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = from.read ? from.read(from.context, buffer, size) : read(from.fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool sink_write(const Sink& to, struct iovec* pieces, int count) {
    return to.write ? to.write(to.context, pieces, count) : write_pieces(to.fd, pieces, count);
}

bool sink_send_file(const Sink& to, int from, uint64_t count) {
    if (to.send_file) return to.send_file(to.context, from, count);
    return copy_bytes(from, to.fd, count) == Copy::kDone;
}

Exchange cgi_exchange(char** envp) {
    Exchange x;
    x.envp = envp;
    x.body = fd_source(STDIN_FILENO);
    x.reply.fd = STDOUT_FILENO;
    return x;
}

}  // namespace fsm
