// SPDX-License-Identifier: ISC
// Faults at every step of a save, made with strace's syscall injection (the programs are static,
// so no preload shim can reach them): each step fails with EIO and with ENOSPC, and the program is
// killed at each step. Every run must end with the right reply and, in the documents directory,
// the old document whole (or nothing, for a new name) or the new one whole, and nothing else.
// A replace keeps the old document as a whole version or, before it is in place, at most
// a whole copy of it. A traced save also shows the order that makes a save durable. Each test runs
// fsmsave as a CGI program and as a FastCGI responder; a responder's steps are those after it
// accepted the request, its reply is what it writes on the accepted connection, and after a failure
// that did not kill it, it must go on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fastcgi_client.h"
#include "program.h"

namespace fsmtest {
namespace {

// The steps of a save that can fail; each occurrence in a clean run is one step. A responder's
// accept is traced only to find where its request begins.
const char kStepCalls[] =
    "openat,fchmod,write,writev,splice,sendfile,fsync,fdatasync,sync_file_range,fcntl,unlink,link,"
    "linkat,rename,renameat,renameat2,close,accept,accept4";

enum class Mode { kCgi, kFastCgi };
void PrintTo(Mode mode, std::ostream* out) {
    *out << (mode == Mode::kCgi ? "CGI program" : "FastCGI responder");
}

struct Call {
    std::string name;  // the syscall
    std::string text;  // the whole line strace wrote
    int nth = 0;       // 1 for its first occurrence in the run, as strace's when= counts
};

struct Traced {
    std::string out;  // the reply; empty when there was none
    std::string err;
    int status = -1;
    std::vector<Call> calls;  // a responder's: those after its accept
    std::string reply_fd;     // where the reply goes: "1", or the accepted connection
    std::string next;         // the reply to a responder's second request
};

std::string read_fd(int fd) {
    std::string s;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

std::vector<Call> parse_trace(const std::string& trace) {
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(at, end - at);
        at = end + 1;
        // With -f every line starts with the process id.
        size_t start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos || line.compare(start, 3, "+++") == 0 ||
            line.compare(start, 3, "---") == 0)
            continue;
        size_t paren = line.find('(', start);
        if (paren == std::string::npos) continue;
        Call c;
        c.name = line.substr(start, paren - start);
        // A call strace has no name for (statmount before strace 6.8) passes every
        // filter and cannot be injected: it is no step of the traced ones.
        if (c.name.rfind("syscall_", 0) == 0) continue;
        c.text = line.substr(start);
        c.nth = ++seen[c.name];
        calls.push_back(c);
    }
    return calls;
}

std::vector<std::string> strace_argv(const std::string& trace_file,
                                     const std::vector<std::string>& strace_options,
                                     const char* program = FSMSAVE_PATH) {
    std::vector<std::string> args = {STRACE_PATH, "-qq", "-o", trace_file};
    args.insert(args.end(), strace_options.begin(), strace_options.end());
    args.push_back("--");
    args.push_back(program);
    return args;
}

// The descriptor a call returned, -1 if none.
int returned_fd(const Call& c) {
    size_t eq = c.text.rfind(") = ");
    return eq == std::string::npos ? -1 : atoi(c.text.c_str() + eq + 4);
}

// Reads the trace and, for a responder, keeps the calls after its first accept.
void take_trace(const std::string& trace_file, Mode mode, Traced& t) {
    t.reply_fd = "1";
    int fd = open(trace_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    t.calls = parse_trace(read_fd(fd));
    close(fd);
    unlink(trace_file.c_str());
    if (mode == Mode::kCgi) return;
    auto accepted = std::find_if(t.calls.begin(), t.calls.end(), [](const Call& c) {
        return c.name == "accept" || c.name == "accept4";
    });
    if (accepted == t.calls.end()) {
        ADD_FAILURE() << "the responder accepted no request";
        t.calls.clear();
        return;
    }
    t.reply_fd = std::to_string(returned_fd(*accepted));
    t.calls.erase(t.calls.begin(), accepted + 1);
    // The request ends where the responder closes its connection. What a
    // traced run shows after that is the responder's way out when it is
    // stopped (under ASan, LeakSanitizer's messages); a faulted run serves a
    // second request first, so the same occurrence of such a call would land
    // in that request.
    auto closed = std::find_if(t.calls.begin(), t.calls.end(), [&](const Call& c) {
        return c.name == "close" && c.text.compare(6, t.reply_fd.size() + 1, t.reply_fd + ")") == 0;
    });
    if (closed != t.calls.end()) t.calls.erase(closed + 1, t.calls.end());
}

// Runs fsmsave as a CGI program under strace in dir, the body waiting whole
// in a pipe (so the reads and writes split the same way in every run).
Traced traced_cgi(const std::string& dir, const std::string& body,
                  const std::vector<std::string>& strace_options) {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_GE(fcntl(in[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(body.size()));
    EXPECT_EQ(write(in[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(in[1]);
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    std::string trace_file = dir + "/../trace";

    std::vector<std::string> args = strace_argv(trace_file, strace_options);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {&length[0], path, nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execve(STRACE_PATH, argv.data(), envp);
        _exit(127);
    }
    close(in[0]);
    Traced t;
    waitpid(pid, &t.status, 0);
    t.out = read_fd(out);
    t.err = read_fd(err);
    close(out);
    close(err);
    take_trace(trace_file, Mode::kCgi, t);
    return t;
}

// The process strace runs: its only child.
pid_t traced_child(pid_t tracer) {
    std::string path =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    FILE* f = fopen(path.c_str(), "r");
    long child = 0;
    if (f) {
        if (fscanf(f, "%ld", &child) != 1) child = 0;
        fclose(f);
    }
    return static_cast<pid_t>(child);
}

// Stops a responder strace runs as a process manager stops it (SIGTERM to
// the responder itself: strace, killed, would leave it running) and returns
// strace's wait status.
int stop_traced(Responder& responder) {
    pid_t child = traced_child(responder.pid());
    if (child > 0) kill(child, SIGTERM);
    return responder.stop(0);
}

// Runs fsmsave as a FastCGI responder under strace in dir with the save
// waiting whole on its socket. When after is set (the fault did not kill it), after() is called
// and then next is sent as a second request on a new connection. The
// responder is then stopped as a process manager stops it (SIGTERM).
Traced traced_responder(const std::string& dir, const std::string& body,
                        const std::vector<std::string>& strace_options,
                        const std::function<void(const Traced&)>& after, const std::string& next) {
    std::string trace_file = dir + "/../trace";
    Traced t;
    {
        Responder responder(strace_argv(trace_file, strace_options), dir, false);
        responder.begin(cgi_env(body.size()));
        responder.send(body);
        responder.start();
        std::string out = responder.reply();
        t.out = out == "<no reply>" ? "" : out;
        pid_t child = traced_child(responder.pid());
        if (after && child > 0) {
            after(t);
            t.next = responder.request(cgi_env(next.size()), next);
        }
        t.status = stop_traced(responder);
    }
    take_trace(trace_file, Mode::kFastCgi, t);
    return t;
}

Traced traced_save(Mode mode, const std::string& dir, const std::string& body,
                   const std::vector<std::string>& strace_options) {
    if (mode == Mode::kCgi) return traced_cgi(dir, body, strace_options);
    return traced_responder(dir, body, strace_options, nullptr, "");
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// The call that puts the new version under "doc.fsm": a link or rename whose
// target is that name.
bool places_document(const Call& c) {
    return (c.name == "linkat" || c.name == "link" || c.name == "rename" || c.name == "renameat" ||
            c.name == "renameat2") &&
           (contains(c.text, ", \"doc.fsm\",") || contains(c.text, ", \"doc.fsm\")"));
}

std::string fd_argument(const Call& c) {
    size_t end = c.text.find_first_of(",)", c.name.size() + 1);
    return c.text.substr(c.name.size() + 1, end - c.name.size() - 1);
}

bool is_reply(const Call& c, const std::string& reply_fd) {
    return (c.name == "write" || c.name == "writev") && fd_argument(c) == reply_fd;
}

// What a clean save does, and where its steps lie.
struct Plan {
    std::vector<Call> calls;
    std::string reply_fd;
    size_t created = 0;  // the last call of creating the new file, before its first write
    size_t placed = 0;   // the call that puts it under the document's name
    size_t side = 0;     // the call that links it under its side name, if one does
    std::string doc_fd;  // the old document, open only to be read and locked
    std::vector<size_t> sys_closes;  // closing what the kernel says of the file system (/sys)
    size_t replied = 0;              // the first write of the reply
};

Plan plan_of(const Traced& t) {
    const std::vector<Call>& calls = t.calls;
    Plan p;
    std::string new_fd, sys_fd;
    p.calls = calls;
    p.reply_fd = t.reply_fd;
    p.replied = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.name == "openat" && (contains(c.text, "O_TMPFILE") || contains(c.text, "O_EXCL")) &&
            !contains(c.text, "= -1"))
            new_fd = std::to_string(returned_fd(c));
        if ((c.name == "write" || c.name == "writev") && fd_argument(c) == new_fd && p.created == 0)
            p.created = i - 1;
        if (places_document(c) && p.placed == 0) p.placed = i;
        if (c.name == "linkat" && contains(c.text, "\"doc.fsm.tmp\"") && p.side == 0) p.side = i;
        if (c.name == "openat" && contains(c.text, "\"doc.fsm\", O_RDWR") && p.doc_fd.empty())
            p.doc_fd = std::to_string(returned_fd(c));
        if (c.name == "openat" && contains(c.text, "\"/sys/") && !contains(c.text, "= -1"))
            sys_fd = std::to_string(returned_fd(c));
        if (c.name == "close" && !sys_fd.empty() && fd_argument(c) == sys_fd) {
            p.sys_closes.push_back(i);
            sys_fd.clear();
        }
        if (is_reply(c, p.reply_fd) && p.replied == calls.size()) p.replied = i;
    }
    return p;
}

// A failure of call i that loses nothing: closing the old document, which
// was only read, or removing a temporary name that is removed again later;
// opening or closing what the kernel says of the file system (whether ext4
// has a journal), which costs at most a sync more when it fails.
bool harmless(const Plan& p, size_t i) {
    const Call& c = p.calls[i];
    if (c.name == "close" && fd_argument(c) == p.doc_fd) return true;
    for (size_t at : p.sys_closes)
        if (at == i) return true;
    if (c.name == "openat" && contains(c.text, "\"/sys/")) return true;
    return c.name == "unlink" && i > p.placed;
}

enum class Inject { kEIO, kENOSPC, kKill };
const char* fault_name(Inject f) {
    return f == Inject::kEIO ? "EIO" : f == Inject::kENOSPC ? "ENOSPC" : "SIGKILL";
}

struct Want {
    std::string reply;  // empty: no reply at all
    bool new_version;   // the new version is in place, else the old one (or none)
    bool side_file;     // "doc.fsm.tmp" is left over (killed after its link, up to the rename)
};

Want want_after(const Plan& p, size_t i, Inject f, bool replace) {
    // A responder closing the connection after its reply: the reply is out.
    if (i > p.replied) return {reply(kOk), true, false};
    if (f == Inject::kKill)
        return {"", i > p.placed, replace && p.side > 0 && i > p.side && i <= p.placed};
    if (i == p.replied) return {"", true, false};
    if (harmless(p, i)) return {reply(kOk), true, false};
    if (i <= p.created) return {reply(kFileFailed), false, false};
    return {reply(kWriteFailed), i > p.placed, false};
}

struct Variant {
    const char* what;
    bool replace;
    size_t content_size;  // past 256 KiB the new file is written in several blocks
    bool no_tmpfile;      // a file system without O_TMPFILE: a named temporary file
};

const Variant kVariants[] = {
    {"new, small", false, 40, false},           {"new, large", false, 300000, false},
    {"replace, small", true, 40, false},        {"replace, large", true, 300000, false},
    {"new, no O_TMPFILE", false, 300000, true}, {"replace, no O_TMPFILE", true, 300000, true},
};

std::string content_of(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// The strace options that make the O_TMPFILE open fail as on a file system without it.
std::vector<std::string> without_tmpfile(const Plan& clean) {
    for (const Call& c : clean.calls) {
        if (c.name == "openat" && contains(c.text, "O_TMPFILE"))
            return {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(c.nth)};
    }
    ADD_FAILURE() << "no O_TMPFILE open in a clean save";
    return {};
}

std::string describe(const std::vector<std::string>& files) {
    std::string s;
    for (const std::string& f : files)
        s += (s.empty() ? "" : " ") + f;
    return "{" + s + "}";
}

class Fault : public ::testing::TestWithParam<Mode> {};

TEST_P(Fault, EveryStepOfASaveFailsOrIsKilledAndNothingIsLostTornOrLeftBehind) {
    const Mode mode = GetParam();
    const std::string old_doc = "pw\n" + content_of(5000, 'o');
    int cases = 0;
    for (const Variant& v : kVariants) {
        const std::string content = content_of(v.content_size, 'n');
        const std::string new_doc = "pw\n" + content;
        const std::string request = body("doc", "pw", content);
        auto fresh_site = [&](Site& site) {
            if (v.replace) site.write("doc.fsm", old_doc);
        };
        std::vector<std::string> base = {"-e", std::string("trace=") + kStepCalls};

        // A clean run, twice: the steps to fault, and proof that they repeat.
        Plan clean;
        {
            Site site;
            fresh_site(site);
            Traced first = traced_save(mode, site.docs(), request, base);
            ASSERT_EQ(first.out, reply(kOk)) << v.what << ": " << first.err;
            clean = plan_of(first);
            if (v.no_tmpfile) {
                std::vector<std::string> opts = base;
                for (const std::string& o : without_tmpfile(clean))
                    opts.push_back(o);
                Site again;
                fresh_site(again);
                Traced t = traced_save(mode, again.docs(), request, opts);
                ASSERT_EQ(t.out, reply(kOk)) << v.what;
                ASSERT_EQ(again.read("doc.fsm"), new_doc) << v.what;
                base = opts;
                clean = plan_of(t);
            }
            Site second;
            fresh_site(second);
            Traced t = traced_save(mode, second.docs(), request, base);
            std::vector<std::string> a, b;
            for (const Call& c : clean.calls)
                a.push_back(c.name);
            for (const Call& c : t.calls)
                b.push_back(c.name);
            ASSERT_EQ(a, b) << v.what << ": the steps of a save differ between two runs";
            ASSERT_GT(clean.placed, clean.created) << v.what;
        }

        for (size_t i = 0; i < clean.calls.size(); ++i) {
            const Call& step = clean.calls[i];
            for (Inject f : {Inject::kEIO, Inject::kENOSPC, Inject::kKill}) {
                // Without O_TMPFILE the opens are already injected; kills there leave
                // the named temporary file, which a later save removes only once it
                // is unlocked and 5 s unchanged (tests/cluster shows that).
                if (v.no_tmpfile && (step.name == "openat" || f == Inject::kKill)) continue;
                std::string what = std::string(v.what) + ": " + fault_name(f) + " at " + step.text;
                std::string inject = "inject=" + step.name + ":" +
                                     (f == Inject::kKill ? "signal=SIGKILL"
                                                         : std::string("error=") + fault_name(f)) +
                                     ":when=" + std::to_string(step.nth);
                std::vector<std::string> opts = base;
                opts.push_back("-e");
                opts.push_back(inject);
                Site site;
                fresh_site(site);
                Want want = want_after(clean, i, f, v.replace);
                ++cases;
                auto check = [&](const Traced& t) {
                    EXPECT_EQ(t.out, want.reply)
                        << what << ": have " << show(t.out) << ", want " << show(want.reply);
                    std::vector<std::string> files = site.files();
                    std::vector<std::string> want_files;
                    if (want.new_version || v.replace) want_files.push_back("doc.fsm");
                    if (want.side_file) want_files.push_back("doc.fsm.tmp");
                    EXPECT_EQ(files, want_files) << what << ": have " << describe(files)
                                                 << ", want " << describe(want_files);
                    std::string have_doc = site.read("doc.fsm");
                    std::string want_doc = want.new_version ? new_doc
                                           : v.replace      ? old_doc
                                                            : "<absent>";
                    EXPECT_TRUE(have_doc == want_doc)
                        << what << ": have " << show(have_doc.substr(0, 40)) << " ("
                        << have_doc.size() << " bytes), want " << show(want_doc.substr(0, 40))
                        << " (" << want_doc.size() << " bytes)";
                    // The replaced document is kept whole as version 1 once the new one
                    // is in place; before, at most a whole copy of the current one.
                    std::vector<std::string> versions = site.versions("doc.fsm");
                    bool kept = versions == one("1") && site.read("doc.fsm.versions/1") == old_doc;
                    if (want.new_version && v.replace) {
                        EXPECT_TRUE(kept) << what << ": versions " << describe(versions)
                                          << ", want {1} holding the old document";
                    } else {
                        EXPECT_TRUE(versions.empty() || kept)
                            << what << ": versions " << describe(versions)
                            << ", want none or {1} holding the old document";
                    }
                };
                if (mode == Mode::kCgi || f == Inject::kKill) {
                    check(traced_save(mode, site.docs(), request, opts));
                } else {
                    // The responder goes on: its next save of the document is whole.
                    Traced t = traced_responder(site.docs(), request, opts, check,
                                                body("doc", "pw", "again"));
                    EXPECT_EQ(t.next, reply(kOk))
                        << what << ", next request: have " << show(t.next);
                    EXPECT_EQ(site.files(), one("doc.fsm"))
                        << what << ", next request: have " << describe(site.files());
                    EXPECT_EQ(site.read("doc.fsm"), "pw\nagain") << what << ", next request";
                }

                if (want.side_file) {
                    // The next save of the document removes the leftover.
                    Traced next = traced_save(mode, site.docs(), body("doc", "pw", "next"), base);
                    EXPECT_EQ(next.out, reply(kOk)) << what << ", next save";
                    EXPECT_EQ(site.files(), std::vector<std::string>{"doc.fsm"})
                        << what << ", next save: have " << describe(site.files());
                    EXPECT_EQ(site.read("doc.fsm"), "pw\nnext") << what << ", next save";
                }
            }
        }
    }
    printf("fault cases run: %d\n", cases);
}

// A read of the request body that fails ends the save like a body that ends
// early: nothing is stored, under no name. A responder fails each of its reads
// of the connection in turn: one that fails in the request's parameters
// drops the connection unanswered, and the responder goes on serving.
TEST_P(Fault, AFailedReadOfTheRequestStoresNothing) {
    const Mode mode = GetParam();
    struct Row {
        const char* what;
        bool replace;
        size_t content_size;
    } rows[] = {{"new", false, 40}, {"replace", true, 40}, {"replace, large", true, 300000}};
    const std::vector<std::string> trace = {"-e", "trace=read,write,accept,accept4"};
    for (const Row& row : rows) {
        const std::string request = body("doc", "pw", content_of(row.content_size, 'r'));
        std::vector<int> reads = {1};
        if (mode == Mode::kFastCgi) {
            // The reads of the connection up to the reply; the first takes the
            // request's parameters.
            Site clean;
            if (row.replace) clean.write("doc.fsm", "pw\nold");
            reads.clear();
            Traced t = traced_save(mode, clean.docs(), request, trace);
            for (const Call& c : t.calls) {
                if (is_reply(c, t.reply_fd)) break;
                if (c.name == "read" && fd_argument(c) == t.reply_fd) reads.push_back(c.nth);
            }
            ASSERT_FALSE(reads.empty()) << row.what;
        }
        for (int nth : reads) {
            const std::string want =
                mode == Mode::kFastCgi && nth == reads[0] ? "" : reply(kWriteFailed);
            std::string what = std::string(row.what) + ", read " + std::to_string(nth);
            Site site;
            if (row.replace) site.write("doc.fsm", "pw\nold");
            std::vector<std::string> opts = trace;
            opts.push_back("-e");
            opts.push_back("inject=read:error=EIO:when=" + std::to_string(nth));
            auto check = [&](const Traced& t) {
                EXPECT_EQ(t.out, want)
                    << what << ": have " << show(t.out) << ", want " << show(want);
                std::vector<std::string> want_files;
                if (row.replace) want_files.push_back("doc.fsm");
                EXPECT_EQ(site.files(), want_files) << what << ": have " << describe(site.files())
                                                    << ", want " << describe(want_files);
                if (row.replace) {
                    EXPECT_EQ(site.read("doc.fsm"), "pw\nold") << what;
                }
            };
            if (mode == Mode::kCgi) {
                check(traced_save(mode, site.docs(), request, opts));
                continue;
            }
            Traced t =
                traced_responder(site.docs(), request, opts, check, body("doc", "pw", "again"));
            EXPECT_EQ(t.next, reply(kOk)) << what << ", next request: have " << show(t.next);
            EXPECT_EQ(site.read("doc.fsm"), "pw\nagain") << what << ", next request";
        }
    }
}

// The order that makes "OK" mean durable: the new file is synced (or, where
// the journal commits it with its name, written out) before it gets the
// document's name, and the directory after that, before the reply.
// A replace's version is linked before the placing and, where its directory
// is synced (ext4 without a journal), synced before it too.
TEST_P(Fault, ASaveSyncsTheFileBeforePlacingItAndTheDirectoryBeforeReplying) {
    const Mode mode = GetParam();
    const std::vector<std::string> options = {
        "-f", "-e",
        "trace=openat,write,writev,splice,fsync,fdatasync,sync_file_range,linkat,link,rename,"
        "renameat,renameat2,accept,accept4"};
    struct Row {
        const char* what;
        bool replace;
        size_t content_size;
    } rows[] = {{"new", false, 40},
                {"replace", true, 40},
                {"new, large", false, 300000},
                {"replace, large", true, 300000}};
    for (const Row& row : rows) {
        Site site;
        if (row.replace) site.write("doc.fsm", "pw\nold");
        Traced t = traced_save(mode, site.docs(),
                               body("doc", "pw", content_of(row.content_size, 'c')), options);
        ASSERT_EQ(t.out, reply(kOk)) << row.what;
        std::string file_fd, dir_fd, versions_fd;
        long last_file_write = -1, file_sync = -1, placed = -1, dir_sync = -1, replied = -1;
        long version = -1;        // a replace links the old document as version 1 before placing
        long versions_sync = -1;  // the versions directory's last sync, where it has one
        for (size_t i = 0; i < t.calls.size(); ++i) {
            const Call& c = t.calls[i];
            long at = static_cast<long>(i);
            if (c.name == "openat" && contains(c.text, "O_TMPFILE"))
                file_fd = std::to_string(returned_fd(c));
            // The documents directory ("."); a versions directory is opened too.
            if (c.name == "openat" && contains(c.text, "\".\"") &&
                contains(c.text, "O_DIRECTORY") && dir_fd.empty())
                dir_fd = std::to_string(returned_fd(c));
            if (c.name == "openat") {
                std::string fd = std::to_string(returned_fd(c));
                if (contains(c.text, "\"doc.fsm.versions\""))
                    versions_fd = fd;
                else if (fd == versions_fd)
                    versions_fd.clear();  // its number now names another file
            }
            // Linked by the descriptors, or by the names.
            if (c.name == "linkat" && !versions_fd.empty() &&
                contains(c.text, (", " + versions_fd + ", \"1\",").c_str()))
                version = at;
            if (c.name == "link" && contains(c.text, "\"doc.fsm.versions/1\"")) version = at;
            // On ext4 with a journal the new file's data is only written out, and the
            // directory's sync commits it with its name.
            bool sync = c.name == "fsync" || c.name == "fdatasync" || c.name == "sync_file_range";
            if ((c.name == "write" || c.name == "writev") && fd_argument(c) == file_fd)
                last_file_write = at;
            if (c.name == "splice" && contains(c.text, (", " + file_fd + ",").c_str()))
                last_file_write = at;
            if (sync && fd_argument(c) == file_fd && file_sync < 0) file_sync = at;
            if (sync && !versions_fd.empty() && fd_argument(c) == versions_fd) versions_sync = at;
            if (places_document(c)) placed = at;
            if (sync && fd_argument(c) == dir_fd && placed >= 0) dir_sync = at;
            if (is_reply(c, t.reply_fd) && replied < 0) replied = at;
        }
        std::string order =
            "version " + std::to_string(version) + ", write " + std::to_string(last_file_write) +
            ", file sync " + std::to_string(file_sync) + ", placed " + std::to_string(placed) +
            ", directory sync " + std::to_string(dir_sync) + ", reply " + std::to_string(replied) +
            ", versions directory sync " + std::to_string(versions_sync);
        bool ok = last_file_write >= 0 && last_file_write < file_sync && file_sync < placed &&
                  placed < dir_sync && dir_sync < replied &&
                  (row.replace ? version >= 0 && version < placed : version < 0) &&
                  (versions_sync < 0 || (version < versions_sync && versions_sync < placed));
        EXPECT_TRUE(ok)
            << row.what << ": have " << order
            << ", want write < file sync < placed < directory sync < reply, a "
               "replace's version (and its directory's sync, if any) before the placing";
    }
}

// A responder's load whose copy of the document fails half way ends the
// connection: the server sees an error, never the rest of the reply taken
// for document bytes. The responder goes on serving.
TEST(FaultFastCgi, ALoadCutShortEndsItsConnection) {
    Site site;
    const std::string content = content_of(300000, 'l');
    site.write("doc.fsm", "pw\n" + content);
    const std::string request = body("doc", "pw");
    for (int nth : {1, 3}) {
        std::string what = "sendfile " + std::to_string(nth) + " fails";
        Responder load(strace_argv(site.root() + "/trace",
                                   {"-e", "trace=sendfile", "-e",
                                    "inject=sendfile:error=EIO:when=" + std::to_string(nth)},
                                   FSMLOAD_PATH),
                       site.cgi());
        std::string have = load.request(cgi_env(request.size()), request);
        EXPECT_EQ(have, "<no reply>") << what << ": have " << show(have.substr(0, 60));
        have = load.request(cgi_env(request.size()), request);
        EXPECT_TRUE(have == reply(kOk + content))
            << what << ", next request: have " << show(have.substr(0, 60)) << " (" << have.size()
            << " bytes)";
        stop_traced(load);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Fault, ::testing::Values(Mode::kCgi, Mode::kFastCgi),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                             return mode.param == Mode::kCgi ? "Cgi" : "FastCgi";
                         });

}  // namespace
}  // namespace fsmtest
