// SPDX-License-Identifier: ISC
// Fuzzes reading a stored fsm file back: the password line, where the content begins, and the
// password comparison both programs make with it.
//
// Input layout: byte 0 picks how the file is read (0: one memfd, n: reads of
// at most n bytes); the rest is the file. The second line of the file also
// serves as a submitted password.
#include <stdint.h>
#include <string.h>

#include <string>

#include "form.h"
#include "source.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = data[0];
    std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);

    fuzz::Source source(file, chunk);
    fsm::Input* in = new fsm::Input;
    fsm::input_open(*in, source.fd());
    char stored[fsm::kLineBuffer];
    memset(stored, 0xA5, sizeof stored);  // what was there before must not leak into the password
    fsm::Stored kind = fsm::read_stored_password(*in, stored);

    fuzz::WantLine want = fuzz::want_line(file, 0, false);
    size_t line_end = file.find('\n');
    size_t length = (line_end == std::string::npos ? file.size() : line_end);
    FUZZ_CHECK((kind == fsm::Stored::kTooLong) == (length > 100));
    FUZZ_CHECK(in->taken == static_cast<int64_t>(want.taken));
    // The content begins right after the password line.
    FUZZ_CHECK(fuzz::rest_of(*in) == file.substr(want.taken));
    delete in;

    FUZZ_CHECK(memchr(stored, '\n', sizeof stored) == nullptr);
    FUZZ_CHECK(stored[100] == '\0');
    std::string password(stored);
    if (kind == fsm::Stored::kPassword) {
        // The whole first line up to its first NUL, nothing after it in the buffer.
        std::string line = file.substr(0, length);
        FUZZ_CHECK(password == line.substr(0, line.find('\0')));
        for (size_t i = length; i < sizeof stored; ++i)
            FUZZ_CHECK(stored[i] == '\0');
    }

    FUZZ_CHECK(fsm::passwords_match(stored, password.c_str()));
    FUZZ_CHECK(!fsm::passwords_match(stored, (password + "x").c_str()));
    if (!password.empty()) {
        std::string shorter = password.substr(0, password.size() - 1);
        FUZZ_CHECK(!fsm::passwords_match(stored, shorter.c_str()));
    }
    size_t second_end = line_end == std::string::npos ? file.size() : file.find('\n', line_end + 1);
    std::string submitted =
        line_end == std::string::npos ? "" : file.substr(line_end + 1, second_end - line_end - 1);
    submitted = submitted.substr(0, submitted.find('\0'));
    FUZZ_CHECK(fsm::passwords_match(stored, submitted.c_str()) == (submitted == password));
    return 0;
}
