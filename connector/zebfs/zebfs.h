#pragma once

// The object store seen as a file system.
//
// FileSystem::ZebFSV2 presents one object-storage endpoint as a zelkor::fs::IFileSystem whose
// paths are "/" bucket "/" key (or, for a file system made for one bucket, "/" key), and as a
// FileSystem::ZEBListFs (listing and batch get). Every REST request it sends is built, signed,
// sent and retried by the request core (request.h).
//
// Threading: a file system is built on one runtime thread and may then be used by coroutines on
// any vCPU; its HTTP client keeps connections per OS thread. After init nothing changes but the
// statistics records, relaxed atomics that every reading thread adds to. Calls park the calling coroutine (network transfers, back-off sleeps).
//
// The operations this file system does not support fail with -1 (or null) and ENOSYS, as the
// file-system interface prescribes.
//
// Names: the object store has no directories and no rename. A directory is a key prefix ending
// in "/" with an optional empty marker object of exactly that key; mkdir makes the marker, rmdir
// deletes every object below the prefix (in batches of 1000 keys), rename copies on the service
// and then deletes, object by object for a directory. A directory operation lists the whole
// prefix before it changes anything and refuses the bucket root (EPERM), as unlink and an open
// for writing do: their requests on the bucket's own URL would act on the bucket.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/zebfs/endpoint.h"
#include "runtime/common/delegate.h"
#include "runtime/fs/filesystem.h"

class CredentialProvider;
class IZEBAuthorization;

namespace zelkor::net::http {
class Client;
}

// errno of a file system whose region was neither given nor inferable from its endpoint (or a
// mirror's). Outside the system's error numbers; the dataset layer reports it as "failed to
// infer region from endpoint".
constexpr int ERR_INFER_REGION = 1101;

// One further endpoint to read from.
struct ZebMirrorOption {
    std::string endpoint;    // with or without "http://" / "https://"; empty: no URL
    std::string bucket;      // empty: the file system's bucket, or the opened path's first
                             // component when paths name their bucket
    std::string url_prefix;  // put in front of the object URL of direct reads; "" for the own endpoint
    std::string region;      // empty: inferred from `endpoint` at init
    zelkor::fs::IFileSystem* fs = nullptr;  // reads go through a file opened here; not owned
};

// What the dataset layer passes to the factories (by value).
struct ZebFSOptions {
    std::vector<ZebMirrorOption> mirrors;  // in fail-over order
    bool add_self_mirror = false;          // also read from the own endpoint, as the last mirror
    int64_t mirror_reset_interval = -1;    // seconds after the last failed read; -1 never
    int64_t timeout = 10000000;            // of the HTTP client, microseconds
    bool create_on_open = false;           // with O_CREAT, create the object already at open
    std::string region;                    // signing region; empty: inferred from the endpoint
};

namespace FileSystem {

// An average over roughly the last `length` microseconds. Every reading thread adds to it; only
// the thread that prints the statistics decays it. Relaxed: the figures are read only for the
// statistics line, and a sample that lands during a decay is merely decayed a little early.
struct SlidingWindow {
    std::atomic<uint64_t> sum{0};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> start{0};
    uint64_t length = 60000000;

    uint64_t average() const {
        uint64_t n = count.load(std::memory_order_relaxed);
        return n == 0 ? 0 : sum.load(std::memory_order_relaxed) / n;
    }
};

// An event count over roughly the last `length` microseconds, shared like a SlidingWindow.
struct SlidingCounter {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> start{0};
    uint64_t length = 1000000;
};

// fn(ctx, key, size, mtime, is_dir): one listed entry; a negative result aborts the listing.
using ListObjectsCallback = zelkor::Delegate<int, std::string_view, size_t, time_t, bool>;

// One object (or byte range) of a batch get; the entries of one call lie consecutively.
struct BatchReadRequest {
    std::string key;
    // In: the object size the caller expects, 0 or less when unknown. Out, once served: the size
    // the reply announced (or carried over from an earlier record), else the caller's, else the
    // end of the data when it shows one (a whole object, a range that ended short), else -1.
    int64_t size = 0;
    int64_t offset = 0;
    int64_t count = 0;
    int64_t res = 0;          // bytes returned or minus errno; 0 until the request ran
    uint64_t crc64ecma = 0;
    char* buffer = nullptr;   // destination, or null to write into `target`
    Object* target = nullptr;
    uint64_t reserved = 0;    // not read by the call
};

// Whether a batch get can name `key`: false for a key holding a control byte other than tab, LF
// and CR, or that is not valid UTF-8 (the store refuses the whole request body for it).
// batch_read fails such a record alone with EINVAL; a reader that has another way to the object
// (a ranged GET, whose URL carries any byte) takes it for such keys.
bool batch_can_carry(std::string_view key);

// The listing and batch-get interface through which iterators and the parallel lister reach the
// object store.
class ZEBListFs : public zelkor::fs::IFileSystem {
public:
    // One page of the listing of `prefix` in `bucket`, starting at *continuation_token (empty:
    // from the start; null: no token); each entry goes to `cb`. On success the token holds the
    // next page's token, "" after the last page. 0, or -1 with errno (the token unchanged). A
    // page that does not match the request (more entries than max_keys, an empty key or one
    // outside the prefix, keys out of order) fails with EBADMSG before any entry is delivered;
    // whether pages advance from one to the next is the caller's to check (ListProgress).
    virtual int32_t list_objects(std::string_view bucket, std::string_view prefix, std::string* continuation_token,
                                 ListObjectsCallback cb, int32_t max_keys, bool delimiter,
                                 const std::string& start_after) = 0;
    // Parses one listing reply text and hands its entries to `cb`; stores the next token when
    // next_token is not null. 0, or -1.
    virtual int32_t list_objects(std::string_view xml, ListObjectsCallback cb, std::string* next_token) = 0;
    // One batch request for `count` records of `bucket`. 0 when the end frame was read; -1 with
    // errno when the exchange or the frame stream failed. Per-record results are in the records:
    // after an end frame, a record the reply did not serve holds -EIO and one whose key a request
    // cannot carry (batch_can_carry) -EINVAL; never the 0 of an empty success. A record whose data
    // does not match the size in force (announced for it or carried over from an earlier record)
    // or the size its caller gave holds -EBADMSG, and the batch goes on. A range from offset 0 of
    // an empty object (the store answers 416) is that object's 0 bytes, size 0, unless the caller
    // or a meta frame gave a non-zero size; a range starting past the end of a longer one keeps
    // -416.
    virtual int32_t batch_read(BatchReadRequest* requests, int32_t count, std::string_view bucket) = 0;
};

// The object-store file system. Built only by the factories below; usable once init returned 0.
// The fields are the file system's state, read by the request makers of this folder; nothing but
// the statistics records changes after init.
class ZebFSV2 : public ZEBListFs {
public:
    ZebFSV2(ZebEndpoint endpoint, const char* bucket, CredentialProvider* provider, ZebFSOptions options);
    // Deletes the signer and the client; the provider and the mirrors' file systems stay.
    ~ZebFSV2() override;

    // Region, signer, HTTP client, source addresses and mirror list (each mirror's endpoint read
    // by parse_zeb_endpoint). 0, or -1 with errno (EINVAL for an empty endpoint, a mirror
    // endpoint the parser refuses or a url_prefix the URL reader refuses, ERR_INFER_REGION when a region can be neither given nor
    // inferred) and an ERROR line.
    int init();

    zelkor::fs::IFile* open(const char* path, int flags) override;
    zelkor::fs::IFile* open(const char* path, int flags, mode_t mode) override;
    zelkor::fs::IFile* creat(const char* path, mode_t mode) override;
    int mkdir(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int symlink(const char* target, const char* linkpath) override;
    ssize_t readlink(const char* path, char* buf, size_t size) override;
    int link(const char* oldpath, const char* newpath) override;
    int rename(const char* oldpath, const char* newpath) override;
    int unlink(const char* path) override;
    int chmod(const char* path, mode_t mode) override;
    int chown(const char* path, uid_t owner, gid_t group) override;
    int lchown(const char* path, uid_t owner, gid_t group) override;
    // f_type = 0xe32df01a; the rest of the buffer is left as given. No request. 0.
    int statfs(const char* path, struct statfs* buf) override;
    // A 96 PiB file system of 4096-byte blocks, all free, names up to 255 bytes. No request. 0.
    int statvfs(const char* path, struct statvfs* buf) override;
    // HEAD of the key. When the service answers that there is no such object (404), or refuses
    // it (401, 403, 400), a one-key listing decides whether the name is a directory prefix (size
    // 0, mode 040755) or missing (ENOENT); any other failure fails with its own errno.
    int stat(const char* path, struct stat* buf) override;
    int lstat(const char* path, struct stat* buf) override;
    int access(const char* path, int mode) override;
    int truncate(const char* path, off_t length) override;
    int utime(const char* path, const struct utimbuf* times) override;
    int utimes(const char* path, const struct timeval times[2]) override;
    int lutimes(const char* path, const struct timeval times[2]) override;
    int mknod(const char* path, mode_t mode, dev_t dev) override;
    int sync() override;
    zelkor::fs::DIR* opendir(const char* path) override;

    int32_t list_objects(std::string_view bucket, std::string_view prefix, std::string* continuation_token,
                         ListObjectsCallback cb, int32_t max_keys, bool delimiter,
                         const std::string& start_after) override;
    int32_t list_objects(std::string_view xml, ListObjectsCallback cb, std::string* next_token) override;
    int32_t batch_read(BatchReadRequest* requests, int32_t count, std::string_view bucket) override;

    // Immutable after init.
    ZebEndpoint endpoint;  // every request's scheme, host, port and signed host come from it
    std::string bucket;    // "" when paths carry the bucket
    zelkor::net::http::Client* client = nullptr;  // owned
    // Added to by every ranged read, decayed by the one that prints them (see read.cpp).
    SlidingWindow latency;
    SlidingWindow server_latency;
    SlidingCounter reads;
    CredentialProvider* provider;          // not owned
    IZEBAuthorization* signer = nullptr;   // owned
    std::vector<ZebMirrorOption> mirrors;  // completed by init
    // Each mirror's endpoint as init read it (empty for an empty one), in the order of `mirrors`:
    // its URLs are built from this, never from the text.
    std::vector<ZebEndpoint> mirror_endpoints;
    bool add_self_mirror;
    int64_t mirror_reset_interval;
    int64_t timeout;
    bool create_on_open;
    std::string region;                    // completed by init
};

}  // namespace FileSystem

// A file system for `endpoint` (parsed by parse_zeb_endpoint) whose paths name their bucket
// first. The caller owns the result; `provider` is borrowed and must outlive it. Null with errno
// as init left it (the object is destroyed, its destructor's line written).
FileSystem::ZebFSV2* new_zebfs_v2(const ZebEndpoint& endpoint, CredentialProvider* provider, ZebFSOptions options);
// The same for one bucket: paths are keys.
FileSystem::ZebFSV2* new_bucket_zebfs_v2(const ZebEndpoint& endpoint, const char* bucket, CredentialProvider* provider,
                                         ZebFSOptions options);
// The forms above for an endpoint text, read by parse_zeb_endpoint: one it refuses gives null,
// EINVAL and an ERROR line that names the fault.
FileSystem::ZebFSV2* new_zebfs_v2(const char* endpoint, CredentialProvider* provider, ZebFSOptions options);
FileSystem::ZebFSV2* new_bucket_zebfs_v2(const char* endpoint, const char* bucket, CredentialProvider* provider,
                                         ZebFSOptions options);

// The region of an endpoint without scheme: "zeb-" R ["-internal"] SUFFIX, SUFFIX the service's
// public domain (a build setting of 13 bytes beginning with "."). 0 with `region` set; -1 with
// EINVAL and an ERROR line when the endpoint has another form.
int infer_region(std::string_view endpoint, std::string& region);


// The public domain suffix infer_region matches.
std::string_view zeb_domain_suffix();
