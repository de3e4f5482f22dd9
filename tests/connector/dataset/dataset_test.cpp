// The dataset on the local file system: creation and its failures, log files, lifetime, fork,
// and every object and listing operation, in temporary directories.

#include "connector/dataset/dataset.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connector/auth/credential-provider.h"
#include "connector/iterators/iterator.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mmap.h"
#include "connector/objects/object_write.h"
#include "connector/objects/userfault.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/dataset/dataset_test_util.h"
#include "tests/connector/iterators/mp_test_util.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_pages.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/vcpu_fixture.h"
#include "tests/support/watchdog.h"

namespace dataset_test {

namespace {

using dstest::ConfigParts;
using dstest::expect_object_calls_refused;
using dstest::keys_of;
using dstest::read_all;
using dstest::quoted;
using dstest::read_file;
using dstest::write_file;
using zktest::LogCapture;

// The names of this process's OS threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
    }
    closedir(d);
    return names;
}

int count_named(const std::string& name) {
    int n = 0;
    for (const std::string& s : thread_names()) n += s == name;
    return n;
}

// A provider that must never be asked for anything: a local dataset only keeps and deletes it.
class UntouchedProvider final : public CredentialProvider {
public:
    explicit UntouchedProvider(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
    ~UntouchedProvider() override {
        if (deleted_) deleted_->fetch_add(1);
    }
    std::string authorization_url() override { return touched(); }
    std::string access_key_id() override { return touched(); }
    std::string access_key_secret() override { return touched(); }
    std::string security_token() override { return touched(); }
    uint64_t expiration() override { return touched().size(); }
    bool refresh(std::string*) override { return touched().empty(); }
    int reset() override {
        resets++;
        return 0;
    }
    CredentialRecord credential_record() override { return {touched(), "", "", 0}; }
    std::atomic<int> uses{0};
    std::atomic<int> resets{0};

private:
    std::string touched() {
        uses++;
        return "";
    }
    std::atomic<int>* deleted_;
};

class DataSetTest : public dstest::DatasetTestBase {};

// The caller's list of a URI listing, as the Python layer's converter would make it.
std::vector<UriEntry> g_uris;
std::vector<UriEntry> uris_of(void*) { return g_uris; }

// ---------------------------------------------------------------------------------------------
// Creation

TEST_F(DataSetTest, LocalDatasetIsBuiltOnItsOwnExecutorThread) {
    zktest::Watchdog dog(60);
    LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    std::atomic<int> deleted{0};
    auto* provider = new UntouchedProvider(&deleted);
    std::string err = "untouched";
    DataSet* ds = new_zeb_dataset("", provider, config(), "u1", 0, 1, &err, "");
    ASSERT_NE(ds, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(ds->is_local);
    EXPECT_EQ(ds->provider, provider);  // kept, never asked
    EXPECT_EQ(provider->uses.load(), 0);
    EXPECT_NE(ds->fs, nullptr);
    EXPECT_EQ(ds->raw_fs, ds->fs->forwarded_fs());
    EXPECT_EQ(ds->uuid, "u1");
    EXPECT_EQ(ds->io_engine_type, 0);
    EXPECT_EQ(ds->event_engine, 1);
    EXPECT_NE(zelkor::current_thread(), nullptr) << "the creating thread is a runtime thread";
    EXPECT_TRUE(log.has("using localfs"));
    EXPECT_TRUE(log.has("construct dataset, id: 0, total: 1, io engine: 0, event engine: 1, pid: "));
    EXPECT_TRUE(dstest::exists(dir / "run")) << "the run directory is made at creation";
    // Process settings of every creation: huge pages off (but where asked for, when the kernel
    // can spare advised mappings).
    EXPECT_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) & 1, 1);
    EXPECT_EQ(count_named("fs-ds-executor"), 1);

    delete ds;
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(count_named("fs-ds-executor"), 0);
    EXPECT_TRUE(log.has("destruct dataset, pid: "));
    EXPECT_TRUE(log.has("destruct dataset done, pid: "));
    EXPECT_FALSE(log.has("destruct dataset global resources")) << "never listed with prefetch";
}

// A dataset keeps transparent huge pages off for its process, but not for the upload ring, which
// asks for them: a first checkpoint faulted its 1 GiB ring in 262,144 pages of 4 KiB.
TEST_F(DataSetTest, TheUploadRingGetsTheHugePagesItAsksFor) {
    if (std::string why = zktest::huge_pages_unusable(); !why.empty()) GTEST_SKIP() << why;
    // Whether this kernel can keep them off except where asked (Linux 6.18); tried in a child, so
    // that this process's own setting is the dataset's.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(prctl(PR_SET_THP_DISABLE, 1, 1ul << 1, 0, 0) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "the kernel turns huge pages off for a process with no exception for advised mappings";
    }
    zktest::Watchdog dog(60);
    std::string err;
    std::unique_ptr<DataSet> ds(new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), config(), "u", 0, 1,
                                                &err, ""));
    ASSERT_NE(ds, nullptr) << err;
    constexpr uint64_t MiB = 1 << 20;
    std::unique_ptr<UploadRingBuffer> ring(UploadRingBuffer::create(64 * MiB));
    ASSERT_NE(ring, nullptr);
    const std::string piece(8 * MiB, 'r');
    for (int i = 0; i < 4; i++) ASSERT_EQ(ring->put(piece.data(), piece.size()), int64_t(piece.size()));
    EXPECT_GE(zktest::huge_bytes_at(ring->data), 2 << 20) << "the 32 MiB written lie in huge pages";
    // Memory that did not ask stays in 4 KiB pages.
    void* plain = mmap(nullptr, 32 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(plain, MAP_FAILED);
    memset(plain, 'p', 32 * MiB);
    EXPECT_EQ(zktest::huge_bytes_at(plain), 0);
    munmap(plain, 32 * MiB);
}

// Two datasets in one process: each registers itself and its forwarding file system for the
// fork walk, the handler is registered once, and the logs follow the newest dataset's id.
TEST_F(DataSetTest, TwoDatasetsInOneProcess) {
    const bool before = reset_all_handle_registered;
    ConfigParts p;
    p.log_path = quoted(dir / "logs/");
    std::string path = config(p);
    std::unique_ptr<DataSet> a(local(path, 0, 2));
    std::unique_ptr<DataSet> b(local(path, 1, 2));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(reset_all_handle_registered);
    LOG_INFO("after both");
    EXPECT_EQ(read_file(dir / "logs/connector.log_0").find("after both"), std::string::npos);
    EXPECT_NE(read_file(dir / "logs/connector.log_1").find("after both"), std::string::npos);
    // Registration comes after the log file is opened: the first dataset's file has it.
    const std::string first = read_file(dir / "logs/connector.log_0");
    const std::string second = read_file(dir / "logs/connector.log_1");
    EXPECT_EQ(first.find("reset_all_handle registed [getpid()=") != std::string::npos, !before) << first;
    EXPECT_EQ(second.find("reset_all_handle registed"), std::string::npos);

    LogCapture walk(zelkor::LOG_LEVEL_INFO);
    print_all_handle();
    EXPECT_EQ(walk.count("print [handler="), 4);
}

TEST_F(DataSetTest, LogLevelComesFromTheFile) {
    ConfigParts p;
    p.top = "\"logLevel\":3";
    LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    std::unique_ptr<DataSet> ds(local(config(p)));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(zelkor::main_log_channel.level, 3);
    EXPECT_TRUE(log.has("set log level: 3"));
}

// Why this host cannot set up io_uring, or empty when it can.
std::string io_uring_refusal() {
    struct io_uring_params params;
    memset(&params, 0, sizeof(params));
    int probe = int(syscall(__NR_io_uring_setup, 4, &params));
    if (probe < 0) return std::string("io_uring is not available: ") + strerror(errno);
    close(probe);
    return {};
}

// ioEngineType 3: io_uring for every thread of the dataset and for its local files.
TEST_F(DataSetTest, IoUringEngine) {
    zktest::Watchdog dog(60);
    if (std::string why = io_uring_refusal(); !why.empty()) GTEST_SKIP() << why;
    write_file(dir / "data/obj", "through io_uring");
    ConfigParts p;
    p.top = "\"ioEngineType\":3";
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    std::unique_ptr<DataSet> ds(local(config(p)));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->io_engine_type, 3);
    EXPECT_EQ(ds->event_engine, 2);
    EXPECT_TRUE(log.has("new localfs [io_engine_type=3]"));
    EXPECT_TRUE(log.has("construct dataset, id: 0, total: 1, io engine: 3, event engine: 2"));
    ASSERT_EQ(ds->init_global_resources(), 0);
    std::unique_ptr<IDataObject> obj(ds->open_ro(dir.path().substr(1), "data/obj", 0, 0, ""));
    EXPECT_EQ(read_all(obj.get()), "through io_uring");
    g_uris = {{dir / "data/obj", 0, ""}};
    std::unique_ptr<IDataObjectIterator> it(ds->list_from_uris(nullptr, &uris_of, true, false));
    ASSERT_NE(it, nullptr);
    IDataObject* got = it->next();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(read_all(got), "through io_uring");
    delete got;
    // Checkpoints are written with this engine too, at every size: empty, below one direct-I/O
    // block, and pieces that end off the block size.
    for (size_t n : {size_t(0), size_t(100), size_t(5 * 1024 * 1024 + 3)}) {
        SCOPED_TRACE(n);
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i++) data[i] = char(i * 7 + (i >> 10));
        LogCapture errors(zelkor::LOG_LEVEL_ERROR);
        std::unique_ptr<IDataObject> wo(ds->open_wo(dir.path().substr(1), "data/ckpt"));
        ASSERT_NE(wo, nullptr);
        ASSERT_EQ(wo->write(data.data(), n), int64_t(n)) << errors.all();
        ASSERT_EQ(wo->close(), 0) << errors.all();
        EXPECT_EQ(read_file(dir / "data/ckpt"), data);
    }
}

// A checkpoint written on an io_uring dataset reads back memory-mapped: the mapped object's threads
// read through the io_uring file system and need its engine (they failed with ENOSYS on epoll).
TEST_F(DataSetTest, IoUringEngineMappedReads) {
    zktest::Watchdog dog(60);
    if (std::string why = io_uring_refusal(); !why.empty()) GTEST_SKIP() << why;
    int ufd = objects_detail::uffd_open();
    if (ufd < 0) GTEST_SKIP() << "userfaultfd refused: " << strerror(errno);
    const bool api = objects_detail::uffd_api(ufd) == 0;
    const int api_errno = errno;
    close(ufd);
    if (!api) GTEST_SKIP() << "UFFDIO_API refused: " << strerror(api_errno);
    ConfigParts p;
    p.top = "\"ioEngineType\":3";
    std::unique_ptr<DataSet> ds(local(config(p)));
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->init_global_resources(), 0);
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
    // Several fault units, the last one partial.
    std::string data(3 * 1024 * 1024 + 4099, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13 + (i >> 11));
    std::unique_ptr<IDataObject> wo(ds->open_wo(dir.path().substr(1), "data/ckpt"));
    ASSERT_NE(wo, nullptr);
    ASSERT_EQ(wo->write(data.data(), data.size()), int64_t(data.size()));
    ASSERT_EQ(wo->close(), 0);
    LogCapture errors(zelkor::LOG_LEVEL_ERROR);
    std::unique_ptr<IDataObject> ro(
        ds->open_ro(dir.path().substr(1), "data/ckpt", data.size(), DataSet::OPEN_MMAP, ""));
    ASSERT_NE(ro, nullptr);
    const std::string got = read_all(ro.get());
    EXPECT_EQ(got.size(), data.size()) << got.substr(0, 40) << errors.all();
    EXPECT_TRUE(got == data) << "the bytes read back differ from the ones written";
    EXPECT_EQ(errors.all(), "");
}

// ioEngineType 3 on a host that refuses io_uring set-up: the dataset's executor cannot make its
// event engine and would serve without one for good, every io_uring file failing with ENOSYS; the
// first prefetching list_from_uris, whose workers cannot start either, used to wait for its reads
// for ever, holding the interpreter lock. The dataset is refused at creation, with the cause. In
// a child process, whose seccomp filter refuses io_uring_setup with EPERM; SIGALRM (1014) is the
// hang.
TEST_F(DataSetTest, IoUringRefusedByTheHostFailsTheDatasetWithItsCause) {
    ConfigParts p;
    p.top = "\"ioEngineType\":3";
    const std::string conf = config(p);
    int status = zktest::fork_child([&]() -> int {
        if (!zktest::refuse_io_uring()) return 10;
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::string error;
        errno = 0;
        std::unique_ptr<DataSet> ds(new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), conf, "u1", 0, 1,
                                                    &error, ""));
        if (ds) return 2;
        if (errno != EPERM) return 3;
        if (error != "no event engine for the dataset's executor: Operation not permitted") return 4;
        return 0;
    });
    if (status == 10) GTEST_SKIP() << "no seccomp";
    EXPECT_EQ(status, 0) << "2: a dataset; 3: wrong errno; 4: wrong error text; 1014: hang";
}

// Each row: what breaks creation, the errno and the start of the error text.
struct CreateFailure {
    const char* why;
    std::string endpoint;
    bool with_provider;
    std::string config_name;  // "" for a missing file
    ConfigParts parts;
    std::string uuid;
    int32_t id, total;
    std::string region;
    int err;
    std::string text_prefix;
};

TEST_F(DataSetTest, CreationFailuresReportErrnoAndText) {
    zktest::Watchdog dog(60);
    write_file(dir / "plain-file", "x");
    const std::string missing = dir / "no-such-config.json";
    const std::vector<CreateFailure> rows = {
        {"configuration file missing", "", false, "", {}, "u", 0, 1, "", ENOENT,
         "failed to parse config file '" + missing + "': No such file or directory"},
        {"a value of the wrong JSON type", "", false, "c.json", {"", "", "\"prefetchMB\":\"many\"", "", ""}, "u", 0, 1,
         "", EINVAL, "failed to parse config file '"},
        {"log directory below a regular file", "", false, "c.json", {quoted(dir / "plain-file/logs/"), "", "", "", ""},
         "u", 0, 1, "", ENOTDIR, "failed to mkdir '" + (dir / "plain-file/logs/") + "' for path '"},
        {"audit directory below a regular file", "", false, "c.json", {"", quoted(dir / "plain-file/a/"), "", "", ""},
         "u", 0, 1, "", ENOTDIR, "failed to mkdir '"},
        {"endpoint without provider", "http://zeb.test:1", false, "c.json", {}, "u", 0, 1, "r1", EINVAL, ""},
        {"region not inferable from the endpoint", "http://zeb.test:1", true, "c.json", {}, "u", 0, 1, "", 1101,
         "failed to new zebfs: failed to infer region from endpoint"},
        // Requests address "<bucket>.<endpoint>" and sign "/<bucket>/<key>": anything beyond host
        // and port would land in the host or beside the signed path.
        {"endpoint with a path", "http://zeb.test:1/bkt", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:1/bkt': it carries a path"},
        {"endpoint with two trailing slashes", "http://zeb.test:1//", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:1//': it carries a path"},
        {"endpoint with a query", "https://zeb.test?x=1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'https://zeb.test': it carries a query"},
        {"endpoint with a fragment", "http://zeb.test:1#f", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:1': it carries a fragment"},
        {"endpoint with user information", "http://ak:sk@zeb.test:1/", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:1/': it carries user information"},
        {"endpoint without a host", "http:///", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http:///': it carries no host"},
        // No "<bucket>.<address>" name resolves.
        {"IPv4 endpoint", "http://127.0.0.1:9000", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://127.0.0.1:9000': its host is an IP address"},
        {"IPv4 endpoint with a trailing slash", "http://127.0.0.1:9000/", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://127.0.0.1:9000/': its host is an IP address"},
        {"IPv4 endpoint in short form", "127.1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint '127.1': its host is an IP address"},
        {"IPv6 endpoint", "http://[::1]:9000", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://[::1]:9000': its host is an IP address"},
        {"IPv6 endpoint without brackets", "https://::1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'https://::1': its host is an IP address"},
        {"letters after the port were sent as a path prefix", "http://zeb.test:18916abc", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:18916abc': its port is not 1 to 5 digits"},
        {"a letter after the port", "http://zeb.test:80x", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:80x': its port is not 1 to 5 digits"},
        {"a signed port", "http://zeb.test:+80", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:+80': its port is not 1 to 5 digits"},
        {"a negative port", "http://zeb.test:-1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:-1': its port is not 1 to 5 digits"},
        {"an empty port", "http://zeb.test:", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:': its port is not 1 to 5 digits"},
        {"port 0", "http://zeb.test:0", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:0': its port is outside 1-65535"},
        {"port above 65535", "http://zeb.test:65536", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:65536': its port is outside 1-65535"},
        {"eleven digits", "http://zeb.test:99999999999", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:99999999999': its port is not 1 to 5 digits"},
        {"a trailing blank gave every request line a fourth field", "http://zeb.test:1 ", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb.test:1 ': it holds a blank or a control byte"},
        {"a blank in the host", "http://zeb test:1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb test:1': it holds a blank or a control byte"},
        {"a tab in the host", "http://zeb\ttest:1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb\\ttest:1': it holds a blank or a control byte"},
        {"another scheme", "ftp://zeb.test:1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'ftp://zeb.test:1': its scheme is neither http nor https"},
        {"a byte no host name holds", "http://zeb%2Etest:1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://zeb%2Etest:1': its host holds a byte other than letters"},
        {"an empty label", "http://.zeb.test:1", true, "c.json", {}, "u", 0, 1, "r1", EINVAL,
         "invalid endpoint 'http://.zeb.test:1': its host has an empty label"},
        {"total 0 would divide by zero later", "", false, "c.json", {}, "u", 0, 0, "", EINVAL, "invalid id or total"},
        {"negative total", "", false, "c.json", {}, "u", 0, -3, "", EINVAL, "invalid id or total"},
        {"id equal to total", "", false, "c.json", {}, "u", 2, 2, "", EINVAL, "invalid id or total"},
        {"negative id", "", false, "c.json", {}, "u", -1, 2, "", EINVAL, "invalid id or total"},
        {"uuid climbing out of the run directory", "", false, "c.json", {}, "../x", 0, 1, "", EINVAL,
         "invalid dataset uuid"},
        {"uuid with a slash", "", false, "c.json", {}, "a/b", 0, 1, "", EINVAL, "invalid dataset uuid"},
        {"uuid with a NUL byte", "", false, "c.json", {}, std::string("a\0b", 3), 0, 1, "", EINVAL,
         "invalid dataset uuid"},
    };
    // The audit file is the process's from the first creation on (reopened in place later).
    delete local(config());
    for (const CreateFailure& r : rows) {
        SCOPED_TRACE(r.why);
        std::string path = r.config_name.empty() ? missing : config(r.parts, r.config_name);
        const int threads = zktest::count_os_threads_settled();
        const int fds = zktest::count_fds();
        std::atomic<int> deleted{0};
        CredentialProvider* provider = r.with_provider ? new UntouchedProvider(&deleted) : nullptr;
        // An untouched provider refreshes as "true" without reading anything.
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::string err = "untouched";
        errno = 0;
        DataSet* ds = new_zeb_dataset(r.endpoint, provider, path, r.uuid, r.id, r.total, &err, r.region);
        int e = errno;
        EXPECT_EQ(ds, nullptr);
        EXPECT_EQ(e, r.err);
        if (r.text_prefix.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind(r.text_prefix, 0), 0u) << err;
        }
        EXPECT_EQ(log.errors().empty(), false) << "one ERROR line says why";
        // Nothing is left running or open, and the caller keeps the provider.
        EXPECT_LE(zktest::count_os_threads_at_most(threads), threads);
        EXPECT_EQ(zktest::count_fds(), fds);
        EXPECT_EQ(deleted.load(), 0);
        delete ds;
        delete provider;
    }
}

// An endpoint refused for its user information, its query (where presigned URLs carry their
// signature) or its fragment is named without it, in the log at every level and in the error
// text, while the text still names the fault.
TEST_F(DataSetTest, RefusedEndpointsAreNamedWithoutTheirSecrets) {
    const struct {
        std::string endpoint, shown, fault;
    } rows[] = {
        {"https://ak:SECRET-u@zeb.test", "https://zeb.test", "it carries user information"},
        {"http://ak:SECRET-u@zeb.test:1/", "http://zeb.test:1/", "it carries user information"},
        {"https://zeb.test?X-Zeb-Signature=SECRET-q", "https://zeb.test", "it carries a query"},
        {"https://zeb.test#SECRET-f", "https://zeb.test", "it carries a fragment"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.endpoint);
        UntouchedProvider provider;
        LogCapture log(zelkor::LOG_LEVEL_DEBUG);
        std::string err;
        errno = 0;
        EXPECT_EQ(new_zeb_dataset(r.endpoint, &provider, config(), "u", 0, 1, &err, "r1"), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(err.rfind("invalid endpoint '" + r.shown + "': " + r.fault, 0), 0u) << err;
        EXPECT_TRUE(log.has("endpoint: " + r.shown)) << log.all();  // the INFO line
        EXPECT_TRUE(log.has("invalid endpoint '" + r.shown + "': " + r.fault)) << log.all();
        EXPECT_FALSE(log.has("SECRET")) << log.all();
        EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
    }
}

TEST_F(DataSetTest, ErrorTextMayBeNull) {
    errno = 0;
    EXPECT_EQ(new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), dir / "missing.json", "u", 0, 1, nullptr,
                              ""),
              nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::unique_ptr<DataSet> ds(new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), config(), "u", 0, 1,
                                                nullptr, ""));
    EXPECT_NE(ds, nullptr);
}

TEST_F(DataSetTest, FileCredentialFormMakesAndOwnsItsProvider) {
    write_file(dir / "cred.json", R"({"AccessKeyId":"id","AccessKeySecret":"s"})");
    std::string err;
    std::unique_ptr<DataSet> ds(new_zeb_dataset("", std::string_view(dir / "cred.json"), config(), "u", 0, 1, &err, ""));
    ASSERT_NE(ds, nullptr) << err;
    EXPECT_NE(ds->provider, nullptr);
    // The failing form deletes the provider it made (the leak checker of the ASan tree sees it).
    EXPECT_EQ(new_zeb_dataset("", std::string_view(dir / "cred.json"), dir / "missing", "u", 0, 1, &err, ""), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------------
// Log files

struct LogNameCase {
    const char* why;
    std::string path;  // relative to the scratch directory unless it starts with "/"
    int32_t id;
    std::string expect;  // relative to the scratch directory
};

TEST_F(DataSetTest, LogFileNames) {
    const std::vector<LogNameCase> rows = {
        {"a directory takes the default name", "/x/", 3, "x/connector.log_3"},
        {"a file name takes the id", "/y/main.log", 0, "y/main.log_0"},
        {"a relative name is taken from the working directory", "logs/main.log", 7, "logs/main.log_7"},
        {"a negative id keeps its sign", "/z/", -1, "z/connector.log_-1"},
        {"deep directories are made", "/a/b/c/", 1, "a/b/c/connector.log_1"},
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::unique_ptr<zelkor::fs::IFileSystem> fs(zelkor::fs::new_localfs_adaptor(nullptr, 0));
    for (const LogNameCase& r : rows) {
        SCOPED_TRACE(r.why);
        std::string path = r.path[0] == '/' ? dir.path() + r.path : r.path;
        std::string err;
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::string file = prepare_log_file_path(path, "connector.log", r.id, fs.get(), &err);
        EXPECT_EQ(file, dir / r.expect) << err;
        std::string parent = file.substr(0, file.rfind('/'));
        EXPECT_TRUE(dstest::exists(parent));
        EXPECT_EQ(log.has("[cwd=" + dir.path() + "]"), r.path[0] != '/');
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DataSetTest, LogDirectoryOfPathLimitIsRefused) {
    std::unique_ptr<zelkor::fs::IFileSystem> fs(zelkor::fs::new_localfs_adaptor(nullptr, 0));
    for (size_t dir_len : {4094ul, 4095ul, 5000ul}) {
        // "/" + name + "/" is dir_len bytes long.
        std::string path = "/" + std::string(dir_len - 2, 'd') + "/f";
        std::string err;
        errno = 0;
        std::string file = prepare_log_file_path(path, "connector.log", 0, fs.get(), &err);
        if (dir_len >= 4095) {
            EXPECT_EQ(file, "");
            EXPECT_EQ(errno, ENAMETOOLONG);
            EXPECT_EQ(err.rfind("failed to mkdir '", 0), 0u);
        } else {
            // Short enough for the buffer; the directory name itself is too long for the kernel.
            EXPECT_EQ(file, "");
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
    }
}

TEST_F(DataSetTest, CreationOpensBothLogFilesNamedById) {
    ConfigParts p;
    p.log_path = quoted(dir / "logs/");
    p.audit_path = quoted(dir / "audit/a.log");
    std::unique_ptr<DataSet> ds(local(config(p), 2, 4));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(zelkor::main_log_channel.output, zelkor::default_file_log_output);
    LOG_INFO("a line for the file");
    LOG_AUDIT("an audit line");
    std::string main_log = read_file(dir / "logs/connector.log_2");
    EXPECT_NE(main_log.find("a line for the file"), std::string::npos);
    EXPECT_NE(main_log.find("set audit path: " + (dir / "audit/a.log_2")), std::string::npos);
    EXPECT_NE(read_file(dir / "audit/a.log_2").find("an audit line"), std::string::npos);
}

TEST_F(DataSetTest, EmptyLogPathKeepsTheCurrentOutput) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    std::unique_ptr<DataSet> ds(local(config()));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(zelkor::main_log_channel.output, &log);
    EXPECT_TRUE(log.has("'logPath' is empty or is not string, output log to stdout."));
}

// An audit file that cannot be opened leaves the audit channel on its previous output, which
// must still take lines; outputs are switched while other threads write.
TEST_F(DataSetTest, AuditOutputSurvivesReplacementAndFailedOpen) {
    zktest::Watchdog dog(120);
    ConfigParts first;
    first.audit_path = quoted(dir / "one/");
    std::unique_ptr<DataSet> a(local(config(first, "one.json")));
    ASSERT_NE(a, nullptr);
    zelkor::ILogOutput* installed = zelkor::audit_log_channel.output;
    ASSERT_NE(installed, zelkor::null_log_output);

    // A directory where the audit file should be: the open fails.
    ASSERT_EQ(mkdir((dir / "two").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "two/audit.log_0").c_str(), 0755), 0);
    ConfigParts second;
    second.audit_path = quoted(dir / "two/");
    std::unique_ptr<DataSet> b(local(config(second, "two.json")));
    ASSERT_NE(b, nullptr) << "a failing audit file does not fail the dataset";
    EXPECT_EQ(zelkor::audit_log_channel.output, installed);
    LOG_AUDIT("still audited");
    EXPECT_NE(read_file(dir / "one/audit.log_0").find("still audited"), std::string::npos);

    // Writers keep writing while datasets switch the audit file back and forth.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) LOG_AUDIT("concurrent audit line");
    });
    ConfigParts third;
    third.audit_path = quoted(dir / "three/");
    std::string c1 = config(first, "one.json"), c3 = config(third, "three.json");
    for (int i = 0; i < 10; i++) {
        std::unique_ptr<DataSet> d(local(i % 2 ? c1 : c3));
        ASSERT_NE(d, nullptr);
    }
    stop.store(true);
    writer.join();
    LOG_AUDIT("after the switches");
    EXPECT_NE(read_file(dir / "one/audit.log_0").find("after the switches"), std::string::npos);
    EXPECT_NE(read_file(dir / "three/audit.log_0").find("concurrent audit line"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Lifetime

TEST_F(DataSetTest, CreateDestroyCyclesLeakNothing) {
    zktest::Watchdog dog(120);
    std::string path = config();
    write_file(dir / "data/f", "abc");
    auto cycle = [&] {
        std::unique_ptr<DataSet> ds(local(path));
        ASSERT_NE(ds, nullptr);
        ASSERT_EQ(ds->init_global_resources(), 0);
        std::unique_ptr<IDataObject> obj(ds->open_ro("", dir.path().substr(1) + "/data/f", 0, 0, ""));
        EXPECT_EQ(read_all(obj.get()), "abc");
    };
    for (int i = 0; i < 3; i++) cycle();  // warm-up: pools, caches and log files settle
    const int threads = zktest::count_os_threads_settled();
    const int fds = zktest::count_fds();
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < 50; i++) cycle();
    struct mallinfo2 after = mallinfo2();
    EXPECT_LE(zktest::count_os_threads_at_most(threads), threads);
    EXPECT_EQ(zktest::count_fds(), fds);
#if !defined(ZK_SANITIZE_ADDRESS)
    // The sanitizer's allocator keeps no glibc statistics; its leak checker covers that tree.
    const int64_t grown = int64_t(after.uordblks + after.hblkhd) - int64_t(before.uordblks + before.hblkhd);
    EXPECT_LT(grown, 256 * 1024) << "heap grew by " << grown << " bytes over 50 cycles";
#else
    (void)before;
    (void)after;
#endif
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') out.insert(e->d_name);
    }
    closedir(d);
    return out;
}

// Those of `now` that `before` did not have.
std::set<std::string> started_since(const std::set<std::string>& before, const std::set<std::string>& now) {
    std::set<std::string> out;
    for (const std::string& t : now) {
        if (!before.count(t)) out.insert(t);
    }
    return out;
}

TEST_F(DataSetTest, GlobalResourcesAreMadeOnceAndReleased) {
    ConfigParts p;
    p.dataset = "\"prefetchWorker\":3,\"prefetchConcurrency\":5,\"prefetchMB\":64,\"prefetchUnitMB\":16";
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    // The threads are told apart by id, not counted after a pause in the count: a thread of an
    // earlier test on its way out, held up on a loaded machine, stays listed for any such pause.
    const std::set<std::string> before = thread_ids();
    DataSet* ds = local(config(p));
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->init_global_resources(), 0);
    zelkor::Executor* ex = ds->prefetch_executor;
    ASSERT_NE(ex, nullptr);
    ASSERT_NE(ds->prefetch_pool, nullptr);
    ASSERT_NE(ds->prefetch_allocator, nullptr);
    EXPECT_EQ(ds->prefetch_allocator->total(), 5);  // max(pcon 5, 64 MiB / 16 MiB)
    EXPECT_EQ(ds->init_global_resources(), 0);
    EXPECT_EQ(ds->prefetch_executor, ex) << "made once";
    EXPECT_TRUE(log.has("init global prefetch resources [workers=3][pcon=5][buffer_size=67108864][buffer_cnt=5]"
                        "[buffer_unit=16777216][enable_batch_get=0]"));
    // fs-ds-executor, the prefetch executor and three workers.
    const std::set<std::string> made = started_since(before, thread_ids());
    EXPECT_EQ(made.size(), 5u);
    delete ds;
    EXPECT_TRUE(log.has("destruct dataset global resources"));
    // A joined thread may stay listed for a moment.
    auto left = [&] {
        std::set<std::string> now = thread_ids(), out;
        for (const std::string& t : made) {
            if (now.count(t)) out.insert(t);
        }
        return out;
    };
    for (int i = 0; i < 5000 && !left().empty(); i++) usleep(1000);
    EXPECT_TRUE(left().empty()) << left().size() << " of its threads outlived the dataset";
    EXPECT_TRUE(started_since(before, thread_ids()).empty()) << "a thread started and not ended";
}

// The default constructor's dataset has nothing behind it: every operation refuses with EINVAL.
TEST_F(DataSetTest, DefaultDatasetRefusesEveryOperation) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    {
        DataSet ds;
        errno = 0;
        std::unique_ptr<IDataObject> ro(ds.open_ro("b", "k", 0, 0, ""));
        ASSERT_NE(ro, nullptr);
        EXPECT_EQ(ro->size, -EINVAL);
        errno = 0;
        EXPECT_EQ(ds.open_wo("b", "k"), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        IDataObject st = ds.stat("b", "k");
        EXPECT_EQ(st.size, -1);
        EXPECT_EQ(st.key, "/b/k");
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.rename("b", "k", "b", "k2"), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.remove("b", "k"), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.list("b", "p"), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.list_with_preload("b", "p", false), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.list_from_uris(nullptr, nullptr, true, false), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.list_from_uris_with_preload(nullptr, nullptr, false), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds.init_global_resources(), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(log.count("destruct dataset"), 2) << "only the two lines of the destructor";
}

// ---------------------------------------------------------------------------------------------
// Objects

class LocalOps : public DataSetTest {
protected:
    void SetUp() override {
        DataSetTest::SetUp();
        write_file(dir / "data/obj", "hello, dataset");
        ConfigParts p;
        p.checkpoint = "\"writeIoSizeMB\":1,\"uploadIoSizeMB\":1,\"uploadBufferSizeMB\":4";
        ds_.reset(local(config(p)));
        ASSERT_NE(ds_, nullptr);
        // Bucket and key of a local dataset name a host path: "/" bucket "/" key.
        bucket_ = dir.path().substr(1);
    }
    void TearDown() override {
        ds_.reset();
        DataSetTest::TearDown();
    }
    std::unique_ptr<DataSet> ds_;
    std::string bucket_;
};

TEST_F(LocalOps, OpenForReadingByType) {
    struct Row {
        int32_t type;
        uint64_t size;
        std::string key;
        int64_t size_at_open;  // the object's size right after open_ro
        std::string content;   // what reading gives
    };
    const std::vector<Row> rows = {
        {0, 0, "data/obj", 0, "hello, dataset"},
        {7, 0, "data/obj", 0, "hello, dataset"},  // unknown types are the ranged read
        {0, 0, "data/missing", 0, "<failed 2>"},  // no I/O until the first read
        {7, 5, "data/missing", 5, "<failed 2>"},
        {1, 14, "data/obj", 14, "hello, dataset"},
        {2, 0, "data/obj", 14, "hello, dataset"},  // read whole at open: the size is known at once
        {2, 0, "data/missing", -ENOENT, "<failed 38>"},  // an error object: reading it is ENOSYS
        {2, 5, "data/obj", -EINVAL, "<failed 38>"},  // an object to inspect, never null
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("type " + std::to_string(r.type) + " size " + std::to_string(r.size) + " " + r.key);
        std::unique_ptr<IDataObject> obj(ds_->open_ro(bucket_, r.key, r.size, r.type, "lbl"));
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->key, "/" + bucket_ + "/" + r.key);
        EXPECT_EQ(obj->size, r.size_at_open) << obj->label;
        if (r.size_at_open >= 0) {
            EXPECT_EQ(obj->label, "lbl");
        }
        if (r.type == 1) {
            EXPECT_NE(dynamic_cast<DataObjectMmapRO*>(obj.get()), nullptr);
        }
        if (r.type == 0 || r.type == 7) {
            EXPECT_NE(dynamic_cast<DataObjectBasicRO*>(obj.get()), nullptr);
        }
        EXPECT_EQ(read_all(obj.get()), r.content);
    }
}

// Members of tar archives are the tar tests' (dataset_tar_test.cpp); here only that type 3 is one.
TEST_F(LocalOps, TarMemberOfAMissingArchive) {
    std::unique_ptr<IDataObject> obj(ds_->open_ro(bucket_, "a.tar", 0, DataSet::OPEN_TAR, "a.idx"));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->size, -ENOENT);
    EXPECT_EQ(obj->key, "/" + bucket_ + "/a.tar");
    EXPECT_EQ(obj->label, "failed to open tar file '/" + bucket_ + "/a.tar': " + strerror(ENOENT));
}

TEST_F(LocalOps, StatRenameRemove) {
    IDataObject st = ds_->stat(bucket_, "data/obj");
    EXPECT_EQ(st.key, "/" + bucket_ + "/data/obj");
    EXPECT_EQ(st.size, 14);
    EXPECT_EQ(st.label, "");
    EXPECT_EQ(st.pos, 0);
    {
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        IDataObject missing = ds_->stat(bucket_, "data/none");
        EXPECT_EQ(missing.size, -1) << "-1, never minus errno";
        EXPECT_TRUE(log.has("failed to stat: /" + bucket_ + "/data/none errno=2"));
    }

    // Identical paths fail before any file-system call: a missing object would say ENOENT.
    errno = 0;
    {
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        EXPECT_EQ(ds_->rename(bucket_, "data/none", bucket_, "data/none"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has("src and dst are the same"));
    }
    {
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        errno = 0;
        EXPECT_EQ(ds_->rename(bucket_, "data", bucket_, "data2"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has("src is not an object"));
        EXPECT_TRUE(dstest::exists(dir / "data/obj"));
    }
    errno = 0;
    EXPECT_EQ(ds_->rename(bucket_, "data/none", bucket_, "data/none2"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ds_->rename(bucket_, "data/obj", bucket_, "data/moved"), 0);
    EXPECT_EQ(read_file(dir / "data/moved"), "hello, dataset");
    EXPECT_FALSE(dstest::exists(dir / "data/obj"));

    EXPECT_EQ(ds_->remove(bucket_, "data/moved"), 0);
    EXPECT_FALSE(dstest::exists(dir / "data/moved"));
    errno = 0;
    EXPECT_EQ(ds_->remove(bucket_, "data/moved"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A NUL byte would cut the name short at the file system and name another object.
TEST_F(LocalOps, NulBytesInNamesAreRefused) {
    write_file(dir / "data/a", "must stay");
    const std::string bad_key = std::string("data/a\0tail", 11);
    const std::string bad_bucket = bucket_ + std::string("\0x", 2);
    for (const auto& [b, k] : std::vector<std::pair<std::string, std::string>>{{bucket_, bad_key}, {bad_bucket, "data/a"}}) {
        errno = 0;
        std::unique_ptr<IDataObject> ro(ds_->open_ro(b, k, 0, 0, ""));
        EXPECT_EQ(ro->size, -EINVAL);
        errno = 0;
        EXPECT_EQ(ds_->open_wo(b, k), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ds_->stat(b, k).size, -1);
        errno = 0;
        EXPECT_EQ(ds_->remove(b, k), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds_->rename(b, k, bucket_, "data/b"), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds_->rename(bucket_, "data/a", b, k), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds_->list(b, k), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds_->list_with_preload(b, k, false), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(read_file(dir / "data/a"), "must stay");
}

// A key that names no object (empty, or only "/") is refused by every operation on one object:
// on a local dataset it would name the bucket's directory.
TEST_F(LocalOps, KeysThatNameNoObjectAreRefused) {
    write_file(dir / "data/a", "must stay");
    for (const std::string& k : {std::string(""), std::string("/"), std::string("//")}) {
        SCOPED_TRACE("key '" + k + "'");
        std::unique_ptr<IDataObject> ro(ds_->open_ro(bucket_, k, 0, 0, ""));
        EXPECT_EQ(ro->size, -EINVAL);
        expect_object_calls_refused(*ds_, bucket_, k);
        errno = 0;
        EXPECT_EQ(ds_->rename(bucket_, k, bucket_, "data/b"), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ds_->rename(bucket_, "data/a", bucket_, k), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(read_file(dir / "data/a"), "must stay");
    // A prefix may still be empty: it lists the whole bucket.
    std::unique_ptr<IDataObjectIterator> it(ds_->list(bucket_, ""));
    EXPECT_NE(it, nullptr);
}

TEST_F(LocalOps, WriteObjectRoundTrip) {
    std::unique_ptr<IDataObject> wo(ds_->open_wo(bucket_, "out/ckpt"));
    ASSERT_NE(wo, nullptr);
    EXPECT_FALSE(dstest::exists(dir / "out/ckpt")) << "nothing is opened before the first write";
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 + (i >> 12));
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    ASSERT_EQ(wo->write(data.data(), data.size()), int64_t(data.size()));
    ASSERT_EQ(wo->close(), 0);
    EXPECT_EQ(read_file(dir / "out/ckpt"), data);
}

// A ring that cannot hold a write piece beside an upload piece would leave the writer and the
// uploaders waiting for each other, or the writer crawling a byte at a time; the dataset raises
// the ring instead, and leaves one that fits alone.
TEST_F(DataSetTest, BufferTooSmallForBothPiecesIsRaised) {
    zktest::Watchdog dog(60);
    struct Case {
        const char* sizes;
        uint64_t buffer;  // what the write object gets
        bool raised;
    } cases[] = {
        {"\"writeIoSizeMB\":2,\"uploadIoSizeMB\":8,\"uploadBufferSizeMB\":4", 10485759, true},
        // Equal to the upload piece: the writer's pieces used to shrink to one byte.
        {"\"writeIoSizeMB\":2,\"uploadIoSizeMB\":8,\"uploadBufferSizeMB\":8", 10485759, true},
        {"\"writeIoSizeMB\":4,\"uploadIoSizeMB\":4,\"uploadBufferSizeMB\":7", 8388607, true},
        {"\"writeIoSizeMB\":4,\"uploadIoSizeMB\":4,\"uploadBufferSizeMB\":8", 8388608, false},
    };
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes);
        ConfigParts p;
        p.checkpoint = std::string(c.sizes) + ",\"uploadConcurrency\":2";
        std::unique_ptr<DataSet> ds(local(config(p, "sizes" + std::to_string(n++) + ".json")));
        ASSERT_NE(ds, nullptr);
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<IDataObject> wo(ds->open_wo(dir.path().substr(1), "out/big"));
        ASSERT_NE(wo, nullptr);
        EXPECT_EQ(log.count("the buffer is raised"), c.raised ? 1 : 0);
        EXPECT_TRUE(log.has("[buffer_size=" + std::to_string(c.buffer) + "][upload_concurrency=2]"));
        std::string data(20 * 1024 * 1024 + 5, 'w');
        for (size_t i = 0; i < data.size(); i += 4093) data[i] = char(i >> 12);
        for (size_t off = 0; off < data.size(); off += 1 << 20) {
            const size_t len = std::min<size_t>(1 << 20, data.size() - off);
            ASSERT_EQ(wo->write(data.data() + off, len), int64_t(len));
        }
        ASSERT_EQ(wo->close(), 0);
        // The write object's own fitting never had to shrink a piece.
        EXPECT_EQ(log.count("cannot make progress"), 0);
        EXPECT_EQ(read_file(dir / "out/big"), data);
    }
}

// ---------------------------------------------------------------------------------------------
// Listings

TEST_F(LocalOps, ListingRoutes) {
    write_file(dir / "data/sub/two", "22");
    write_file(dir / "data/empty", "");
    {
        // Fast listing means nothing on the local file system.
        ConfigParts p;
        p.dataset = "\"enableFastList\":true,\"listConcurrency\":10,\"listWorker\":4";
        std::unique_ptr<DataSet> ds(local(config(p, "fast.json")));
        ASSERT_NE(ds, nullptr);
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<IDataObjectIterator> it(ds->list(bucket_, "data"));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(keys_of(it.get()), (std::set<std::string>{dir / "data/obj", dir / "data/sub/two", dir / "data/empty"}));
        EXPECT_TRUE(log.has("list from local fs iterator"));
        EXPECT_FALSE(log.has("enable fast list"));
    }
    {
        // Without prefetch the logged settings are fixed whatever the configuration says.
        ConfigParts p;
        p.dataset = "\"prefetchConcurrency\":7,\"enableBatchGet\":true,\"batchGetSize\":9";
        std::unique_ptr<DataSet> ds(local(config(p, "uris.json")));
        ASSERT_NE(ds, nullptr);
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        g_uris = {{"/" + bucket_ + "/data/obj", 0, "a"}, {"zeb://" + bucket_ + "/data/sub/two", 2, "b"}};
        std::unique_ptr<IDataObjectIterator> it(ds->list_from_uris(nullptr, &uris_of, false, false));
        ASSERT_NE(it, nullptr);
        EXPECT_TRUE(log.has("list from python iterator"));
        EXPECT_TRUE(log.has("list_from_uris [prefetch=0][pcon=1][enable_batch_get=0][batch_size=4]"));
        EXPECT_EQ(ds->prefetch_executor, nullptr);
        std::vector<std::string> contents;
        while (IDataObject* obj = it->next()) {
            contents.push_back(read_all(obj));
            delete obj;
        }
        EXPECT_EQ(contents, (std::vector<std::string>{"hello, dataset", "22"}));

        // With prefetch: the configuration decides and the shared resources appear.
        log.clear();
        std::unique_ptr<IDataObjectIterator> pit(ds->list_from_uris(nullptr, &uris_of, true, false));
        ASSERT_NE(pit, nullptr);
        EXPECT_TRUE(log.has("list from python iterator with prefetch"));
        EXPECT_TRUE(log.has("list_from_uris [prefetch=1][pcon=7][enable_batch_get=1][batch_size=9]"));
        EXPECT_NE(ds->prefetch_executor, nullptr);
        contents.clear();
        while (IDataObject* obj = pit->next()) {
            contents.push_back(read_all(obj));
            delete obj;
        }
        EXPECT_EQ(contents, (std::vector<std::string>{"hello, dataset", "22"}));
    }
}

TEST_F(LocalOps, PreloadListingInOneProcess) {
    write_file(dir / "data/sub/two", "22");
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    std::unique_ptr<IDataObjectIterator> it(ds_->list_with_preload(bucket_, "data", false));
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(log.has("list from mp iterator with preload [id=0][buffer_size=33554432][pcon=24][pworker=2]"
                        "[enable_batch_get=0][batch_size=4]"));
    std::set<std::string> got;
    while (IDataObject* obj = it->next()) {
        got.insert(obj->key + "=" + read_all(obj));
        delete obj;
    }
    EXPECT_EQ(got, (std::set<std::string>{dir / "data/obj" + "=hello, dataset", dir / "data/sub/two" + "=22"}));

    it.reset();  // one listing per uuid at a time: the next one binds the same socket
    g_uris = {{"/" + bucket_ + "/data/obj", 0, "a"}};
    log.clear();
    std::unique_ptr<IDataObjectIterator> uit(ds_->list_from_uris_with_preload(nullptr, &uris_of, false));
    ASSERT_NE(uit, nullptr);
    EXPECT_TRUE(log.has("list from python iterator with preload [id=0][buffer_size=33554432]"));
    IDataObject* obj = uit->next();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(read_all(obj), "hello, dataset");
    delete obj;
    EXPECT_EQ(uit->next(), nullptr);
}

// Two processes of one job share a uuid: process 0 lists once and every object goes to exactly
// one of them. Each sleeps 20 ms per object, so neither can take the whole listing (1.2 s of
// naps) before the other has started, even on a loaded machine.
TEST_F(DataSetTest, PreloadListingSharedByTwoSpawnedProcesses) {
    zktest::Watchdog dog(120);
    std::map<std::string, size_t> expected;
    for (int i = 0; i < 60; i++) {
        std::string path = dir / ("share/f" + std::to_string(i));
        write_file(path, std::string(size_t(i * 37 + 1), char('a' + i % 26)));
        expected[path] = size_t(i * 37 + 1);
    }
    const std::string cfg = config();
    const std::string uuid = "share-" + std::to_string(getpid());
    const std::string bucket = dir.path().substr(1);
    auto worker = [&](int id) {
        return std::make_unique<zktest::Spawned>(std::vector<std::string>{
            ZK_DATASET_WORKER, dir / "run/", cfg, uuid, std::to_string(id), "2", bucket, "share", "20000"});
    };
    auto w1 = worker(1);  // the client first: it waits for the service
    auto w0 = worker(0);
    ASSERT_TRUE(w0->started() && w1->started());
    EXPECT_EQ(w0->finish(90000), 0) << w0->output() << "\n--- stderr:\n" << w0->errors_tail();
    EXPECT_EQ(w1->finish(90000), 0) << w1->output() << "\n--- stderr:\n" << w1->errors_tail();

    std::map<std::string, size_t> seen;
    for (auto* w : {w0.get(), w1.get()}) {
        std::vector<std::string> objs = w->lines("OBJ ");
        EXPECT_FALSE(objs.empty()) << "each process gets a share:\n" << w->output();
        EXPECT_EQ(w->lines("END " + std::to_string(objs.size())).size(), 1u) << w->output();
        for (const std::string& l : objs) {
            std::istringstream in(l.substr(4));
            std::string key;
            size_t bytes = 0;
            in >> key >> bytes;
            EXPECT_TRUE(seen.emplace(key, bytes).second) << key << " went to both processes";
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(dstest::exists(dir / ("run/" + uuid + ".sock"))) << "the service removed its socket";
}

// A thread that is not a runtime thread yet becomes one at its first call: iterators and
// objects wait with runtime waits.
TEST_F(LocalOps, PlainThreadIsInitialisedLazily) {
    zktest::Watchdog dog(60);
    write_file(dir / "data/sub/two", "22");
    std::string content, mapped;
    size_t listed = 0;
    bool was_runtime = true, is_runtime = false;
    std::thread t([&] {
        was_runtime = zelkor::current_thread() != nullptr;
        std::unique_ptr<IDataObjectIterator> it(ds_->list(bucket_, "data"));
        is_runtime = zelkor::current_thread() != nullptr;
        if (it) listed = keys_of(it.get()).size();
        std::unique_ptr<IDataObject> obj(ds_->open_ro(bucket_, "data/obj", 0, 0, ""));
        content = read_all(obj.get());
        std::unique_ptr<IDataObject> mm(ds_->open_ro(bucket_, "data/obj", 14, 1, ""));
        mapped = read_all(mm.get());
    });
    t.join();
    EXPECT_FALSE(was_runtime);
    EXPECT_TRUE(is_runtime);
    EXPECT_EQ(listed, 2u);
    EXPECT_EQ(content, "hello, dataset");
    EXPECT_EQ(mapped, "hello, dataset");
}

TEST(FastListParams, AdjustedInPlace) {
    struct Row {
        int lc, lw, want_lc, want_lw;
    };
    const std::vector<Row> rows = {
        {10, 4, 12, 4},   // rounded up to a multiple of the workers
        {16, 1, 16, 1},   {0, 2, 16, 2},  // below 1: the default, then a multiple
        {2, 8, 8, 8},     // raised to the worker count
        {5000, 3, 1026, 3},  // clamped to 1024, then rounded up
        {10, 0, 10, 1},   // a worker count below 1 ends the adjustment
        {10, 64, 32, 32},
    };
    for (const Row& r : rows) {
        int lc = r.lc, lw = r.lw;
        check_fast_list_param(&lc, &lw);
        EXPECT_EQ(lc, r.want_lc) << r.lc << "/" << r.lw;
        EXPECT_EQ(lw, r.want_lw) << r.lc << "/" << r.lw;
    }
}

TEST(SplitBucketKey, Table) {
    struct Row {
        std::string uri, bucket, key;
    };
    const std::vector<Row> rows = {
        {"zeb://b/dir/obj", "b", "dir/obj"},
        {"zeb://b/", "b", ""},
        {"zeb://b", "b", ""},  // the bucket alone, as every object path names it
        {"zeb://", "", ""},
        {"zeb://b//k", "b", "/k"},
        // No bucket: the key's first component is not taken for one.
        {"zeb:///k/o0", "", ""},
        {"zeb:////k", "", ""},
    };
    for (const Row& r : rows) {
        auto [b, k] = split_bucket_key(r.uri);
        EXPECT_EQ(b, r.bucket) << r.uri;
        EXPECT_EQ(k, r.key) << r.uri;
    }
    EXPECT_THROW(split_bucket_key("zeb:"), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Fork

TEST_F(DataSetTest, ChildResetsInOrderAndStillReads) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    ZK_SKIP_FORK_WITH_ALLOCATING_THREADS();  // the dataset's idle runtime threads allocate as they sleep
    zktest::Watchdog dog(60);
    write_file(dir / "data/obj", "forked read");
    auto* provider = new UntouchedProvider();
    std::string err;
    std::unique_ptr<DataSet> ds(new_zeb_dataset("", provider, config(), "u1", 0, 1, &err, ""));
    ASSERT_NE(ds, nullptr) << err;
    ASSERT_EQ(ds->init_global_resources(), 0);
    const std::string bucket = dir.path().substr(1);
    g_uris = {{"/" + bucket + "/data/obj", 0, ""}};

    LogCapture log(zelkor::LOG_LEVEL_INFO);
    int status = zktest::fork_child([&]() -> int {
        // The child handler ran before this: the forwarding file system first, then the dataset.
        std::vector<std::string> lines = log.messages(zelkor::LOG_LEVEL_INFO);
        char handle[64];
        snprintf(handle, sizeof(handle), "[handler=%016lX]",
                 (unsigned long)reinterpret_cast<uintptr_t>(static_cast<ResetHandle*>(ds.get())));
        int called = 0;
        auto index_of = [&](const std::string& piece) {
            for (size_t i = 0; i < lines.size(); i++) {
                if (lines[i].find(piece) != std::string::npos) return int(i);
            }
            return -1;
        };
        // The connector's walk (the runtime's own list logs the same words, without the fields).
        for (const std::string& l : lines) called += l.find("reset all handle called[getpid()=") != std::string::npos;
        if (called != 1) return 1;
        const int fs_reset = index_of("reset ExecForwardFS");
        const int ds_turn = index_of(handle);
        const int ds_reset = index_of("reset dataset global resources");
        if (fs_reset < 0 || ds_turn < fs_reset || ds_reset < ds_turn) return 2;
        if (ds->prefetch_executor != nullptr || ds->prefetch_pool != nullptr) return 3;
        if (provider->resets.load() != 1) return 4;
        {
            std::unique_ptr<IDataObject> obj(ds->open_ro(bucket, "data/obj", 0, 0, ""));
            if (read_all(obj.get()) != "forked read") return 5;
        }
        if (ds->stat(bucket, "data/obj").size != 11) return 6;
        // The next prefetching listing makes new resources in the child.
        std::unique_ptr<IDataObjectIterator> it(ds->list_from_uris(nullptr, &uris_of, true, false));
        if (!it) return 7;
        IDataObject* got = it->next();
        if (!got || read_all(got) != "forked read") return 8;
        delete got;
        it.reset();
        ds.reset();  // tears the child's own threads down
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The parent's dataset is untouched.
    std::unique_ptr<IDataObject> obj(ds->open_ro(bucket, "data/obj", 0, 0, ""));
    EXPECT_EQ(read_all(obj.get()), "forked read");
}

}  // namespace

}  // namespace dataset_test
