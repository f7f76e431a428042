// SPDX-License-Identifier: ISC
// The file-system steps a save and a load make in a documents directory, tried again on a stale
// handle.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace fsm {

// On a shared network file system (GlusterFS, NFS) a name that another
// machine has just renamed a new file over can resolve to the old file's
// handle, which the server no longer knows: the call fails with ESTALE,
// and made once more it finds the new file. Each step here tries again on
// ESTALE, up to 8 tries, pausing 2, 3, ... 7 ms before the third to the
// eighth (27 ms in all when every try is stale). A local file system never
// answers ESTALE, so there the retries cost nothing.
struct Directory {
    const char* path = ".";  // the directory, as the paths given to the steps start
    int fd = -1;             // open by open_directory, for unnamed files and its sync
    int shared = -1;         // other machines may share it: -1 until is_shared asks
    long type = 0;           // its file system's statfs(2) f_type, once is_shared has asked
    int journaled = -1;      // ext4 with a journal: -1 until journal_commits_files asks
    long paused_ms = 0;      // how long look_again has paused in this request
};

// True when err is what a shared file system answers for a moment and a
// fresh look gets past: ESTALE (the name's old handle is gone), EBADFD
// (GlusterFS, while a brick that was away reconnects: a file opened before
// is not yet open again there, and AFR refuses to reopen one with locks)
// and, where dir is shared (is_shared), EIO (GlusterFS, while a name whose
// bricks disagree is healed), ENOTCONN (a request in flight to a brick that
// went away) and EROFS (a replica volume that lacks its quorum for a
// moment). On a local disk each of these is a failure at once.
bool passing_error(Directory& dir, int err);

// How long a request pauses in all between looks after passing errors where
// dir is shared: a little over the network.ping-timeout (5 s) of the
// GlusterFS recipe in docs/cluster.md, after which a mount has dropped a
// brick that went silent and answers from the others again. (Pauses, not
// the time since the first error: on a busy machine the calls themselves
// take long.)
constexpr long kPassingBoundMs = 8000;

// Looks a step makes at most where dir is not shared (a local disk answers
// no passing error but ESTALE and EBADFD, and those never in practice).
constexpr int kFreshLooks = 6;

// Call after look number n (1, 2, ...) of a step met a passing_error: waits
// 10, 20, 40, ... ms, at most 500, and returns true for another look; false
// once the looks are over: kFreshLooks looks where dir is not shared (310 ms
// of pauses), else once the request's pauses, whatever steps made them, add
// up to kPassingBoundMs.
bool look_again(Directory& dir, int n);

// True when the look after look_again(dir, n) is likely the last one.
bool last_look(Directory& dir, int n);

// Runs step (true when it worked, else false with errno set) and, given
// dir, again after each passing_error there while look_again. Returns what
// its last run returned.
template <class Step>
bool with_looks(Directory* dir, Step step) {
    for (int look = 1;; ++look) {
        if (step()) return true;
        if (!dir || !passing_error(*dir, errno) || !look_again(*dir, look)) return false;
    }
}

// The documents directory may lie apart from the programs' site (on a shared
// volume, while the programs and their links stay on the local disk, so that
// a dead mount costs the web server nothing): FSM_DOCUMENTS, in envp or else
// in the environment, names it by an absolute path, and each request enters
// it. Returns the prefix of the documents' paths: `here` (the program's own
// place) without the setting, "" once FSM_DOCUMENTS is entered, nullptr when
// it names no directory that can be entered.
const char* enter_documents(char** envp, const char* here);

// Opens dir.path, looking again after a passing_error. Returns false when
// it cannot be opened.
bool open_directory(Directory& dir);

// True when dir lies on a file system that other machines may share (FUSE,
// as GlusterFS mounts are, NFS, SMB, Ceph): asked once per dir of the
// kernel's table of mounts (statmount(2), Linux 6.8 and later), which knows
// the file system's type without a round trip to its server, or else of
// statfs(2), which on FUSE and NFS asks the server.
bool is_shared(Directory& dir);

// What the kernel knows of the file open as fd, or (with fd AT_FDCWD) of the
// file path names: fstat(2) and stat(2) that take a network or FUSE file
// system's attributes as the kernel holds them (AT_STATX_DONT_SYNC), without
// asking its server once more; elsewhere the same as fstat and stat. Fit for
// which file it is (st_dev, st_ino: a lookup always points a name at the file
// it found), not for its size or mode: FUSE keeps an older answer's where a
// lookup's came while that answer was under way.
bool stat_known(int fd, const char* path, struct stat* st);

// Milliseconds since start, by CLOCK_MONOTONIC.
long since_ms(const struct timespec& start);

// True when dir, open, lies on a file system that writes its names through
// a journal in order (XFS, ext4 with one): a name made in one of its
// directories reaches the disk no later than a rename made after it in
// another, so a sync of the later one carries both. Elsewhere (ext4 without
// a journal, a network file system, btrfs) each directory is written on its
// own. Asked of is_shared's statfs and, on ext4, of its entry in sysfs.
bool journal_orders_names(Directory& dir);

// True when dir, open, lies on ext4 with a journal. A sync of a directory
// there commits the whole journal, and a commit carries everything made
// before it: a file's blocks, size and mode with the name it was given. So
// a new file whose data is written and waited for before it is named is on
// disk, name and all, once a later sync of dir returns: one journal commit
// for a save instead of two. Asked of is_shared's statfs and of ext4's entry
// in sysfs, once per dir.
bool journal_commits_files(Directory& dir);

// open(2) of path, tried again on ESTALE.
int open_file(const char* path, int flags);

// open_file of a document that should be there: a name that seems missing
// is looked up once more (another machine may be renaming a new version over
// it), and where dir is shared twice more after pauses of 2 and 4 ms.
int open_present_file(Directory& dir, const char* path, int flags);

// A new file without a name in dir (O_TMPFILE), mode 0600, open for writing;
// -1 with errno EOPNOTSUPP where the file system has none, and where dir is
// shared (is_shared), without asking.
int create_unnamed_file(Directory& dir);

// Gives the unnamed file fd the name to; fails with EEXIST when to exists.
bool link_unnamed_file(int fd, const char* to);

// Gives the file open as fd the name to in the directory open as to_dir, by
// the descriptors (through /proc/self/fd): on a FUSE mount each walk to a
// name asks for the attributes of every directory on the way, and this one
// walks through none of the documents directory. Tried again as link_file
// is; fails with ENOENT where neither /proc nor the privilege to link by
// descriptor is there.
bool link_open_file(int fd, int to_dir, const char* to, Directory* dir);

// link(2), rename(2) and unlink(2), tried again on ESTALE, and given dir
// (the directory they are made in) on any passing_error while look_again. A
// link or rename tried again may have been made by its first try: the caller
// looks (same_file) before it takes a failure for one.
bool link_file(const char* from, const char* to, Directory* dir = nullptr);
bool rename_file(const char* from, const char* to, Directory* dir = nullptr);
bool remove_file(const char* path, Directory* dir = nullptr);

// Waits for the write lock on the whole file fd: a POSIX lock, so it also
// holds between machines on a shared network file system.
bool lock_file(int fd);

// How long a save waits at most for a document's lock where the directory is
// shared; then it fails. Generous: saves of one document queue for its lock,
// and each holder may pass a metadata server's failover (15 s with the
// CephFS recipe's settings, 35 s with Ceph's defaults) while it holds it;
// the longest save seen took 49 s in all, in a soak with a failover every
// 25 s on two cores with six busy loops. A holder that went silent is
// dropped by CephFS within its session_timeout (30 s at least) or, nudged
// (below), within seconds; so only a lock that neither frees makes the
// save fail, with its reply.
constexpr long kLockBoundMs = 120000;

// How long a wait for a document's lock goes on before the document is
// opened again by name, and again at this pace: CephFS frees the locks of a
// client that went silent only when it drops the client's session, which
// it does within seconds (mds_cap_revoke_eviction_timeout) for a client
// that leaves a capability it is asked for unreturned, and an open is such
// a request; a lock alone asks for none.
constexpr long kLockNudgeMs = 1000;

// The longest pause between two tries for a document's lock where the
// directory is shared (the first pauses are 2, 4, ... 32 ms).
constexpr long kLockPollMs = 50;

// lock_file of a document named path in dir; where dir is shared and another
// holds the lock, the lock is tried again without waiting, after pauses of
// up to kLockPollMs, path is opened again every kLockNudgeMs while the wait
// lasts, and the wait ends after kLockBoundMs (false, errno ETIMEDOUT).
// bound_ms, when given, replaces kLockBoundMs.
bool lock_document(Directory& dir, int fd, const char* path, long bound_ms = kLockBoundMs);

// True when fd is still the file under path.
bool same_file(int fd, const char* path);

// True when path names the file dev, ino (a file's st_dev and st_ino,
// which stay what they were while it is open).
bool names_file(const char* path, dev_t dev, ino_t ino);

// fsync(2) of the directory: its new names are on disk. A descriptor gone
// bad (passing_error) is opened anew and synced again.
bool sync_directory(Directory& dir);

// Closes the directory; false when close(2) failed.
bool close_directory(Directory& dir);

}  // namespace fsm
