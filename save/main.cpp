// SPDX-License-Identifier: ISC
// fsmsave: stores a posted document (name line, password line, content) in its fsm file.
#include <signal.h>
#include <unistd.h>

#include "directory.h"
#include "document.h"
#include "exchange.h"
#include "fastcgi.h"
#include "form.h"
#include "reply.h"
#include "store.h"
#include "versions.h"

using namespace fsm;

// One save, in either mode: read the request, decide, touch the file, reply.
// A document changes only when the body's extent is known: from a usable
// CONTENT_LENGTH, or, without one, from the end of a FastCGI input stream.
static void save(const Exchange& x) {
    int64_t announced = 0;
    Length length = read_content_length(x.envp, &announced);
    bool to_stream_end = x.body_ends && (length == Length::kMissing || length == Length::kUnusable);
    int64_t limit = max_body();
    Input body;
    input_open(body, x.body);
    if (length == Length::kTooLarge) {
        // More than any save can hold: refuse it rather than store a
        // document cut short.
        drain_body(body, limit);
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    if (length != Length::kUsable && !to_stream_end) {
        // Nothing tells where the content ends: store nothing.
        drain_body(body, limit);
        write_reply(x.reply, Reply::kNoContentLength);
        return;
    }

    char name[kLineBuffer] = {};
    char password[kLineBuffer] = {};
    Line name_line = read_form_line(name, sizeof name, body);
    read_form_line(password, sizeof password, body);
    if (to_stream_end && name_line == Line::kEnd && !body.failed) {
        // An empty stream is no document, whatever method brought it.
        write_reply(x.reply, Reply::kNoContentLength);
        return;
    }
    if (body.failed) {
        // The body could not be read: its lines are unknown, so store nothing.
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    Content content;
    content.body_ends = x.body_ends;
    content.up_to_end = to_stream_end;
    content.count = content_count(to_stream_end ? limit : announced, body);
    if (content.count < 0) {
        // The announced length does not even cover the two lines.
        drain_body(body, limit);
        write_reply(x.reply, to_stream_end ? Reply::kWriteFailed : Reply::kNoContentLength);
        return;
    }
    if (!enter_documents(x.envp, kSavePrefix)) {
        // The documents directory is out of reach (a dead mount): nothing can be stored.
        drain_body(body, to_stream_end ? limit : announced);
        write_reply(x.reply, Reply::kWriteFailed);
        return;
    }
    clean_store_name(name);
    cut_at_newline(password);
    StorePath path = store_path(kSavePrefix, name);

    SaveRule rule;
    rule.password = password;
    rule.keep = keep_versions(x.envp);  // what it replaces becomes a version
    Outcome outcome = save_document(path.text, rule, body, content);

    drain_body(body, to_stream_end ? limit : announced);
    write_reply(x.reply, reply_for(outcome));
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
