#pragma once

// The executor-forwarding file system: a dataset's file system (object store or local) is built
// on one executor thread of its own and all its work runs there, as coroutines of that thread,
// whichever thread asks. ExecForwardFS is the IFileSystem through which the rest of the system
// reaches it: each operation is issued to the executor as a task, the calling thread waits for
// the task (CompletionWaiter) and gets the wrapped operation's result and errno back, after a
// success as well as after a failure. Files opened through it forward every operation the same
// way.
//
// Nothing is copied: the task reads the caller's arguments and reads and writes the caller's
// buffers in place while the caller waits. One forwarded call costs one push onto the executor's
// queue, one coroutine start there and one wake-up of the caller. The layer adds no failure and
// no log line of its own: -1 or null and the wrapped errno come back unchanged.
//
// Where each operation runs:
// - on the executor: open, creat, mkdir, rmdir, symlink, readlink, link, rename, unlink, chmod,
//   chown, lchown, statfs, statvfs, stat, lstat, access, truncate, sync, opendir, deletion of the
//   wrapped file system; every file operation that reaches the wrapped file, and its deletion;
// - on the calling thread: utime, utimes, lutimes, mknod (the wrapped call, directly);
// - nowhere (answered at once): native_handle (the ExecForwardFS itself; for a file 0 with
//   ENOSYS), shutdown (0), both timeout operations (ENOSYS), forwarded_fs, forwarded_file,
//   executor.
// The directory stream opendir returns is the wrapped file system's own, and later runs on the
// thread that reads it; so do calls made through a file's filesystem(), which is the wrapped
// file's own file system.
//
// Threading: any number of threads, runtime coroutines or plain OS threads, may call at once.
// The tasks of one ExecForwardFS and of its files all run on its one executor thread, so the
// wrapped objects take concurrent calls from coroutines of one OS thread. No call may be made
// from a task running on the executor that the call would be issued to and then destroyed.
//
// Fork: the ExecForwardFS is a ResetHandle. In a child its reset() gives it a new executor
// thread with the event engine of the first one; the old executor is dropped (its thread does
// not exist there). Files opened before the fork follow, since every file call asks the owner
// for its executor at that moment.
//
// Lifetime: every file opened through an ExecForwardFS is deleted before it.

#include <cstdint>

#include "runtime/fs/forwardfs.h"

namespace zelkor {
class Executor;
}

class IExecForwardFS : public zelkor::fs::ForwardFSBase<zelkor::fs::IFileSystem> {
public:
    using ForwardFSBase::ForwardFSBase;
    // The wrapped file system, for callers that use it directly on their own runtime thread.
    virtual zelkor::fs::IFileSystem* forwarded_fs() = 0;
    // The current executor, to which other layers issue their own tasks (waiting on a
    // CompletionWaiter).
    virtual zelkor::Executor* executor() = 0;
};

class IExecForwardFile : public zelkor::fs::ForwardFileBase<zelkor::fs::IFile> {
public:
    using ForwardFileBase::ForwardFileBase;
    // The wrapped file.
    virtual zelkor::fs::IFile* forwarded_file() = 0;
    // The owner's executor at the moment of the call.
    virtual zelkor::Executor* executor() = 0;
};

// Makes the forwarding file system over `fs`, which the caller built by a task on `executor`, and
// appends it to the connector's reset list. It takes ownership of both: deleting it deletes `fs`
// by a task on the executor, then stops and joins the executor. `event_flags` are those the
// executor was made with; a child after fork makes its new executor with them.
//
// Null with EINVAL and an ERROR line when `fs` or `executor` is null; both then stay the caller's.
IExecForwardFS* new_exec_forward_fs(zelkor::fs::IFileSystem* fs, zelkor::Executor* executor, uint64_t event_flags);
