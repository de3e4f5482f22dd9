#pragma once

// nginx with one worker serving the directory `<dir>/root` on a free loopback port, as a child
// process of the benchmark (started by start, stopped by stop or the destructor). Its
// configuration, pid file, logs and temporary files live in `dir`. worker_times tells how busy
// the one worker was.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/runtime/net/http/http_fixture.h"

namespace zkbench {

// A sparse file of `bytes` zero bytes at `path`, read once so that every measurement finds its
// pages in the page cache and none pays for making them (the disk is not measured). False on
// failure.
inline bool make_cached_sparse_file(const std::string& path, uint64_t bytes) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(bytes)) == 0;
    ::close(fd);
    if (!ok) return false;
    fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    while (::read(fd, buf.get(), 1 << 20) > 0) {
    }
    ::close(fd);
    return true;
}

class Nginx {
public:
    explicit Nginx(std::string dir) : dir_(std::move(dir)) {}
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    ~Nginx() { stop(); }

    bool start() {
        uint16_t port_probe = 0;
        int fd = zkhttp::listen_loopback(&port_probe);
        ::close(fd);
        port = port_probe;
        std::string conf = dir_ + "/nginx.conf";
        std::ofstream(conf) << "worker_processes 1;\nuser root;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
                            << "/nginx-error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                            << "  sendfile on;\n  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
                            << "  client_body_temp_path " << dir_ << ";\n  proxy_temp_path " << dir_ << ";\n"
                            << "  fastcgi_temp_path " << dir_ << ";\n  uwsgi_temp_path " << dir_ << ";\n"
                            << "  scgi_temp_path " << dir_ << ";\n"
                            << "  server { listen 127.0.0.1:" << port << "; root " << dir_ << "/root; }\n}\n";
        pid_ = fork();
        if (pid_ == 0) {
            int null_fd = ::open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            int c = zkhttp::connect_loopback(port);
            if (c >= 0) {
                ::close(c);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // What the worker has done so far, in seconds: on a CPU, and ready to run but waiting for
    // one. False when it cannot be read. The worker alone serves every request: when the two
    // together come near the wall time of a run, the run went as fast as this peer (on this
    // machine) can serve, whatever the client does.
    bool worker_times(double* on_cpu, double* waiting) const {
        if (pid_ <= 0) return false;
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        long worker = 0;
        if (!(children >> worker) || worker <= 0) return false;
        std::ifstream stat("/proc/" + std::to_string(worker) + "/schedstat");
        unsigned long long run_ns = 0, wait_ns = 0;
        if (!(stat >> run_ns >> wait_ns)) return false;
        *on_cpu = double(run_ns) / 1e9;
        *waiting = double(wait_ns) / 1e9;
        return true;
    }

    uint16_t port = 0;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace zkbench
