// SPDX-License-Identifier: ISC
// File-system calls that try again when a network file system reports a stale file handle.
#pragma once

namespace fsm {

// On a shared network file system (GlusterFS, NFS) a name that another
// machine has just renamed a new file over can resolve to the old file's
// handle, which the server no longer knows: the call fails with ESTALE
// although trying it once more finds the new file. These calls try again,
// a few times and with a short pause after the first, and otherwise behave
// as open(2), link(2), rename(2) and unlink(2). For the same reason
// open_fresh looks a name that seems missing (ENOENT) up once more, and on a
// shared file system (FUSE, NFS, SMB, Ceph) twice more after short pauses.
int open_fresh(const char* path, int flags);
int link_fresh(const char* from, const char* to);
int rename_fresh(const char* from, const char* to);
int unlink_fresh(const char* path);

}  // namespace fsm
