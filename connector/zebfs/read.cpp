// Opening objects, ranged reads, their statistics, and stat.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "connector/zebfs/list_progress.h"
#include "connector/zebfs/object_path.h"
#include "connector/zebfs/zebfile.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::net::http::Operation;
using zelkor::net::http::OperationOnStack;

namespace FileSystem {

namespace {

constexpr uint64_t SLOW_SERVER_US = 1000000;

// Relaxed: test settings, changed while no read runs.
std::atomic<time_t (*)()> g_wall_clock{nullptr};
std::atomic<uint64_t> g_crc_retry_us{1000000};

// The process-wide state of the statistics line: the second of the last line and the gap
// between the last two. Any OS thread may finish a read: the second is claimed by exchange, so
// only one thread prints for it.
std::atomic<time_t> g_last_printed{0};
std::atomic<time_t> g_gap{0};

// Takes *v down by over/len of itself (over <= len). A compare-exchange, so that samples added
// meanwhile are kept, and two decays that overlap never take more than there is.
void shrink(std::atomic<uint64_t>& v, uint64_t over, uint64_t len) {
    uint64_t cur = v.load(std::memory_order_relaxed);
    while (!v.compare_exchange_weak(cur, cur - uint64_t((unsigned __int128)cur * over / len),
                                    std::memory_order_relaxed)) {
    }
}

// Decays a record of `len` microseconds starting at *start to time t (see SlidingWindow): what
// lies beyond `len` is dropped in proportion, all of it past 2 * len. A record never decayed
// before starts at t with what it holds.
void decay(std::atomic<uint64_t>* sum, std::atomic<uint64_t>* count, std::atomic<uint64_t>* start, uint64_t len,
           uint64_t t) {
    uint64_t s = start->load(std::memory_order_relaxed);
    if (s == 0) {
        start->store(t, std::memory_order_relaxed);
        return;
    }
    uint64_t e = t > s ? t - s : 0;
    if (e <= len) return;
    uint64_t over = e > 2 * len ? len : e - len;
    if (sum) shrink(*sum, over, len);
    shrink(*count, over, len);
    start->store(e > 2 * len ? t : t - len, std::memory_order_relaxed);
}

void add_sample(SlidingWindow& w, uint64_t sample) {
    w.sum.fetch_add(sample, std::memory_order_relaxed);
    w.count.fetch_add(1, std::memory_order_relaxed);
}

// Once per wall-clock second for the whole process. The thread that claims the second decays
// this file system's figures, then prints them when INFO lines are wanted.
void print_statistics(ZebFSV2* fs) {
    time_t now = wall_clock_now();
    time_t last = g_last_printed.load();
    do {
        if (now <= last) return;
    } while (!g_last_printed.compare_exchange_weak(last, now));
    if (last != 0) g_gap.store(now - last);
    uint64_t t = read_clock_us();
    decay(&fs->latency.sum, &fs->latency.count, &fs->latency.start, fs->latency.length, t);
    decay(&fs->server_latency.sum, &fs->server_latency.count, &fs->server_latency.start, fs->server_latency.length, t);
    decay(nullptr, &fs->reads.count, &fs->reads.start, fs->reads.length, t);
    if (!zelkor::main_log_channel.enabled(zelkor::LOG_LEVEL_INFO)) return;
    uint64_t qps = fs->reads.count.load(std::memory_order_relaxed);
    time_t gap = g_gap.exchange(0);
    if (gap != 0) {
        LOG_INFO("zeb:read [qps=", qps, "][latency=", fs->latency.average(), "][server_latency=",
                 fs->server_latency.average(), "] <last log ", gap, " sec>");
    } else {
        LOG_INFO("zeb:read [qps=", qps, "][latency=", fs->latency.average(), "][server_latency=",
                 fs->server_latency.average(), "]");
    }
}

// Strict "bytes F-L/N" (N may be "*": *size 0). False for anything else.
bool parse_content_range(std::string_view v, uint64_t* first, uint64_t* last, uint64_t* size) {
    auto digits = [&v](uint64_t* out) {
        size_t i = 0;
        uint64_t n = 0;
        while (i < v.size() && i < 18 && v[i] >= '0' && v[i] <= '9') n = n * 10 + uint64_t(v[i++] - '0');
        if (i == 0 || (i < v.size() && v[i] >= '0' && v[i] <= '9')) return false;
        v.remove_prefix(i);
        *out = n;
        return true;
    };
    if (v.substr(0, 6) != "bytes ") return false;
    v.remove_prefix(6);
    if (!digits(first) || v.empty() || v[0] != '-') return false;
    v.remove_prefix(1);
    if (!digits(last) || v.empty() || v[0] != '/') return false;
    v.remove_prefix(1);
    if (v == "*") {
        *size = 0;
        return *last >= *first;
    }
    return digits(size) && v.empty() && *last >= *first && *last < *size;
}

// Which bytes of a 2xx reply to a ranged GET are ours, and what the reply tells of the object.
struct ReplySlice {
    uint64_t skip = 0;   // body bytes before the range
    uint64_t count = 0;  // the range's bytes to read after them
    uint64_t size = 0;   // the object's size; 0 when the reply does not tell
    bool may_end = false;  // the body may end before skip + count: where it ends, so does the object
    bool past_end = false;  // read one byte past the count: whether the body ends there
    bool beyond = false;    // the reply holds the byte asked past the told end: the object goes on
    bool ends = false;      // the reply's range ends at the told end, short of the byte asked past it
};

// The slice of a 2xx reply to a ranged GET of [offset, last], or of [offset, last + 1] where
// `look` asks one byte past the told end (last + 1) to see whether the object ends there: a 206
// for a range that starts at `offset` and ends within what was asked, or a 200, the whole object
// from a service or proxy that ignored Range, whose bytes from `offset` are taken up to `last`
// (those of one without a length, chunked or ended by the close, up to where its body ends).
// The byte past the told end is never among the count. 0 with *slice set; -1 for any other reply.
int check_range_reply(Operation& op, uint64_t offset, uint64_t last, bool look, ReplySlice* slice) {
    const auto& resp = op.resp;
    if (op.status_code == 206) {
        uint64_t f, l, n;
        if (!parse_content_range(resp.headers.find("Content-Range").value(), &f, &l, &n)) return -1;
        if (f != offset || l > last + (look ? 1 : 0)) return -1;
        slice->count = std::min(l, last) - f + 1;
        slice->size = n;
        slice->beyond = l > last;
        slice->ends = look && l == last;
        const zelkor::net::http::BodyFraming framing = resp.framing();
        if (framing.kind == zelkor::net::http::BodyFraming::LENGTH && framing.length != l - f + 1) return -1;
        return 0;
    }
    if (op.status_code != 200) return -1;
    slice->skip = offset;
    const zelkor::net::http::BodyFraming framing = resp.framing();
    if (framing.kind != zelkor::net::http::BodyFraming::LENGTH) {
        // Chunked, or ended by the close: the object ends where the body does.
        slice->count = last - offset + 1;
        slice->may_end = true;
        slice->past_end = look;
        return 0;
    }
    const uint64_t len = framing.length;
    slice->size = len;
    // At or past the object's end: nothing of it to read.
    slice->count = offset < len ? std::min(len - 1, last) - offset + 1 : 0;
    if (slice->count == 0) slice->skip = 0;
    return 0;
}

// Passes over the slice's leading body bytes, then reads its count into the iovecs. The bytes
// read, or -1 with errno (EIO for a body that ends early). A body that may end and does sets
// *end to the object's size as the body shows it, and one read past its count that goes on sets
// *more; otherwise both are left alone.
ssize_t read_body(Operation& op, const struct iovec* iov, int iovcnt, const ReplySlice& slice, off_t offset,
                  int64_t* end, bool* more) {
    constexpr uint64_t SKIP_PIECE = 65536;
    auto ended = [&](uint64_t at) {
        if (!slice.may_end) {
            zelkor::set_errno(EIO);  // the body ended before its announced length
            return false;
        }
        *end = int64_t(at);
        return true;
    };
    if (slice.skip > 0) {
        std::unique_ptr<char[]> scratch(new char[SKIP_PIECE]);
        for (uint64_t passed = 0; passed < slice.skip;) {
            ssize_t r = op.resp.read(scratch.get(), std::min(slice.skip - passed, SKIP_PIECE));
            if (r < 0) return -1;
            if (r == 0) return ended(passed) ? 0 : -1;
            passed += uint64_t(r);
        }
    }
    zelkor::iovec_copy copy(iov, iovcnt);
    zelkor::iovector_view v = copy.view();
    v.shrink_to(slice.count);
    uint64_t got = 0;
    while (got < slice.count) {
        ssize_t r = op.resp.readv(v.iov, v.iovcnt);
        if (r < 0) return -1;
        if (r == 0) return ended(uint64_t(offset) + got) ? ssize_t(got) : -1;
        v.extract_front(uint64_t(r));
        got += uint64_t(r);
    }
    if (slice.past_end) {
        char extra;
        ssize_t r = op.resp.read(&extra, 1);
        if (r < 0) return -1;
        if (r == 0) *end = int64_t(uint64_t(offset) + got);
        *more = r > 0;
    }
    return ssize_t(got);
}

// A reply that goes on past the told end (a byte there, asked to see whether the object ends
// there): the object is longer than the size told. EBADMSG, with the ERROR line of a refuted size
// unless another reply refuted it first; EIO when another reply held the size meanwhile, as for
// any reply that contradicts it.
int refute_told_size(ZebFileV2* file, uint64_t told, std::string_view target) {
    int origin = ZebFileV2::SIZE_TOLD;
    if (file->m_size_origin.compare_exchange_strong(origin, ZebFileV2::SIZE_REFUTED)) {
        LOG_ERROR("object size is not the size the reader was given [url=", target, "][given=", told,
                  "][object=more than ", told, "] ", ERRNO(EBADMSG));
        return EBADMSG;
    }
    if (origin == ZebFileV2::SIZE_REFUTED) return EBADMSG;
    LOG_ERROR("object changed while it was read [url=", target, "][size=", told, "][now=more than ", told, "] ",
              ERRNO(EIO));
    return EIO;
}

// "Sep 1 ..." style times of Last-Modified as UTC; false when the text has another form.
bool parse_http_date(std::string_view text, time_t* out) {
    char buf[64];
    if (text.empty() || text.size() >= sizeof(buf)) return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (!strptime(buf, "%a, %d %b %Y %H:%M:%S %Z", &tm)) return false;
    *out = timegm(&tm);
    return true;
}

// What a reply says of the object's size, held against the size the file goes by: 0 when the
// reply's bytes may be taken, else the errno that fails the read (its ERROR line written).
// `object_size` is the size the reply tells (0: none); `ended` (a 416) says the object ends at or
// before `offset`, which lies within the size the file goes by (reads past it send nothing, but
// one may have set out before the size was learnt).
int hold_object_size(ZebFileV2* file, uint64_t object_size, bool ended, std::string_view target, off_t offset) {
    int origin = file->m_size_origin.load();  // first: a size is stored before its origin
    const int64_t size = file->m_size;
    // Refuted once, by any source: a later mirror (or a concurrent read) that bears the size out
    // does not make it the object's, and every later read fails alike.
    if (origin == ZebFileV2::SIZE_REFUTED) return EBADMSG;
    const bool known = ZebFileV2::size_if_known(origin, size) >= 0;
    // A read that set out before the size was learnt may find the end where that size puts it.
    if (ended && known && offset >= size) return 0;
    if (!ended && (object_size == 0 || int64_t(object_size) == size)) {
        if (origin == ZebFileV2::SIZE_TOLD && object_size != 0) {
            file->m_size_origin.compare_exchange_strong(origin, ZebFileV2::SIZE_HELD);
        }
        return 0;
    }
    const std::string told = ended ? "ends by offset " + std::to_string(offset) : std::to_string(object_size);
    switch (origin) {
        case ZebFileV2::SIZE_TOLD:
            // A concurrent reply may have settled it first; only the one that refutes it says so.
            if (!file->m_size_origin.compare_exchange_strong(origin, ZebFileV2::SIZE_REFUTED)) {
                return origin == ZebFileV2::SIZE_HELD ? hold_object_size(file, object_size, ended, target, offset)
                                                      : EBADMSG;
            }
            LOG_ERROR("object size is not the size the reader was given [url=", target, "][given=", size,
                      "][object=", told, "] ", ERRNO(EBADMSG));
            return EBADMSG;
        case ZebFileV2::SIZE_REFUTED:
            return EBADMSG;
        case ZebFileV2::SIZE_HELD:
            break;
        default:
            // A size learnt from an earlier reply (or this file's own write) is the object's as
            // this file read it: taking another would pass a shorter copy's end off as the end, or
            // splice two objects, when a read moved to a mirror whose copy differs or the object
            // was replaced, and no checksum tells them apart.
            if (known) break;
            // The end of an object whose size nobody knew; at offset 0 it is an empty object.
            if (ended && offset != 0) return 0;
            file->m_size = int64_t(object_size);
            file->m_size_origin.compare_exchange_strong(origin, ZebFileV2::SIZE_LEARNT);
            LOG_DEBUG("update size to ", object_size);
            return 0;
    }
    LOG_ERROR("object changed while it was read [url=", target, "][offset=", offset, "][size=", size, "][now=", told,
              "] ", ERRNO(EIO));
    return EIO;
}

// The object's version as a reply names it: the whole object's checksum (0: none), and the
// identity text of ZebFileV2::m_identity (empty: neither etag nor Last-Modified).
void version_of_reply(const zelkor::net::http::Response& resp, uint64_t* crc, std::string* identity) {
    std::string_view text = resp.headers.find("x-zeb-hash-crc64ecma").value();
    uint64_t v = 0;
    *crc = !text.empty() && zelkor::ExtStringView(text).parse_decimal(&v) && text.size() <= 20 ? v : 0;
    std::string_view etag = resp.headers.find("etag").value();
    std::string_view date = resp.headers.find("Last-Modified").value();
    identity->clear();
    if (!etag.empty() || !date.empty()) identity->append(etag).append(1, '\n').append(date);
}

// What two identity texts say of each other: the etags decide where both name one (copies of one
// version on two mirrors share it, not necessarily their dates), else the dates where both name
// one. 1: one version; -1: two; 0: nothing to compare (a side names neither, or each another).
int compare_identity(std::string_view a, std::string_view b) {
    size_t na = a.find('\n'), nb = b.find('\n');
    if (na == std::string_view::npos || nb == std::string_view::npos) return 0;
    std::string_view etag_a = a.substr(0, na), etag_b = b.substr(0, nb);
    if (!etag_a.empty() && !etag_b.empty()) return same_entity_tag(etag_a, etag_b) ? 1 : -1;
    std::string_view date_a = a.substr(na + 1), date_b = b.substr(nb + 1);
    if (date_a.empty() || date_b.empty()) return 0;
    return date_a == date_b ? 1 : -1;
}

// What a reply says of the object's version, held against what the file holds: 0 when the
// reply's bytes may be taken, else EIO (its ERROR line written). With `record`, what the reply
// names is then held for every later reply of the file (the first checksum, the first etag or
// Last-Modified, and where they came from): the ranges of one read must come from one version, or
// the caller gets the old version's first bytes followed by the new one's. A reply of the source
// that named the version need not name it again; a reply of another source (a mirror the read
// failed over to) must name something that shows it is of that version, since its copy may
// differ in nothing else that the file sees.
int hold_object_version(ZebFileV2* file, const zelkor::net::http::Response& resp, std::string_view target,
                        off_t offset, bool record) {
    uint64_t crc;
    std::string identity;
    version_of_reply(resp, &crc, &identity);
    std::string held;
    uint64_t known;
    bool taken, crc_learnt = false;
    {
        std::lock_guard<zelkor::spinlock> guard(file->m_identity_lock);
        known = file->m_crc64ecma;
        const int same = compare_identity(file->m_identity, identity);
        taken = (crc == 0 || known == 0 || crc == known) && same >= 0;
        if (taken && (known != 0 || !file->m_identity.empty()) && file->m_version_source != target) {
            taken = (crc != 0 && crc == known) || same > 0;
        }
        if (taken && record) {
            if (known == 0 && crc != 0) {
                file->m_crc64ecma = crc;
                crc_learnt = true;
            }
            if (file->m_identity.empty()) file->m_identity = identity;
            if (file->m_version_source.empty() && (crc != 0 || !identity.empty())) {
                file->m_version_source = target;
            }
        }
        if (!taken) held = file->m_identity;
    }
    if (crc_learnt) LOG_DEBUG("get header crc64: [m_path=", file->m_path, "][m_crc64ecma=", crc, "]");
    if (taken) return 0;
    LOG_ERROR("object changed while it was read [url=", target, "][offset=", offset, "][crc64ecma=", known,
              "][version=", zelkor::PEER{held}, "][now=", crc, " ", zelkor::PEER{identity}, "] ", ERRNO(EIO));
    return EIO;
}

}  // namespace

int hold_seen_end(ZebFileV2* file, uint64_t end, std::string_view target, off_t offset) {
    return hold_object_size(file, end, false, target, offset);
}

uint64_t read_clock_us() {
    zelkor::refresh_runtime_clock_unless_updater();
    return zelkor::now_us();
}

bool told_end_reached(const ZebFileV2* file, uint64_t last) {
    const int origin = file->m_size_origin.load();  // first: a size is stored before its origin
    return origin == ZebFileV2::SIZE_TOLD && int64_t(last) + 1 == file->m_size.load();
}

bool read_range(const ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, uint64_t* last) {
    uint64_t n = 0;
    for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
    if (n == 0 || offset < 0) return false;
    uint64_t l = uint64_t(offset) + n - 1;
    const int64_t size = file->known_size();
    if (size == 0) return false;
    if (size > 0) l = std::min(l, uint64_t(size) - 1);
    if (uint64_t(offset) > l) return false;
    *last = l;
    return true;
}

void set_crc_retry_interval(uint64_t us) { g_crc_retry_us.store(us, std::memory_order_relaxed); }

void set_wall_clock(time_t (*clock)()) { g_wall_clock.store(clock, std::memory_order_relaxed); }

time_t wall_clock_now() {
    time_t (*c)() = g_wall_clock.load(std::memory_order_relaxed);
    return c ? c() : time(nullptr);
}

bool split_bucket_path(std::string_view fs_bucket, std::string_view path, std::string_view* bucket,
                       std::string_view* key) {
    if (fs_bucket.empty()) return split_object_path(path, bucket, key);
    *bucket = fs_bucket;
    *key = path;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The file

ZebFileV2::ZebFileV2(ZebFSV2* fs, const char* path, int flags)
    : m_fs(fs),
      m_url(ZebUrl::from_path(fs->endpoint, fs->bucket, path)),
      m_path(path),
      m_flags(flags),
      m_create_on_open(fs->create_on_open),
      m_readonly((flags & 3) == 0),
      m_mirror_options(&fs->mirrors),
      m_mirror_vars(fs->mirrors.size()) {
    for (size_t i = 0; i < fs->mirrors.size(); i++) {
        const ZebEndpoint& e = fs->mirror_endpoints[i];
        // On a file system of one bucket the path is a key: its first component is no bucket.
        const std::string& b = fs->mirrors[i].bucket.empty() ? fs->bucket : fs->mirrors[i].bucket;
        if (!e.empty()) m_mirror_vars[i].zeb_url = ZebUrl::from_path(e, b, m_path);
    }
}

ZebFileV2::~ZebFileV2() {
    // An unclosed file is committed now; nobody is left to hear the result.
    if (!m_closed) {
        zelkor::ErrnoSaver saved;
        commit();
    }
    m_closed = true;
    for (MirrorVar& mv : m_mirror_vars) delete mv.proxy_file.load();
}

zelkor::fs::IFileSystem* ZebFileV2::filesystem() {
    zelkor::set_errno(ENOSYS);
    return nullptr;
}

#define ZEBFILE_ENOSYS(ret, sig)   \
    ret ZebFileV2::sig {           \
        zelkor::set_errno(ENOSYS); \
        return -1;                 \
    }
ZEBFILE_ENOSYS(int, fchmod(mode_t))
ZEBFILE_ENOSYS(int, fchown(uid_t, gid_t))
ZEBFILE_ENOSYS(int, ftruncate(off_t))
ZEBFILE_ENOSYS(ssize_t, reserved_iov_call(const struct iovec*, int, uint64_t, uint64_t))
#undef ZEBFILE_ENOSYS

int ZebFileV2::vioctl(int request, va_list args) {
    switch (request) {
        case zelkor::fs::IOCTL_SET_SIZE: {
            int64_t size = va_arg(args, int64_t);
            m_size = size;
            m_size_origin = size > 0 ? SIZE_TOLD : SIZE_NONE;
            // Nothing is written to a mirror's own file system: a copy cut or extended to a size
            // that is only a claim would be read as the object (zeros past a stale copy's end, a
            // prefix of the right one). A copy of another length is skipped when read instead.
            return 0;
        }
        case zelkor::fs::IOCTL_HOLD_SIZE:
            return hold_told_size();
        case zelkor::fs::IOCTL_GET_CRC64ECMA: {
            uint64_t* out = va_arg(args, uint64_t*);
            if (m_crc64ecma == 0) {
                // The checksum arrives with the headers of a ranged read: one byte is enough.
                LOG_INFO("read one byte from source to get crc64ecma");
                for (int left = 5;; left--) {
                    char b;
                    struct iovec v = {&b, 1};
                    if (do_preadv(this, &v, 1, 0, m_url, {}, {}) != 1) {
                        LOG_ERROR("failed to read from source to get crc64ecma");
                    }
                    if (m_crc64ecma != 0 || left == 0) break;
                    LOG_WARN("failed to get crc64ecma, retry ", left - 1);
                    zelkor::thread_usleep(zelkor::deadline_after(g_crc_retry_us.load(std::memory_order_relaxed)));
                }
            }
            uint64_t crc = m_crc64ecma;
            if (out) *out = crc != 0 ? crc : ~uint64_t(0);
            return 0;
        }
        case zelkor::fs::IOCTL_KNOWN_CRC64ECMA: {
            uint64_t* out = va_arg(args, uint64_t*);
            if (out) *out = m_crc64ecma;
            return 0;
        }
        case zelkor::fs::IOCTL_EXPECT_CRC64ECMA: {
            uint64_t crc = va_arg(args, uint64_t);
            if (crc != 0) expect_version(crc, nullptr);
            return 0;
        }
        case zelkor::fs::IOCTL_KNOWN_IDENTITY: {
            std::string* out = va_arg(args, std::string*);
            std::lock_guard<zelkor::spinlock> guard(m_identity_lock);
            if (out) *out = m_identity;
            return 0;
        }
        case zelkor::fs::IOCTL_EXPECT_IDENTITY: {
            const char* identity = va_arg(args, const char*);
            if (identity && *identity) expect_version(0, identity);
            return 0;
        }
        case zelkor::fs::IOCTL_MULTI_PART:
            return switch_to_multipart();
        default:
            return 0;
    }
}

int ZebFileV2::hold_told_size() {
    const int origin = m_size_origin.load();  // first: a size is stored before its origin
    const int64_t size = m_size;
    if (origin == SIZE_REFUTED) {
        zelkor::set_errno(EBADMSG);  // the reply that refuted it said so
        return -1;
    }
    if (origin != SIZE_TOLD || size <= 0) return 0;
    // The last byte by the told size is read, and with it the one past it: every reply shape (a
    // range, a whole object with or without a length, a 416 for an object that ends before it)
    // settles the size, at whichever mirror answers. The byte read is nobody's data.
    char last;
    if (pread(&last, 1, off_t(size - 1)) < 0) return -1;
    // Held is what success looks like: a read that returned without settling the size showed
    // nothing of the object's end.
    switch (m_size_origin.load()) {
        case SIZE_TOLD:
            LOG_ERROR_RETURN(EIO, -1, "the read of the told end did not show where the object ends [url=",
                             m_url.fs_name(), "][given=", size, "]");
        case SIZE_REFUTED:
            zelkor::set_errno(EBADMSG);
            return -1;
        default:
            return 0;
    }
}

void ZebFileV2::forget_version() {
    std::lock_guard<zelkor::spinlock> guard(m_identity_lock);
    m_crc64ecma = 0;
    m_identity.clear();
    m_version_source.clear();
}

void ZebFileV2::expect_version(uint64_t crc, const char* identity) {
    // A version handed on from another reader of the object was read at the own endpoint (the
    // dataset layer, which hands versions on, configures no mirror).
    UrlText own = make_request_url(m_url, nullptr);
    std::lock_guard<zelkor::spinlock> guard(m_identity_lock);
    if (crc != 0) m_crc64ecma = crc;
    if (identity) m_identity = identity;
    m_version_source.assign(own.view());
}

ssize_t ZebFileV2::pread(void* buf, size_t count, off_t offset) {
    if (!buf) LOG_ERROR_RETURN(EINVAL, -1, "buf shouldn't be NULL");
    size_t done = 0;
    while (done < count) {
        struct iovec v = {static_cast<char*>(buf) + done, count - done};
        ssize_t r = preadv(&v, 1, offset + off_t(done));
        if (r < 0) return -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

int ZebFileV2::fstat(struct stat* buf) {
    if (!buf) LOG_ERROR_RETURN(EINVAL, -1, "buf shouldn't be NULL");
    int64_t size = known_size();
    if (size >= 0 && !(m_flags & O_APPEND)) {
        buf->st_size = size;
        buf->st_mode = S_IFREG | 0644;
        return 0;
    }
    ZebUrl url(m_url);
    return do_stat_file(m_fs, url, buf);
}

// ---------------------------------------------------------------------------------------------
// The ranged read

ssize_t do_preadv(ZebFileV2* file, const struct iovec* iov, int iovcnt, off_t offset, const ZebUrl& url,
                  std::string_view url_prefix, std::string_view region) {
    ZebFSV2* fs = file->m_fs;
    uint64_t last;
    if (!read_range(file, iov, iovcnt, offset, &last)) {
        if (offset < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative offset ", offset);
        return 0;
    }
    uint64_t count = last - uint64_t(offset) + 1;
    // A mirror without an endpoint (and without a file system of its own) has nothing to ask.
    if (!url.valid() || url.url().empty()) LOG_ERROR_RETURN(EINVAL, -1, "no URL to read from");
    // A size that is only told ends a read that reaches it only once the object was seen to end
    // there: whatever shape the reply takes (a range naming the object's length or not, a whole
    // object with or without a length), the byte past the told end is asked for too, and a reply
    // that holds it refutes the size. Never handed out: the count stops at the told end.
    const bool look = told_end_reached(file, last);

    UrlText target = make_request_url(url, nullptr, url_prefix);
    uint64_t start = read_clock_us();
    fs->reads.count.fetch_add(1, std::memory_order_relaxed);
    char range[64];
    snprintf(range, sizeof(range), "bytes=%" PRIu64 "-%" PRIu64, uint64_t(offset), last + (look ? 1 : 0));

    ssize_t result = -1;
    int err = 0;
    uint64_t server_us = 0;
    uint64_t call_end = start;
    for (int attempt = 0; attempt < 2; attempt++) {
        OperationOnStack<> op(fs->client, zelkor::net::http::VERB_GET, target.view());
        op.max_retries = 0;
        op.req.headers.insert("x-zeb-range-behavior", "standard");
        int rc = sign_request(op.req, url, fs->signer, nullptr, attempt == 0, region);
        // Range goes in after the signature: it is not among the signed headers.
        if (rc == 0) {
            op.req.headers.insert("Range", range);
            rc = do_onstack_call(op);
        }
        call_end = read_clock_us();
        if (rc < 0) {
            err = zelkor::get_errno();
            if (op.status_code == 416) {
                err = hold_object_size(file, 0, true, target.view(), offset);
                if (err == 0) result = 0;
                break;
            }
            continue;
        }
        ReplySlice slice;
        if (check_range_reply(op, uint64_t(offset), last, look, &slice) < 0) {
            // Nothing of this reply is read: the connection is dropped, never pooled with it.
            op.resp.abandon = true;
            err = EIO;
            LOG_ERROR("unexpected reply to a ranged read [url=", target.view(), "][offset=", offset, "][cnt=", count,
                      "][status=", op.status_code, "][content-range=", op.resp.headers.find("Content-Range").value(),
                      "]");
            break;
        }
        uint64_t st = 0;
        std::string_view stv = op.resp.headers.find("x-zeb-server-time").value();
        if (zelkor::ExtStringView(stv).parse_decimal(&st) && stv.size() <= 15) server_us = st * 1000;
        if (server_us > SLOW_SERVER_US) {
            LOG_WARN("slow zeb read");
            for (auto it = op.resp.headers.begin(); it != op.resp.headers.end(); ++it) {
                LOG_INFO("  ", zelkor::PEER{it.key()}, ":", zelkor::PEER{it.value()});
            }
        }
        // Held before the size and taken after it: a reply refused for its size records nothing.
        err = hold_object_version(file, op.resp, target.view(), offset, false);
        if (err != 0) {
            op.resp.abandon = true;
            break;
        }
        err = hold_object_size(file, slice.size, false, target.view(), offset);
        if (err == 0 && slice.beyond) err = refute_told_size(file, last + 1, target.view());
        if (err != 0) {
            op.resp.abandon = true;
            break;
        }
        int64_t end = -1;
        bool more = false;
        result = read_body(op, iov, iovcnt, slice, offset, &end, &more);
        // A range that ends at the told end, asked past it, shows the object's end there.
        if (result >= 0 && slice.ends) end = int64_t(last) + 1;
        if (result < 0) {
            err = zelkor::get_errno();
            LOG_ERROR("failed to read body [url=", target.view(), "][offset=", offset, "][cnt=", count, "][ret=",
                      result, "] ", ERRNO(err));
        } else if (more) {
            op.resp.abandon = true;
            err = refute_told_size(file, last + 1, target.view());
            result = -1;
        } else if (end >= 0) {
            // Where the reply showed the object's end: a whole object's body without a length, or
            // a range short of the byte asked past the told end.
            err = end > 0 ? hold_object_size(file, uint64_t(end), false, target.view(), offset)
                          : hold_object_size(file, 0, true, target.view(), offset);
            if (err != 0) result = -1;
        }
        if (result >= 0) {
            err = hold_object_version(file, op.resp, target.view(), offset, true);
            if (err != 0) result = -1;
        }
        break;
    }

    uint64_t end = read_clock_us();
    add_sample(fs->server_latency, result >= 0 ? server_us : 0);
    add_sample(fs->latency, end - start);
    print_statistics(fs);
    if (end - start > READ_AUDIT_THRESHOLD_US) {
        LOG_AUDIT("zeb:read [url=", target.view(), "][offset=", offset, "][size=", count, "][ret=", result,
                  "][server_time=", server_us, "][call_time=", call_end - start, "][latency=", end - start, "]");
    }
    if (result < 0) zelkor::set_errno(err);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Opening and stat

namespace {

// Whether `path` names the bucket itself (no key, or only "/"). Its URL is the bucket's own:
// a DELETE or PUT there asks the service to delete or create the bucket, not one object.
bool names_bucket_root(std::string_view fs_bucket, std::string_view path) {
    std::string_view b, key;
    // A path without a bucket is refused when its URL is made, before anything is sent.
    if (!split_bucket_path(fs_bucket, path, &b, &key)) return false;
    return key.empty() || key == "/";
}

// Refuses (EINVAL, one ERROR line) a path that names no bucket, before anything is sent.
bool names_no_bucket(std::string_view fs_bucket, const char* path) {
    std::string_view b, key;
    if (split_bucket_path(fs_bucket, path, &b, &key)) return false;
    LOG_ERROR("the path names no bucket, path: ", zelkor::PEER{path});
    zelkor::set_errno(EINVAL);
    return true;
}

}  // namespace

zelkor::fs::IFile* ZebFSV2::open(const char* path, int flags) {
    if (!path) LOG_ERROR_RETURN(EINVAL, nullptr, "NULL is not allowed");
    if (names_no_bucket(bucket, path)) return nullptr;
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) && names_bucket_root(bucket, path)) {
        LOG_ERROR_RETURN(EPERM, nullptr, "opearate bucket is forbidden");
    }
    if ((flags & O_CREAT) && (flags & O_EXCL)) LOG_ERROR_RETURN(EEXIST, nullptr, "File exists!");
    // Only an append must start from an empty object. A put or a completed multipart upload
    // replaces the object at once, so deleting it first would only open a window in which neither
    // the old nor the new object exists (and keep it open for good when the upload fails).
    if ((flags & O_CREAT) && (flags & O_TRUNC) && (flags & O_APPEND)) {
        if (unlink(path) != 0) LOG_ERRNO_RETURN(nullptr, "delete file failed!");
    }
    auto* file = new ZebFileV2(this, path, flags);
    if (!file->m_url.valid()) {
        zelkor::ErrnoSaver saved;
        delete file;
        return nullptr;
    }
    if (!(flags & O_CREAT)) return file;
    int rc = 0;
    if (file->m_create_on_open) {
        rc = (flags & O_APPEND) ? int(file->append_writev(nullptr, 0)) : int(file->put_writev(nullptr, 0));
        file->m_size = 0;
    }
    if (rc == 0 && (flags & O_MULTI_PART)) rc = file->initiate_multipart_upload();
    if (rc < 0) {
        zelkor::ErrnoSaver saved;
        // A file that failed to open commits nothing: its destructor would otherwise put an
        // empty object in the place of one the caller never got to write.
        file->m_closed = true;
        delete file;
        LOG_ERROR("init empty file failed!");
        return nullptr;
    }
    return file;
}

zelkor::fs::IFile* ZebFSV2::open(const char* path, int flags, mode_t) { return open(path, flags); }

int do_stat_file(ZebFSV2* fs, const ZebUrl& url, struct stat* buf, int* status) {
    if (status) *status = -1;
    if (!url.valid()) return -1;
    QueryMap q;
    q.emplace("objectMeta", "");
    UrlText target = make_request_url(url, &q);
    int rc, err;
    {
        OperationOnStack<> op(fs->client, zelkor::net::http::VERB_HEAD, target.view());
        op.max_retries = 0;
        rc = sign_request(op.req, url, fs->signer, &q, false, "");
        if (rc == 0) rc = do_onstack_call(op);
        if (rc == 0) {
            int64_t size = op.resp.complete_length();
            if (size < 0) {
                zelkor::set_errno(EBADMSG);
                LOG_ERROR("Unexpected http response header");
                rc = -1;
            } else {
                buf->st_size = size;
                std::string_view key = url.object();
                buf->st_mode = (!key.empty() && key.back() == '/') ? (S_IFDIR | 0755) : (S_IFREG | 0644);
                time_t mtime;
                if (parse_http_date(op.resp.headers.find("Last-Modified").value(), &mtime)) {
                    buf->st_mtim.tv_sec = mtime;
                    buf->st_mtim.tv_nsec = 0;
                    buf->st_atim = buf->st_ctim = buf->st_mtim;
                }
            }
        }
        err = zelkor::get_errno();
        if (status) *status = op.status_code;
    }
    zelkor::set_errno(err);
    return rc;
}

int do_stat_dir(ZebFSV2* fs, std::string_view bucket, std::string_view key, struct stat* buf) {
    if (!key.empty() && key[0] == '/') key.remove_prefix(1);
    std::vector<StatDirEntry> entries;
    bool dir_exists = false;
    // An empty page under a token says nothing about what follows: the next page is asked for,
    // within the bounds a listing keeps, rather than taking the directory for missing.
    std::string token;
    ListProgress progress;
    do {
        if (do_ls_dir(fs, bucket, key, entries, &dir_exists, &token, 1, true, &progress) < 0) return -1;
    } while (entries.empty() && !dir_exists && !token.empty());
    if (entries.empty() && !dir_exists) {
        LOG_DEBUG("directory ", key, " does not exist");
        zelkor::set_errno(ENOENT);
        return -1;
    }
    buf->st_size = 0;
    buf->st_mode = S_IFDIR | 0755;
    return 0;
}

int ZebFSV2::stat(const char* path, struct stat* buf) {
    if (!path || !buf) LOG_ERROR_RETURN(EINVAL, -1, "path or buf shouldn't be NULL");
    if (names_no_bucket(bucket, path)) return -1;
    ZebUrl url = ZebUrl::from_path(endpoint, bucket, path);
    int status;
    if (do_stat_file(this, url, buf, &status) == 0) return 0;
    // Only an answer of the service (no such object, or none shown to this caller, or no object
    // URL at all) leaves the name to the listing. A HEAD that got none (a server error, a lost
    // connection, a malformed reply) says nothing about the key: the listing would report an
    // existing object as missing, or as a directory when keys lie below its name, and a rename
    // would then move those keys and leave the object. The status decides, not the errno: a
    // signing server's refusal (EPERM, EINVAL) sent nothing to the service.
    bool answered = status == 404 || status == 401 || status == 403 || status == 400;
    if (!answered && (url.valid() || zelkor::get_errno() != EINVAL)) return -1;
    // The listing gets the key as stored, not the URL's escaped form: it encodes it itself.
    std::string_view b, key;
    split_bucket_path(bucket, path, &b, &key);
    return do_stat_dir(this, b, key, buf);
}

int ZebFSV2::lstat(const char* path, struct stat* buf) { return stat(path, buf); }

int ZebFSV2::access(const char* path, int) {
    if (!path) LOG_ERROR_RETURN(EINVAL, -1, "path or buf shouldn't be NULL");
    struct stat st;
    return stat(path, &st);
}

// ---------------------------------------------------------------------------------------------
// Delete

int delete_object(ZebFSV2* fs, const ZebUrl& url) {
    if (!url.valid()) return -1;
    UrlText target = make_request_url(url, nullptr);
    int rc, err;
    {
        OperationOnStack<> op(fs->client, zelkor::net::http::VERB_DELETE, target.view());
        rc = sign_request(op.req, url, fs->signer, nullptr, false, "");
        if (rc == 0) rc = do_onstack_call(op);
        err = zelkor::get_errno();
    }
    zelkor::set_errno(err);
    return rc;
}

int ZebFSV2::unlink(const char* path) {
    if (!path) LOG_ERROR_RETURN(EINVAL, -1, "NULL is not allowed");
    if (names_no_bucket(bucket, path)) return -1;
    if (names_bucket_root(bucket, path)) LOG_ERROR_RETURN(EPERM, -1, "opearate bucket is forbidden");
    return delete_object(this, ZebUrl::from_path(endpoint, bucket, path));
}

}  // namespace FileSystem
