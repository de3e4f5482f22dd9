#include "connector/tar/tar-index.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "connector/tar/file-io.h"
#include "connector/tar/tar-core.h"
#include "runtime/common/checksum.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using zelkor::ERRNO;
using zelkor::NAMED;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "entries are stored as native little-endian u32");

namespace tar {

namespace {

constexpr char MAGIC[8] = {'T', 'a', 'r', 'I', 'd', 'x', 0, 0};
constexpr int LEVEL = 6;
constexpr size_t OFF_CLEN = 20, OFF_NUM = 28, OFF_DATA_CRC = 36, OFF_HEADER_CRC = 508;
// No zlib stream inflates by more than about 1032:1; a count that claims more than the stored
// bytes can hold is refused before the entries are allocated.
constexpr uint64_t MAX_INFLATE_RATIO = 1032;
// The compressed data is read in pieces of at most this, so that a length taken from a damaged
// or hostile header allocates no more than the file really holds plus one piece.
constexpr uint64_t READ_PIECE = 64ull << 20;

template <typename T>
T get(const unsigned char* h, size_t off) {
    T v;
    memcpy(&v, h + off, sizeof(T));
    return v;
}
template <typename T>
void put(unsigned char* h, size_t off, T v) {
    memcpy(h + off, &v, sizeof(T));
}

zelkor::FormattedInt hex8(uint32_t v) { return zelkor::HEX(v).width(8); }

}  // namespace

TarArchiveIndexImpl::TarArchiveIndexImpl(zelkor::fs::IFile* index_file, bool fill_header)
    : index_file(index_file) {
    memset(header, 0, sizeof(header));
    if (fill_header) {
        memcpy(header, MAGIC, sizeof(MAGIC));
        header[8] = 1;
        header[10] = 1;
        header[11] = LEVEL;
    }
}

int64_t TarArchiveIndexImpl::size() { return int64_t(get<uint64_t>(header, OFF_NUM)) - 1; }

uint64_t TarArchiveIndexImpl::file_offset(uint64_t i) const {
    uint64_t k = i / CHECKPOINT_STRIDE;
    uint64_t blocks = checkpoints[k];
    for (uint64_t j = k * CHECKPOINT_STRIDE; j <= i; j++) blocks += entries[j];
    return blocks * 512;
}

int TarArchiveIndexImpl::check_archive_size(uint64_t archive_size) const {
    // Entries are u32, so the sum of even 2^32 of them stays far below 2^64.
    uint64_t blocks = 0;
    for (uint32_t e : entries) blocks += e;
    if (blocks > archive_size / 512) {
        LOG_ERROR("tar index exceeds archive ", NAMED{"index_blocks", blocks}, NAMED{"archive_size", archive_size});
        zelkor::set_errno(EINVAL);
        return -1;
    }
    return 0;
}

int TarArchiveIndexImpl::check_archive(zelkor::fs::IFile* tar_file, int start) const {
    if (start == 1 && entries.size() > 1) {
        // Only an archive of no entries starts with its end: members behind a zero block are
        // what no writer makes (and many readers never reach).
        LOG_INFO("tar header checksum error");
        LOG_ERROR_RETURN(EINVAL, -1, "not a tar file: members behind a zero first block ",
                         NAMED{"files", uint64_t(entries.size() - 1)});
    }
    // Offsets and region buffers are made from the entries: only an index that fits the
    // archive may be used for them. For an empty archive the end check below is what tells an
    // index of no members from one made for another archive: it must find the end at offset 0.
    struct stat st {};
    if (tar_file->fstat(&st) < 0) LOG_ERRNO_RETURN(-1, "failed to stat tar file ", ERRNO());
    if (st.st_size < 0 || check_archive_size(uint64_t(st.st_size)) < 0) {
        zelkor::set_errno(EINVAL);
        return -1;
    }
    // One read where the index ends, the cheapest check that a pair still belongs together: an
    // archive written anew under the same name (its index upload failed or was never made) has a
    // member there, or data, where the index saw the end. The reader ends an archive at two zero
    // blocks, at one zero block and the end of the file, or at the end of the file; what gives
    // anything else has more members than the index names.
    uint64_t end = 0;
    for (uint32_t e : entries) end += uint64_t(e) * 512;
    alignas(8) char blocks[2 * TAR_BLOCK];
    ssize_t r = pread_full(tar_file, blocks, sizeof(blocks), off_t(end));
    if (r < 0) {
        int e = zelkor::get_errno();
        LOG_ERROR_RETURN(e, -1, "failed to read the end of tar archive ", NAMED{"offset", end}, ' ', ERRNO(e));
    }
    bool ends = r == 0 || r == ssize_t(TAR_BLOCK) || r == ssize_t(sizeof(blocks));
    for (ssize_t i = 0; ends && i < r; i++) ends = blocks[i] == 0;
    if (!ends) {
        LOG_ERROR_RETURN(EIO, -1, "tar index does not match the archive: no end of archive where the index ends ",
                         NAMED{"offset", end}, NAMED{"read", uint64_t(r)},
                         NAMED{"files", uint64_t(entries.empty() ? 0 : entries.size() - 1)}, ' ', ERRNO(EIO));
    }
    return 0;
}

int TarArchiveIndexImpl::save() {
    uLong n = uLong(entries.size()) * 4;
    uLongf clen = compressBound(n);
    unsigned char* buf = static_cast<unsigned char*>(malloc(clen ? clen : 1));
    if (!buf) LOG_ERROR_RETURN(ENOMEM, -1, "failed to compress tar index ", ERRNO(ENOMEM));
    int zr = compress2(buf, &clen, reinterpret_cast<const Bytef*>(entries.data()), n, header[11]);
    if (zr != Z_OK) {
        free(buf);
        LOG_ERROR_RETURN(zr == Z_MEM_ERROR ? ENOMEM : EINVAL, -1, "failed to compress tar index ",
                         NAMED{"zlib", uint64_t(int64_t(zr))});
    }
    LOG_INFO("compress tar index done, original len: ", uint64_t(n), ", compressed len: ", uint64_t(clen));
    uint32_t data_crc = zelkor::crc32c(buf, clen, 0);
    put<uint64_t>(header, OFF_CLEN, clen);
    put<uint64_t>(header, OFF_NUM, entries.size());
    put<uint32_t>(header, OFF_DATA_CRC, data_crc);
    put<uint32_t>(header, OFF_HEADER_CRC, 0);
    uint32_t header_crc = zelkor::crc32c(header, sizeof(header), 0);
    put<uint32_t>(header, OFF_HEADER_CRC, header_crc);
    LOG_INFO("write index header, header_crc: ", hex8(header_crc));
    if (write_full(index_file, header, sizeof(header)) < 0) {
        int e = zelkor::get_errno();
        free(buf);
        LOG_ERROR_RETURN(e, -1, "failed to write tar index header ", ERRNO(e));
    }
    if (write_full(index_file, buf, clen) < 0) {
        int e = zelkor::get_errno();
        free(buf);
        LOG_ERROR_RETURN(e, -1, "failed to write tar index ", ERRNO(e));
    }
    free(buf);
    index_file->close();
    LOG_INFO("tar index saved, index_num: ", uint64_t(entries.size()), ", index_size: ", uint64_t(clen),
             ", index_crc: ", hex8(data_crc));
    return 0;
}

int TarArchiveIndexImpl::load() {
    ssize_t r = pread_full(index_file, header, sizeof(header), 0);
    if (r != ssize_t(sizeof(header))) {
        int e = r < 0 ? zelkor::get_errno() : EINVAL;
        LOG_ERROR_RETURN(e, -1, "failed to read tar index header ", NAMED{"ret", uint64_t(int64_t(r))}, ' ', ERRNO(e));
    }
    if (memcmp(header, MAGIC, sizeof(MAGIC)) != 0) {
        LOG_ERROR("header magic mismatch");
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar index header ", ERRNO(EINVAL));
    }
    uint32_t stored = get<uint32_t>(header, OFF_HEADER_CRC);
    put<uint32_t>(header, OFF_HEADER_CRC, 0);
    uint32_t crc = zelkor::crc32c(header, sizeof(header), 0);
    put<uint32_t>(header, OFF_HEADER_CRC, stored);
    LOG_INFO("tar index header crc: ", hex8(crc), " (", hex8(stored), " expected)");
    if (crc != stored) {
        LOG_ERROR("invalid tar index header crc");
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar index header ", ERRNO(EINVAL));
    }
    uint64_t clen = get<uint64_t>(header, OFF_CLEN);
    uint64_t num = get<uint64_t>(header, OFF_NUM);
    // A valid index has at least the first file's offset; the count must be what the stored
    // bytes can inflate to.
    if (num == 0 || clen == 0 || num > (clen * MAX_INFLATE_RATIO + 1024) / 4 || clen > (uint64_t(1) << 40)) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid index size ", NAMED{"index_num", num}, NAMED{"compressed_len", clen});
    }

    unsigned char* buf = nullptr;
    uint64_t have = 0;
    while (have < clen) {
        uint64_t want = std::min(clen, have + READ_PIECE);
        auto* grown = static_cast<unsigned char*>(realloc(buf, want));
        if (!grown) {
            free(buf);
            LOG_ERROR_RETURN(ENOMEM, -1, "failed to read index ", ERRNO(ENOMEM));
        }
        buf = grown;
        r = pread_full(index_file, buf + have, want - have, off_t(TAR_INDEX_HEADER + have));
        if (r != ssize_t(want - have)) {
            int e = r < 0 ? zelkor::get_errno() : EINVAL;
            free(buf);
            LOG_ERROR_RETURN(e, -1, "failed to read index ", NAMED{"compressed_len", clen},
                             NAMED{"read", have + uint64_t(r < 0 ? 0 : r)}, ' ', ERRNO(e));
        }
        have = want;
    }
    uint32_t data_crc = zelkor::crc32c(buf, clen, 0);
    uint32_t expected = get<uint32_t>(header, OFF_DATA_CRC);
    LOG_INFO("tar index crc: ", hex8(data_crc), " (", hex8(expected), " expected)");
    if (data_crc != expected) {
        free(buf);
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar index crc ", ERRNO(EINVAL));
    }
    try {
        entries.assign(num, 0);
    } catch (const std::bad_alloc&) {
        free(buf);
        LOG_ERROR_RETURN(ENOMEM, -1, "failed to uncompress tar index ", ERRNO(ENOMEM));
    }
    uLongf out = uLongf(num * 4);
    int zr = uncompress(reinterpret_cast<Bytef*>(entries.data()), &out, buf, uLong(clen));
    free(buf);
    if (zr != Z_OK) {
        entries.clear();
        LOG_ERROR_RETURN(zr == Z_MEM_ERROR ? ENOMEM : EINVAL, -1, "failed to uncompress tar index ",
                         NAMED{"zlib", uint64_t(int64_t(zr))});
    }
    if (out != num * 4) {
        entries.clear();
        LOG_ERROR_RETURN(EINVAL, -1, "invalid index size ", NAMED{"index_size", uint64_t(out)});
    }
    try {
        checkpoints.clear();
        checkpoints.reserve(size_t(num / CHECKPOINT_STRIDE + 1));
        uint64_t blocks = 0;
        for (uint64_t j = 0; j < num; j++) {
            if (j % CHECKPOINT_STRIDE == 0) checkpoints.push_back(blocks);
            blocks += entries[j];
        }
    } catch (const std::bad_alloc&) {
        entries.clear();
        LOG_ERROR_RETURN(ENOMEM, -1, "failed to uncompress tar index ", ERRNO(ENOMEM));
    }
    LOG_INFO("uncompress tar index done, original len: ", uint64_t(out), ", compressed len: ", clen);
    LOG_INFO("tar index loaded, index_num: ", num, ", tar_indices: ", uint64_t(entries.size()));
    return 0;
}

}  // namespace tar

tar::TarArchiveIndex* new_tar_archive_index(zelkor::fs::IFile* index_file) {
    auto* index = new (std::nothrow) tar::TarArchiveIndexImpl(index_file, true);
    if (!index) LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to create tar index ", ERRNO(ENOMEM));
    return index;
}

int gen_tar_archive_index(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file) {
    if (!tar_file || !index_file) {
        delete tar_file;
        delete index_file;
        LOG_ERROR_RETURN(EINVAL, -1, "tar file or index file is nullptr");
    }
    tar::TarArchiveIndexImpl index(index_file, true);
    tar::TarCore core(tar_file, 0);
    uint64_t chain = 0, prev = 0, reg_cnt = 0, total_cnt = 0;
    int result = -1;
    // The first block is looked at as opening looks at it (the scan below skips a lone zero
    // block, which opening does not where the archive starts).
    const int start = tar::tar_archive_start(tar_file);
    auto push = [&]() {
        uint64_t blocks = (chain - prev) / 512;
        if (blocks > UINT32_MAX) {
            LOG_ERROR("tar region too large for an index entry ", NAMED{"offset", prev}, NAMED{"blocks", blocks});
            zelkor::set_errno(EOVERFLOW);
            return false;
        }
        index.push_back(uint32_t(blocks));
        return true;
    };
    for (;;) {
        if (start < 0) {
            LOG_ERROR("not a tar file ", ERRNO());
            break;
        }
        int rc = core.read_header();
        if (rc < 0) {
            LOG_ERROR("failed to read tar header ", NAMED{"offset", core.offset}, ' ', ERRNO());
            break;
        }
        if (rc == 1) {
            // The end of the file also ends an archive, but not inside a member's data: the last
            // byte the headers promised must be there, or the index would claim bytes that are
            // not.
            char last;
            ssize_t r = chain > 0 ? tar::pread_full(tar_file, &last, 1, off_t(chain - 1)) : 1;
            if (r != 1) {
                int e = r < 0 ? zelkor::get_errno() : EINVAL;
                LOG_ERROR("tar archive truncated ", NAMED{"expected_size", chain}, ' ', ERRNO(e));
                zelkor::set_errno(e);
                break;
            }
            if (!push()) break;
            if (index.check_archive(tar_file, start) < 0) {
                LOG_ERROR("tar archive would not open with its index ", ERRNO());
                break;
            }
            if (index.save() == 0) {
                LOG_INFO("generate tar archive index done ", NAMED{"total_cnt", total_cnt},
                         NAMED{"reg_cnt", reg_cnt}, NAMED{"tar_index->size()", uint64_t(index.size())});
                result = 0;
            } else {
                LOG_ERROR("failed to save tar index ", ERRNO());
            }
            break;
        }
        total_cnt++;
        if (!tar::tar_is_regular(core.header)) {
            // Directories, links, devices and FIFOs carry no data: the next header follows.
            chain = core.offset;
            continue;
        }
        if (!push()) break;
        LOG_DEBUG(NAMED{"reg_cnt", reg_cnt}, NAMED{"offset", chain}, NAMED{"last_offset", prev},
                  NAMED{"length", chain - prev}, NAMED{"length>>9", (chain - prev) >> 9});
        reg_cnt++;
        prev = chain;
        uint64_t size = core.size();
        uint64_t padded = (size + 511) / 512 * 512;
        if (size > INT64_MAX - 511 || padded > uint64_t(INT64_MAX) - core.offset) {
            LOG_ERROR("invalid offset ", NAMED{"offset", core.offset}, NAMED{"size", size});
            zelkor::set_errno(EINVAL);
            break;
        }
        chain = core.offset + padded;
        core.offset = chain;
    }
    {
        zelkor::ErrnoSaver keep;
        delete index_file;
        delete tar_file;
    }
    return result;
}
