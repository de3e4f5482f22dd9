#pragma once

// The ranged-read data object: an object named by key on a file system, opened at its first
// read, each read fetching exactly the requested range.
//
// Creation does no input or output, so a listing can hand out millions of them cheaply. The
// first read (or readinto) opens the key read-only; a size known at creation is handed to the
// file with IOCTL_SET_SIZE (sparing the object store a metadata request), an unknown size (0) is
// learnt with fstat. A read is fetched in pieces of at most 32 MiB at increasing offsets; a
// piece that fails or comes back short is retried whole, 4 tries in all, with a WARN line per
// retry; not one that failed with EBADMSG (the file found the object at another size than it was
// told). Reads at or past the end, and at a negative position, return no bytes without a pread.
//
// Failures mark the object failed (size minus errno, label the failure text, one ERROR line):
// no file system (ENOSYS, "fs can't be nullptr [key=...]"), open ("failed to open [key=...]"),
// fstat ("failed to stat [key=...]"), a piece failing 4 times ("failed to pread [key=...][pos=
// ...][count=...][rc=...]", pos unchanged, earlier pieces' bytes left in the destination). A
// failed object stays failed: every later read fails at once with its errno, doing no I/O.
//
// One thread uses an object at a time; its file may hand the work to another thread and wait
// (the executor-forwarding file system does), which blocks the calling coroutine until the
// range has arrived. The file system must outlive the object.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connector/objects/connector.h"

namespace zelkor::fs {
class IFile;
class IFileSystem;
}  // namespace zelkor::fs

// What tells one version of an object from the next: the whole object's checksum and its
// identity (etag, Last-Modified; opaque text of the object-store file) that the object store
// reports with each read, or a local file's device, inode and modification time. All zero and
// empty: unknown.
struct ObjectVersion {
    uint64_t crc64ecma = 0;
    std::string identity;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
};

// Whether `key`, a key under a bucket argument, names no object: it is empty or nothing but "/".
// Such a key leaves the object path naming the bucket itself (a directory locally, the bucket on
// the object store); "" alone would also be a path in the working directory. Any other key names
// an object; a key such as "/a.pt" is the key "/a.pt" of its bucket, not a bucket.
bool names_no_object(std::string_view key);

// Whether `path`, a whole object path on `fs` ("/" bucket "/" key on the object store, or the
// same with "zeb://" for "/", split as connector/zebfs/object_path.h says; a host path on a
// local file system), names no object: a path for which names_no_object holds, and, on the
// object store, one that names a bucket alone ("/bkt", "/bkt/", "/bkt//", "zeb://bkt/"), whose
// GET would hand out the bucket's listing as the object's bytes, or no bucket ("//bkt/a.pt",
// "zeb:///bkt/a.pt"). On a local file system "/NAME" is the file NAME at the root, an object.
// The object store is recognised through a forwarding file system too.
bool path_names_no_object(std::string_view path, zelkor::fs::IFileSystem* fs);

// Whether `path` on `fs`, the object store, names no bucket ("//bkt/a.pt", "zeb:///bkt/a.pt"):
// its bucket is empty by the split of connector/zebfs/object_path.h. False on other file systems.
bool path_names_no_bucket(std::string_view path, zelkor::fs::IFileSystem* fs);
inline constexpr const char* NO_BUCKET_IN_PATH = "invalid object name: the path names no bucket";

// The file systems take C strings: a path holding a NUL byte would end there and name another
// object; a path for which path_names_no_object holds on `fs` names no object at all (the line
// says "the path names no bucket" for one whose bucket is empty). 0 for any other path; else -1
// with errno EINVAL and one ERROR line. Every object checks its key (its
// whole path) when it opens it, since Python's key property can set any key after creation.
int check_object_key(std::string_view key, zelkor::fs::IFileSystem* fs);

// Opens the object `key` of `fs` with `flags`, a key that check_object_key refuses failing with
// its errno before the file system sees it. Otherwise what `fs->open` returns, with its errno.
zelkor::fs::IFile* open_object_file(zelkor::fs::IFileSystem* fs, std::string_view key, int flags);

// Tells `file` the size its fstat gave (`st`) when that came from a request of its own (an
// object of the store), so that its first read fails (EBADMSG) if the object it reaches has
// another size: one replaced between the stat and the read. Sets nothing for a local file.
void hold_stat_size(zelkor::fs::IFile* file, const struct stat& st);

// The version of the object open as `file`, whose fstat gave `st`. Asks nothing of the object
// store: its checksum is known only once a read reported it. A local file that was told its size
// (`size_told`; its fstat then reports the size alone) is asked once more with the size cleared,
// then told it again.
ObjectVersion version_of(zelkor::fs::IFile* file, const struct stat& st, bool size_told = false);

// Has `file` settle a size it was told (IOCTL_HOLD_SIZE, a request only while it is unsettled)
// before a read at or past that size may end the object there: a size too small ended the object
// early, as success. Each failure worth it is tried `tries` times in all (a WARN line before each
// retry). 0 when the file holds the size (or keeps no size to hold: ENOSYS), else -1 with the
// last try's errno (EBADMSG: the object is not that size).
int hold_told_end(zelkor::fs::IFile* file, int tries);

class DataObjectBasicRO final : public IDataObjectRO, public ILineReader {
public:
    // The largest single pread.
    static constexpr uint64_t PIECE = 32ull << 20;
    // Tries per piece.
    static constexpr int TRIES = 4;
    // What read_line reads ahead: one pread serves every line that lies in it.
    static constexpr uint64_t LINE_BLOCK = 64ull << 10;

    DataObjectBasicRO(std::string_view key, int64_t size, std::string_view label, zelkor::fs::IFileSystem* fs)
        : IDataObjectRO(key, size, label), fs(fs) {}
    ~DataObjectBasicRO() override;

    // Opens the object unless it is open: 0, or -1 with errno (the object marked failed).
    int init();
    // A new owned buffer with the bytes from the position, at most `count` (READ_ALL: to the
    // end); an empty view at or past the end; null with errno on failure.
    IBuffer* read(uint64_t count) override;
    // Exactly min(count, bytes left) bytes, or -1 with errno.
    int64_t readinto(void* buffer, uint64_t count) override;
    // Deletes the file (a later read opens the object again); always 0.
    int close() override;
    // Whence 2 on an object whose size is not known yet (0, not open) opens it first and learns
    // the size, as the first read would (and as lseek counts from what fstat says): a position is
    // never counted from an unknown size. A failed open or fstat fails the seek with its errno,
    // the object marked failed as by a read.
    int64_t seek(int64_t offset, int whence) override;
    void set_size(int64_t size) override;
    // True from the first successful open of the key on, also after close: the version read
    // first is the one every later open must find (see `expected`).
    bool opened() const override { return opened_; }
    // Serves lines from a block of LINE_BLOCK bytes (less at the end) read ahead at the position
    // with the pieces and retries of readinto, and read again once the position leaves it, so a
    // file of short lines costs a pread per block, not per byte. The block comes from the open
    // file like every read (a replaced object fails the next block's read as it fails any read);
    // read, readinto, seek, set_size and close drop it.
    int64_t read_line(std::string* line) override;

    zelkor::fs::IFile* file = nullptr;          // owned; null until the first read and after close
    zelkor::fs::IFileSystem* const fs;          // not owned; may be null
    // Set by whoever read the object's first block through another file: the version this object
    // must go on reading. Once the key names another (a checkpoint renamed over it, an object
    // replaced), the open fails with EIO, "object changed since its first block was read
    // [key=...]", instead of handing out the rest of the other version behind the first block.
    ObjectVersion expected;

private:
    // Reads `total` bytes at `at` into `dst` in pieces, each tried TRIES times: 0, or -1 with the
    // object marked failed ("failed to pread [key=..][pos=`at`][count=`total`][rc=..]").
    int fetch(uint8_t* dst, uint64_t total, int64_t at);
    // A read of `count` bytes at the position, at or past the end the object goes by: the file
    // settles a size it was told first (IOCTL_HOLD_SIZE, a request only while it is unsettled),
    // each failure that is worth it tried TRIES times. 0 when the end is the object's (or the
    // file keeps no size to hold), else -1 with the object marked failed.
    int hold_end(uint64_t count);

    std::unique_ptr<uint8_t[]> line_block_;  // LINE_BLOCK bytes once read_line ran; freed by close
    int64_t block_at_ = 0;                   // the object offset of line_block_[0]
    uint64_t block_len_ = 0;                 // the bytes of the block that hold data; 0: none
    bool opened_ = false;                    // the key was opened once
};

// A ranged-read object, owned by the caller; key and label are copied. Never null, no I/O.
DataObjectBasicRO* new_basic_dataobject(std::string_view key, int64_t size, std::string_view label,
                                        zelkor::fs::IFileSystem* fs);

// The end of an iterator's stream: empty key, size 0, empty label, no file system.
DataObjectBasicRO* new_end_marker_dataobject();
// The report of a failed listing, which ends a stream too: empty key, size minus `err` (minus
// EIO when `err` is not positive), label "failed to list objects", no file system.
DataObjectBasicRO* new_list_failure_dataobject(int err);

// The object behind Python's new_data_object: it names an object without a file system, for
// lists of URIs. `key` must be non-empty and begin with "zeb://" or "/"; otherwise null with
// EINVAL and the ERROR line "invalid zeb key: " key ", should start with 'zeb://' or '/'". A
// size of 2^63 or more lands negative, so the object counts as failed.
DataObjectBasicRO* new_data_object(std::string_view key, uint64_t size, std::string_view label);
