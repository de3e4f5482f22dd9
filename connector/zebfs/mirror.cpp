// Mirror fail-over of reads, and mirrors read through a file system of their own.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "connector/zebfs/zebfile.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/path.h"
#include "runtime/net/http/client.h"

using zelkor::ERRNO;

namespace FileSystem {

namespace {

// Hands the signed headers of a ranged read of the mirror's URL to its proxy file: the proxy
// sends the request itself. Nothing of them is logged (they carry the signature and the token).
void pass_signed_headers(ZebFileV2* file, const ZebMirrorOption& mirror, const ZebUrl& url, zelkor::fs::IFile* proxy) {
    zelkor::ErrnoSaver saved;
    ZebFSV2* fs = file->m_fs;
    zelkor::net::http::OperationOnStack<> op(fs->client, zelkor::net::http::VERB_GET, url.url());
    op.max_retries = 0;
    op.req.headers.insert("x-zeb-range-behavior", "standard");
    if (sign_request(op.req, url, fs->signer, nullptr, false, mirror.region) < 0) {
        LOG_ERROR("could not sign the headers for a proxy file ", ERRNO());
    }
    for (auto it = op.req.headers.begin(); it != op.req.headers.end(); ++it) {
        std::string_view name = it.key();
        if (name != "Authorization" && name.substr(0, 6) != "x-zeb-") continue;
        std::string n(name), v(it.value());
        proxy->ioctl(IOCTL_PROXY_HEADER, n.c_str(), v.c_str());
    }
}

// Fails a read through mirror `index` whose copy is not the object by the size the file reads by
// (`what` and `value` say why): EBADMSG while that size is only told, since a later mirror may
// still bear it out and a read that none did fails as any refuted size does; EIO once a reply
// bore it out or the file learnt it, as for any reply that differs from the object read so far.
ssize_t not_the_object(ZebFileV2* file, uint32_t index, off_t offset, uint64_t count, const char* what,
                       int64_t value) {
    const int err = file->m_size_origin.load() == ZebFileV2::SIZE_TOLD ? EBADMSG : EIO;
    LOG_ERROR("the mirror's copy is not the object [url=", file->m_mirror_vars[index].zeb_url.fs_name(),
              "][offset=", offset, "][size=", count, "][", what, "=", value, "][object_size=", file->m_size.load(),
              "] ", ERRNO(err));
    zelkor::set_errno(err);
    return -1;
}

// Reads `count` bytes at `offset` into the iovecs and asks the proxy file for one byte past them,
// read into a byte of its own: that byte is nobody's data, the iovecs past `count` stay as they
// were. *more when it came; a read that returns `count` bytes and not it ended there, as a file's
// read ends at its end.
ssize_t read_one_past(zelkor::fs::IFile* p, const struct iovec* iov, int iovcnt, off_t offset, uint64_t count,
                      bool* more) {
    zelkor::iovec_copy cut(iov, iovcnt);
    zelkor::iovector_view v = cut.view();
    v.shrink_to(count);
    std::vector<struct iovec> with(v.iov, v.iov + v.iovcnt);
    char past;
    with.push_back({&past, 1});
    const ssize_t r = p->preadv(with.data(), int(with.size()), offset);
    if (r <= ssize_t(count)) return r;
    *more = true;
    return ssize_t(count);
}

// A read through mirror `index`'s proxy file. The file is fetched again under the read lock: a
// refresh that replaced it meanwhile (under the write lock) has deleted the one seen before.
// A proxy file that is a regular file holds a copy (a cache tree): its length is held against the
// object's size under the same lock as its read. With no size known, nothing is read and
// *size_wanted is set (-1): the copy's end would otherwise be taken for the object's. With `look`
// (the read reaches a size only told) a proxy file that fetches the object is asked one byte past
// the count too (*more when it came); a copy cannot show whether the object goes on past its own
// length, which only matches the claim: *end_unseen.
ssize_t proxy_preadv(ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, uint64_t count,
                     uint32_t index, bool look, bool* size_wanted, bool* more, bool* end_unseen) {
    ZebFileV2::MirrorVar& mv = file->m_mirror_vars[index];
    bool refreshed = false;
    if (!get_proxy_file(file, index, false)) LOG_ERRNO_RETURN(-1, "failed to open proxy file ", ERRNO());
    // Bounded: a proxy file that vanishes under every read (failing re-opens) ends the read.
    for (int round = 0; round < 4; round++) {
        ssize_t r = -1;
        int err = 0;
        int64_t copy = -1;  // the copy's length when it cannot be taken for the object's size
        const int64_t size = file->known_size();
        while (file->m_proxy_lock.lock(zelkor::RWLOCK_READ) != 0) {
        }
        zelkor::fs::IFile* p = mv.proxy_file.load();
        if (p) {
            struct stat st;
            memset(&st, 0, sizeof(st));
            const bool regular = p->fstat(&st) == 0 && S_ISREG(st.st_mode);
            // An empty copy says no more than any other when no size is known.
            if (regular && (size < 0 || int64_t(st.st_size) != size)) {
                copy = st.st_size;
            } else {
                p->posix_fadvise(offset, off_t(count), POSIX_FADV_WILLNEED);
                r = look && !regular ? read_one_past(p, iov, iovcnt, offset, count, more)
                                     : p->preadv(iov, iovcnt, offset);
                err = zelkor::get_errno();
                *end_unseen = look && regular;
            }
        } else {
            err = EBADF;
        }
        file->m_proxy_lock.unlock();
        if (copy >= 0) {
            if (size < 0) {
                *size_wanted = true;
                return -1;
            }
            return not_the_object(file, index, offset, count, "copy_length", copy);
        }
        zelkor::set_errno(err);
        if (r >= 0 || (p && (err != EPERM || refreshed))) return r;
        if (p) refreshed = true;  // EPERM: a fresh file carries freshly signed headers
        if (!get_proxy_file(file, index, p != nullptr)) LOG_ERRNO_RETURN(-1, "failed to open proxy file ", ERRNO());
    }
    return -1;
}

// The object's size, learnt at the own endpoint from the reply to a one-byte read: 1 when the file
// holds it now, 0 for an empty object (nothing to read, and remembered), -1 with errno.
ssize_t learn_object_size(ZebFileV2* file) {
    char b;
    struct iovec v = {&b, 1};
    ssize_t r = do_preadv(file, &v, 1, 0, file->m_url, {}, {});
    if (r <= 0 || file->known_size() > 0) return r;
    LOG_ERROR_RETURN(EIO, -1, "the endpoint told no size of the object [url=", file->m_url.fs_name(), "]");
}

}  // namespace

int see_told_end_by_url(ZebFileV2* file) {
    const int64_t size = file->m_size;
    char b;
    struct iovec v = {&b, 1};
    int err = EIO;
    const size_t n = file->m_mirror_vars.size();
    // The mirrors read by URL in their order, then the own endpoint; each read of the last byte by
    // the told size asks the one past it (do_preadv) and settles the size unless it fails.
    for (size_t i = 0; i <= n && file->m_size_origin.load() == ZebFileV2::SIZE_TOLD; i++) {
        ssize_t r;
        if (i < n) {
            const ZebMirrorOption& m = (*file->m_mirror_options)[i];
            if (m.fs || mirror_key_fault(file, uint32_t(i))) continue;
            r = do_preadv(file, &v, 1, off_t(size - 1), file->m_mirror_vars[i].zeb_url, m.url_prefix, m.region);
        } else {
            r = do_preadv(file, &v, 1, off_t(size - 1), file->m_url, {}, {});
        }
        if (r < 0) err = zelkor::get_errno();
    }
    switch (file->m_size_origin.load()) {
        case ZebFileV2::SIZE_REFUTED:
            zelkor::set_errno(EBADMSG);  // the reply that refuted it said so
            return -1;
        case ZebFileV2::SIZE_TOLD:
            LOG_ERROR_RETURN(err, -1, "no endpoint showed where the object ends [url=", file->m_url.fs_name(),
                             "][given=", size, "] ", ERRNO(err));
        default:
            return 0;
    }
}

bool key_has_dot_segment(std::string_view key) { return zelkor::fs::has_dot_component(key); }

bool key_has_empty_segment(std::string_view key) {
    return key.empty() || key.front() == '/' || key.back() == '/' || key.find("//") != std::string_view::npos;
}

const char* mirror_key_fault(const ZebFileV2* file, uint32_t index) {
    const ZebMirrorOption& mirror = (*file->m_mirror_options)[index];
    const ZebUrl& url = file->m_mirror_vars[index].zeb_url;
    std::string_view key = url.object();
    const bool dots = key_has_dot_segment(key);
    if (!dots && !key_has_empty_segment(key)) return nullptr;
    if (mirror.fs) {
        return dots ? "a key with a '.' or '..' component leaves the object's place there"
                    : "a key with an empty component names another object's copy in a mirror's file system";
    }
    // The own endpoint may be listed among the mirrors under another spelling of its host or of
    // its default port; its URL then names the same object although its text differs.
    const ZebFSV2* fs = file->m_fs;
    const bool own = mirror.url_prefix.empty() && same_zeb_endpoint(fs->mirror_endpoints[index], fs->endpoint) &&
                     url.bucket() == file->m_url.bucket() && url.object() == file->m_url.object();
    if (!own) {
        return dots ? "a key with a '.' or '..' component is read at the own endpoint only"
                    : "a key with an empty component is read at the own endpoint only";
    }
    return nullptr;
}

zelkor::fs::IFile* get_proxy_file(ZebFileV2* file, uint32_t index, bool refresh) {
    ZebFileV2::MirrorVar& mv = file->m_mirror_vars[index];
    if (!refresh) {
        if (zelkor::fs::IFile* p = mv.proxy_file.load()) return p;
    }
    if (const char* fault = mirror_key_fault(file, index)) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "failed to open proxy file[mv.zeb_url.fs_name()=", mv.zeb_url.fs_name(),
                         "]: ", fault);
    }
    while (file->m_proxy_lock.lock(zelkor::RWLOCK_WRITE) != 0) {
    }
    zelkor::fs::IFile* p = mv.proxy_file.load();
    if (refresh || !p) {
        delete p;
        mv.proxy_file.store(nullptr);
        const ZebMirrorOption& mirror = (*file->m_mirror_options)[index];
        std::string name(mv.zeb_url.fs_name());
        p = mirror.fs->open(name.c_str(), 0);
        if (p) {
            pass_signed_headers(file, mirror, mv.zeb_url, p);
            LOG_INFO("proxy file opened: [mv.zeb_url.fs_name()=", name, "]");
        } else {
            LOG_ERROR("failed to open proxy file[mv.zeb_url.fs_name()=", name, "] ", ERRNO());
        }
        mv.proxy_file.store(p);
    }
    zelkor::ErrnoSaver saved;
    file->m_proxy_lock.unlock();
    return p;
}

ssize_t mirror_preadv(ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, uint32_t index) {
    uint64_t last;
    if (!read_range(file, iov, iovcnt, offset, &last)) return 0;
    uint64_t count = last - uint64_t(offset) + 1;
    const ZebMirrorOption& mirror = (*file->m_mirror_options)[index];
    if (!mirror.fs) {
        if (const char* fault = mirror_key_fault(file, index)) {
            LOG_ERROR_RETURN(EINVAL, -1, "mirror not read [url=", file->m_mirror_vars[index].zeb_url.fs_name(),
                             "]: ", fault);
        }
        return do_preadv(file, iov, iovcnt, offset, file->m_mirror_vars[index].zeb_url, mirror.url_prefix,
                         mirror.region);
    }
    uint64_t start = read_clock_us();
    // A read that reaches a size only told ends there only once the object was seen to end there,
    // through this door as through a direct read; the byte past it is never handed out.
    const bool look = told_end_reached(file, last);
    bool size_wanted = false, more = false, end_unseen = false;
    ssize_t r = proxy_preadv(file, iov, iovcnt, offset, count, index, look, &size_wanted, &more, &end_unseen);
    if (size_wanted) {
        r = learn_object_size(file);
        if (r > 0 && !read_range(file, iov, iovcnt, offset, &last)) r = 0;  // at or past the end learnt
        if (r > 0) {
            count = last - uint64_t(offset) + 1;
            r = proxy_preadv(file, iov, iovcnt, offset, count, index, false, &size_wanted, &more, &end_unseen);
        }
    }
    if (more) {
        // The byte past the told end came: this mirror's object runs past the size, as a read
        // that returns more than asked does below.
        r = not_the_object(file, index, offset, count, "ret", int64_t(count) + 1);
    } else if (look && r >= 0 && uint64_t(r) == count) {
        int err = 0;
        if (!end_unseen) {
            err = hold_seen_end(file, last + 1, file->m_mirror_vars[index].zeb_url.fs_name(), offset);
        } else if (see_told_end_by_url(file) < 0) {
            err = zelkor::get_errno();
        }
        if (err != 0) {
            zelkor::set_errno(err);
            r = -1;
        }
    }
    // The proxy's file ends where its copy ends. With the object's size known, a copy that ends
    // before it, or goes on past it, is not the object: its end would be taken for the object's,
    // or its bytes past the end handed out as the object's.
    int64_t size = file->m_size;
    if (r >= 0 && size > 0 && offset < size && (r == 0 || uint64_t(offset) + uint64_t(r) > uint64_t(size))) {
        r = not_the_object(file, index, offset, count, "ret", r);
    }
    uint64_t took = read_clock_us() - start;
    if (took > READ_AUDIT_THRESHOLD_US) {
        zelkor::ErrnoSaver saved;
        LOG_AUDIT("root:read [url=", file->m_mirror_vars[index].zeb_url.fs_name(), "][offset=", offset, "][size=", count,
                  "][ret=", r, "][latency=", took, "]");
    }
    return r;
}

// One read through the current mirror, moving on to the later ones while they fail.
ssize_t ZebFileV2::failover_preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    uint32_t c = m_current_mirror_id.load();
    if (m_mirror_vars.empty()) LOG_ERROR_RETURN(EIO, -1, "no endpoint to read from");
    time_t failed = m_last_failure.load();
    if (failed != 0 && uint64_t(wall_clock_now() - failed) > uint64_t(m_fs->mirror_reset_interval)) {
        LOG_INFO("back to first mirror");
        m_last_failure.store(0);
        m_current_mirror_id.store(0);
        c = 0;
    }
    for (;;) {
        ssize_t r = mirror_preadv(this, iov, iovcnt, offset, c);
        if (r >= 0) return r;
        int err = zelkor::get_errno();
        m_last_failure.exchange(wall_clock_now());
        while (m_mirror_lock.lock() != 0) {
        }
        uint32_t current = m_current_mirror_id.load();
        if (current != c) {
            // Another read has moved on already: follow it rather than advance again.
            m_mirror_lock.unlock();
            c = current;
            continue;
        }
        if (c + 1 >= m_mirror_vars.size()) {
            m_mirror_lock.unlock();
            zelkor::set_errno(err);
            return r;
        }
        m_current_mirror_id.store(c + 1);
        LOG_INFO("try next mirror [m_path=", m_path, "][m_current_mirror_id=", c + 1, "]");
        m_mirror_lock.unlock();
        c = c + 1;
    }
}

ssize_t ZebFileV2::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    // The object is not the size this file was told: no mirror holds anything to read for it.
    if (m_size_origin.load() == SIZE_REFUTED) {
        zelkor::set_errno(EBADMSG);
        return -1;
    }
    uint64_t last;
    if (!read_range(this, iov, iovcnt, offset, &last)) {
        if (offset < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative offset ", offset);
        // At or past a size that is only told, the end is the object's only once the store shows
        // it there: a size too small would otherwise end the object early without a request.
        uint64_t n = 0;
        for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
        return n > 0 && hold_told_size() < 0 ? -1 : 0;
    }
    // A service may answer a range with fewer bytes than asked: the rest is asked for again, so
    // that a short count means the object's end (or a failure after verified bytes).
    zelkor::iovec_copy copy(iov, iovcnt);
    zelkor::iovector_view rest = copy.view();
    uint64_t done = 0;
    for (;;) {
        ssize_t r = failover_preadv(rest.iov, rest.iovcnt, offset + off_t(done));
        // A size refuted by a later piece's reply fails the whole read: its earlier bytes were
        // read by that size, and the object is not it.
        if (r < 0) return done > 0 && m_size_origin.load() != SIZE_REFUTED ? ssize_t(done) : -1;
        if (r == 0) break;
        done += uint64_t(r);
        rest.extract_front(uint64_t(r));
        if (!read_range(this, rest.iov, rest.iovcnt, offset + off_t(done), &last)) break;
    }
    return ssize_t(done);
}

}  // namespace FileSystem
