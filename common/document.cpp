// SPDX-License-Identifier: ISC
// Saving a document: the new version is written beside the old one, synced, and put in place
// atomically.
#include "document.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // rename
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "stale.h"
#include "temp_file.h"

namespace fsm {

namespace {

// How often a save looks again when other saves keep replacing the document
// between its look and its lock.
constexpr int kAttempts = 64;

// The new version while it is being written.
struct NewFile {
    int fd = -1;
    int dir = -1;        // the working directory, synced once the file is in place
    bool named = false;  // no O_TMPFILE here: the file has a temporary name
    char name[sizeof(StorePath::text) + 16] = {};  // that name while it exists
    TempFile guard;                                // a caught signal removes that name
};

// Without O_TMPFILE the new file is named "<path>.NNNNNN": the first such
// slot that no file holds. A store path holds one ".", so no document has
// such a name. Every save looks at the first kLookedAtSlots slots, and at
// every one up to its own and the next, for files abandoned there.
constexpr int kLookedAtSlots = 8;
constexpr int kMaxSlots = 1000000;  // six digits
// A file the save holds is locked a moment after it is made; only one
// that is older than this without a lock counts as abandoned.
constexpr time_t kAbandonedSeconds = 5;

// Joins a and b into out, which has room for both (paths are bounded).
void join(char* out, const char* a, const char* b) {
    size_t n = strlen(a);
    memcpy(out, a, n);
    strcpy(out + n, b);
}

// Writes the name of slot k beside path into out.
void slot_name(char* out, const char* path, int k) {
    char digits[8] = ".000000";
    for (int i = 6; i > 0; --i, k /= 10)
        digits[i] = static_cast<char>('0' + k % 10);
    join(out, path, digits);
}

// Waits for the write lock on the whole file fd. Saves of one document put
// their versions in place one after the other under the document's lock, and
// a save holds the lock of its own temporary file while it lives. A POSIX
// lock, so it also holds between machines on a shared network file system.
bool lock_file(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// True when fd is still the file under path.
bool still_under(int fd, const char* path) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && stat(path, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Removes the file under name when it is plainly abandoned: no process
// holds a lock on it, and it has not changed for kAbandonedSeconds by the
// clock of the file server, as own (the save's own new file, just made)
// tells it. Every save holds the write lock of its temporary file from the
// moment after the file is made until its name is gone, so such a file was
// left by a save that was killed outright (SIGKILL) or whose machine or
// mount died; a file server drops the locks of a client that is gone. The
// file holds a password and is never needed again.
void remove_if_abandoned(const char* name, int own) {
    int fd = open_fresh(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return;
    struct flock probe = {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    struct stat left, now;
    if (fstat(fd, &left) == 0 && S_ISREG(left.st_mode) && fstat(own, &now) == 0 &&
        now.st_ctim.tv_sec - left.st_ctim.tv_sec >= kAbandonedSeconds &&
        fcntl(fd, F_SETLK, &probe) == 0 && still_under(fd, name)) {
        unlink(name);
    }
    close(fd);  // drops the probe's lock
}

// Creates the new file in the first free slot beside path and takes its
// lock; then removes what killed saves of path left in the slots it looks
// at. Returns false when the file cannot be created.
bool create_named_file(const char* path, NewFile& tmp) {
    int own = 0;
    int stale = 0;
    for (;; ++own) {
        if (own == kMaxSlots) return false;
        slot_name(tmp.name, path, own);
        tmp.fd = create_temp_file(tmp.name, tmp.guard);
        if (tmp.fd >= 0) break;
        // A slot another save just left can look stale on a shared file
        // system for an instant: try it again, a few times.
        if ((errno == ESTALE || errno == ENOENT) && ++stale < 8) {
            --own;
            continue;
        }
        if (errno != EEXIST) return false;
    }
    tmp.named = true;
    if (!lock_file(tmp.fd)) return false;
    char other[sizeof tmp.name];
    for (int k = 0; k < kLookedAtSlots || k <= own + 1; ++k) {
        if (k == own || k == kMaxSlots) continue;
        slot_name(other, path, k);
        remove_if_abandoned(other, tmp.fd);
    }
    return true;
}

// Creates the new file in the working directory with the given mode:
// unnamed where the file system has O_TMPFILE, so that nothing of it is ever
// seen or left behind before it is linked in; otherwise under a name that no
// store path has (a store path holds one ".", the one of its suffix).
// Returns false when the file cannot be created.
bool create_new_file(const char* path, mode_t mode, NewFile& tmp) {
    tmp.dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp.dir < 0) return false;
    tmp.fd = openat(tmp.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (tmp.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        if (!create_named_file(path, tmp)) return false;
    }
    if (tmp.fd < 0) return false;
    // The umask may have taken bits the document must keep.
    return fchmod(tmp.fd, mode) == 0;
}

// Writes the password line and the content, then syncs the file.
// Returns kSaved, or kWriteFailed when a write or the sync failed or the body
// did not hold the content as announced.
Reply fill_new_file(NewFile& tmp, const char* password, Input& body, const Content& content) {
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
    if (copied == Copy::kFailed) return Reply::kWriteFailed;
    if (copied == Copy::kEnded && !content.up_to_end) return Reply::kWriteFailed;
    // A body that goes on is longer than announced, or than any save may be.
    if (copied == Copy::kDone && content.body_ends && input_fill(body) > 0)
        return Reply::kWriteFailed;
    if (fsync(tmp.fd) != 0) return Reply::kWriteFailed;
    return Reply::kSaved;
}

// Gives the unnamed file the name `to`; fails with EEXIST when `to` exists.
bool link_unnamed(const NewFile& tmp, const char* to) {
    char proc[32] = "/proc/self/fd/";
    char digits[12];
    int d = 0;
    for (int v = tmp.fd; d == 0 || v; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    size_t n = strlen(proc);
    while (d)
        proc[n++] = digits[--d];
    proc[n] = '\0';
    if (linkat(AT_FDCWD, proc, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc, only a privileged process can link by descriptor.
    return errno == ENOENT && linkat(tmp.fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0;
}

// Puts the new file in place as a new document; fails with EEXIST when the
// name was taken meanwhile, so a first save never overwrites another's.
bool link_new_file(NewFile& tmp, const char* path) {
    if (!tmp.named) return link_unnamed(tmp, path);
    if (link_fresh(tmp.name, path) != 0) {
        // A link tried again after ESTALE finds the name taken when its
        // first try made it.
        int error = errno;
        if (error != EEXIST || !still_under(tmp.fd, path)) {
            errno = error;
            return false;
        }
    }
    if (unlink_fresh(tmp.name) == 0) tmp.name[0] = '\0';
    return true;
}

// Replaces the document under path with the new file in one rename(2).
bool replace_with_new_file(NewFile& tmp, const char* path) {
    if (tmp.named) {
        // A rename tried again after ESTALE finds its file gone when its
        // first try moved it.
        if (rename_fresh(tmp.name, path) != 0 && !still_under(tmp.fd, path)) return false;
        tmp.name[0] = '\0';
        return true;
    }
    // rename(2) needs a name: link the file under a side name first. The
    // side name is the document's own, so a leftover of a save killed between
    // the two steps is found and removed here by the next one, under the lock.
    char side[sizeof tmp.name];
    join(side, path, ".tmp");
    if (unlink(side) != 0 && errno != ENOENT) return false;
    if (!link_unnamed(tmp, side)) return false;
    if (rename(side, path) != 0) {
        unlink(side);
        return false;
    }
    return true;
}

// Looks at the document anew after another save changed it. Returns kSaved
// when this save may still go on.
Reply look_again(const char* path, Existing& doc, const char* password) {
    Reply r = open_existing(path, doc);
    if (r != Reply::kSaved) return r;
    // The link found the name taken, yet nothing opens there: a dangling
    // symbolic link holds it, and no save can go through it.
    // (A file there that open(2) did not find is one another machine was
    // replacing that instant: look again.)
    struct stat st;
    if (doc.fd < 0 && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return Reply::kFileFailed;
    if (!may_replace(doc, password)) return Reply::kSaveRefused;
    if (doc.fd >= 0 && !doc.writable) return Reply::kFileFailed;
    return Reply::kSaved;
}

// Puts the synced new file in place and makes that durable. Returns kSaved,
// or what look_again found, or kWriteFailed.
Reply put_in_place(const char* path, Existing& doc, const char* password, NewFile& tmp) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (doc.fd < 0) {
            if (link_new_file(tmp, path)) return Reply::kSaved;
            if (errno != EEXIST) return Reply::kWriteFailed;
            // Another save created the document meanwhile: its password decides.
        } else {
            if (!lock_file(doc.fd)) return Reply::kWriteFailed;
            if (still_under(doc.fd, path)) {
                return replace_with_new_file(tmp, path) ? Reply::kSaved : Reply::kWriteFailed;
            }
            // Another save replaced the document between the look and the lock.
        }
        Reply r = look_again(path, doc, password);
        if (r != Reply::kSaved) return r;
    }
    return Reply::kWriteFailed;
}

// Closes the new file and the directory, removing a temporary name that is
// still there. When the file was placed, the directory is synced first, so
// that its new name is on disk before "OK" is said. Returns false when the
// sync or a close failed.
bool finish_new_file(NewFile& tmp, bool placed) {
    bool ok = true;
    if (tmp.fd >= 0 && close(tmp.fd) != 0) ok = false;
    if (tmp.named && tmp.name[0]) {
        sigset_t stop, before;
        removing_signal_set(stop);
        sigprocmask(SIG_BLOCK, &stop, &before);
        unlink(tmp.name);
        tmp.name[0] = '\0';
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    release_temp_file(tmp.guard);
    if (placed && fsync(tmp.dir) != 0) ok = false;
    if (tmp.dir >= 0 && close(tmp.dir) != 0) ok = false;
    tmp = NewFile{};
    return ok;
}

}  // namespace

Reply open_existing(const char* path, Existing& doc) {
    close_existing(doc);
    doc.writable = true;
    struct stat st;
    Input file;
    int fd = open_document(path, doc.writable, st, file, doc.password, &doc.stored);
    if (fd < 0) {
        doc.writable = false;
        // Free, as far as open(2) can tell.
        return errno == ENOENT ? Reply::kSaved : Reply::kFileFailed;
    }
    doc.fd = fd;
    doc.mode = st.st_mode & 07777;
    return Reply::kSaved;
}

bool may_replace(const Existing& doc, const char* password) {
    return doc.fd < 0 ||
           (doc.stored == Stored::kPassword && passwords_match(doc.password, password));
}

Reply save_document(const char* path, Existing& doc, const char* password, Input& body,
                    const Content& content) {
    if (doc.fd >= 0 && !doc.writable) return Reply::kFileFailed;
    NewFile tmp;
    if (!create_new_file(path, doc.mode, tmp)) {
        finish_new_file(tmp, false);
        return Reply::kFileFailed;
    }
    Reply r = fill_new_file(tmp, password, body, content);
    if (r == Reply::kSaved) {
        // A web server ends a CGI program whose client went away with a
        // signal; keep it from landing between the steps of the placing.
        sigset_t stop, before;
        removing_signal_set(stop);
        sigprocmask(SIG_BLOCK, &stop, &before);
        r = put_in_place(path, doc, password, tmp);
        bool placed = r == Reply::kSaved;
        if (!finish_new_file(tmp, placed) && placed) r = Reply::kWriteFailed;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    finish_new_file(tmp, false);
    return r;
}

void close_existing(Existing& doc) {
    if (doc.fd >= 0) close(doc.fd);  // read side only: nothing to lose
    doc = Existing{};
}

}  // namespace fsm
