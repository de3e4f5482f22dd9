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
