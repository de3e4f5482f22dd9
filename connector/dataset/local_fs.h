#pragma once

// The dataset's local file system: the runtime's local adaptor for one I/O engine, with every
// file it opens wrapped so that slow calls leave a trace. A call of 100 ms or more (or one over
// which the wall clock stepped back) writes one AUDIT line, on the audit log channel when that has
// an output:
//
//   loc:open [path=P][flags=F][latency=US]              both open forms, F as handed to the adaptor
//   loc:pread [path=P][offset=O][size=N][ret=R][latency=US]
//   loc:stat [path=P][size=S][ret=R][latency=US]        S: st_size after the call
//
// P is the path the file was opened with, control bytes escaped (runtime/common/log-path.h).
// Latency is in microseconds of the wall clock, read just before and just after the adaptor's
// call; a faster call costs those two readings and nothing else.
//
// With the io_uring engine (3) every open adds O_DIRECT: the page cache is bypassed. Transfers
// whose buffer, offset or length is not 4096-aligned still work, through the adaptor's bounce
// buffer (runtime/fs/localfs.h), at the cost of a copy.
// A read-only open also adds O_NONBLOCK, so that it never waits (a FIFO would wait for a writer for
// ever), and takes it off the opened descriptor again: reads block as they always did. A caller's
// own O_NONBLOCK stays. A descriptor whose flag cannot be taken off fails the open (null with
// fcntl's errno, ERROR "failed to make the file blocking").
// creat and every other file-system operation go to the adaptor unchanged; a file made by creat
// is the adaptor's own and is not timed.
//
// A wrapped file answers IOCTL_SET_SIZE (int64_t size) by keeping the size: while it is not 0,
// fstat sets only st_size of the buffer to it and asks nothing of the file. The size is the
// reader's claim about the file: the first pread or preadv after it holds it against the file's
// own size (one fstat of the adaptor's file), and a file of another size fails that read and
// every later one with EBADMSG (one ERROR line "file size is not the size the reader was given").
// IOCTL_HOLD_SIZE holds it the same way at once, without a read. Other requests reach the
// adaptor's file with their arguments.
//
// Failures are the adaptor's: null or -1 with its errno, passed on unchanged; the wrappers log
// nothing else. Threading: the file system may be called from any runtime thread at once (it
// holds no state that changes); a file may be read from several threads at once when the
// adaptor's file allows it (a mapped object's readers), its size claim settled by atomics.
// Files are deleted before the file system; deleting a file closes the adaptor's file.

#include "runtime/fs/localfs.h"

struct timeval;

namespace zelkor {
namespace fs {
class IFileSystem;
}
}  // namespace zelkor

// Reads the wall clock into `now`, as gettimeofday does.
using WallClock = void (*)(struct timeval* now);

// The local file system for `io_engine_type` (0 psync, 1 libaio, 2 POSIX AIO, 3 io_uring; any
// other number works as 0), over the whole tree from "/" and timed by gettimeofday. Logs INFO
// "new localfs [io_engine_type=N]". The caller deletes it; it is never null.
zelkor::fs::IFileSystem* new_local_fs(int io_engine_type);

// The same over an adaptor the caller made for `io_engine_type`, which the result owns, timed by
// `clock` (gettimeofday when null), with the same INFO line. Null with EINVAL and an ERROR line
// for a null adaptor.
zelkor::fs::IFileSystem* new_local_fs(zelkor::fs::IFileSystem* adaptor, int io_engine_type, WallClock clock);
