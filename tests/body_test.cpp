// SPDX-License-Identifier: ISC
// How much of the request body each program takes: all that was announced, whatever the outcome,
// so that every web server delivers the reply, and never more.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <utility>
#include <vector>

#include "program.h"

namespace fsmtest {
namespace {

TEST(Body, EveryOutcomeTakesTheAnnouncedBody) {
    const std::string big(1 << 20, 'z');  // far more than a pipe holds
    struct Row {
        const char* what;
        std::function<void(const Site&)> setup;
        bool load;
        std::string body;
        std::string length;  // CONTENT_LENGTH; "<body>" for the body's own length
        std::string want;
        size_t want_unread;
    } rows[] = {
        {"save refused, large body", [](const Site& s) { s.write("doc.fsm", "pw\nold"); }, false,
         body("doc", "wrong", big), "<body>", reply(kRefused), 0},
        {"save stored, large body", nullptr, false, body("doc", "pw", big), "<body>", reply(kOk),
         0},
        {"save that cannot create its file", [](const Site& s) { chmod(s.docs().c_str(), 0555); },
         false, body("doc", "pw", big), "<body>", reply(kFileFailed), 0},
        {"save whose announced length is negative", nullptr, false, body("doc", "pw", big), "-5",
         reply(kNoLength), 0},
        {"save whose announced length is not a number", nullptr, false, body("doc", "pw", big),
         "5x", reply(kNoLength), 0},
        {"load whose announced length is not a number",
         [](const Site& s) { s.write("doc.fsm", "pw\nc"); }, true, body("doc", "pw", big), "abc",
         reply(std::string(kOk) + "c"), 0},
        {"load with a large body", [](const Site& s) { s.write("doc.fsm", "pw\nc"); }, true,
         body("doc", "pw", big), "<body>", reply(std::string(kOk) + "c"), 0},
        {"load refused, large body", [](const Site& s) { s.write("doc.fsm", "pw\nc"); }, true,
         body("doc", "wrong", big), "<body>", reply(kWrongPassword), 0},
        {"load of a missing document, large body", nullptr, true, body("doc", "pw", big), "<body>",
         reply(kFileFailed), 0},
    };
    for (const Row& row : rows) {
        Site site;
        if (row.setup) row.setup(site);
        Request r = row.load ? load_request(site, row.body) : save_request(site, row.body);
        std::string length = row.length == "<body>" ? std::to_string(row.body.size()) : row.length;
        r.env[0] = "CONTENT_LENGTH=" + length;
        r.as_nobody = true;  // so that permissions apply when run as root
        Result have = run(r);
        EXPECT_EQ(have.out, row.want)
            << row.what << ": have " << show(have.out) << ", want " << show(row.want);
        EXPECT_EQ(have.unread, row.want_unread)
            << row.what << ": have " << have.unread << " bytes unread, want " << row.want_unread;
    }
}

// Without CONTENT_LENGTH the body is taken to its end, and nothing is
// stored: Apache hands a chunked upload to a CGI program so and waits until
// the program has taken it. The body may also be the connection itself,
// which never ends: the programs stop waiting for more once none has come
// for the drain's time limit, and reply.
TEST(Body, WithoutContentLengthTheBodyIsTakenToItsEndOrUntilItStops) {
    const std::string big(1 << 20, 'z');
    struct Row {
        const char* what;
        bool load;
        std::string chunked;  // a body that ends
        std::string held;     // a body whose input then stays open
        std::string want;
    } rows[] = {
        {"save", false, body("doc", "pw", big), body("doc", "pw", "new"), reply(kNoLength)},
        {"load", true, body("doc", "pw", big), body("doc", "pw"), reply(std::string(kOk) + "c")},
    };
    // A program given a held input gives up on it only after its drain's
    // idle limit (kDrainIdleMilliseconds): the cases wait out theirs side by
    // side.
    struct Case {
        std::string what;
        std::string want;
        std::future<std::pair<Result, std::string>> outcome;  // the run, the document after it
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        for (bool held : {false, true}) {
            std::string what = std::string(row.what) + (held ? ", input held open" : ", chunked");
            cases.push_back({what, row.want, std::async(std::launch::async, [&row, held] {
                                 Site site;
                                 site.write("doc.fsm", "pw\nc");
                                 const std::string& sent = held ? row.held : row.chunked;
                                 Request r =
                                     row.load ? load_request(site, sent) : save_request(site, sent);
                                 r.env.erase(r.env.begin());
                                 r.hold_input = held;
                                 Result have = run(r);
                                 return std::make_pair(have, site.read("doc.fsm"));
                             })});
        }
    }
    for (Case& c : cases) {
        auto [have, stored] = c.outcome.get();
        EXPECT_EQ(have.out, c.want)
            << c.what << ": have " << show(have.out) << ", want " << show(c.want);
        EXPECT_EQ(have.unread, 0u) << c.what << ": have " << have.unread << " bytes unread";
        EXPECT_EQ(stored, "pw\nc") << c.what;
    }
}

TEST(Body, LengthBeyondWhatCanBeStoredIsRefused) {
    const char* lengths[] = {"2147483648", "2300000007", "99999999999999999999"};
    for (const char* length : lengths) {
        Site site;
        Request r = save_request(site, body("doc", "pw", "x"));
        r.env[0] = std::string("CONTENT_LENGTH=") + length;
        Result have = run(r);
        EXPECT_EQ(have.out, reply(kWriteFailed)) << length << ": have " << show(have.out);
        EXPECT_TRUE(site.files().empty()) << length << ": a file was stored";
        EXPECT_EQ(have.unread, 0u) << length << ": the body was not taken";
    }
}

}  // namespace
}  // namespace fsmtest
