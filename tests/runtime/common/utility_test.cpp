// Version comparison and the stack trace.

#include <sys/utsname.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/utility.h"
#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace utility_test {

namespace {

TEST(VersionCompare, Table) {
    struct Case {
        const char* a;
        const char* b;
        int ret;
        int sign;  // of the result when ret is 0
    };
    const Case cases[] = {
        {"4.15", "4.15", 0, 0},
        {"4.9", "4.15", 0, -1},    // numeric, not lexicographic
        {"4.15", "4.9", 0, 1},
        {"5.15.0", "5.15", 0, 1},  // an extra component is newer
        {"4.15", "4.15.1", 0, -1},
        {"5.1", "4.20", 0, 1},
        {"6.18.44", "6.18", 0, 1},
        {"6.18.44", "6.9", 0, 1},
        {"6.18.44", "7", 0, -1},
        {"..4..15", "4.15", 0, 1},  // dots skipped; then the whole strings' lengths decide
        {"10", "9", 0, 1},
        {"", "", 0, 0},
        {"4.x", "4.1", -1, 0},
        {"4.1", "4.x", -1, 0},
        {"x", "1", -1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // The nonzero start makes a row of equal versions fail if result is never written: 12345
        // would count as sign 1, not 0.
        int result = 12345;
        // Cleared so that an EINVAL seen below must come from this call and not from an earlier
        // row.
        errno = 0;
        EXPECT_EQ(zelkor::version_compare(c.a, c.b, result), c.ret);
        if (c.ret == 0) {
            // Only the sign is compared, since the size of the result is not fixed: -11 gives 0 -
            // 1 = -1.
            EXPECT_EQ((result > 0) - (result < 0), c.sign);
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

// The running kernel's numbers, parsed independently of the code under test.
struct KernelVersion {
    // A patch of -1 means the release has no third number, which keeps it distinct from a real
    // patch 0.
    int major = 0, minor = 0, patch = -1;
};

KernelVersion running_kernel() {
    struct utsname u;
    EXPECT_EQ(uname(&u), 0);
    KernelVersion v;
    // sscanf stops at the first mismatch and leaves the remaining fields at their defaults:
    // "5.15.0-91-generic" gives 5, 15, 0, while "6.18-rc1" gives 6, 18 and keeps patch at -1.
    sscanf(u.release, "%d.%d.%d", &v.major, &v.minor, &v.patch);
    return v;
}

TEST(KernelVersionCompare, ComparesTheRunningReleaseNumerically) {
    KernelVersion k = running_kernel();
    std::string mm = std::to_string(k.major) + "." + std::to_string(k.minor);
    std::string full = k.patch >= 0 ? mm + "." + std::to_string(k.patch) : mm;
    struct Case {
        std::string version;
        int sign;
    };
    std::vector<Case> cases = {
        {full, 0},
        {std::to_string(k.major + 1), -1},
        {std::to_string(k.major) + "." + std::to_string(k.minor + 1), -1},
        {"1", 1},
        {"4.15", k.major > 4 || (k.major == 4 && k.minor > 15) ? 1 : -1},
        {full + ".1", -1},
    };
    // Without a patch number mm is the same text as full and would compare equal, so this row
    // needs one.
    if (k.patch >= 0) cases.push_back({mm, 1});
    // On a minor of two digits a byte-wise comparison would put it before a one-digit minor.
    if (k.minor >= 10) cases.push_back({std::to_string(k.major) + ".9", 1});
    for (auto& c : cases) {
        SCOPED_TRACE("kernel vs " + c.version);
        int result = 12345;
        ASSERT_EQ(zelkor::kernel_version_compare(c.version, result), 0);
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
}

// The captured lines of any level but DEBUG.
std::vector<std::string> non_debug_lines(const zktest::LogCapture& cap) {
    // Lines and levels are matched by index, so both are taken from the same capture.
    std::vector<std::string> lines = cap.lines(), out;
    std::vector<int> levels = cap.levels();
    for (size_t i = 0; i < lines.size(); i++) {
        if (levels[i] != zelkor::LOG_LEVEL_DEBUG) out.push_back(lines[i]);
    }
    return out;
}

TEST(KernelVersionCompare, FailureNamesTheRelease) {
    zktest::LogCapture cap;
    int result;
    errno = 0;
    int ret = zelkor::kernel_version_compare("v2", result);
    // Saved at once, because uname and the checks below may change errno.
    int err = errno;
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, EINVAL);
    struct utsname u;
    uname(&u);
    std::vector<std::string> others = non_debug_lines(cap);
    // Must stop the test on a mismatch, as others[0] is read next.
    ASSERT_EQ(others.size(), 1u);
    EXPECT_NE(others[0].find(std::string("Unable to detect kernel version, ") + u.release + " errno=22"),
              std::string::npos)
        << others[0];
}

// Kept out of line so that the caller has a stack frame of its own, which the minimum of three
// frames counts on.
__attribute__((noinline)) void call_print() { zelkor::print_stacktrace(); }

TEST(PrintStacktrace, LogsUpTo16FramesAtDebug) {
    zktest::LogCapture cap;
    call_print();
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_INFO;
    call_print();  // below the channel's level: nothing
    // Taken after both calls, so the limits apply to their sum and lines from the filtered second
    // call would be counted too.
    std::vector<std::string> lines = cap.lines(zelkor::LOG_LEVEL_DEBUG);
    EXPECT_GE(lines.size(), 3u) << "print_stacktrace, the caller, the test body at least";
    EXPECT_LE(lines.size(), 16u);
    EXPECT_TRUE(non_debug_lines(cap).empty());
    for (auto& l : lines) EXPECT_NE(l.find("|DEBUG|"), std::string::npos) << l;
}

}  // namespace

}  // namespace utility_test
