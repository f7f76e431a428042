// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically.
#include "document.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "copy.h"
#include "directory.h"
#include "new_file.h"
#include "store.h"

namespace fsm {

namespace {

// How often a save looks again when other saves keep replacing the document
// between its look and its lock.
constexpr int kAttempts = 64;

// The document under a store path as a save finds it.
struct Existing {
    int fd = -1;            // the document, open; -1 when the name is free
    bool writable = false;  // fd is open for reading and writing
    mode_t mode = 0600;     // permission bits the new version keeps
    Stored stored = Stored::kPassword;
    char password[kLineBuffer] = {};
};

void close_existing(Existing& doc) {
    if (doc.fd >= 0) close(doc.fd);  // read side only: nothing to lose
    doc = Existing{};
}

// Looks at the document under path: kSaved when the name is free (doc.fd is
// -1) or the document is open in doc, writable, with this password;
// kSaveRefused when it has another one; kFileFailed when something is there
// that this save cannot read or replace.
Reply look_at(const char* path, const char* password, Existing& doc) {
    close_existing(doc);
    doc.writable = true;
    struct stat st;
    Input file;
    doc.fd = open_document(path, nullptr, doc.writable, st, file, doc.password, &doc.stored);
    if (doc.fd < 0) {
        doc.writable = false;
        // Free, as far as open(2) can tell: a symbolic link, even a
        // dangling one, is ELOOP (O_NOFOLLOW), and a file another machine
        // was replacing that instant is found by the link, which fails.
        return errno == ENOENT ? Reply::kSaved : Reply::kFileFailed;
    }
    doc.mode = st.st_mode & 07777;
    if (doc.stored != Stored::kPassword || !passwords_match(doc.password, password))
        return Reply::kSaveRefused;
    return doc.writable ? Reply::kSaved : Reply::kFileFailed;
}

// Writes the password line and the content, then syncs the file.
// Returns kSaved, or kWriteFailed when a write or the sync failed or the body
// ended before count bytes.
Reply fill(NewFile& tmp, const char* password, Input& body, int64_t count) {
    char line[kLineBuffer + 1];
    size_t length = strlen(password);
    memcpy(line, password, length);
    line[length++] = '\n';
    uint64_t want = count > 0 ? static_cast<uint64_t>(count) : 0;
    size_t buffered = body.end - body.pos;
    size_t head = want < buffered ? static_cast<size_t>(want) : buffered;
    struct iovec pieces[2] = {{line, length}, {body.block + body.pos, head}};
    body.pos += head;
    body.taken += static_cast<int64_t>(head);
    if (copy_in_blocks(pieces, 2, body.source, tmp.fd, want - head, &body.taken) != Copy::kDone) {
        return Reply::kWriteFailed;
    }
    if (fsync(tmp.fd) != 0) return Reply::kWriteFailed;
    return Reply::kSaved;
}

// Puts the synced new file in place: as a new document while the name is
// free, over the old one under its lock while it is still the one looked
// at; when another save got between, looks again. Returns kSaved, or what
// the look found, or kWriteFailed.
Reply put_in_place(const char* path, const char* password, Existing& doc, NewFile& tmp) {
    int bad = 0;  // locks that met a descriptor gone bad
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (doc.fd < 0) {
            if (place_as_new(tmp, path)) return Reply::kSaved;
            if (errno != EEXIST) return Reply::kWriteFailed;
            // Another save created the document meanwhile: its password decides.
        } else {
            // Saves of one document put their versions in place one after
            // the other under the document's lock.
            if (!lock_file(doc.fd)) {
                // Under a brick that came back the document is opened anew.
                if (!passing_error(errno) || ++bad == kFreshLooks) return Reply::kWriteFailed;
                pause_before_look(bad);
            } else if (same_file(doc.fd, path)) {
                return place_over(tmp, path) ? Reply::kSaved : Reply::kWriteFailed;
            }
            // Another save replaced the document between the look and the lock.
        }
        Reply r = look_at(path, password, doc);
        if (r != Reply::kSaved) return r;
    }
    return Reply::kWriteFailed;
}

}  // namespace

Reply save_document(const char* path, const char* password, Input& body, int64_t count) {
    Existing doc;
    Reply r = look_at(path, password, doc);
    Directory dir;
    NewFile tmp;
    if (r == Reply::kSaved && !(open_directory(dir) && create_new_file(dir, path, doc.mode, tmp)))
        r = Reply::kFileFailed;
    if (r == Reply::kSaved) r = fill(tmp, password, body, count);
    if (r == Reply::kSaved) {
        // A web server ends a CGI program whose client went away with a
        // signal; keep it from landing between the steps of the placing.
        sigset_t stop, before;
        removing_signal_set(stop);
        sigprocmask(SIG_BLOCK, &stop, &before);
        r = put_in_place(path, password, doc, tmp);
        // Closed first, so that a temporary name still there is gone; then
        // the directory is synced, so that the new name is on disk before
        // "OK" is said.
        if (!close_new_file(tmp) && r == Reply::kSaved) r = Reply::kWriteFailed;
        if (r == Reply::kSaved && !sync_directory(dir)) r = Reply::kWriteFailed;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    close_new_file(tmp);
    if (!close_directory(dir) && r == Reply::kSaved) r = Reply::kWriteFailed;
    close_existing(doc);
    return r;
}

}  // namespace fsm
