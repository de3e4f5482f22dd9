// Generations of one local archive/index pair at the same time: every pair left behind is one
// generation's whole archive beside its own index, however the pair's names reach its files, and
// nothing of the directory lock that keeps the renames apart outlives a generation.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/dataset/dataset.h"
#include "connector/dataset/dataset_tar_testing.h"
#include "connector/tar/tar-archive.h"
#include "tests/connector/dataset/dataset_tar_util.h"
#include "tests/connector/tar/tar_files.h"

extern char** environ;

namespace dataset_tar_pair_test {

namespace {

using tartest::write_file;

// A generating process (tar_pair_worker), fed one line per generation.
class PairWorker {
public:
    PairWorker(const std::vector<std::string>& args, const std::string& log) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~PairWorker() {
        if (to_ >= 0) ::close(to_);  // the end of its input ends it
        if (pid_ > 0) {
            for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) usleep(10000);
            if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    bool started() const { return pid_ > 0; }
    bool go() { return ::write(to_, "g\n", 2) == 2; }
    // The next line it writes, without its newline; "" at the end of its output or after
    // `limit_ms`.
    std::string line(int limit_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(from_, b, sizeof(b));
            if (n <= 0) return "";
            buf_.append(b, size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

using Files = std::map<std::string, std::string>;  // member path -> bytes

// A source tree of `sizes.size()` files; its files as the archive names them.
Files make_source(const std::string& root, const std::vector<size_t>& sizes, uint32_t seed) {
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    Files files;
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string path = root + "/f" + std::to_string(i);
        files[path] = zktest::member_bytes(sizes[i], seed + uint32_t(i));
        write_file(path, files[path]);
    }
    return files;
}

// Opens the pair as a reader does and reads every member: 0 with the members, or the errno
// that refused the pair.
int read_pair(const std::string& tar, const std::string& idx, Files* out) {
    out->clear();
    tar::TarArchive* a =
        open_tar_archive(tartest::FdFile::open(tar, O_RDONLY), tartest::FdFile::open(idx, O_RDONLY), true);
    if (!a) return errno;
    int err = 0;
    for (int64_t i = 0; i < a->size(); i++) {
        tar::TarArchiveFile* m = a->open(uint64_t(i));
        if (!m) {
            err = errno;
            break;
        }
        std::string data(m->size(), '\0');
        if (m->pread(data.data(), data.size(), 0) != ssize_t(data.size())) err = EIO;
        (*out)[m->path()] = data;
        delete m;
        if (err) break;
    }
    delete a;
    return err;
}

// The entries of a directory other than "." and "..".
std::set<std::string> entries_of(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

class TarPairTest : public dstar::LocalDatasetTest {};

// Two processes, each with its own dataset, generate one pair from two trees at the same moment,
// round after round, each pausing between its archive's rename and its index's. Both calls
// succeed every round, and the pair left opens and holds one tree whole: the renames of one
// generation are never split by the other's (they were, leaving one run's archive beside the
// other's index, which opening refuses). The names of the pair reach its files in three ways: one
// directory, two directories, and links into other directories for one process while the other
// names the files themselves. No temporary file stays.
TEST_F(TarPairTest, ConcurrentGenerationsLeaveOneWholePair) {
    const Files tree_a = make_source(tmp.file("a"), {100, 3000}, 1);
    const Files tree_b = make_source(tmp.file("b"), {700, 5, 1500, 9000}, 7);
    for (const char* d : {"one", "x", "y", "links", "real1", "real2"}) ASSERT_EQ(mkdir(tmp.file(d).c_str(), 0755), 0);
    ASSERT_EQ(symlink("../real1/c.tar", tmp.file("links/c.tar").c_str()), 0);
    ASSERT_EQ(symlink("../real2/c.idx", tmp.file("links/c.idx").c_str()), 0);
    struct Layout {
        const char* why;
        std::string tar_a, idx_a, tar_b, idx_b;  // the names each process gives the pair
        std::string tar, idx;                     // the files
        std::map<std::string, std::set<std::string>> dirs;  // what each directory holds at the end
    };
    const Layout layouts[] = {
        {"one directory", tmp.file("one/c.tar"), tmp.file("one/c.idx"), tmp.file("one/c.tar"), tmp.file("one/c.idx"),
         tmp.file("one/c.tar"), tmp.file("one/c.idx"), {{tmp.file("one"), {"c.idx", "c.tar"}}}},
        {"archive and index in two directories", tmp.file("x/c.tar"), tmp.file("y/c.idx"), tmp.file("x/c.tar"),
         tmp.file("y/c.idx"), tmp.file("x/c.tar"), tmp.file("y/c.idx"),
         {{tmp.file("x"), {"c.tar"}}, {tmp.file("y"), {"c.idx"}}}},
        {"links into two directories against the files themselves", tmp.file("links/c.tar"),
         tmp.file("links/c.idx"), tmp.file("real1/c.tar"), tmp.file("real2/c.idx"), tmp.file("real1/c.tar"),
         tmp.file("real2/c.idx"),
         {{tmp.file("links"), {"c.idx", "c.tar"}}, {tmp.file("real1"), {"c.tar"}}, {tmp.file("real2"), {"c.idx"}}}},
    };
    constexpr int ROUNDS = 40;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.why);
        auto worker = [&](const std::string& tar, const std::string& idx, const std::string& src, const char* log) {
            return std::make_unique<PairWorker>(std::vector<std::string>{ZK_TAR_PAIR_WORKER, dir / "run/",
                                                                         config_path, tar, idx, src, "3000"},
                                                tmp.file(log));
        };
        auto a = worker(l.tar_a, l.idx_a, tmp.file("a"), "worker-a.log");
        auto b = worker(l.tar_b, l.idx_b, tmp.file("b"), "worker-b.log");
        ASSERT_TRUE(a->started() && b->started());
        ASSERT_EQ(a->line(30000), "READY");
        ASSERT_EQ(b->line(30000), "READY");
        int mixed = 0;
        std::string first_mix;
        for (int round = 0; round < ROUNDS; round++) {
            ASSERT_TRUE(a->go() && b->go());
            ASSERT_EQ(a->line(30000), "GEN 0 0") << "round " << round;
            ASSERT_EQ(b->line(30000), "GEN 0 0") << "round " << round;
            Files got;
            int err = read_pair(l.tar, l.idx, &got);
            if (err != 0 || (got != tree_a && got != tree_b)) {
                if (mixed++ == 0) {
                    first_mix = "round " + std::to_string(round) + ": errno " + std::to_string(err) + ", " +
                                std::to_string(got.size()) + " members";
                }
            }
        }
        EXPECT_EQ(mixed, 0) << "of " << ROUNDS << " rounds; first: " << first_mix;
        for (const auto& [dir, names] : l.dirs) EXPECT_EQ(entries_of(dir), names) << dir;
    }
}

// A pause between the renames that forks a child which lives on, as a data loader's worker
// started by another thread at that moment would.
int release_child_fd = -1;
pid_t lingering_child = -1;

void fork_a_lingering_child() {
    if (lingering_child > 0) return;
    int p[2];
    if (pipe(p) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[1]);
        char c;
        (void)!read(p[0], &c, 1);
        _exit(0);
    }
    ::close(p[0]);
    lingering_child = pid;
    release_child_fd = p[1];
}

// The child shares the directory the generation held locked; the generation lets go of the lock
// itself, so the next generation of the pair does not wait for that child to end.
TEST_F(TarPairTest, ChildForkedDuringTheRenamesDoesNotHoldThePair) {
    const Files tree = make_source(tmp.file("src"), {10, 2000}, 3);
    const std::string tar = tmp.file("c.tar"), idx = tmp.file("c.idx");
    for_tests::set_between_pair_publications(&fork_a_lingering_child);
    ASSERT_EQ(ds->gen_tar_archive(tar, idx, tmp.file("src"), false), 0);
    for_tests::set_between_pair_publications(nullptr);
    ASSERT_GT(lingering_child, 0);
    // Ending the child lets a generation that waits for it go on, so that the test ends either
    // way.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false, waited = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> g(m);
        waited = !cv.wait_for(g, std::chrono::seconds(10), [&] { return finished; });
        ::close(release_child_fd);
    });
    const int second = ds->gen_tar_archive(tar, idx, tmp.file("src"), false);
    {
        std::lock_guard<std::mutex> g(m);
        finished = true;
    }
    cv.notify_one();
    guard.join();
    waitpid(lingering_child, nullptr, 0);
    lingering_child = -1;
    EXPECT_FALSE(waited) << "the second generation waited for the child";
    EXPECT_EQ(second, 0);
    Files got;
    EXPECT_EQ(read_pair(tar, idx, &got), 0);
    EXPECT_EQ(got, tree);
}

}  // namespace

}  // namespace dataset_tar_pair_test
