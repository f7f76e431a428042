// SPDX-License-Identifier: ISC
// Every reply of both programs, byte for byte, with exit status 0 and nothing on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "program.h"

namespace fsmtest {
namespace {

TEST(Replies, EveryRowOfTheTable) {
    struct Row {
        const char* what;
        std::function<void(const Site&)> setup;
        std::function<Request(const Site&)> request;
        std::string want;
    } rows[] = {
        {"save without CONTENT_LENGTH", nullptr,
         [](const Site& s) {
             Request r = save_request(s, body("doc", "pw", "x"));
             r.env = {"REQUEST_METHOD=POST"};
             return r;
         },
         reply(kNoLength)},
        {"save of a new document", nullptr,
         [](const Site& s) { return save_request(s, body("doc", "pw", "x")); }, reply(kOk)},
        {"save with the right password", [](const Site& s) { s.write("doc.fsm", "pw\nold"); },
         [](const Site& s) { return save_request(s, body("doc", "pw", "new")); }, reply(kOk)},
        {"save with a wrong password", [](const Site& s) { s.write("doc.fsm", "pw\nold"); },
         [](const Site& s) { return save_request(s, body("doc", "other", "new")); },
         reply(kRefused)},
        {"save whose body ends early", nullptr,
         [](const Site& s) {
             Request r = save_request(s, body("doc", "pw", "short"));
             r.env[0] = "CONTENT_LENGTH=100";
             return r;
         },
         reply(kWriteFailed)},
        {"save where no file can be created", [](const Site& s) { chmod(s.docs().c_str(), 0555); },
         [](const Site& s) {
             Request r = save_request(s, body("doc", "pw", "x"));
             r.as_nobody = true;
             return r;
         },
         reply(kFileFailed)},
        {"load of a missing document", nullptr,
         [](const Site& s) { return load_request(s, body("doc", "pw")); }, reply(kFileFailed)},
        {"load with a wrong password", [](const Site& s) { s.write("doc.fsm", "pw\ncontent"); },
         [](const Site& s) { return load_request(s, body("doc", "wrong")); },
         reply(kWrongPassword)},
        {"load with the right password", [](const Site& s) { s.write("doc.fsm", "pw\ncontent"); },
         [](const Site& s) { return load_request(s, body("doc", "pw")); },
         reply(std::string(kOk) + "content")},
    };
    for (const Row& row : rows) {
        Site site;
        if (row.setup) row.setup(site);
        Result have = run(row.request(site));
        EXPECT_EQ(have.out, row.want)
            << row.what << ": have " << show(have.out) << ", want " << show(row.want);
        EXPECT_EQ(have.err, "") << row.what << ": standard error";
        EXPECT_TRUE(have.exited_zero()) << row.what << ": wait status " << have.status;
    }
}

TEST(Replies, NoContentLengthLeavesInputAndFilesAlone) {
    Site site;
    Request r = save_request(site, body("doc", "pw", "x"));
    r.env = {};
    EXPECT_EQ(run(r).out, reply(kNoLength));
    EXPECT_TRUE(site.files().empty());
}

}  // namespace
}  // namespace fsmtest
