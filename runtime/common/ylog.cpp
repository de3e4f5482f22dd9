#include "runtime/common/ylog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/common/clock.h"
#include "runtime/common/current.h"

namespace zelkor {

// ---------------------------------------------------------------------------------------------
// Outputs

namespace {

class BaseLogOutput : public ILogOutput {
public:
    explicit BaseLogOutput(int fd) : fd_(fd) {}

    void write(int, const char* begin, const char* end) override {
        ssize_t r = ::write(fd_.load(std::memory_order_relaxed), begin, size_t(end - begin));
        (void)r;  // a log line that cannot be written has nowhere to report itself
        throttle();
    }
    int get_fd() override { return fd_.load(std::memory_order_relaxed); }
    void set_rate_limit(uint64_t l) override { rate_limit_.store(l, std::memory_order_relaxed); }
    uint64_t get_rate_limit() override { return rate_limit_.load(std::memory_order_relaxed); }
    void dispose() override {}

protected:
    // Slows the writer down once it exceeds its lines per second; never drops a line. The
    // counters are relaxed, not locked: concurrent writers may miscount by a few lines, which
    // only makes the limit approximate.
    void throttle() {
        uint64_t limit = rate_limit_.load(std::memory_order_relaxed);
        if (limit == LOG_UNLIMITED) return;
        int64_t now = int64_t(::time(nullptr));
        uint64_t lines;
        if (now > current_second_.load(std::memory_order_relaxed)) {
            current_second_.store(now, std::memory_order_relaxed);
            lines_this_second_.store(1, std::memory_order_relaxed);
            lines = 1;
        } else {
            lines = lines_this_second_.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        if (lines > limit) {
            struct timespec ts = {1, 0}, rem;
            while (nanosleep(&ts, &rem) != 0 && errno == EINTR) ts = rem;
        }
    }

    // Read by writers on any thread without a lock; changed under log_rotate_mutex (or before
    // the output is shared).
    std::atomic<uint64_t> rate_limit_{LOG_UNLIMITED};
    std::atomic<uint64_t> lines_this_second_{0};
    std::atomic<int64_t> current_second_{0};
    std::atomic<int> fd_;
};

class LogOutputNull final : public BaseLogOutput {
public:
    LogOutputNull() : BaseLogOutput(-1) {}
    void write(int, const char*, const char*) override { throttle(); }
};

pthread_mutex_t log_rotate_mutex = PTHREAD_MUTEX_INITIALIZER;

// fork waits for a rotation in progress, so the child never inherits the mutex held by a thread
// that does not exist there, nor a half-done rename sequence.
struct RotateForkHandlers {
    RotateForkHandlers() {
        pthread_atfork([] { pthread_mutex_lock(&log_rotate_mutex); },
                       [] { pthread_mutex_unlock(&log_rotate_mutex); },
                       [] { pthread_mutex_unlock(&log_rotate_mutex); });
    }
} g_rotate_fork_handlers;

constexpr size_t LOG_PATH_MAX = 4096;

// path + ".k" into buf; false when it does not fit (never a truncated name).
bool numbered_name(char* buf, const char* path, unsigned k) {
    int n = snprintf(buf, LOG_PATH_MAX, "%s.%u", path, k);
    return n >= 0 && size_t(n) < LOG_PATH_MAX;
}

class LogOutputFile final : public BaseLogOutput {
public:
    LogOutputFile() : BaseLogOutput(-1) {}

    void write(int, const char* begin, const char* end) override {
        int fd = fd_.load(std::memory_order_relaxed);
        if (fd < 0) return;
        struct iovec iov = {const_cast<char*>(begin), size_t(end - begin)};
        ssize_t r = ::writev(fd, &iov, 1);
        (void)r;
        throttle();
        uint64_t max_size = max_size_.load(std::memory_order_relaxed);
        if (max_size != 0) {
            uint64_t s = size_.fetch_add(uint64_t(end - begin)) + uint64_t(end - begin);
            if (s > max_size) {
                pthread_mutex_lock(&log_rotate_mutex);
                // Looked at again under the mutex: the output may have been reopened meanwhile.
                bool failed = path_ && max_size_.load(std::memory_order_relaxed) != 0 &&
                              size_.load() > max_size_.load(std::memory_order_relaxed) && rotate_and_reopen() < 0;
                pthread_mutex_unlock(&log_rotate_mutex);
                if (failed) log_rotation_failure();
            }
        }
    }

    // Outside log_rotate_mutex: the line may come back through this very output.
    static void log_rotation_failure() {
        LOG_ERROR("failed to rotate log file: a numbered name does not fit in ", LOG_PATH_MAX, " bytes ",
                  ERRNO(ENAMETOOLONG));
    }

    void dispose() override {
        if (fd_ < 0) {
            errno = EALREADY;
        } else {
            ::close(fd_);
        }
        free(path_);
        delete this;
    }

    // Opens path and takes it over as this output's file; -1 with errno of open or ENOMEM. The
    // output may be in use by other threads: the switch happens under log_rotate_mutex, and a
    // previous descriptor of our own keeps its number (the new file is duplicated onto it), so a
    // concurrent writer never writes to a closed or reused descriptor.
    int open_path(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit) {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        char* copy = strdup(path);
        if (!copy) {
            ::close(fd);
            errno = ENOMEM;
            return -1;
        }
        off_t end = ::lseek(fd, 0, SEEK_END);
        pthread_mutex_lock(&log_rotate_mutex);
        adopt_fd(fd);
        size_.store(end > 0 ? uint64_t(end) : 0);
        free(path_);
        path_ = copy;
        rate_limit_.store(rate_limit, std::memory_order_relaxed);
        max_size_.store(max_size > 1048576 ? max_size : 1048576, std::memory_order_relaxed);
        max_files_ = max_files < 31 ? max_files : 30;
        pthread_mutex_unlock(&log_rotate_mutex);
        return 0;
    }

    void take_fd(int fd, uint64_t rate_limit) {
        pthread_mutex_lock(&log_rotate_mutex);
        if (fd_ > 2 && fd_ != fd) ::close(fd_);
        fd_ = fd;
        free(path_);
        path_ = nullptr;
        max_size_.store(0, std::memory_order_relaxed);
        rate_limit_.store(rate_limit, std::memory_order_relaxed);
        size_.store(0);
        pthread_mutex_unlock(&log_rotate_mutex);
    }

    int close_fd() {
        pthread_mutex_lock(&log_rotate_mutex);
        int fd = fd_;
        fd_ = -1;
        pthread_mutex_unlock(&log_rotate_mutex);
        if (fd < 0) {
            errno = EALREADY;
            return 0;
        }
        ::close(fd);
        return 0;
    }

    uint64_t size() const { return size_.load(); }

    // Caller holds log_rotate_mutex and must not log under it. -1 when the numbered names do not
    // fit (the caller logs that once the mutex is released); a failed reopen is reported in the
    // current file, which stays in use.
    int rotate_and_reopen() {
        if (rotate_files() < 0) {
            // Without rotation the file keeps growing; retry only after another max_size bytes
            // so that a persistent failure does not log on every line.
            size_.store(0);
            return -1;
        }
        int fd = ::open(path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            static const char msg[] = "failed to open log output file: ";
            static_assert(sizeof(msg) - 1 == 32);
            struct iovec iov[3] = {{const_cast<char*>(msg), 32},
                                   {path_, strlen(path_)},
                                   {const_cast<char*>("\n"), 1}};
            ssize_t r = ::writev(fd_, iov, 3);
            (void)r;
            size_.store(0);
            return 0;
        }
        size_.store(0);
        adopt_fd(fd);
        return 0;
    }

private:
    // Makes fd this output's file. A descriptor of our own (above 2) keeps its number for
    // concurrent writers: the new file takes its place atomically. Caller holds log_rotate_mutex.
    void adopt_fd(int fd) {
        if (fd_ > 2 && fd_ != fd && dup3(fd, fd_, O_CLOEXEC) >= 0) {
            ::close(fd);
            return;
        }
        if (fd_ > 2 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

    // Shifts path.1 .. path.(k-1) up by one and moves path to path.1; a file that would reach
    // index max_files or more is deleted. A gap in the numbering stops the shift there.
    int rotate_files() {
        struct stat st;
        if (!path_ || ::stat(path_, &st) != 0) return 0;
        char src[LOG_PATH_MAX], dst[LOG_PATH_MAX];
        unsigned k = 1;
        for (;; k++) {
            if (!numbered_name(dst, path_, k)) return -1;
            if (::access(dst, F_OK) != 0) break;
        }
        for (unsigned i = k; i >= 1; i--) {
            if (i == 1) {
                if (strlen(path_) >= LOG_PATH_MAX) return -1;
                strcpy(src, path_);
            } else if (!numbered_name(src, path_, i - 1)) {
                return -1;
            }
            if (int(i) < max_files_) {
                if (!numbered_name(dst, path_, i)) return -1;
                ::rename(src, dst);
            } else {
                ::unlink(src);
            }
        }
        return 0;
    }

    // Rotate beyond this many bytes; 0 while there is no path to rotate. Read by writers without
    // the mutex, changed under it.
    std::atomic<uint64_t> max_size_{0};
    char* path_ = nullptr;  // under log_rotate_mutex
    std::atomic<uint64_t> size_{0};
    int max_files_ = 10;
};

BaseLogOutput g_stdout_output(1);
BaseLogOutput g_stderr_output(2);
LogOutputNull g_null_output;
LogOutputFile g_default_file_output;
LogOutputFile g_audit_file_output;

// The zone offset must be valid before the first header; the module loads with it set.
struct TzInit {
    TzInit() { tzset(); }
} g_tz_init;

}  // namespace

ILogOutput* const stdout_log_output = &g_stdout_output;
ILogOutput* const stderr_log_output = &g_stderr_output;
ILogOutput* const null_log_output = &g_null_output;
ILogOutput* const default_file_log_output = &g_default_file_output;

LogChannel main_log_channel = {&g_stdout_output, LOG_LEVEL_ERROR};
LogChannel audit_log_channel = {&g_null_output, LOG_LEVEL_AUDIT};

int log_output_file(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit) {
    if (g_default_file_output.open_path(path, max_size, max_files, rate_limit) < 0) {
        ErrnoSaver keep;
        LOG_ERROR("Fail to open log file ", path);
        return -1;
    }
    main_log_channel.set_output(&g_default_file_output);
    return 0;
}

int audit_output_file(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit) {
    if (g_audit_file_output.open_path(path, max_size, max_files, rate_limit) < 0) {
        ErrnoSaver keep;
        LOG_ERROR("Failed to open audit log file ", path);
        return -1;
    }
    audit_log_channel.set_output(&g_audit_file_output);
    return 0;
}

ILogOutput* new_log_output_file(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit,
                                bool rotate_at_open) {
    auto* out = new LogOutputFile();
    if (out->open_path(path, max_size, max_files, rate_limit) < 0) {
        ErrnoSaver keep;
        LOG_ERROR("Failed to open log file ", path);
        delete out;
        return nullptr;
    }
    if (rotate_at_open && out->size() > 0) {
        pthread_mutex_lock(&log_rotate_mutex);
        bool failed = out->rotate_and_reopen() < 0;
        pthread_mutex_unlock(&log_rotate_mutex);
        if (failed) LogOutputFile::log_rotation_failure();
    }
    return out;
}

ILogOutput* new_log_output_file_from_fd(int fd, uint64_t rate_limit) {
    auto* out = new LogOutputFile();
    out->take_fd(fd, rate_limit);
    return out;
}

int log_output_file_from_fd(int fd, uint64_t rate_limit) {
    g_default_file_output.take_fd(fd, rate_limit);
    main_log_channel.set_output(&g_default_file_output);
    return 0;
}

int close_log_output_file() {
    main_log_channel.set_output(&g_stdout_output);
    return g_default_file_output.close_fd();
}

// ---------------------------------------------------------------------------------------------
// Line assembly

namespace {

// Calendar fields of the local standard time. Each OS thread keeps its own cache, so every
// header is computed from one consistent snapshot without locks.
struct DateCache {
    int64_t offset = 0;          // local wall seconds minus boot-time seconds
    int64_t minute = INT64_MIN;  // local minute number of the offset computation
    int64_t day = INT64_MIN;
    int year = 0, month = 0, mday = 0, hour = 0, min = 0, sec = 0;
};
thread_local DateCache t_date;

const char LEVEL_TAGS[7][11] = {"|DEBUG|th=", "|INFO |th=", "|WARN |th=", "|ERROR|th=",
                                "|FATAL|th=", "|TEMP |th=", "|AUDIT|th="};

// Two digits, always.
inline void put2(LogLineBuffer& b, int v) {
    FormattedInt f{uint64_t(v), 10ull | (2ull << 8) | (uint64_t('0') << 16)};
    b.append_decimal(f);
}

}  // namespace

void LogLineBuffer::write_header(const LogSite& site) {
    ClockReading now = refresh_runtime_clock();
    DateCache& d = t_date;
    int64_t s = int64_t(now.sec);
    int64_t local = s + d.offset;
    int64_t minute = local / 60;
    int64_t second;
    if (minute == d.minute) {
        second = local % 60;
    } else {
        // The offset to local wall seconds, rounded to whole seconds from the two clocks' full
        // readings: cutting each clock to whole seconds first made it depend on where in the
        // second it was taken, so threads that took it at different points stamped one instant
        // a second apart. Rounded, every thread takes the same offset, and a stamp (whose
        // sub-second part is the boot-time clock's) is within half a second of the wall clock.
        struct timespec wall {};
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t diff_us = (int64_t(wall.tv_sec) - int64_t(timezone) - s) * 1000000 +
                                int64_t(wall.tv_nsec / 1000) - int64_t(now.usec);
        d.offset = (diff_us >= 0 ? diff_us + 500000 : diff_us - 499999) / 1000000;
        local = s + d.offset;
        d.minute = local / 60;
        second = local % 60;
    }
    int64_t day = d.minute / 1440;
    if (day == d.day) {
        d.sec = int(second);
        d.min = int(d.minute % 60);
        d.hour = int(d.minute / 60 - day * 24);
    } else {
        d.day = day;
        time_t t = time_t(s + d.offset);
        struct tm tm;
        gmtime_r(&t, &tm);
        d.year = tm.tm_year + 1900;
        d.month = tm.tm_mon + 1;
        d.mday = tm.tm_mday;
        d.hour = tm.tm_hour;
        d.min = tm.tm_min;
        d.sec = tm.tm_sec;
    }
    append_signed(d.year, false);
    append('/');
    put2(*this, d.month);
    append('/');
    put2(*this, d.mday);
    append(' ');
    put2(*this, d.hour);
    append(':');
    put2(*this, d.min);
    append(':');
    put2(*this, d.sec);
    append('.');
    append_decimal({now.usec, 10ull | (6ull << 8) | (uint64_t('0') << 16)});

    unsigned lvl = site.level < 7 ? site.level : unsigned(LOG_LEVEL_ERROR);
    if (remaining_ >= 10) append(LEVEL_TAGS[lvl], 10);
    level_ = int(site.level);
    append_hex16(uint64_t(reinterpret_cast<uintptr_t>(current_thread())));
    append('|');
    if (site.level == LOG_LEVEL_AUDIT) return;
    append(site.file, site.file_len);
    append(':');
    append_unsigned(site.line, false);
    append('|');
    append(site.func, site.func_len);
    append(':');
}

void LogLineBuffer::append_named(std::string_view name, uint64_t value) {
    append('[');
    append(name.data(), name.size());
    append('=');
    append_unsigned(value, true);
    append(']');
}

void LogLineBuffer::append_errno(int n, int saved_errno) {
    if (n == 0) n = saved_errno;
    if (remaining_ > 5) append("errno=", 6);
    if (remaining_ > 11) append_signed(n, false);
    append('(');
    char tmp[256];
    const char* text = strerror_r(n, tmp, sizeof(tmp));
    append(text, strlen(text));
    append(')');
}

// Reverses [start, cursor_) in place, then right-aligns it to `width` with `fill`, as far as the
// remaining room allows.
void LogLineBuffer::pad_and_reverse(char* start, unsigned width, char fill) {
    for (char *a = start, *b = cursor_ - 1; a < b; a++, b--) {
        char t = *a;
        *a = *b;
        *b = t;
    }
    unsigned len = unsigned(cursor_ - start);
    if (width <= len) return;
    unsigned pad = width - len;
    if (pad > remaining_) pad = remaining_;
    memmove(start + pad, start, len);
    memset(start, fill, pad);
    cursor_ += pad;
    remaining_ -= pad;
}

void LogLineBuffer::append_unsigned(uint64_t v, bool wide) {
    if (remaining_ <= (wide ? 23u : 11u)) return;
    char* start = cursor_;
    do {
        *cursor_++ = char('0' + v % 10);
        remaining_--;
        v /= 10;
    } while (v);
    pad_and_reverse(start, 0, ' ');
}

void LogLineBuffer::append_signed(int64_t v, bool wide) {
    if (remaining_ <= (wide ? 23u : 11u)) return;
    if (v < 0) {
        append('-');
        append_unsigned(uint64_t(0) - uint64_t(v), wide);
    } else {
        append_unsigned(uint64_t(v), wide);
    }
}

void LogLineBuffer::append_decimal(FormattedInt f) {
    unsigned width = unsigned((f.format >> 8) & 0xff);
    char fill = char((f.format >> 16) & 0xff);
    bool group = ((f.format >> 24) & 0xff) != 0;
    bool is_signed = ((f.format >> 40) & 0xff) != 0;
    bool neg = is_signed && int64_t(f.value) < 0;
    uint64_t v = neg ? uint64_t(0) - f.value : f.value;
    char* start = cursor_;
    unsigned digits = 0;
    do {
        if (remaining_ == 0) break;
        if (group && digits && digits % 3 == 0) {
            *cursor_++ = ',';
            if (--remaining_ == 0) break;
        }
        *cursor_++ = char('0' + v % 10);
        remaining_--;
        digits++;
        v /= 10;
    } while (v);
    if (neg && remaining_) {
        *cursor_++ = '-';
        remaining_--;
    }
    pad_and_reverse(start, width, fill ? fill : ' ');
}

void LogLineBuffer::append_radix(FormattedInt f) {
    static const char DIGITS[] = "0123456789ABCDEF";
    unsigned bits = unsigned(f.format & 0xff);
    if (bits == 0 || bits > 4) bits = 4;
    unsigned width = unsigned((f.format >> 8) & 0xff);
    char fill = char((f.format >> 16) & 0xff);
    uint64_t mask = (uint64_t(1) << bits) - 1;
    uint64_t v = f.value;
    char* start = cursor_;
    do {
        if (remaining_ == 0) break;
        *cursor_++ = DIGITS[v & mask];
        remaining_--;
        v >>= bits;
    } while (v);
    pad_and_reverse(start, width, fill ? fill : ' ');
}

void LogLineBuffer::append_float(FormattedFloat f) {
    char fmt[16];
    char* p = fmt;
    *p++ = '%';
    unsigned w = unsigned(f.format & 0xff), prec = unsigned((f.format >> 8) & 0xff);
    if (!(w & 0x80)) p += snprintf(p, 4, "%u", w);
    if (!(prec & 0x80)) p += snprintf(p, 5, ".%u", prec);
    *p++ = ((f.format >> 40) & 0xff) ? 'e' : 'f';
    *p = 0;
    if (remaining_ == 0) return;
    int n = snprintf(cursor_, remaining_, fmt, f.value);
    if (n < 0) return;
    // snprintf wrote at most remaining_ - 1 characters plus its NUL
    unsigned used = unsigned(n) < remaining_ ? unsigned(n) : remaining_ - 1;
    cursor_ += used;
    remaining_ -= used;
}

}  // namespace zelkor
