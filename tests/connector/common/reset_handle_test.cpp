/*
 * Tests a shared list of handles that join it when constructed and leave it when destroyed. Named
 * writes its name to g_resets when it is reset, so walk(), which clears that vector first, turns
 * the order of a walk into something to compare. The list is shared between the tests, so each
 * test keeps its handles in local scopes; one left alive would show up in the next test's walk or
 * count. LogCapture holds the log lines, whose texts are compared with the address, process id and
 * thread id filled in.
 */
#include "connector/common/reset_handle.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace reset_handle_test {

namespace {

using zktest::LogCapture;

std::vector<std::string> g_resets;

// Has no registration code of its own: entering and leaving the list comes with the ResetHandle
// base.
class Named final : public ResetHandle {
public:
    explicit Named(std::string n) : name(std::move(n)) {}
    int reset() override {
        g_resets.push_back(name);
        return 7;  // not examined
    }
    std::string name;
};

std::string hex16(const void* p) {
    char b[32];
    // Sixteen upper-case digits padded with zeros, as the log prints addresses: 0x7F12AB gives
    // 00000000007F12AB. With the terminator that is 17 of the 32 bytes.
    snprintf(b, sizeof(b), "%016llX", (unsigned long long)reinterpret_cast<uintptr_t>(p));
    return b;
}

std::vector<std::string> walk() {
    g_resets.clear();
    reset_all_handle();
    return g_resets;
}

TEST(ResetList, EmptyListDoesNothingAndLogsNothing) {
    LogCapture log;
    EXPECT_TRUE(walk().empty());
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// Each row destroys some handles out of five made in order a..e; the walk then resets every
// remaining handle once, in construction order.
TEST(ResetList, WalkKeepsConstructionOrderAfterRemovals) {
    struct Case {
        const char* why;
        std::vector<int> destroy;
        std::vector<std::string> want;
    } cases[] = {
        {"none removed", {}, {"a", "b", "c", "d", "e"}},
        {"the first", {0}, {"b", "c", "d", "e"}},
        {"a middle one", {2}, {"a", "b", "d", "e"}},
        {"the last", {4}, {"a", "b", "c", "d"}},
        {"first and last", {0, 4}, {"b", "c", "d"}},
        {"all but one", {0, 1, 3, 4}, {"c"}},
        {"all", {2, 0, 4, 1, 3}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::unique_ptr<Named>> hs;
        for (const char* n : {"a", "b", "c", "d", "e"}) hs.push_back(std::make_unique<Named>(n));
        // This is unique_ptr's reset, not ResetHandle's: it destroys the handle and leaves a null
        // slot, so the later indexes in the row still mean the same handles.
        for (int i : c.destroy) hs[i].reset();
        EXPECT_EQ(walk(), c.want);
        // A handle made afterwards goes to the end.
        Named late("z");
        std::vector<std::string> with_late = c.want;
        with_late.push_back("z");
        EXPECT_EQ(walk(), with_late);
    }
    // late and hs both end with each pass of the loop, so nothing may be left in the list here.
    EXPECT_TRUE(walk().empty());
}

TEST(ResetList, TheOnlyHandleEmptiesTheList) {
    { Named only("x"); EXPECT_EQ(walk(), std::vector<std::string>{"x"}); }
    // The list has gone from one handle to none; y then has to be found by a walk over a list that
    // was emptied, not one that was never used.
    EXPECT_TRUE(walk().empty());
    Named again("y");
    EXPECT_EQ(walk(), std::vector<std::string>{"y"});
}

TEST(ResetList, WalkLogsEveryHandle) {
    Named a("a"), b("b");
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    walk();
    std::string pid = "[getpid()=" + std::to_string(getpid()) + "]";
    std::string tid = "[tid=" + std::to_string(uint64_t(pthread_self())) + "]";
    // The order counts: a header, one line for each handle as constructed, then a closing line.
    // The space after "done" is part of the expected text.
    std::vector<std::string> want = {
        "reset all handle called" + pid + tid,
        "reset [handler=" + hex16(static_cast<ResetHandle*>(&a)) + "]" + pid + tid,
        "reset [handler=" + hex16(static_cast<ResetHandle*>(&b)) + "]" + pid + tid,
        "reset all handle done " + pid + tid,
    };
    std::vector<std::string> got = log.messages(zelkor::LOG_LEVEL_INFO);
    EXPECT_EQ(got, want);
    for (const std::string& l : log.lines()) EXPECT_NE(l.find("reset_handle.cpp"), std::string::npos) << l;
}

TEST(ResetList, PushAndEraseAreLoggedAtDebug) {
    LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    // Kept outside the block because the address is needed after h is destroyed, when both
    // messages are compared.
    std::string at;
    {
        Named h("h");
        at = hex16(static_cast<ResetHandle*>(&h));
    }
    std::string fields = "[getpid()=" + std::to_string(getpid()) + "][tid=" + std::to_string(uint64_t(pthread_self())) + "]";
    std::vector<std::string> want = {"push [this=" + at + "]" + fields, "erase [this=" + at + "]" + fields};
    EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_DEBUG), want);
    LogCapture quiet(zelkor::LOG_LEVEL_INFO);
    { Named h("h"); }
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(ResetList, PrintStopsAfterTwentyOneLines) {
    g_resets.clear();
    std::vector<std::unique_ptr<Named>> hs;
    for (int i = 0; i < 25; i++) hs.push_back(std::make_unique<Named>(std::to_string(i)));
    {
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        print_all_handle();
        auto lines = log.messages(zelkor::LOG_LEVEL_INFO);
        // cnt starts at 0 and the last line printed has cnt=20, which makes 21 lines for 25
        // handles. The ASSERT guards the indexing of lines below.
        ASSERT_EQ(lines.size(), 21u);
        EXPECT_EQ(lines[0], "print [handler=" + hex16(static_cast<ResetHandle*>(hs[0].get())) + "][getpid()=" +
                                std::to_string(getpid()) + "][cnt=0]");
        EXPECT_NE(lines[20].find("[cnt=20]"), std::string::npos);
    }
    // Destroys 22 of the 25 handles, leaving fewer than the limit, so the next print ends with the
    // list and not with the cutoff.
    hs.resize(3);
    {
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        print_all_handle();
        EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_INFO).size(), 3u);
    }
    {
        LogCapture log(zelkor::LOG_LEVEL_WARN);
        print_all_handle();
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(g_resets.size(), 0u);  // printing resets nothing
}

}  // namespace

}  // namespace reset_handle_test
