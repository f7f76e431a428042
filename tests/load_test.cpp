// SPDX-License-Identifier: ISC
// What fsmload hands back: every document exactly as it was saved, with an exact Content-length.
#include <gtest/gtest.h>

#include "program.h"

namespace fsmtest {
namespace {

std::string every_byte() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes + bytes;
}

std::string large(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& c : bytes)
        c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return bytes;
}

TEST(Load, SavedDocumentsComeBackExactly) {
    struct Row {
        const char* what;
        std::string password, content;
    } rows[] = {
        {"empty content", "pw", ""},
        {"ten bytes with newlines", "pw", "a\nb\n\nc\r\nde"},
        {"every byte value", "pw", every_byte()},
        {"empty password", "", "content"},
        {"98-character password", std::string(98, 'p'), "content"},
        {"99-character password", std::string(99, 'p'), "content"},
        {"100-character password", std::string(100, 'p'), "\ncontent"},
        {"password with bytes from 0x80 up", "gr\xc3\xbc\xc3\x9f", "content"},
        {"three megabytes", "pw", large(3 << 20)},
        // A file of whole 128 KiB blocks, which a shared file system's
        // self-heal may still be filling: on a local disk, taken at once.
        {"a file of exactly 128 KiB", "pw", large((128 << 10) - 3)},
    };
    for (const Row& row : rows) {
        Site site;
        Result saved = run(save_request(site, body("doc", row.password, row.content)));
        ASSERT_EQ(saved.out, reply(kOk)) << row.what;
        Result have = run(load_request(site, body("doc", row.password)));
        std::string want = reply(kOk + row.content);
        EXPECT_EQ(have.out.size(), want.size()) << row.what;
        EXPECT_TRUE(have.out == want)
            << row.what << ": have " << show(have.out) << ", want " << show(want);
        EXPECT_EQ(have.err, "") << row.what;
        EXPECT_TRUE(have.exited_zero()) << row.what;
    }
}

TEST(Load, WhichRequestsReachTheDocument) {
    const std::string p100(100, 'r');
    struct Row {
        const char* what;
        std::string stored_password, name, password, want;
    } rows[] = {
        {"the right password", "pw", "a.b", "pw", reply(std::string(kOk) + "content")},
        {"a name the rule makes the same", "pw", "a_b", "pw", reply(std::string(kOk) + "content")},
        {"another name", "pw", "a-c", "pw", reply(kFileFailed)},
        {"a wrong password", "pw", "a.b", "pW", reply(kWrongPassword)},
        {"a password prefix", "pw", "a.b", "p", reply(kWrongPassword)},
        {"a longer password", "pw", "a.b", "pw2", reply(kWrongPassword)},
        {"100 characters, submitted whole", p100, "a.b", p100, reply(std::string(kOk) + "content")},
        {"100 characters, its first 99 submitted", p100, "a.b", p100.substr(0, 99),
         reply(kWrongPassword)},
        {"overlong submitted password is cut to 100", p100, "a.b", p100 + "extra",
         reply(std::string(kOk) + "content")},
    };
    for (const Row& row : rows) {
        Site site;
        ASSERT_EQ(run(save_request(site, body("a.b", row.stored_password, "content"))).out,
                  reply(kOk));
        Result have = run(load_request(site, body(row.name, row.password)));
        EXPECT_EQ(have.out, row.want)
            << row.what << ": have " << show(have.out) << ", want " << show(row.want);
    }
}

// What follows the two lines is taken, so that the server delivers the
// reply, and changes nothing: not the password, not the reply, not the file.
TEST(Load, TakesTheBodyAndIgnoresAllButTheTwoLines) {
    Site site;
    site.write("doc.fsm", "pw\ncontent");
    // The last is more than the first read takes.
    for (std::string rest : {std::string("anything after the lines\n"), std::string("pw\n"),
                             std::string("\nother\n"), std::string(300000, 'r')}) {
        Result have = run(load_request(site, body("doc", "pw", rest)));
        EXPECT_EQ(have.out, reply(std::string(kOk) + "content"))
            << show(rest.substr(0, 30)) << ": have " << show(have.out);
        EXPECT_EQ(have.unread, 0u) << rest.size() << " bytes after the lines: some left unread";
        EXPECT_EQ(site.read("doc.fsm"), "pw\ncontent") << show(rest.substr(0, 30));
    }
}

}  // namespace
}  // namespace fsmtest
