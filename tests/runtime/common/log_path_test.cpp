#include "runtime/common/log-path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace log_path_test {

namespace {

using zelkor::escape_logged_path;
using zelkor::LOGGED_PATH;
using zktest::LogCapture;

TEST(LoggedPath, EscapeTable) {
    struct Case {
        const char* why;
        std::string in, want;
    } cases[] = {
        {"plain path unchanged", "/data/train/0001.jpg", "/data/train/0001.jpg"},
        {"empty", "", ""},
        {"newline", "a\nb", "a\\nb"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"other control bytes in hexadecimal", std::string("a\x01\x1b", 3) + "[2J", "a\\x01\\x1b[2J"},
        {"a NUL inside a counted path", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"backslash doubled, so an escape in the name is not read as one", "a\\nb", "a\\\\nb"},
        {"UTF-8 and high bytes pass", "d/\xc3\xa9t\xc3\xa9/\xff", "d/\xc3\xa9t\xc3\xa9/\xff"},
        {"blank, quote and bar pass", "a b'\"|[x=1]", "a b'\"|[x=1]"},
        {"escapes at both ends", "\nx\n", "\\nx\\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(escape_logged_path(k.in), k.want);
    }
}

// In a log statement: the escaped text, one line per statement, "(null)" for a null path, and a
// path that does not fit the rest of the line is left out whole (the fields after it still go
// in) rather than cut to name another file.
TEST(LoggedPath, InALogLine) {
    LogCapture log;
    const char* null_path = nullptr;
    LOG_ERROR("open ", LOGGED_PATH("x\ny|ERROR|z"), " done");
    LOG_ERROR("open ", LOGGED_PATH(null_path), " done");
    LOG_ERROR("open ", LOGGED_PATH(std::string("s\tt")), " done");
    std::string huge(zelkor::LogLineBuffer::CAPACITY - 10, 'p');
    huge[5] = '\n';
    LOG_ERROR("open ", LOGGED_PATH(huge), " done");
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"open x\\ny|ERROR|z done", "open (null) done",
                                                       "open s\\tt done", "open  done"}));
    for (const std::string& l : log.lines()) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
}

}  // namespace

}  // namespace log_path_test
