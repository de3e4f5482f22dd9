// The local directory listing iterator.

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "connector/common/walk.h"
#include "connector/iterators/listing_iterator.h"
#include "connector/iterators/producer_iterator.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace {

class LocalFsListIterator final : public ProducerThreadIterator {
public:
    LocalFsListIterator(zelkor::fs::IFileSystem* list_fs, zelkor::fs::IFileSystem* obj_fs, const std::string& dir)
        : list_fs_(list_fs), obj_fs_(obj_fs), dir_(dir) {
        batch_.reserve(BATCH);
    }

    ~LocalFsListIterator() override {
        LOG_INFO("destruct LocalFsListIterator");
        stop.store(true);
        join_producer();
        LOG_INFO("destruct LocalFsListIterator done ", NAMED{"list_count", list_count},
                 NAMED{"list_from_dir_count", list_from_dir_count_});
    }

    int init() override { return start_producer(); }

private:
    void produce() override {
        // A prefix such as "top/link/.." walks the parent of the link's target: names with the
        // ".." resolved lexically would hand out other files (or none) under the listed names.
        resolve_dotdot_ = dotdot_is_lexical(dir_);
        const bool walked = walk_directory(dir_.c_str(), this, &LocalFsListIterator::walk_callback) == 0;
        const int err = zelkor::get_errno();
        hand_over();
        if (!walked) {
            push(new_list_failure_dataobject(err));
            LOG_ERROR("failed to walk directory: ", LOGGED_PATH(dir_), ' ', ERRNO(err));
        }
        push(new_end_marker_dataobject());
        LOG_INFO("list objects from local directory finished");
    }

    static int walk_callback(void* ctx, const char* path) {
        auto* self = static_cast<LocalFsListIterator*>(ctx);
        if (self->stop.load(std::memory_order_relaxed)) return 0;
        struct stat st;
        if (::stat(path, &st) != 0) {
            if (zelkor::get_errno() == ENOENT) {
                // Removed since its directory was read (a checkpoint's temporary file renamed
                // away): no longer a file of the tree, and no reason to fail the listing.
                LOG_WARN("file vanished during the listing, skipped: ", LOGGED_PATH(path));
                return 0;
            }
            LOG_ERROR("failed to stat file: ", LOGGED_PATH(path), ' ', ERRNO());
            return -1;
        }
        std::string name = normalize_path(path, self->resolve_dotdot_);
        LOG_DEBUG("list obj: ", "[name=", LOGGED_PATH(name), "]", NAMED{"info.st_size", uint64_t(st.st_size)});
        self->list_from_dir_count_++;
        zelkor::refresh_runtime_clock_if_due();
        if (self->batch_.empty()) self->batch_since_ = zelkor::now_us();
        self->batch_.push_back(new_basic_dataobject(name, st.st_size, std::string_view(), self->obj_fs_));
        if (self->batch_.size() >= BATCH || zelkor::now_us() - self->batch_since_ >= BATCH_WAIT_US) self->hand_over();
        return 0;
    }

    // A consumer that keeps up sleeps on the empty ring, and a file at a time would cost it a
    // kernel wake-up per file, several times the stat: files go over in small batches instead,
    // one wake-up each. A batch is handed over when full; when, as a file is listed, its first
    // file has waited a millisecond (a slow file system must not hold back for long what is
    // listed already); and before the walk's last object.
    static constexpr size_t BATCH = 64;
    static constexpr uint64_t BATCH_WAIT_US = 1000;

    void hand_over() {
        for (IDataObject* obj : batch_) push(obj);
        batch_.clear();
    }

    zelkor::fs::IFileSystem* const list_fs_;  // not owned; kept, the walk goes through the C library
    zelkor::fs::IFileSystem* const obj_fs_;   // not owned; given to every object
    const std::string dir_;
    uint64_t list_from_dir_count_ = 0;        // owned by the walk thread; read after the join
    bool resolve_dotdot_ = true;              // owned by the walk thread
    std::vector<IDataObject*> batch_;         // owned by the walk thread: listed, not yet pushed
    uint64_t batch_since_ = 0;                // owned by the walk thread: when batch_ got its first
};

}  // namespace

IDataObjectIterator* new_localfs_iterator(zelkor::fs::IFileSystem* list_fs, zelkor::fs::IFileSystem* obj_fs,
                                          const std::string& dir) {
    auto* it = new LocalFsListIterator(list_fs, obj_fs, dir);
    if (it->init() != 0) {
        zelkor::ErrnoSaver keep;
        delete it;
        return nullptr;
    }
    return it;
}
