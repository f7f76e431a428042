// SPDX-License-Identifier: ISC
// fsmmanage: a document's whole life beside fsmsave: conditional saves, versions, password, delete.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "document.h"
#include "exchange.h"
#include "fastcgi.h"
#include "form.h"
#include "loading.h"
#include "reply.h"
#include "sha256.h"
#include "store.h"
#include "versions.h"

using namespace fsm;

namespace {

// Line 3 of a request.
enum class Action { kUnknown, kSaveIf, kVersions, kLoadVersion, kRestore, kReplace, kDelete };

Action parse_action(const char* text) {
    struct {
        const char* name;
        Action action;
    } const kActions[] = {
        {"save-if", Action::kSaveIf},           {"versions", Action::kVersions},
        {"load-version", Action::kLoadVersion}, {"restore", Action::kRestore},
        {"replace", Action::kReplace},          {"delete", Action::kDelete},
    };
    for (const auto& a : kActions) {
        if (strcmp(text, a.name) == 0) return a.action;
    }
    return Action::kUnknown;
}

// The hash line of a save-if: 64 lowercase hex digits, or "-" for a name
// that must be free. Returns false for anything else.
bool parse_condition(const char* text, SaveRule& rule) {
    rule.conditional = true;
    if (strcmp(text, "-") == 0) {
        rule.must_be_free = true;
        return true;
    }
    for (int i = 0; i < 64; ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        rule.sha256[i / 2] = static_cast<uint8_t>(rule.sha256[i / 2] << 4 | v);
    }
    return text[64] == '\0';
}

// What line 4 of a request holds, as its action takes it.
struct Argument {
    SaveRule rule;                        // save-if: its condition
    uint64_t id = 0;                      // load-version, restore: the version
    char new_password[kLineBuffer] = {};  // replace
};

// Reads line 4 when the action has one and checks it. Returns true when it
// is what the action takes.
bool read_argument(Action action, Input& body, Argument& arg) {
    char line[kLineBuffer] = {};
    Line got = read_form_line(line, sizeof line, body);
    bool whole = got == Line::kComplete;
    cut_at_newline(line);
    switch (action) {
        case Action::kSaveIf:
            return whole && parse_condition(line, arg.rule);
        case Action::kLoadVersion:
        case Action::kRestore:
            return whole && parse_version_id(line, &arg.id);
        case Action::kReplace:
            // Read as fsmsave reads a password: an overlong one is cut at 100 bytes.
            if (got == Line::kEnd) return false;
            memcpy(arg.new_password, line, sizeof line);
            return true;
        case Action::kVersions:
        case Action::kDelete:
            // No line 4, or an empty one.
            return got == Line::kEnd || (whole && line[0] == '\0');
        case Action::kUnknown:
            break;
    }
    return false;
}

// Opens version id of the document under path when it holds the document's
// current password (versions a crash kept past a password change do not).
// Returns the descriptor with st and file set, or -1.
int open_version(const char* path, uint64_t id, const char* password, struct stat& st,
                 Input& file) {
    VersionPath version = version_file(path, id);
    bool writable = false;
    char stored[kLineBuffer];
    Stored line = Stored::kPassword;
    Directory docs;  // the manager runs in the documents directory, as fsmsave
    int fd = open_document(version.text, docs, false, writable, st, file, stored, &line);
    if (fd >= 0 && (line != Stored::kPassword || !passwords_match(stored, password))) {
        close(fd);
        return -1;
    }
    return fd;
}

// One line of the version list for the version open in file: "ID SIZE SHA256 UNIXTIME\n".
// Returns its length, 0 when the version cannot be read.
size_t describe_version(uint64_t id, const struct stat& st, Input& file, char* out, size_t room) {
    Sha256 h;
    sha256_start(h);
    file.read_size = kInputBlock;
    for (size_t n; (n = input_fill(file)) > 0; file.pos = file.end)
        sha256_add(h, file.block + file.pos, n);
    if (file.failed) return 0;
    uint8_t digest[32];
    sha256_end(h, digest);
    char hex[65];
    sha256_hex(digest, hex);
    long long size = st.st_size > file.taken ? static_cast<long long>(st.st_size - file.taken) : 0;
    int n = snprintf(out, room, "%llu %lld %s %lld\n", static_cast<unsigned long long>(id), size,
                     hex, static_cast<long long>(st.st_mtim.tv_sec));
    return n > 0 && static_cast<size_t>(n) < room ? static_cast<size_t>(n) : 0;
}

// versions: "OK\n" and one line per kept version, newest first.
void list(const Sink& reply, const char* path, const char* password) {
    uint64_t ids[kMaxKeep];
    int count = list_versions(path, ids, kMaxKeep);
    constexpr size_t kLineMax = 20 + 1 + 20 + 1 + 64 + 1 + 20 + 1;
    char lines[kMaxKeep * kLineMax];
    size_t used = 0;
    Input file;
    for (int i = 0; i < count; ++i) {
        struct stat st;
        int fd = open_version(path, ids[i], password, st, file);
        if (fd < 0) continue;  // pruned meanwhile, or not this password's
        used += describe_version(ids[i], st, file, lines + used, sizeof lines - used);
        close(fd);
    }
    char header[kLoadHeaderMax];
    struct iovec pieces[2] = {{header, format_load_header(header, used)}, {lines, used}};
    sink_write(reply, pieces, 2);
}

// load-version: "OK\n" and the version's content, as fsmload hands out a
// document. Returns false, having sent nothing, when there is no such version.
bool load_version(const Sink& reply, const char* path, const char* password, uint64_t id) {
    struct stat st;
    Input file;
    int fd = open_version(path, id, password, st, file);
    if (fd < 0) return false;
    uint64_t size = st.st_size > file.taken ? static_cast<uint64_t>(st.st_size - file.taken) : 0;
    size_t buffered = file.end - file.pos;
    size_t head = size < buffered ? static_cast<size_t>(size) : buffered;
    char header[kLoadHeaderMax];
    struct iovec pieces[2] = {{header, format_load_header(header, size)},
                              {file.block + file.pos, head}};
    if (sink_write(reply, pieces, 2) && size > head) sink_send_file(reply, fd, size - head);
    close(fd);
    return true;
}

// The reply to a save, restore, replace or delete: another password, the
// document's or one another save gave it meanwhile, is a wrong one here.
Reply answer(Outcome outcome) {
    return outcome == Outcome::kOtherPassword ? Reply::kWrongPassword : reply_for(outcome);
}

// restore: the version's content becomes the document, saved as any replace.
Reply restore(const char* path, SaveRule& rule, uint64_t id) {
    struct stat st;
    Input file;
    int fd = open_version(path, id, rule.password, st, file);
    if (fd < 0) return Reply::kUnknownVersion;
    Content content;
    content.count = st.st_size - file.taken;
    rule.must_exist = true;
    Outcome outcome = save_document(path, rule, file, content);
    close(fd);
    return answer(outcome);
}

// Whether the document under path is there with this password.
Found check_document(const char* path, const char* password) {
    Loading doc;
    Found found = open_to_load(kSavePrefix, path, password, doc);
    close_loading(doc);
    return found;
}

// One request, in either mode: read the request, decide, touch the files, reply.
void manage(const Exchange& x) {
    // Only a usable length says where a request ends: without one nothing
    // is touched (the body is still taken, so the server delivers the reply).
    int64_t announced = 0;
    Length length = read_content_length(x.envp, &announced);
    Input body;
    input_open(body, x.body);
    if (length != Length::kUsable) {
        drain_body(body, max_body());
        write_reply(x.reply,
                    length == Length::kTooLarge ? Reply::kWriteFailed : Reply::kNoContentLength);
        return;
    }
    char name[kLineBuffer] = {};
    char password[kLineBuffer] = {};
    char action_line[kLineBuffer] = {};
    read_form_line(name, sizeof name, body);
    read_form_line(password, sizeof password, body);
    read_form_line(action_line, sizeof action_line, body);
    cut_at_newline(action_line);
    Action action = parse_action(action_line);
    Argument arg;
    bool well_formed = read_argument(action, body, arg);
    bool has_content = action == Action::kSaveIf || action == Action::kReplace;
    // The rest of a request without content goes before anything is replied.
    if (!has_content || !well_formed) drain_body(body, announced);
    if (body.failed) {
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    if (!well_formed) {
        write_reply(x.reply, Reply::kBadRequest);
        return;
    }
    if (!enter_documents(x.envp, kSavePrefix)) {
        // The documents directory is out of reach (a dead mount): nothing can be touched.
        if (has_content) drain_body(body, announced);
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    Content content;
    content.count = content_count(announced, body);
    content.body_ends = x.body_ends;
    if (content.count < 0) {
        // The announced length does not even cover the request's lines.
        drain_body(body, max_body());
        write_reply(x.reply, Reply::kNoContentLength);
        return;
    }
    clean_store_name(name);
    cut_at_newline(password);
    StorePath path = store_path(kSavePrefix, name);

    // Every action but a save-if acts on a document there with this password.
    Found found = Found::kDocument;
    if (action != Action::kSaveIf) found = check_document(path.text, password);
    SaveRule& rule = arg.rule;
    rule.password = password;
    rule.keep = keep_versions(x.envp);
    Reply reply = reply_for(found);
    bool replied = false;
    if (found == Found::kDocument) {
        switch (action) {
            case Action::kSaveIf:
                reply = answer(save_document(path.text, rule, body, content));
                break;
            case Action::kVersions:
                list(x.reply, path.text, password);
                replied = true;
                break;
            case Action::kLoadVersion:
                replied = load_version(x.reply, path.text, password, arg.id);
                reply = Reply::kUnknownVersion;
                break;
            case Action::kRestore:
                reply = restore(path.text, rule, arg.id);
                break;
            case Action::kReplace:
                if (!passwords_match(arg.new_password, password)) {
                    // The versions hold the old password: they go, once the
                    // document with the new one is on disk.
                    rule.new_password = arg.new_password;
                    rule.keep = 0;
                    rule.drop_versions = true;
                }
                rule.must_exist = true;
                reply = answer(save_document(path.text, rule, body, content));
                break;
            case Action::kDelete:
                reply = answer(delete_document(path.text, password));
                break;
            case Action::kUnknown:
                reply = Reply::kBadRequest;  // refused with its line 4 above
                break;
        }
    }

    if (has_content) drain_body(body, announced);
    if (!replied) write_reply(x.reply, reply);
}

}  // namespace

int main(int, char**, char** envp) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (fastcgi_listening()) return fastcgi_serve(manage);
    manage(cgi_exchange(envp));
    return 0;
}
