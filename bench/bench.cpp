// SPDX-License-Identifier: ISC
// bench: times whole fsm processes against the least any program could do for the same request,
// round robin so machine noise hits every variant alike, then the same through lighttpd with wrk.
// Prints Markdown tables: medians, ratios to the floor, peak resident memory, targets.
//
// Usage: bench FSM_BUILD FLOOR_DIR WORK_DIR WRK_SCRIPT
//   FSM_BUILD holds fsmsave and fsmload; FLOOR_DIR the floor programs and the spawn helper;
//   WORK_DIR an empty directory for documents, bodies and the web site.
// Knobs (environment): BENCH_ROUNDS (100) rounds for the small and 1 MB requests,
//   BENCH_BIG_ROUNDS (BENCH_ROUNDS / 5, at least 3) for 100 MB, BENCH_HTTP_SECONDS (3) per wrk
//   run, BENCH_HTTP_ROUNDS (9) wrk runs per variant, BENCH_HTTP=0 skips the web server.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kTimeTarget = 1.10;     // at most this many times the floor's median
constexpr int64_t kRssTargetKib = 4096;  // peak resident memory
constexpr double kWebTarget = 0.95;      // at least this share of the floor's requests/s
constexpr char kPassword[] = "secret";
constexpr char kSaveReply[] = "Content-type: text/plain\nContent-length: 3\n\nOK\n";
constexpr size_t kHeadRoom = 512;  // reply bytes kept for checking

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(1);
}

[[noreturn]] void die_errno(const std::string& what) {
    die(what + ": " + strerror(errno));
}

long knob(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end;
    long n = strtol(v, &end, 10);
    if (*end || n < 0) die(std::string(name) + " must be a number");
    return n;
}

// The web server, when one runs: stopped on every way out of the driver.
pid_t g_server = -1;

void stop_server() {
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
        g_server = -1;
    }
}

void on_signal(int sig) {
    if (g_server > 0) kill(g_server, SIGTERM);
    _exit(128 + sig);
}

// Content bytes: a fixed pseudo-random block, repeated. Every byte value occurs.
const std::string& pattern() {
    static std::string block = [] {
        std::string b(1 << 20, '\0');
        uint32_t x = 2463534242u;
        for (char& c : b) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x >> 24);
        }
        return b;
    }();
    return block;
}

// A request body in a file, spliced into the program's standard input.
struct Body {
    std::string path;
    uint64_t size = 0;
    int fd = -1;
};

Body write_body(const std::string& path, const std::string& head, uint64_t content) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die_errno("create " + path);
    std::string chunk = head;
    uint64_t left = content;
    const std::string& p = pattern();
    do {
        size_t n = left < p.size() ? static_cast<size_t>(left) : p.size();
        chunk.append(p, 0, n);
        left -= n;
        for (size_t done = 0; done < chunk.size();) {
            ssize_t w = write(fd, chunk.data() + done, chunk.size() - done);
            if (w <= 0) die_errno("write " + path);
            done += static_cast<size_t>(w);
        }
        chunk.clear();
    } while (left > 0);
    return Body{path, head.size() + content, fd};
}

// What a measured process runs as, and what its standard output must be.
struct Program {
    Program(std::string req, std::string lab, std::vector<std::string> args, std::string dir,
            const Body* in, std::string begins, uint64_t length)
        : request(std::move(req)),
          label(std::move(lab)),
          argv(std::move(args)),
          cwd(std::move(dir)),
          body(in),
          head(std::move(begins)),
          bytes(length) {}

    std::string request;  // "save 1 MB"
    std::string label;    // "fsmsave", "floor: durable save"
    std::vector<std::string> argv;
    std::string cwd;
    const Body* body = nullptr;
    std::string head;                // the output begins with this
    uint64_t bytes = 0;              // and has exactly this many bytes
    const Program* floor = nullptr;  // fsm's programs: the floor they are held against
    std::vector<std::string> env;    // added to the CGI environment
    std::vector<double> ms;
    int64_t peak_kib = 0;
};

// The answer of the spawn helper, as spawn.c's struct outcome.
struct Outcome {
    int64_t start_ns;
    int64_t end_ns;
    int64_t maxrss_kib;
    int32_t status;
    int32_t pad;
};

// The small static helper that starts every measured process (see spawn.c).
class Spawner {
  public:
    void start(const std::string& helper) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) die_errno("socketpair");
        pid_t pid = fork();
        if (pid < 0) die_errno("fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (dup2(sv[1], 3) < 0) _exit(127);
            execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(sv[1]);
        sock_ = sv[0];
    }

    void send(const Program& p, const std::vector<std::string>& env, int in, int out) {
        std::string msg = p.cwd;
        msg += '\0';
        for (const auto& a : p.argv)
            msg += a, msg += '\0';
        msg += '\0';
        for (const auto& e : env)
            msg += e, msg += '\0';
        msg += '\0';
        char control[CMSG_SPACE(2 * sizeof(int))] = {};
        struct iovec iov = {msg.data(), msg.size()};
        struct msghdr h = {};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(2 * sizeof(int));
        int fds[2] = {in, out};
        memcpy(CMSG_DATA(c), fds, sizeof fds);
        if (sendmsg(sock_, &h, 0) != static_cast<ssize_t>(msg.size())) die_errno("spawn request");
    }

    Outcome receive() {
        Outcome o;
        ssize_t n;
        while ((n = recv(sock_, &o, sizeof o, 0)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof o)) die("the spawn helper stopped");
        return o;
    }

  private:
    int sock_ = -1;
};

int g_devnull = -1;

// Starts p once with its body on standard input, drains its output, checks it, and
// records the wall time and peak memory when `record` is set.
void run_once(Spawner& spawner, Program& p, bool record) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die_errno("pipe");
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::vector<std::string> env = {"CONTENT_LENGTH=" + std::to_string(p.body->size),
                                    "REQUEST_METHOD=POST", "GATEWAY_INTERFACE=CGI/1.1",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), p.env.begin(), p.env.end());
    spawner.send(p, env, in[0], out[1]);
    close(in[0]);
    close(out[1]);

    int feed = in[1], drain = out[0];
    loff_t off = 0;
    char head[kHeadRoom];
    size_t head_len = 0;
    uint64_t total = 0;
    while (feed >= 0 || drain >= 0) {
        struct pollfd fds[2];
        int n = 0;
        if (feed >= 0) fds[n++] = {feed, POLLOUT, 0};
        if (drain >= 0) fds[n++] = {drain, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            die_errno("poll");
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == feed) {
                ssize_t w = splice(p.body->fd, &off, feed, nullptr,
                                   static_cast<size_t>(p.body->size - static_cast<uint64_t>(off)),
                                   SPLICE_F_NONBLOCK);
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // Written out, or the program stopped reading (EPIPE): either way, done.
                if (w <= 0 || static_cast<uint64_t>(off) == p.body->size) {
                    close(feed);
                    feed = -1;
                }
            } else {
                ssize_t r =
                    head_len < kHeadRoom
                        ? read(drain, head + head_len, kHeadRoom - head_len)
                        : splice(drain, nullptr, g_devnull, nullptr, 1 << 20, SPLICE_F_NONBLOCK);
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r < 0) die_errno("drain " + p.label);
                if (r == 0) {
                    close(drain);
                    drain = -1;
                    continue;
                }
                if (head_len < kHeadRoom) head_len += static_cast<size_t>(r);
                total += static_cast<uint64_t>(r);
            }
        }
    }
    Outcome o = spawner.receive();

    size_t cmp = std::min(head_len, p.head.size());
    if (o.status != 0 || total != p.bytes || memcmp(head, p.head.data(), cmp) != 0) {
        std::string shown(head, std::min<size_t>(head_len, 80));
        for (char& c : shown)
            if (c == '\n') c = '|';
        die(p.request + ", " + p.label + ": wait status " + std::to_string(o.status) + ", " +
            std::to_string(total) + " bytes out (want " + std::to_string(p.bytes) +
            "), beginning \"" + shown + "\"");
    }
    if (record) {
        p.ms.push_back(static_cast<double>(o.end_ns - o.start_ns) / 1e6);
        p.peak_kib = std::max(p.peak_kib, o.maxrss_kib);
    }
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    double pos = q * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// The median over rounds of a[r] / b[r]: each round's pair ran close together
// in time, so drifting load on the machine cancels out of the ratio.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    return quantile(r, 0.5);
}

std::string fmt(const char* f, double v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// One size's programs, run round robin: every round runs each once, in a new random order
// (fixed seed), so that no program systematically follows the same one. What ran just
// before matters: a save's disk writes and cache churn slow the next process down.
void run_group(Spawner& spawner, const std::vector<Program*>& group, long rounds,
               std::mt19937& random) {
    for (Program* p : group)
        run_once(spawner, *p, false);  // warm the caches
    std::vector<Program*> order = group;
    for (long r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), random);
        for (Program* p : order)
            run_once(spawner, *p, true);
    }
}

void print_process_table(const std::vector<std::vector<Program*>>& groups) {
    printf("| request | program | median ms | q1–q3 ms | × floor | peak RSS | target | met |\n");
    printf("|---|---|--:|--:|--:|--:|---|---|\n");
    for (const auto& group : groups) {
        for (const Program* p : group) {
            double med = quantile(p->ms, 0.5);
            std::string ratio = "", target = "", met = "";
            if (p->floor) {
                double r = paired_ratio(p->ms, p->floor->ms);
                ratio = fmt("%.2f", r);
                target = fmt("≤ %.2f× floor", kTimeTarget) + ", ≤ 4 MiB";
                bool time_ok = r <= kTimeTarget, rss_ok = p->peak_kib <= kRssTargetKib;
                met = time_ok && rss_ok     ? "yes"
                      : !time_ok && !rss_ok ? "**no** (time, RSS)"
                      : !time_ok            ? "**no** (time)"
                                            : "**no** (RSS)";
            }
            printf("| %s | %s | %.3f | %.3f–%.3f | %s | %lld KiB | %s | %s |\n", p->request.c_str(),
                   p->label.c_str(), med, quantile(p->ms, 0.25), quantile(p->ms, 0.75),
                   ratio.c_str(), static_cast<long long>(p->peak_kib), target.c_str(), met.c_str());
        }
    }
}

// ---- Through the web server -------------------------------------------------------------

struct WebRun {
    WebRun(std::string req, std::string lab, std::string url, std::string body_file, int n)
        : request(std::move(req)),
          label(std::move(lab)),
          url_path(std::move(url)),
          body_path(std::move(body_file)),
          names(n) {}

    std::string request;  // "save 1 KiB"
    std::string label;
    std::string url_path;
    std::string body_path;
    int names = 1;  // the wrk script cycles the document name through this many
    const WebRun* floor = nullptr;
    bool informational = false;  // shown for comparison, no target
    std::vector<double> rps;
    long long requests = 0, failures = 0;
};

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die_errno("find a free port");
    close(s);
    return ntohs(a.sin_port);
}

bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string read_text(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return text;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) die_errno("create " + path);
    for (size_t done = 0; done < text.size();) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w <= 0) die_errno("write " + path);
        done += static_cast<size_t>(w);
    }
    if (close(fd) != 0) die_errno("write " + path);
}

void copy_program(const std::string& from, const std::string& to) {
    std::string text = read_text(from);
    if (text.empty()) die("cannot read " + from);
    write_file(to, text, 0755);
}

void start_server(const std::string& work, const std::string& site, int port) {
    std::string conf = work + "/lighttpd.conf", log = work + "/lighttpd.log";
    std::string text;
    text += "server.modules = (\"mod_access\", \"mod_cgi\")\n";
    text += "server.document-root = \"" + site + "\"\n";
    text += "server.bind = \"127.0.0.1\"\n";
    text += "server.port = " + std::to_string(port) + "\n";
    text += "server.errorlog = \"" + log + "\"\n";
    text += "server.max-connections = 256\n";
    text += "# Documents and unfinished saves are never served as files.\n";
    text += "url.access-deny = (\".fsm\", \".tmp\")\n";
    text += "$HTTP[\"url\"] =~ \"^/(fsm|cgi-bin|floor)/\" {\n";
    text += "    cgi.assign = (\"\" => \"\")\n";
    text += "}\n";
    write_file(conf, text, 0600);
    std::string bin = access("/usr/sbin/lighttpd", X_OK) == 0 ? "/usr/sbin/lighttpd" : "lighttpd";
    pid_t pid = fork();
    if (pid < 0) die_errno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        execlp(bin.c_str(), bin.c_str(), "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    g_server = pid;
    for (int i = 0; i < 250; ++i) {
        if (port_open(port)) return;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            g_server = -1;
            die("lighttpd did not start:\n" + read_text(log));
        }
        usleep(20000);
    }
    die("lighttpd does not answer on port " + std::to_string(port));
}

// Runs wrk once against url; adds requests/s to run.
void run_wrk(WebRun& run, const std::string& script, int port, long seconds, bool record) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die_errno("pipe");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + run.url_path;
    std::string dur = std::to_string(seconds) + "s";
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::string threads = std::to_string(std::max(1L, std::min(4L, cores)));
    pid_t pid = fork();
    if (pid < 0) die_errno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        dup2(out[1], 2);
        setenv("BENCH_BODY", run.body_path.c_str(), 1);
        setenv("BENCH_NAMES", std::to_string(run.names).c_str(), 1);
        execlp("wrk", "wrk", "-t", threads.c_str(), "-c", "16", "-d", dur.c_str(), "--timeout",
               "10s", "-s", script.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    long long requests = 0, bad = 0, errors = 0;
    double secs = 0;
    size_t at = text.find("BENCH ");
    if (status != 0 || at == std::string::npos ||
        sscanf(text.c_str() + at, "BENCH requests=%lld seconds=%lf bad=%lld errors=%lld", &requests,
               &secs, &bad, &errors) != 4 ||
        secs <= 0)
        die("wrk failed for " + run.label + ":\n" + text);
    if (!record) return;
    run.rps.push_back(static_cast<double>(requests) / secs);
    run.requests += requests;
    run.failures += std::max(bad, errors);
}

void print_web_table(const std::vector<WebRun*>& runs, long rounds, long seconds) {
    printf("\n| request | CGI program | requests/s | × floor | failed | target | met |\n");
    printf("|---|---|--:|--:|--:|---|---|\n");
    for (const WebRun* r : runs) {
        double med = quantile(r->rps, 0.5);
        std::string ratio = "", target = "", met = "";
        if (r->floor) {
            double x = paired_ratio(r->rps, r->floor->rps);
            ratio = fmt("%.2f", x);
            if (r->informational) {
                target = "(for comparison)";
            } else {
                target = fmt("≥ %.2f× floor", kWebTarget);
                met = x >= kWebTarget && r->failures == 0 ? "yes" : "**no**";
            }
        }
        printf("| %s | %s | %.0f | %s | %lld of %lld | %s | %s |\n", r->request.c_str(),
               r->label.c_str(), med, ratio.c_str(), r->failures, r->requests, target.c_str(),
               met.c_str());
    }
    printf(
        "\nrequests/s: median of %ld wrk runs of %ld s each per program, 16 connections, "
        "interleaved in random order; × floor: median over the rounds of the ratio to the "
        "floor in the same round.\n",
        rounds, seconds);
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die_errno("mkdir " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: bench FSM_BUILD FLOOR_DIR WORK_DIR WRK_SCRIPT\n");
        return 2;
    }
    const std::string build = argv[1], floors = argv[2], work = argv[3], script = argv[4];
    const long rounds = std::max(1L, knob("BENCH_ROUNDS", 100));
    const long big_rounds = std::max(1L, knob("BENCH_BIG_ROUNDS", std::max(3L, rounds / 5)));
    const long web_seconds = std::max(1L, knob("BENCH_HTTP_SECONDS", 3));
    const long web_rounds = std::max(1L, knob("BENCH_HTTP_ROUNDS", 9));
    const bool web = knob("BENCH_HTTP", 1) != 0;

    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    g_devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_devnull < 0) die_errno("/dev/null");

    Spawner spawner;
    spawner.start(floors + "/spawn");

    const std::string proc = work + "/proc", docs = proc + "/fsm", sibling = proc + "/cgi-bin";
    const std::string bodies = work + "/bodies";
    make_dir(proc), make_dir(docs), make_dir(sibling), make_dir(bodies);

    struct Size {
        const char* label;
        const char* name;
        uint64_t bytes;
        long rounds;
    };
    const Size sizes[] = {{"1 KiB", "benchsmall", 1024, rounds},
                          {"1 MB", "bench1mb", 1000000, rounds},
                          {"100 MB", "bench100mb", 100000000, big_rounds}};

    // Deques: programs point to their floors and bodies, which must not move.
    std::deque<Body> body_store;
    std::deque<Program> store;
    std::vector<std::vector<Program*>> groups;
    std::vector<long> group_rounds;

    for (const Size& s : sizes) {
        const std::string lines = std::string(s.name) + "\n" + kPassword + "\n";
        const std::string prefix = pattern().substr(0, std::min<uint64_t>(s.bytes, kHeadRoom));
        body_store.push_back(write_body(bodies + "/" + s.name + ".save", lines, s.bytes));
        const Body* save_body = &body_store.back();
        body_store.push_back(write_body(bodies + "/" + s.name + ".load", lines, 0));
        const Body* load_body = &body_store.back();
        const std::string doc = std::string(s.name) + ".fsm";
        const std::string load_head =
            "Content-type: text/plain\nContent-length: " + std::to_string(s.bytes + 3) + "\n\nOK\n";
        std::vector<Program*> group;

        using Args = std::vector<std::string>;
        if (s.bytes == sizes[0].bytes) {
            store.emplace_back("start + exit (any)", "floor: start and exit",
                               Args{floors + "/floor-exit"}, docs, load_body, "", 0);
            group.push_back(&store.back());
        }
        const std::string save = "save " + std::string(s.label);
        store.emplace_back(save, "floor: durable save",
                           Args{floors + "/floor-save", std::string("floor") + doc}, docs,
                           save_body, kSaveReply, sizeof kSaveReply - 1);
        const Program* save_floor = &store.back();
        group.push_back(&store.back());
        store.emplace_back(save, "fsmsave", Args{build + "/fsmsave"}, docs, save_body, kSaveReply,
                           sizeof kSaveReply - 1);
        store.back().floor = save_floor;
        group.push_back(&store.back());
        Program& seed = store.back();
        if (s.bytes == sizes[0].bytes) {
            // The same save keeping no versions: what keeping them costs. Its own
            // document, so each replaces a document whose versions are its own.
            const Body* bare = &body_store.emplace_back(
                write_body(bodies + "/benchbare.save",
                           "benchbare\n" + std::string(kPassword) + "\n", s.bytes));
            store.emplace_back(save, "fsmsave, no versions", Args{build + "/fsmsave"}, docs, bare,
                               kSaveReply, sizeof kSaveReply - 1);
            store.back().floor = save_floor;
            store.back().env = {"FSM_KEEP_VERSIONS=0"};
            group.push_back(&store.back());
        }
        const std::string load = "load " + std::string(s.label);
        store.emplace_back(load, "floor: sendfile", Args{floors + "/floor-load", "../fsm/" + doc},
                           sibling, load_body, std::string(kPassword) + "\n" + prefix,
                           strlen(kPassword) + 1 + s.bytes);
        const Program* load_floor = &store.back();
        group.push_back(&store.back());
        store.emplace_back(load, "fsmload", Args{build + "/fsmload"}, sibling, load_body,
                           load_head + prefix, load_head.size() + s.bytes);
        store.back().floor = load_floor;
        group.push_back(&store.back());

        run_once(spawner, seed, false);  // the document the loads read
        groups.push_back(group);
        group_rounds.push_back(s.rounds);
    }

    std::mt19937 random(20240601);
    for (size_t g = 0; g < groups.size(); ++g) {
        fprintf(stderr, "bench: %s, %ld rounds\n", sizes[g].label, group_rounds[g]);
        run_group(spawner, groups[g], group_rounds[g], random);
    }
    print_process_table(groups);
    // What keeping versions costs a 1 KiB save (FSM_KEEP_VERSIONS 10 against 0).
    for (const Program* p : groups[0]) {
        if (p->label != "fsmsave, no versions") continue;
        for (const Program* q : groups[0]) {
            if (q->label != "fsmsave" || q->request != p->request) continue;
            double r = paired_ratio(q->ms, p->ms);
            printf(
                "\nversions: a 1 KiB save keeping 10 versions takes %.3f ms, %.3f ms keeping none: "
                "%+.1f %% (median of the per-round ratios, %.3f)\n",
                quantile(q->ms, 0.5), quantile(p->ms, 0.5), (r - 1) * 100, r);
        }
    }
    printf(
        "\nmedian ms: wall time from fork to wait4 of the whole process, %ld rounds "
        "(%ld for 100 MB), interleaved in random order; × floor: median over the rounds of "
        "the ratio to the floor's time in the same round; peak RSS: largest ru_maxrss.\n",
        rounds, big_rounds);
    fflush(stdout);

    if (!web) return 0;

    const std::string site = work + "/site";
    make_dir(site), make_dir(site + "/fsm"), make_dir(site + "/cgi-bin"), make_dir(site + "/floor");
    copy_program(build + "/fsmsave", site + "/fsm/fsmsave");
    copy_program(floors + "/floor-save", site + "/fsm/floor-save");
    copy_program(build + "/fsmload", site + "/cgi-bin/fsmload");
    copy_program(floors + "/floor-cgi", site + "/floor/floor-cgi");

    const std::string lines = std::string("benchhttp\n") + kPassword + "\n";
    body_store.push_back(write_body(bodies + "/http.save", lines, 1024));
    body_store.push_back(write_body(bodies + "/http.load", lines, 0));
    const std::string save_path = bodies + "/http.save", load_path = bodies + "/http.load";
    Program seed("", "fsmsave (site)", {site + "/fsm/fsmsave"}, site + "/fsm",
                 &body_store[body_store.size() - 2], kSaveReply, sizeof kSaveReply - 1);
    run_once(spawner, seed, false);

    WebRun save_floor("save 1 KiB", "floor: fixed reply", "/floor/floor-cgi", save_path, 16);
    WebRun durable("save 1 KiB", "floor: durable save", "/fsm/floor-save", save_path, 16);
    durable.floor = &save_floor;
    durable.informational = true;
    WebRun save("save 1 KiB", "fsmsave", "/fsm/fsmsave", save_path, 16);
    save.floor = &save_floor;
    WebRun load_floor("load 1 KiB", "floor: fixed reply", "/floor/floor-cgi", load_path, 1);
    WebRun load("load 1 KiB", "fsmload", "/cgi-bin/fsmload", load_path, 1);
    load.floor = &load_floor;
    std::vector<WebRun*> runs = {&save_floor, &durable, &save, &load_floor, &load};

    int port = free_port();
    start_server(work, site, port);
    fprintf(stderr, "bench: lighttpd on 127.0.0.1:%d, %ld rounds of %ld s\n", port, web_rounds,
            web_seconds);
    for (WebRun* r : runs)
        run_wrk(*r, script, port, 1, false);
    std::vector<WebRun*> order = runs;
    for (long round = 0; round < web_rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (WebRun* r : order)
            run_wrk(*r, script, port, web_seconds, true);
    }
    stop_server();
    print_web_table(runs, web_rounds, web_seconds);
    return 0;
}
