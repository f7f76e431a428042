// SPDX-License-Identifier: ISC
// Fuzzes the reading of a request as both programs do it: the name and password lines, the store
// name and paths made of the name, and the number of content bytes after the two lines.
//
// Input layout: byte 0 picks how the body arrives (0: one memfd, n: reads of
// at most n bytes); the bytes up to the first NUL within the next 32 are the
// CONTENT_LENGTH value (none: the value is empty); the rest is the body.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "form.h"
#include "source.h"
#include "store.h"

namespace {

// What CONTENT_LENGTH says: a plain decimal number is usable up to 2^31 - 1,
// anything else (a sign, a blank, no digit) is not.
fsm::Length want_length(const std::string& text, int64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return fsm::Length::kUnusable;
    size_t digits = text.find_first_not_of('0');
    if (digits == std::string::npos) digits = text.size();
    if (text.size() - digits > 10) return fsm::Length::kTooLarge;
    long long v = text.size() == digits ? 0 : strtoll(text.c_str() + digits, nullptr, 10);
    if (v > INT32_MAX) return fsm::Length::kTooLarge;
    *value = v;
    return fsm::Length::kUsable;
}

bool forbidden_in_name(unsigned char c) {
    return (c >= 0x01 && c <= 0x2F) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F);
}

void check_line(const char (&buffer)[fsm::kLineBuffer], fsm::Line have,
                const fuzz::WantLine& want) {
    FUZZ_CHECK(have == want.kind);
    FUZZ_CHECK(strnlen(buffer, sizeof buffer) <= 100);
    if (have == fsm::Line::kEnd) {
        for (char c : buffer)
            FUZZ_CHECK(c == 0);  // untouched
        return;
    }
    FUZZ_CHECK(memcmp(buffer, want.stored.data(), want.stored.size()) == 0);
    FUZZ_CHECK(buffer[want.stored.size()] == '\0');
}

void check_store_name(const char (&line)[fsm::kLineBuffer]) {
    char name[fsm::kLineBuffer];
    memcpy(name, line, sizeof name);
    fsm::clean_store_name(name);
    for (size_t i = 0; i < sizeof name; ++i) {
        unsigned char was = static_cast<unsigned char>(line[i]);
        unsigned char now = static_cast<unsigned char>(name[i]);
        if (was == '\n')
            FUZZ_CHECK(now == 0);
        else if (forbidden_in_name(was))
            FUZZ_CHECK(now == '_');
        else
            FUZZ_CHECK(now == was);
    }
    std::string store(name);
    FUZZ_CHECK(store.size() <= 100);
    for (unsigned char c : store) {
        FUZZ_CHECK(c != '/' && c != '.' && c != '\\' && c != ' ');
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }

    std::string save = fsm::store_path(fsm::kSavePrefix, name).text;
    FUZZ_CHECK(save == store + ".fsm");
    FUZZ_CHECK(save.find('/') == std::string::npos);
    FUZZ_CHECK(save.find('.') == save.size() - 4);  // exactly one ".", the suffix's

    std::string load = fsm::store_path(fsm::kLoadPrefix, name).text;
    FUZZ_CHECK(load == "../fsm/" + store + ".fsm");
    std::string below = load.substr(7);  // what is looked up inside ../fsm/
    FUZZ_CHECK(below.find('/') == std::string::npos);
    FUZZ_CHECK(below.find('.') == below.size() - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = data[0];
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string length_text;
    size_t nul = rest.find('\0');
    if (nul != std::string::npos && nul < 32) {
        length_text = rest.substr(0, nul);
        rest.erase(0, nul + 1);
    }
    const std::string& body = rest;

    // CONTENT_LENGTH is found whatever the case of its name, and only a plain number is usable.
    std::string entry = "Content_Length=" + length_text;
    char other[] = "HTTP_CONTENT_LENGTH=7";
    char* envp[] = {other, &entry[0], nullptr};
    const char* found = fsm::find_content_length(envp);
    FUZZ_CHECK(found == entry.c_str() + 15);
    int64_t announced = 0, want_announced = 0;
    fsm::Length length = fsm::read_content_length(envp, &announced);
    FUZZ_CHECK(length == want_length(length_text, &want_announced));
    FUZZ_CHECK(announced == want_announced);

    fuzz::Source source(body, chunk);
    fsm::Input* in = new fsm::Input;
    fsm::input_open(*in, source.fd());
    char name[fsm::kLineBuffer] = {};
    char password[fsm::kLineBuffer] = {};
    fsm::Line name_line = fsm::read_form_line(name, sizeof name, *in);
    fsm::Line password_line = fsm::read_form_line(password, sizeof password, *in);

    fuzz::WantLine want_name = fuzz::want_line(body, 0, true);
    fuzz::WantLine want_password = fuzz::want_line(body, want_name.taken, true);
    check_line(name, name_line, want_name);
    check_line(password, password_line, want_password);
    size_t taken = want_name.taken + want_password.taken;
    FUZZ_CHECK(in->taken == static_cast<int64_t>(taken));
    FUZZ_CHECK(taken <= body.size());
    FUZZ_CHECK(fsm::content_count(announced, *in) == announced - int64_t(taken));
    // The content is exactly what follows the two lines: nothing lost, nothing read twice.
    FUZZ_CHECK(fuzz::rest_of(*in) == body.substr(taken));
    FUZZ_CHECK(!in->failed);
    delete in;

    check_store_name(name);
    fsm::cut_at_newline(password);
    for (char c : password)
        FUZZ_CHECK(c != '\n');
    return 0;
}
