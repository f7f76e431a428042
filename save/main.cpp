// SPDX-License-Identifier: ISC
// fsmsave: stores a posted document (name line, password line, content) in its fsm file.
#include <signal.h>
#include <unistd.h>

#include "document.h"
#include "exchange.h"
#include "fastcgi.h"
#include "form.h"
#include "reply.h"
#include "store.h"
#include "versions.h"

using namespace fsm;

// One save, in either mode: read the request, decide, touch the file, reply.
static void save(const Exchange& x) {
    const char* announced_text = find_content_length(x.envp);
    if (!announced_text) {
        write_reply(x.reply, Reply::kNoContentLength);
        return;
    }
    if (content_length_too_large(announced_text)) {
        // More than any save can hold: refuse it before reading a byte,
        // rather than store a document cut short.
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    int32_t announced = parse_content_length(announced_text);

    Input body;
    input_open(body, x.body);
    char name[kLineBuffer] = {};
    char password[kLineBuffer] = {};
    read_form_line(name, sizeof name, body);
    read_form_line(password, sizeof password, body);
    if (body.failed) {
        // The body could not be read: its lines are unknown, so store nothing.
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    int64_t count = content_count(announced, body);
    clean_store_name(name);
    cut_at_newline(password);
    StorePath path = store_path(kSavePrefix, name);

    SaveRule rule;
    rule.password = password;
    rule.keep = keep_versions(x.envp);  // what it replaces becomes a version
    Reply reply = save_document(path.text, rule, body, count);

    drain_body(body, announced);
    write_reply(x.reply, reply);
}

int main(int, char**, char** envp) {
    // A client that went away must not turn a reply into a crash, nor a full
    // file-size limit into a kill: both become failures we can answer.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (fastcgi_listening()) return fastcgi_serve(save);
    save(cgi_exchange(envp));
    return 0;
}
