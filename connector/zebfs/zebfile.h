#pragma once

// Objects of the object store as files, the directory streams of its listings, and the request
// makers behind them (ranged read, stat, listing, delete).
//
// A FileSystem::ZebFileV2 is made by ZebFSV2::open. It reads with ranged GETs straight into the
// caller's buffers, learns the object's size from the first reply and then answers reads at or
// past the end without a request. A size it was told instead (IOCTL_SET_SIZE) is held against
// the first reply: an object of another size fails every read with EBADMSG. A whole object
// streamed without a length (a service or proxy that ignores Range) shows its size only where its
// body ends, so the read that reaches the told end of such a body reads one byte past it first.
// The replies of one
// file come from one version of the object: a reply whose checksum, etag (else Last-Modified) or
// size differs from what an earlier reply said fails its read with EIO, also after a fail-over
// to a mirror whose copy differs or whose reply names none of them. Reads go to the file system's
// mirrors in order: a failed read moves this file's later reads to the next mirror until
// `mirror_reset_interval` seconds pass without a failure (zebfs.h, ZebFSOptions).
//
// Threading: a file is used by coroutines of one vCPU (the dataset's executor thread); several
// may read it at once. The mirror index is advanced under a mutex, proxy files are opened under
// a write lock and read under a read lock. The size and checksum are learnt without a lock: two
// readers may both store the same value.
//
// What a read hands back is only ever bytes the service sent for exactly the range asked: a 206
// whose Content-Range starts elsewhere or a body that ends early fail the read with EIO (the
// connection is dropped, never pooled with bytes left in it). A 200 (a service or proxy that
// ignored Range) is the whole object: the range is taken out of it, and its length (for a
// chunked one, where its body ends, when the read reaches it) is the object's size.
//
// Writing turns every write call into one request, in one of three modes chosen from the open
// flags on each call: put (the write's bytes replace the object), append (at the known size), or
// multipart (O_MULTI_PART: one part per write, numbered in call order; the object appears when
// fsync, fdatasync, close or the destructor completes the upload). Write bodies are sent straight
// from the caller's iovecs. Several coroutines of one vCPU may upload parts of one file at once;
// the caller finishes its writes before it commits. A multipart upload in which any part failed
// is never completed: the commit aborts it and fails with EIO, so a stored object never lacks a
// part's bytes.

#include <dirent.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connector/zebfs/request.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

// The control request through which a proxy file (a mirror read through another file system)
// receives one signed request header: two const char* arguments, the header name and its value,
// both NUL-terminated and valid only during the call.
constexpr int IOCTL_PROXY_HEADER = 3841;
// The open flag that asks for a multipart upload.
constexpr int O_MULTI_PART = 0x40000000;

namespace FileSystem {

class ListProgress;

// One directory entry of a listing: a fixed-size record with the name inline (cut to 255 bytes).
struct StatDirEntry {
    struct dirent dirent;
    int64_t size;
    uint32_t nlink;
    int32_t atime;  // the low 32 bits of the entry's modification time
    int32_t mtime;

    StatDirEntry(int64_t size, uint32_t nlink, int32_t atime, int32_t mtime, uint64_t ino, uint8_t type,
                 std::string_view name);
};

// A directory stream over entries it owns. Not locked: one user.
class StatDir final : public zelkor::fs::DIR {
public:
    explicit StatDir(std::vector<StatDirEntry>&& entries) : entries_(std::move(entries)) {}
    // 0; the entries are freed by the destructor.
    int closedir() override { return 0; }
    // The entry at the position, or null before the first or past the last; errno 0 either way.
    struct dirent* get() override;
    int next() override;
    void rewinddir() override { loc_ = 0; }
    void seekdir(long loc) override { loc_ = loc; }
    long telldir() override { return long(loc_); }

    const std::vector<StatDirEntry>& entries() const { return entries_; }

private:
    std::vector<StatDirEntry> entries_;
    int64_t loc_ = 0;
};

// One object opened through a ZebFSV2. Owned by the caller of open; the file system must outlive
// it.
class ZebFileV2 final : public zelkor::fs::VirtualFile {
public:
    // Made by ZebFSV2::open only.
    ZebFileV2(ZebFSV2* fs, const char* path, int flags);
    // Deletes the proxy files.
    ~ZebFileV2() override;

    // Runs the commit steps (see fdatasync) and marks the file closed whatever their result: 0,
    // or the commit's -1 and errno. -1 EBADF when already closed (nothing sent).
    int close() override;
    // Reads `count` bytes at `offset` with as many ranged reads as it takes; fewer only at the
    // end of the object. -1 with errno (EINVAL for a null buffer, even with count 0; bytes
    // already read are dropped).
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    // Fills the iovecs up to their total or the object's end, each read through the current
    // mirror and failing over to the later ones: bytes read, 0 at or past the end, the bytes
    // read before a failure, or (when none were) the last mirror's -1 and errno. -1 EBADMSG
    // when the object's size is not the size the file was told (see m_size_origin), also after
    // bytes were read. While the size is only told, a read at or past it settles it first
    // (hold_told_size), and one that reaches it asks one byte past it (do_preadv).
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    // One request in the current mode (a write of 0 bytes sends one too): the bytes written, or
    // -1 with errno (EPERM on a read-only or completed file; the exchange's errno otherwise, EIO
    // for a part reply without an ETag).
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    // As writev after checking the offset: put mode takes only 0, append mode only the known
    // size (EPERM otherwise); multipart mode ignores it. No iovec, or one of 0 bytes: 0, nothing
    // sent.
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    zelkor::fs::IFileSystem* filesystem() override;
    // The commit: makes a still-missing empty object (O_CREAT, nothing written), completes a
    // multipart upload with parts (or, with O_CREAT and create_on_open off, without any) and
    // aborts one without; a completed upload makes the file read-only. 0, or -1 with errno; -1
    // EIO after any failed part (the upload aborted). Not marking the file closed.
    int fsync() override;
    int fdatasync() override;
    int fchmod(mode_t mode) override;
    int fchown(uid_t owner, gid_t group) override;
    // With a known size and without O_APPEND: size and a regular mode, no request. Otherwise a
    // HEAD at the file system's own endpoint (do_stat_file). -1 EINVAL for a null buffer.
    int fstat(struct stat* buf) override;
    int ftruncate(off_t length) override;
    ssize_t reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b) override;
    // IOCTL_SET_SIZE (int64_t): the size reads are bounded by, and a claim the next reply (or
    // mirror's copy) must bear out (see m_size_origin; 0 withdraws it); nothing is sent and no
    // mirror's file system is touched; 0. IOCTL_HOLD_SIZE: hold_told_size. IOCTL_GET_CRC64ECMA
    // (uint64_t*): the checksum a read reported; without one, one-byte reads of the object at
    // the own endpoint ask for it (up to six, a second apart); all ones when none came; 0.
    // IOCTL_KNOWN_CRC64ECMA (uint64_t*): the checksum a read reported, 0 when none did; no
    // request; 0. IOCTL_EXPECT_CRC64ECMA
    // (uint64_t): taken as the checksum reads reported, so that a reply of another version fails;
    // 0. IOCTL_KNOWN_IDENTITY (std::string*): the identity a read reported (m_identity), empty
    // when none did; no request; 0. IOCTL_EXPECT_IDENTITY (const char*): taken as that identity,
    // so that a reply naming another version fails; 0. IOCTL_MULTI_PART: switches a file with
    // nothing put (and without O_APPEND) to multipart mode and initiates an upload: 0, -1 EPERM
    // when not permitted, or the initiation's -1. Other requests: 0, nothing done.
    int vioctl(int request, va_list args) override;

    // The write requests (write.cpp). do_writev: one PUT or POST of the iovecs' bytes to m_url
    // with `query`; 0, or -1 with errno; the reply's ETag into *etag when given. The others
    // return the bytes sent (put, append, part) or 0, and -1 with errno.
    int do_writev(zelkor::net::http::Verb verb, const struct iovec* iov, int iovcnt, const QueryMap* query,
                  std::string* etag);
    ssize_t put_writev(const struct iovec* iov, int iovcnt);
    ssize_t append_writev(const struct iovec* iov, int iovcnt);
    ssize_t multi_upload_writev(const struct iovec* iov, int iovcnt, int32_t part_number);
    int initiate_multipart_upload();
    int complete_multipart_upload();
    int abort_multipart_upload();
    // The steps behind fsync, fdatasync, close and the destructor.
    int commit();
    // Drops the checksum and identity that reads hold replies to: this file's own write (a put, an
    // append, a completed upload) made the object a new version, which later reads must take.
    void forget_version();
    // IOCTL_EXPECT_CRC64ECMA (crc not 0) and IOCTL_EXPECT_IDENTITY (identity not null): held as if
    // a reply of the own endpoint had named them.
    void expect_version(uint64_t crc, const char* identity);
    // IOCTL_MULTI_PART.
    int switch_to_multipart();
    // While the size is only told, a read of the last byte by it and the one past it (through the
    // mirrors, each door settling it as mirror_preadv says) settles it: 0 only once it is held
    // (also with no size told, or one held or learnt), or -1 with that read's errno (EBADMSG for
    // a size refuted, now or before; EIO when a read returned without settling it).
    int hold_told_size();

    // One mirror's state: the object's URL there and, for a mirror read through a file system,
    // the file opened there (owned; null until the first read through it).
    struct MirrorVar {
        ZebUrl zeb_url;
        // Replaced under m_proxy_lock's write mode; read under its read mode (or, to find out
        // whether one is open at all, without it).
        std::atomic<zelkor::fs::IFile*> proxy_file{nullptr};
    };

    ZebFSV2* m_fs;  // not owned
    ZebUrl m_url;   // the object at the file system's own endpoint
    std::map<int32_t, std::string> m_etags;
    // Learnt by reads, told (IOCTL_SET_SIZE) or set by this file's writes. 0 is both no size and
    // an empty object (writes take it as "nothing put" and append at it): known_size() tells them
    // apart. Written without a lock (see above).
    std::atomic<int64_t> m_size{0};
    // Where m_size came from. SIZE_NONE: nowhere yet (or a told size withdrawn), so a 0 is no
    // size. A size learnt from a reply is SIZE_LEARNT, 0 too: an empty object, not asked again.
    // A size told through IOCTL_SET_SIZE is what a reader was given (a listing's, a URI's, a
    // caller's) and only a claim about the object: the first reply that
    // tells the object's size holds it (SIZE_HELD) or refutes it (SIZE_REFUTED: this read and
    // every later one fail with EBADMSG, no request sent), since bounding reads by a size the
    // object does not have would hand out a prefix of it, or run into its end. A size held once
    // that a later reply contradicts is an object replaced while it was read (EIO), and so is a
    // size learnt from a reply or this file's writes: a later reply of another size, or an end of
    // the object within it (a replaced object, a mirror whose copy differs), fails the read.
    enum SizeOrigin : int { SIZE_NONE, SIZE_LEARNT, SIZE_TOLD, SIZE_HELD, SIZE_REFUTED };
    std::atomic<int> m_size_origin{SIZE_NONE};
    // The size reads go by: m_size, or -1 when none is known.
    int64_t known_size() const {
        const int origin = m_size_origin.load();  // first: a size is stored before its origin
        return size_if_known(origin, m_size.load());
    }
    // `size` as m_size held it with `origin`, or -1 when that is no size.
    static int64_t size_if_known(int origin, int64_t size) { return size > 0 || origin != SIZE_NONE ? size : -1; }
    std::string m_path;
    int32_t m_flags;
    int32_t m_part_number = 0;
    std::string m_upload_id;
    bool m_create_on_open;
    bool m_closed = false;
    bool m_readonly;
    // A part of this file's upload failed (or came back without an ETag): the upload must never
    // be completed, since the object would lack that part's bytes.
    bool m_part_failed = false;
    const std::vector<ZebMirrorOption>* m_mirror_options;  // the file system's, read-only
    std::vector<MirrorVar> m_mirror_vars;                  // one per mirror, same order
    std::atomic<uint32_t> m_current_mirror_id{0};          // advanced under m_mirror_lock only
    std::atomic<time_t> m_last_failure{0};                 // wall-clock second; 0 = none
    zelkor::mutex m_mirror_lock;
    zelkor::rwlock m_proxy_lock;  // read: a read through a proxy file; write: opening one
    // The whole object's checksum, from the first reply that reported one (or
    // IOCTL_EXPECT_CRC64ECMA); 0 = none yet. Every later reply that reports one must agree: the
    // ranges of one read must come from one version of the object.
    std::atomic<uint64_t> m_crc64ecma{0};
    // The object's identity as the first reply that named one gave it: its etag and its
    // Last-Modified, "\n" between them (either may be empty); empty = none named yet (or set by
    // IOCTL_EXPECT_IDENTITY). Every later reply is held to it like the checksum, the etags
    // deciding where both carry one, else the dates: a store that reports no checksum still
    // names the version each reply comes from. Guarded by m_identity_lock, held for a copy or a
    // compare only (m_crc64ecma is written under it too, and read without it).
    std::string m_identity;
    // The request URL of the replies' source that first named the version (the own endpoint's
    // for a version the file was told); empty while none is held. A reply of another source must
    // name the same version, where one of this source may name none. Guarded by m_identity_lock.
    std::string m_version_source;
    zelkor::spinlock m_identity_lock;

private:
    ssize_t failover_preadv(const struct iovec* iov, int iovcnt, off_t offset);
};

// One ranged read of the object at `url` (through `url_prefix`, signed for `region`) into the
// iovecs: bytes read, 0 at or past the end (known size, or 416), -1 with errno (EBADMSG when the
// reply refutes a size the file was told, or one was refuted before; a read that reaches a size
// only told asks one byte past it, which is never handed out, and holds or refutes the size; EIO when it contradicts a
// size or version a reply held, or names nothing of a version another source named). Two
// attempts; feeds the file system's statistics and writes the statistics and audit lines when due.
ssize_t do_preadv(ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, const ZebUrl& url,
                  std::string_view url_prefix, std::string_view region);
// Reads slower than this (microseconds) write an AUDIT line.
constexpr uint64_t READ_AUDIT_THRESHOLD_US = 99999;
// The runtime clock, refreshed: the start and end of a read are taken without a switch between.
uint64_t read_clock_us();
// The last byte a read of the iovecs' total at `offset` may reach, cut to the known size; false
// when nothing is to be read (no bytes, a negative offset, or at or past the known end).
bool read_range(const ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, uint64_t* last);
// Whether a read whose last byte is `last` reaches a size that is only told (IOCTL_SET_SIZE).
bool told_end_reached(const ZebFileV2* file, uint64_t last);
// A read of the object at `target` (from `offset`) showed the object ending at `end`, as a reply
// naming that size: held against the size the file goes by. 0, or the errno that fails the read
// (its ERROR line written): EBADMSG for a told size refuted, EIO for one a reply held or learnt.
int hold_seen_end(ZebFileV2* file, uint64_t end, std::string_view target, off_t offset);

// One read through mirror `index` (direct, or through its proxy file). -1 EINVAL, nothing sent or
// opened, for a key that mirror is not asked for (mirror_key_fault). A proxy file that is a
// regular file (fstat) holds a copy of the object: its bytes are taken only when its length is
// the object's size, which is learnt first with a one-byte read at the own endpoint when none is
// known (a failed one fails this read with its errno; an empty object reads as 0). With the size
// known, a copy of another length, or a proxy read that ends before the size (0) or runs past it,
// fails without touching the copy: EBADMSG while the size is only told (IOCTL_SET_SIZE), EIO when
// a reply bore it out or the file learnt it. A read that reaches a size only told asks past it as
// a direct read does: a proxy file that fetches the object is asked one byte past the told end (a
// byte there runs past the size as above; a read that ends at it holds the size), and after a
// copy's read, whose length tells nothing of the object, see_told_end_by_url settles it or fails
// the read.
ssize_t mirror_preadv(ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, uint32_t index);
// Settles a size only told where a reply can show the object's end: a read of its last byte
// (which asks the one past it) at the mirrors read by URL in their order, then at the own
// endpoint, until one settles it. 0 when it is held (or no longer only told), -1 EBADMSG when it
// was refuted, else -1 with the last failed read's errno (EIO when none was asked).
int see_told_end_by_url(ZebFileV2* file);
// Whether a key holds a "." or ".." path component.
bool key_has_dot_segment(std::string_view key);
// Whether a key holds an empty path component: a leading, trailing or doubled "/", or no key.
bool key_has_empty_segment(std::string_view key);
// Why mirror `index` is not asked for `file`'s key, or null. A mirror's own file system gets "/"
// and the object's URL as a path, where a "." or ".." component leads out of the object's place
// (to another bucket's copy, or out of the tree) and an empty one is folded away by a directory
// tree (the copy of "a/b" served for "a//b"). A mirror read by URL may be a front that removes
// dot segments and merges repeated "/" before it fetches with rights of its own ("a/../b" read
// as "b", "../<bucket>.<host>/k" as another bucket's object, "a//b" as "a/b"). Keys with either
// are read at the own endpoint only: a mirror without a file system or URL prefix whose endpoint
// is the own (same_zeb_endpoint: the host in any case, the default port written or not) and whose
// URL names the file's bucket and key.
const char* mirror_key_fault(const ZebFileV2* file, uint32_t index);
// The proxy file of mirror `index`, opened (and handed the signed headers) when missing or when
// `refresh` asks for a new one. Null with errno and an ERROR line (EINVAL for a key the mirror is
// not asked for, see mirror_key_fault).
zelkor::fs::IFile* get_proxy_file(ZebFileV2* file, uint32_t index, bool refresh);

// HEAD ?objectMeta of `url`: size, mode (a directory when the key ends in "/") and modification
// time into buf, its other fields left as given. 0, or -1 with errno. *status (when given): the
// service's status, -1 when no answer came (none sent: an invalid URL, a signer that refused or
// failed; or the exchange failed).
int do_stat_file(ZebFSV2* fs, const ZebUrl& url, struct stat* buf, int* status = nullptr);
// Whether `key` (unescaped) names a directory prefix of `bucket`: 0 with size 0 and a directory
// mode, -1 ENOENT when it does not, -1 with the listing's errno when the listing failed.
int do_stat_dir(ZebFSV2* fs, std::string_view bucket, std::string_view key, struct stat* buf);

// "2024-05-06T07:08:09.000Z" as UTC seconds; 0 (and a WARN line) for any other form.
time_t get_list_lastmodified(std::string_view text);
// One listing page below the directory `prefix` ("/" appended when missing) into `entries`,
// names relative to it; the directory's own marker object sets *dir_exists instead. A page that
// does not match the request (more entries than max_keys, an empty key or one outside the
// prefix, keys out of order) fails with EBADMSG; with `progress`, a page that does not advance
// the listing fails with EIO. 0, or -1 with errno (entries appended before a failure stay).
int32_t do_ls_dir(ZebFSV2* fs, std::string_view bucket, std::string_view prefix, std::vector<StatDirEntry>& entries,
                  bool* dir_exists, std::string* continuation_token, uint32_t max_keys, bool delimiter,
                  ListProgress* progress = nullptr);
// The whole directory `key` of `bucket`, one level, as a stream: ".", "..", then per page the
// objects and the sub-directories. Null with EIO when a page failed.
zelkor::fs::DIR* do_open_dir(ZebFSV2* fs, std::string_view bucket, std::string_view key);

// The bucket and key of a path: `fs_bucket` and the whole path when the file system has a bucket
// of its own, else split_object_path (object_path.h): the bucket, and the rest of the path after
// it (beginning with "/", or empty). False, with nothing set, for a path that names no bucket.
bool split_bucket_path(std::string_view fs_bucket, std::string_view path, std::string_view* bucket,
                       std::string_view* key);

// DELETE of the object at `url`: 0 (also for a missing key when the service says so), or -1
// with errno.
int delete_object(ZebFSV2* fs, const ZebUrl& url);
// PUT of `dst` with x-zeb-copy-source naming `src` (a copy made by the service): 0, or -1 with
// errno (ENOENT for a missing source).
int copy_object(ZebFSV2* fs, const ZebUrl& src, const ZebUrl& dst);
// Deletes the objects of `bucket` whose keys (as stored, unescaped) are `keys`, in requests of at
// most 1000 keys, in order, stopping at the first request that fails. 0 when every key was
// deleted; -1 with the exchange's errno, or EIO when the service reported keys it did not delete
// (each named in an ERROR line). Batches sent before a failure stay done.
int delete_multiple_objects(ZebFSV2* fs, std::string_view bucket, const std::vector<std::string>& keys);

// The pause between the one-byte reads of IOCTL_GET_CRC64ECMA (1 s); tests shorten it.
void set_crc_retry_interval(uint64_t us);

// The wall clock (seconds) of the statistics line and the mirror reset; tests put their own in
// place (null restores time()). Process-wide.
void set_wall_clock(time_t (*clock)());
time_t wall_clock_now();

}  // namespace FileSystem
