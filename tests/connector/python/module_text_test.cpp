// The module's import-time version check and its failure texts, without an interpreter: the
// check runs before the module touches one, so a refused version can be tried only here (the
// Python tests load the module under other interpreters for the end-to-end case).

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "connector/python/pybind.h"
#include "runtime/fs/data-object.h"

namespace module_text_test {

namespace {

TEST(ModuleVersionCheck, Table) {
    const std::string refused = "Python version mismatch: module was compiled for Python 3.10, but the interpreter "
                                "version is incompatible: ";
    struct Case {
        const char* running;
        bool accepted;
        const char* why;
    } cases[] = {
        {"3.10.13 (main, May  9 2026, 07:34:36) [GCC 12.2.0]", true, "a 3.10 release"},
        {"3.10.0rc1 (default)", true, "a pre-release of 3.10: a letter follows"},
        {"3.10", true, "nothing follows"},
        {"3.10+", true, "a non-digit follows"},
        {"3.9.18 (main)", false, "an older minor version"},
        {"3.11.2 (main)", false, "a newer minor version"},
        {"3.100.1 (future)", false, "3.10 followed by a digit is another version"},
        {"3.1", false, "shorter than the version"},
        {"", false, "empty"},
    };
    for (const Case& c : cases) {
        std::string got = zebpy::python_version_mismatch("3.10", c.running);
        if (c.accepted) {
            EXPECT_EQ("", got) << c.why;
        } else {
            EXPECT_EQ(refused + c.running + ".", got) << c.why;
        }
    }
    // The built-for version comes from the headers the module was compiled with.
    EXPECT_EQ(std::string(ZEBPY_STR(PY_MAJOR_VERSION) "." ZEBPY_STR(PY_MINOR_VERSION)), zebpy::BUILT_FOR_PYTHON);
}

TEST(ModuleFailureText, FromObjectOrNumber) {
    IDataObject failed("/b/k", -EIO, "failed to pread [key=/b/k]");
    EXPECT_EQ("read failed, errno=5(Input/output error), msg=failed to pread [key=/b/k]",
              zebpy::object_failure_message("read failed, errno=", failed));
    // An object that records no failure: number 0 and an empty text, whatever its label.
    IDataObject healthy("/b/k", 10, "a label");
    EXPECT_EQ("close failed, errno=0(Success), msg=", zebpy::object_failure_message("close failed, errno=", healthy));
    EXPECT_EQ("open_ro failed, errno=2(No such file or directory), msg=x",
              zebpy::failure_message("open_ro failed, errno=", ENOENT, "x"));
    // A size whose minus is no errno raises EIO, and its text says so (it said errno=0(Success)
    // for -2^63, whose low 32 bits are 0).
    for (int64_t size : {INT64_MIN, -(int64_t(1) << 32), int64_t(-5000)}) {
        SCOPED_TRACE(size);
        IDataObject odd("/b/k", size, "listed");
        zebpy::ObjectFailure f = zebpy::object_failure("read failed, errno=", odd);
        EXPECT_EQ(EIO, f.err);
        EXPECT_STREQ("read failed, errno=5(Input/output error), msg=listed", f.what());
    }
}

}  // namespace

}  // namespace module_text_test
