#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/ylog.h"

namespace ylog_file_test {

using namespace zelkor;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zk-ylog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/main.log";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::string read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
    static void write_line(ILogOutput* out, const std::string& s) { out->write(LOG_LEVEL_INFO, s.data(), s.data() + s.size()); }
    // One line that takes the output past its 1-MiB rotation size.
    static void overflow(ILogOutput* out) { write_line(out, std::string(MiB, 'x') + "\n"); }
    // The files present, from "" (the current one) to ".N".
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (exists(path_)) out.push_back("");
        for (int k = 1; k <= 40; k++) {
            if (exists(path_ + "." + std::to_string(k))) out.push_back("." + std::to_string(k));
        }
        return out;
    }

    std::string dir_, path_;
};

// Rotation at open of a non-empty file shifts the numbered files exactly as far as the first gap
// and deletes what would reach max_files.
TEST_F(LogFileTest, RotationTable) {
    struct Case {
        const char* why;
        std::vector<std::string> present;  // suffixes; each file holds its own suffix as text
        int max_files;
        std::map<std::string, std::string> after;  // suffix -> text it holds afterwards
    } cases[] = {
        {"max_files 3 with .1 and .2: .2 deleted, .1 to .2, current to .1", {"", ".1", ".2"}, 3,
         {{"", ""}, {".1", "cur"}, {".2", ".1"}}},
        {"a gap stops the shift: .3 stays where it is", {"", ".1", ".3"}, 10,
         {{"", ""}, {".1", "cur"}, {".2", ".1"}, {".3", ".3"}}},
        {"no numbered file yet", {""}, 3, {{"", ""}, {".1", "cur"}}},
        {"max_files 2 keeps one numbered file", {"", ".1"}, 2, {{"", ""}, {".1", "cur"}}},
        {"max_files 1 keeps none: the current file is deleted", {"", ".1"}, 1, {{"", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const auto& f : files()) unlink((path_ + f).c_str());
        for (const auto& s : c.present) put(path_ + s, s.empty() ? "cur" : s);
        ILogOutput* out = new_log_output_file(path_.c_str(), 0, c.max_files, LOG_UNLIMITED, true);
        ASSERT_NE(out, nullptr);
        std::vector<std::string> want;
        for (const auto& [suffix, text] : c.after) {
            want.push_back(suffix);
            EXPECT_EQ(read(path_ + suffix), text) << suffix;
        }
        EXPECT_EQ(files(), want);
        // The output writes to the reopened, empty current file.
        write_line(out, "new\n");
        EXPECT_EQ(read(path_), "new\n");
        out->dispose();
    }
}

TEST_F(LogFileTest, MaxFilesAboveThirtyCountsAsThirty) {
    put(path_, "cur");
    for (int k = 1; k <= 29; k++) put(path_ + "." + std::to_string(k), std::to_string(k));
    ILogOutput* out = new_log_output_file(path_.c_str(), 0, 50, LOG_UNLIMITED, true);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(exists(path_ + ".30"));  // .29 was deleted, not moved
    EXPECT_EQ(read(path_ + ".29"), "28");
    EXPECT_EQ(read(path_ + ".1"), "cur");
    out->dispose();
}

// log_output_file raises max_size to 1 MiB and rotates when a line takes the size past it; the
// main channel follows the file and close gives it back to stdout.
TEST_F(LogFileTest, MainOutputRotatesBySize) {
    put(path_, std::string(100, 'o') + "\n");
    put(path_ + ".1", "one");
    put(path_ + ".2", "two");
    ASSERT_EQ(log_output_file(path_.c_str(), 100, 3, LOG_UNLIMITED), 0);
    EXPECT_EQ(main_log_channel.output, default_file_log_output);
    EXPECT_EQ(read(path_ + ".1"), "one");  // no rotation at open
    write_line(default_file_log_output, std::string(MiB - 101, 'a'));  // exactly 1 MiB now
    EXPECT_EQ(files(), std::vector<std::string>({"", ".1", ".2"}));
    EXPECT_EQ(read(path_ + ".1"), "one");
    write_line(default_file_log_output, "b");  // one byte past it
    EXPECT_EQ(read(path_ + ".2"), "one");
    EXPECT_EQ(read(path_ + ".1").size(), MiB + 1);
    EXPECT_EQ(read(path_), "");
    LOG_ERROR("into the new file");
    EXPECT_NE(read(path_).find("into the new file"), std::string::npos);

    // Called again: the new file replaces the old one in place.
    std::string other = dir_ + "/other.log";
    ASSERT_EQ(log_output_file(other.c_str(), 0, 3, LOG_UNLIMITED), 0);
    LOG_ERROR("into the other file");
    EXPECT_NE(read(other).find("into the other file"), std::string::npos);
    EXPECT_EQ(read(path_).find("into the other file"), std::string::npos);

    errno = 0;
    EXPECT_EQ(close_log_output_file(), 0);
    EXPECT_EQ(main_log_channel.output, stdout_log_output);
    EXPECT_EQ(close_log_output_file(), 0);
    EXPECT_EQ(errno, EALREADY);
}

// The audit channel's file output is one object for the process: a second file takes the first
// one's descriptor number in place, so a writer that read the channel before the switch still
// holds a live output; a file that cannot be opened leaves the channel as it was.
TEST_F(LogFileTest, AuditOutputIsReopenedInPlace) {
    LogChannel saved = audit_log_channel;
    std::string first = dir_ + "/audit.log", second = dir_ + "/audit2.log";
    ASSERT_EQ(audit_output_file(first.c_str(), 0, 3, LOG_UNLIMITED), 0);
    ILogOutput* out = audit_log_channel.output;
    const int fd = out->get_fd();
    LOG_AUDIT("first line");
    ASSERT_EQ(audit_output_file(second.c_str(), 0, 3, LOG_UNLIMITED), 0);
    EXPECT_EQ(audit_log_channel.output, out);
    EXPECT_EQ(out->get_fd(), fd);
    LOG_AUDIT("second line");
    write_line(out, "held across the switch\n");
    EXPECT_NE(read(first).find("first line"), std::string::npos);
    EXPECT_EQ(read(first).find("second line"), std::string::npos);
    EXPECT_NE(read(second).find("second line"), std::string::npos);
    EXPECT_NE(read(second).find("held across the switch"), std::string::npos);

    errno = 0;
    EXPECT_EQ(audit_output_file((dir_ + "/missing/a.log").c_str(), 0, 3, LOG_UNLIMITED), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(audit_log_channel.output, out);
    LOG_AUDIT("after the failed open");
    EXPECT_NE(read(second).find("after the failed open"), std::string::npos);
    audit_log_channel = saved;
}

// A dataset creation reopens the audit output (path, rate limit, size limit) while threads of
// other datasets write through it: every line lands whole in one of the files, none is lost.
TEST_F(LogFileTest, AuditOutputReopenedWhileOtherThreadsWrite) {
    LogChannel saved = audit_log_channel;
    const std::string a = dir_ + "/a.log", b = dir_ + "/b.log";
    ASSERT_EQ(audit_output_file(a.c_str(), 0, 3, LOG_UNLIMITED), 0);
    constexpr int THREADS = 2, LINES = 3000;
    std::atomic<int> writing{THREADS};
    std::vector<std::thread> ths;
    for (int t = 0; t < THREADS; t++) {
        ths.emplace_back([&, t] {
            for (int i = 0; i < LINES; i++) LOG_AUDIT("writer ", t, " line ", i, " end");
            writing--;
        });
    }
    // A limit far above what two writers reach still counts every line.
    for (int k = 0; writing.load() != 0; k++) {
        const bool even = k % 2 == 0;
        ASSERT_EQ(audit_output_file((even ? b : a).c_str(), even ? 64 * MiB : 0, 3,
                                    even ? 1'000'000'000 : LOG_UNLIMITED),
                  0);
    }
    for (auto& th : ths) th.join();
    audit_log_channel = saved;

    std::vector<int> seen(THREADS * LINES, 0);
    for (const std::string& p : {a, b}) {
        std::istringstream in(read(p));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("writer ");
            ASSERT_NE(at, std::string::npos) << line;
            int t = -1, i = -1;
            char tail[4] = {};
            ASSERT_EQ(sscanf(line.c_str() + at, "writer %d line %d %3s", &t, &i, tail), 3) << line;
            ASSERT_TRUE(t >= 0 && t < THREADS && i >= 0 && i < LINES) << line;
            EXPECT_STREQ(tail, "end") << line;
            seen[size_t(t * LINES + i)]++;
        }
    }
    for (size_t n = 0; n < seen.size(); n++) ASSERT_EQ(seen[n], 1) << "line " << n % LINES << " of writer " << n / LINES;
}

TEST_F(LogFileTest, OpenFailuresKeepThePreviousOutput) {
    ILogOutput* before = main_log_channel.output;
    std::string bad = dir_ + "/missing/dir/main.log";
    errno = 0;
    EXPECT_EQ(log_output_file(bad.c_str(), 0, 3, LOG_UNLIMITED), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(main_log_channel.output, before);
    errno = 0;
    EXPECT_EQ(new_log_output_file(bad.c_str(), 0, 3, LOG_UNLIMITED, false), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// The sanitizer's check of a virtual call probes memory through a pipe, which it cannot open while
// no descriptor is left; the calls made in that window skip the check.
__attribute__((no_sanitize("vptr"))) void write_without_descriptors(ILogOutput* out) {
    std::string big = std::string(MiB, 'x') + "\n";
    out->write(LOG_LEVEL_INFO, big.data(), big.data() + big.size());
    std::string after = "after the failed reopen\n";
    out->write(LOG_LEVEL_INFO, after.data(), after.data() + after.size());
}

// The reopen after a rotation fails (no descriptor left): the text goes to the old descriptor,
// which stays in use, and no line is lost.
TEST_F(LogFileTest, FailedReopenKeepsTheOldFile) {
    ILogOutput* out = new_log_output_file(path_.c_str(), 0, 3, LOG_UNLIMITED, false);
    ASSERT_NE(out, nullptr);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowest_free);  // the next open fails with EMFILE
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    write_without_descriptors(out);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(exists(path_));  // moved to .1 and not recreated
    std::string one = read(path_ + ".1");
    std::string tail = one.substr(MiB + 1);
    EXPECT_EQ(tail, "failed to open log output file: " + path_ + "\nafter the failed reopen\n");
    // The next rotation, with descriptors available again, recovers: the current file is gone,
    // so nothing is shifted and the reopen creates it.
    overflow(out);
    write_line(out, "fresh\n");
    EXPECT_EQ(read(path_), "fresh\n");
    EXPECT_EQ(files(), std::vector<std::string>({"", ".1"}));
    EXPECT_EQ(read(path_ + ".1").substr(MiB + 1, 32), "failed to open log output file: ");
    out->dispose();
}

// A path whose numbered names do not fit in 4096 bytes: rotation fails with an ERROR line (never a
// truncated name), and the failure line, which comes back through this very output, neither
// deadlocks nor stops the logging.
TEST_F(LogFileTest, PathTooLongForNumberedNamesFailsRotation) {
    std::string p = dir_;
    while (p.size() + 201 < 4000) {
        p += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    }
    p += "/" + std::string(4094 - p.size() - 1, 'f');  // 4094 bytes: ".1" and its NUL do not fit
    ASSERT_EQ(p.size(), 4094u);
    ASSERT_EQ(log_output_file(p.c_str(), 0, 3, LOG_UNLIMITED), 0);
    overflow(default_file_log_output);
    LOG_ERROR("still logging");
    close_log_output_file();
    std::string text = read(p);
    EXPECT_NE(text.find("failed to rotate log file: a numbered name does not fit in 4096 bytes"), std::string::npos);
    EXPECT_NE(text.find("still logging"), std::string::npos);
    std::string parent = p.substr(0, p.rfind('/'));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(parent)) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);  // no numbered file under any name
}

// Eight OS threads write across several rotations: every line arrives exactly once, whole, and
// each thread's lines keep their order from the oldest file to the current one.
TEST_F(LogFileTest, ConcurrentWritersAcrossRotationsLoseAndTearNothing) {
    ILogOutput* out = new_log_output_file(path_.c_str(), 0, 30, LOG_UNLIMITED, false);
    ASSERT_NE(out, nullptr);
    constexpr int THREADS = 8, LINES = 2500;
    auto payload = [](int t, int i) { return 40 + (i * 7 + t * 13) % 400; };
    std::vector<std::thread> ths;
    for (int t = 0; t < THREADS; t++) {
        ths.emplace_back([&, t] {
            for (int i = 0; i < LINES; i++) {
                std::string line = "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                                   std::string(size_t(payload(t, i)), char('a' + t)) + "\n";
                write_line(out, line);
            }
        });
    }
    for (auto& th : ths) th.join();
    out->dispose();

    std::vector<std::string> fl = files();
    ASSERT_GE(fl.size(), 4u);  // several rotations happened
    std::vector<int> next(THREADS, 0);
    for (auto it = fl.rbegin(); it != fl.rend(); ++it) {  // oldest first
        std::istringstream in(read(path_ + *it));
        std::string line;
        while (std::getline(in, line)) {
            int t = -1, i = -1;
            char pad[8];
            ASSERT_EQ(sscanf(line.c_str(), "T%d %d %1s", &t, &i, pad), 3) << line.substr(0, 60);
            ASSERT_TRUE(t >= 0 && t < THREADS);
            ASSERT_EQ(i, next[t]) << "thread " << t;
            std::string want = "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                               std::string(size_t(payload(t, i)), char('a' + t));
            ASSERT_EQ(line, want);
            next[t]++;
        }
    }
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(next[t], LINES) << "thread " << t;
}

// fork while another thread keeps rotating: the child never inherits the rotation lock held, so
// its own rotation completes.
TEST_F(LogFileTest, ForkDuringRotationDoesNotDeadlockTheChild) {
    ILogOutput* out = new_log_output_file(path_.c_str(), 0, 2, LOG_UNLIMITED, false);
    ASSERT_NE(out, nullptr);
    std::atomic<bool> stop{false};
    std::thread rotator([&] {
        std::string line(64 * 1024, 'r');
        line += "\n";
        while (!stop.load()) write_line(out, line);
    });
    for (int i = 0; i < 20; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            overflow(out);  // rotates in the child
            write_line(out, "child\n");
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child " << i << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    stop = true;
    rotator.join();
    out->dispose();
}

// An inner output whose first write waits for a gate, so the writer thread cannot drain the ring.
class GatedOutput final : public ILogOutput {
public:
    void write(int, const char* b, const char* e) override {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return open_; });
        lines.emplace_back(b, e);
    }
    int get_fd() override { return 42; }
    void set_rate_limit(uint64_t l) override { limit_ = l; }
    uint64_t get_rate_limit() override { return limit_; }
    void dispose() override {}
    void open() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> lines;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    uint64_t limit_ = LOG_UNLIMITED;
};

TEST(AsyncLogOutput, DropsLinesOnlyWhenTheRingIsFull) {
    constexpr int RING = 16384, EXTRA = 100;
    GatedOutput inner;
    ILogOutput* out = new_async_log_output(&inner);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->get_fd(), 42);
    out->set_rate_limit(7);
    EXPECT_EQ(inner.get_rate_limit(), 7u);
    // The writer holds at most the first line inside the gated write without releasing its slot,
    // so exactly RING lines fit; the rest are dropped without waiting.
    for (int i = 0; i < RING + EXTRA; i++) {
        std::string s = "line " + std::to_string(i) + "\n";
        out->write(LOG_LEVEL_INFO, s.data(), s.data() + s.size());
    }
    inner.open();
    out->dispose();  // drains what is left
    ASSERT_EQ(inner.lines.size(), size_t(RING));
    for (int i = 0; i < RING; i++) ASSERT_EQ(inner.lines[size_t(i)], "line " + std::to_string(i) + "\n");
}

TEST(AsyncLogOutput, NothingIsDroppedBelowTheRingSize) {
    GatedOutput inner;
    inner.open();
    ILogOutput* out = new_async_log_output(&inner);
    ASSERT_NE(out, nullptr);
    constexpr int THREADS = 4, LINES = 3000;
    std::vector<std::thread> ths;
    for (int t = 0; t < THREADS; t++) {
        ths.emplace_back([&, t] {
            for (int i = 0; i < LINES; i++) {
                std::string s = std::to_string(t) + " " + std::to_string(i);
                out->write(LOG_LEVEL_INFO, s.data(), s.data() + s.size());
            }
        });
    }
    for (auto& th : ths) th.join();
    out->dispose();
    ASSERT_EQ(inner.lines.size(), size_t(THREADS * LINES));
    std::vector<int> next(THREADS, 0);
    for (const auto& l : inner.lines) {
        int t, i;
        ASSERT_EQ(sscanf(l.c_str(), "%d %d", &t, &i), 2);
        ASSERT_EQ(i, next[size_t(t)]++);  // each producer's order is kept
    }
}

TEST(AsyncLogOutput, NeedsAnInnerOutput) {
    errno = 0;
    EXPECT_EQ(new_async_log_output(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace

}  // namespace ylog_file_test
