#pragma once

// A scratch directory for a benchmark's files, running a peer program, and timing a CPython snippet by the seconds it prints
// (interpreter start-up left out of the figure).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/python_peer.h"

extern char** environ;

namespace zkbench {

// A new scratch directory "zk-bench-<name>-XXXXXX" in /dev/shm (the page cache, no disk), or in
// /tmp where /dev/shm cannot take it. Aborts when neither can: the caller removes the directory
// at the end, so it must never be a shared one.
inline std::string make_scratch_dir(const std::string& name) {
    for (const char* root : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(root) + "/zk-bench-" + name + "-XXXXXX";
        if (mkdtemp(tmpl.data())) return tmpl;
    }
    abort();
}

// Runs argv with stdout to `out` (or /dev/null); the exit status, -1 when it could not start.
inline int run(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds that a Python snippet printed as its first word; -1 without CPython 3.10 or when the
// snippet failed. Its output passes through a file in `scratch_dir`.
inline double python_seconds(const std::string& code, const std::vector<std::string>& args,
                             const std::string& scratch_dir) {
    std::string py = zktest::find_python();
    if (py.empty()) return -1;
    std::string out = scratch_dir + "/py.out";
    std::vector<std::string> all = {py, "-I", "-c", code};
    all.insert(all.end(), args.begin(), args.end());
    if (run(all, out) != 0) return -1;
    FILE* f = fopen(out.c_str(), "r");
    double s = -1;
    if (f) {
        if (fscanf(f, "%lf", &s) != 1) s = -1;
        fclose(f);
    }
    unlink(out.c_str());
    return s;
}

// The tar benchmarks' reference: CPython's tarfile extracting every regular member of the archive
// argv[1] into memory; prints its seconds and the member count.
inline const char* const PY_TARFILE_EXTRACT = R"(
import sys, tarfile, time
t = time.perf_counter()
n = 0
with tarfile.open(sys.argv[1], "r:") as tar:
    for m in tar:
        if m.isreg():
            data = tar.extractfile(m).read()
            n += 1
print(time.perf_counter() - t, n)
)";

// Times each iteration by what the snippet reports.
inline void time_python(benchmark::State& state, const std::string& code, const std::vector<std::string>& args,
                        const std::string& scratch_dir) {
    for (auto _ : state) {
        double s = python_seconds(code, args, scratch_dir);
        if (s < 0) {
            state.SkipWithError("no CPython 3.10 tarfile");
            break;
        }
        state.SetIterationTime(s);
    }
}

}  // namespace zkbench
