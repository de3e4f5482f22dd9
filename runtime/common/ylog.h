#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "runtime/common/current.h"

// Logging. Every statement refers to a constant LogSite, assembles its line in a LogLineBuffer on
// the caller's stack (no allocation) and hands the whole line to its channel's ILogOutput.
//
//   LOG_ERROR("Fail to open ", path, ' ', ERRNO());     // main channel
//   LOG_AUDIT("slow read ", DEC(us).comma(true), "us"); // audit channel, no file/line/function
//
// A statement builds nothing unless its channel's level allows it, and it keeps errno: the
// value a caller sees after a log statement is the one it had before.
//
// Outputs may be called from any OS thread and any coroutine. The per-second limit of an output
// blocks the writing OS thread (a vCPU with all its coroutines); lines are never dropped by it.

namespace zelkor {

enum LogLevel : int {
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_FATAL = 4,
    LOG_LEVEL_TEMP = 5,
    LOG_LEVEL_AUDIT = 6,
};

struct LogSite {
    const char* func;   // bare name of the enclosing function
    const char* file;   // source file name without directories
    uint32_t func_len;
    uint32_t file_len;
    uint32_t line;
    uint32_t level;
};

// An output of log lines. It has no destructor slot: outputs are released through dispose(),
// which does nothing for the static ones.
class ILogOutput {
public:
    virtual void write(int level, const char* begin, const char* end) = 0;
    virtual int get_fd() = 0;
    virtual void set_rate_limit(uint64_t lines_per_second) = 0;  // all ones: unlimited
    virtual uint64_t get_rate_limit() = 0;
    virtual void dispose() = 0;

protected:
    ~ILogOutput() = default;
};

constexpr uint64_t LOG_UNLIMITED = ~uint64_t(0);

// Both fields may change while other OS threads log: they are read and written through the
// members below, which load and store them whole. An output is published with release, so a
// writer that loads it sees it set up.
struct LogChannel {
    ILogOutput* output;
    int level;  // a statement of level L is written when level <= L (unsigned)

    bool enabled(unsigned l) const { return unsigned(__atomic_load_n(&level, __ATOMIC_RELAXED)) <= l; }
    ILogOutput* current_output() const { return __atomic_load_n(&output, __ATOMIC_ACQUIRE); }
    void set_level(int l) { __atomic_store_n(&level, l, __ATOMIC_RELAXED); }
    void set_output(ILogOutput* out) { __atomic_store_n(&output, out, __ATOMIC_RELEASE); }
};

// Main channel: stdout_log_output at ERROR until configured. Audit channel: null output, AUDIT.
extern LogChannel main_log_channel;
extern LogChannel audit_log_channel;

extern ILogOutput* const stdout_log_output;
extern ILogOutput* const stderr_log_output;
extern ILogOutput* const null_log_output;
extern ILogOutput* const default_file_log_output;

// A number with a display format. format: byte 0 is 10 for decimal or the bits per digit (1, 3, 4);
// byte 1 the minimum width; byte 2 the fill character; byte 3 1 for ',' grouping of decimal
// digits; byte 5 1 when the value is signed.
struct FormattedInt {
    uint64_t value;
    uint64_t format;

    constexpr FormattedInt width(unsigned w) const {
        return {value, (format & ~(0xffull << 8)) | (uint64_t(w & 0xff) << 8)};
    }
    constexpr FormattedInt fill(char c) const {
        return {value, (format & ~(0xffull << 16)) | (uint64_t(uint8_t(c)) << 16)};
    }
    constexpr FormattedInt comma(bool on) const {
        return {value, (format & ~(0xffull << 24)) | (uint64_t(on) << 24)};
    }
};

template <typename T>
constexpr FormattedInt DEC(T v) {
    static_assert(std::is_integral_v<T>);
    return {uint64_t(int64_t(v)), 10ull | (uint64_t(' ') << 16) | (uint64_t(std::is_signed_v<T>) << 40)};
}
template <typename T>
constexpr FormattedInt HEX(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return {uint64_t(reinterpret_cast<uintptr_t>(v)), 4ull | (uint64_t('0') << 16)};
    } else {
        return {uint64_t(std::make_unsigned_t<T>(v)), 4ull | (uint64_t('0') << 16)};
    }
}
template <typename T>
constexpr FormattedInt OCT(T v) { return {uint64_t(std::make_unsigned_t<T>(v)), 3ull | (uint64_t('0') << 16)}; }
template <typename T>
constexpr FormattedInt BIN(T v) { return {uint64_t(std::make_unsigned_t<T>(v)), 1ull | (uint64_t('0') << 16)}; }

// A double printed through snprintf. format: byte 0 the width (bit 7: none), byte 1 the precision
// (bit 7: none), byte 5 non-zero for "e" instead of "f".
struct FormattedFloat {
    double value;
    uint64_t format;
};
constexpr FormattedFloat FIXED(double v, int precision) {
    return {v, 0x80ull | (uint64_t(precision & 0x7f) << 8)};
}

// errno= n (text); 0 means the errno current when the statement started.
struct ERRNO {
    int no = 0;
    constexpr ERRNO() = default;
    constexpr explicit ERRNO(int n) : no(n) {}
};

// "[name=value]"
struct NAMED {
    std::string_view name;
    uint64_t value;
};

class LogLineBuffer {
public:
    static constexpr uint32_t CAPACITY = 4094;

    explicit LogLineBuffer(ILogOutput* out) : cursor_(text_), remaining_(CAPACITY), output_(out) {}
    LogLineBuffer(const LogLineBuffer&) = delete;
    LogLineBuffer& operator=(const LogLineBuffer&) = delete;

    // The line head (date, level tag, thread, file:line|function:); sets the buffer's level.
    void write_header(const LogSite& site);
    // A string is appended only when it fits entirely.
    void append(const char* s, size_t n) {
        if (n == 0 || n > remaining_) return;  // n == 0: s may be null
        memcpy(cursor_, s, n);
        cursor_ += n;
        remaining_ -= uint32_t(n);
    }
    void append(char c) {
        if (remaining_ == 0) return;
        *cursor_++ = c;
        remaining_--;
    }
    void append_named(std::string_view name, uint64_t value);
    void append_errno(int n, int saved_errno);

    void append_unsigned(uint64_t v, bool wide);
    void append_signed(int64_t v, bool wide);
    void append_decimal(FormattedInt f);
    void append_radix(FormattedInt f);
    void append_hex16(uint64_t v) { append_radix({v, 4ull | (16ull << 8) | (uint64_t('0') << 16)}); }
    void append_float(FormattedFloat f);

    // Hands the line to the output (errno of the statement already saved by the caller).
    void flush() { output_->write(level_, text_, cursor_); }

    const char* begin() const { return text_; }
    const char* end() const { return cursor_; }
    uint32_t remaining() const { return remaining_; }
    int level() const { return level_; }

private:
    void pad_and_reverse(char* start, unsigned width, char fill);

    char* cursor_;
    uint32_t remaining_;
    int level_ = 0;
    ILogOutput* output_;
    char text_[CAPACITY];
};

// The free-standing appends named by the logging conventions.
inline void log_append_unsigned(LogLineBuffer& b, uint64_t v) { b.append_unsigned(v, true); }
inline void log_append_signed(LogLineBuffer& b, int64_t v) { b.append_signed(v, true); }
inline void log_append_decimal(LogLineBuffer& b, FormattedInt f) { b.append_decimal(f); }
inline void log_append_radix(LogLineBuffer& b, FormattedInt f) { b.append_radix(f); }
inline void log_append_hex16(LogLineBuffer& b, uint64_t v) { b.append_hex16(v); }
inline void log_append_float(LogLineBuffer& b, FormattedFloat f) { b.append_float(f); }

namespace log_detail {

struct Ctx {
    LogLineBuffer& buf;
    int saved_errno;
};

inline void put(Ctx& c, const char* s) {
    if (s) c.buf.append(s, strlen(s));
    else c.buf.append("(null)", 6);
}
inline void put(Ctx& c, char* s) { put(c, static_cast<const char*>(s)); }
inline void put(Ctx& c, std::string_view s) { c.buf.append(s.data(), s.size()); }
inline void put(Ctx& c, char ch) { c.buf.append(ch); }
inline void put(Ctx& c, bool v) { v ? c.buf.append("true", 4) : c.buf.append("false", 5); }
inline void put(Ctx& c, FormattedInt f) {
    if ((f.format & 0xff) == 10) c.buf.append_decimal(f);
    else c.buf.append_radix(f);
}
inline void put(Ctx& c, FormattedFloat f) { c.buf.append_float(f); }
inline void put(Ctx& c, double d) { c.buf.append_float({d, 0x8080}); }
inline void put(Ctx& c, ERRNO e) { c.buf.append_errno(e.no, c.saved_errno); }
inline void put(Ctx& c, NAMED n) { c.buf.append_named(n.name, n.value); }
inline void put(Ctx& c, const void* p) { c.buf.append_hex16(uint64_t(reinterpret_cast<uintptr_t>(p))); }
template <typename T>
inline std::enable_if_t<std::is_integral_v<T>> put(Ctx& c, T v) {
    constexpr bool wide = sizeof(T) > 4;
    if constexpr (std::is_signed_v<T>) c.buf.append_signed(int64_t(v), wide);
    else c.buf.append_unsigned(uint64_t(v), wide);
}
template <typename T>
inline std::enable_if_t<std::is_enum_v<T>> put(Ctx& c, T v) {
    put(c, std::underlying_type_t<T>(v));
}
// Other pointers print as 16 hexadecimal digits.
template <typename T>
inline void put(Ctx& c, T* p) { put(c, static_cast<const void*>(p)); }
// String literals and char arrays: the length is known without strlen, but an array may hold a
// shorter NUL-terminated string, so stop at the first NUL.
template <size_t N>
inline void put(Ctx& c, const char (&s)[N]) { c.buf.append(s, strnlen(s, N)); }
template <typename T>
inline auto put(Ctx& c, const T& s) -> decltype(s.data(), s.size(), void()) {
    c.buf.append(s.data(), s.size());
}

// Builds and writes one line; keeps errno. Out of line so that the statement's call site stays
// small: only the level test is inlined.
template <typename... Args>
__attribute__((noinline, cold)) void emit(LogChannel& ch, const LogSite& site, const Args&... args) {
    int saved = errno;
    {
        LogLineBuffer buf(ch.current_output());
        buf.write_header(site);
        Ctx c{buf, saved};
        (put(c, args), ...);
        buf.append('\n');
        buf.flush();
    }
    errno = saved;
}

}  // namespace log_detail

// log_output_file(path, max_size, max_files, rate_limit): opens (O_APPEND, 0644) the file and
// makes default_file_log_output the main channel's output, rotated by size into path.1, path.2,
// ... (max_size at least 1 MiB, max_files at most 30). 0, or -1 with errno and an ERROR line;
// the previous output stays in place on failure.
int log_output_file(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit);
// A new file output for another channel (the caller disposes it), optionally rotating a non-empty
// file at open. Null with errno and an ERROR line on failure.
ILogOutput* new_log_output_file(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit,
                                bool rotate_at_open);
// The audit channel's counterpart of log_output_file: opens the file (no rotation at open) into
// the one process-wide audit file output and makes that the audit channel's output. The output
// is never freed and a reopened file takes the previous descriptor's number, so a writer that
// loaded the channel's output before the switch writes to a live file, never to a freed object
// or a reused descriptor. 0, or -1 with errno and an ERROR line; the channel keeps its output on
// failure.
int audit_output_file(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit);
// A file output over an open descriptor, without rotation; it owns the descriptor.
ILogOutput* new_log_output_file_from_fd(int fd, uint64_t rate_limit);
// Points default_file_log_output at fd (no rotation) and makes it the main output. 0.
int log_output_file_from_fd(int fd, uint64_t rate_limit);
// Closes default_file_log_output's descriptor (errno EALREADY when none) and gives the main
// channel back stdout_log_output. 0.
int close_log_output_file();
// An output that hands lines to a writer OS thread through a 16384-line ring; producers never
// wait, a full ring drops lines. Null for a null inner output.
ILogOutput* new_async_log_output(ILogOutput* inner);

}  // namespace zelkor

#define ZK_LOG_SITE_(lvl)                                                                       \
    static constexpr ::zelkor::LogSite zk_log_site_ = {                                         \
        __func__, __FILE_NAME__, uint32_t(sizeof(__func__) - 1), uint32_t(sizeof(__FILE_NAME__) - 1), \
        __LINE__, uint32_t(lvl)}

#define ZK_LOG_(channel, lvl, ...)                                                   \
    do {                                                                             \
        if (__builtin_expect((channel).enabled(lvl), 0)) {                           \
            ZK_LOG_SITE_(lvl);                                                       \
            ::zelkor::log_detail::emit((channel), zk_log_site_, ##__VA_ARGS__);      \
        }                                                                            \
    } while (0)

#define LOG_DEBUG(...) ZK_LOG_(::zelkor::main_log_channel, ::zelkor::LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) ZK_LOG_(::zelkor::main_log_channel, ::zelkor::LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) ZK_LOG_(::zelkor::main_log_channel, ::zelkor::LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_ERROR(...) ZK_LOG_(::zelkor::main_log_channel, ::zelkor::LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) ZK_LOG_(::zelkor::main_log_channel, ::zelkor::LOG_LEVEL_FATAL, __VA_ARGS__)
#define LOG_TEMP(...) ZK_LOG_(::zelkor::main_log_channel, ::zelkor::LOG_LEVEL_TEMP, __VA_ARGS__)
#define LOG_AUDIT(...) ZK_LOG_(::zelkor::audit_log_channel, ::zelkor::LOG_LEVEL_AUDIT, __VA_ARGS__)

// Logs at ERROR, sets errno to `err` and returns `ret` from the enclosing function.
#define LOG_ERROR_RETURN(err, ret, ...) \
    do {                                \
        LOG_ERROR(__VA_ARGS__);         \
        ::zelkor::set_errno(err);       \
        return ret;                     \
    } while (0)
// Logs at ERROR with the current errno kept, and returns `ret`.
#define LOG_ERRNO_RETURN(ret, ...) \
    do {                           \
        LOG_ERROR(__VA_ARGS__);    \
        return ret;                \
    } while (0)
