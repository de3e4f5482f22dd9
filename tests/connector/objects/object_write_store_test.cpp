// The write object against the project's fake object store: one part per piece, numbered from
// the piece's offset whatever order the parts finish in, the Complete that publishes them, and
// what a failed part, a failed write and a failed Complete leave on the store (nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/objects/object_write.h"
#include "runtime/io/executor.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/connector/objects/write_fs.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace object_write_store_test {

namespace {

using zebtest::BUCKET;
using zebtest::obj_path;
using zktest::LogCapture;
using zktest::MIB;
using zktest::pattern_bytes;
using zktest::sha256_hex;

using WObj = std::unique_ptr<DataObjectWrite>;

class StoreWriteTest : public zebtest::ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
        threads0 = zktest::count_os_threads();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(zktest::wait_for([&] { return zktest::count_os_threads() == threads0; }, 5000))
                << "threads " << zktest::count_os_threads() << ", were " << threads0;
        }
        ZebfsTest::TearDown();
    }
    WObj make(const std::string& key, uint64_t w, uint64_t u, uint64_t c, uint64_t b) {
        return WObj(new_writable_dataobject(obj_path(key), fs_.get(), w, u, c, b));
    }
    bool stored(const std::string& key, std::string* data) { return fake->dump(BUCKET, key, data); }
    // The part uploads of the journal as (part number, body length, body digest), by part number.
    struct Part {
        int number;
        int64_t len;
        std::string sha;
        int status;
        bool operator==(const Part& o) const {
            return number == o.number && len == o.len && sha == o.sha && status == o.status;
        }
    };
    std::vector<Part> parts() {
        std::vector<Part> out;
        for (const auto& e : journal()) {
            size_t at = e.target.find("partNumber=");
            if (e.method != "PUT" || at == std::string::npos) continue;
            out.push_back({atoi(e.target.c_str() + at + 11), e.body_len, e.body_sha256, e.status});
        }
        std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
        return out;
    }

    int threads0 = 0;
};

// 40 MiB in 16 MiB pieces: parts 1, 2, 3 of 16, 16 and 8 MiB with the bytes of their offsets,
// though part 1 is answered last.
TEST_F(StoreWriteTest, PartsAreNumberedFromTheirOffsets) {
    const std::string input = pattern_bytes(40 * MIB, 21);
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"query\": \"partNumber=1&\", \"delay_ms\": 400"), 0);
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"query\": \"partNumber=2&\", \"delay_ms\": 200"), 0);
    {
        WObj o = make("ckpt", 32 * MIB, 16 * MIB, 4, 64 * MIB);
        ASSERT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
        ASSERT_EQ(o->close(), 0) << o->label;
    }
    std::string got;
    ASSERT_TRUE(stored("ckpt", &got));
    EXPECT_EQ(sha256_hex(got), sha256_hex(input));
    const std::string_view in(input);
    EXPECT_EQ(parts(), (std::vector<Part>{{1, int64_t(16 * MIB), sha256_hex(in.substr(0, 16 * MIB)), 200},
                                          {2, int64_t(16 * MIB), sha256_hex(in.substr(16 * MIB, 16 * MIB)), 200},
                                          {3, int64_t(8 * MIB), sha256_hex(in.substr(32 * MIB)), 200}}));
    // The parts finished out of order: the last one answered is part 1.
    std::vector<zktest::JournalEntry> puts = zebtest::requests(journal(), "PUT");
    ASSERT_EQ(puts.size(), 3u);
    auto complete = zebtest::requests(journal(), "POST");
    ASSERT_EQ(complete.size(), 2u) << "Initiate and Complete";
    EXPECT_NE(complete[1].body.find("<Part><PartNumber>1</PartNumber>"), std::string::npos) << complete[1].body;
    EXPECT_NE(complete[1].body.find("<Part><PartNumber>3</PartNumber>"), std::string::npos) << complete[1].body;
    EXPECT_EQ(fake->open_uploads(), 0);
}

// A part the store refuses fails the upload: writes fail once the ring is full, close fails with
// the part's own errno, the upload is aborted and no object appears.
TEST_F(StoreWriteTest, FailedPartPublishesNothing) {
    struct Row {
        int status;
        int err;
    };
    for (const Row& r : {Row{500, EIO}, Row{403, EPERM}}) {
        SCOPED_TRACE(r.status);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"query\": \"partNumber=2&\", \"status\": " +
                                  std::to_string(r.status) + ", \"times\": -1"),
                  0);
        LogCapture log(zelkor::LOG_LEVEL_ERROR);
        const std::string chunk = pattern_bytes(MIB, 3);
        WObj o = make("bad", MIB, MIB, 2, 4 * MIB);
        int64_t w = 0;
        for (int i = 0; i < 100 && (w = o->write(chunk.data(), chunk.size())) > 0; i++) {
        }
        EXPECT_EQ(w, -1) << "writes fail once nobody drains the ring";
        EXPECT_EQ(zelkor::get_errno(), r.err);
        EXPECT_EQ(o->label, "failed to write buffer [key=/bkt/bad][wc=18446744073709551614]");
        zelkor::set_errno(0);
        EXPECT_EQ(o->close(), -1);
        EXPECT_EQ(zelkor::get_errno(), r.err);
        EXPECT_EQ(o->size, -r.err);
        EXPECT_EQ(o->label, "upload failed [key=/bkt/bad]");
        o.reset();
        std::string got;
        EXPECT_FALSE(stored("bad", &got)) << "nothing published";
        EXPECT_EQ(fake->open_uploads(), 0) << "the upload was aborted";
        const auto deletes = zebtest::requests(journal(), "DELETE");
        ASSERT_EQ(deletes.size(), 1u) << "the abort, and no delete of the key";
        EXPECT_NE(deletes[0].target.find("uploadId="), std::string::npos) << deletes[0].target;
        EXPECT_TRUE(log.has("write zeb failed [wt=-1]")) << log.all();
    }
}

// A failed write with no failed part (the upload thread's runtime could not start) still aborts.
TEST_F(StoreWriteTest, FailedWriteAbortsTheUpload) {
    const std::string chunk = pattern_bytes(MIB, 4);
    WObj o = make("nothread", MIB, MIB, 2, 2 * MIB);
    ASSERT_EQ(run_on_executor(o->executor, [] { return 1; }), 1);
    int64_t r = 0;
    {
        zktest::NoEpollEngine no_engine;
        for (int i = 0; i < 100 && (r = o->write(chunk.data(), chunk.size())) > 0; i++) {
        }
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(o->close(), -1);
    o.reset();
    std::string got;
    EXPECT_FALSE(stored("nothread", &got));
    EXPECT_EQ(fake->open_uploads(), 0);
    EXPECT_TRUE(parts().empty());
}

// The Complete fails: close reports it, and the object does not exist.
TEST_F(StoreWriteTest, FailedCompleteFailsTheClose) {
    ASSERT_GE(fake->add_fault("\"method\": \"POST\", \"query\": \"uploadId=\", \"status\": 500, \"times\": -1"), 0);
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    const std::string input = pattern_bytes(3 * MIB, 5);
    WObj o = make("nocomplete", MIB, MIB, 2, 4 * MIB);
    ASSERT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
    EXPECT_EQ(o->close(), -1);
    EXPECT_EQ(o->size, -5);
    EXPECT_TRUE(log.has("failed to commit [key=/bkt/nocomplete]")) << log.all();
    std::string got;
    EXPECT_FALSE(stored("nocomplete", &got));
    EXPECT_EQ(parts().size(), 3u);
    EXPECT_EQ(fake->open_uploads(), 0) << "the upload is aborted rather than left open";
}

// A checkpoint written over an existing one never removes it first: whatever ends the new upload
// (a refused part, a refused or reset Complete, an abort) leaves the previous object readable byte
// for byte and no upload open; only a completed upload replaces it.
TEST_F(StoreWriteTest, FailuresLeaveThePreviousObject) {
    struct Row {
        const char* fault;  // empty: none
        bool abort;
        bool published;
        const char* why;
    };
    const Row rows[] = {
        {"\"method\": \"PUT\", \"query\": \"partNumber=2&\", \"status\": 500, \"times\": -1", false, false,
         "a refused part"},
        {"\"method\": \"POST\", \"query\": \"uploadId=\", \"status\": 500, \"times\": -1", false, false,
         "a refused Complete"},
        {"\"method\": \"POST\", \"query\": \"uploadId=\", \"reset\": true, \"times\": -1", false, false,
         "a reset Complete"},
        {"", true, false, "the writer aborts"},
        {"", false, true, "a completed upload replaces it"},
    };
    const std::string previous = pattern_bytes(3 * MIB + 1, 30);
    const std::string input = pattern_bytes(5 * MIB + 7, 31);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        ASSERT_TRUE(fake->seed(BUCKET, "prev", previous));
        if (*r.fault) {
            ASSERT_GE(fake->add_fault(r.fault), 0);
        }
        {
            WObj o = make("prev", MIB, MIB, 2, 4 * MIB);
            for (size_t at = 0; at < input.size(); at += MIB) {
                if (o->write(input.data() + at, std::min<size_t>(MIB, input.size() - at)) < 0) break;
            }
            if (r.abort) {
                EXPECT_EQ(o->abort(), 0);
            } else {
                EXPECT_EQ(o->close(), r.published ? 0 : -1) << o->label;
            }
        }
        std::string got;
        ASSERT_TRUE(stored("prev", &got)) << "an object stays under the key";
        EXPECT_EQ(sha256_hex(got), sha256_hex(r.published ? input : previous));
        EXPECT_EQ(fake->open_uploads(), 0);
        for (const auto& e : zebtest::requests(journal(), "DELETE")) {
            EXPECT_NE(e.target.find("uploadId="), std::string::npos) << "only aborts delete: " << e.target;
        }
    }
}

// settle sends every part and publishes nothing: the previous object stays until close, which
// then only completes; a failed part is known before anything is published, and abort keeps the
// previous object. Writes after settle are refused.
TEST_F(StoreWriteTest, SettleSendsEveryPartBeforeAnythingIsPublished) {
    struct Row {
        const char* fault;  // empty: none
        int settled;        // settle's result
        bool close;         // close after settle, else abort
        const char* why;
    };
    const Row rows[] = {
        {"", 0, true, "settled, then closed: published"},
        {"", 0, false, "settled, then aborted: nothing published"},
        {"\"method\": \"PUT\", \"query\": \"partNumber=3&\", \"status\": 500, \"times\": -1", -1, false,
         "a refused part is known before the commit"},
    };
    const std::string previous = pattern_bytes(2 * MIB + 3, 40);
    const std::string input = pattern_bytes(5 * MIB + 7, 41);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        ASSERT_TRUE(fake->seed(BUCKET, "settle", previous));
        if (*r.fault) {
            ASSERT_GE(fake->add_fault(r.fault), 0);
        }
        std::string got;
        {
            WObj o = make("settle", MIB, MIB, 2, 8 * MIB);
            ASSERT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
            zelkor::set_errno(0);
            EXPECT_EQ(o->settle(), r.settled);
            if (r.settled != 0) {
                EXPECT_EQ(zelkor::get_errno(), EIO);
            }
            EXPECT_EQ(zebtest::requests(journal(), "POST").size(), 1u) << "the Initiate, no Complete";
            if (r.settled == 0) {
                EXPECT_EQ(parts().size(), 6u) << "every part sent";
            }
            ASSERT_TRUE(stored("settle", &got));
            EXPECT_EQ(sha256_hex(got), sha256_hex(previous)) << "nothing published yet";
            EXPECT_EQ(o->write("x", 1), -1);
            EXPECT_EQ(zelkor::get_errno(), EBADF);
            if (r.close) {
                EXPECT_EQ(o->close(), 0) << o->label;
            } else {
                EXPECT_EQ(o->abort(), 0);
            }
        }
        ASSERT_TRUE(stored("settle", &got));
        EXPECT_EQ(sha256_hex(got), sha256_hex(r.close ? input : previous));
        EXPECT_EQ(fake->open_uploads(), 0);
    }
}

TEST_F(StoreWriteTest, NeverWrittenSendsNothingAndZeroBytesMakeAnEmptyObject) {
    {
        WObj o = make("none", MIB, MIB, 2, 4 * MIB);
        EXPECT_EQ(o->close(), 0);
    }
    EXPECT_TRUE(journal().empty());
    {
        WObj o = make("empty", MIB, MIB, 2, 4 * MIB);
        EXPECT_EQ(o->write("", 0), 0);
        EXPECT_EQ(o->close(), 0);
    }
    std::string got = "x";
    ASSERT_TRUE(stored("empty", &got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(fake->open_uploads(), 0);
}

// A path whose key part is empty or only "/" is a request on the bucket itself (a PUT there would
// create the bucket): refused with EINVAL before anything is sent, whichever way the path names
// the bucket (Python's key property can set any of them). A key part that begins with "/" is a
// key like any other.
TEST_F(StoreWriteTest, PathsNamingABucketAloneSendNothing) {
    for (const std::string& path : {"/" + BUCKET, "/" + BUCKET + "/", "//" + BUCKET + "//", "zeb://" + BUCKET + "/",
                                    "/" + BUCKET + "///"}) {
        SCOPED_TRACE(path);
        WObj o(new_writable_dataobject(path, fs_.get(), MIB, MIB, 1, 4 * MIB));
        errno = 0;
        EXPECT_EQ(o->write("abc", 3), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(o->size, -EINVAL);
    }
    EXPECT_TRUE(journal().empty());
    {
        WObj o(new_writable_dataobject("/" + BUCKET + "//top", fs_.get(), MIB, MIB, 1, 4 * MIB));
        EXPECT_EQ(o->write("abc", 3), 3);
        EXPECT_EQ(o->close(), 0);
    }
    std::string got;
    ASSERT_TRUE(stored("/top", &got));
    EXPECT_EQ(got, "abc");
}

}  // namespace

}  // namespace object_write_store_test
