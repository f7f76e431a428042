// SPDX-License-Identifier: ISC
/*
 * Floors of the FastCGI responders: the least a libfcgi responder can do for
 * fsm's requests, run by the same server set-up in place of the programs.
 * Installed as fsmsave (its name decides) it stores each request's body
 * durably as fsmsave does, without its reading, checks and lock: an unnamed
 * new file, linked under a temporary name, fsync (synced before it has a
 * name, its link count on disk would stay 0 on ext4 without a journal),
 * renamed into place, fsync the directory, then fsmsave's short reply; the
 * file is floor<QUERY_STRING>.fsm (letters and digits only), so concurrent
 * saves write different files, as fsmsave's do. Installed under any other
 * name it sends ../fsm/floor<QUERY_STRING>.fsm (what the floor stored for
 * that query; floorbench.fsm without one) back after an "OK" header, as
 * fsmload does. With FSM_DOCUMENTS set, both use that directory instead.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char ok[] = "Content-type: text/plain\nContent-length: 3\n\nOK\n";
static const char failed[] = "Content-type: text/plain\nContent-length: 17\n\nSchreib - Fehler\n";

/* floor<QUERY_STRING>.fsm (letters and digits only) into name; for none, fallback. */
static void file_name(FCGX_Request* r, char (*name)[80], const char* fallback) {
    const char* q = FCGX_GetParam("QUERY_STRING", r->envp);
    if (!q || !*q) q = fallback;
    strcpy(*name, "floor");
    size_t at = strlen(*name);
    for (; *q && at < 60; ++q)
        if (isalnum((unsigned char)*q)) (*name)[at++] = *q;
    strcpy(*name + at, ".fsm");
}

static int save(FCGX_Request* r, int dir) {
    char name[80], tmp[96];
    file_name(r, &name, "");
    snprintf(tmp, sizeof tmp, "%s.%d.tmp", name, (int)getpid());
    int fd = open(".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    char block[64 * 1024], self[64];
    int n, bad = 0;
    while ((n = FCGX_GetStr(block, sizeof block, r->in)) > 0)
        if (write(fd, block, (size_t)n) != n) bad = 1;
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    unlink(tmp);
    if (bad || linkat(AT_FDCWD, self, AT_FDCWD, tmp, AT_SYMLINK_FOLLOW) != 0 || fsync(fd) != 0 ||
        close(fd) != 0 || rename(tmp, name) != 0 || fsync(dir) != 0)
        return -1;
    return 0;
}

static int load(FCGX_Request* r, const char* documents) {
    char name[80], path[4200];
    file_name(r, &name, "bench");
    snprintf(path, sizeof path, "%s/%s", documents ? documents : "../fsm", name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    char block[64 * 1024];
    int n = snprintf(block, sizeof block, "Content-type: text/plain\nContent-length: %lld\n\nOK\n",
                     (long long)st.st_size + 3);
    FCGX_PutStr(block, n, r->out);
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0)
        FCGX_PutStr(block, (int)got, r->out);
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    (void)argc;
    const char* base = strrchr(argv[0], '/');
    int saving = strcmp(base ? base + 1 : argv[0], "fsmsave") == 0;
    const char* documents = getenv("FSM_DOCUMENTS");
    if (documents && !*documents) documents = NULL;
    if (saving && documents && chdir(documents) != 0) return 1;
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FCGX_Request r;
    if (dir < 0 || FCGX_Init() != 0 || FCGX_InitRequest(&r, 0, 0) != 0) return 1;
    while (FCGX_Accept_r(&r) >= 0) {
        if (saving) {
            const char* reply = save(&r, dir) == 0 ? ok : failed;
            FCGX_PutStr(reply, (int)strlen(reply), r.out);
        } else if (load(&r, documents) != 0) {
            FCGX_PutS("Content-type: text/plain\nContent-length: 15\n\nDatei - Fehler\n", r.out);
        }
        FCGX_Finish_r(&r);
    }
    return 0;
}
