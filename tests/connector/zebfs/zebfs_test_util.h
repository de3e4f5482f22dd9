#pragma once

// The object-store tests' fixture: the runtime on the test's thread, the project's fake object
// store (one per suite), a file system for "http://zeb-r1<suffix>:<port>" whose bucket host
// resolves to 127.0.0.1 through the resolver's static table, and one helper that sends a request
// the way every request maker of the client does.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/auth/authorization.h"
#include "connector/auth/credential-provider.h"
#include "connector/zebfs/request.h"
#include "connector/zebfs/zebfs.h"
#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "runtime/net/http/client.h"
#include "runtime/net/resolver-testing.h"
#include "tests/connector/auth/auth_test_util.h"
#include "tests/runtime/net/net_fixture.h"
#include "tests/support/fake_store.h"

namespace zebtest {

inline const std::string SUFFIX = ZK_ZEB_DOMAIN_SUFFIX;
inline const std::string ENDPOINT_HOST = "zeb-r1" + SUFFIX;
inline const std::string BUCKET = "bkt";
inline const std::string KEY_ID = "AKTEST0001";
inline const std::string SECRET = "test-secret/+=";
inline const std::string TOKEN = "token-abc.123";

// Credentials held in memory; usable on any thread.
using MemoryProvider = authtest::FixedProvider;

struct Outcome {
    int rc = 0;
    int err = 0;
    int status = 0;
    std::string body;
};

// The steps of a request maker: URL, query, Operation in this frame, signed headers, signature,
// unsigned headers, do_onstack_call, reply body.
inline Outcome exchange(FileSystem::ZebFSV2* fs, zelkor::net::http::Verb verb, const std::string& key,
                        const FileSystem::QueryMap* query = nullptr,
                        const std::vector<std::pair<std::string, std::string>>& signed_headers = {},
                        const std::vector<std::pair<std::string, std::string>>& unsigned_headers = {},
                        const std::function<void(zelkor::net::http::Operation&)>& tweak = {},
                        const std::string& bucket = BUCKET) {
    Outcome out;
    FileSystem::ZebUrl url(fs->endpoint, bucket, key);
    FileSystem::UrlText u = FileSystem::make_request_url(url, query);
    zelkor::net::http::OperationOnStack<> op(fs->client, verb, u.view());
    for (auto& [n, v] : signed_headers) op.req.headers.insert(n, v);
    if (FileSystem::sign_request(op.req, url, fs->signer, query, false, "") < 0) {
        out.rc = -1;
        out.err = zelkor::get_errno();
        return out;
    }
    for (auto& [n, v] : unsigned_headers) op.req.headers.insert(n, v);
    if (tweak) tweak(op);
    out.rc = FileSystem::do_onstack_call(op);
    out.err = zelkor::get_errno();
    out.status = op.status_code;
    if (out.rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = op.resp.read(buf, sizeof(buf))) > 0) out.body.append(buf, size_t(n));
    }
    return out;
}

class ZebfsTest : public zknet::NetTest {
protected:
    static void SetUpTestSuite() {
        fake = new zktest::FakeStore;
        if (!fake->start({"", "", SUFFIX})) return;
        fake->add_key(KEY_ID, SECRET, TOKEN);
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        if (!fake->running()) GTEST_SKIP() << "the fake object store did not start: " << fake->error();
        zknet::NetTest::SetUp();
        ASSERT_TRUE(fake->clear_faults()) << fake->error();
        ASSERT_TRUE(fake->clear_journal()) << fake->error();
        ASSERT_TRUE(fake->set_options("\"anonymous\": false, \"chunked_replies\": false")) << fake->error();
        zelkor::net::for_tests::set_static_host(BUCKET + "." + ENDPOINT_HOST, zelkor::net::IPAddr("127.0.0.1"));
        saved_delays_ = FileSystem::retry_delays();
        // Short back-off: the table's timing is checked by its log lines and one timed case.
        FileSystem::set_retry_delays({1000, 2000});
        provider_ = std::make_unique<MemoryProvider>(KEY_ID, SECRET, TOKEN);
    }
    void TearDown() override {
        fs_.reset();
        FileSystem::set_retry_delays(saved_delays_);
        zelkor::net::for_tests::clear_static_hosts();
        if (fake && fake->running()) zknet::NetTest::TearDown();
    }

    std::string endpoint(const std::string& scheme = "http://") const {
        return scheme + ENDPOINT_HOST + ":" + std::to_string(fake->port());
    }

    // A file system over the fake, made the way the dataset layer makes one (the region given:
    // an endpoint with a port names none).
    FileSystem::ZebFSV2* make_fs(CredentialProvider* p = nullptr, const std::string& scheme = "http://") {
        ZebFSOptions o;
        o.region = "r1";
        fs_.reset(new_zebfs_v2(endpoint(scheme).c_str(), p ? p : provider_.get(), o));
        if (fs_) fs_->client->backoff_step_us = 1000;  // the HTTP client's own retries
        return fs_.get();
    }

    // A file system for the endpoint `text`, region r1, with `mirrors`: what init makes of them,
    // null with errno when it refuses them.
    std::unique_ptr<FileSystem::ZebFSV2> made_from(const std::string& text, std::vector<ZebMirrorOption> mirrors = {}) {
        ZebFSOptions o;
        o.region = "r1";
        o.mirrors = std::move(mirrors);
        return std::unique_ptr<FileSystem::ZebFSV2>(new_zebfs_v2(text.c_str(), provider_.get(), o));
    }

    std::vector<zktest::JournalEntry> journal() { return fake->journal(); }

    static zktest::FakeStore* fake;
    std::unique_ptr<MemoryProvider> provider_;
    std::unique_ptr<FileSystem::ZebFSV2> fs_;
    FileSystem::RetryDelays saved_delays_;
};

inline zktest::FakeStore* ZebfsTest::fake = nullptr;

// The path of `key` in the test bucket, as the dataset layer names objects.
inline std::string obj_path(const std::string& key, const std::string& bucket = BUCKET) {
    return "/" + bucket + "/" + key;
}

// n bytes that differ from one offset to the next, so that a shifted or stale byte shows.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        s[i] = char(x >> 16);
    }
    return s;
}

// The requests of a journal with `method` (all when empty), optionally only those whose Host
// starts with `host`.
inline std::vector<zktest::JournalEntry> requests(const std::vector<zktest::JournalEntry>& j,
                                                  const std::string& method = "", const std::string& host = "") {
    std::vector<zktest::JournalEntry> out;
    for (const auto& e : j) {
        if (!method.empty() && e.method != method) continue;
        if (!host.empty() && e.host.compare(0, host.size(), host) != 0) continue;
        out.push_back(e);
    }
    return out;
}

// A wall clock the tests move by hand (seconds), for the statistics line and the mirror reset.
struct ManualWallClock {
    static inline std::atomic<time_t> now{0};
    static time_t read() { return now.load(); }
    // Far ahead of the real clock and of every earlier manual clock: the process-wide "last
    // printed" second may hold either.
    ManualWallClock() {
        static time_t next_start = time(nullptr) + 10000000;
        now = next_start;
        next_start += 100000000;
        FileSystem::set_wall_clock(&read);
    }
    ~ManualWallClock() { FileSystem::set_wall_clock(nullptr); }
    void advance(time_t s) { now += s; }
};

}  // namespace zebtest
