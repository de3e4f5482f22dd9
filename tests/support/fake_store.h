#pragma once

// The project's fake object store (tests/fakes/zeb_fake_store.py) as a C++ test fixture.
//
// start() runs the fake as a child process under CPython 3.10 on 127.0.0.1 and waits for its
// ports; the object's destruction (or stop()) ends it. The fake also ends by itself when this
// process goes away: it watches its standard input, a pipe whose other end only this process
// holds, and this process's id. Controls travel over the fake's control port, one JSON object per
// line; every control call blocks the calling OS thread briefly and answers false (with error())
// when the fake refused or could not be reached.
//
// What the fake does with each request and control is described at the top of the script.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zktest {

struct FakeStoreOptions {
    std::string cert;    // PEM chain file: serve TLS on the data port
    std::string key;     // PEM key file of `cert`
    std::string suffix;  // the public domain suffix regions are read from; empty: the fake's default
};

// One request as the fake received it.
struct JournalEntry {
    int64_t seq = 0;
    double time = 0;  // seconds since the epoch, when the fake read the request
    std::string method, host, target, peer, body_sha256;
    std::string body;         // the request body when the fake kept it (up to 256 KiB)
    bool body_kept = false;
    int64_t body_len = 0;
    int64_t conn = 0;   // the fake's number of the connection it came on
    int status = 0;     // the status answered; -1 when the connection was reset instead
    int fault = -1;     // the index of the fault rule applied; -1 for none
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of `name` (any case); empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// `s` in Base64, as the fake's "body_b64" and "trailing_b64" rule fields take bytes.
std::string base64(std::string_view s);

// A JSON string literal of `s` (quotes included); bytes above 0x7F pass as they are.
std::string json_quote(std::string_view s);

class FakeStore {
public:
    FakeStore() = default;
    ~FakeStore() { stop(); }
    FakeStore(const FakeStore&) = delete;
    FakeStore& operator=(const FakeStore&) = delete;

    bool start(const FakeStoreOptions& options = {});
    void stop();
    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

    bool add_key(const std::string& id, const std::string& secret, const std::string& token = "");
    bool set_region(const std::string& endpoint, const std::string& region);
    // `fields`: JSON members, e.g. "\"anonymous\": true" or "\"chunked_replies\": true".
    bool set_options(const std::string& fields);
    // `mtime`: the object's modification time (its Last-Modified); 0: now.
    bool seed(const std::string& bucket, const std::string& key, std::string_view data, time_t mtime = 0);
    bool remove(const std::string& bucket, const std::string& key);
    // False when the object does not exist (or the fake could not answer).
    bool dump(const std::string& bucket, const std::string& key, std::string* data);
    // Adds a fault rule made of JSON members (see the script's Rule); its index, or -1.
    int add_fault(const std::string& fields);
    bool clear_faults();
    bool set_delete_error(const std::string& bucket, const std::string& key, const std::string& code);
    std::vector<JournalEntry> journal();
    // Every key of `bucket`, in byte order (empty also when the fake could not answer).
    std::vector<std::string> keys(const std::string& bucket);
    // The number of multipart uploads initiated and neither completed nor aborted; -1 on failure.
    int open_uploads();
    bool clear_journal();

    // Sends one control line (a JSON object) and returns the reply line; empty on failure.
    std::string control(const std::string& json);

private:
    bool ok(const std::string& reply);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // the fake ends when this closes
    int control_fd_ = -1;
    uint16_t port_ = 0;
    uint16_t control_port_ = 0;
    std::string error_;
};

}  // namespace zktest
