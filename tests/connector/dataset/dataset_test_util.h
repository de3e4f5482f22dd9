#pragma once

// Helpers of the dataset tests: a scratch directory per test (configuration, run directory, logs
// and data all inside it, nothing under /var or /etc), configuration files written from JSON
// members, and a local dataset made from them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "connector/dataset/dataset.h"
#include "connector/iterators/iterator.h"
#include "runtime/fs/data-object.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread.h"

namespace dstest {

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/zk-ds-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reads the whole object through readinto: the bytes, or "<failed errno>".
inline std::string read_all(IDataObject* obj) {
    std::string out;
    char buf[65536];
    for (;;) {
        int64_t n = obj->readinto(buf, sizeof(buf));
        if (n < 0) return "<failed " + std::to_string(errno) + ">";
        if (n == 0) return out;
        out.append(buf, size_t(n));
    }
}

// Drains an iterator: the keys of its objects.
inline std::set<std::string> keys_of(IDataObjectIterator* it) {
    std::set<std::string> keys;
    while (IDataObject* obj = it->next()) {
        keys.insert(obj->key);
        delete obj;
    }
    return keys;
}

// A dataset makes the creating thread a runtime thread for the life of the process, with pooled
// coroutine stacks; a test gives both back, so that every test starts from a plain thread. A
// stack left in this thread's pool at exit keeps its inaccessible guard page, which the leak
// checker of the sanitizer tree would fault on while scanning it. The default hooks come back
// too, for the tests of other layers in this program.
inline void leave_runtime() {
    if (zelkor::current_thread() != nullptr) zelkor::fini();
    zelkor::pooled_stack_trim(0);
    zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::default_zelkor_thread_stack_alloc, nullptr,
                                              zelkor::default_zelkor_thread_stack_dealloc);
}

// Parts of a configuration file; empty members are left out.
struct ConfigParts {
    std::string log_path;        // the JSON value as written, e.g. "\"\"" or "\"/tmp/x/\""
    std::string audit_path;      // likewise
    std::string dataset;         // members of "datasetConfig"
    std::string checkpoint;      // members of "checkpointConfig"
    std::string top;             // further top-level members
};

inline std::string config_text(const ConfigParts& p) {
    std::string s = "{";
    auto add = [&](const std::string& member) {
        if (s.size() > 1) s += ",";
        s += member;
    };
    if (!p.log_path.empty()) add("\"logPath\":" + p.log_path);
    if (!p.audit_path.empty()) add("\"auditPath\":" + p.audit_path);
    add("\"datasetConfig\":{" + p.dataset + "}");
    add("\"checkpointConfig\":{" + p.checkpoint + "}");
    if (!p.top.empty()) add(p.top);
    return s + "}";
}

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// remove, open_wo and stat of bucket/key each refuse it with EINVAL: it names no object.
inline void expect_object_calls_refused(DataSet& ds, const std::string& bucket, const std::string& key) {
    errno = 0;
    EXPECT_EQ(ds.remove(bucket, key), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ds.open_wo(bucket, key), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ds.stat(bucket, key).size, -1);
    EXPECT_EQ(errno, EINVAL);
}

// The base of every dataset test: the run directory and the logs in the scratch directory, the
// main log level restored afterwards. The main log stays on the test's output (an empty
// logPath) unless a test names a file.
class DatasetTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        saved_main_ = zelkor::main_log_channel;
        saved_audit_ = zelkor::audit_log_channel;
        set_connector_run_dir_for_test(dir / "run/");
    }
    void TearDown() override {
        leave_runtime();
        zelkor::main_log_channel = saved_main_;
        zelkor::audit_log_channel = saved_audit_;
        set_connector_run_dir_for_test("");
    }

    // A configuration file with the main log on the current output and the audit log in the
    // scratch directory, unless `p` says otherwise.
    std::string config(ConfigParts p = {}, const std::string& name = "config.json") {
        if (p.log_path.empty()) p.log_path = "\"\"";
        if (p.audit_path.empty()) p.audit_path = quoted(dir / "audit/");
        std::string path = dir / name;
        write_file(path, config_text(p));
        return path;
    }

    DataSet* local(const std::string& config_path, int32_t id = 0, int32_t total = 1, const std::string& uuid = "u1") {
        std::string err = "untouched";
        DataSet* ds = new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), config_path, uuid, id, total,
                                      &err, "");
        EXPECT_NE(ds, nullptr) << err << " errno " << errno;
        EXPECT_EQ(err, "");
        return ds;
    }

    ScratchDir dir;
    zelkor::LogChannel saved_main_{};
    zelkor::LogChannel saved_audit_{};
};

}  // namespace dstest
