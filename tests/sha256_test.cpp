// SPDX-License-Identifier: ISC
// SHA-256 against the published test vectors, fed whole and byte by byte; version numbers.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "versions.h"

namespace {

std::string hex_of(const std::string& data, size_t piece) {
    fsm::Sha256 h;
    fsm::sha256_start(h);
    for (size_t at = 0; at < data.size(); at += piece)
        fsm::sha256_add(h, data.data() + at, std::min(piece, data.size() - at));
    uint8_t digest[32];
    fsm::sha256_end(h, digest);
    char hex[65];
    fsm::sha256_hex(digest, hex);
    return hex;
}

TEST(Sha256, TestVectors) {
    struct Row {
        std::string data, want;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1} << 20}) {
            std::string have = hex_of(row.data, piece);
            EXPECT_EQ(have, row.want) << row.data.size() << " bytes in pieces of " << piece
                                      << ": have " << have << ", want " << row.want;
        }
    }
}

TEST(VersionId, OnlyPlainNumbers) {
    struct Row {
        const char* text;
        bool ok;
        uint64_t want;
    } rows[] = {
        {"1", true, 1},
        {"42", true, 42},
        {"9999999999999999999", true, 9999999999999999999u},
        {"0", false, 0},
        {"01", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"1a", false, 0},
        {"10000000000000000000", false, 0},
        {"1.copy", false, 0},
        {"../1", false, 0},
        {" 1", false, 0},
    };
    for (const Row& row : rows) {
        uint64_t id = 0;
        bool ok = fsm::parse_version_id(row.text, &id);
        EXPECT_EQ(ok, row.ok) << '"' << row.text << "\": have " << ok << ", want " << row.ok;
        if (ok) {
            EXPECT_EQ(id, row.want) << row.text;
        }
    }
}

}  // namespace
