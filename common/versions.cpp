// SPDX-License-Identifier: ISC
// Earlier versions of a document: hard links to what replaces replaced, in a directory beside it.
#include "versions.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // renameat
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "directory.h"
#include "exchange.h"

namespace fsm {

namespace {

constexpr char kKeepName[] = "FSM_KEEP_VERSIONS=";
// A copy in the making (file systems without hard links) is "ID.copy".
constexpr char kCopySuffix[] = ".copy";

// Writes id in decimal to out (room for 21 bytes) and returns its length.
size_t format_id(char* out, uint64_t id) {
    char digits[24];
    size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id);
    size_t n = 0;
    while (d)
        out[n++] = digits[--d];
    out[n] = '\0';
    return n;
}

// Opens the versions directory of path; -1 (errno ENOENT) when there is none.
// Given docs, the documents directory, it looks again after a passing_error
// there.
int open_versions(const char* path, Directory* docs = nullptr) {
    VersionPath dir = versions_dir(path);
    int fd = -1;
    with_looks(docs, [&] {
        fd = open(dir.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd >= 0;
    });
    return fd;
}

bool ends_with(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// Reads the directory dir from where its descriptor stands (a new one at
// the start) and calls each with every name in it, "." and ".." too.
// Returns false, errno set, when it could not be read to its end: a reading
// cut short is no listing.
template <class Each>
bool for_each_name(int dir, Each each) {
    alignas(struct dirent64) char block[16384];
    for (;;) {
        ssize_t n = getdents64(dir, block, sizeof block);
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* e = reinterpret_cast<const struct dirent64*>(block + at);
            each(e->d_name);
            at += e->d_reclen;
        }
    }
}

// Reads the directory dir and keeps the max newest numbers in ids, newest
// first; returns how many it kept and sets *total, to -1 (errno set) when
// the directory could not be read to its end: a reading cut short is no
// listing. *oldest, when asked, is the lowest number (UINT64_MAX: none), 0
// when something else is there.
int read_ids(int dir, uint64_t* ids, int max, int* total, uint64_t* oldest = nullptr) {
    uint64_t low = UINT64_MAX;
    int count = 0;
    int n = 0;
    bool whole = for_each_name(dir, [&](const char* name) {
        uint64_t id;
        if (!parse_version_id(name, &id)) {
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) low = 0;
            return;
        }
        ++count;
        if (id < low && low != 0) low = id;
        // Insert in order, newest first, dropping the oldest beyond max.
        int at = n;
        while (at > 0 && ids[at - 1] < id)
            --at;
        if (at >= max) return;
        int last = n < max ? n : max - 1;
        for (int i = last; i > at; --i)
            ids[i] = ids[i - 1];
        ids[at] = id;
        if (n < max) ++n;
    });
    *total = whole ? count : -1;
    if (oldest) *oldest = low;
    return n;
}

// read_ids of the versions directory of path, open as dir. Given docs, the
// documents directory, a reading that meets a passing_error there (GlusterFS
// answers a reading with EIO or ENOTCONN while the directory's bricks
// disagree) is made again on dir opened anew, while look_again. dir is -1
// when that open failed.
int read_versions(const char* path, int& dir, Directory* docs, uint64_t* ids, int max, int* total,
                  uint64_t* oldest = nullptr) {
    for (int look = 1;; ++look) {
        int n = read_ids(dir, ids, max, total, oldest);
        if (*total >= 0 || !docs || !passing_error(*docs, errno) || !look_again(*docs, look))
            return n;
        close(dir);
        dir = open_versions(path, docs);
        if (dir < 0) return 0;
    }
}

// Copies the document doc_fd into a new file of the versions directory and
// names it id once it is on disk. Returns false when any step failed.
bool copy_version(int dir, int doc_fd, const char* id_name) {
    char temp[48];
    snprintf(temp, sizeof temp, "%s%s", id_name, kCopySuffix);
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(doc_fd, &st) == 0 && lseek(doc_fd, 0, SEEK_SET) == 0 &&
              copy_bytes(doc_fd, fd, static_cast<uint64_t>(st.st_size)) == Copy::kDone &&
              fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    ok = ok && renameat(dir, temp, dir, id_name) == 0;
    if (!ok) unlinkat(dir, temp, 0);
    return ok;
}

// Syncs the versions directory of path, open as *dir, so that the version
// just linked there has its name on disk before the document it was loses
// its own. Where the journal orders names (journal_orders_names), the sync
// of the documents directory after the rename commits both, and a sync of
// its own would cost a second journal commit and cache flush on every
// replace. Elsewhere it is synced, as the documents directory is: a
// descriptor gone bad on a shared file system is opened anew (into *dir,
// -1 when that failed). Returns false when a step failed.
bool sync_kept(Directory& docs, const char* path, int* dir) {
    if (journal_orders_names(docs)) return true;
    VersionPath name = versions_dir(path);
    Directory versions;
    versions.path = name.text;
    versions.fd = *dir;
    versions.shared = docs.shared;
    bool ok = sync_directory(versions);
    *dir = versions.fd;
    return ok;
}

}  // namespace

int keep_versions(char** envp) {
    const char* value = find_setting(envp, kKeepName);
    if (!value || *value < '0' || *value > '9') return kDefaultKeep;
    long keep = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (keep <= kMaxKeep) keep = keep * 10 + (*p - '0');
    if (*p != '\0') return kDefaultKeep;  // "5x" is not a number
    return keep > kMaxKeep ? kMaxKeep : static_cast<int>(keep);
}

VersionPath versions_dir(const char* path) {
    VersionPath v = {};
    snprintf(v.text, sizeof v.text, "%s%s", path, kVersionsSuffix);
    return v;
}

VersionPath version_file(const char* path, uint64_t id) {
    VersionPath v = {};
    char digits[24];
    format_id(digits, id);
    snprintf(v.text, sizeof v.text, "%s%s/%s", path, kVersionsSuffix, digits);
    return v;
}

bool parse_version_id(const char* text, uint64_t* id) {
    if (text[0] < '1' || text[0] > '9') return false;
    uint64_t value = 0;
    size_t n = 0;
    for (; text[n]; ++n) {
        if (text[n] < '0' || text[n] > '9' || n == 19) return false;
        value = value * 10 + static_cast<uint64_t>(text[n] - '0');
    }
    *id = value;
    return true;
}

int list_versions(const char* path, uint64_t* ids, int max) {
    int dir = open_versions(path);
    if (dir < 0) return 0;
    int total;
    int n = read_ids(dir, ids, max, &total);
    close(dir);
    return n;
}

Kept keep_version(Directory& docs, const char* path, int doc_fd) {
    Kept none;
    // Made by the first replace that keeps one (a lookup less for the rest).
    int dir = open_versions(path, &docs);
    if (dir < 0 && errno == ENOENT) {
        VersionPath dir_path = versions_dir(path);
        if (!with_looks(&docs, [&] { return mkdir(dir_path.text, 0700) == 0 || errno == EEXIST; }))
            return none;
        dir = open_versions(path, &docs);
    }
    if (dir < 0) return none;
    uint64_t newest = 0, oldest = 0;
    int total;
    if (read_versions(path, dir, &docs, &newest, 1, &total, &oldest) == 0) newest = 0;
    if (total < 0) {
        if (dir >= 0) close(dir);
        return none;
    }
    uint64_t kept = 0;
    // Replaces of one document keep their versions under its lock, one after
    // the other; a number that is taken is one a crash left half made.
    for (uint64_t id = newest + 1; id <= newest + 8 && !kept; ++id) {
        VersionPath file = version_file(path, id);
        char id_name[24];
        format_id(id_name, id);
        // A link tried again finds the number taken when its first try made it.
        // By the descriptors where /proc is there, else by the names.
        bool linked = link_open_file(doc_fd, dir, id_name, &docs);
        if (!linked && errno == ENOENT) linked = link_file(path, file.text, &docs);
        if (linked || (errno == EEXIST && same_file(doc_fd, file.text))) {
            kept = id;
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == EXDEV) {
            // No hard links here (or too many): a copy, synced, then named.
            if (copy_version(dir, doc_fd, id_name)) kept = id;
            break;
        } else if (errno != EEXIST) {
            break;
        }
    }
    bool on_disk = kept && sync_kept(docs, path, &dir);
    if (!on_disk) {
        if (kept) forget_version(path, kept, dir);
        if (dir >= 0) close(dir);  // read and synced only: nothing to lose
        return none;
    }
    Kept k;
    k.id = kept;
    k.dir = dir;
    k.count = total + 1;
    // The numbers oldest .. kept, every one there.
    bool whole =
        oldest != 0 &&
        (total == 0 || (kept == newest + 1 && newest - oldest + 1 == static_cast<uint64_t>(total)));
    k.oldest = whole ? (total ? oldest : kept) : 0;
    return k;
}

bool close_kept(Kept& kept) {
    int dir = kept.dir;
    kept.dir = -1;
    return dir < 0 || close(dir) == 0;
}

void forget_version(const char* path, uint64_t id, int dir) {
    // By the open directory a walk to the name passes through no other
    // directory (on a FUSE mount, a request for each one less).
    if (dir >= 0) {
        char id_name[24];
        format_id(id_name, id);
        unlinkat(dir, id_name, 0);
        return;
    }
    VersionPath file = version_file(path, id);
    unlink(file.text);
}

bool prune_versions(const char* path, int keep, const Kept& kept, Directory* docs) {
    if (kept.id && kept.count <= keep) return true;
    if (kept.id && kept.oldest && keep > 0) {
        // Exactly the numbers oldest .. id: the oldest go by name.
        for (uint64_t id = kept.oldest; id + keep <= kept.id; ++id)
            forget_version(path, id, kept.dir);
        return true;
    }
    int dir = open_versions(path, docs);
    if (dir < 0) return errno == ENOENT;
    // What goes here need not be on disk: an old version a crash brings
    // back is harmless.
    uint64_t ids[kMaxKeep];
    int total;
    int n = read_versions(path, dir, docs, ids, keep > 0 ? keep : 1, &total);
    if (dir < 0) return false;
    bool ok = total >= 0;
    if (ok && (total > keep || keep == 0)) {
        // Everything older than the keep-th newest goes, and every copy a
        // killed replace left (replaces of one document hold its lock).
        uint64_t oldest_kept = keep > 0 && n >= keep ? ids[keep - 1] : UINT64_MAX;
        if (keep > 0 && n < keep) oldest_kept = 0;
        auto drop_old = [&](const char* name) {
            uint64_t id;
            bool is_id = parse_version_id(name, &id);
            if ((is_id && id < oldest_kept) || (!is_id && ends_with(name, kCopySuffix)))
                unlinkat(dir, name, 0);
        };
        // The listing above read the descriptor to its end: from the start again.
        ok = with_looks(
            docs, [&] { return lseek(dir, 0, SEEK_SET) == 0 && for_each_name(dir, drop_old); });
    }
    if (close(dir) != 0) ok = false;
    return ok;
}

bool drop_versions(const char* path) {
    int dir = open_versions(path);
    if (dir < 0) return errno == ENOENT;
    for_each_name(dir, [&](const char* name) {
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) unlinkat(dir, name, 0);
    });
    close(dir);
    VersionPath dir_path = versions_dir(path);
    return rmdir(dir_path.text) == 0 || errno == ENOENT;
}

}  // namespace fsm
