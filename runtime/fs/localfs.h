#pragma once

#include <sys/types.h>

// The kernel's file system as zelkor::fs::IFileSystem and IFile, with one I/O engine deciding how
// data moves (metadata, extended attributes and listings are plain system calls everywhere):
//
//   0 psync     kernel calls, each after one thread_yield; read/write/lseek use the descriptor's
//               own offset. Blocks the vCPU inside each call.
//   1 libaio    Linux native AIO on descriptors opened with O_DIRECT (open_localfile_adaptor and
//               the file system's open add it; creat does not). Needs the calling OS thread's
//               native AIO context (INIT_IO_LIBAIO). Transfers that direct I/O cannot take as
//               they are (buffer, offset or length not aligned to 4096) go through an aligned
//               bounce buffer: a read reads the enclosing aligned range and copies the asked part;
//               a write reads, patches and writes back the enclosing blocks and trims the file
//               back to its true end. Such a write has its blocks to itself meanwhile, and its trim
//               never cuts another write: concurrent writes of one file (through any of this
//               process's direct-I/O descriptors of it) land byte for byte. A write that covers
//               part of a block needs to read it: on a write-only descriptor it fails with EINVAL
//               (an ERROR line), while one that covers whole blocks works whatever its buffer.
//               fsync and fdatasync return 0: the data has reached the device.
//   2 posixaio  POSIX AIO, completed on the C library's threads.
//   3 io_uring  the io_uring operations; needs the io_uring master engine on the vCPU
//               (INIT_EVENT_IOURING). The file system opens and makes directories through it.
//               A descriptor opened with O_DIRECT (the caller adds the flag; it is read when
//               the descriptor is wrapped) goes through the same bounce buffer as libaio, with
//               the same guarantees and the same write-only rule; fsync and fdatasync are the
//               kernel's.
// Any other number selects 0. With engines 1 to 3, read/write/readv/writev/lseek work on a
// cursor of the file object and never move the kernel's offset; only the calling coroutine
// waits.
//
// Results are the engine's, unchanged: the count transferred (short transfers are returned as
// they are) or -1 with errno. Positioned transfers (pread, pwrite and their vector forms) may come
// from several coroutines at once; the cursor operations (read, write, lseek...) from one at a
// time. Paths in log lines are escaped (runtime/common/log-path.h).

namespace zelkor {
namespace fs {

class IFile;
class IFileSystem;

enum IoEngineType {
    ioengine_psync = 0,
    ioengine_libaio = 1,
    ioengine_posixaio = 2,
    ioengine_iouring = 3,
};

// A file system over the kernel's, confined below `root_path` (new_subfs) unless it is null or
// empty. The caller deletes it; files and directories it opened must be deleted first. Null with
// errno (and the sub-tree's ERROR line) when the root is not a directory.
IFileSystem* new_localfs_adaptor(const char* root_path = nullptr, int io_engine_type = ioengine_psync);

// A file owning `fd` (closed by close() or deletion), with no file system. Null with EINVAL and
// the ERROR line "invalid fd: <fd>" for a negative descriptor.
IFile* new_localfile_adaptor(int fd, int io_engine_type = ioengine_psync);

// Opens `path` with the kernel's open (O_DIRECT added for engine 1) and wraps the descriptor.
// Null with the kernel's errno and the ERROR line "failed to ::open('<path>', <flags>, <mode>) ",
// the path escaped.
IFile* open_localfile_adaptor(const char* path, int flags, mode_t mode = 0644,
                              int io_engine_type = ioengine_psync);

}  // namespace fs
}  // namespace zelkor
