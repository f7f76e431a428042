// SPDX-License-Identifier: ISC
// Documents directories as they may be found: empty, odd or broken files, directories and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "program.h"

namespace fsmtest {
namespace {

TEST(StoredFiles, OddFilesGiveCleanRepliesAndAreNeverTakenOver) {
    const std::string garbage("\x00\xff\x01pw\x00\n\x80\x81\x82\n\x00\x00", 14);
    struct Row {
        const char* what;
        std::function<void(const Site&)> make;  // puts something at doc.fsm
        std::string password;                   // submitted by both programs
        std::string want_load, want_save;
    } rows[] = {
        {"empty file, empty password", [](const Site& s) { s.write("doc.fsm", ""); }, "",
         reply(kOk), reply(kOk)},
        {"empty file, some password", [](const Site& s) { s.write("doc.fsm", ""); }, "pw",
         reply(kWrongPassword), reply(kRefused)},
        {"no newline at all", [](const Site& s) { s.write("doc.fsm", "pw"); }, "pw", reply(kOk),
         reply(kOk)},
        {"first line of 10,000 bytes, its first 100 submitted",
         [](const Site& s) { s.write("doc.fsm", std::string(10000, 'x') + "\nc"); },
         std::string(100, 'x'), reply(kWrongPassword), reply(kRefused)},
        {"first line of 10,000 bytes, empty password",
         [](const Site& s) { s.write("doc.fsm", std::string(10000, 'x')); }, "",
         reply(kWrongPassword), reply(kRefused)},
        {"binary garbage", [=](const Site& s) { s.write("doc.fsm", garbage); }, "pw",
         reply(kWrongPassword), reply(kRefused)},
        {"a directory", [](const Site& s) { mkdir((s.docs() + "/doc.fsm").c_str(), 0755); }, "",
         reply(kFileFailed), reply(kFileFailed)},
        {"a FIFO", [](const Site& s) { mkfifo((s.docs() + "/doc.fsm").c_str(), 0644); }, "",
         reply(kFileFailed), reply(kFileFailed)},
        {"a symbolic link to a file whose password is known",
         [](const Site& s) {
             s.write("other", "pw\nsecret");
             chmod((s.docs() + "/other").c_str(), 0666);
             if (symlink("other", (s.docs() + "/doc.fsm").c_str()) != 0) FAIL();
         },
         "pw", reply(kFileFailed), reply(kFileFailed)},
        {"a dangling symbolic link",
         [](const Site& s) {
             if (symlink("nowhere.fsm", (s.docs() + "/doc.fsm").c_str()) != 0) FAIL();
         },
         "", reply(kFileFailed), reply(kFileFailed)},
    };
    for (const Row& row : rows) {
        Site site;
        row.make(site);
        std::vector<std::string> files = site.files();
        std::string before = site.read("doc.fsm");

        Result load = run(load_request(site, body("doc", row.password)));
        EXPECT_EQ(load.out, row.want_load) << row.what << ": load have " << show(load.out);
        EXPECT_TRUE(load.exited_zero() && load.err.empty()) << row.what;

        Result save = run(save_request(site, body("doc", row.password, "new")));
        EXPECT_EQ(save.out, row.want_save) << row.what << ": save have " << show(save.out);
        EXPECT_TRUE(save.exited_zero() && save.err.empty()) << row.what;
        EXPECT_EQ(site.files(), files) << row.what << ": files in the directory";
        if (save.out != reply(kOk)) {
            EXPECT_EQ(site.read("doc.fsm"), before) << row.what << ": document changed";
        }
    }
}

TEST(StoredFiles, LoadOfADocumentThatCannotBeRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Site site;
    site.write("doc.fsm", "pw\ncontent");
    chmod((site.docs() + "/doc.fsm").c_str(), 0600);
    Request r = load_request(site, body("doc", "pw"));
    r.as_nobody = true;
    EXPECT_EQ(run(r).out, reply(kFileFailed));
}

}  // namespace
}  // namespace fsmtest
