// SPDX-License-Identifier: ISC
// Store names, store paths, the stored password read-back and the password match.
#include "store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// What the name rule makes of one byte.
char expected_for(unsigned char b) {
    if (b == '\n') return '\0';
    if (b == 0) return 0;
    if (b >= 0x80) return static_cast<char>(b);
    if ((b >= '0' && b <= '9') || (b >= ':' && b <= '@') || (b >= 'A' && b <= 'Z') ||
        (b >= 'a' && b <= 'z')) {
        return static_cast<char>(b);
    }
    return '_';
}

TEST(CleanStoreName, EveryByteValue) {
    for (int b = 0; b < 256; ++b) {
        char name[fsm::kLineBuffer] = {};
        for (char& c : name)
            c = static_cast<char>(b);
        fsm::clean_store_name(name);
        char want = expected_for(static_cast<unsigned char>(b));
        for (size_t i = 0; i < sizeof name; ++i) {
            ASSERT_EQ(name[i], want)
                << "byte 0x" << std::hex << b << " at " << std::dec << i << ": have 0x" << std::hex
                << (static_cast<unsigned>(name[i]) & 0xff) << ", want 0x"
                << (static_cast<unsigned>(want) & 0xff);
        }
    }
}

TEST(CleanStoreName, Names) {
    struct Row {
        std::string line, want;
    } rows[] = {
        {"a.b/c d\n", "a_b_c_d"},
        {"Plan:2?\n", "Plan:2?"},
        {"\xc3\xa4rger \xc3\x9f\n", "\xc3\xa4rger_\xc3\x9f"},
        {"\xe4rger\n", "\xe4rger"},
        {"name\r\n", "name_"},
        {"..\\..\\etc/passwd\n", "______etc_passwd"},
        {"\n", ""},
        {"[x]^`{|}~\x7f\n", "_x________"},
    };
    for (const Row& row : rows) {
        char name[fsm::kLineBuffer] = {};
        memcpy(name, row.line.data(), row.line.size());
        fsm::clean_store_name(name);
        std::string have = name;
        EXPECT_EQ(have, row.want) << "have \"" << have << "\", want \"" << row.want << "\"";
    }
}

TEST(StorePath, PrefixNameSuffix) {
    struct Row {
        const char* prefix;
        std::string name, want;
    } rows[] = {
        {fsm::kSavePrefix, "doc", "doc.fsm"},
        {fsm::kLoadPrefix, "doc", "../fsm/doc.fsm"},
        {fsm::kSavePrefix, "", ".fsm"},
        {fsm::kLoadPrefix, "", "../fsm/.fsm"},
        {fsm::kLoadPrefix, std::string(100, 'n'), "../fsm/" + std::string(100, 'n') + ".fsm"},
    };
    for (const Row& row : rows) {
        std::string have = fsm::store_path(row.prefix, row.name.c_str()).text;
        EXPECT_EQ(have, row.want) << "have " << have << ", want " << row.want;
    }
}

TEST(ReadStoredPassword, FirstLineWhole) {
    const std::string p98(98, 'p'), p99(99, 'q'), p100(100, 'r');
    struct Row {
        const char* what;
        std::string file;
        fsm::Stored want_status;
        std::string want_password;
        int64_t content_at;
    } rows[] = {
        {"short", "geheim\ncontent", fsm::Stored::kPassword, "geheim", 7},
        {"empty password", "\ncontent", fsm::Stored::kPassword, "", 1},
        {"empty file", "", fsm::Stored::kPassword, "", 0},
        {"no newline", "abc", fsm::Stored::kPassword, "abc", 3},
        {"98 characters", p98 + "\nc", fsm::Stored::kPassword, p98, 99},
        {"99 characters", p99 + "\nc", fsm::Stored::kPassword, p99, 100},
        {"100 characters", p100 + "\nc", fsm::Stored::kPassword, p100, 101},
        {"100 characters at the end", p100, fsm::Stored::kPassword, p100, 100},
        {"101 characters", p100 + "s\nc", fsm::Stored::kTooLong, p100, 100},
        {"10,000 characters", std::string(10000, 'x') + "\n", fsm::Stored::kTooLong,
         std::string(100, 'x'), 100},
        {"carriage return stays", "pw\r\nc", fsm::Stored::kPassword, "pw\r", 4},
    };
    for (const Row& row : rows) {
        int fd = memfd_create("stored", 0);
        ASSERT_EQ(write(fd, row.file.data(), row.file.size()),
                  static_cast<ssize_t>(row.file.size()));
        lseek(fd, 0, SEEK_SET);
        auto in = std::make_unique<fsm::Input>();
        fsm::input_open(*in, fd);
        char buffer[fsm::kLineBuffer];
        fsm::Stored have = fsm::read_stored_password(*in, buffer);
        EXPECT_EQ(have, row.want_status) << row.what;
        if (row.want_status == fsm::Stored::kPassword) {
            EXPECT_EQ(std::string(buffer), row.want_password)
                << row.what << ": have \"" << buffer << "\", want \"" << row.want_password << "\"";
            EXPECT_EQ(in->taken, row.content_at) << row.what << ": where the content starts";
        }
        close(fd);
    }
}

TEST(PasswordsMatch, WholeTextsByteForByte) {
    struct Row {
        std::string stored, submitted;
        bool want;
    } rows[] = {
        {"geheim", "geheim", true},
        {"", "", true},
        {"geheim", "Geheim", false},
        {"geheim", "gehei", false},
        {"gehei", "geheim", false},
        {"", "x", false},
        {"pw\r", "pw", false},
        {"\xe4\xf6", "\xe4\xf6", true},
        {"\xe4", "\xc4", false},
        {std::string(99, 'q'), std::string(98, 'q'), false},
        {std::string(100, 'r'), std::string(100, 'r'), true},
    };
    for (const Row& row : rows) {
        bool have = fsm::passwords_match(row.stored.c_str(), row.submitted.c_str());
        EXPECT_EQ(have, row.want) << "\"" << row.stored << "\" vs \"" << row.submitted
                                  << "\": have " << have << ", want " << row.want;
    }
}

}  // namespace
