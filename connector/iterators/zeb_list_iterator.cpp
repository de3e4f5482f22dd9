// The object-store listing iterator.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "connector/iterators/listing_iterator.h"
#include "connector/iterators/producer_iterator.h"
#include "connector/objects/object_basic.h"
#include "connector/zebfs/list_progress.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;
using zelkor::NAMED;

namespace {

class ZebListIterator final : public ProducerThreadIterator {
public:
    ZebListIterator(FileSystem::ZEBListFs* list_fs, zelkor::fs::IFileSystem* obj_fs, const std::string& bucket,
                    const std::string& prefix, bool fast_list, int32_t list_concurrency, int32_t list_worker,
                    ZebFastListFactory factory)
        : bucket_(bucket),
          prefix_(prefix),
          list_fs_(list_fs),
          obj_fs_(obj_fs),
          fast_list_(fast_list),
          list_concurrency_(list_concurrency),
          list_worker_(list_worker),
          factory_(factory) {}

    ~ZebListIterator() override {
        LOG_INFO("destruct ZebListIterator");
        stop.store(true);
        // After fork the lister's threads, like the listing thread, are the parent's.
        const bool own = owner.here();
        // Pairs with the listing thread's store of the lister and load of `stop` (both
        // sequentially consistent): one of the two sides sees the other and stops the lister.
        if (ZebFastList* l = fast_lister_.load(); l && own) l->stop();
        join_producer();
        if (own) delete fast_lister_.load();
        LOG_INFO("destruct ZebListIterator done ", NAMED{"list_count", list_count},
                 NAMED{"list_from_zeb_count", list_from_zeb_count_});
    }

    int init() override { return start_producer(); }

private:
    static constexpr int32_t MAX_KEYS = 1000;

    void produce() override {
        if (fast_list_) {
            if (list_zeb_fast() < 0) LOG_ERROR("failed to fast list objects");
        } else {
            while (!stop.load()) {
                if (list_zeb() < 0) {
                    LOG_ERROR("list error, break");
                    break;
                }
                if (token_.empty()) break;
            }
        }
        LOG_INFO("list objects finished");
    }

    void push_failure(int err) { push(new_list_failure_dataobject(err)); }

    // One page.
    int list_zeb() {
        int32_t r = list_fs_->list_objects(bucket_, prefix_, &token_, progress_.wrap(callback()), MAX_KEYS, false,
                                           std::string());
        // A page that does not move the listing on would hand out the same objects for ever.
        if (r == 0) r = progress_.next_token(token_);
        if (r < 0) {
            int err = zelkor::get_errno();
            push_failure(err);
            LOG_ERROR("failed to list objects ", ERRNO(err));
            return -1;
        }
        if (token_.empty()) {
            LOG_INFO("zeb list objects finished");
            push(new_end_marker_dataobject());
        }
        return 0;
    }

    int list_zeb_fast() {
        // The dataset clamps both; a worker count below 1 would divide by zero here.
        const int32_t threads = std::max(list_worker_, 1);
        const int32_t workers = std::max(list_concurrency_ / threads, 1);
        ZebFastListFactory make = factory_ ? factory_ : &new_zeb_fast_list;
        ZebFastList* lister = make(list_fs_, bucket_, prefix_, threads, workers);
        if (!lister) {
            int err = zelkor::get_errno();
            LOG_ERROR("failed to initialize fast list ", ERRNO(err));
            push_failure(err);
            return -1;
        }
        fast_lister_.store(lister);
        if (stop.load()) lister->stop();  // the destructor came first and did not see the lister
        if (lister->list_objects(callback(), -1) < 0) {
            int err = zelkor::get_errno();
            push_failure(err);
            LOG_ERROR("failed to fast list objects ", ERRNO(err));
            return -1;
        }
        push(new_end_marker_dataobject());
        LOG_INFO("fast zeb list objects finished");
        return 0;
    }

    FileSystem::ListObjectsCallback callback() {
        return FileSystem::ListObjectsCallback::bind<&ZebListIterator::list_callback>(this);
    }

    int list_callback(std::string_view key, size_t size, time_t, bool) {
        // Directory placeholders and empty objects are not listed.
        if (stop.load(std::memory_order_relaxed) || key.empty() || key.back() == '/' || size == 0) return 0;
        std::string path;
        path.reserve(bucket_.size() + key.size() + 2);
        path.append("/").append(bucket_).append("/").append(key);
        push(new_basic_dataobject(path, int64_t(size), std::string_view(), obj_fs_));
        list_from_zeb_count_++;
        return 0;
    }

    const std::string bucket_;
    const std::string prefix_;
    FileSystem::ZEBListFs* const list_fs_;    // not owned; used on the listing thread
    zelkor::fs::IFileSystem* const obj_fs_;   // not owned; given to every object
    const bool fast_list_;
    const int32_t list_concurrency_;
    const int32_t list_worker_;
    const ZebFastListFactory factory_;
    std::string token_;                       // owned by the listing thread
    FileSystem::ListProgress progress_;       // owned by the listing thread
    uint64_t list_from_zeb_count_ = 0;        // owned by the listing thread; read after the join
    std::atomic<ZebFastList*> fast_lister_{nullptr};  // owned; stored by the listing thread
};

}  // namespace

IDataObjectIterator* new_zeb_iterator(FileSystem::ZEBListFs* list_fs, zelkor::fs::IFileSystem* obj_fs,
                                      const std::string& bucket, const std::string& prefix, bool fast_list,
                                      int32_t list_concurrency, int32_t list_worker,
                                      ZebFastListFactory fast_list_factory) {
    if (!list_fs) LOG_ERROR_RETURN(EINVAL, nullptr, "failed to create zeb list iterator: no list file system");
    auto* it = new ZebListIterator(list_fs, obj_fs, bucket, prefix, fast_list, list_concurrency, list_worker,
                                   fast_list_factory);
    if (it->init() != 0) {
        zelkor::ErrnoSaver keep;
        delete it;
        return nullptr;
    }
    return it;
}
