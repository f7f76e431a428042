// SPDX-License-Identifier: ISC
/* Floor of a CGI request through a web server: a fixed short reply, nothing else. */
#include <unistd.h>

static const char reply[] = "Content-type: text/plain\nContent-length: 3\n\nOK\n";

int main(void) {
    return write(1, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
}
