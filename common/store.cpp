// SPDX-License-Identifier: ISC
// Store names, store paths and the fsm file format: the password line and how it is read back.
#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "directory.h"

namespace fsm {

void clean_store_name(char (&name)[kLineBuffer]) {
    for (char& c : name) {
        signed char b = static_cast<signed char>(c);
        if (b == '\n') {
            c = '\0';
        } else if ((b > 0 && b < '0') || (b > 'Z' && b < 'a') || b > 'z') {
            c = '_';
        }
    }
}

StorePath store_path(const char* prefix, const char* store_name) {
    StorePath path = {};
    size_t n = 0;
    for (const char* p = prefix; *p && n < 40; ++p)
        path.text[n++] = *p;
    for (size_t i = 0; store_name[i] && i < kLineBuffer - 1; ++i)
        path.text[n++] = store_name[i];
    for (const char* p = kSuffix; *p; ++p)
        path.text[n++] = *p;
    return path;
}

Stored read_stored_password(Input& file, char (&buffer)[kLineBuffer]) {
    memset(buffer, 0, sizeof buffer);
    Line line = read_line_head(buffer, sizeof buffer, file);
    cut_at_newline(buffer);
    return line == Line::kTruncated ? Stored::kTooLong : Stored::kPassword;
}

// True when an open for writing that failed with err may work a moment
// later: on a shared file system, a replica volume without its quorum
// (EROFS), or a file a brick that came back holds before self-heal gave it
// its owner and mode (EACCES, for reading too).
static bool denied_for_now(Directory& dir, int err) {
    return (err == EROFS || err == EACCES) && is_shared(dir);
}

// One look for open_document; *opened tells whether the open itself worked.
// With last, a document that cannot be opened for writing is read anyway.
static int look_at_document(const char* path, Directory& dir, bool missing_is_answer, bool last,
                            bool& writable, struct stat& st, Input& file,
                            char (&password)[kLineBuffer], Stored* line, bool* opened) {
    *opened = false;
    // O_NONBLOCK: a FIFO must not hang the request; on regular files it
    // changes nothing. O_NOFOLLOW: a symbolic link is no document; its
    // target's password and mode are not read.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    auto open_it = [&](int mode) {
        return missing_is_answer ? open_present_file(dir, path, mode | flags)
                                 : open_file(path, mode | flags);
    };
    int fd = writable ? open_it(O_RDWR) : -1;
    if (fd < 0) {
        // Not writable here: still read the password, a wrong one is refused as such.
        // (Unless it may be writable a moment later: looked at again.)
        if (writable && !last && denied_for_now(dir, errno)) return -1;
        if (writable && errno != EACCES && errno != EPERM && errno != EROFS) return -1;
        writable = false;
        fd = open_it(O_RDONLY);
        if (fd < 0) return -1;
    }
    *opened = true;
    // fstat(2), not stat_known: a load sends st_size bytes and a replace
    // keeps st_mode, and on a FUSE mount the kernel may still hold a size
    // from when the file was a slot being written: a lookup's attributes
    // are dropped when an older request's answer reached the same inode
    // after the lookup was sent (a save on this host that looked at the
    // slot then). A load through the other server of the cluster test's
    // single brick sent 4,999 bytes of a 150,000-byte document, most
    // likely so.
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            input_open(file, fd, 4096);  // a page holds any password line
            *line = read_stored_password(file, password);
            if (!file.failed) return fd;
        } else {
            errno = EISDIR;
        }
    }
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// True when the file ended before the newline of its first line. A save
// writes every document whole, its password line ended, before it gets its
// name; so on a shared file system such a file (most often an empty one) is
// one whose data has not reached the copy that answered yet: a replica that
// self-heal has just given the name, and not yet the content.
static bool unended(const Input& file, const char (&password)[kLineBuffer], Stored line) {
    return line == Stored::kPassword && file.taken <= static_cast<int64_t>(strlen(password));
}

// A shared file system's self-heal copies a file to a replica that missed it
// a block at a time (GlusterFS: 128 KiB), and a mount that has just come back
// can read that copy meanwhile: the first block of a document, or nothing,
// with its size then. So a load that finds a file ending on a block's edge,
// or one that has grown past the size fstat gave, looks again until it has
// found the same file unchanged through kHealSettleMs of pauses (a document
// of whole blocks costs a load the pauses of 10, 20, 40 and 80 ms).
constexpr off_t kHealBlock = 128 * 1024;
constexpr long kHealSettleMs = 100;

static bool maybe_healing(const struct stat& st, const Input& file) {
    off_t read = static_cast<off_t>(file.taken + (file.end - file.pos));
    return read > st.st_size || (st.st_size > 0 && st.st_size % kHealBlock == 0);
}

static bool unchanged(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

int open_document(const char* path, Directory& dir, bool missing_is_answer, bool& writable,
                  struct stat& st, Input& file, char (&password)[kLineBuffer], Stored* line) {
    bool asked = writable;
    bool opened;
    int fd = look_at_document(path, dir, missing_is_answer, false, writable, st, file, password,
                              line, &opened);
    // A file that opened and then vanished or went bad (a brick that came
    // back) is looked at anew; so is a name whose open still met a passing
    // error after its own tries (a stale handle that outlasts them on a busy
    // server, EIO while its bricks disagree), and on a shared file system a
    // document whose first line is unended, or (for a load) one that may be
    // a copy self-heal is filling, until it stays unchanged for a while. Once
    // the looks are over, such a document is taken as it is, as on a local
    // disk: a file made by hand.
    struct stat seen = {};  // a file that may be healing, as a look first found it
    long seen_at = -1;      // dir.paused_ms then; -1 for none
    auto again = [&] {
        if (fd < 0)
            return (opened && errno == ENOENT) || passing_error(dir, errno) ||
                   denied_for_now(dir, errno);
        if (unended(file, password, *line)) return is_shared(dir);
        if (!missing_is_answer || !maybe_healing(st, file)) return false;
        if (seen_at >= 0 && unchanged(seen, st)) return dir.paused_ms - seen_at < kHealSettleMs;
        seen = st;
        seen_at = dir.paused_ms;
        return is_shared(dir);
    };
    for (int look = 1; again() && look_again(dir, look); ++look) {
        if (fd >= 0) close(fd);
        writable = asked;
        fd = look_at_document(path, dir, missing_is_answer, last_look(dir, look), writable, st,
                              file, password, line, &opened);
    }
    return fd;
}

bool passwords_match(const char* stored, const char* submitted) {
    // The same work whatever the texts hold: every position of a line
    // buffer is compared, and a text that has ended stays on its NUL, so the
    // time tells nothing of where the first difference is.
    unsigned diff = 0;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(stored);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(submitted);
    for (size_t i = 0; i < kLineBuffer; ++i) {
        unsigned char ca = *a, cb = *b;
        diff |= static_cast<unsigned>(ca ^ cb);
        a += ca != 0;
        b += cb != 0;
    }
    return diff == 0;
}

}  // namespace fsm
