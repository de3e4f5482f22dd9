#pragma once

#include <glob.h>
#include <unistd.h>

#include <string>

namespace zktest {

// The interpreter for Python peers and checkers: CPython 3.10 where installed, else the system's
// python3; empty when there is none.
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

}  // namespace zktest
