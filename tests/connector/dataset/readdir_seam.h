#pragma once

// The test binary's readdir stands in front of the C library's (utils_test.cpp): a test can run
// code right after an entry was read, when the walker has taken its type but not yet opened it,
// to swap the entry for something else exactly there.

#include <functional>

namespace zktest {

// Called with the name of every entry readdir returns, while set. Tests set and clear it.
extern std::function<void(const char* name)> after_readdir;

}  // namespace zktest
