// SPDX-License-Identifier: ISC
// A document's new version while it is written: an unnamed file, or a numbered slot beside the
// document.
#include "new_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // rename
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "copy.h"

namespace fsm {

namespace {

// A save that has a sign of files abandoned beside its document (see
// create_in_slot) looks at the first kLookedAtSlots slots, and at every one
// up to its own and the next. A free slot costs one lookup, a network round
// trip on a shared file system; so does a taken one, and more.
constexpr int kLookedAtSlots = 8;
// The save that keeps every kLookEvery-th version of a document looks at
// the first kLookedAfterSlots: a file left in a slot above the eighth (more
// than eight saves of the document at once) is found that way too.
constexpr uint64_t kLookEvery = 16;
constexpr int kLookedAfterSlots = 16;
constexpr int kMaxSlots = 1000000;  // six digits
// A file the save holds is locked a moment after it is made; only one
// that is older than this without a lock counts as abandoned.
constexpr time_t kAbandonedSeconds = 5;
// A slot that has rested this long since its sync is not placed as it is
// (see rested_too_long): a second short of kAbandonedSeconds, for the
// clocks of other machines.
constexpr long kRestedMs = (kAbandonedSeconds - 1) * 1000;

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

// True when the file left has not changed for kAbandonedSeconds by the
// clock of the file server, as own (the save's own new file) tells it.
bool rested(const struct stat& left, int own) {
    struct stat now;
    return fstat(own, &now) == 0 && now.st_ctim.tv_sec - left.st_ctim.tv_sec >= kAbandonedSeconds;
}

// Removes the file under name that this process may not even read, when it
// is another user's and has not changed for kAbandonedSeconds by the clock
// of the file server, as own tells it: no save made it (each makes its own
// files, which it can read), so it cannot be one in use. GlusterFS's
// self-heal can leave such files under a slot's name, root's and empty
// (seen on all three bricks after a host came back from a cut); only a
// directory without the sticky bit (the documents apart from the site)
// lets a save remove them.
void remove_if_foreign(const char* name, int own) {
    struct stat left;
    if (lstat(name, &left) == 0 && S_ISREG(left.st_mode) && left.st_uid != geteuid() &&
        rested(left, own))
        unlink(name);
}

// Removes the file under name when it is plainly abandoned: no process
// holds a lock on it, and it has not changed for kAbandonedSeconds by the
// clock of the file server, as own (the save's own new file, just made)
// tells it. Every save holds the write lock of its temporary file from the
// moment after the file is made until its name is gone, so such a file was
// left by a save that was killed outright (SIGKILL) or whose machine or
// mount died; a file server drops the locks of a client that is gone. The
// file holds a password and is never needed again. A free slot costs one
// lookup: a missing name is no stale handle to look for again.
void remove_if_abandoned(const char* name, int own) {
    int fd = open_file(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES) {
        remove_if_foreign(name, own);
        return;
    }
    if (fd < 0) return;
    struct flock probe = {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    struct stat left;
    if (fstat(fd, &left) == 0 && S_ISREG(left.st_mode) && rested(left, own) &&
        fcntl(fd, F_SETLK, &probe) == 0 && same_file(fd, name)) {
        unlink(name);
    }
    close(fd);  // drops the probe's lock
}

// Removes what killed saves left in the first reach slots of path and in
// every one up to own (the save's own slot, passed over; -1 for none) and
// the next, by the clock of own_fd's file.
void remove_abandoned(const char* path, int own, int own_fd, int reach = kLookedAtSlots) {
    char other[sizeof(NewFile::name)];
    for (int k = 0; k < reach || k <= own + 1; ++k) {
        if (k == own || k == kMaxSlots) continue;
        slot_name(other, path, k);
        remove_if_abandoned(other, own_fd);
    }
}

// Creates the new file in the first free slot beside path and takes its
// lock; then, on a sign of them, removes what killed saves of path left in
// the slots it looks at. A sign is a taken slot before its own (such as one
// a killed save left) or a document unchanged for kAbandonedSeconds or more
// by this machine's clock, changed being its ctime (what a save left before
// is old enough to go now; a file left behind a free slot waits for such a
// pause, or for look_after_slots). Saves in a row find a free first slot
// and look no further.
// Returns false when the file cannot be created.
bool create_in_slot(Directory& dir, const char* path, time_t changed, NewFile& tmp, int look = 0) {
    int own = 0;
    int stale = 0;
    for (;; ++own) {
        if (own == kMaxSlots) return false;
        slot_name(tmp.name, path, own);
        tmp.fd = create_temp_file(tmp.name, tmp.guard);
        if (tmp.fd >= 0) break;
        // A slot another save just left can look stale on a shared file
        // system for an instant: try it again, a few times.
        if (errno == ESTALE && ++stale < 8) {
            --own;
            continue;
        }
        if (errno == EEXIST) continue;
        if (!passing_error(dir, errno) || !look_again(dir, look + 1)) return false;
        return create_in_slot(dir, path, changed, tmp, look + 1);
    }
    tmp.named = true;
    if (!lock_file(tmp.fd)) {
        // A brick that came back this instant: the file is made anew.
        if (!passing_error(dir, errno) || !close_new_file(tmp) || !look_again(dir, look + 1))
            return false;
        return create_in_slot(dir, path, changed, tmp, look + 1);
    }
    bool quiet = changed > 0 && time(nullptr) - changed >= kAbandonedSeconds;
    if (own > 0 || quiet) remove_abandoned(path, own, tmp.fd);
    return true;
}

// Syncs the slot of tmp and notes when, for rested_too_long. Returns false
// when fsync(2) failed.
bool sync_slot(NewFile& tmp) {
    if (fsync(tmp.fd) != 0) return false;
    clock_gettime(CLOCK_MONOTONIC, &tmp.written);
    return true;
}

// The slot of tmp is gone under its save: on CephFS a metadata server's
// failover can drop the slot's lock for a moment, and its file, unchanged
// through the failover's pause, then looks abandoned to another save. Its
// content is still open in tmp.fd: it goes into a new slot, synced and
// locked, and tmp becomes that one. Returns false when it could not.
bool write_again(Directory& dir, const char* path, NewFile& tmp) {
    struct stat st;
    if (fstat(tmp.fd, &st) != 0) return false;
    if (same_file(tmp.fd, tmp.name)) remove_file(tmp.name, &dir);  // not gone after all
    release_temp_file(tmp.guard);
    tmp.name[0] = '\0';
    int old = tmp.fd;
    tmp.fd = -1;
    bool ok = create_in_slot(dir, path, 0, tmp) && lseek(old, 0, SEEK_SET) == 0 &&
              copy_bytes(old, tmp.fd, static_cast<uint64_t>(st.st_size)) == Copy::kDone &&
              fchmod(tmp.fd, st.st_mode & 07777) == 0 && sync_slot(tmp);
    close(old);  // its name is gone and it was only read: nothing to lose
    return ok;
}

// True when the slot of tmp has rested kRestedMs or more since its sync.
// Its lock then may be gone where it counts: a host cut off from the others
// keeps its locks only on its own brick, the other bricks drop them with
// its connection, and a save through another host then removes the slot
// there as abandoned. Placed when the host is back, that slot's rename
// succeeds on the one brick that still has it, and self-heal gives the
// others its name before its content and owner: empty, root's, and the
// replicas' majority then makes the document root's on every brick, where
// no save or load of the site can open it again (seen in a cut of the
// three-host test). A slot written again now is made on every brick.
bool rested_too_long(const NewFile& tmp) {
    return tmp.named && since_ms(tmp.written) >= kRestedMs;
}

// True when write_out leaves tmp's sync to its naming: an unnamed file where
// no journal commits it with its name.
bool synced_when_named(Directory& dir, const NewFile& tmp) {
    return !tmp.named && !journal_commits_files(dir);
}

}  // namespace

bool create_new_file(Directory& dir, const char* path, time_t changed, NewFile& tmp) {
    tmp.fd = create_unnamed_file(dir);
    if (tmp.fd < 0 && errno == EOPNOTSUPP && !create_in_slot(dir, path, changed, tmp)) return false;
    return tmp.fd >= 0;
}

void look_after_slots(const char* path, uint64_t version, const NewFile& tmp) {
    if (tmp.named && version > 0 && version % kLookEvery == 0)
        remove_abandoned(path, -1, tmp.fd, kLookedAfterSlots);
}

bool write_out(Directory& dir, NewFile& tmp) {
    constexpr unsigned kWritten =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (tmp.named) return sync_slot(tmp);
    if (synced_when_named(dir, tmp)) return true;
    return sync_file_range(tmp.fd, 0, 0, kWritten) == 0;
}

bool give_mode(NewFile& tmp, mode_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    return (0600 & ~mask) == mode || fchmod(tmp.fd, mode) == 0;
}

bool place_as_new(Directory& dir, NewFile& tmp, const char* path) {
    if (rested_too_long(tmp) && !write_again(dir, path, tmp)) return false;
    if (!tmp.named) {
        if (!synced_when_named(dir, tmp)) return link_unnamed_file(tmp.fd, path);
        return fsync(tmp.fd) == 0 && link_unnamed_file(tmp.fd, path) && fsync(tmp.fd) == 0;
    }
    for (int again = 0; !link_file(tmp.name, path, &dir); ++again) {
        // A link tried again finds the name taken when its first try made
        // it; a slot gone under its save is written again, once.
        int error = errno;
        if (error == EEXIST && same_file(tmp.fd, path)) break;
        if (error != ENOENT || again > 0 || !write_again(dir, path, tmp)) {
            errno = error;
            return false;
        }
    }
    if (remove_file(tmp.name, &dir)) tmp.name[0] = '\0';
    return true;
}

bool place_over(Directory& dir, NewFile& tmp, const char* path) {
    if (rested_too_long(tmp) && !write_again(dir, path, tmp)) return false;
    if (tmp.named) {
        for (int again = 0; !rename_file(tmp.name, path, &dir); ++again) {
            // A rename tried again finds its file gone when its first try
            // moved it; a slot gone under its save is written again, once.
            int error = errno;
            if (same_file(tmp.fd, path)) break;
            if (error != ENOENT || again > 0 || !write_again(dir, path, tmp)) {
                errno = error;
                return false;
            }
        }
        tmp.name[0] = '\0';
        return true;
    }
    // rename(2) needs a name: link the file under a side name first (and
    // sync it there, unless write_out did). The side name is the document's
    // own, so a leftover of a save killed between the steps is found and
    // removed here by the next one, under the lock.
    char side[sizeof tmp.name];
    join(side, path, ".tmp");
    if (!link_unnamed_file(tmp.fd, side)) {
        if (errno != EEXIST || unlink(side) != 0 || !link_unnamed_file(tmp.fd, side)) return false;
    }
    if ((synced_when_named(dir, tmp) && fsync(tmp.fd) != 0) || rename(side, path) != 0) {
        int error = errno;
        unlink(side);
        errno = error;
        return false;
    }
    return true;
}

bool close_new_file(NewFile& tmp) {
    bool ok = tmp.fd < 0 || close(tmp.fd) == 0;
    if (tmp.named && tmp.name[0]) {
        sigset_t stop, before;
        removing_signal_set(stop);
        sigprocmask(SIG_BLOCK, &stop, &before);
        unlink(tmp.name);
        tmp.name[0] = '\0';
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    release_temp_file(tmp.guard);
    tmp = NewFile{};
    return ok;
}

}  // namespace fsm
