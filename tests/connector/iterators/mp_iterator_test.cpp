// The multi-process iterator with real worker processes: each is the mp_worker program, spawned
// (never forked from this threaded test), with a run directory and a uuid of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/connector/iterators/mp_test_util.h"
#include "tests/support/watchdog.h"

namespace mp_iterator_test {

namespace {

using zktest::Spawned;

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A directory of `n` files of 1 to 700 random bytes, with the line each should produce.
class FileTree {
public:
    explicit FileTree(int n) {
        char tmpl[] = "/tmp/zk-mp-data.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        std::mt19937 rng(uint32_t(n) * 7919u);
        for (int i = 0; i < n; i++) {
            std::string data(1 + rng() % 700, '\0');
            for (char& c : data) c = char(rng());
            std::string path = dir + "/obj" + std::to_string(i);
            std::ofstream(path, std::ios::binary) << data;
            char line[512];
            snprintf(line, sizeof(line), "OBJ %s %zu %zu %016" PRIx64, path.c_str(), data.size(), data.size(),
                     fnv1a(data));
            expected[path] = line;
        }
    }
    ~FileTree() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::map<std::string, std::string> expected;  // path -> line
};

std::string key_of(const std::string& obj_line) {
    std::istringstream in(obj_line);
    std::string tag, key;
    in >> tag >> key;
    return key;
}

class MpIteratorTest : public ::testing::Test {
protected:
    // `connect_attempts` (0: the default) is how long the worker waits for the service, in tries
    // 10 ms apart.
    std::unique_ptr<Spawned> worker(int id, int total, const std::string& dir, int batch = 4, int sleep_us = 0,
                                    int connect_attempts = 0) {
        return std::make_unique<Spawned>(std::vector<std::string>{
            ZK_MP_WORKER, run.slash(), uuid, std::to_string(id), std::to_string(total), dir, std::to_string(batch),
            std::to_string(sleep_us), "8", std::to_string(connect_attempts)});
    }
    // Every OBJ line of every worker matches the tree, and each object appears exactly once.
    void expect_disjoint_and_complete(const FileTree& tree, const std::vector<Spawned*>& ws) {
        std::set<std::string> seen;
        for (Spawned* w : ws) {
            EXPECT_EQ(w->lines("END").size(), 1u) << w->output().substr(0, 2000);
            EXPECT_TRUE(w->lines("FAIL").empty()) << w->output().substr(0, 2000);
            for (const std::string& l : w->lines("OBJ")) {
                std::string k = key_of(l);
                EXPECT_TRUE(seen.insert(k).second) << "object handed out twice: " << k;
                auto e = tree.expected.find(k);
                ASSERT_NE(e, tree.expected.end()) << l;
                EXPECT_EQ(l, e->second);
            }
        }
        if (seen.size() == tree.expected.size()) return;
        // Which objects went missing, and what each worker logged at its end (its counts of
        // records asked for and objects handed out, the service's of records sent).
        std::string missing;
        for (const auto& [k, line] : tree.expected) {
            if (!seen.count(k)) missing += " " + k;
        }
        std::string logs;
        for (size_t i = 0; i < ws.size(); i++) {
            logs += "\n--- stderr of worker " + std::to_string(i) + ":\n" + ws[i]->errors_tail(3000);
        }
        ADD_FAILURE() << seen.size() << " of " << tree.expected.size() << " objects seen; missing:" << missing << logs;
    }

    zktest::MpRunDir run;
    std::string uuid = zktest::unique_uuid();
    zktest::Watchdog dog{90};
};

TEST_F(MpIteratorTest, ThreeProcessesShareOneListingOfAThousandFiles) {
    FileTree tree(1000);
    auto w1 = worker(1, 3, tree.dir), w2 = worker(2, 3, tree.dir), w0 = worker(0, 3, tree.dir);
    ASSERT_TRUE(w0->started() && w1->started() && w2->started());
    for (Spawned* w : {w0.get(), w1.get(), w2.get()}) {
        const int status = w->finish(60000);
        // A worker's last lines say why it failed: its last objects on stdout, a sanitizer's
        // report or an abort's cause on stderr.
        const std::string out = w->output();
        EXPECT_EQ(status, 0) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0) << "\n--- stderr:\n"
                             << w->errors_tail();
    }
    expect_disjoint_and_complete(tree, {w0.get(), w1.get(), w2.get()});
    std::string path = run.slash() + uuid + ".sock";
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "process 0 left its socket";
}

TEST_F(MpIteratorTest, OneProcessServesItself) {
    FileTree tree(50);
    auto w0 = worker(0, 1, tree.dir, 7);
    EXPECT_EQ(w0->finish(30000), 0) << w0->output();
    expect_disjoint_and_complete(tree, {w0.get()});
}

TEST_F(MpIteratorTest, AProcessStartedBeforeTheServiceWaitsForIt) {
    // What the waiting process finds at the socket's path before the service listens: nothing
    // yet, or a socket file nobody listens on (a service bound and not yet listening, or one that
    // died), which refuses every connect.
    for (bool bound_not_listening : {false, true}) {
        SCOPED_TRACE(bound_not_listening ? "a socket file nobody listens on" : "no socket file yet");
        uuid = zktest::unique_uuid();
        const std::string path = run.slash() + uuid + ".sock";
        if (bound_not_listening) {
            const int e = zktest::leave_unserved_socket(path);
            ASSERT_EQ(e, 0) << strerror(e);
        }
        FileTree tree(100);
        // Process 1 waits up to 30 s, not its usual 2: process 0 starts only once process 1 is
        // asking, and a sanitizer build on a busy machine may take longer than 2 s to serve.
        auto w1 = worker(1, 2, tree.dir, 4, 0, 3000);
        ASSERT_TRUE(w1->read_until("MADE", 30000)) << w1->output() << w1->errors_tail();
        auto w0 = worker(0, 2, tree.dir);
        for (Spawned* w : {w0.get(), w1.get()}) EXPECT_EQ(w->finish(30000), 0) << w->output().substr(0, 2000);
        expect_disjoint_and_complete(tree, {w0.get(), w1.get()});
        // Waiting for the service is no failure to log, every 10 ms.
        EXPECT_EQ(w1->output().find("Failed to connect"), std::string::npos) << w1->output().substr(0, 2000);
    }
}

TEST_F(MpIteratorTest, WithoutAServiceAProcessGivesUpAfterAboutTwoSeconds) {
    FileTree tree(1);
    auto t0 = std::chrono::steady_clock::now();
    auto w1 = worker(1, 2, tree.dir);
    EXPECT_EQ(w1->finish(20000), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    // No service to ask is a listing that cannot be had, not a missing object (ENOENT).
    EXPECT_EQ(w1->lines("FAIL"), std::vector<std::string>{"FAIL " + std::to_string(ESHUTDOWN)}) << w1->output();
    EXPECT_EQ(w1->lines("END"), std::vector<std::string>{"END 0"});
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
}

TEST_F(MpIteratorTest, WhenProcessZeroDiesTheOthersEndWithTheFailure) {
    FileTree tree(1000);
    // Process 0 consumes slowly, so the listing is still being served when it is killed.
    auto w0 = worker(0, 2, tree.dir, 4, 20000);
    auto w1 = worker(1, 2, tree.dir, 4, 2000);
    ASSERT_TRUE(w1->read_until("OBJ", 20000)) << w1->output();
    w0->kill_now();
    EXPECT_EQ(w1->finish(20000), 0) << "process 1 hangs after process 0 died";
    // The failure names its cause: the service closed before the end (its socket file, left
    // behind, refuses the reconnect), not the refused connect.
    ASSERT_EQ(w1->lines("FAIL"), std::vector<std::string>{"FAIL " + std::to_string(ESHUTDOWN)})
        << w1->output().substr(0, 2000);
    EXPECT_EQ(w1->lines("END").size(), 1u);
    // Whatever it got before the failure is correct.
    std::set<std::string> seen;
    for (const std::string& l : w1->lines("OBJ")) {
        EXPECT_TRUE(seen.insert(key_of(l)).second);
        EXPECT_EQ(l, tree.expected[key_of(l)]);
    }
    EXPECT_LT(seen.size(), tree.expected.size());
    // The failure is the last word: nothing after it.
    const std::string& out = w1->output();
    EXPECT_EQ(out.find("OBJ", out.find("FAIL")), std::string::npos);
}

}  // namespace

}  // namespace mp_iterator_test
