// fsmsave: stores a posted document (name line, password line, content) in its fsm file.
#include <signal.h>
#include <unistd.h>

#include "document.h"
#include "form.h"
#include "reply.h"
#include "store.h"

using namespace fsm;

int main(int, char**, char** envp) {
    // A client that went away must not turn a reply into a crash, nor a full
    // file-size limit into a kill: both become failures we can answer.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    const char* announced_text = find_content_length(envp);
    if (!announced_text) {
        write_reply(Reply::kNoContentLength);
        return 0;
    }
    if (content_length_too_large(announced_text)) {
        // More than any save can hold: refuse it before reading a byte,
        // rather than store a document cut short.
        write_reply(Reply::kWriteFailed);
        return 0;
    }
    int32_t announced = parse_content_length(announced_text);

    Input body;
    input_open(body, STDIN_FILENO);
    char name[kLineBuffer] = {};
    char password[kLineBuffer] = {};
    read_form_line(name, sizeof name, body);
    read_form_line(password, sizeof password, body);
    if (body.failed) {
        // The body could not be read: its lines are unknown, so store nothing.
        write_reply(Reply::kWriteFailed);
        return 0;
    }
    int64_t count = content_count(announced, body);
    clean_store_name(name);
    cut_at_newline(password);
    StorePath path = store_path(kSavePrefix, name);

    Existing doc;
    Reply reply = open_existing(path.text, doc);
    bool may_write = reply == Reply::kSaved && may_replace(doc, password);
    if (reply == Reply::kSaved && !may_write) reply = Reply::kSaveRefused;
    if (may_write) reply = save_document(path.text, doc, password, body, count);
    close_existing(doc);

    drain_body(body, announced);
    write_reply(reply);
    return 0;
}
