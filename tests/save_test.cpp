// SPDX-License-Identifier: ISC
// What fsmsave stores: the file name from the name rule and the file's exact bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "program.h"

namespace fsmtest {
namespace {

TEST(Save, FileNameAndBytes) {
    const std::string n100(100, 'n'), p100(100, 'p');
    struct Row {
        const char* what;
        std::string length;  // CONTENT_LENGTH; "<body>" for the body's own length
        std::string body;
        std::string want_file, want_bytes;
    } rows[] = {
        {"name rule", "<body>", "a.b/c d\npw\nx", "a_b_c_d.fsm", "pw\nx"},
        {"colon and question mark stay", "<body>", "Plan:2?\npw\nx", "Plan:2?.fsm", "pw\nx"},
        {"umlauts stay", "<body>", "M\xc3\xa4rz\npw\nx", "M\xc3\xa4rz.fsm", "pw\nx"},
        {"carriage return in the name", "<body>", "doc\r\npw\nx", "doc_.fsm", "pw\nx"},
        {"carriage return stays in the password", "<body>", "doc\npw\r\nx", "doc.fsm", "pw\r\nx"},
        {"empty name", "<body>", "\npw\nx", ".fsm", "pw\nx"},
        {"empty password", "<body>", "doc\n\nx", "doc.fsm", "\nx"},
        {"5 + 7 + 8 content bytes", "20", "name\npasswd\n12345678rest", "name.fsm",
         "passwd\n12345678"},
        {"body longer than announced", "12", "doc\npw\nabcdefgh", "doc.fsm", "pw\nabcde"},
        {"name of exactly 100 characters", "<body>", n100 + "\npw\nx", n100 + ".fsm", "pw\nx"},
        {"overlong name is cut, its tail dropped", "<body>", n100 + "TAIL\npw\nx", n100 + ".fsm",
         "pw\nx"},
        {"password of exactly 100 characters", "<body>", "doc\n" + p100 + "\nx", "doc.fsm",
         p100 + "\nx"},
        {"overlong password is cut, content intact", "<body>", "doc\n" + p100 + "xyz\ncontent",
         "doc.fsm", p100 + "\ncontent"},
        {"NUL in the name counts every byte read", "<body>", std::string("do\0xx\npw\nabc", 12),
         "do.fsm", "pw\nabc"},
        {"NUL in the password", "<body>", std::string("doc\np\0w\nabc", 11), "doc.fsm", "p\nabc"},
        {"body of only a name", "<body>", "doc\n", "doc.fsm", "\n"},
        {"announced length that just covers the lines", "7", "doc\npw\nabc", "doc.fsm", "pw\n"},
        {"announced length zero on an empty body", "0", "", ".fsm", "\n"},
    };
    for (const Row& row : rows) {
        Site site;
        Request r = save_request(site, row.body);
        if (row.length != "<body>") r.env[0] = "CONTENT_LENGTH=" + row.length;
        Result have = run(r);
        EXPECT_EQ(have.out, reply(kOk)) << row.what << ": have " << show(have.out);
        EXPECT_EQ(site.files(), one(row.want_file)) << row.what;
        std::string bytes = site.read(row.want_file);
        EXPECT_EQ(bytes, row.want_bytes)
            << row.what << ": have " << show(bytes) << ", want " << show(row.want_bytes);
    }
}

// A length that does not say where the content ends changes nothing: the
// stored document stays byte for byte, and no file is created.
TEST(Save, UnusableLengthTouchesNoFile) {
    const char* lengths[] = {"", "abc", "-1", "-5", "5x", "+12", " 12", "12 ", "0", "3", "6"};
    for (const char* length : lengths) {
        for (bool existing : {true, false}) {
            Site site;
            if (existing) site.write("doc.fsm", "pw\nold");
            Request r = save_request(site, body("doc", "pw", "NEW\n"));
            r.env[0] = std::string("CONTENT_LENGTH=") + length;
            Result have = run(r);
            std::string what = std::string("\"") + length + (existing ? "\", existing" : "\", new");
            EXPECT_EQ(have.out, reply(kNoLength))
                << what << ": have " << show(have.out) << ", want " << show(reply(kNoLength));
            std::vector<std::string> want_files;
            if (existing) want_files = one("doc.fsm");
            EXPECT_EQ(site.files(), want_files) << what;
            if (existing) {
                EXPECT_EQ(site.read("doc.fsm"), "pw\nold") << what;
            }
            EXPECT_EQ(have.unread, 0u) << what << ": have " << have.unread << " bytes unread";
        }
    }
}

TEST(Save, LookupOfContentLengthIgnoresCase) {
    Site site;
    Request r = save_request(site, "doc\npw\nabcdef");
    r.env = {"content_length=9", "CONTENT_LENGTH=1"};
    EXPECT_EQ(run(r).out, reply(kOk));
    EXPECT_EQ(site.read("doc.fsm"), "pw\nab");
}

TEST(Save, CreateRefuseReplace) {
    Site site;
    struct Step {
        std::string password, content, want_reply, want_file;
    } steps[] = {
        {"first", "one", kOk, "first\none"},   {"second", "two", kRefused, "first\none"},
        {"", "three", kRefused, "first\none"}, {"firs", "four", kRefused, "first\none"},
        {"first", "five", kOk, "first\nfive"}, {"first", "", kOk, "first\n"},
    };
    for (const Step& step : steps) {
        Result have = run(save_request(site, body("doc", step.password, step.content)));
        EXPECT_EQ(have.out, reply(step.want_reply))
            << step.password << "/" << step.content << ": have " << show(have.out);
        EXPECT_EQ(site.read("doc.fsm"), step.want_file) << step.password << "/" << step.content;
    }
    EXPECT_EQ(site.files(), one("doc.fsm"));
}

TEST(Save, NewFilesArePrivateReplacedFilesKeepTheirMode) {
    Site site;
    ASSERT_EQ(run(save_request(site, body("doc", "pw", "a"))).out, reply(kOk));
    struct stat st;
    ASSERT_EQ(stat((site.docs() + "/doc.fsm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    chmod((site.docs() + "/doc.fsm").c_str(), 0640);
    ASSERT_EQ(run(save_request(site, body("doc", "pw", "b"))).out, reply(kOk));
    ASSERT_EQ(stat((site.docs() + "/doc.fsm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(site.read("doc.fsm"), "pw\nb");
}

TEST(Save, DocumentThatMayNotBeWritten) {
    // Run as another user, the program may read but not write the document.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    struct Row {
        std::string password, want;
    } rows[] = {
        {"pw", kFileFailed},
        {"wrong", kRefused},
    };
    for (const Row& row : rows) {
        Site site;
        site.write("doc.fsm", "pw\nold");
        chmod((site.docs() + "/doc.fsm").c_str(), 0644);
        Request r = save_request(site, body("doc", row.password, "new"));
        r.as_nobody = true;
        Result have = run(r);
        EXPECT_EQ(have.out, reply(row.want)) << row.password << ": have " << show(have.out);
        EXPECT_EQ(site.read("doc.fsm"), "pw\nold");
        EXPECT_EQ(site.files(), one("doc.fsm"));
    }
}

}  // namespace
}  // namespace fsmtest
