// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically; what it replaces is kept as a version. Deleting a document with its versions.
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
#include "sha256.h"
#include "store.h"
#include "versions.h"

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
    time_t changed = 0;     // its ctime
    dev_t dev = 0;          // the file it is, for the look after its lock
    ino_t ino = 0;
    Stored stored = Stored::kPassword;
    int64_t content_at = 0;  // where the content begins: after the password line
    char password[kLineBuffer] = {};
};

void close_existing(Existing& doc) {
    if (doc.fd >= 0) close(doc.fd);  // read side only: nothing to lose
    doc = Existing{};
}

// Looks at the document under path: kOk when the name is free (doc.fd is
// -1) or the document is open in doc, writable, with this password;
// kOtherPassword when it has another one; kFileFailed when something is there
// that this save cannot read or replace.
Outcome look_at(Directory& dir, const char* path, const char* password, Existing& doc) {
    close_existing(doc);
    doc.writable = true;
    struct stat st;
    Input file;
    doc.fd = open_document(path, dir, false, doc.writable, st, file, doc.password, &doc.stored);
    if (doc.fd < 0) {
        doc.writable = false;
        // Free, as far as open(2) can tell: a symbolic link, even a
        // dangling one, is ELOOP (O_NOFOLLOW), and a file another machine
        // was replacing that instant is found by the link, which fails.
        return errno == ENOENT ? Outcome::kOk : Outcome::kFileFailed;
    }
    doc.mode = st.st_mode & 07777;
    doc.changed = st.st_ctim.tv_sec;
    doc.dev = st.st_dev;
    doc.ino = st.st_ino;
    doc.content_at = file.taken;
    if (doc.stored != Stored::kPassword || !passwords_match(doc.password, password))
        return Outcome::kOtherPassword;
    return doc.writable ? Outcome::kOk : Outcome::kFileFailed;
}

// Writes the password line and the content. Returns kOk, or kWriteFailed
// when a write failed or the body did not hold the content as announced.
Outcome fill(NewFile& tmp, const char* password, Input& body, const Content& content) {
    int64_t count = content.count;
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
    Copy copied = copy_in_blocks(pieces, 2, body.source, tmp.fd, want - head, &body.taken);
    if (copied == Copy::kFailed) return Outcome::kWriteFailed;
    if (copied == Copy::kEnded && !content.up_to_end) return Outcome::kWriteFailed;
    // A body that goes on is longer than announced, or than any save may be.
    if (copied == Copy::kDone && content.body_ends && input_fill(body) > 0)
        return Outcome::kWriteFailed;
    return Outcome::kOk;
}

// True when the stored content of doc has the SHA-256 digest.
bool content_has_hash(const Existing& doc, const uint8_t (&digest)[32]) {
    Sha256 h;
    sha256_start(h);
    char block[16384];
    for (off_t at = doc.content_at;;) {
        ssize_t n = pread(doc.fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        sha256_add(h, block, static_cast<size_t>(n));
        at += n;
    }
    uint8_t have[32];
    sha256_end(h, have);
    return memcmp(have, digest, sizeof have) == 0;
}

// True when a save-if's condition holds for the document as it is now.
bool condition_holds(const Existing& doc, const SaveRule& rule) {
    if (!rule.conditional) return true;
    if (doc.fd < 0) return rule.must_be_free;
    return !rule.must_be_free && content_has_hash(doc, rule.sha256);
}

// Replaces the locked document under path with the new file, keeping the
// old one as its newest version when the rule keeps any, in *kept. The
// version's name is on disk before the new document takes the old one's:
// where the file system writes its directories each on its own (ext4
// without a journal), another save's sync of the documents directory may
// put this rename on disk at any moment after it is made, and a crash then
// must not leave the old document without a name. Returns kOk or
// kWriteFailed.
Outcome replace_locked(Directory& dir, const char* path, Existing& doc, const SaveRule& rule,
                       NewFile& tmp, Kept* kept) {
    if (rule.keep > 0) {
        *kept = keep_version(dir, path, doc.fd);
        if (kept->id == 0) return Outcome::kWriteFailed;
    }
    if (!place_over(dir, tmp, path)) {
        if (kept->id) forget_version(path, kept->id, kept->dir);
        close_kept(*kept);  // read and synced only: nothing to lose
        *kept = Kept{};
        return Outcome::kWriteFailed;
    }
    // The replaced file is now only a version: only this user may read it.
    if (kept->id && (doc.mode & 07777) != 0600 && fchmod(doc.fd, 0600) != 0)
        return Outcome::kWriteFailed;
    return Outcome::kOk;
}

// Puts the written-out new file in place: as a new document while the name is
// free, over the old one under its lock while it is still the one looked
// at; when another save got between, looks again. Returns kOk, or what
// the look found, or kConflict, or kWriteFailed.
Outcome put_in_place(Directory& dir, const char* path, const SaveRule& rule, Existing& doc,
                     NewFile& tmp, Kept* kept) {
    int bad = 0;  // locks that met a descriptor gone bad
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (doc.fd < 0) {
            if (rule.must_exist) return Outcome::kFileFailed;
            if (!condition_holds(doc, rule)) return Outcome::kConflict;
            if (place_as_new(dir, tmp, path)) return Outcome::kOk;
            if (errno != EEXIST) return Outcome::kWriteFailed;
            // Another save created the document meanwhile: its password decides.
        } else {
            // Saves of one document put their versions in place one after
            // the other under the document's lock.
            if (!lock_document(dir, doc.fd, path)) {
                // Under a brick that came back the document is opened anew.
                if (!passing_error(dir, errno) || !look_again(dir, ++bad))
                    return Outcome::kWriteFailed;
            } else if (names_file(path, doc.dev, doc.ino)) {
                if (!condition_holds(doc, rule)) return Outcome::kConflict;
                return replace_locked(dir, path, doc, rule, tmp, kept);
            }
            // Another save replaced the document between the look and the lock.
        }
        Outcome r = look_at(dir, path, rule.password, doc);
        if (r != Outcome::kOk) return r;
    }
    return Outcome::kWriteFailed;
}

// Once the new document is placed (its version's name already on disk,
// see replace_locked; on ext4 and XFS this sync carries both): the new
// document's name on disk. Then every version goes (a new password, synced)
// or the oldest beyond the rule's count (unsynced: an old version a crash
// brings back is harmless). The new document is still locked, so the next
// replace of it waits. Returns kOk, kVersionsDropped or kWriteFailed.
Outcome make_durable(Directory& dir, const char* path, const SaveRule& rule, const Kept& kept) {
    if (!sync_directory(dir)) return Outcome::kWriteFailed;
    if (rule.drop_versions) {
        drop_versions(path);
        return sync_directory(dir) ? Outcome::kVersionsDropped : Outcome::kWriteFailed;
    }
    if (kept.id == 0 && rule.keep > 0) return Outcome::kOk;  // a new document: nothing to prune
    return prune_versions(path, rule.keep, kept, &dir) ? Outcome::kOk : Outcome::kWriteFailed;
}

}  // namespace

Reply reply_for(Outcome outcome) {
    switch (outcome) {
        case Outcome::kOk:
            return Reply::kSaved;
        case Outcome::kVersionsDropped:
            return Reply::kVersionsDropped;
        case Outcome::kOtherPassword:
            return Reply::kSaveRefused;
        case Outcome::kConflict:
            return Reply::kConflict;
        case Outcome::kFileFailed:
            return Reply::kFileFailed;
        case Outcome::kWriteFailed:
            break;
    }
    return Reply::kWriteFailed;
}

Outcome save_document(const char* path, const SaveRule& rule, Input& body, const Content& content) {
    Directory dir;
    Existing doc;
    Outcome r = look_at(dir, path, rule.password, doc);
    if (r == Outcome::kOk && doc.fd < 0 && rule.must_exist) r = Outcome::kFileFailed;
    if (r == Outcome::kOk && doc.fd < 0 && !condition_holds(doc, rule)) r = Outcome::kConflict;
    NewFile tmp;
    if (r == Outcome::kOk && !(open_directory(dir) && create_new_file(dir, path, doc.changed, tmp)))
        r = Outcome::kFileFailed;
    if (r == Outcome::kOk)
        r = fill(tmp, rule.new_password ? rule.new_password : rule.password, body, content);
    if (r == Outcome::kOk && !write_out(dir, tmp)) r = Outcome::kWriteFailed;
    if (r == Outcome::kOk && !give_mode(tmp, doc.mode)) r = Outcome::kWriteFailed;
    // The new document stays locked until its versions are settled (a named
    // new file is, from the moment after it was made). (Where a shared file
    // system cannot lock it this moment, saves of it only settle their
    // versions side by side.)
    if (r == Outcome::kOk && !tmp.named && !lock_file(tmp.fd) && !passing_error(dir, errno))
        r = Outcome::kWriteFailed;
    if (r == Outcome::kOk) {
        // A web server ends a CGI program whose client went away with a
        // signal; keep it from landing between the steps of the placing.
        sigset_t stop, before;
        removing_signal_set(stop);
        sigprocmask(SIG_BLOCK, &stop, &before);
        Kept kept;
        r = put_in_place(dir, path, rule, doc, tmp, &kept);
        // On disk before "OK" is said, the new file still open and locked;
        // a failed placing closes it first, so that a temporary name still
        // there is gone.
        if (r == Outcome::kOk) r = make_durable(dir, path, rule, kept);
        if (!close_kept(kept) && r == Outcome::kOk) r = Outcome::kWriteFailed;
        if (r == Outcome::kOk) look_after_slots(path, kept.id, tmp);
        if (!close_new_file(tmp) && r == Outcome::kOk) r = Outcome::kWriteFailed;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    close_new_file(tmp);
    if (!close_directory(dir) && r == Outcome::kOk) r = Outcome::kWriteFailed;
    close_existing(doc);
    return r;
}

Outcome delete_document(const char* path, const char* password) {
    Directory dir;
    Existing doc;
    Outcome r = look_at(dir, path, password, doc);
    if (r == Outcome::kOk && doc.fd < 0) r = Outcome::kFileFailed;
    sigset_t stop, before;
    removing_signal_set(stop);
    sigprocmask(SIG_BLOCK, &stop, &before);
    if (r == Outcome::kOk && !open_directory(dir)) r = Outcome::kWriteFailed;
    bool removed = false;
    for (int attempt = 0; r == Outcome::kOk && !removed && attempt < kAttempts; ++attempt) {
        if (!lock_document(dir, doc.fd, path)) {
            r = Outcome::kWriteFailed;
        } else if (names_file(path, doc.dev, doc.ino)) {
            removed = drop_versions(path) && remove_file(path) && sync_directory(dir);
            if (!removed) r = Outcome::kWriteFailed;
        } else {
            // Another save replaced it between the look and the lock.
            r = look_at(dir, path, password, doc);
            if (r == Outcome::kOk && doc.fd < 0) r = Outcome::kFileFailed;
        }
    }
    if (r == Outcome::kOk && !removed) r = Outcome::kWriteFailed;  // replaced again and again
    if (!close_directory(dir) && r == Outcome::kOk) r = Outcome::kWriteFailed;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close_existing(doc);
    return r;
}

}  // namespace fsm
