#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace ylog_test {

using namespace zelkor;

namespace {

// A line's message: everything after the head, without the trailing newline.
std::string message_of(const std::string& line) {
    size_t fn = line.find("|TestBody:");
    std::string m = fn == std::string::npos ? line : line.substr(fn + 10);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

// The whole seconds of a head whose date and time are m[1] to m[6], as the epoch seconds of that
// calendar time in UTC (the head shows local standard time).
time_t stamp_of(const std::smatch& m) {
    struct tm tm {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    return timegm(&tm);
}

TEST(Log, HeaderFormatOnAThreadThatIsNoVcpu) {
    zktest::LogCapture cap(LOG_LEVEL_DEBUG);
    time_t before = time(nullptr) - timezone;
    LOG_WARN("hello ", 42);
    time_t after = time(nullptr) - timezone;
    ASSERT_EQ(cap.lines().size(), 1u);
    const std::string l = cap.lines()[0];
    std::smatch m;
    std::regex re(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{6}\|WARN \|th=0000000000000000\|ylog_test\.cpp:\d+\|TestBody:hello 42\n$)");
    ASSERT_TRUE(std::regex_match(l, m, re)) << l;
    EXPECT_EQ(cap.levels()[0], LOG_LEVEL_WARN);
    // The clock is local standard time.
    time_t shown = stamp_of(m);
    EXPECT_GE(shown, before - 1);
    EXPECT_LE(shown, after + 1);
}

// Each OS thread computes the header's calendar time on its own, the first time it logs in a
// minute. Threads that did so at different points of the second once stamped one instant a whole
// second apart (the wall and boot-time clocks were each cut to whole seconds before the offset
// between them was taken), so lines of two threads read out of order; the stamp could also be up
// to a second off the wall clock. Every thread now shows the same time, within half a second of
// the wall clock (the sub-second part comes from the boot-time clock).
TEST(Log, ThreadsStampOneInstantAlike) {
    zktest::LogCapture cap(LOG_LEVEL_DEBUG);
    std::vector<double> errors;  // shown minus local wall time, per thread
    for (int phase_ms : {50, 250, 450, 650, 850}) {
        std::thread t([&] {
            // The first line of this thread, at the chosen point of the boot-time second.
            struct timespec b {};
            for (int i = 0; i < 2000; i++) {
                clock_gettime(CLOCK_BOOTTIME, &b);
                long ms = b.tv_nsec / 1000000;
                if (ms >= phase_ms && ms < phase_ms + 30) break;
                usleep(500);
            }
            struct timespec w {};
            clock_gettime(CLOCK_REALTIME, &w);
            LOG_INFO("phase ", phase_ms);
            const std::string l = cap.lines().back();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, std::regex(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}))")))
                << l;
            double shown = double(stamp_of(m)) + std::stoi(m[7]) / 1e6;
            double wall = double(w.tv_sec - timezone) + w.tv_nsec / 1e9;
            errors.push_back(shown - wall);
        });
        t.join();
    }
    ASSERT_EQ(5u, errors.size());
    for (double e : errors) {
        EXPECT_NEAR(errors[0], e, 0.05) << "two threads stamp one instant apart";
        EXPECT_LE(std::abs(e), 0.55) << "the stamp is off the wall clock";
    }
}

TEST(Log, AuditLineHasNoSourcePart) {
    zktest::LogCapture cap(LOG_LEVEL_AUDIT, audit_log_channel);
    LOG_AUDIT("op=read");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(cap.lines()[0],
                                 std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\|AUDIT\|th=0{16}\|op=read\n$)")))
        << cap.lines()[0];
}

TEST(Log, LevelFiltering) {
    zktest::LogCapture cap(LOG_LEVEL_WARN);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    LOG_DEBUG("no ", count());
    LOG_INFO("no ", count());
    LOG_WARN("yes ", count());
    LOG_ERROR("yes ", count());
    LOG_FATAL("yes");
    LOG_TEMP("yes");
    EXPECT_EQ(cap.lines().size(), 4u);
    EXPECT_EQ(evaluated, 2);  // filtered statements format nothing
    // A negative level as unsigned is above everything: all is filtered.
    main_log_channel.level = -1;
    LOG_FATAL("no");
    EXPECT_EQ(cap.lines().size(), 4u);
}

TEST(Log, StatementKeepsErrno) {
    zktest::LogCapture cap(LOG_LEVEL_DEBUG);
    errno = ENOENT;
    LOG_ERROR("x ", ERRNO());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(message_of(cap.lines()[0]), std::string("x errno=2(") + strerror(ENOENT) + ")");
}

TEST(Log, NumberFormatTable) {
    struct Case {
        const char* why;
        std::function<void()> stmt;
        const char* want;
    } cases[] = {
        {"zero", [] { LOG_ERROR(0); }, "0"},
        {"unsigned 64-bit max", [] { LOG_ERROR(UINT64_MAX); }, "18446744073709551615"},
        {"signed min", [] { LOG_ERROR(INT64_MIN); }, "-9223372036854775808"},
        {"negative int", [] { LOG_ERROR(-17); }, "-17"},
        {"width and fill", [] { LOG_ERROR(DEC(42).width(6).fill('0')); }, "000042"},
        {"width with blanks", [] { LOG_ERROR(DEC(42).width(5)); }, "   42"},
        {"grouping", [] { LOG_ERROR(DEC(1234567).comma(true)); }, "1,234,567"},
        {"grouping of three digits", [] { LOG_ERROR(DEC(999).comma(true)); }, "999"},
        {"negative grouped and padded", [] { LOG_ERROR(DEC(-1234).comma(true).width(8)); }, "  -1,234"},
        {"hex upper case", [] { LOG_ERROR(HEX(0xbeefu)); }, "BEEF"},
        {"hex width", [] { LOG_ERROR(HEX(0xau).width(4)); }, "000A"},
        {"octal", [] { LOG_ERROR(OCT(8u)); }, "10"},
        {"binary", [] { LOG_ERROR(BIN(5u)); }, "101"},
        {"pointer as 16 digits", [] { LOG_ERROR(reinterpret_cast<void*>(0x1234)); }, "0000000000001234"},
        {"null pointer", [] { LOG_ERROR(static_cast<void*>(nullptr)); }, "0000000000000000"},
        {"named", [] { LOG_ERROR(NAMED{"size", 10}); }, "[size=10]"},
        {"fixed float", [] { LOG_ERROR(FIXED(3.14159, 2)); }, "3.14"},
        {"bool", [] { LOG_ERROR(true, ' ', false); }, "true false"},
        {"string view", [] { LOG_ERROR(std::string_view("abcdef", 3)); }, "abc"},
        {"null C string", [] { LOG_ERROR(static_cast<const char*>(nullptr)); }, "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        zktest::LogCapture cap(LOG_LEVEL_DEBUG);
        c.stmt();
        ASSERT_EQ(cap.lines().size(), 1u);
        // the function name of a lambda is operator()
        const std::string l = cap.lines()[0];
        size_t p = l.find("|operator():");
        ASSERT_NE(p, std::string::npos) << l;
        std::string msg = l.substr(p + 12);
        ASSERT_FALSE(msg.empty());
        msg.pop_back();
        EXPECT_EQ(msg, c.want);
    }
}

TEST(Log, LongLineIsCutAndLosesItsNewline) {
    zktest::LogCapture cap(LOG_LEVEL_DEBUG);
    std::string big(5000, 'x');
    LOG_ERROR("a", big, "tail");
    ASSERT_EQ(cap.lines().size(), 1u);
    const std::string l = cap.lines()[0];
    // the 5000-byte piece does not fit at all, later short pieces still do
    EXPECT_NE(l.find("|TestBody:atail\n"), std::string::npos);

    // A message that fills the buffer in small pieces is cut at 4094 bytes and loses the newline.
    zktest::LogCapture out;
    LogLineBuffer buf(&out);
    buf.write_header(LogSite{"f", "x.cpp", 1, 5, 1, LOG_LEVEL_ERROR});
    for (int i = 0; i < 5000; i++) buf.append('z');
    buf.append('\n');
    buf.flush();
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0].size(), size_t(LogLineBuffer::CAPACITY));
    EXPECT_EQ(out.lines()[0].back(), 'z');
}

TEST(Log, BufferAppendRules) {
    LogLineBuffer b(null_log_output);
    std::string fill(LogLineBuffer::CAPACITY - 12, 'f');
    b.append(fill.data(), fill.size());
    ASSERT_EQ(b.remaining(), 12u);
    b.append_unsigned(7, true);  // a 64-bit number needs more than 23 bytes of room
    EXPECT_EQ(b.remaining(), 12u);
    b.append_unsigned(7, false);  // a 32-bit one more than 11
    EXPECT_EQ(b.remaining(), 11u);
    b.append("0123456789ab", 12);  // does not fit entirely: left out
    EXPECT_EQ(b.remaining(), 11u);
    // "errno=" needs more than 5 bytes, the number more than 11, the text must fit entirely;
    // the parentheses need one byte each.
    b.append_errno(ENOENT, 0);
    EXPECT_EQ(std::string(b.end() - 8, b.end()), "errno=()");
    EXPECT_EQ(b.remaining(), 3u);
}

TEST(Log, RateLimitSlowsTheWriterWithoutDroppingLines) {
    // The null output runs the per-second limit on every line.
    null_log_output->set_rate_limit(2);
    LogChannel ch{null_log_output, LOG_LEVEL_DEBUG};
    // Align to the start of a second so that the three lines fall into one.
    time_t t0 = time(nullptr);
    while (time(nullptr) == t0) {
    }
    auto start = std::chrono::steady_clock::now();
    ZK_LOG_(ch, LOG_LEVEL_ERROR, "1");
    ZK_LOG_(ch, LOG_LEVEL_ERROR, "2");
    auto two = std::chrono::steady_clock::now();
    ZK_LOG_(ch, LOG_LEVEL_ERROR, "3");
    auto three = std::chrono::steady_clock::now();
    null_log_output->set_rate_limit(LOG_UNLIMITED);
    EXPECT_LT(two - start, std::chrono::milliseconds(500));
    EXPECT_GE(three - two, std::chrono::milliseconds(900));
}

}  // namespace

}  // namespace ylog_test
