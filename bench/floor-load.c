// SPDX-License-Identifier: ISC
/*
 * Floor of a load: the named file to standard output by sendfile, nothing else.
 * Usage: floor-load file
 */
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    for (;;) {
        ssize_t n = sendfile(1, fd, NULL, 1 << 30);
        if (n == 0) return 0;
        if (n < 0) return 1;
    }
}
