#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

// The asynchronous log output: producers hand their lines to a writer thread that passes them to
// the inner output.
//
// Lock order: a producer holds spin_ only around its slot claim and never takes mu_ while holding
// it; the writer takes mu_ only around its waits and reads the ring without either. The inner
// output's own locks are taken by the writer alone, with neither held.

namespace zelkor {

namespace {

// Hands lines to a writer thread; producers only take a spin flag and never wait for the writer.
class alignas(64) AsyncLogOutput final : public ILogOutput {
public:
    static constexpr uint64_t SLOTS = 16384;

    explicit AsyncLogOutput(ILogOutput* inner) : inner_(inner) {}

    int start() {
        int r = pthread_create(&writer_, nullptr, &AsyncLogOutput::writer_main, this);
        if (r != 0) {
            errno = r;
            return -1;
        }
        return 0;
    }

    void write(int level, const char* begin, const char* end) override {
        size_t n = size_t(end - begin);
        char* copy = static_cast<char*>(malloc(n ? n : 1));
        if (!copy) return;
        memcpy(copy, begin, n);
        while (spin_.exchange(1, std::memory_order_acquire)) __builtin_ia32_pause();
        uint64_t w = write_index_.load(std::memory_order_relaxed);
        uint64_t r = read_index_.load(std::memory_order_acquire);
        bool full = w != r && (w % SLOTS) == (r % SLOTS);
        if (!full) {
            ring_[w % SLOTS] = {copy, n, level};
            write_index_.store(w + 1, std::memory_order_release);
        }
        spin_.store(0, std::memory_order_release);
        if (full) {
            free(copy);
            pthread_mutex_lock(&mu_);
            pthread_cond_broadcast(&cv_);
            pthread_mutex_unlock(&mu_);
        }
    }
    int get_fd() override { return inner_->get_fd(); }
    void set_rate_limit(uint64_t l) override { inner_->set_rate_limit(l); }
    uint64_t get_rate_limit() override { return inner_->get_rate_limit(); }
    void dispose() override {
        pthread_mutex_lock(&mu_);
        stop_ = true;
        pthread_cond_broadcast(&cv_);
        pthread_mutex_unlock(&mu_);
        pthread_join(writer_, nullptr);
        delete this;
    }

private:
    struct Slot {
        char* line;
        uint64_t len;
        int level;
    };

    bool drain() {
        bool any = false;
        uint64_t r = read_index_.load(std::memory_order_relaxed);
        while (r != write_index_.load(std::memory_order_acquire)) {
            Slot s = ring_[r % SLOTS];
            inner_->write(s.level, s.line, s.line + s.len);
            free(s.line);
            read_index_.store(++r, std::memory_order_release);
            any = true;
        }
        return any;
    }

    static void* writer_main(void* p) {
        auto* self = static_cast<AsyncLogOutput*>(p);
        pthread_setname_np(pthread_self(), "async-log");
        pthread_mutex_lock(&self->mu_);
        while (!self->stop_) {
            pthread_mutex_unlock(&self->mu_);
            bool any = self->drain();
            pthread_mutex_lock(&self->mu_);
            if (self->stop_) break;
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            long add_ns = any ? 100 * 1000000L : 1000 * 1000000L;
            ts.tv_nsec += add_ns;
            ts.tv_sec += ts.tv_nsec / 1000000000L;
            ts.tv_nsec %= 1000000000L;
            pthread_cond_timedwait(&self->cv_, &self->mu_, &ts);
        }
        pthread_mutex_unlock(&self->mu_);
        self->drain();
        return nullptr;
    }

    ILogOutput* inner_;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    pthread_t writer_{};
    alignas(64) std::atomic<uint64_t> write_index_{0};
    alignas(64) std::atomic<uint64_t> read_index_{0};
    alignas(64) std::atomic<uint8_t> spin_{0};
    bool stop_ = false;
    Slot ring_[SLOTS];
};

}  // namespace

ILogOutput* new_async_log_output(ILogOutput* inner) {
    if (!inner) LOG_ERROR_RETURN(EINVAL, nullptr, "an asynchronous log output needs an inner output");
    auto* out = new (std::nothrow) AsyncLogOutput(inner);
    if (!out) LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate an asynchronous log output");
    if (out->start() < 0) {
        ErrnoSaver keep;
        LOG_ERROR("failed to start the log writer thread ", ERRNO());
        delete out;
        return nullptr;
    }
    return out;
}

}  // namespace zelkor
