// SPDX-License-Identifier: ISC
// The request line reader, the newline cut and the announced length.
#include "form.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using fsm::Line;

// An Input over the given bytes (a memfd, so any size fits).
struct Bytes {
    explicit Bytes(const std::string& bytes) : in(new fsm::Input) {
        fd = memfd_create("input", 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        lseek(fd, 0, SEEK_SET);
        fsm::input_open(*in, fd);
    }
    ~Bytes() {
        close(fd);
    }
    std::string rest() {
        std::string r(in->block + in->pos, in->end - in->pos);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            r.append(buf, static_cast<size_t>(n));
        return r;
    }
    int fd;
    std::unique_ptr<fsm::Input> in;
};

std::string text(const char* buffer) {
    return buffer;
}

const char* name(Line l) {
    return l == Line::kEnd ? "end" : l == Line::kComplete ? "complete" : "truncated";
}

TEST(ReadFormLine, TwoLinesFraming) {
    const std::string a100(100, 'a'), b100(100, 'b');
    struct Row {
        const char* what;
        std::string input;
        std::string first, second;  // the line texts (buffer up to its NUL)
        Line first_status, second_status;
        int64_t taken;     // bytes the two reads took
        std::string rest;  // what stays for the content
    } rows[] = {
        {"short lines", "name\npass\ncontent", "name\n", "pass\n", Line::kComplete, Line::kComplete,
         10, "content"},
        {"empty lines", "\n\nx", "\n", "\n", Line::kComplete, Line::kComplete, 2, "x"},
        {"exactly 100 and newline is one line", a100 + "\n" + b100 + "\nc", a100, b100,
         Line::kComplete, Line::kComplete, 202, "c"},
        {"overlong tail is dropped through its newline", a100 + "TAIL\npw\nc", a100, "pw\n",
         Line::kTruncated, Line::kComplete, 108, "c"},
        {"overlong password never spills into content", "n\n" + b100 + "xyz\ncontent", "n\n", b100,
         Line::kComplete, Line::kTruncated, 106, "content"},
        {"NUL ends the text, the bytes after it are still taken", std::string("ab\0cd\npw\nc", 10),
         "ab", "pw\n", Line::kComplete, Line::kComplete, 9, "c"},
        {"carriage return stays", "name\r\npw\r\nc", "name\r\n", "pw\r\n", Line::kComplete,
         Line::kComplete, 10, "c"},
        {"input ends inside the first line", "nam", "nam", "", Line::kComplete, Line::kEnd, 3, ""},
        {"input ends after the first line", "name\n", "name\n", "", Line::kComplete, Line::kEnd, 5,
         ""},
        {"empty input", "", "", "", Line::kEnd, Line::kEnd, 0, ""},
        {"overlong line at the end of input", a100 + "zz", a100, "", Line::kTruncated, Line::kEnd,
         102, ""},
    };
    for (const Row& row : rows) {
        Bytes bytes(row.input);
        char first[fsm::kLineBuffer] = {}, second[fsm::kLineBuffer] = {};
        Line s1 = fsm::read_form_line(first, sizeof first, *bytes.in);
        Line s2 = fsm::read_form_line(second, sizeof second, *bytes.in);
        EXPECT_EQ(text(first), row.first) << row.what << ": first line";
        EXPECT_EQ(text(second), row.second) << row.what << ": second line";
        EXPECT_EQ(s1, row.first_status)
            << row.what << ": have " << name(s1) << ", want " << name(row.first_status);
        EXPECT_EQ(s2, row.second_status)
            << row.what << ": have " << name(s2) << ", want " << name(row.second_status);
        EXPECT_EQ(bytes.in->taken, row.taken) << row.what << ": bytes taken";
        EXPECT_EQ(bytes.rest(), row.rest) << row.what << ": rest of input";
    }
}

TEST(ReadFormLine, EndOfInputLeavesBufferUntouched) {
    Bytes bytes("");
    char buffer[fsm::kLineBuffer];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(fsm::read_form_line(buffer, sizeof buffer, *bytes.in), Line::kEnd);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(buffer[100], 'x');
}

TEST(ReadFormLine, LinesAcrossBlockBoundaries) {
    // The first line ends just past one input block; the reader must stitch it.
    std::string filler(fsm::kInputBlock - 50, 'f');
    Bytes bytes(filler + "\n" + std::string(99, 'p') + "\ncontent");
    char first[fsm::kLineBuffer] = {}, second[fsm::kLineBuffer] = {};
    EXPECT_EQ(fsm::read_form_line(first, sizeof first, *bytes.in), Line::kTruncated);
    EXPECT_EQ(fsm::read_form_line(second, sizeof second, *bytes.in), Line::kComplete);
    EXPECT_EQ(text(second), std::string(99, 'p') + "\n");
    EXPECT_EQ(bytes.in->taken, static_cast<int64_t>(filler.size() + 1 + 100));
    EXPECT_EQ(bytes.rest(), "content");
}

TEST(CutAtNewline, EveryNewlineBecomesNul) {
    char buffer[fsm::kLineBuffer] = "pass\r\n";
    buffer[100] = '\n';
    fsm::cut_at_newline(buffer);
    EXPECT_EQ(text(buffer), "pass\r");
    EXPECT_EQ(buffer[5], '\0');
    EXPECT_EQ(buffer[100], '\0');
}

TEST(ContentLength, OnlyAPlainNumberIsUsable) {
    using fsm::Length;
    struct Row {
        const char* text;  // nullptr: not set
        Length want;
        int64_t want_value;
    } rows[] = {
        {"20", Length::kUsable, 20},
        {"0", Length::kUsable, 0},
        {"0000000000000000000000012", Length::kUsable, 12},
        {"2147483647", Length::kUsable, 2147483647},
        {nullptr, Length::kMissing, 0},
        {"", Length::kUnusable, 0},
        {"abc", Length::kUnusable, 0},
        {"-1", Length::kUnusable, 0},
        {"-7", Length::kUnusable, 0},
        {"+7", Length::kUnusable, 0},
        {"5x", Length::kUnusable, 0},
        {"12abc", Length::kUnusable, 0},
        {" 42", Length::kUnusable, 0},
        {"42 ", Length::kUnusable, 0},
        {"4 2", Length::kUnusable, 0},
        {"0x10", Length::kUnusable, 0},
        {"2147483648", Length::kTooLarge, 0},
        {"99999999999999999999999", Length::kTooLarge, 0},
        {"-99999999999999999999999", Length::kUnusable, 0},
    };
    for (const Row& row : rows) {
        std::string entry = row.text ? std::string("CONTENT_LENGTH=") + row.text : "PATH=/bin";
        char* envp[] = {&entry[0], nullptr};
        int64_t value = 0;
        Length have = fsm::read_content_length(envp, &value);
        const char* shown = row.text ? row.text : "(not set)";
        EXPECT_EQ(static_cast<int>(have), static_cast<int>(row.want))
            << "\"" << shown << "\": have kind " << static_cast<int>(have) << ", want "
            << static_cast<int>(row.want);
        EXPECT_EQ(value, row.want_value)
            << "\"" << shown << "\": have " << value << ", want " << row.want_value;
    }
}

TEST(MaxBody, FromTheEnvironmentWhenItIsAPlainNumber) {
    struct Row {
        const char* text;  // nullptr: not set
        int64_t want;
    } rows[] = {
        {nullptr, fsm::kDefaultMaxBody}, {"1048576", 1048576},       {"1024", 1024},
        {"1023", fsm::kDefaultMaxBody},  {"", fsm::kDefaultMaxBody}, {"1M", fsm::kDefaultMaxBody},
        {"-5", fsm::kDefaultMaxBody},
    };
    for (const Row& row : rows) {
        if (row.text)
            setenv("FSM_MAX_BODY", row.text, 1);
        else
            unsetenv("FSM_MAX_BODY");
        int64_t have = fsm::max_body();
        EXPECT_EQ(have, row.want) << (row.text ? row.text : "(not set)") << ": have " << have
                                  << ", want " << row.want;
    }
    unsetenv("FSM_MAX_BODY");
}

TEST(ContentLength, LookupIgnoresCaseAndTakesTheFirst) {
    struct Row {
        std::vector<std::string> env;
        const char* want;  // nullptr: not set
    } rows[] = {
        {{"PATH=/bin", "CONTENT_LENGTH=12"}, "12"},
        {{"content_length=5", "CONTENT_LENGTH=9"}, "5"},
        {{"Content_Length="}, ""},
        {{"CONTENT_LENGTHX=3"}, nullptr},
        {{"CONTENT_LENGT=3"}, nullptr},
        {{"CONTENT-LENGTH=3"}, nullptr},
        {{"CONTENT_LENGTH"}, nullptr},
        {{}, nullptr},
    };
    for (const Row& row : rows) {
        std::vector<char*> env;
        for (const std::string& e : row.env)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const char* have = fsm::find_content_length(env.data());
        std::string shown = row.env.empty() ? "(empty)" : row.env[0];
        if (!row.want) {
            EXPECT_EQ(have, nullptr)
                << shown << ": have \"" << (have ? have : "") << "\", want unset";
        } else {
            ASSERT_NE(have, nullptr) << shown << ": have unset, want \"" << row.want << "\"";
            EXPECT_STREQ(have, row.want) << shown;
        }
    }
}

TEST(ContentLength, CountBelowTheLinesIsNegative) {
    fsm::Input in;
    fsm::input_open(in, -1);
    in.taken = 10;
    EXPECT_EQ(fsm::content_count(20, in), 10);
    EXPECT_EQ(fsm::content_count(3, in), -7);
    EXPECT_EQ(fsm::content_count(2147483647, in), 2147483637);
}

}  // namespace
