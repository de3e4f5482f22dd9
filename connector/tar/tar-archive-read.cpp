// The reading side of tar archives: opening an archive with its index, single members, and
// iterators over ranges of members.

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "connector/tar/buffered-file.h"
#include "connector/tar/file-io.h"
#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace tar {

namespace {

// The piece an iterator reads the archive in, and the range lengths from which a pool fills two,
// then four, pieces ahead: below 32 members read-ahead costs more than it saves.
constexpr uint64_t ITERATOR_BUFFER = 2ull << 20;
constexpr uint64_t READ_AHEAD_TWO = 32, READ_AHEAD_FOUR = 128;
// One iterator's buffer set: room for the most pieces it reads ahead. Sets of ended iterators
// are kept for the next ones, as many as a listing's ranges use at once up to this many (a
// dataset's prefetch concurrency is at most 256, but 32 sets of 8 MiB serve the usual ones).
constexpr uint64_t READ_BUFFERS = 4 * ITERATOR_BUFFER;
constexpr size_t KEEP_BUFFERS = 32;
constexpr size_t HUGE_PAGE = 2u << 20;
// The largest buffer a member opened alone gets: its whole region is read at once up to this,
// a larger member (sizes of 8 GiB and more are valid) in refills of this size as it is read.
constexpr uint64_t OPEN_BUFFER_MAX = 64ull << 20;

}  // namespace

class TarArchiveFileImpl final : public TarArchiveFile {
public:
    // `tar` is what the member is read from; `own_buffer` (may be null) and `core` are owned.
    TarArchiveFileImpl(zelkor::fs::IFile* tar, TarCore* core, uint64_t m_offset, BufferedFile* own_buffer)
        : tar(tar), core(core), m_offset(m_offset), own_buffer(own_buffer) {}
    ~TarArchiveFileImpl() override {
        delete core;
        delete own_buffer;
    }

    // Reads the header chain at m_offset and takes path, size and data offset from it. The member
    // must be a regular file whose content ends within its region, which ends at `region_end`.
    // 0, or -1 with errno after an ERROR line.
    int load(uint64_t region_end);
    // 0 when the blocks from `from` (the end of the member's padded content) to `region_end` hold
    // only entries without data; else -1 with EIO (or the errno of a failed read).
    int check_rest_of_region(uint64_t from, uint64_t region_end);

    ssize_t pread(void* buf, size_t count, off_t offset) override;
    int fstat(struct stat* buf) override {
        buf->st_size = off_t(m_size);
        return 0;
    }
    int close() override {
        zelkor::set_errno(ENOSYS);
        return -1;
    }
    std::string path() override { return m_path; }
    uint64_t size() override { return m_size; }

private:
    zelkor::fs::IFile* tar;  // not owned: own_buffer, or the iterator's buffer
    TarCore* core;
    uint64_t m_offset;       // archive offset of the first header block
    uint64_t data_off = 0;   // archive offset of the content
    std::string m_path;
    uint64_t m_size = 0;
    BufferedFile* own_buffer;
};

int TarArchiveFileImpl::load(uint64_t region_end) {
    int rc = core->read_header();
    if (rc != 0) {
        // The end of the archive where the index promises a member: the two disagree.
        int e = rc < 0 ? zelkor::get_errno() : EIO;
        LOG_ERROR_RETURN(e, -1, "failed to read tar header, offset ", m_offset, ", ret ", rc, ' ', ERRNO(e));
    }
    if (!tar_is_regular(core->header)) {
        LOG_ERROR_RETURN(EIO, -1, "not a regular file, offset ", m_offset, ", type ", core->header.typeflag, ' ',
                         ERRNO());
    }
    const char* p = core->pathname();
    if (!p) LOG_ERROR_RETURN(ENOMEM, -1, "failed to get tar member path, offset ", m_offset, ' ', ERRNO(ENOMEM));
    m_size = core->size();
    data_off = core->offset;
    // Content beyond the region belongs to other members or lies past what the index vouched
    // for (a truncated or foreign archive): reading it would hand out wrong bytes.
    if (data_off > region_end || m_size > region_end - data_off) {
        LOG_ERROR_RETURN(EIO, -1, "tar member exceeds its index region ", NAMED{"m_offset", m_offset},
                         NAMED{"data_off", data_off}, NAMED{"size", m_size}, NAMED{"region_end", region_end},
                         "[path=", LOGGED_PATH(p), "]");
    }
    m_path = p;
    return check_rest_of_region(data_off + (m_size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK, region_end);
}

int TarArchiveFileImpl::check_rest_of_region(uint64_t from, uint64_t region_end) {
    // What follows the content up to the next indexed member can only be members without data
    // (directories, symbolic links, devices), as the index builder walked them. A regular member
    // there is one the index does not name: the index was made for another archive. Archives
    // written here have nothing there, so this reads nothing; otherwise the blocks are already in
    // the buffer the member was read through.
    TarCore gap(tar, from);
    while (gap.offset < region_end) {
        if (region_end - gap.offset == TAR_BLOCK) {
            // A lone zero block before the next member, which a writer may count into either
            // region: the reader skips it, and here it would take the next member's header.
            alignas(8) char block[TAR_BLOCK];
            if (pread_full(tar, block, TAR_BLOCK, off_t(gap.offset)) == ssize_t(TAR_BLOCK) &&
                std::all_of(block, block + TAR_BLOCK, [](char c) { return c == 0; })) {
                break;
            }
        }
        int rc = gap.read_header();
        if (rc < 0) {
            int e = zelkor::get_errno();
            LOG_ERROR_RETURN(e, -1, "failed to read tar header after member ", NAMED{"m_offset", m_offset},
                             NAMED{"offset", gap.offset}, "[path=", LOGGED_PATH(m_path), "] ", ERRNO(e));
        }
        // The end of the archive: some writers count the end blocks into the last region, and
        // a member indexed beyond it fails when it is read.
        if (rc == 1) break;
        bool regular = tar_is_regular(gap.header);
        if (regular || gap.offset > region_end) {
            const char* p = gap.pathname();
            LOG_ERROR_RETURN(EIO, -1, "tar index does not match the archive: ",
                             regular ? "an unindexed file" : "an entry across the region's end",
                             " after member ", NAMED{"m_offset", m_offset}, NAMED{"region_end", region_end},
                             "[path=", LOGGED_PATH(m_path), "][found=", LOGGED_PATH(p ? p : ""), "] ", ERRNO(EIO));
        }
    }
    return 0;
}

ssize_t TarArchiveFileImpl::pread(void* buf, size_t count, off_t offset) {
    if (offset < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative offset ", NAMED{"offset", uint64_t(offset)});
    if (uint64_t(offset) >= m_size) return 0;
    uint64_t left = m_size - uint64_t(offset);
    if (count > left) count = size_t(left);
    LOG_DEBUG(NAMED{"offset", uint64_t(offset)}, NAMED{"count", count}, NAMED{"m_offset", m_offset},
              NAMED{"data_off", data_off});
    return tar->pread(buf, count, off_t(data_off + uint64_t(offset)));
}

class TarArchiveImpl::TarArchiveFileIteratorImpl final : public TarArchiveFileIterator {
public:
    TarArchiveFileIteratorImpl(TarArchiveImpl* archive, BufferedFile* buffer, char* buffers, uint64_t index,
                               uint64_t end, uint64_t offset)
        : archive(archive), buffer(buffer), buffers(buffers), index(index), end(end), offset(offset) {}
    // The buffer's destructor stops its refill task and waits for it: then its set is free.
    ~TarArchiveFileIteratorImpl() override {
        delete buffer;
        archive->give_back_buffers(buffers);
    }

    TarArchiveFile* next() override;

private:
    TarArchiveImpl* archive;  // not owned
    BufferedFile* buffer;     // owned; read by every file handed out
    char* buffers;            // the set lent to `buffer`, the archive's again at the end
    uint64_t index;           // next file to return
    uint64_t end;             // one past the range's last file
    uint64_t offset;          // archive offset of file `index`
};

TarArchiveFile* TarArchiveImpl::TarArchiveFileIteratorImpl::next() {
    if (index >= end) {
        LOG_INFO("reach end ", NAMED{"index", index}, NAMED{"end", end});
        return nullptr;
    }
    LOG_DEBUG(NAMED{"index", index}, NAMED{"offset", offset});
    uint64_t region_end = offset + archive->loaded_index()->file_region(index);
    auto* core = new (std::nothrow) TarCore(buffer, offset);
    auto* f = core ? new (std::nothrow) TarArchiveFileImpl(buffer, core, offset, nullptr) : nullptr;
    if (!f) {
        delete core;
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to create tar member file ", ERRNO(ENOMEM));
    }
    if (f->load(region_end) < 0) {
        zelkor::ErrnoSaver keep;
        delete f;
        return nullptr;
    }
    index++;
    offset = region_end;
    return f;
}

char* TarArchiveImpl::take_buffers() {
    {
        std::lock_guard<std::mutex> g(buffers_lock);
        if (!spare_buffers.empty()) {
            char* set = spare_buffers.back();
            spare_buffers.pop_back();
            return set;
        }
    }
    // Aligned to huge pages and asked to be backed by them where the kernel lets a mapping ask
    // (transparent huge pages in "madvise" mode): a set is then faulted in by four faults rather
    // than two thousand, which on a virtual machine cost more than reading the pieces.
    void* set = nullptr;
    if (posix_memalign(&set, HUGE_PAGE, READ_BUFFERS) != 0) {
        zelkor::set_errno(ENOMEM);
        return nullptr;
    }
    (void)madvise(set, READ_BUFFERS, MADV_HUGEPAGE);  // a hint: without it the set works the same
    return static_cast<char*>(set);
}

void TarArchiveImpl::give_back_buffers(char* set) {
    if (!set) return;
    {
        std::lock_guard<std::mutex> g(buffers_lock);
        if (spare_buffers.size() < KEEP_BUFFERS) {
            spare_buffers.push_back(set);
            return;
        }
    }
    free(set);
}

TarArchiveIndexImpl* TarArchiveImpl::loaded_index() {
    // Both factories make the index as TarArchiveIndexImpl.
    return static_cast<TarArchiveIndexImpl*>(index);
}

int TarArchiveImpl::init() {
    int first = tar_archive_start(tar_file);
    if (first < 0) LOG_ERRNO_RETURN(-1, "not a tar file");
    if (index->load() < 0) LOG_ERRNO_RETURN(-1, "failed to load tar index");
    if (loaded_index()->check_archive(tar_file, first) < 0) LOG_ERRNO_RETURN(-1, "failed to load tar index");
    LOG_INFO("tar archive size: ", size());
    return 0;
}

TarArchiveFile* TarArchiveImpl::open(uint64_t i) {
    int64_t n = size();
    if (writing || n < 0 || i >= uint64_t(n)) LOG_ERROR_RETURN(ERANGE, nullptr, "invalid index ", i);
    TarArchiveIndexImpl* idx = loaded_index();
    uint64_t m_offset = idx->file_offset(i), region = idx->file_region(i);
    if (region < TAR_BLOCK) {
        // Not even a header fits: the index disagrees with any archive.
        LOG_ERROR_RETURN(EIO, nullptr, "tar member exceeds its index region ", NAMED{"m_offset", m_offset},
                         NAMED{"region", region});
    }
    // One buffer of exactly the region (up to OPEN_BUFFER_MAX), not owning the archive file: the
    // first header read fills it with one read, and every later read of the member is served
    // from it.
    auto* buffer = new (std::nothrow) BufferedFile(tar_file, std::min(region, OPEN_BUFFER_MAX), 1);
    auto* core = buffer ? new (std::nothrow) TarCore(buffer, m_offset) : nullptr;
    auto* f = core ? new (std::nothrow) TarArchiveFileImpl(buffer, core, m_offset, buffer) : nullptr;
    if (!f) {
        delete core;
        delete buffer;
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to create tar member file ", ERRNO(ENOMEM));
    }
    if (f->load(m_offset + region) < 0) {
        zelkor::ErrnoSaver keep;
        delete f;
        return nullptr;
    }
    return f;
}

TarArchiveFileIterator* TarArchiveImpl::iterator(uint64_t start, uint64_t end, zelkor::WorkPool* pool) {
    // An archive being written has no loaded index: its range is empty.
    int64_t n = writing ? 0 : std::max<int64_t>(size(), 0);
    uint64_t index = std::min(start, uint64_t(n));
    uint64_t last = std::max(index, std::min(end, uint64_t(n)));
    uint64_t offset = 0, boundary = 0;
    if (n > 0) {
        offset = loaded_index()->file_offset(index);
        boundary = last > index ? loaded_index()->file_offset(last) : offset;
    }
    uint64_t count = last - index;
    int num = !pool || count < READ_AHEAD_TWO ? 1 : count < READ_AHEAD_FOUR ? 2 : 4;
    // Neither mode owns the archive file. Read-ahead never fills a piece starting at or beyond
    // the range's end.
    char* set = take_buffers();
    auto* buffer = !set     ? nullptr
                   : num == 1 ? new (std::nothrow) BufferedFile(tar_file, ITERATOR_BUFFER, 1, nullptr, 0, 0, false, set)
                              : new (std::nothrow)
                                    BufferedFile(tar_file, ITERATOR_BUFFER, num, pool, boundary, offset, false, set);
    auto* it = buffer ? new (std::nothrow) TarArchiveFileIteratorImpl(this, buffer, set, index, last, offset) : nullptr;
    if (!it) {
        delete buffer;
        give_back_buffers(set);
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to create tar iterator ", ERRNO(ENOMEM));
    }
    LOG_INFO("TarArchiveFileIteratorImpl", NAMED{"start", index}, NAMED{"end", last}, NAMED{"offset", offset},
             NAMED{"boundary", boundary}, NAMED{"buffer_size", ITERATOR_BUFFER}, NAMED{"buffer_num", uint64_t(num)});
    return it;
}

}  // namespace tar

tar::TarArchive* open_tar_archive(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, bool ownership) {
    if (!tar_file || !index_file) {
        if (ownership) {
            delete tar_file;
            delete index_file;
        }
        LOG_ERROR_RETURN(EINVAL, nullptr, "tar file or index file is nullptr");
    }
    auto* index = new (std::nothrow) tar::TarArchiveIndexImpl(index_file, false);
    auto* archive =
        index ? new (std::nothrow) tar::TarArchiveImpl(tar_file, index_file, index, ownership, false) : nullptr;
    if (!archive) {
        delete index;
        if (ownership) {
            delete tar_file;
            delete index_file;
        }
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to create tar archive ", ERRNO(ENOMEM));
    }
    if (archive->init() < 0) {
        // Deleting it releases the index and, with ownership, both files.
        zelkor::ErrnoSaver keep;
        delete archive;
        return nullptr;
    }
    return archive;
}
