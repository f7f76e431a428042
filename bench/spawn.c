// SPDX-License-Identifier: ISC
/*
 * The benchmark's process starter. A child's ru_maxrss counts the memory of
 * the process it was forked from until its exec, so the driver, which is
 * large, starts every measured process through this small static helper.
 *
 * It serves one request at a time on file descriptor 3, a SOCK_SEQPACKET
 * socket: the message is "cwd\0arg0\0...\0\0env0\0...\0\0" with the child's
 * standard input and output as SCM_RIGHTS; the answer is a struct outcome
 * after the child has exited. Standard error of the child is /dev/null.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct outcome {
    int64_t start_ns; /* before fork */
    int64_t end_ns;   /* after wait4 */
    int64_t maxrss_kib;
    int32_t status; /* wait status, or -1 when the child could not start */
    int32_t pad;
};

static char message[64 * 1024];
static char* args[512];
static char* envs[512];

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Splits n strings from p into list (NULL-terminated) up to an empty string. */
static char* split(char* p, char* end, char** list, int room) {
    int n = 0;
    while (p < end && *p && n < room - 1) {
        list[n++] = p;
        p += strlen(p) + 1;
    }
    list[n] = NULL;
    return p + 1;
}

int main(void) {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (;;) {
        char control[CMSG_SPACE(2 * sizeof(int))];
        struct iovec iov = {message, sizeof message - 1};
        struct msghdr msg = {0};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(3, &msg, MSG_CMSG_CLOEXEC);
        if (n <= 0) return 0;
        message[n] = '\0';
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(2 * sizeof(int))) return 1;
        int fds[2];
        memcpy(fds, CMSG_DATA(c), sizeof fds);

        char* end = message + n;
        char* cwd = message;
        char* p = split(cwd + strlen(cwd) + 1, end, args, 512);
        split(p, end, envs, 512);

        struct outcome out = {0};
        struct rusage ru;
        out.start_ns = now_ns();
        pid_t pid = fork();
        if (pid == 0) {
            if (dup2(fds[0], 0) < 0 || dup2(fds[1], 1) < 0 || dup2(devnull, 2) < 0 ||
                chdir(cwd) != 0)
                _exit(127);
            execve(args[0], args, envs);
            _exit(127);
        }
        close(fds[0]);
        close(fds[1]);
        if (pid < 0 || wait4(pid, &out.status, 0, &ru) != pid) {
            out.status = -1;
        } else {
            out.end_ns = now_ns();
            out.maxrss_kib = ru.ru_maxrss;
        }
        if (send(3, &out, sizeof out, 0) != (ssize_t)sizeof out) return 1;
    }
}
