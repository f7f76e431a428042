// SPDX-License-Identifier: ISC
// fsmload: hands a stored document back when the posted password matches.
#include <signal.h>

#include "directory.h"
#include "exchange.h"
#include "fastcgi.h"
#include "form.h"
#include "loading.h"
#include "reply.h"
#include "store.h"

using namespace fsm;

// One load, in either mode: read the request, decide, read the file, reply.
static void load(const Exchange& x) {
    Input request;
    input_open(request, x.body);
    char name[kLineBuffer] = {};
    char password[kLineBuffer] = {};
    read_form_line(name, sizeof name, request);
    read_form_line(password, sizeof password, request);
    // Take the rest of the body before replying: a server still writing it
    // would otherwise drop the reply. Without a usable CONTENT_LENGTH the
    // body is taken to its end, as far as FSM_MAX_BODY and the drain's time
    // limit allow.
    int64_t announced = 0;
    Length length = read_content_length(x.envp, &announced);
    drain_body(request, length == Length::kUsable ? announced : max_body());
    if (request.failed) {
        // The request could not be read: there is no name to look up.
        write_reply(x.reply, Reply::kFileFailed);
        return;
    }
    const char* prefix = enter_documents(x.envp, kLoadPrefix);
    if (!prefix) {
        // The documents directory is out of reach (a dead mount): no document can be read.
        write_reply(x.reply, Reply::kFileFailed);
        return;
    }
    clean_store_name(name);
    cut_at_newline(password);
    StorePath path = store_path(prefix, name);

    Loading doc;
    Found found = open_to_load(prefix, path.text, password, doc);
    if (found != Found::kDocument) {
        write_reply(x.reply, reply_for(found));
        return;
    }
    send_document(x.reply, doc);
    close_loading(doc);
}

int main(int, char**, char** envp) {
    signal(SIGPIPE, SIG_IGN);  // a client that went away is no crash
    if (fastcgi_listening()) return fastcgi_serve(load);
    load(cgi_exchange(envp));
    return 0;
}
