/*
 * Pins down how ParseJSON loads a file into a document: which texts it takes, and how it refuses
 * the rest by returning false, setting errno and logging a single line that names the path. The
 * fixture gives each test a temporary directory to write its input into. The tables run one case
 * per row, and where the log matters a LogCapture is set up before the call so that it holds only
 * that call's lines.
 */
#include "connector/common/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace config_test {

namespace {

using zktest::LogCapture;

class ParseJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zk-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // If SetUp failed, dir_ is empty and the command removes nothing. The negation before the void
    // cast quiets the unused-result warning.
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed to the parser.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string dir_;
};

// A document class whose type test fails and counts its calls.
struct CountingConfig : ConfigUtils::Config {
    int checks = 0;
    bool CheckTypes() override {
        checks++;
        return false;
    }
};

TEST_F(ParseJsonTest, AcceptsOneRootValueOfAnyTypeWithWhiteSpaceAround) {
    struct Case {
        const char* why;
        const char* text;
        rapidjson::Type type;
    } cases[] = {
        {"object", "{\"logLevel\": 1}", rapidjson::kObjectType},
        {"array root", "[1, 2]", rapidjson::kArrayType},
        {"scalar root", "42", rapidjson::kNumberType},
        {"string root", "\"x\"", rapidjson::kStringType},
        {"all four white-space bytes around the root", " \t\r\n{}\r\n\t ", rapidjson::kObjectType},
        {"a root ending exactly at the end of the file", "[1]", rapidjson::kArrayType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ConfigUtils::Config doc;
        // Fatal on failure, since the type of a document that did not load says nothing.
        ASSERT_TRUE(ParseJSON(write("ok.json", c.text).c_str(), doc));
        EXPECT_EQ(doc.GetType(), c.type);
    }
}

TEST_F(ParseJsonTest, RefusesWhatIsNotStandardJson) {
    struct Case {
        const char* why;
        // A std::string with an explicit length keeps bytes after a NUL: the 7 in the junk case
        // covers two braces, the NUL and four letters. A plain C string would end at the braces
        // and be valid JSON.
        std::optional<std::string> text;  // nullopt: no file at all
        const char* line;
        int err;
    } cases[] = {
        {"missing file", std::nullopt, "error open json file: ", ENOENT},
        {"empty file", "", "error parse json: ", EINVAL},
        {"white space only", "  \n", "error parse json: ", EINVAL},
        {"trailing comma", "{\"a\": 1,}", "error parse json: ", EINVAL},
        {"two root values", "{} {}", "error parse json: ", EINVAL},
        {"a comment", "{} // note", "error parse json: ", EINVAL},
        {"NaN", "{\"a\": NaN}", "error parse json: ", EINVAL},
        {"cut short", "{\"a\": [1, 2", "error parse json: ", EINVAL},
        {"a NUL and junk after the root", std::string("{}\0junk", 7), "error parse json: ", EINVAL},
        {"a NUL alone after the root", std::string("{}\0", 3), "error parse json: ", EINVAL},
        {"a NUL inside white space after the root", std::string("{} \0 ", 5), "error parse json: ", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = c.text ? write("bad.json", *c.text) : dir_ + "/absent.json";
        LogCapture log;
        ConfigUtils::Config doc;
        // Cleared so that a value left by an earlier call or case cannot satisfy the check below.
        errno = 0;
        EXPECT_FALSE(ParseJSON(path.c_str(), doc));
        EXPECT_EQ(errno, c.err);
        ASSERT_EQ(log.lines().size(), 1u);
        // The line names the file and shows the errno of the failure.
        std::string want = std::string(c.line) + path + " errno=" + std::to_string(c.err) + "(";
        // The search allows for a prefix on the log line. The trailing parenthesis in the wanted
        // text ends the number, so errno=2( for a missing file cannot match errno=22(.
        EXPECT_NE(log.lines()[0].find(want), std::string::npos) << log.lines()[0];
        ::unlink(path.c_str());
    }
}

// A directory opens for reading, but reading it fails: that must not read as an empty or
// complete document.
TEST_F(ParseJsonTest, ReadErrorIsAFailureWithItsErrno) {
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    LogCapture log;
    ConfigUtils::Config doc;
    EXPECT_FALSE(ParseJSON(sub.c_str(), doc));
    EXPECT_EQ(errno, EISDIR);
    ASSERT_EQ(log.lines().size(), 1u);
    // The "parse" wording shows that the open succeeded and the failure came from reading; 21 is
    // EISDIR on Linux.
    EXPECT_NE(log.lines()[0].find("error parse json: " + sub + " errno=21("), std::string::npos) << log.lines()[0];
}

// The text is read through a 64 KiB buffer: a longer document must come through whole.
TEST_F(ParseJsonTest, ReadsFilesLongerThanItsBuffer) {
    // This length spans more than four buffers of 65,536 bytes. The single 'y' falls in the third,
    // so chunks that were swapped or repeated would show even if the total length came out right.
    std::string big(300000, 'x');
    big[150000] = 'y';
    ConfigUtils::Config doc;
    ASSERT_TRUE(ParseJSON(write("big.json", "{\"pad\": \"" + big + "\", \"last\": 7}").c_str(), doc));
    ASSERT_TRUE(doc["pad"].IsString());
    EXPECT_EQ(std::string(doc["pad"].GetString(), doc["pad"].GetStringLength()), big);
    EXPECT_EQ(doc["last"].GetInt(), 7);
}

// Deep nesting must not exhaust the stack (these files are read on coroutine stacks): the parse
// keeps its state on the heap, and a document nested deeper than 128 levels, which every later
// reader would walk recursively, is refused.
TEST_F(ParseJsonTest, DeepNestingIsRefusedWithoutOverflowingTheStack) {
    // Repeats the opening and closing text around the inner part: depth 2 with brackets and
    // nothing inside gives [[]].
    auto nested = [](size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
        std::string text;
        for (size_t i = 0; i < depth; i++) text += open;
        text += inner;
        for (size_t i = 0; i < depth; i++) text += close;
        return text;
    };
    // A scalar counts as a level of its own: 127 objects around a 1 make 128 levels and pass,
    // while 128 objects around it make 129 and fail. In the section case two objects plus 127
    // arrays also reach 129, so the limit counts from the root.
    struct Case {
        const char* why;
        std::string text;
        bool ok;
    } cases[] = {
        {"arrays at the limit", nested(128, "[", "", "]"), true},
        {"objects around a scalar at the limit", nested(127, "{\"a\":", "1", "}"), true},
        {"arrays one past the limit", nested(129, "[", "", "]"), false},
        {"objects around a scalar one past the limit", nested(128, "{\"a\":", "1", "}"), false},
        {"deep inside a section", "{\"datasetConfig\":{\"x\":" + nested(127, "[", "", "]") + "}}", false},
        {"200,000 deep", nested(200000, "[", "", "]"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = write("deep.json", c.text);
        LogCapture log;
        ConfigUtils::Config doc;
        errno = 0;
        EXPECT_EQ(ParseJSON(path.c_str(), doc), c.ok);
        if (c.ok) {
            EXPECT_TRUE(doc.IsArray() || doc.IsObject());
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        EXPECT_EQ(errno, EINVAL);
        ASSERT_EQ(log.lines().size(), 1u);
        // The extra words between path and errno set this refusal apart from an ordinary syntax
        // error, so a text rejected for another reason would not pass. 22 is EINVAL.
        EXPECT_NE(log.lines()[0].find("error parse json: " + path + " nests deeper than 128 levels errno=22("),
                  std::string::npos)
            << log.lines()[0];
    }
}

// The type test is the caller's step, after loading.
TEST_F(ParseJsonTest, LeavesTheTypeTestToTheCaller) {
    CountingConfig doc;
    ASSERT_TRUE(ParseJSON(write("t.json", "{\"a\": 1}").c_str(), doc));
    // The count is read before the test calls CheckTypes itself, so zero proves that loading never
    // did. The direct call then shows that the override does fail, while the base class accepts.
    EXPECT_EQ(doc.checks, 0);
    EXPECT_FALSE(doc.CheckTypes());
    ConfigUtils::Config base;
    EXPECT_TRUE(base.CheckTypes());
}

}  // namespace

}  // namespace config_test
