// SPDX-License-Identifier: ISC
// fsmload: hands a stored document back when the posted password matches.
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "exchange.h"
#include "fastcgi.h"
#include "form.h"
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
    // would otherwise drop the reply. Without CONTENT_LENGTH nothing more is
    // read; the input may be a connection that never ends.
    const char* announced = find_content_length(x.envp);
    if (announced) drain_body(request, parse_content_length(announced));
    if (request.failed) {
        // The request could not be read: there is no name to look up.
        write_reply(x.reply, Reply::kFileFailed);
        return;
    }
    clean_store_name(name);
    cut_at_newline(password);
    StorePath path = store_path(kLoadPrefix, name);

    // One page of the file holds any password line; the rest goes by kernel
    // copy. A larger first read would make the reply's first write overrun
    // the pipe by a page and cost a round trip to the web server.
    bool writable = false;
    struct stat st;
    Input file;
    char stored[kLineBuffer];
    Stored line = Stored::kPassword;
    Directory docs;
    docs.path = kLoadPrefix;
    int fd = open_document(path.text, &docs, writable, st, file, stored, &line);
    if (fd < 0) {
        write_reply(x.reply, Reply::kFileFailed);
        return;
    }
    if (line != Stored::kPassword || !passwords_match(stored, password)) {
        close(fd);
        write_reply(x.reply, Reply::kWrongPassword);
        return;
    }

    // Saves replace a document by rename, never in place, so the open file
    // keeps the size it has now: the Content-length is exact.
    uint64_t size = st.st_size > file.taken ? static_cast<uint64_t>(st.st_size - file.taken) : 0;
    size_t buffered = file.end - file.pos;
    size_t head = size < buffered ? static_cast<size_t>(size) : buffered;
    char header[kLoadHeaderMax];
    struct iovec pieces[2] = {{header, format_load_header(header, size)},
                              {file.block + file.pos, head}};
    if (sink_write(x.reply, pieces, 2) && size > head) sink_send_file(x.reply, fd, size - head);
    close(fd);
}

int main(int, char**, char** envp) {
    signal(SIGPIPE, SIG_IGN);  // a client that went away is no crash
    if (fastcgi_listening()) return fastcgi_serve(load);
    load(cgi_exchange(envp));
    return 0;
}
