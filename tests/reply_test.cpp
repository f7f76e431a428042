// SPDX-License-Identifier: ISC
// The header of a successful load, for every size a file can have.
#include "reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LoadHeader, FitsEverySize) {
    struct Row {
        uint64_t size;
        std::string want_length;
    } rows[] = {
        {0, "3"},
        {7, "10"},
        {999999999999999996u, "999999999999999999"},
        {999999999999999997u, "1000000000000000000"},  // 19 digits: sparse files on tmpfs
        {UINT64_MAX - 3, "18446744073709551615"},
    };
    for (const Row& row : rows) {
        char out[fsm::kLoadHeaderMax];
        size_t n = fsm::format_load_header(out, row.size);
        std::string have(out, n);
        std::string want =
            "Content-type: text/plain\nContent-length: " + row.want_length + "\n\nOK\n";
        EXPECT_EQ(have, want) << "size " << row.size << ": have " << have << ", want " << want;
    }
}

}  // namespace
