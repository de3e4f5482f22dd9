// The data object interface as every class sees it: seek, the unsupported operations, error
// objects and the failure accessors.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "connector/objects/allocator.h"
#include "connector/objects/connector.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "tests/support/log_capture.h"

namespace data_object_test {

namespace {

using zktest::LogCapture;

// A write-only object with nothing of its own: what the write object inherits.
struct PlainWO final : IDataObjectWO {
    // Key size 10 matches what make() gives the other kinds, so size checks can expect one number
    // for all four.
    PlainWO() : IDataObjectWO("/b/w", 10, "") {}
};

// Selects one construction in make() and one trace name in name_of(). A new kind needs a case in
// both, and a place in READABLE_KINDS if it can seek.
enum class Kind { RO, BASIC, MEM, WO };
const char* name_of(Kind k) {
    switch (k) {
        case Kind::RO: return "read-only base";
        case Kind::BASIC: return "ranged-read";
        case Kind::MEM: return "in-memory";
        case Kind::WO: return "write-only base";
    }
    // Reached only for a value outside the enumerators, since each case returns.
    return "?";
}

// An object of `kind` with size 10 and no file system behind it.
std::unique_ptr<IDataObject> make(Kind kind) {
    switch (kind) {
        case Kind::RO: return std::make_unique<IDataObjectRO>("/b/ro", 10, "");
        // The null file system is enough: the size is given, so a seek from the end needs no I/O,
        // and the other calls made on this kind are ones it does not support, or copy and
        // set_size.
        case Kind::BASIC: return std::unique_ptr<IDataObject>(new_basic_dataobject("/b/basic", 10, "", nullptr));
        case Kind::MEM:
            // The buffer holds 10 bytes to agree with the size passed beside it.
            return std::unique_ptr<IDataObject>(new_memory_dataobject("/b/mem", 10, "", new_mem_buffer(10), nullptr));
        case Kind::WO: return std::make_unique<PlainWO>();
    }
    return nullptr;
}

// WO is left out because its seek fails with ENOSYS for any whence; it has a test of its own
// below.
constexpr Kind READABLE_KINDS[] = {Kind::RO, Kind::BASIC, Kind::MEM};

// The rows run in order on one object, and a row with whence 1 starts from the position the row
// before it left: 3, then 3 - 2 = 1, and later 20 + 5 = 25. Rows cannot be reordered or dropped
// without recomputing the wants that follow. Whence 2 counts from the size, 10 - 4 = 6.
TEST(DataObjectSeek, TableForEveryReadableClass) {
    struct Step {
        int64_t offset;
        int whence;
        int64_t want;  // the new position
        const char* why;
    } steps[] = {
        {3, 0, 3, "from the start"},
        {-2, 1, 1, "back from the position"},
        {-4, 2, 6, "back from the end"},
        {20, 0, 20, "past the end is stored"},
        {5, 1, 25, "further past the end"},
        {-7, 0, -7, "a negative position is stored"},
        {0, 2, 10, "at the end"},
        {INT64_MAX - 10, 1, INT64_MAX, "up to the largest position"},
        {INT64_MIN, 0, INT64_MIN, "down to the smallest"},
    };
    for (Kind k : READABLE_KINDS) {
        SCOPED_TRACE(name_of(k));
        auto obj = make(k);
        EXPECT_TRUE(obj->seekable());
        for (const Step& s : steps) {
            SCOPED_TRACE(s.why);
            EXPECT_EQ(obj->seek(s.offset, s.whence), s.want);
            EXPECT_EQ(obj->tell(), s.want);
            // The return value, tell() and the public field must agree, as other tests set pos
            // directly and expect reads to follow it.
            EXPECT_EQ(obj->pos, s.want);
        }
    }
}

TEST(DataObjectSeek, UnknownWhenceFailsWithOneErrorLineAndKeepsThePosition) {
    for (Kind k : READABLE_KINDS) {
        SCOPED_TRACE(name_of(k));
        auto obj = make(k);
        // Moving to 4 first makes a kept position distinguishable from one reset to 0.
        ASSERT_EQ(obj->seek(4, 0), 4);
        // Capture starts after the setup seek, so the whole error list must come from the one bad
        // call.
        LogCapture log;
        errno = 0;
        EXPECT_EQ(obj->seek(1, 3), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(obj->tell(), 4);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"invalid whence value"});
    }
}

// A sum past the 64-bit range wrapped to a position on the other side (a far-forward seek read
// from the start): it fails instead, and the position stays.
TEST(DataObjectSeek, PositionsThatOverflowFailAndKeepThePosition) {
    // Each sum leaves the 64-bit range by a small amount: 10 + INT64_MAX is 10 too high, INT64_MAX
    // + 1 is one too high, and -7 + INT64_MIN is 7 too low.
    struct Case {
        int64_t from;  // the position before
        int64_t offset;
        int whence;
        const char* why;
    } cases[] = {
        {10, INT64_MAX, 1, "forward past the largest position"},
        {INT64_MAX, 1, 1, "one past the largest position"},
        {-7, INT64_MIN, 1, "backward past the smallest position"},
        {0, INT64_MAX, 2, "from the end (size 10) past the largest position"},
    };
    for (Kind k : READABLE_KINDS) {
        SCOPED_TRACE(name_of(k));
        auto obj = make(k);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.why);
            // A seek from the start does no addition, so it can place the object at any position,
            // INT64_MAX included. It also resets the object between cases.
            ASSERT_EQ(obj->seek(c.from, 0), c.from);
            LogCapture log;
            errno = 0;
            EXPECT_EQ(obj->seek(c.offset, c.whence), -1);
            EXPECT_EQ(errno, EOVERFLOW);
            EXPECT_EQ(obj->tell(), c.from);
            ASSERT_EQ(log.errors().size(), 1u);
            // rfind with start 0 matches at the front alone, so this is a prefix test and the rest
            // of the line may vary.
            EXPECT_EQ(log.errors()[0].rfind("seek position overflows ", 0), 0u) << log.errors()[0];
        }
    }
}

// A failed object's size is minus its errno: a seek from its end would count from that. It fails
// with the object's errno instead, the position kept; the other kinds of seek still work.
TEST(DataObjectSeek, FromTheEndOfAFailedObjectFails) {
    for (Kind k : READABLE_KINDS) {
        SCOPED_TRACE(name_of(k));
        auto obj = make(k);
        ASSERT_EQ(obj->seek(4, 0), 4);
        // Writing the size puts the object in the failed state without any failing I/O. ENOENT is
        // 2 on Linux, hence the -2 in the expected log line.
        obj->size = -ENOENT;
        LogCapture log;
        errno = 0;
        EXPECT_EQ(obj->seek(0, 2), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(obj->tell(), 4);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"seek from the end of a failed object [size=-2]"});
        // Whence 1 and 0 do not use the size, so they work on a failed object: 4 + 1 = 5, then
        // back to 0.
        EXPECT_EQ(obj->seek(1, 1), 5);
        EXPECT_EQ(obj->seek(0, 0), 0);
    }
}

TEST(DataObjectSeek, WriteOnlyObjectsAreNotSeekable) {
    PlainWO wo;
    EXPECT_FALSE(wo.seekable());
    // Whence 3 is unknown, yet the answer is ENOSYS and not EINVAL: lack of support takes
    // precedence over a bad argument.
    for (int whence : {0, 1, 2, 3}) {
        errno = 0;
        EXPECT_EQ(wo.seek(1, whence), -1);
        EXPECT_EQ(errno, ENOSYS);
    }
    EXPECT_EQ(wo.tell(), 0);
}

// What a class does not support fails with ENOSYS and touches nothing.
TEST(DataObjectDefaults, UnsupportedOperationsFailWithEnosys) {
    char buf[4];
    struct Op {
        const char* name;
        // The operations signal failure differently, some with -1 and read with null; the wrapper
        // turns both into one bool so that a single loop can check them.
        std::function<bool(IDataObject&)> call;  // true when it returned the failure value
    };
    Op write{"write", [&](IDataObject& o) { return o.write("abc", 3) == -1; }};
    Op flush{"flush", [](IDataObject& o) { return o.flush() == -1; }};
    Op read{"read", [](IDataObject& o) { return o.read(4) == nullptr; }};
    Op readinto{"readinto", [&](IDataObject& o) { return o.readinto(buf, 4) == -1; }};
    Op close{"close", [](IDataObject& o) { return o.close() == -1; }};
    // BASIC and MEM list just write and flush, because they implement the reads and close
    // themselves.
    struct Row {
        Kind kind;
        std::vector<Op> ops;
    } rows[] = {
        {Kind::RO, {write, flush, read, readinto, close}},  // the class of error objects
        {Kind::BASIC, {write, flush}},
        {Kind::MEM, {write, flush}},
        {Kind::WO, {read, readinto, close}},  // write and flush are the concrete writer's
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(name_of(r.kind));
        auto obj = make(r.kind);
        for (const Op& op : r.ops) {
            SCOPED_TRACE(op.name);
            // Cleared before each operation, so ENOSYS must come from this call and not from the
            // one before.
            errno = 0;
            EXPECT_TRUE(op.call(*obj));
            EXPECT_EQ(errno, ENOSYS);
            EXPECT_EQ(obj->pos, 0);
            EXPECT_EQ(obj->size, 10) << "an unsupported call marks nothing failed";
        }
    }
}

TEST(DataObjectDefaults, CopyReturnsTheObjectAndSetSizeReplacesTheSize) {
    for (Kind k : {Kind::RO, Kind::BASIC, Kind::MEM, Kind::WO}) {
        SCOPED_TRACE(name_of(k));
        auto obj = make(k);
        // The result is the same pointer, not a new object. obj stays the sole owner; putting the
        // result in a second unique_ptr would delete the object twice.
        EXPECT_EQ(obj->copy(), obj.get());
        // The value is stored unchecked, so a negative one puts the object in the failed state and
        // a later positive one takes it out again.
        obj->set_size(-5);
        EXPECT_EQ(obj->size, -5);
        obj->set_size(42);
        EXPECT_EQ(obj->size, 42);
    }
}

TEST(DataObjectErrors, ErrAndErrorMsg) {
    // err() is minus the size cut to 32 bits when the size is negative, and 0 otherwise. For
    // -(2^32) - 3 the low 32 bits of 2^32 + 3 give 3. error_msg() goes by the sign of the size,
    // not by err(): INT64_MIN has err 0 but still returns its label.
    struct Row {
        int64_t size;
        const char* label;
        int err;
        const char* msg;
    } rows[] = {
        {-5, "boom", 5, "boom"},
        {0, "a label", 0, ""},
        {7, "a label", 0, ""},  // a healthy object's label is no error
        {-38, "", 38, ""},
        {INT64_MIN, "huge", int32_t(0), "huge"},  // minus 2^63 taken as 32 bits is 0
        {-(int64_t(1) << 32) - 3, "wide", 3, "wide"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        IDataObjectRO o("/k", r.size, r.label);
        EXPECT_EQ(o.err(), r.err);
        EXPECT_EQ(o.error_msg(), r.msg);
    }
}

// The sign of the number given does not matter: 2 and -2 both give size -2. INT_MIN has no
// positive counterpart in 32 bits, so the size must be formed in 64 bits. Zero gives size 0, which
// does not count as failed.
TEST(DataObjectErrors, ErrorObjectsCarryMinusTheAbsoluteNumber) {
    struct Row {
        int32_t err;
        int64_t size;
    } rows[] = {{2, -2}, {-2, -2}, {0, 0}, {ENOSPC, -ENOSPC}, {INT_MIN, int64_t(INT_MIN)}, {INT_MAX, -int64_t(INT_MAX)}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.err);
        std::unique_ptr<IDataObjectRO> o(new_error_dataobject("/b/k", r.err, "it failed"));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->size, r.size);
        EXPECT_EQ(o->key, "/b/k");
        EXPECT_EQ(o->label, "it failed");
        EXPECT_EQ(o->pos, 0);
    }
}

TEST(DataObjectErrors, ErrorObjectReadsAndCloseFailWithEnosysAndItStaysReadable) {
    // The length 5 is passed because the key holds a zero byte; a plain C string would end after
    // "/b/".
    std::unique_ptr<IDataObjectRO> o(new_error_dataobject({"/b/\0k", 5}, ENOENT, "no such key"));
    char buf[8];
    errno = 0;
    EXPECT_EQ(o->read(8), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(o->readinto(buf, 8), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(o->close(), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(o->key, std::string("/b/\0k", 5)) << "keys are byte strings";
    // The ENOSYS failures above must not replace the errno the object was created with.
    EXPECT_EQ(o->size, -ENOENT);
    EXPECT_EQ(o->err(), ENOENT);
    EXPECT_EQ(o->error_msg(), "no such key");
}

}  // namespace

}  // namespace data_object_test
