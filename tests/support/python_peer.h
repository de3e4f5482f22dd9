#pragma once

// Where tests find the Python interpreter and the repository's own scripts (tests/fakes/).

#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zktest {

// CPython 3.10 where installed, else the system's python3; empty when neither exists.
inline std::string find_python() {
    glob_t g;
    std::string found;
    if (glob("/root/.pyenv/versions/3.10.*/bin/python3.10", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        found = g.gl_pathv[0];
    }
    globfree(&g);
    if (found.empty() && access("/usr/bin/python3", X_OK) == 0) found = "/usr/bin/python3";
    return found;
}

// A file of the source tree: ZK_SOURCE_DIR under CTest, else the tree the test was built from.
inline std::string source_path(const std::string& relative) {
    const char* env = getenv("ZK_SOURCE_DIR");
#ifdef ZK_TEST_SOURCE_DIR
    std::string root = env && *env ? env : ZK_TEST_SOURCE_DIR;
#else
    std::string root = env && *env ? env : ".";
#endif
    return root + "/" + relative;
}

}  // namespace zktest

// Additions for peers that take input files and print their results.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <vector>

extern char** environ;

namespace zktest {

// Hex digits of every byte: texts travel to the peers as hex, whatever bytes they hold.
inline std::string to_hex(std::string_view s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Runs `python -I script args...` with its standard output into `out_path`. The exit status, or
// -1 (with *why) when it could not run or was killed.
inline int run_python(const std::string& script, const std::vector<std::string>& args, const std::string& out_path,
                      std::string* why) {
    std::string python = find_python();
    if (python.empty()) {
        *why = "no python interpreter";
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {python, "-I", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        *why = "cannot start " + python;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        *why = "python ended by a signal";
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace zktest
