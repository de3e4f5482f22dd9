/*
 * Runs a real signing server inside the test process and offers the waiting helpers that tests
 * need around it. The constructor starts a thread that builds signer, optional TLS context and
 * server, then publishes port and outcome through atomics before raising the ready flag the
 * constructor polls. From then on the thread only copies the request count and watches the stop
 * flag, which the destructor raises before joining.
 */
#pragma once

// The signing server on a vCPU thread of its own, for the signing-service tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connector/auth/authorization-server.h"
#include "connector/auth/authorization.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/thread/thread.h"
#include "tests/connector/auth/auth_test_util.h"

namespace authtest {

constexpr const char* SERVER_REGION = "cn-north-7";

// Waits (parking the coroutine when called on a vCPU, sleeping otherwise) until pred() holds or
// 5 s pass.
inline bool wait_for(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the clock, so one that holds already succeeds at once, and it
    // gets another test after each sleep before time can run out.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Sleeping the OS thread here would stall every other coroutine on the same vCPU, perhaps
        // the very one that pred() waits for.
        if (zelkor::current_thread()) {
            zelkor::thread_usleep(zelkor::deadline_after(200));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

// Makes the calling OS thread a vCPU with the epoll engine (sockets need one).
inline bool init_runtime_engines() {
    // The static initialiser registers the engine factory once per process, while init() below
    // runs on each call because each thread needs its own runtime.
    static const bool registered = [] {
        zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
        return true;
    }();
    (void)registered;
    return zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) == 0;
}

// The signing server with its own local signer, on a vCPU thread of its own (so that blocking
// peers such as curl can reach it from the test's thread).
class SignerServer {
public:
    struct Options {
        bool tcp = true;
        std::string uds_path;
        std::string filter_bucket;
        std::string cert, key;  // PEM: HTTPS on "localhost"

        static Options unix_only(std::string path) {
            Options o;
            o.tcp = false;
            o.uds_path = std::move(path);
            return o;
        }
        static Options https(std::string c, std::string k) {
            Options o;
            o.cert = std::move(c);
            o.key = std::move(k);
            return o;
        }
        static Options filtered(std::string bucket) {
            Options o;
            o.filter_bucket = std::move(bucket);
            return o;
        }
    };

    // Returns once the thread reports ready or 10 s pass, whether or not the server started, so
    // callers must check ok().
    explicit SignerServer(Options o) : opts_(std::move(o)) {
        th_ = std::thread([this] { run(); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready_.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SignerServer() {
        stop_.store(true);
        if (th_.joinable()) th_.join();
    }

    bool ok() const { return ok_.load(); }
    uint64_t count() const { return count_.load(); }
    uint16_t port() const { return port_.load(); }
    std::string url(const std::string& target = "/sign") const {
        return "http://127.0.0.1:" + std::to_string(port()) + target;
    }

    FixedProvider provider{"AKIDSERVER", "server-secret/+=", "token-xyz"};

private:
    void run() {
        if (!init_runtime_engines()) {
            // Ready is raised with ok_ still false, so the constructor returns at once instead of
            // waiting out its 10 s.
            ready_.store(true);
            return;
        }
        std::unique_ptr<IZEBAuthorization> signer(new_authorization(&provider, SERVER_REGION));
        if (!opts_.filter_bucket.empty()) signer->set_filter(opts_.filter_bucket, "");
        std::unique_ptr<zelkor::net::TLSContext> tls;
        std::unique_ptr<IZEBAuthorizationServer> server(new_authorization_server(signer.get()));
        bool good = true;
        if (opts_.tcp) {
            if (!opts_.cert.empty()) {
                tls.reset(zelkor::net::new_tls_context(opts_.cert.c_str(), opts_.key.c_str(), nullptr));
                // Port 0 lets the kernel pick a free port, which port() reports afterwards.
                good = tls && server->start(zelkor::net::EndPoint(zelkor::net::IPAddr("127.0.0.1"), 0), tls.get()) == 0;
            } else {
                good = server->start(0) == 0;
            }
        }
        if (good && !opts_.uds_path.empty()) good = server->start(std::string_view(opts_.uds_path)) == 0;
        port_.store(server->port());
        ok_.store(good);
        // Must come after port_ and ok_ are stored: whoever sees ready may read both.
        ready_.store(true);
        while (!stop_.load()) {
            // The count is a periodic copy and can lag behind the server, so poll it with
            // wait_for.
            count_.store(server->request_count());
            zelkor::thread_usleep(zelkor::deadline_after(1000));
        }
        // The server goes first because it was given raw pointers to signer and TLS context; the
        // yields let remaining coroutines run before those are freed.
        server.reset();
        for (int i = 0; i < 100; i++) zelkor::thread_yield();
        tls.reset();
        signer.reset();
        zelkor::fini();
    }

    Options opts_;
    std::atomic<bool> ready_{false}, ok_{false}, stop_{false};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint16_t> port_{0};
    std::thread th_;
};

}  // namespace authtest
