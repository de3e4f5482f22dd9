#include "connector/tar/tar-core.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector/tar/file-io.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace tar {

namespace {

constexpr size_t NAME_BUF = 4096;

template <bool Signed>
int checksum(const void* block) {
    const unsigned char* b = static_cast<const unsigned char*>(block);
    int sum = 0;
    for (size_t i = 0; i < TAR_BLOCK; i++) {
        if (i >= 148 && i < 156) sum += ' ';
        else sum += Signed ? int(static_cast<signed char>(b[i])) : int(b[i]);
    }
    return sum;
}

bool all_zero(const void* block) {
    const uint64_t* w = static_cast<const uint64_t*>(block);
    for (size_t i = 0; i < TAR_BLOCK / 8; i++) {
        if (w[i]) return false;
    }
    return true;
}

}  // namespace

int tar_unsigned_checksum(const void* block) { return checksum<false>(block); }
int tar_signed_checksum(const void* block) { return checksum<true>(block); }

bool tar_parse_octal(const char* field, size_t width, uint64_t* out) {
    size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' || field[i] == '\v' ||
                         field[i] == '\f' || field[i] == '\r')) {
        i++;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; i++, digits++) {
        if (v >> 61) return false;  // another digit would overflow
        v = (v << 3) | uint64_t(field[i] - '0');
    }
    if (digits == 0) return false;
    *out = v;
    return true;
}

bool tar_parse_number(const char* field, size_t width, uint64_t* out) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(field);
    if (width == 0 || !(b[0] & 0x80)) return tar_parse_octal(field, width, out);
    // Base-256: a two's complement number big-endian over the whole field, its top bit the
    // marker. The bit below the marker is the sign; no field of a member may be negative.
    if (b[0] & 0x40) return false;
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < width; i++) {
        if (v >> 55) return false;  // another byte would pass INT64_MAX
        v = (v << 8) | b[i];
    }
    *out = v;
    return true;
}

bool tar_is_regular(const TarHeader& h) {
    if (h.typeflag == 0 || h.typeflag == '0' || h.typeflag == '7') return true;
    uint64_t m;
    return tar_parse_number(h.mode, sizeof(h.mode), &m) && (m & 0xf000) == 0x8000 && h.typeflag != '1';
}

int tar_archive_start(zelkor::fs::IFile* file) {
    alignas(8) char block[TAR_BLOCK];
    ssize_t r = pread_full(file, block, sizeof(block), 0);
    if (r < 0) LOG_ERRNO_RETURN(-1, "read tar file header failed ", ERRNO());
    if (r != ssize_t(TAR_BLOCK)) {
        LOG_WARN("read tar file header error, expect ", TAR_BLOCK, ", ret ", r);
        zelkor::set_errno(EINVAL);
        return -1;
    }
    // An end block first: an archive of no entries, as every writer makes one (ours and tarfile
    // two zero blocks, GNU tar a record of them). Whether it is one is for the index to say.
    if (all_zero(block)) return 1;
    uint64_t stored = 0;
    if (!tar_parse_octal(reinterpret_cast<const TarHeader*>(block)->chksum, 8, &stored)) stored = 0;
    if (int64_t(stored) != tar_unsigned_checksum(block) && int64_t(stored) != tar_signed_checksum(block)) {
        LOG_INFO("tar header checksum error");
        zelkor::set_errno(EINVAL);
        return -1;
    }
    return 0;
}

std::string tar_path_without_slash(const std::string& path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

TarPaxState::~TarPaxState() {
    free(path);
    free(linkpath);
    free(data);
}

TarCore::TarCore(zelkor::fs::IFile* file, uint64_t offset) : file(file), offset(offset) {}

TarCore::~TarCore() {
    reset_chain();
    free(path_buf);
    free(link_buf);
}

void TarCore::reset_chain() {
    free(gnu_longname);
    gnu_longname = nullptr;
    free(gnu_longlink);
    gnu_longlink = nullptr;
    memset(&header, 0, sizeof(header));
    delete pax;
    pax = nullptr;
}

TarPaxState* TarCore::pax_state() {
    if (!pax) pax = new TarPaxState;
    return pax;
}

int TarCore::read_header(zelkor::fs::IFile* dump) {
    reset_chain();
    ssize_t rc = read_header_internal(dump);
    if (rc == 0) return 1;
    if (rc == -1) return -1;
    if (rc != ssize_t(TAR_BLOCK)) {
        zelkor::set_errno(EINVAL);
        return -1;
    }
    for (;;) {
        int64_t sz;
        switch (header.typeflag) {
            case 'L':
                sz = read_special_file(&gnu_longname, TAR_MAX_LONGNAME, dump);
                if (sz < 0) return -1;
                LOG_DEBUG("found gnu longname ", NAMED{"sz", uint64_t(sz)});
                break;
            case 'K':
                sz = read_special_file(&gnu_longlink, TAR_MAX_LONGNAME, dump);
                if (sz < 0) return -1;
                LOG_DEBUG("found gnu longlink ", NAMED{"sz", uint64_t(sz)});
                break;
            case 'g':
                sz = read_special_file(&pax_state()->data, TAR_MAX_PAX, dump);
                if (sz < 0) return -1;
                LOG_WARN("found and ignored pax global header ", NAMED{"sz", uint64_t(sz)});
                break;
            case 'x':
                sz = read_special_file(&pax_state()->data, TAR_MAX_PAX, dump);
                if (sz < 0) return -1;
                LOG_DEBUG("found pax header ", NAMED{"sz", uint64_t(sz)});
                // read_pax logs the record at fault, with EINVAL (ENOMEM when a copy failed).
                if (read_pax(uint64_t(sz)) < 0) return -1;
                break;
            default:
                return check_member();
        }
        rc = read_header_internal(dump);
        if (rc == -1) return -1;
        if (rc != ssize_t(TAR_BLOCK)) {
            // Including the end of the archive: a special entry describes a member that must follow.
            LOG_ERROR("unexpected end of tar header chain ", NAMED{"offset", offset});
            zelkor::set_errno(EINVAL);
            return -1;
        }
    }
}

int TarCore::check_member() {
    if (header.typeflag == 'S' || (pax && pax->sparse)) {
        const char* p = pathname();
        LOG_ERROR("sparse tar member not supported ", NAMED{"offset", offset}, "[path=", LOGGED_PATH(p ? p : ""), "]");
        zelkor::set_errno(EINVAL);
        return -1;
    }
    if (header.typeflag == '1') {
        // A hard link has no data of its own: it names an earlier member whose bytes it shares.
        // The index has room only for members with data at their own place, so an archive that
        // holds links is refused rather than listed without them.
        const char* p = pathname();
        std::string path = p ? p : "";
        const char* l = linkname();
        LOG_ERROR("hard link tar member not supported ", NAMED{"offset", offset}, "[path=", LOGGED_PATH(path),
                  "][link=", LOGGED_PATH(l ? l : ""), "]");
        zelkor::set_errno(EINVAL);
        return -1;
    }
    uint64_t v;
    if (tar_is_regular(header) && !(pax && pax->size >= 0) && !tar_parse_number(header.size, sizeof(header.size), &v)) {
        const char* p = pathname();
        LOG_ERROR("invalid tar member size field ", NAMED{"offset", offset}, "[path=", LOGGED_PATH(p ? p : ""), "]");
        zelkor::set_errno(EINVAL);
        return -1;
    }
    return 0;
}

ssize_t TarCore::read_header_internal(zelkor::fs::IFile* dump) {
    bool after_zero = false;
    for (;;) {
        ssize_t r = pread_full(file, &header, TAR_BLOCK, off_t(offset));
        if (r != ssize_t(TAR_BLOCK)) return r < 0 ? -1 : r;
        offset += TAR_BLOCK;
        if (!all_zero(&header)) break;
        if (options & TAR_OPT_IGNORE_ZERO_BLOCKS) continue;
        if (after_zero) return 0;
        after_zero = true;
    }
    if ((options & TAR_OPT_CHECK_MAGIC) && memcmp(header.magic, "ustar", 5) != 0) {
        LOG_ERROR("failed check magic");
        return -2;
    }
    if ((options & TAR_OPT_CHECK_VERSION) && (header.version[0] != '0' || header.version[1] != '0')) {
        LOG_ERROR("failed check version");
        return -2;
    }
    if (!(options & TAR_OPT_NO_CHECKSUM)) {
        uint64_t stored = 0;
        if (!tar_parse_octal(header.chksum, sizeof(header.chksum), &stored)) stored = 0;
        if (stored != uint64_t(unsigned_checksum()) && stored != uint64_t(int64_t(signed_checksum()))) {
            LOG_ERROR("failed check crc");
            return -2;
        }
    }
    if (dump) {
        if (tar_is_regular(header)) {
            uint64_t inner = offset;
            memcpy(header.devmajor, &inner, 8);  // x86-64: little-endian
            LOG_DEBUG("regfile: ", LOGGED_PATH(pathname()), ", inner_offset: ", inner, "(expected: ", offset, ")");
        }
        if (write_full(dump, &header, TAR_BLOCK) < 0) {
            LOG_ERROR("dump tarheader failed ", ERRNO());
            return -1;
        }
    }
    return ssize_t(TAR_BLOCK);
}

int64_t TarCore::read_special_file(char** target, uint64_t cap, zelkor::fs::IFile* dump) {
    uint64_t size;
    if (!tar_parse_number(header.size, sizeof(header.size), &size)) size = 0;
    if (size > cap) {
        LOG_ERROR("tar special entry too large ", NAMED{"size", size}, NAMED{"cap", cap},
                  NAMED{"offset", offset});
        zelkor::set_errno(EINVAL);
        return -1;
    }
    uint64_t padded = (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    // One byte more than the blocks: text in the entry ends at its size even without a NUL. At
    // least two, so that an empty name can be cleaned into ".".
    char* buf = static_cast<char*>(malloc(padded + 2));
    if (!buf) {
        LOG_ERROR("failed to allocate tar special entry ", NAMED{"size", size});
        zelkor::set_errno(ENOMEM);
        return -1;
    }
    ssize_t r = pread_full(file, buf, padded, off_t(offset));
    if (r != ssize_t(padded)) {
        int e = r < 0 ? zelkor::get_errno() : EINVAL;
        free(buf);
        LOG_ERROR("failed to read tar special entry ", NAMED{"size", size}, NAMED{"offset", offset}, ' ',
                  ERRNO(e));
        zelkor::set_errno(e);
        return -1;
    }
    offset += padded;
    if (dump && padded && write_full(dump, buf, padded) < 0) {
        int e = zelkor::get_errno();
        free(buf);
        LOG_ERROR("dump tarheader failed ", ERRNO(e));
        zelkor::set_errno(e);
        return -1;
    }
    buf[size] = 0;
    free(*target);
    *target = buf;
    return int64_t(size);
}

bool tar_pax_decimal(std::string_view text, uint64_t max, uint64_t* out) {
    // Only '0'..'9': no blank, sign, digit separator or base prefix, so that a value reads the
    // same here as in the strictest reader of the archive, and no trailing byte is dropped.
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = uint64_t(c - '0');
        if (v > (max - d) / 10) return false;  // v * 10 + d > max, without overflow
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool tar_pax_time(std::string_view text, int64_t* seconds) {
    // Writers give times before 1970 a sign ("-100") and sub-second times a fraction
    // ("1700000000.123"); a dot must have digits on both sides.
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    uint64_t v;
    if (!tar_pax_decimal(whole, uint64_t(INT64_MAX), &v)) return false;
    if (dot != std::string_view::npos) {
        // Any number of digits: the fraction has to be digits, not fit a number.
        std::string_view frac = text.substr(dot + 1);
        if (frac.empty() || frac.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    *seconds = negative ? -int64_t(v) : int64_t(v);
    return true;
}

bool tar_pax_record_length(const char* p, size_t avail, size_t* len, size_t* body) {
    // The length is decimal as every numeric pax value is (a leading 0 is still decimal), then
    // one blank. A length beyond the bytes at hand is refused while it is read.
    size_t i = 0;
    while (i < avail && p[i] >= '0' && p[i] <= '9') i++;
    uint64_t v;
    if (i >= avail || p[i] != ' ' || !tar_pax_decimal(std::string_view(p, i), avail, &v)) return false;
    // At least one byte of body ("k=" needs two) between the blank and the newline, which must
    // be the record's last byte: a record that ends elsewhere would move the next boundary.
    if (v < i + 3 || p[v - 1] != '\n') return false;
    *len = size_t(v);
    *body = i + 1;
    return true;
}

int TarCore::read_pax(uint64_t size) {
    const char* p = pax->data;
    const char* end = p + size;
    while (p < end) {
        size_t len = 0, body_off = 0;
        if (!tar_pax_record_length(p, size_t(end - p), &len, &body_off)) {
            LOG_ERROR("malformed pax record ", NAMED{"at", uint64_t(p - pax->data)}, NAMED{"size", size},
                      NAMED{"offset", offset});
            zelkor::set_errno(EINVAL);
            return -1;
        }
        const char* body = p + body_off;
        const char* body_end = p + len - 1;  // the newline
        const char* eq = static_cast<const char*>(memchr(body, '=', size_t(body_end - body)));
        if (!eq) {
            LOG_ERROR("pax record without '=' ", NAMED{"at", uint64_t(p - pax->data)}, NAMED{"offset", offset});
            zelkor::set_errno(EINVAL);
            return -1;
        }
        std::string key(body, size_t(eq - body));
        std::string value(eq + 1, size_t(body_end - eq - 1));
        LOG_DEBUG("pax record ", NAMED{"len", uint64_t(len)}, "[key=", zelkor::PEER{key}, "][value=",
                  zelkor::PEER{value}, "]");
        pax->records[key] = std::move(value);
        p += len;
    }
    return parse_pax_records();
}

int TarCore::parse_pax_records() {
    // Every numeric value is checked, also those this reader does not use: a value that other
    // readers take differently (tarfile reads "12x" as 0 and " 12" as 12, GNU tar ignores both)
    // means the archive has no one meaning, and a member read on a guess would differ from theirs.
    auto bad_value = [&](const std::string& key, const std::string& value) {
        LOG_ERROR("invalid pax record value ", NAMED{"offset", offset}, "[key=", zelkor::PEER{key}, "][value=",
                  zelkor::PEER{value}, "]");
        zelkor::set_errno(EINVAL);
        return -1;
    };
    for (const auto& [key, value] : pax->records) {
        LOG_DEBUG(zelkor::PEER{key}, "->", zelkor::PEER{value});
        if (key == "size") {
            uint64_t v;
            if (!tar_pax_decimal(value, uint64_t(INT64_MAX), &v)) return bad_value(key, value);
            pax->size = int64_t(v);
        } else if (key == "uid" || key == "gid") {
            uint64_t v;
            if (!tar_pax_decimal(value, UINT32_MAX, &v)) return bad_value(key, value);
        } else if (key == "mtime") {
            int64_t t;
            if (!tar_pax_time(value, &t)) return bad_value(key, value);
        } else if (key == "path" || key == "linkpath") {
            char*& field = key == "path" ? pax->path : pax->linkpath;
            free(field);
            // Room for two bytes at least: an empty value is cleaned into ".".
            size_t n = strlen(value.c_str());
            field = static_cast<char*>(malloc(n + 2));
            if (!field) {
                LOG_ERROR("failed to allocate pax ", key, ' ', NAMED{"size", uint64_t(n)}, ' ', ERRNO(ENOMEM));
                zelkor::set_errno(ENOMEM);
                return -1;
            }
            memcpy(field, value.c_str(), n + 1);
        } else if (key.size() > 12 && key.compare(0, 13, "SCHILY.xattr.") == 0) {
            LOG_DEBUG("found pax record with 'SCHILY.xattr.' prefix: ", zelkor::PEER{key});
        } else if (key.size() > 10 && key.compare(0, 11, "GNU.sparse.") == 0) {
            // The member is sparse: read_header refuses it.
            LOG_DEBUG("found pax record with 'GNU.sparse.' prefix: ", zelkor::PEER{key});
            pax->sparse = true;
        } else {
            LOG_DEBUG("found and ignored unknown pax record: ", zelkor::PEER{key});
        }
    }
    return 0;
}

const char* TarCore::pathname() {
    if (pax && pax->path) return tar_sanitize_path(pax->path);
    if (gnu_longname) return tar_sanitize_path(gnu_longname);
    if (!path_buf && !(path_buf = static_cast<char*>(malloc(NAME_BUF)))) {
        zelkor::set_errno(ENOMEM);
        return nullptr;
    }
    if (memcmp(header.magic, "ustar", 5) == 0 && header.prefix[0]) {
        snprintf(path_buf, NAME_BUF, "%.155s/%.100s", header.prefix, header.name);
    } else {
        snprintf(path_buf, NAME_BUF, "%.100s", header.name);
    }
    return tar_sanitize_path(path_buf);
}

const char* TarCore::linkname() {
    if (pax && pax->linkpath) return tar_sanitize_path(pax->linkpath);
    if (gnu_longlink) return tar_sanitize_path(gnu_longlink);
    if (!link_buf && !(link_buf = static_cast<char*>(malloc(NAME_BUF)))) {
        zelkor::set_errno(ENOMEM);
        return nullptr;
    }
    snprintf(link_buf, NAME_BUF, "%.100s", header.linkname);
    return tar_sanitize_path(link_buf);
}

uint64_t TarCore::size() {
    // A "size" record of 0 is a size like any other: the next header follows at once, as every
    // other reader finds it, whatever the size field says.
    if (pax && pax->size >= 0) return uint64_t(pax->size);
    uint64_t v;
    return tar_parse_number(header.size, sizeof(header.size), &v) ? v : 0;
}

uint32_t TarCore::mode() {
    uint64_t m = 0;
    bool ok = tar_parse_number(header.mode, sizeof(header.mode), &m);
    if (ok && (m & 0xf000)) return uint32_t(m);
    uint32_t perm = ok ? uint32_t(m) : 0;
    switch (header.typeflag) {
        case '2': return perm | 0xa000;
        case '3': return perm | 0x2000;
        case '4': return perm | 0x6000;
        case '5': return perm | 0x4000;
        case '6': return perm | 0x1000;
        case 0: {
            size_t n = strnlen(header.name, sizeof(header.name));
            if (n && header.name[n - 1] == '/') return perm | 0x4000;
            return perm | 0x8000;
        }
        default: return perm | 0x8000;
    }
}

namespace {

// A uid or gid field; 0 when it does not parse or holds no 32-bit id.
uint32_t id_field(const char* field, size_t width) {
    uint64_t v = 0;
    return tar_parse_number(field, width, &v) && v <= UINT32_MAX ? uint32_t(v) : 0;
}

}  // namespace

uint32_t TarCore::uid() { return id_field(header.uid, sizeof(header.uid)); }
uint32_t TarCore::gid() { return id_field(header.gid, sizeof(header.gid)); }

}  // namespace tar

char* tar_sanitize_path(char* path) {
    size_t n = strlen(path);
    bool rooted = n > 0 && path[0] == '/';
    // Writing never overtakes reading: every component written was preceded in the input by at
    // least as many bytes, so the path is cleaned in place.
    size_t r = 0, w = 0, floor = 0;
    if (rooted) r = w = floor = 1;
    auto at_end = [&](size_t i) { return i == n || path[i] == '/'; };
    while (r < n) {
        if (path[r] == '/') {
            r++;
        } else if (path[r] == '.' && at_end(r + 1)) {
            r++;
        } else if (path[r] == '.' && path[r + 1] == '.' && at_end(r + 2)) {
            r += 2;
            if (w > floor) {
                w--;
                while (w > floor && path[w] != '/') w--;
            } else if (!rooted) {
                if (w > 0) path[w++] = '/';
                path[w++] = '.';
                path[w++] = '.';
                floor = w;
            }
        } else {
            if (w != (rooted ? 1u : 0u)) path[w++] = '/';
            while (r < n && path[r] != '/') path[w++] = path[r++];
        }
    }
    if (w == 0) path[w++] = '.';
    path[w] = 0;
    return path;
}
