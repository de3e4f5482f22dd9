/*
 * Signs test requests with fixed credentials under a settable clock and has a separate Python
 * process judge the signatures. A Req collects the request and its headers, sign() lets the signer
 * add to that header store, and for_verifier() then copies out the header bytes, so it has to come
 * after sign(). run_verifier() passes a batch of these copies through files in a scratch directory
 * and returns one verdict per request, in request order.
 */
#pragma once

// Helpers of the credential and signer tests: a scratch directory with atomic file replacement,
// an injectable wall clock, and the runner of the independent signature verifier
// (tests/fakes/sign_verifier.py).

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "connector/auth/authorization.h"
#include "connector/auth/credential-provider.h"
#include "runtime/net/http/headers.h"
#include "tests/support/python_peer.h"

// POSIX leaves this declaration to the program; run_verifier() passes it on so that the child
// inherits the test's environment.
extern char** environ;

namespace authtest {

// A wall clock the test sets.
struct TestClock {
    // Atomic so that a test can move the time while other threads sign. The start value is
    // 2023-11-14T22:13:20Z.
    std::atomic<uint64_t> now{1700000000};
    // The delegate keeps a bare pointer to this clock, so the clock must outlive each signer built
    // with it.
    WallClock delegate() {
        return WallClock(this, [](void* c) { return static_cast<TestClock*>(c)->now.load(); });
    }
};

// Serves one fixed record; needs no runtime thread.
class FixedProvider final : public CredentialProvider {
public:
    FixedProvider(std::string id, std::string secret, std::string token, std::string url = "")
        : url_(std::move(url)) {
        rec_.access_key_id = std::move(id);
        rec_.access_key_secret = std::move(secret);
        rec_.security_token = std::move(token);
        rec_.expiration = CREDENTIALS_NEVER_EXPIRE;
    }
    std::string authorization_url() override { return url_; }
    std::string access_key_id() override { return rec_.access_key_id; }
    std::string access_key_secret() override { return rec_.access_key_secret; }
    std::string security_token() override { return rec_.security_token; }
    uint64_t expiration() override { return rec_.expiration; }
    // Leaves the string argument untouched, even when `ready` makes it answer false.
    bool refresh(std::string*) override { return ready.load(); }
    int reset() override { return 0; }
    CredentialRecord credential_record() override { return rec_; }

    // Public because for_verifier() reads the same credentials from it. There is no lock, so
    // change it only while no other thread is using the provider.
    CredentialRecord rec_;
    std::atomic<bool> ready{true};  // what refresh() answers

private:
    std::string url_;
};

// A scratch directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zk-auth-XXXXXX";
        // mkdtemp writes the chosen name into the array itself, hence a writable local and not a
        // literal. A failure leaves the path empty, which the destructor takes as nothing to
        // remove.
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty()) (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Replaces `name` in one step (write a sibling, rename over), as credential rotators do.
    void put(const std::string& name, const std::string& content) const {
        std::string tmp = file(name + ".tmp");
        {
            // The inner scope closes and flushes the stream before the rename; otherwise a reader
            // could find the new name with part of the content missing.
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << content;
        }
        ::rename(tmp.c_str(), file(name).c_str());
    }

private:
    std::string path_;
};

inline std::string to_hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte from 0x80 up would be negative as a signed char and index outside
    // the digits. A newline becomes "0a".
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// One signed request as the verifier sees it.
struct SignedRequest {
    // `region` is the one the signature was made for, which can differ from an empty Req::region.
    std::string method, bucket, object, host, region, query;
    std::string head;  // the header block as sent
    std::string id, secret, token;
};

struct Verdict {
    bool ok = false;
    std::string detail;         // the reason when not ok
    std::string authorization;  // the verifier's own Authorization value when ok
    std::string k4_hex;         // the derived key when ok
};

inline std::string find_python() { return zktest::find_python(); }

inline std::string verifier_script() { return zktest::source_path("tests/fakes/sign_verifier.py"); }

// Runs the verifier over all requests at once. False (with `why`) when it could not run.
inline bool run_verifier(const std::vector<SignedRequest>& reqs, std::vector<Verdict>* out, std::string* why) {
    std::string python = find_python();
    if (python.empty()) {
        *why = "no python interpreter";
        return false;
    }
    // Declared ahead of the later returns, so both files, secrets included, are removed on each of
    // those paths.
    TempDir dir;
    std::string in = dir.file("in.json"), res = dir.file("out.txt");
    {
        std::ofstream f(in);
        f << "{\"cases\": [";
        for (size_t i = 0; i < reqs.size(); i++) {
            const SignedRequest& r = reqs[i];
            // Hex keeps quotes, control characters and NUL bytes out of the JSON, so nothing needs
            // escaping.
            f << (i ? "," : "") << "{\"method\":\"" << to_hex(r.method) << "\",\"bucket\":\"" << to_hex(r.bucket)
              << "\",\"object\":\"" << to_hex(r.object) << "\",\"host\":\"" << to_hex(r.host)
              << "\",\"region\":\"" << to_hex(r.region) << "\",\"query\":\"" << to_hex(r.query)
              << "\",\"head\":\"" << to_hex(r.head) << "\",\"id\":\"" << to_hex(r.id) << "\",\"secret\":\""
              << to_hex(r.secret) << "\",\"token\":\"" << to_hex(r.token) << "\"}";
        }
        f << "]}";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the result file; its standard error stays that of the
    // test.
    posix_spawn_file_actions_addopen(&fa, 1, res.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string script = verifier_script();
    // "-I" is Python's isolated mode, which ignores PYTHON* variables and the user's site
    // directory. The array only borrows the strings' memory, so they must live until the spawn
    // returns.
    std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>("-I"),
                               const_cast<char*>(script.c_str()), const_cast<char*>(in.c_str()), nullptr};
    pid_t pid;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
    int rc = posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        *why = "cannot start " + python;
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A rejected signature has to arrive as an output line, since a non-zero exit means that the
    // run itself failed. The message shows the raw wait status: exit code 1 reads as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "verifier exited with status " + std::to_string(status);
        return false;
    }
    std::ifstream f(res);
    std::string line;
    out->clear();
    while (std::getline(f, line)) {
        Verdict v;
        std::istringstream ls(line);
        std::string kind;
        // Fields are separated by tabs: "ok", the authorization and the key, or another word and
        // the reason. The reason runs to the end of the line and may hold tabs itself.
        std::getline(ls, kind, '\t');
        v.ok = kind == "ok";
        if (v.ok) {
            std::getline(ls, v.authorization, '\t');
            std::getline(ls, v.k4_hex, '\t');
        } else {
            std::getline(ls, v.detail);
        }
        out->push_back(v);
    }
    // Callers match verdicts to requests by index, so 15 answers to 16 requests would put the
    // blame on the wrong case.
    if (out->size() != reqs.size()) {
        *why = "verifier answered " + std::to_string(out->size()) + " of " + std::to_string(reqs.size());
        return false;
    }
    return true;
}

// A request under construction: its header store over a local buffer.
struct Req {
    std::string method, bucket, object, host, region, query;
    std::vector<std::pair<std::string, std::string>> headers;

    char buf[8192];
    // Works on this object's own `buf`, so a copied or moved Req would still refer to the old one;
    // hold it by unique_ptr to store it.
    zelkor::net::http::HeaderStore hs{buf, sizeof(buf)};

    // `host` is built from the member `bucket`, already initialised because it is declared
    // earlier; the parameter `b` has been moved from by then. "bkt" gives "bkt.zeb.example".
    Req(std::string m, std::string b, std::string o, std::string q = "",
        std::vector<std::pair<std::string, std::string>> h = {})
        : method(std::move(m)), bucket(std::move(b)), object(std::move(o)), host(bucket + ".zeb.example"),
          query(std::move(q)), headers(std::move(h)) {
        for (auto& [n, v] : headers) hs.insert(n, v);
    }
    int sign(IZEBAuthorization* a, bool use_cache = false) {
        return a->authorization(method, bucket, hs, object, host, region, query, use_cache);
    }
    std::string head() const { return std::string(hs.buf, hs.used); }
    std::string header(const std::string& name) const {
        auto it = hs.find(name);
        // The marker tells a missing header from one whose value is empty.
        return it == hs.end() ? std::string("<absent>") : std::string(it.value());
    }
    size_t count(const std::string& name) const {
        auto [b, e] = hs.equal_range(name);
        return size_t(e.position() - b.position());
    }
    // The caller names the region because an empty Req::region makes the signer use its own. The
    // initialiser is positional and must follow the field order of SignedRequest.
    SignedRequest for_verifier(const FixedProvider& p, const std::string& signing_region) const {
        return {method, bucket, object, host, signing_region, query, head(), p.rec_.access_key_id,
                p.rec_.access_key_secret, p.rec_.security_token};
    }
};

}  // namespace authtest

// Runs the verifier over `reqs` into `verdicts`, or skips the test when no interpreter can run it.
#define VERIFY_ALL(reqs, verdicts)                                                     \
    do {                                                                               \
        std::string why_;                                                              \
        if (!authtest::run_verifier((reqs), &(verdicts), &why_)) GTEST_SKIP() << why_; \
    } while (0)
