// SPDX-License-Identifier: ISC
// The reply table of common/reply.h against every copy of it: the bytes each reply is sent as,
// the page's client and glosses, the tests' own tables, fail2ban's filter and the docs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reply.h"

namespace {

using fsm::kReplyTexts;
using fsm::kReplyUses;
using fsm::Reply;

const std::string kTop = FSM_SOURCE_DIR;

std::string read(const std::string& relative) {
    std::ifstream in(kTop + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A text as a C or JavaScript literal writes it: a newline as \n.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string unescaped(const std::string& literal) {
    std::string out;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\' && i + 1 < literal.size() && literal[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += literal[i];
        }
    }
    return out;
}

std::string sent(Reply r, uint64_t content_size = 0) {
    char out[fsm::kReplyMax];
    return std::string(out, fsm::format_reply(out, r, content_size));
}

// The bytes of every reply, as both programs have always sent them in CGI mode.
TEST(ReplyTable, EveryReplyIsSentAsItAlwaysWas) {
    struct Row {
        Reply reply;
        std::string want;
    } rows[] = {
        {Reply::kNoContentLength,
         "Content-type: text/plain\nContent-length: 43\n\nCGI - Fehler\nCONTENT_LENGTH nicht "
         "gesetzt!\n"},
        {Reply::kSaved, "Content-type: text/plain\nContent-length: 3\n\nOK\n"},
        {Reply::kWriteFailed, "Content-type: text/plain\nContent-length: 17\n\nSchreib - Fehler\n"},
        {Reply::kFileFailed, "Content-type: text/plain\nContent-length: 15\n\nDatei - Fehler\n"},
        {Reply::kSaveRefused,
         "Content-type: text/plain\nContent-length: 36\n\nDatei vorhanden / falsches Passwort\n"},
        {Reply::kWrongPassword,
         "Content-type: text/plain\nContent-length: 18\n\nPasswort - Fehler\n"},
        {Reply::kLoaded, "Content-type: text/plain\nContent-length: 3\n\nOK\n"},
        // The document manager's own.
        {Reply::kConflict,
         "Content-type: text/plain\nContent-length: 41\n\nKonflikt - inzwischen anders "
         "gespeichert\n"},
        {Reply::kUnknownVersion,
         "Content-type: text/plain\nContent-length: 17\n\nVersion - Fehler\n"},
        {Reply::kBadRequest, "Content-type: text/plain\nContent-length: 17\n\nAnfrage - Fehler\n"},
        {Reply::kVersionsDropped,
         "Content-type: text/plain\nContent-length: 23\n\nOK\nVersionen verworfen\n"},
    };
    for (const Row& row : rows) {
        std::string have = sent(row.reply);
        EXPECT_EQ(have, row.want) << "have " << escaped(have) << ", want " << escaped(row.want);
    }
    EXPECT_EQ(sent(Reply::kLoaded, 5), "Content-type: text/plain\nContent-length: 8\n\nOK\n");
}

// The replies a program gives when it fails: the page must gloss each of them.
std::set<std::string> failure_keys(const std::string& program) {
    std::set<std::string> keys;
    for (const fsm::ReplyUse& use : kReplyUses)
        if (use.program == program &&
            std::string(fsm::reply_text(use.reply).body).rfind("OK\n", 0) != 0)
            keys.insert(fsm::reply_text(use.reply).key);
    return keys;
}

std::string show(const std::set<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys)
        out += (out.empty() ? "" : " ") + k;
    return "{" + out + "}";
}

TEST(ReplyTable, ThePageKnowsEveryReply) {
    // web/fsm-client.js: `replies`, one entry per text, no other.
    std::string client = read("web/fsm-client.js");
    std::smatch block;
    ASSERT_TRUE(std::regex_search(
        client, block, std::regex(R"(export const replies = Object\.freeze\(\{([^}]*)\}\))")))
        << "web/fsm-client.js: no `export const replies = Object.freeze({...})`";
    std::map<std::string, std::string> have, want;
    std::string entries = block[1];
    std::regex entry(R"re((\w+): "([^"]*)")re");
    for (std::sregex_iterator i(entries.begin(), entries.end(), entry), end; i != end; ++i)
        have[(*i)[1]] = unescaped((*i)[2]);
    for (const fsm::ReplyText& t : kReplyTexts)
        want[t.key] = t.body;
    for (const auto& [key, body] : want)
        EXPECT_EQ(escaped(have[key]), escaped(body))
            << "web/fsm-client.js replies." << key << ": have " << escaped(have[key]) << ", want "
            << escaped(body);
    for (const auto& [key, body] : have)
        EXPECT_TRUE(want.count(key)) << "web/fsm-client.js replies." << key << " is no reply";

    // web/fsm-page.js: each language glosses exactly the failures of each program.
    std::string page = read("web/fsm-page.js");
    struct Gloss {
        const char* block;
        const char* program;
    } glosses[] = {
        {"glossSave", "fsmsave"}, {"glossLoad", "fsmload"}, {"glossManage", "fsmmanage"}};
    for (const Gloss& g : glosses) {
        std::regex start(std::string(g.block) + R"(: \{)");
        int languages = 0;
        for (std::sregex_iterator i(page.begin(), page.end(), start), end; i != end; ++i) {
            ++languages;
            size_t from = i->position() + i->length();
            std::string body = page.substr(from, page.find("\n    },", from) - from);
            std::set<std::string> keys;
            std::regex key(R"(\[replies\.(\w+)\])");
            for (std::sregex_iterator k(body.begin(), body.end(), key); k != end; ++k)
                keys.insert((*k)[1]);
            EXPECT_EQ(keys, failure_keys(g.program))
                << "web/fsm-page.js " << g.block << " (language " << languages << "): have "
                << show(keys) << ", want " << show(failure_keys(g.program));
        }
        EXPECT_GE(languages, 1) << "web/fsm-page.js: no " << g.block;
    }
}

// True when text is a reply of the table, or a line of one, or a CGI reply
// (or its beginning) whose Content-length fits its body: a table's body, or a
// load's "OK\n" and content; a load's length may be a printf format.
bool quotes_a_reply(const std::string& text, const std::set<std::string>& bodies) {
    if (bodies.count(text)) return true;
    const std::string header = "Content-type: text/plain\nContent-length: ";
    if (text.size() <= header.size()) return header.compare(0, text.size(), text) == 0;
    if (text.compare(0, header.size(), header) != 0) return false;
    std::smatch m;
    std::string rest = text.substr(header.size());
    if (!std::regex_match(rest, m, std::regex(R"(([0-9]*|%l?l?[du]|%zu)(\n\n([^]*))?)")))
        return false;
    if (!m[2].matched) return true;  // the header's beginning
    std::string body = m[3];
    bool load = body.compare(0, 3, "OK\n") == 0;
    if (m[1].str().empty() || m[1].str()[0] == '%') return load;
    return std::to_string(body.size()) == m[1].str() && (load || bodies.count(body));
}

// Every file of these directories that quotes a reply quotes it as the table
// has it: whole ("...\n", or the whole CGI reply) or one of its lines.
TEST(ReplyTable, EveryQuotedReplyIsInTheTable) {
    std::set<std::string> known;
    for (const fsm::ReplyText& t : kReplyTexts) {
        std::string body = t.body;
        known.insert(body);
        std::istringstream lines(body);
        for (std::string line; std::getline(lines, line);)
            known.insert(line);
    }
    // A quoted text that looks like a reply: one of the failures' words.
    // A quoted text that begins like a reply.
    const std::string start =
        "(?:(?:CGI|Schreib|Datei|Passwort|Konflikt|Version|Anfrage) *-|Datei +vorhanden|"
        "CONTENT_LENGTH +nicht|Versionen +verworfen|"
        "Content-type: text/plain\\\\n)";
    std::regex quoted("\"(" + start + "[^\"\\n]*)\"|'(" + start + "[^'\\n]*)'");
    std::vector<std::string> dirs = {"bench", "common", "deploy", "fuzz", "load",
                                     "save",  "tests",  "web",    "docs"};
    std::vector<std::string> files;
    while (!dirs.empty()) {
        std::string dir = dirs.back();
        dirs.pop_back();
        DIR* d = opendir((kTop + "/" + dir).c_str());
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.' || name == "node_modules") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (stat((kTop + "/" + path).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                dirs.push_back(path);
            else if (S_ISREG(st.st_mode))
                files.push_back(path);
        }
        closedir(d);
    }
    std::regex kinds(R"(\.(c|cpp|h|js|mjs|sh|conf|lua)$)");
    int checked = 0;
    for (const std::string& path : files) {
        // The page's glosses are sentences about the replies, checked above.
        if (!std::regex_search(path, kinds) || path == "web/fsm-page.js" ||
            path == "tests/reply_table_test.cpp")
            continue;
        std::string text = read(path);
        for (std::sregex_iterator i(text.begin(), text.end(), quoted), end; i != end; ++i) {
            std::string have = unescaped((*i)[1].matched ? (*i)[1] : (*i)[2]);
            ++checked;
            EXPECT_TRUE(quotes_a_reply(have, known))
                << path << ": have \"" << escaped(have) << "\", want one of the table's replies";
        }
    }
    EXPECT_GT(checked, 0) << "no quoted reply found under " << kTop;
}

// fail2ban's filter tells a guessed password by the size of the reply's body
// in the access log: the filter must carry each guess reply's size.
TEST(ReplyTable, Fail2banCountsTheGuessReplies) {
    // The filter matches any path (a program's URL has many spellings) and
    // lists the sizes of the guess replies: 200 (?:18|36).
    std::string filter = read("deploy/fail2ban/filter.d/fsm.conf");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(filter, m, std::regex(R"(HTTP/\[0-9\.\]\+" 200 \(\?:([0-9|]+)\))")))
        << "deploy/fail2ban/filter.d/fsm.conf: no failregex for status 200 and the guess sizes";
    std::string sizes = "|" + m[1].str() + "|";
    for (const fsm::ReplyUse& use : kReplyUses) {
        if (!use.guess) continue;
        std::string want = std::to_string(std::string(fsm::reply_text(use.reply).body).size());
        EXPECT_NE(sizes.find("|" + want + "|"), std::string::npos)
            << "fail2ban's sizes for " << use.program << ": have " << m[1] << ", want " << want
            << " among them";
    }
}

// Each program's manual page lists every reply it gives, line by line.
TEST(ReplyTable, TheManualPagesListEachProgramsReplies) {
    for (const fsm::ReplyUse& use : kReplyUses) {
        std::string page = std::regex_replace(read(std::string("man/") + use.program + ".8"),
                                              std::regex(R"(\\-)"), "-");
        std::istringstream lines(fsm::reply_text(use.reply).body);
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(page.find("\n.B " + line + "\n"), std::string::npos)
                << "man/" << use.program << ".8: have no \".B " << line << "\", want one";
    }
}

// The docs' table, as common/reply.h has it.
std::string docs_table() {
    std::string out = "| Program | Situation | Body | Content-length |\n|---|---|---|---|\n";
    for (const fsm::ReplyUse& use : kReplyUses) {
        std::string body = fsm::reply_text(use.reply).body;
        std::string length = std::to_string(body.size());
        if (use.reply == Reply::kLoaded) length = "3 + the content's size";
        out += std::string("| `") + use.program + "` | " + use.situation + " | `" + escaped(body) +
               "` | " + length + " |\n";
    }
    out += "\nIn English: ";
    std::set<std::string> said;
    std::string list;
    for (const fsm::ReplyText& t : kReplyTexts) {
        if (!said.insert(t.english).second) continue;
        list += (list.empty() ? "" : "; ") + std::string(t.english);
    }
    return out + list + ".\n";
}

TEST(ReplyTable, TheDocsShowTheTable) {
    const std::string begin =
        "<!-- The reply table, from common/reply.h (tests/reply_table_test.cpp checks it) -->\n";
    const std::string finish = "<!-- end of the reply table -->";
    std::string doc = read("docs/protocol.md");
    size_t from = doc.find(begin), to = doc.find(finish);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to)
        << "docs/protocol.md: the reply table's markers are missing";
    std::string have = doc.substr(from + begin.size(), to - from - begin.size());
    EXPECT_EQ(have, docs_table()) << "docs/protocol.md: have\n" << have << "want\n" << docs_table();
}

}  // namespace
