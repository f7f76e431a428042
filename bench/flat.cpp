// SPDX-License-Identifier: ISC
// Memory and descriptors of long-running FastCGI responders: one fsmsave and one fsmload each
// answer a given number of requests that go through every reply of the program (stored,
// refused, no length, empty without one, too long, not a file, cut short; found, wrong
// password, missing, a larger document) and the resident memory, peak memory and open
// descriptors of each are printed at the start and at the end. Every reply is checked against the
// one expected. Built with FSMSAVE_PATH and FSMLOAD_PATH naming the programs (bench/run.sh does).
// Usage: flat WORK COUNT   (COUNT requests per responder; WORK an empty directory)
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "fastcgi_client.h"
#include "program.h"

using namespace fsmtest;

namespace {

struct Footprint {
    long rss_kib = 0;
    long peak_kib = 0;
    int fds = 0;
};

Footprint footprint(pid_t pid) {
    // The reply ends before the responder closes the connection: give it
    // the moment to get back to waiting for the next one.
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    Footprint f;
    std::string proc = "/proc/" + std::to_string(pid);
    FILE* status = fopen((proc + "/status").c_str(), "r");
    char line[256];
    while (status && fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmRSS:", 6) == 0) f.rss_kib = atol(line + 6);
        if (strncmp(line, "VmHWM:", 6) == 0) f.peak_kib = atol(line + 6);
    }
    if (status) fclose(status);
    DIR* d = opendir((proc + "/fd").c_str());
    while (d && readdir(d))
        ++f.fds;
    if (d) closedir(d);
    f.fds -= 2;  // "." and ".."
    return f;
}

struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> env;
    std::string want;
};

Case with_length(const char* what, const std::string& body, const std::string& want) {
    return {what, body, cgi_env(body.size()), want};
}

std::vector<Case> save_cases(const std::string& big) {
    std::string short_body = "memo\npw\ncut";
    std::vector<std::string> cut = cgi_env(short_body.size() + 10);
    std::vector<std::string> huge = cgi_env(0);
    huge[0] = "CONTENT_LENGTH=99999999999";
    std::vector<std::string> none = cgi_env(0);
    none.erase(none.begin());  // no CONTENT_LENGTH
    return {
        with_length("stored", "memo\npw\nthe memo", reply(kOk)),
        with_length("stored, larger", "big\npw\n" + big, reply(kOk)),
        with_length("refused", "memo\nother\nx", reply(kRefused)),
        // Without a length a responder stores its input stream, which ends
        // with the body; an empty one is no document.
        {"no length", "stream\npw\nx", none, reply(kOk)},
        {"no length, empty", "", none, reply(kNoLength)},
        {"too long", "memo\npw\nx", huge, reply(kWriteFailed)},
        with_length("not a file", "dir\npw\nx", reply(kFileFailed)),
        {"cut short", short_body, cut, reply(kWriteFailed)},
    };
}

std::vector<Case> load_cases(const std::string& big) {
    return {
        with_length("found", "memo\npw\n", reply("OK\nthe memo")),
        with_length("found, larger", "big\npw\n", reply("OK\n" + big)),
        with_length("wrong password", "memo\nnope\n", reply(kWrongPassword)),
        with_length("missing", "absent\npw\n", reply(kFileFailed)),
        with_length("empty body", "", reply(kFileFailed)),
    };
}

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] != '/') {
        fprintf(stderr, "usage: %s WORK COUNT (WORK an absolute path)\n", argv[0]);
        return 2;
    }
    std::string work = argv[1];
    long count = atol(argv[2]);
    std::string docs = work + "/fsm", cgi = work + "/cgi-bin";
    mkdir(docs.c_str(), 0700);
    mkdir(cgi.c_str(), 0700);
    mkdir((docs + "/dir.fsm").c_str(), 0700);  // a name that is no file: "Datei - Fehler"
    std::string big(64 * 1024, 'b');

    // The saves store what the loads find.
    Responder save({FSMSAVE_PATH}, docs);
    Responder load({FSMLOAD_PATH}, cgi);
    struct Program {
        const char* name;
        std::vector<Case> cases;
        Responder& responder;
    } programs[] = {{"fsmsave", save_cases(big), save}, {"fsmload", load_cases(big), load}};

    printf(
        "| responder | requests | RSS start | RSS end | peak RSS | fds start | fds end | req/s "
        "|\n|---|--:|--:|--:|--:|--:|--:|--:|\n");
    int failures = 0;
    for (const Program& p : programs) {
        Responder& r = p.responder;
        for (const Case& c : p.cases)  // one round before the first figure
            r.request(c.env, c.body);
        Footprint start = footprint(r.pid());
        double began = now();
        for (long i = 0; i < count; ++i) {
            const Case& c = p.cases[static_cast<size_t>(i) % p.cases.size()];
            std::string have = r.request(c.env, c.body);
            if (have != c.want && ++failures <= 5)
                fprintf(stderr, "%s, %s: have %.60s, want %.60s\n", p.name, c.what, have.c_str(),
                        c.want.c_str());
        }
        double seconds = now() - began;
        Footprint end = footprint(r.pid());
        printf("| %s | %ld | %ld KiB | %ld KiB | %ld KiB | %d | %d | %.0f |\n", p.name, count,
               start.rss_kib, end.rss_kib, end.peak_kib, start.fds, end.fds, count / seconds);
    }
    if (failures) fprintf(stderr, "flat: %d replies were not the ones expected\n", failures);
    return failures ? 1 : 0;
}
