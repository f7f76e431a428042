// SPDX-License-Identifier: ISC
// fsmmanage: every action, with a wrong password, a missing document and bad input on each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "program.h"

namespace fsmtest {
namespace {

// What the manager's save-if must name: computed by the test, not taken from the program.
std::string sha256_of(const std::string& bytes) {
    std::string command = "printf %s '" + bytes + "' | sha256sum";
    FILE* p = popen(command.c_str(), "r");
    char hex[65] = {};
    if (!p || fread(hex, 1, 64, p) != 64) abort();
    pclose(p);
    return hex;
}

enum Start {
    kNone,      // an empty documents directory
    kOnce,      // "doc" saved once: password "pw", content "once", no versions
    kStandard,  // "doc" with password "pw", content "current" and two versions
};

void set_up(const Site& site, Start start) {
    if (start == kOnce) site.write("doc.fsm", "pw\nonce");
    if (start != kStandard) return;
    site.write("doc.fsm", "pw\ncurrent");
    mkdir((site.docs() + "/doc.fsm.versions").c_str(), 0700);
    site.write("doc.fsm.versions/1", "pw\nfirst");
    site.write("doc.fsm.versions/2", "pw\nsecond");
}

// The body of a reply whose Content-length is right, with the last field of
// each version line (its time) written as "T"; "<bad header>" otherwise.
std::string body_of(const std::string& out) {
    size_t at = out.find("\n\n");
    if (at == std::string::npos) return "<bad header>";
    std::string body = out.substr(at + 2);
    if (out.substr(0, at + 2) != reply(body).substr(0, at + 2)) return "<bad header>";
    std::string shown;
    for (size_t from = 0; from < body.size();) {
        size_t end = body.find('\n', from);
        if (end == std::string::npos) end = body.size() - 1;
        std::string line = body.substr(from, end - from + 1);
        size_t last = line.rfind(' ');
        if (std::count(line.begin(), line.end(), ' ') == 3) line = line.substr(0, last) + " T\n";
        shown += line;
        from = end + 1;
    }
    return shown;
}

// The document and its versions as "doc.fsm=...;1=...;2=...".
std::string state(const Site& site) {
    std::string s = "doc.fsm=" + site.read("doc.fsm");
    for (const std::string& v : site.versions("doc.fsm"))
        s += ";" + v + "=" + site.read("doc.fsm.versions/" + v);
    return s;
}

const std::string kUnchanged = "doc.fsm=pw\ncurrent;1=pw\nfirst;2=pw\nsecond";

std::string manage(const std::string& password, const std::string& rest) {
    return "doc\n" + password + "\n" + rest;
}

TEST(Manage, EveryActionAndItsFailures) {
    const std::string current = sha256_of("current");
    struct Row {
        const char* what;
        Start start;
        std::string body;  // the whole request body
        std::string want_reply;
        std::string want_state;  // after the request; for a missing document "doc.fsm=<absent>"
    } rows[] = {
        // save-if
        {"save-if with the hash of the stored content", kStandard,
         manage("pw", "save-if\n" + current + "\nnew"), reply(kOk),
         "doc.fsm=pw\nnew;1=pw\nfirst;2=pw\nsecond;3=pw\ncurrent"},
        {"save-if with another hash", kStandard,
         manage("pw", "save-if\n" + sha256_of("first") + "\nnew"), reply(kConflict), kUnchanged},
        {"save-if that the name is free, but it is taken", kStandard,
         manage("pw", "save-if\n-\nnew"), reply(kConflict), kUnchanged},
        {"save-if that the name is free", kNone, manage("pw", "save-if\n-\nnew"), reply(kOk),
         "doc.fsm=pw\nnew"},
        {"save-if of a document that is gone", kNone, manage("pw", "save-if\n" + current + "\nx"),
         reply(kConflict), "doc.fsm=<absent>"},
        {"save-if, wrong password", kStandard, manage("bad", "save-if\n" + current + "\nnew"),
         reply(kWrongPassword), kUnchanged},
        {"save-if, hash in capitals", kStandard,
         manage("pw", "save-if\n" + std::string(64, 'A') + "\nnew"), reply(kBadRequest),
         kUnchanged},
        {"save-if, hash one digit short", kStandard,
         manage("pw", "save-if\n" + current.substr(1) + "\nnew"), reply(kBadRequest), kUnchanged},
        {"save-if without line 4", kStandard, manage("pw", "save-if\n"), reply(kBadRequest),
         kUnchanged},
        {"save-if, hash line overlong", kStandard,
         manage("pw", "save-if\n" + std::string(120, 'a') + "\nnew"), reply(kBadRequest),
         kUnchanged},
        // versions
        {"versions", kStandard, manage("pw", "versions\n"),
         reply("OK\n2 6 " + sha256_of("second") + " T\n1 5 " + sha256_of("first") + " T\n"),
         kUnchanged},
        {"versions, empty line 4", kStandard, manage("pw", "versions\n\n"),
         reply("OK\n2 6 " + sha256_of("second") + " T\n1 5 " + sha256_of("first") + " T\n"),
         kUnchanged},
        {"versions of a document without any", kOnce, manage("pw", "versions\n"), reply(kOk),
         "doc.fsm=pw\nonce"},
        {"versions, wrong password", kStandard, manage("bad", "versions\n"), reply(kWrongPassword),
         kUnchanged},
        {"versions, something on line 4", kStandard, manage("pw", "versions\n1\n"),
         reply(kBadRequest), kUnchanged},
        {"versions of a missing document", kNone, manage("pw", "versions\n"), reply(kFileFailed),
         "doc.fsm=<absent>"},
        // load-version
        {"load-version", kStandard, manage("pw", "load-version\n1\n"), reply("OK\nfirst"),
         kUnchanged},
        {"load-version without the newline of line 4", kStandard, manage("pw", "load-version\n2"),
         reply("OK\nsecond"), kUnchanged},
        {"load-version of an unknown version", kStandard, manage("pw", "load-version\n3\n"),
         reply(kUnknownVersion), kUnchanged},
        {"load-version, wrong password", kStandard, manage("bad", "load-version\n1\n"),
         reply(kWrongPassword), kUnchanged},
        {"load-version 0", kStandard, manage("pw", "load-version\n0\n"), reply(kBadRequest),
         kUnchanged},
        {"load-version 01", kStandard, manage("pw", "load-version\n01\n"), reply(kBadRequest),
         kUnchanged},
        {"load-version of a path", kStandard, manage("pw", "load-version\n../doc.fsm\n"),
         reply(kBadRequest), kUnchanged},
        {"load-version without line 4", kStandard, manage("pw", "load-version\n"),
         reply(kBadRequest), kUnchanged},
        {"load-version of a missing document", kNone, manage("pw", "load-version\n1\n"),
         reply(kFileFailed), "doc.fsm=<absent>"},
        // restore
        {"restore", kStandard, manage("pw", "restore\n1\n"), reply(kOk),
         "doc.fsm=pw\nfirst;1=pw\nfirst;2=pw\nsecond;3=pw\ncurrent"},
        {"restore of an unknown version", kStandard, manage("pw", "restore\n7\n"),
         reply(kUnknownVersion), kUnchanged},
        {"restore, wrong password", kStandard, manage("bad", "restore\n1\n"), reply(kWrongPassword),
         kUnchanged},
        {"restore, not a number", kStandard, manage("pw", "restore\nx\n"), reply(kBadRequest),
         kUnchanged},
        {"restore of a missing document", kNone, manage("pw", "restore\n1\n"), reply(kFileFailed),
         "doc.fsm=<absent>"},
        // replace
        {"replace keeping the password keeps versions", kStandard, manage("pw", "replace\npw\nnew"),
         reply(kOk), "doc.fsm=pw\nnew;1=pw\nfirst;2=pw\nsecond;3=pw\ncurrent"},
        {"replace with a new password drops versions", kStandard,
         manage("pw", "replace\nnew pw\nnew"), reply(kVersionsDropped), "doc.fsm=new pw\nnew"},
        {"replace with an empty new password", kStandard, manage("pw", "replace\n\nnew"),
         reply(kVersionsDropped), "doc.fsm=\nnew"},
        {"replace, wrong password", kStandard, manage("bad", "replace\nnew pw\nnew"),
         reply(kWrongPassword), kUnchanged},
        {"replace without line 4", kStandard, manage("pw", "replace\n"), reply(kBadRequest),
         kUnchanged},
        {"replace of a missing document", kNone, manage("pw", "replace\npw\nnew"),
         reply(kFileFailed), "doc.fsm=<absent>"},
        // delete
        {"delete", kStandard, manage("pw", "delete\n"), reply(kOk), "doc.fsm=<absent>"},
        {"delete, wrong password", kStandard, manage("bad", "delete\n"), reply(kWrongPassword),
         kUnchanged},
        {"delete, something on line 4", kStandard, manage("pw", "delete\nnow\n"),
         reply(kBadRequest), kUnchanged},
        {"delete of a missing document", kNone, manage("pw", "delete\n"), reply(kFileFailed),
         "doc.fsm=<absent>"},
        // line 3
        {"unknown action", kStandard, manage("pw", "rename\nother\n"), reply(kBadRequest),
         kUnchanged},
        {"action in capitals", kStandard, manage("pw", "DELETE\n"), reply(kBadRequest), kUnchanged},
        {"action with a carriage return", kStandard, manage("pw", "delete\r\n"), reply(kBadRequest),
         kUnchanged},
        {"no action", kStandard, manage("pw", ""), reply(kBadRequest), kUnchanged},
        {"unknown action, wrong password", kStandard, manage("bad", "rename\n"), reply(kBadRequest),
         kUnchanged},
    };
    for (const Row& row : rows) {
        Site site;
        set_up(site, row.start);
        Result have = run(manage_request(site, row.body));
        EXPECT_EQ(have.err, "") << row.what;
        EXPECT_TRUE(have.exited_zero()) << row.what;
        std::string want = row.want_reply.substr(row.want_reply.find("\n\n") + 2);
        EXPECT_EQ(body_of(have.out), want)
            << row.what << ": have " << show(have.out) << ", want " << show(want);
        EXPECT_EQ(state(site), row.want_state)
            << row.what << ": have " << show(state(site)) << ", want " << show(row.want_state);
        bool gone = row.want_state == "doc.fsm=<absent>";
        EXPECT_EQ(site.files(), gone ? std::vector<std::string>{} : one("doc.fsm"))
            << row.what << ": stray files";
    }
}

}  // namespace
}  // namespace fsmtest
