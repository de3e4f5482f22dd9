#pragma once

// Helpers of the dataset tests: a scratch directory per test (configuration, run directory, logs
// and data all inside it, nothing under /var or /etc), configuration files written from JSON
// members, and a local dataset made from them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "connector/dataset/dataset.h"
#include "runtime/common/ylog.h"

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
