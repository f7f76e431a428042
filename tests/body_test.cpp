// SPDX-License-Identifier: ISC
// How much of the request body each program takes: all that was announced, whatever the outcome,
// so that every web server delivers the reply, and never more.
#include <gtest/gtest.h>

#include <functional>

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
        {"save whose announced length is negative", nullptr, false, body("doc", "pw", "abc"), "-5",
         reply(kOk), 0},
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

TEST(Body, LoadWithoutContentLengthRepliesWhileTheInputStaysOpen) {
    // The body may be the connection itself: without a length, waiting for
    // its end could wait for ever.
    Site site;
    site.write("doc.fsm", "pw\nc");
    Request r = load_request(site, body("doc", "pw"));
    r.env.erase(r.env.begin());
    r.hold_input = true;
    Result have = run(r);
    EXPECT_EQ(have.out, reply(std::string(kOk) + "c")) << "have " << show(have.out);
}

TEST(Body, LengthBeyondWhatCanBeStoredIsRefusedUnread) {
    const char* lengths[] = {"2147483648", "2300000007", "99999999999999999999", " +4294967296"};
    for (const char* length : lengths) {
        Site site;
        Request r = save_request(site, body("doc", "pw", "x"));
        r.env[0] = std::string("CONTENT_LENGTH=") + length;
        Result have = run(r);
        EXPECT_EQ(have.out, reply(kWriteFailed)) << length << ": have " << show(have.out);
        EXPECT_TRUE(site.files().empty()) << length << ": a file was stored";
        EXPECT_EQ(have.unread, r.body.size()) << length << ": refused only after reading";
    }
}

}  // namespace
}  // namespace fsmtest
