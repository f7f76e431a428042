// SPDX-License-Identifier: ISC
/*
 * Floor of a durable save: standard input into a new file, fsync, rename into
 * place, fsync the directory, then the same short reply fsmsave gives.
 * Usage: floor-save [name]   (in the working directory). As a CGI program it
 * has no arguments and saves to floor<QUERY_STRING>.fsm (letters and digits
 * only), so concurrent saves write different files, as fsmsave's do.
 * Built with -DKEEP_VERSION it is the floor of a durable replace that keeps
 * what it replaces, as fsmsave does by default: before the rename the old
 * file is linked into NAME.versions/ (made once) under one of ten names, the
 * one there before removed, and that directory synced. No listing, no lock,
 * no look at the old file: only the names a kept version costs.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char reply[] = "Content-type: text/plain\nContent-length: 3\n\nOK\n";

static int copy_in(int to) {
    static char block[256 * 1024];
    for (;;) {
        ssize_t n = splice(0, NULL, to, NULL, 1 << 30, SPLICE_F_MOVE);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EINVAL) break; /* standard input is no pipe */
        return -1;
    }
    for (;;) {
        ssize_t n = read(0, block, sizeof block);
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, block + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return -1;
            done += w;
        }
    }
}

/* "floor" + QUERY_STRING + ".fsm" when that is 1 to 64 letters and digits, else floor.fsm. */
static const char* cgi_name(char* out, size_t room) {
    const char* q = getenv("QUERY_STRING");
    size_t n = q ? strlen(q) : 0;
    if (n == 0 || n > 64 || n + 10 > room) return "floor.fsm";
    for (size_t i = 0; i < n; i++) {
        if (!isalnum((unsigned char)q[i])) return "floor.fsm";
    }
    snprintf(out, room, "floor%s.fsm", q);
    return out;
}

#ifdef KEEP_VERSION
/* Links name into name.versions/ (made by the first save) as K, K from the
 * pid, in place of the K there before, and syncs that directory; by the open
 * directory, as fsmsave does, so no walk passes through it again. */
static int keep_version(const char* name) {
    char dir[256], k[8];
    snprintf(dir, sizeof dir, "%s.versions", name);
    snprintf(k, sizeof k, "%ld", (long)getpid() % 10);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mkdir(dir, 0700) == 0)
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (unlinkat(fd, k, 0) != 0 && errno != ENOENT) return -1;
    if (linkat(AT_FDCWD, name, fd, k, 0) != 0 && errno != ENOENT && errno != EEXIST) return -1;
    if (fsync(fd) != 0 || close(fd) != 0) return -1;
    return 0;
}
#endif

int main(int argc, char** argv) {
    char named[80];
    const char* name = argc > 1 ? argv[1] : cgi_name(named, sizeof named);
    char tmp[256];
    /* The pid keeps concurrent saves (under a web server) apart. */
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", name, (long)getpid());
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || copy_in(fd) != 0 || fsync(fd) != 0 || close(fd) != 0) return 1;
#ifdef KEEP_VERSION
    if (keep_version(name) != 0) return 1;
#endif
    if (rename(tmp, name) != 0) return 1;
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) return 1;
    if (write(1, reply, sizeof reply - 1) != (ssize_t)(sizeof reply - 1)) return 1;
    return 0;
}
