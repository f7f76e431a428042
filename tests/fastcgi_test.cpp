// SPDX-License-Identifier: ISC
// The programs as FastCGI responders: the same replies and files as in CGI mode, nothing of one
// request left for the next, a stop signal that lets the request in hand finish, and a responder
// killed mid-save that loses nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fastcgi_client.h"
#include "process.h"
#include "program.h"

namespace fsmtest {
namespace {

std::vector<std::string> env_of(const std::string& body) {
    return cgi_env(body.size());
}

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    char block[512];
    size_t n;
    while (f && (n = fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    if (f) fclose(f);
    return text;
}

int entries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (d && readdir(d))
        ++n;
    if (d) closedir(d);
    return n;
}

// Descriptors, working directory and peak memory of a running process.
struct Footprint {
    int fds = 0;
    std::string cwd;
    long peak_kib = 0;
};

// The responder is back to waiting for its next connection.
bool waiting_for_connection(pid_t pid) {
    return blocked_in(pid, SYS_epoll_pwait) || blocked_in(pid, SYS_ppoll);
}

// Awaits what a test needs of the responder before it goes on; a failure
// says what was awaited and what the responder was doing.
#define AWAIT(pid, what, condition)                                                               \
    do {                                                                                          \
        std::string seen_;                                                                        \
        ASSERT_TRUE(                                                                              \
            wait_until([&] { return condition; }, [&] { return describe_process(pid); }, &seen_)) \
            << "waited for " << (what) << ", have " << seen_;                                     \
    } while (0)

Footprint footprint(pid_t pid) {
    // The reply ends before the responder closes the connection: wait for
    // it to get back to waiting for the next one.
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return waiting_for_connection(pid); },
                           [&] { return describe_process(pid); }, &seen))
        << "waited for the responder to wait for a connection, have " << seen;
    Footprint f;
    std::string proc = "/proc/" + std::to_string(pid);
    f.fds = entries(proc + "/fd");
    char link[4096];
    ssize_t n = readlink((proc + "/cwd").c_str(), link, sizeof link);
    if (n > 0) f.cwd.assign(link, static_cast<size_t>(n));
    FILE* status = fopen((proc + "/status").c_str(), "r");
    char line[256];
    while (status && fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) f.peak_kib = atol(line + 6);
    }
    if (status) fclose(status);
    return f;
}

struct Step {
    const char* what;
    bool save;
    std::string body;
    bool with_length = true;
};

const std::string kLong(150, 'L');

// A sequence over one site: later steps see what earlier ones stored.
std::vector<Step> steps() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return {
        {"save new", true, body("memo", "pw", "first")},
        {"save, wrong password", true, body("memo", "other", "x")},
        {"replace", true, body("memo", "pw", "second\nline")},
        {"load", false, body("memo", "pw")},
        {"load, wrong password", false, body("memo", "nope")},
        {"load, missing", false, body("absent", "pw")},
        {"save, no CONTENT_LENGTH", true, body("x", "pw", "c"), false},
        {"save all byte values", true, body("bytes", "b", bytes)},
        {"load all byte values", false, body("bytes", "b")},
        {"save, overlong name and password", true, kLong + "\n" + kLong + "\ncontent"},
        {"load, overlong name and password", false, kLong + "\n" + kLong + "\n"},
        {"save 300 kB", true, body("big", "pw", std::string(300000, 'b'))},
        {"load 300 kB", false, body("big", "pw")},
        {"save, empty name", true, body("", "pw", "e")},
        {"load, empty body", false, ""},
    };
}

// A CONTENT_LENGTH that claims more than the body holds: the body ends at
// the end of the request's input.
TEST(FastCgi, RepliesAndFilesAreThoseOfCgiModeByteForByte) {
    Site cgi, fcgi;
    Responder save({FSMSAVE_PATH}, fcgi.docs());
    Responder load({FSMLOAD_PATH}, fcgi.cgi());
    std::vector<Step> all = steps();
    all.push_back({"save, body shorter than announced", true, body("memo", "pw", "cut")});
    for (const Step& s : all) {
        std::vector<std::string> env = env_of(s.body);
        if (std::string(s.what) == "save, body shorter than announced")
            env[0] = "CONTENT_LENGTH=" + std::to_string(s.body.size() + 10);
        // Without a length the modes differ on purpose (see the next test).
        if (!s.with_length) continue;
        Request r = s.save ? save_request(cgi, s.body) : load_request(cgi, s.body);
        r.env = env;
        std::string want = run(r).out;
        std::string have = (s.save ? save : load).request(env, s.body);
        EXPECT_EQ(have, want) << s.what << ": have " << show(have) << ", want " << show(want);
    }
    EXPECT_EQ(fcgi.files(), cgi.files());
    for (const std::string& f : cgi.files()) {
        if (f == "fsmsave") continue;
        EXPECT_EQ(fcgi.read(f), cgi.read(f)) << f;
    }
}

// A FastCGI body ends where its input stream ends: without a usable
// CONTENT_LENGTH (Caddy sends -1 for a chunked upload) the save stores the
// stream up to FSM_MAX_BODY; a number must match the stream exactly. Any
// refusal leaves the stored document byte for byte.
TEST(FastCgi, ContentIsTheStreamOrExactlyTheAnnouncedLength) {
    const std::string b = body("doc", "pw", "NEW\n");
    const std::string exact = std::to_string(b.size());
    const std::string over_limit = body("doc", "pw", std::string(4096, 'o'));
    struct Row {
        const char* length;  // nullptr: not set
        std::string body;
        std::string want_reply, want_file;
    } rows[] = {
        {nullptr, b, kOk, "pw\nNEW\n"},
        {"-1", b, kOk, "pw\nNEW\n"},
        {"", b, kOk, "pw\nNEW\n"},
        {"abc", b, kOk, "pw\nNEW\n"},
        {"5x", b, kOk, "pw\nNEW\n"},
        {"-1", "doc\npw\n", kOk, "pw\n"},
        {nullptr, "", kNoLength, "pw\nold"},  // a GET's empty stream stores nothing
        {exact.c_str(), b, kOk, "pw\nNEW\n"},
        {"0", b, kNoLength, "pw\nold"},
        {"3", b, kNoLength, "pw\nold"},
        {"9", b, kWriteFailed, "pw\nold"},   // the stream goes on past the length
        {"40", b, kWriteFailed, "pw\nold"},  // the stream ends before it
        {"2147483648", b, kWriteFailed, "pw\nold"},
        {nullptr, over_limit, kWriteFailed, "pw\nold"},  // more than FSM_MAX_BODY=2048
        {"-1", over_limit, kWriteFailed, "pw\nold"},
    };
    Site site;
    Responder save({"/usr/bin/env", "FSM_MAX_BODY=2048", FSMSAVE_PATH}, site.docs());
    for (const Row& row : rows) {
        site.write("doc.fsm", "pw\nold");
        std::vector<std::string> env = env_of(row.body);
        if (row.length)
            env[0] = std::string("CONTENT_LENGTH=") + row.length;
        else
            env.erase(env.begin());
        std::string what = std::string(row.length ? row.length : "(not set)") + ", " +
                           std::to_string(row.body.size()) + " bytes";
        std::string have = save.request(env, row.body);
        EXPECT_EQ(have, reply(row.want_reply))
            << what << ": have " << show(have) << ", want " << show(reply(row.want_reply));
        std::string file = site.read("doc.fsm");
        EXPECT_EQ(file, row.want_file)
            << what << ": have " << show(file) << ", want " << show(row.want_file);
        EXPECT_EQ(site.files(), one("doc.fsm")) << what;
    }
}

// A pause is no stop: a responder stopped and continued again and again, a
// request between each pause, goes on serving.
TEST(FastCgi, APauseDoesNotEndTheResponder) {
    Site site;
    Responder save({FSMSAVE_PATH}, site.docs());
    auto state = [&] {
        std::string stat = read_text("/proc/" + std::to_string(save.pid()) + "/stat");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
    };
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(kill(save.pid(), SIGSTOP), 0);
        AWAIT(save.pid(), "the responder to stop", state() == 'T');
        ASSERT_EQ(kill(save.pid(), SIGCONT), 0);
        std::string b = body("doc", "pw", std::to_string(i));
        std::string have = save.request(env_of(b), b);
        ASSERT_EQ(have, reply(kOk)) << "after pause " << i << ": have " << show(have);
    }
    EXPECT_EQ(site.read("doc.fsm"), "pw\n99");
    int status = save.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Many requests, failures included, on one responder of each program: its
// descriptors, working directory and locks stay as they were, and its peak
// memory stays small.
TEST(FastCgi, NothingOfARequestSurvivesIntoTheNext) {
    Site site;
    Responder save({FSMSAVE_PATH}, site.docs());
    Responder load({FSMLOAD_PATH}, site.cgi());
    std::vector<Step> all = steps();
    for (const Step& s : all) {
        std::vector<std::string> env = env_of(s.body);
        if (!s.with_length) env.erase(env.begin());
        (s.save ? save : load).request(env, s.body);
    }
    Footprint save_before = footprint(save.pid()), load_before = footprint(load.pid());
    for (int round = 0; round < 100; ++round) {
        for (const Step& s : all) {
            std::vector<std::string> env = env_of(s.body);
            if (!s.with_length) env.erase(env.begin());
            (s.save ? save : load).request(env, s.body);
        }
    }
    for (auto [name, pid, before] : {std::make_tuple("fsmsave", save.pid(), save_before),
                                     std::make_tuple("fsmload", load.pid(), load_before)}) {
        Footprint after = footprint(pid);
        EXPECT_EQ(after.fds, before.fds) << name << ": open descriptors";
        EXPECT_EQ(after.cwd, before.cwd) << name << ": working directory";
#ifndef FSM_SANITIZED  // the sanitizers' shadow memory is no figure of the program's own
        EXPECT_LE(after.peak_kib, 4096) << name << ": have " << after.peak_kib << " KiB peak";
#endif
    }
    // No lock is left on a document: another process takes it at once.
    int fd = open((site.docs() + "/memo.fsm").c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0) << "memo.fsm is still locked";
    close(fd);
    EXPECT_EQ(load.request(env_of(body("memo", "pw")), body("memo", "pw")),
              reply("OK\nsecond\nline"));
}

// SIGTERM (and the other stop signals) while a save streams in: the save
// finishes and is answered, then the responder exits with status 0. Idle,
// it exits at once.
TEST(FastCgi, AStopSignalLetsTheRequestInHandFinish) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Site site;
        site.write("doc.fsm", "pw\nold");
        Responder save({FSMSAVE_PATH}, site.docs());
        std::string content(200000, 'n');
        std::string b = body("doc", "pw", content);
        save.begin(env_of(b));
        save.send(b.substr(0, 1000));
        // In hand: the responder took the connection and reads from it.
        AWAIT(save.pid(), "the save to take the request",
              blocked_in(save.pid(), SYS_read) && !blocked_in(save.pid(), SYS_read, 0));
        kill(save.pid(), sig);
        AWAIT(save.pid(), std::string("the responder to hold ") + strsignal(sig),
              holds_pending(save.pid(), sig));
        save.send(b.substr(1000));
        EXPECT_EQ(save.reply(), reply(kOk)) << strsignal(sig);
        int status = save.stop(0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << strsignal(sig) << ": have wait status " << status << ", want exit 0";
        EXPECT_EQ(site.read("doc.fsm"), "pw\n" + content) << strsignal(sig);
        EXPECT_EQ(site.files(), one("doc.fsm")) << strsignal(sig);
    }
    Site site;
    Responder idle({FSMLOAD_PATH}, site.cgi());
    AWAIT(idle.pid(), "the responder to wait for a connection", waiting_for_connection(idle.pid()));
    int status = idle.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "idle: wait status " << status;
}

// A responder killed while a replace streams in gives no reply; the old
// document stays whole and nothing else is left.
TEST(FastCgi, AResponderKilledMidSaveLosesNothing) {
    Site site;
    site.write("doc.fsm", "pw\nold");
    Responder save({FSMSAVE_PATH}, site.docs());
    std::string b = body("doc", "pw", std::string(300000, 'n'));
    save.begin(env_of(b));
    save.send(b.substr(0, 150000));
    AWAIT(save.pid(), "the save to write its new file", has_file_open_in(save.pid(), site.docs()));
    save.stop(SIGKILL);
    EXPECT_EQ(save.reply(), "<no reply>");
    EXPECT_EQ(site.read("doc.fsm"), "pw\nold");
    EXPECT_EQ(site.files(), one("doc.fsm"));
}

}  // namespace
}  // namespace fsmtest
