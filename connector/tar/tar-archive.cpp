/*
 * Writes an archive member by member: new_tar_archive sets up the index and copy buffer,
 * append_regfile puts out headers and padded content, and deleting the archive finishes it through
 * append_eof. Path, size and block count are checked before a member's first byte goes out,
 * because the tar file is only written forward. Appends share the offset, the failed flag and one
 * copy buffer, so they must not overlap. The index receives a member's block count only once its
 * content is complete.
 */
#include "connector/tar/tar-archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "connector/tar/file-io.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace tar {

// A multiple of TAR_BLOCK, so only a member's last piece needs padding and the padded piece still
// fits the buffer.
constexpr size_t COPY_PIECE = 1 << 20;

namespace {

void set_common(TarHeader* h, char typeflag) {
    h->typeflag = typeflag;
    memcpy(h->magic, "ustar", 6);  // with its NUL
    memcpy(h->version, "00", 2);
}

// "%*lo " at width 11 into the 12-byte size field: right-aligned octal, blank-padded, a blank
// last.
void put_size(TarHeader* h, uint64_t size) {
    // Size 1000 is octal 1750: seven blanks, four digits and the closing blank make the 12 bytes.
    // Eleven octal digits reach 0x1ffffffff; a twelfth would push the closing blank out of the
    // copied bytes.
    char tmp[16];
    snprintf(tmp, sizeof(tmp), "%*lo ", 11, static_cast<unsigned long>(size));
    memcpy(h->size, tmp, 12);
}

// Six octal digits padded with blanks, a blank and a NUL; computed once every other field is in.
void put_checksum(TarHeader* h) {
    char tmp[16];
    // The sum of 512 unsigned bytes is at most 512 * 255 = 130560, octal 377000, so six digits
    // suffice. The NUL snprintf adds is the eighth byte copied.
    snprintf(tmp, sizeof(tmp), "%*lo ", 6, static_cast<unsigned long>(tar_unsigned_checksum(h)));
    memcpy(h->chksum, tmp, 8);
}

}  // namespace

std::string make_pax_record(std::string_view key, std::string_view value) {
    // The 3 covers the blank, the equals sign and the newline. With n = 98 the first guess is 100,
    // whose three digits make 101 bytes, so len becomes 101; with n = 107 the guess of 110 already
    // holds.
    size_t n = key.size() + value.size() + 3;
    size_t len = n + std::to_string(n).size();
    // Adding the digits may carry the count into one more digit.
    if (std::to_string(len).size() + n != len) len = n + std::to_string(len).size();
    std::string r = std::to_string(len);
    r += ' ';
    r.append(key);
    r += '=';
    r.append(value);
    r += '\n';
    return r;
}

TarArchiveImpl::TarArchiveImpl(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, TarArchiveIndex* index,
                               bool ownership, bool writing)
    : tar_file(tar_file), index_file(index_file), index(index), ownership(ownership), writing(writing) {}

TarArchiveImpl::~TarArchiveImpl() {
    // Must come first: append_eof still uses the index and the tar file released below.
    if (writing) append_eof();
    delete index;
    if (ownership) {
        delete tar_file;
        delete index_file;
    }
    free(copy_buf);
    for (char* set : spare_buffers) free(set);
    LOG_INFO("destruct TarArchiveImpl done");
}

int64_t TarArchiveImpl::size() { return index->size(); }

ssize_t TarArchiveImpl::write_header(std::string_view path, uint64_t size) {
    // Keep this test the same as the one for header_blocks in append_regfile, which checks the
    // member's block count by it. A 100-byte path would fill the name field and leave no room for
    // a NUL.
    bool pax = size > TAR_MAX_OCTAL_SIZE || path.size() >= 100;
    if (pax) {
        alignas(8) char area[2 * TAR_BLOCK] = {};
        std::string records;
        if (size > TAR_MAX_OCTAL_SIZE) {
            LOG_INFO("pax size");
            records += make_pax_record("size", std::to_string(size));
        }
        if (path.size() >= 100) {
            LOG_INFO("pax path");
            records += make_pax_record("path", path);
        }
        // append_regfile has checked that the records fit their one block.
        memcpy(area + TAR_BLOCK, records.data(), records.size());
        auto* xh = reinterpret_cast<TarHeader*>(area);
        set_common(xh, 'x');
        put_size(xh, records.size());
        put_checksum(xh);
        if (write_full(tar_file, area, sizeof(area)) < 0) {
            LOG_ERRNO_RETURN(-1, "failed to write pax header ", ERRNO());
        }
    }
    TarHeader h{};
    set_common(&h, '0');
    // A size or path held in the pax record leaves its field here all NUL; a pax extended header
    // applies to the member after it, so readers take the value from there.
    if (size <= TAR_MAX_OCTAL_SIZE) put_size(&h, size);
    if (path.size() < 100) memcpy(h.name, path.data(), path.size());
    put_checksum(&h);
    if (write_full(tar_file, &h, sizeof(h)) < 0) LOG_ERRNO_RETURN(-1, "failed to write tar header ", ERRNO());
    return pax ? ssize_t(3 * TAR_BLOCK) : ssize_t(TAR_BLOCK);
}

int TarArchiveImpl::append_regfile(zelkor::fs::IFile* file, std::string_view path) {
    if (!writing) {
        // Its index is loaded, not being built: an entry pushed now would shift every member.
        LOG_ERROR_RETURN(EBADF, -1, "tar archive opened for reading, refusing to append ", "[path=",
                         LOGGED_PATH(path), "]");
    }
    if (failed) {
        LOG_ERROR_RETURN(EIO, -1, "tar archive failed before, refusing to append ", NAMED{"tar_offset", offset},
                         "[path=", LOGGED_PATH(path), "]");
    }
    if (path.find('\0') != std::string_view::npos) {
        LOG_ERROR_RETURN(EINVAL, -1, "tar member path holds a NUL byte ", NAMED{"path_len", path.size()});
    }
    struct stat s {};
    if (file->fstat(&s) < 0) {
        LOG_ERRNO_RETURN(-1, "failed to stat file ", "[path=", LOGGED_PATH(path), "]", ' ', ERRNO());
    }
    if (s.st_size < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative file size ", "[path=", LOGGED_PATH(path), "]");
    uint64_t size = uint64_t(s.st_size);
    // Built with the same make_pax_record calls as in write_header, so a refusal leaves the
    // archive untouched and usable. A 502-byte path gives 4 + 502 + 3, plus 3 digits, = 512 and
    // just fits.
    size_t records = 0;
    if (size > TAR_MAX_OCTAL_SIZE) records += make_pax_record("size", std::to_string(size)).size();
    if (path.size() >= 100) records += make_pax_record("path", path).size();
    if (records > TAR_BLOCK) {
        LOG_ERROR_RETURN(ENAMETOOLONG, -1, "tar member path too long for one pax block ",
                         NAMED{"path_len", path.size()}, NAMED{"records", records}, "[path=", LOGGED_PATH(path), "]");
    }
    uint64_t header_blocks = (size > TAR_MAX_OCTAL_SIZE || path.size() >= 100) ? 3 : 1;
    // 1000 bytes under a short path take 1 header block and 2 content blocks. Without the limit,
    // the cast at push_back would drop the high bits of the count.
    uint64_t blocks = header_blocks + (size + TAR_BLOCK - 1) / TAR_BLOCK;
    if (blocks > UINT32_MAX) {
        LOG_ERROR_RETURN(EFBIG, -1, "tar member too large for the index ", NAMED{"size", size}, "[path=",
                         LOGGED_PATH(path), "]");
    }
    LOG_DEBUG("append file ", "[path=", LOGGED_PATH(path), "]", NAMED{"s.st_size", size}, NAMED{"tar_offset", offset});

    ssize_t written = write_header(path, size);
    if (written < 0) {
        failed = true;
        LOG_ERRNO_RETURN(-1, "failed to write tar header ", ERRNO());
    }
    // member counts archive bytes, headers and padding included, while pos and left follow the
    // source. An empty file skips the loop and is recorded by its header blocks alone.
    uint64_t pos = 0, left = size, member = uint64_t(written);
    while (left > 0) {
        size_t rsz = left < COPY_PIECE ? size_t(left) : COPY_PIECE;
        ssize_t ret = pread_full(file, copy_buf, rsz, off_t(pos));
        // A short count means the source ended before the size fstat gave; no errno comes with it,
        // hence EIO.
        if (ret != ssize_t(rsz)) {
            // The headers already promised `size` bytes: the member cannot be completed.
            int e = ret < 0 ? zelkor::get_errno() : EIO;
            failed = true;
            LOG_ERROR_RETURN(e, -1, "failed to read block ", NAMED{"rsz", rsz}, NAMED{"pos", pos},
                             NAMED{"ret", uint64_t(int64_t(ret))}, ' ', ERRNO(e));
        }
        pos += rsz;
        left -= rsz;
        // Rounds up to whole blocks: 1000 becomes 1024, with 24 bytes cleared because the buffer
        // may still hold data of earlier pieces or members.
        size_t wsz = (rsz + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
        if (wsz > rsz) {
            memset(copy_buf + rsz, 0, wsz - rsz);
            LOG_DEBUG("pad block ", NAMED{"rsz", rsz}, NAMED{"wsz", wsz});
        }
        if (write_full(tar_file, copy_buf, wsz) < 0) {
            int e = zelkor::get_errno();
            failed = true;
            LOG_ERROR_RETURN(e, -1, "failed to write file ", NAMED{"wsz", wsz}, NAMED{"pos", pos}, ' ', ERRNO(e));
        }
        member += wsz;
        LOG_DEBUG("write block ", NAMED{"wsz", wsz}, NAMED{"pos", pos}, NAMED{"left", left});
    }
    // The division is exact, as headers and padded pieces are whole blocks: 512 + 1024 bytes give
    // 3.
    index->push_back(uint32_t(member / TAR_BLOCK));
    offset += member;
    return 0;
}

void TarArchiveImpl::append_eof() {
    if (failed) {
        // Without end blocks and index the damage shows: readers stop at the torn member
        // instead of taking the archive for complete.
        LOG_ERROR("tar archive failed, no EOF blocks and no index written ", NAMED{"tar_offset", offset});
        tar_file->close();
        return;
    }
    LOG_INFO("append EOF blocks");
    static const char zero[TAR_BLOCK] = {};
    int i = 0;
    for (; i < 2; i++) {
        if (write_full(tar_file, zero, TAR_BLOCK) < 0) {
            LOG_ERROR("failed to write EOF block ", i, ' ', ERRNO());
            break;
        }
    }
    if (i == 2) offset += 2 * TAR_BLOCK;
    if (index->save() < 0) LOG_ERROR("failed to save tar index ", ERRNO());
    tar_file->close();
}

}  // namespace tar

tar::TarArchive* new_tar_archive(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, bool ownership) {
    if (!tar_file || !index_file) {
        if (ownership) {
            delete tar_file;
            delete index_file;
        }
        LOG_ERROR_RETURN(EINVAL, nullptr, "tar file or index file is nullptr");
    }
    // The copy buffer lives with the archive rather than on the caller's stack: callers run on
    // coroutine stacks that need not hold a megabyte. One per archive, none per member.
    char* buf = static_cast<char*>(aligned_alloc(4096, tar::COPY_PIECE));
    auto* index = new (std::nothrow) tar::TarArchiveIndexImpl(index_file, true);
    auto* archive = buf && index ? new (std::nothrow) tar::TarArchiveImpl(tar_file, index_file, index, ownership, true)
                                 : nullptr;
    // Some of the allocations may have succeeded, and with no archive to release them it is done
    // here; free and delete accept null.
    if (!archive) {
        free(buf);
        delete index;
        if (ownership) {
            delete tar_file;
            delete index_file;
        }
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to create tar archive ", ERRNO(ENOMEM));
    }
    archive->copy_buf = buf;
    // The first member starts at block 0.
    index->push_back(0);
    return archive;
}
