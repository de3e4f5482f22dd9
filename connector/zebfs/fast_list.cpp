// The parallel lister: ranges of the key space listed by a pool of worker coroutines, split at
// midpoint keys, their entries handed to one consumer through a ring.
//
// Lock order: the range mutex is the only lock; it is never held across a request or a ring push.

#include "connector/zebfs/fast_list.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "connector/zebfs/list_progress.h"
#include "connector/zebfs/zebfile.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/utf8.h"
#include "runtime/common/ylog.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/ring-queue.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::NAMED;

namespace {

constexpr int32_t PAGE_SIZE = 1000;
constexpr size_t RING_SLOTS = 16384;
constexpr uint64_t FULL_RING_SLEEP_US = 10000;
constexpr uint64_t WORKER_STACK = 8ull << 20;
// epoll, io_uring, the engine kind of bit 2 and signal handling; libaio and 0x2.
constexpr uint64_t EVENT_FLAGS = zelkor::INIT_EVENT_EPOLL | zelkor::INIT_EVENT_IOURING | 0x4 | zelkor::INIT_EVENT_SIGNAL;
constexpr uint64_t IO_FLAGS = zelkor::INIT_IO_LIBAIO | 0x2;

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-32. Strict both ways: no overlong forms, no surrogates, nothing above U+10FFFF;
// a text that breaks a rule has no converted form (no replacement characters).

bool utf8_to_utf32(std::string_view in, std::u32string* out) {
    out->clear();
    return zelkor::decode_utf8(in, [out](char32_t cp) { out->push_back(cp); });
}

bool valid_utf8(std::string_view in) {
    return zelkor::decode_utf8(in, [](char32_t) {});
}

bool append_utf8(std::string* out, const std::u32string& in) {
    for (char32_t cp : in) {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

bool has_utf8_form(const std::u32string& s) {
    std::string unused;
    return append_utf8(&unused, s);
}

// A key for a log line: bytes outside printable ASCII as \xNN, so that a key cannot forge or
// break lines.
std::string printable(std::string_view key) {
    std::string out;
    char hex[8];
    for (char c : key) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(c);
        } else {
            snprintf(hex, sizeof(hex), "\\x%02X", unsigned(uint8_t(c)));
            out.append(hex);
        }
    }
    return out;
}

uint64_t clock_us() {
    zelkor::refresh_runtime_clock_unless_updater();
    return zelkor::now_us();
}

// A pause of a thread that may or may not be a vCPU.
void pause_us(uint64_t us) {
    if (zelkor::CURRENT()) {
        zelkor::thread_usleep(zelkor::deadline_after(us));
    } else {
        ::usleep(useconds_t(us));
    }
}

// One permit of `s`, retried unless the wait failed for good (ESHUTDOWN, ETIMEDOUT). False then.
bool take(zelkor::semaphore& s) {
    while (s.wait(1) < 0) {
        int e = zelkor::get_errno();
        if (e == ESHUTDOWN || e == ETIMEDOUT || e == ENOSYS) return false;
    }
    return true;
}

// One queued entry, its key stored behind it: one allocation per entry, made by a worker and
// freed by the consumer.
struct ZebFastListItem {
    int64_t size;
    int64_t mtime;
    int32_t is_dir;
    uint32_t key_len;  // 0: the end marker

    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), key_len}; }

    // Null when out of memory.
    static ZebFastListItem* make(std::string_view key, int64_t size, int64_t mtime, bool is_dir) {
        void* mem = malloc(sizeof(ZebFastListItem) + key.size());
        if (!mem) return nullptr;
        auto* item = static_cast<ZebFastListItem*>(mem);
        item->size = size;
        item->mtime = mtime;
        item->is_dir = is_dir;
        item->key_len = uint32_t(key.size());
        if (!key.empty()) memcpy(item + 1, key.data(), key.size());
        return item;
    }
    static void drop(ZebFastListItem* item) { free(item); }
};

class ZebFastListImpl;

// What a worker's list request hands each entry to.
struct PageContext {
    ZebFastListImpl* self = nullptr;
    const KeyRange* range = nullptr;
    std::vector<ZebFastListItem*>* page = nullptr;
    int32_t count = 0;
    // Keys are compared in UTF-8 while the page comes in (for valid UTF-8, byte order is code
    // point order) and only the page's last key is converted: a page holds a thousand keys.
    std::string end;        // the range end in UTF-8, set before each request
    std::string last_utf8;  // the page's last key (prefix removed), valid UTF-8
    std::u32string last;    // the same in code points, once the page is in
    bool bad_key = false;        // a key without a UTF-32 form came in this page
    std::string bad;             // the first such key
    bool out_of_memory = false;  // an entry could not be queued
};

class alignas(64) ZebFastListImpl final : public ZebFastList {
public:
    ZebFastListImpl(FileSystem::ZEBListFs* fs, std::string bucket, std::string prefix, int32_t threads,
                    int32_t workers)
        : fs_(fs),
          bucket_(std::move(bucket)),
          prefix_(std::move(prefix)),
          threads_(threads),
          workers_(workers),
          ring_(zelkor::QueueIdleOptions{-1, 1024}),
          split_limit_(int64_t(threads) * workers) {}

    ~ZebFastListImpl() override {
        LOG_INFO("destruct ZebFastListImpl");
        stop_.store(true);
        if (coordinator_.joinable()) {
            // A consumer waiting for an item that will never come (clear_queue may take the end
            // marker) must not keep this destructor waiting for it.
            closing_.store(true);
            clear_queue();  // room for a producer that waits for it
            if (split_limit_ > 0) range_sem_.signal(uint64_t(split_limit_));
            coordinator_.join();
            take_caller();
            clear_queue();
        }
        LOG_INFO("destruct ZebFastListImpl done");
    }

    // Whether the ring is full and every worker that holds a range waits for room in it, while
    // no idle worker could take a pending range: nothing more is asked until entries are taken.
    bool waits_for_room() {
        range_mutex_.lock();
        const bool rest = queued_.load() >= int64_t(RING_SLOTS) && room_waiters_.load() == active_ &&
                          (pending_.empty() || int64_t(active_) >= split_limit_);
        range_mutex_.unlock();
        return rest;
    }

    int32_t init() {
        pending_.push_back(KeyRange{});
        range_sem_.signal(1);
        list_call_val_ = effective_call_val_ = short_call_val_ = 0;
        list_count_val_ = effective_count_val_ = 0;
        try {
            coordinator_ = std::thread([this] {
                // The coordinator: starts and joins the worker OS threads, then queues the end
                // marker, whatever happened.
                bool runtime = zelkor::init(EVENT_FLAGS, IO_FLAGS, zelkor::ZelkorOptions{32, 0, 1000, false, false}) == 0;
                if (!runtime) {
                    fail(zelkor::get_errno(), "fast list coordinator cannot start the runtime");
                } else {
                    LOG_INFO("fast list started ", "[bucket=", bucket_, "][prefix=", printable(prefix_), "][threads=",
                             threads_, "][workers=", workers_, "]");
                    uint64_t start = clock_us();
                    std::vector<std::thread> workers;
                    for (int32_t t = 0; t < threads_; t++) {
                        try {
                            workers.emplace_back([this, t] { run_worker_thread(t); });
                        } catch (const std::system_error& e) {
                            fail(e.code().value(), "cannot start a fast list worker thread");
                            break;
                        }
                    }
                    for (std::thread& w : workers) w.join();
                    log_statistics(double(clock_us() - start) / 1000000.0);
                }
                push_end();
                if (runtime) zelkor::fini();
            });
        } catch (const std::system_error& e) {
            LOG_ERROR_RETURN(e.code().value(), -1, "cannot start the fast list coordinator thread");
        }
        return 0;
    }

    int32_t list_objects(FileSystem::ListObjectsCallback cb, int64_t max_count) override {
        if (!zelkor::CURRENT()) LOG_ERROR_RETURN(EINVAL, -1, "list_objects needs a runtime thread");
        take_caller();
        int64_t count = 0;
        for (;;) {
            if (stop_.load() || ended_.load()) break;
            if (max_count >= 0 && count >= max_count) break;
            ZebFastListItem* item = pop();
            if (!item) break;
            if (item->key_len == 0) ended_.store(true);
            if (stop_.load() || item->key_len == 0) {
                LOG_INFO("reach end");
                ZebFastListItem::drop(item);
                break;
            }
            if (cb.func) {
                int r = cb(item->key(), size_t(item->size), time_t(item->mtime), item->is_dir != 0);
                if (r < 0) {
                    LOG_ERROR("failed to do callback");
                    ZebFastListItem::drop(item);
                    break;
                }
            }
            count++;
            ZebFastListItem::drop(item);
        }
        release_slots();
        caller_sem_.signal(1);
        int err = error_.load();
        if (err != 0) {
            LOG_ERROR("list objects failed ", NAMED{"count", uint64_t(count)}, " ", ERRNO(err));
            zelkor::set_errno(err);
            return -1;
        }
        LOG_INFO("list objects done ", NAMED{"count", uint64_t(count)});
        return 0;
    }

    int32_t stop() override {
        LOG_INFO("set stop list job flag");
        stop_.store(true);
        if (split_limit_ > 0) range_sem_.signal(uint64_t(split_limit_));
        return 0;
    }

    static int on_list_entry(void* ctx, std::string_view key, size_t size, time_t mtime, bool is_dir) {
        auto* c = static_cast<PageContext*>(ctx);
        c->count++;
        std::string_view rest = key;
        const std::string& prefix = c->self->prefix_;
        if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
        if (!valid_utf8(rest)) {
            // No position in code points: the page fails the listing once it is in.
            if (!c->bad_key) c->bad.assign(key);
            c->bad_key = true;
            return 0;
        }
        c->last_utf8.assign(rest);
        if (!c->range->end.empty() && rest > std::string_view(c->end)) return 0;
        ZebFastListItem* item = ZebFastListItem::make(key, int64_t(size), int64_t(mtime), is_dir);
        if (!item) {
            c->out_of_memory = true;
            return 0;
        }
        c->page->push_back(item);
        return 0;
    }

private:
    struct JobArg {
        ZebFastListImpl* self;
        int32_t id;
    };

    static void* job_entry(void* arg) {
        auto* a = static_cast<JobArg*>(arg);
        return reinterpret_cast<void*>(intptr_t(a->self->list_job(a->id)));
    }

    void run_worker_thread(int32_t t) {
        if (zelkor::init(EVENT_FLAGS, IO_FLAGS, zelkor::ZelkorOptions{32, 0, 1000, false, false}) != 0) {
            fail(zelkor::get_errno(), "fast list worker thread cannot start the runtime");
            return;
        }
        std::vector<JobArg> args(size_t(std::max(workers_, 0)));
        std::vector<zelkor::thread*> jobs;
        for (int32_t i = 0; i < workers_; i++) {
            args[size_t(i)] = {this, workers_ * t + i};
            zelkor::thread* th = zelkor::thread_create(&job_entry, &args[size_t(i)], WORKER_STACK, 0, zelkor::JOINABLE);
            if (!th) {
                fail(zelkor::get_errno(), "cannot create a fast list worker");
                break;
            }
            jobs.push_back(th);
        }
        for (zelkor::thread* th : jobs) zelkor::thread_join(th);
        zelkor::fini();
    }

    // Records a failure that ends the listing (the first cause stays visible in the log; the
    // consumer reports the last recorded one) and stops every worker.
    void fail(int err, const char* what) {
        if (err <= 0) err = EIO;
        LOG_ERROR(what, " ", ERRNO(err));
        error_.store(err);
        stop();
    }

    int32_t list_job(int32_t id) {
        LOG_DEBUG("list job started ", NAMED{"id", uint64_t(id)});
        std::vector<ZebFastListItem*> page;
        page.reserve(PAGE_SIZE);
        KeyRange range;
        bool holding = false;
        std::string token, start_after;
        PageContext ctx;
        ctx.self = this;
        ctx.range = &range;
        ctx.page = &page;
        // A service that repeats tokens or ignores start-after would keep a range going for ever.
        FileSystem::ListProgress progress;
        FileSystem::ListObjectsCallback cb = progress.wrap(FileSystem::ListObjectsCallback(&ctx, &ZebFastListImpl::on_list_entry));
        while (!stop_.load()) {
            if (!holding) {
                if (!take(range_sem_)) break;
                range_mutex_.lock();
                if (stop_.load() || pending_.empty()) {
                    range_mutex_.unlock();
                    break;
                }
                range = std::move(pending_.front());
                pending_.pop_front();
                active_++;
                token.clear();
                // The first range starts at the prefix itself, not after it: a prefix may name an
                // object ("img" beside "img1" and "img/x"), which the page-by-page listing hands out.
                start_after.clear();
                if (!range.start.empty()) {
                    start_after = prefix_;
                    append_utf8(&start_after, range.start);  // pending starts always have a UTF-8 form
                }
                range_mutex_.unlock();
                progress.restart(start_after);
                holding = true;
            } else {
                start_after.clear();  // the token carries the position
            }
            ctx.count = 0;
            ctx.last.clear();
            ctx.last_utf8.clear();
            ctx.end.clear();
            append_utf8(&ctx.end, range.end);  // range ends always have a UTF-8 form
            ctx.bad_key = false;
            ctx.out_of_memory = false;
            int32_t rc = fs_->list_objects(bucket_, prefix_, &token, cb, PAGE_SIZE, false, start_after);
            if (rc == 0) rc = progress.next_token(token);
            int err = rc < 0 ? zelkor::get_errno() : 0;
            if (rc == 0 && ctx.out_of_memory) {
                rc = -1;
                err = ENOMEM;
            }
            if (rc < 0 || ctx.bad_key) {
                for (ZebFastListItem* item : page) ZebFastListItem::drop(item);
                page.clear();
                if (rc < 0) {
                    error_.store(err > 0 ? err : EIO);
                    stop();
                    LOG_ERROR("list objects failed ", "[bucket=", bucket_, "][prefix=", printable(prefix_), "][marker=",
                              token, "][start_after=", printable(start_after), "] ", ERRNO(err > 0 ? err : EIO));
                } else {
                    error_.store(EILSEQ);
                    stop();
                    LOG_ERROR("list objects failed: a key is not valid UTF-8 ", "[bucket=", bucket_, "][key=",
                              printable(ctx.bad), "] ", ERRNO(EILSEQ));
                }
                return -1;
            }
            if (ctx.count > 0) utf8_to_utf32(ctx.last_utf8, &ctx.last);
            list_call_val_++;
            if (ctx.count > 0) {
                list_count_val_ += ctx.count;
                effective_call_val_++;
                if (size_t(ctx.count) != page.size()) short_call_val_++;
            }
            size_t accepted = page.size();
            push_page(page);
            effective_count_val_ += int64_t(accepted);

            range_mutex_.lock();
            // An empty page (which the service does not send with a token) leaves the position
            // where the range starts, never before it.
            const std::u32string& last = ctx.count > 0 ? ctx.last : range.start;
            bool finished = token.empty() || (!range.end.empty() && last >= range.end);
            if (finished) {
                holding = false;
                active_--;
                if (active_ == 0 && pending_.empty()) {
                    if (split_limit_ - 1 > 0) range_sem_.signal(uint64_t(split_limit_ - 1));
                    LOG_INFO("notify workers list finished");
                    range_mutex_.unlock();
                    break;
                }
            } else {
                // An empty page tells nothing of where the service is in the range: no split.
                std::u32string mid;
                if (ctx.count > 0 && int64_t(pending_.size()) < split_limit_ && choose_split(last, range.end, &mid)) {
                    pending_.push_back(KeyRange{mid, range.end});
                    range_sem_.signal(1);
                    range.start = last;
                    range.end = std::move(mid);
                } else {
                    range.start = last;
                }
            }
            ctx.count = 0;
            ctx.last.clear();
            range_mutex_.unlock();
        }
        for (ZebFastListItem* item : page) ZebFastListItem::drop(item);
        LOG_DEBUG("list job finished ", NAMED{"id", uint64_t(id)});
        return 0;
    }

    // Claims up to `want` free slots of the ring; the number claimed, 0 when it is full. A
    // producer claims before it pushes, so that the ring itself never finds itself full (its push
    // would spin instead of sleeping).
    int64_t claim(int64_t want) {
        int64_t cur = queued_.load();
        for (;;) {
            int64_t room = int64_t(RING_SLOTS) - cur;
            if (room <= 0) return 0;
            int64_t take = std::min(room, want);
            if (queued_.compare_exchange_weak(cur, cur + take)) return take;
        }
    }

    // Wakes the consumer when it sleeps: once per batch of items, not once per item, and not
    // when a permit is already waiting for it (a sleeping consumer has none left).
    void wake_consumer() {
        // A read-modify-write, not a load: both sides change the counter, so one of the two
        // comes later in its order. Either this one sees the consumer's increment, or the
        // consumer's increment reads this one and its pop then sees the items just published.
        if (ring_.idle_consumers.fetch_add(0, std::memory_order_acq_rel) != 0 && ring_.sem.count() == 0) {
            ring_.sem.signal(1);
        }
    }

    // Queues a page's items in order, sleeping 10 ms while the ring is full; once the listing is
    // stopped, the rest is dropped. The page is left empty.
    void push_page(std::vector<ZebFastListItem*>& page) {
        size_t i = 0;
        bool waiting = false;  // counted in room_waiters_
        while (i < page.size()) {
            if (stop_.load()) {
                for (; i < page.size(); i++) ZebFastListItem::drop(page[i]);
                break;
            }
            int64_t n = claim(int64_t(page.size() - i));
            if (n == 0) {
                if (!waiting) room_waiters_.fetch_add(1);
                waiting = true;
                pause_us(FULL_RING_SLEEP_US);
                continue;
            }
            if (waiting) room_waiters_.fetch_sub(1);
            waiting = false;
            for (int64_t k = 0; k < n; k++) ring_.queue.push(page[i++]);
            wake_consumer();
        }
        if (waiting) room_waiters_.fetch_sub(1);
        page.clear();
    }

    // Queues the end marker, whatever the state of the listing.
    void push_end() {
        while (claim(1) == 0) pause_us(FULL_RING_SLEEP_US);
        ZebFastListItem* end;
        while (!(end = ZebFastListItem::make({}, 0, 0, false))) pause_us(FULL_RING_SLEEP_US);
        ring_.queue.push(end);
        wake_consumer();
    }

    // The next item, by the ring's idle policy: on an empty ring the consumer yields its vCPU for
    // up to ring_.idle.max_yield_usec (pages come in bursts, and a consumer that slept would need
    // a wake-up for each), then waits on the ring's semaphore in 100 ms slices until an item
    // comes. Null only when the destructor runs. Slots taken are given back to the producers in
    // batches (release_slots), always before waiting: producers that found the ring full must
    // see the room.
    ZebFastListItem* pop() {
        ZebFastListItem* item;
        if (!ring_.queue.pop(item)) {
            release_slots();
            if (busy_wait(&item)) return took(item);
            // Pairs with the read-modify-write of wake_consumer.
            ring_.idle_consumers.fetch_add(1, std::memory_order_acq_rel);
            for (;;) {
                if (ring_.queue.pop(item)) break;
                if (closing_.load()) {
                    ring_.idle_consumers.fetch_sub(1, std::memory_order_relaxed);
                    return nullptr;
                }
                Ring::wait_for_signal(ring_.sem);
            }
            ring_.idle_consumers.fetch_sub(1, std::memory_order_relaxed);  // only a hint for senders
        }
        return took(item);
    }

    ZebFastListItem* took(ZebFastListItem* item) {
        if (++taken_ == 256) release_slots();
        return item;
    }

    // Yields until an item comes or the busy phase of the idle policy is over.
    bool busy_wait(ZebFastListItem** item) {
        int64_t budget = ring_.idle.max_yields;
        zelkor::thread_yield();
        if (ring_.queue.pop(*item)) return true;
        if (ring_.idle.max_yield_usec == 0) return false;
        zelkor::refresh_runtime_clock_if_due();
        zelkor::Deadline until = zelkor::deadline_after(ring_.idle.max_yield_usec);
        while (budget != 0) {
            if (budget > 0) budget--;
            zelkor::refresh_runtime_clock_if_due();
            if (zelkor::now_us() >= until || closing_.load()) return false;
            // Replies for this vCPU are taken up meanwhile; busy processors end it. Not the
            // producer's rule of the executors' rings (give way at any brief switch, and soon
            // after waking a thread): the workers that fill this ring run on vCPUs of their own,
            // and with that rule a listing of 1M keys ran 3-4% slower.
            if (zelkor::thread_yield_spinning()) return false;
            if (ring_.queue.pop(*item)) return true;
        }
        return false;
    }

    void release_slots() {
        if (taken_ != 0) queued_.fetch_sub(taken_);
        taken_ = 0;
    }

    void clear_queue() {
        uint64_t n = 0;
        ZebFastListItem* item;
        while (ring_.queue.pop(item)) {
            queued_.fetch_sub(1);
            ZebFastListItem::drop(item);
            n++;
        }
        LOG_INFO(NAMED{"count", n});
    }

    // The caller semaphore, on a runtime thread by waiting, elsewhere by polling.
    void take_caller() {
        if (zelkor::CURRENT()) {
            take(caller_sem_);
            return;
        }
        while (caller_sem_.count() == 0) ::usleep(1000);
        caller_sem_.wait(1, 0);
    }

    void log_statistics(double run_time) {
        double calls = double(list_call_val_.load()), counts = double(list_count_val_.load());
        char call_ratio[48], short_ratio[48], count_ratio[48], rt[48], qps[48];
        snprintf(call_ratio, sizeof(call_ratio), "%0.4f", double(effective_call_val_.load()) / calls);
        snprintf(short_ratio, sizeof(short_ratio), "%0.4f", double(short_call_val_.load()) / calls);
        snprintf(count_ratio, sizeof(count_ratio), "%0.4f", double(effective_count_val_.load()) / counts);
        snprintf(rt, sizeof(rt), "%0.4f", run_time);
        snprintf(qps, sizeof(qps), "%0.4f", calls / run_time);
        LOG_INFO("fast list done ", "[list_call_val=", list_call_val_.load(), "][effective_call_val=",
                 effective_call_val_.load(), "][short_call_val=", short_call_val_.load(), "][call_ratio=", call_ratio,
                 "][short_ratio=", short_ratio, "][list_count_val=", list_count_val_.load(),
                 "][effective_count_val=", effective_count_val_.load(), "][count_ratio=", count_ratio, "][run_time=", rt,
                 "][qps=", qps, "]");
    }

    // The ring with this lister's own consumer hand-off: producers claim slots a page at a time
    // and wake the consumer once per page, and a waiting consumer must be able to leave when the
    // destructor runs, which the runtime's waitable ring (it returns only with an item) does not
    // offer.
    struct Ring {
        explicit Ring(const zelkor::QueueIdleOptions& idle) : idle(idle) {}
        // One wait of up to 100 ms, repeated while it fails with anything but ESHUTDOWN,
        // ETIMEDOUT or ENOSYS (a stray interrupt must not make an idle consumer spin).
        static void wait_for_signal(zelkor::semaphore& s) {
            while (s.wait(1, zelkor::deadline_after(100000)) < 0) {
                int e = zelkor::get_errno();
                if (e == ESHUTDOWN || e == ETIMEDOUT || e == ENOSYS) break;
            }
        }
        zelkor::RingQueue<ZebFastListItem*, RING_SLOTS> queue;
        zelkor::semaphore sem;
        // Consumers that found the ring empty and have not taken an item since.
        std::atomic<uint64_t> idle_consumers{0};
        const zelkor::QueueIdleOptions idle;
    };

    // Immutable after construction.
    FileSystem::ZEBListFs* fs_;  // not owned
    const std::string bucket_;
    const std::string prefix_;
    const int32_t threads_;
    const int32_t workers_;
    // Set by stop, by a failing worker and by the destructor; never cleared.
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};    // the consumer has taken the end marker
    std::atomic<bool> closing_{false};  // the destructor runs: a waiting consumer leaves
    std::thread coordinator_;
    Ring ring_;
    // Slots claimed by producers and not yet given back by a consumer (at most RING_SLOTS).
    std::atomic<int64_t> queued_{0};
    int64_t taken_ = 0;  // popped by the consumer and not given back yet; owned by the consumer
    // Guarded by range_mutex_.
    int32_t active_ = 0;
    std::deque<KeyRange> pending_;
    zelkor::mutex range_mutex_;
    // One permit per pending range, plus the wake-ups of stop, the destructor and the last
    // finishing worker.
    zelkor::semaphore range_sem_{0};
    zelkor::semaphore caller_sem_{1};  // one list_objects at a time; the destructor takes it last
    const int64_t split_limit_;
    std::atomic<int32_t> error_{0};
    std::atomic<int32_t> room_waiters_{0};  // workers in push_page that found the ring full
    std::atomic<int32_t> list_call_val_{0}, effective_call_val_{0}, short_call_val_{0};
    std::atomic<int64_t> list_count_val_{0}, effective_count_val_{0};
};

}  // namespace

std::u32string midpoint_key(const std::u32string& start, const std::u32string& end) {
    if (!end.empty() && start >= end) return {};
    char32_t lo = 32, hi = 126;
    for (const std::u32string* s : {&start, &end}) {
        for (char32_t c : *s) {
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
    }
    std::u32string out;
    for (size_t j = 0;; j++) {
        char32_t a = j < start.size() ? start[j] : lo;
        char32_t b = j < end.size() ? end[j] : hi;
        if (int64_t(b) - int64_t(a) > 1) {
            out.push_back(a + ((b - a) >> 1));
            return out;
        }
        out.push_back(a);
    }
}

bool choose_split(const std::u32string& last, const std::u32string& end, std::u32string* mid) {
    std::u32string m = midpoint_key(last, end);
    // A midpoint at or past the end would give the upper half keys the lower half lists too.
    if (m.empty() || !(last < m) || (!end.empty() && !(m < end)) || !has_utf8_form(m)) return false;
    *mid = std::move(m);
    return true;
}

ZebFastList* new_zeb_fast_list(FileSystem::ZEBListFs* fs, std::string bucket, std::string prefix, int32_t threads,
                               int32_t workers) {
    auto* impl = new ZebFastListImpl(fs, std::move(bucket), std::move(prefix), threads, workers);
    if (impl->init() < 0) {
        zelkor::ErrnoSaver saved;
        delete impl;
        return nullptr;
    }
    return impl;
}

bool zeb_fast_list_waits_for_room_for_testing(ZebFastList* list) {
    auto* impl = dynamic_cast<ZebFastListImpl*>(list);
    return impl && impl->waits_for_room();
}
