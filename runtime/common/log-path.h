#pragma once

// Paths in log lines. A path reaches the log from outside (a configuration, a directory listing,
// a caller) and may hold any byte but NUL. Written raw, a newline in it would end the line early
// and let the rest of the path pass for a line of its own: a forged AUDIT line, or an ERROR a
// reader trusts. LOGGED_PATH(path) writes it with every control byte (below 0x20, and 0x7f) as
// a C escape ("\n", "\r", "\t", else "\x" and two hexadecimal digits) and a backslash as "\\",
// so one statement stays one line and the text maps back to exactly one path. Printable bytes,
// those of UTF-8 sequences included, pass unchanged, so an ordinary path reads as it is.
//
//   LOG_ERROR("failed to open directory: ", LOGGED_PATH(dir), ' ', ERRNO());
//
// Like every string a log line takes, the escaped path goes in whole or not at all when the line
// is nearly full.

#include <string>
#include <string_view>

#include "runtime/common/ylog.h"

namespace zelkor {

struct LoggedPath {
    std::string_view text;
    bool null = false;
};

inline LoggedPath LOGGED_PATH(std::string_view path) { return {path}; }
inline LoggedPath LOGGED_PATH(const std::string& path) { return {path}; }
// A null path prints as "(null)", as the log prints a null string.
inline LoggedPath LOGGED_PATH(const char* path) {
    return path ? LoggedPath{std::string_view(path)} : LoggedPath{{}, true};
}

// The escaped text, for tests and for callers that keep it.
std::string escape_logged_path(std::string_view path);

namespace log_detail {
// Found by argument-dependent lookup from the log statement's line builder.
void put(Ctx& c, const LoggedPath& p);
}  // namespace log_detail

}  // namespace zelkor
