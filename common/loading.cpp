// SPDX-License-Identifier: ISC
// Loading a document: opening it, checking the password and sending its content after the
// reply's header.
#include "loading.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "directory.h"
#include "store.h"

namespace fsm {

Reply reply_for(Found found) {
    switch (found) {
        case Found::kDocument:
            return Reply::kLoaded;
        case Found::kNone:
            return Reply::kFileFailed;
        case Found::kOtherPassword:
            break;
    }
    return Reply::kWrongPassword;
}

Found open_to_load(const char* prefix, const char* path, const char* password, Loading& doc) {
    // One page of the file holds any password line; the rest goes by kernel
    // copy. A larger first read would make the reply's first write overrun
    // the pipe by a page and cost a round trip to the web server.
    bool writable = false;
    struct stat st;
    char stored[kLineBuffer];
    Stored line = Stored::kPassword;
    Directory docs;  // where a name that seems missing is looked up again
    if (*prefix) docs.path = prefix;
    int fd = open_document(path, docs, true, writable, st, doc.file, stored, &line);
    if (fd < 0) return Found::kNone;
    if (line != Stored::kPassword || !passwords_match(stored, password)) {
        close(fd);
        return Found::kOtherPassword;
    }
    // Saves replace a document by rename, never in place, so the open file
    // keeps the size it has now: the Content-length is exact.
    doc.fd = fd;
    doc.size = st.st_size > doc.file.taken ? static_cast<uint64_t>(st.st_size - doc.file.taken) : 0;
    return Found::kDocument;
}

bool send_document(const Sink& to, Loading& doc) {
    // The header and the content bytes already read go in one write.
    size_t buffered = doc.file.end - doc.file.pos;
    size_t head = doc.size < buffered ? static_cast<size_t>(doc.size) : buffered;
    char header[kLoadHeaderMax];
    struct iovec pieces[2] = {{header, format_load_header(header, doc.size)},
                              {doc.file.block + doc.file.pos, head}};
    if (!sink_write(to, pieces, 2)) return false;
    return doc.size == head || sink_send_file(to, doc.fd, doc.size - head);
}

void close_loading(Loading& doc) {
    if (doc.fd >= 0) close(doc.fd);
    doc.fd = -1;
}

}  // namespace fsm
