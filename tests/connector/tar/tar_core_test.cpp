/*
 * Builds tar archives in memory and checks what TarCore and its free parsing functions make of
 * them. Block writes one 512-byte header; small helpers join headers and padded data into an
 * archive held in a std::string. Many tables hand such archives to walk, which reads them through
 * a MemFile and turns each result into text, so a case can state its outcome as a string. Two
 * orders matter: a header's fields are set before its checksum is summed, and after a member the
 * caller itself moves core.offset past the data.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "connector/tar/tar-core.h"
#include "tests/connector/tar/tar_test_util.h"
#include "tests/support/log_capture.h"

namespace tar_core_test {

using tar::TarCore;
using tartest::MemFile;

namespace {

// The test's own header builder: fields written as a ustar writer would, the checksum summed
// here (unsigned) independently of the code under test.
struct Block {
    // Zeroed, so a shorter text is already terminated and a field that is not set has no digits.
    // Several cases rely on this by leaving out size().
    char b[512] = {};

    // Copies the bytes without a terminator or a bounds check: off + s.size() must stay within
    // 512, and a text longer than its field runs into the next one.
    Block& field(size_t off, const std::string& s) {
        memcpy(b + off, s.data(), s.size());
        return *this;
    }
    Block& name(const std::string& n) { return field(0, n); }
    Block& type(char t) {
        b[156] = t;
        return *this;
    }
    // Eleven octal digits leave the field's last byte as NUL. From 2^33 on a twelfth digit is
    // needed and fills the field to its end, as with the 2^35 of the oversized long name below.
    Block& size(uint64_t v) {
        char tmp[16];
        snprintf(tmp, sizeof(tmp), "%011llo", (unsigned long long)v);
        return field(124, tmp);
    }
    // The literal is split because "\000" would be read as a single escape. The magic with its NUL
    // lies at 257, the version "00" at 263.
    Block& ustar() { return field(257, std::string("ustar\0" "00", 8)); }
    // Must come after all other setters, since it covers every byte of the block. The checksum
    // field itself counts as eight blanks (8 * 32 = 256), so a changed block can simply be summed
    // again. With signed_sum, bytes from 0x80 up count as negative.
    Block& sum(bool signed_sum = false) {
        memset(b + 148, ' ', 8);
        int s = 0;
        for (int i = 0; i < 512; i++) s += signed_sum ? int((signed char)b[i]) : int((unsigned char)b[i]);
        char tmp[16];
        snprintf(tmp, sizeof(tmp), "%06o", s);
        // Six digits and the NUL are copied; the eighth byte keeps its blank. Six digits suffice:
        // even 512 * 255 = 130560 is 377000 in octal.
        memcpy(b + 148, tmp, 7);
        return *this;
    }
    std::string str() const { return std::string(b, 512); }
};

// Rounds up to whole blocks: 3 bytes become 512 and 513 become 1024. Empty data stays empty, so
// the next header follows at once.
std::string pad(std::string s) {
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

// The size field holds the length before padding. A name over 100 bytes would run into the mode
// field, so longer ones need an 'L' or pax entry.
std::string member(const std::string& name, const std::string& data, char type = '0') {
    return Block().name(name).type(type).size(data.size()).ustar().sum().str() + pad(data);
}

// An entry that describes the next member: 'L' and 'K' carry a long path or link target, 'x' pax
// records. The typeflag decides this, not the fixed name.
std::string special(char type, const std::string& data) {
    return Block().name("././@LongLink").type(type).size(data.size()).ustar().sum().str() + pad(data);
}

std::string eof() { return std::string(1024, '\0'); }

// Reads every member of `archive`: its paths, or the failure as "-1:errno" / the end as "end".
std::vector<std::string> walk(const std::string& archive, TarCore** keep = nullptr) {
    MemFile f(archive);
    TarCore core(&f, 0);
    std::vector<std::string> out;
    // The limit stops a walk that makes no progress. An archive of 100 members or more would be
    // cut off here without an "end".
    for (int i = 0; i < 100; i++) {
        int r = core.read_header();
        if (r == 1) {
            out.push_back("end");
            break;
        }
        if (r < 0) {
            out.push_back("-1:" + std::to_string(errno));
            break;
        }
        out.push_back(std::string(core.pathname()) + ":" + std::to_string(core.size()));
        // read_header leaves offset at the member's data, so the data is skipped here in whole
        // blocks: a size of 3000 moves it by 3072, a size of 0 not at all. Without this the next
        // call would take data for a header.
        core.offset += (core.size() + 511) / 512 * 512;
    }
    (void)keep;
    // Not empty: the first pass of the loop adds an entry whatever read_header returns, so callers
    // may index [0].
    return out;
}

TEST(TarChecksum, UnsignedAndSignedSums) {
    struct Case {
        const char* why;
        std::vector<std::pair<size_t, unsigned char>> bytes;
        int unsigned_sum, signed_sum;
    };
    // Offsets 148 and 155 are the first and last byte of the checksum field. For 0xe9 (233) the
    // sums are 489 and 233. The -1 in the last case is a marker that makes the loop fill the whole
    // block and work out both sums.
    const Case cases[] = {
        {"an all-zero block counts the chksum field as eight blanks", {}, 256, 256},
        {"the chksum field's own bytes never count", {{148, 0xff}, {155, '7'}}, 256, 256},
        {"a byte of 0x80 or more differs by 256 between the sums", {{0, 0xe9}}, 256 + 0xe9, 256 + 0xe9 - 256},
        {"ASCII bytes count the same in both", {{0, 'a'}, {511, 'z'}}, 256 + 'a' + 'z', 256 + 'a' + 'z'},
        {"every byte high", {}, -1, -1},
    };
    for (const Case& c : cases) {
        unsigned char b[512] = {};
        int us = c.unsigned_sum, ss = c.signed_sum;
        if (us < 0) {
            memset(b, 0xff, sizeof(b));
            // The 504 bytes outside the checksum field count 255 each, or -1 each when signed, and
            // the field adds 256: 128776 and -248.
            us = 504 * 255 + 256;
            ss = -504 + 256;
        }
        for (auto [at, v] : c.bytes) b[at] = v;
        EXPECT_EQ(tar::tar_unsigned_checksum(b), us) << c.why;
        EXPECT_EQ(tar::tar_signed_checksum(b), ss) << c.why;
    }
}

TEST(TarChecksum, HeaderChecksStoredValue) {
    zktest::LogCapture log;
    // Two such bytes make the sums differ by 2 * 256 = 512, so the first two cases below really
    // store different checksums.
    std::string high = "caf\xc3\xa9";  // bytes of 0x80 and above
    struct Case {
        const char* why;
        std::string archive;
        std::string first;
    };
    const Case cases[] = {
        {"an unsigned checksum is accepted", Block().name(high).type('0').size(0).ustar().sum().str() + eof(),
         high + ":0"},
        {"a signed checksum (old writers) is accepted",
         Block().name(high).type('0').size(0).ustar().sum(true).str() + eof(), high + ":0"},
        {"a wrong checksum fails", [&] {
             Block b = Block().name("x").type('0').ustar().sum();
             // Changed after summing. Byte 150 is the third of six octal digits, so the stored
             // value is off by 512. All bytes of this block are below 0x80, so both kinds of sum
             // are equal and neither matches.
             b.b[150] ^= 1;
             return b.str() + eof();
         }(),
         "-1:" + std::to_string(EINVAL)},
        {"a checksum field without digits counts as 0 and fails", [&] {
             Block b = Block().name("x").type('0').ustar();
             memset(b.b + 148, ' ', 8);
             return b.str() + eof();
         }(),
         "-1:" + std::to_string(EINVAL)},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.archive)[0], c.first) << c.why;
    EXPECT_TRUE(log.has("failed check crc"));
}

// The field is built with an explicit length because its NUL bytes belong to the case. The value
// is compared only where ok is true.
struct FieldCase {
    const char* why;
    std::string field;
    bool ok;
    uint64_t value;
};

// Takes a function pointer so that the octal parser and the parser of both forms share one loop.
// The width is passed along because a field may have no terminator.
void check_fields(const std::vector<FieldCase>& cases, bool (*parse)(const char*, size_t, uint64_t*)) {
    for (const FieldCase& c : cases) {
        uint64_t v = 0;
        bool ok = parse(c.field.data(), c.field.size(), &v);
        EXPECT_EQ(ok, c.ok) << c.why;
        if (ok) {
            EXPECT_EQ(v, c.value) << c.why;
        }
    }
}

TEST(TarOctal, FieldsParseWithinTheirWidth) {
    // Leading blanks are skipped, at least one digit is needed, and the first byte that is no
    // octal digit ends the number: "123456789012" stops at the 8 and gives 01234567. The overflow
    // case has 23 sevens, which need 69 bits.
    check_fields(
        {
            {"zero-padded with NUL", std::string("0001750\0", 8), true, 01750},
            {"blank-padded as this writer does", std::string("       1750 ", 12), true, 01750},
            {"eleven sevens", std::string("77777777777 ", 12), true, 0x1ffffffffull},
            {"all digits to the field's end stop there", std::string("123456789012", 12), true, 01234567},
            {"twelve digits read only within the field", std::string("777777777777", 12), true, 0777777777777ull},
            {"empty field", std::string(12, '\0'), false, 0},
            {"blanks only", std::string(12, ' '), false, 0},
            {"a sign is not a digit", std::string("-1\0", 3), false, 0},
            {"a plus is not a digit", std::string("+1\0", 3), false, 0},
            {"a base-256 field is not octal", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12), false, 0},
            {"an 8 ends the digits", std::string("178\0", 4), true, 017},
            {"overflow", std::string(23, '7'), false, 0},
        },
        tar::tar_parse_octal);
}

TEST(TarNumber, OctalAndBase256) {
    // In base-256 the top bit of the first byte is the marker, the bit below it the sign, and the
    // rest a big-endian number. The bytes 02 40 00 00 00 make 0x240000000, which is 9 * 2^30. In a
    // 12-byte field the first byte's lowest bit weighs 256^11 = 2^88.
    check_fields(
        {
            {"octal as before", std::string("00000001750\0", 12), true, 01750},
            {"base-256 of 9 GiB", std::string("\x80\0\0\0\0\0\0\x02\x40\0\0\0", 12), true, 9ull << 30},
            {"base-256 of a small size", std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xe8", 12), true, 1000},
            {"the marker byte's low bits belong to the value: 2^88 is too large",
             std::string("\x81\0\0\0\0\0\0\0\0\0\0\0", 12), false, 0},
            {"largest signed 64-bit value", std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12), true,
             uint64_t(INT64_MAX)},
            {"one more is refused", std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), false, 0},
            {"negative (two's complement -1)", std::string(12, '\xff'), false, 0},
            {"negative with the sign bit only", std::string("\xc0\0\0\0\0\0\0\0\0\0\0\x01", 12), false, 0},
            {"an 8-byte id field", std::string("\x80\0\0\0\0\x2d\xc6\xc0", 8), true, 3000000},
            {"garbage is neither form", std::string("abc\0\0\0\0\0\0\0\0\0", 12), false, 0},
        },
        tar::tar_parse_number);
}

// Declared ahead of their definitions because the next two tests already build pax entries.
std::string pax(const std::string& records);
std::string rec(const std::string& key, const std::string& value);

// A member's size decides where the next header is: one read wrongly as empty hands out a wrong
// member and takes its data for headers. Sizes in base-256 are read; a regular member whose size
// cannot be read, a sparse member and a hard link end the walk with EINVAL.
TEST(TarCoreMembers, SizesSparseMembersAndHardLinks) {
    zktest::LogCapture log;
    const std::string inval = "-1:" + std::to_string(EINVAL);
    // Writes the raw bytes of the size field, so it can hold what Block::size cannot: base-256,
    // garbage or no digits. It returns the header alone; each case adds its own data.
    auto with_size = [](const std::string& name, const std::string& size_field, char type = '0') {
        return Block().name(name).type(type).field(124, size_field).ustar().sum().str();
    };
    // The last two bytes, 0x0bb8, are 3000.
    const std::string b256_3000("\x80\0\0\0\0\0\0\0\0\0\x0b\xb8", 12);
    // Data that is itself an archive: read as empty, its member would appear as the next one.
    const std::string inner = member("inner/secret", "s") + eof();
    struct Case {
        const char* why;
        std::string archive;
        std::vector<std::string> walked;
    };
    // In the cases that put inner behind a bad size, a reader taking the size for 0 would go on to
    // report "inner/secret:1". The whole walk is compared, so such an extra member would show.
    const Case cases[] = {
        {"a base-256 size is the member's size, and the next member follows its data",
         with_size("m", b256_3000) + pad(inner + std::string(3000 - inner.size(), 'd')) + member("n", "abc") + eof(),
         {"m:3000", "n:3", "end"}},
        {"a size field without digits fails a regular member", with_size("m", std::string(12, '\0')) + inner, {inval}},
        {"a size field of garbage fails a regular member", with_size("m", "zzz") + inner, {inval}},
        {"a negative base-256 size fails", with_size("m", std::string(12, '\xff')) + inner, {inval}},
        {"a base-256 size beyond 63 bits fails", with_size("m", std::string("\x80") + std::string(11, '\xff')) + inner,
         {inval}},
        {"a pax size stands in for an unreadable field",
         pax(rec("size", "3")) + with_size("m", std::string(12, '\0')) + pad("abc") + eof(), {"m:3", "end"}},
        {"a directory needs no size", with_size("d/", std::string(12, '\0'), '5') + eof(), {"d:0", "end"}},
        {"an old GNU sparse member ('S') is refused", member("s", std::string(600, 'x'), 'S') + eof(), {inval}},
        {"a hard link is refused, with or without data", member("a", "abc") + member("l", "", '1') + eof(),
         {"a:3", inval}},
        {"a hard link with data of its own is refused too", member("l", "abc", '1') + eof(), {inval}},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.archive), c.walked) << c.why;
    // The refusals share EINVAL, so only the log text shows that each of the three reasons came
    // up.
    EXPECT_TRUE(log.has("invalid tar member size field"));
    EXPECT_TRUE(log.has("sparse tar member not supported"));
    EXPECT_TRUE(log.has("hard link tar member not supported"));
}

// Paths and link targets come from the archive: a newline in one must not end the log line and
// let the rest pass for a line of its own.
TEST(TarCoreMembers, ArchiveTextInLogLinesIsEscaped) {
    zktest::LogCapture log;
    const std::string inval = "-1:" + std::to_string(EINVAL);
    struct Case {
        const char* why;
        std::string archive;
        std::string logged;
    };
    // Offset 157 is the link target field. In the expected text "\\n" stands for a backslash and
    // an n. A backslash in a path is doubled too, so it cannot be mistaken for the start of an
    // escape.
    const Case cases[] = {
        {"a hard link's path and target",
         Block().name("l\n2026/12/16|ERROR|forged").type('1').field(157, "t\x1b[2J").ustar().sum().str() + eof(),
         "[path=l\\n2026/12/16|ERROR|forged][link=t\\x1b[2J]"},
        {"a sparse member's path", Block().name("s\r").type('S').size(0).ustar().sum().str() + eof(), "[path=s\\r]"},
        {"a member without a size", Block().name("m\tx\\").type('0').ustar().sum().str() + eof(),
         "[path=m\\tx\\\\]"},
        {"a pax path before a member without a size",
         pax(rec("path", "p\x7f")) + Block().type('0').ustar().sum().str() + eof(), "[path=p\\x7f]"},
    };
    for (const Case& c : cases) {
        // Otherwise a line logged by an earlier case could satisfy the check for this one.
        log.clear();
        EXPECT_EQ(walk(c.archive), std::vector<std::string>{inval}) << c.why;
        EXPECT_TRUE(log.has(c.logged)) << c.why << "\n" << log.all();
        for (std::string line : log.lines()) {
            line.pop_back();  // the line's own newline
            EXPECT_EQ(line.find_first_of("\n\r\t\x1b\x7f"), std::string::npos) << c.why << "\n" << line;
        }
    }
}

TEST(TarSanitize, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Empty and "." components vanish, and ".." removes the component before it. With nothing left
    // to remove, ".." is kept in a relative path and dropped in an absolute one: "a/b/../../../c"
    // gives "../c", but "/../a" gives "/a". If nothing remains, the result is "." or "/".
    const Case cases[] = {
        {"a//b/./c/", "a/b/c"},
        {"/../a", "/a"},
        {"../a/../../b", "../../b"},
        {"a/b/../../../c", "../c"},
        {"/a/..", "/"},
        {"./", "."},
        {"a/.hidden/..x", "a/.hidden/..x"},
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"..", ".."},
        {"../..", "../.."},
        {"../../", "../.."},
        {"a/..", "."},
        {"/x/../y", "/y"},
        {"a/../../..", "../.."},
        {"...", "..."},
        {"a/./b/.", "a/b"},
        {"///a///b///", "/a/b"},
        {"/../../..", "/"},
    };
    for (const Case& c : cases) {
        std::string buf = c.in;
        // The path is cleaned in place, in a heap buffer cut to its length plus the NUL, so that
        // AddressSanitizer can notice a write behind it.
        std::vector<char> v(buf.begin(), buf.end());
        v.push_back(0);
        if (v.size() < 2) v.push_back(0);  // an empty path becomes "."
        v.shrink_to_fit();
        EXPECT_STREQ(tar_sanitize_path(v.data()), c.out) << "input " << c.in;
        // Cleaning in place needs a result no longer than the input. The one exception is "",
        // which grows to "." and therefore gets two bytes above.
        EXPECT_LE(strlen(v.data()), std::max<size_t>(strlen(c.in), 1)) << c.in;
        // Cleaning again changes nothing.
        std::string once = v.data();
        // The first result was copied because this call works in the same buffer again.
        EXPECT_EQ(tar_sanitize_path(v.data()), once) << c.in;
    }
    EXPECT_EQ(tar::tar_path_without_slash("a/b/"), "a/b");
    // Only one slash is taken off, not the whole run.
    EXPECT_EQ(tar::tar_path_without_slash("a//"), "a/");
    EXPECT_EQ(tar::tar_path_without_slash(""), "");
}

TEST(TarCoreZeroBlocks, Rules) {
    std::string m = member("m", "data");
    struct Case {
        const char* why;
        std::string archive;
        std::vector<std::string> walk;
    };
    const Case cases[] = {
        {"two zero blocks end the archive", m + eof(), {"m:4", "end"}},
        {"a single zero block then the end of the file ends it", m + std::string(512, '\0'), {"m:4", "end"}},
        {"the end of the file where a header would start ends it", m, {"m:4", "end"}},
        {"one zero block before a header is skipped", m + std::string(512, '\0') + member("n", "x") + eof(),
         {"m:4", "n:1", "end"}},
        {"an empty file is an empty archive", "", {"end"}},
        {"a short block fails", m + std::string(100, 'x'), {"m:4", "-1:" + std::to_string(EINVAL)}},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.archive), c.walk) << c.why;

    // Offset after the end lies behind both zero blocks.
    MemFile f(m + eof() + "trailing garbage");
    TarCore core(&f, 0);
    ASSERT_EQ(core.read_header(), 0);
    // Moves over the single block of "data" to the first zero block.
    core.offset += 512;
    EXPECT_EQ(core.read_header(), 1);
    // Blocks 0 and 1 are the member, 2 and 3 the zero blocks, so offset now stands at the trailing
    // bytes.
    EXPECT_EQ(core.offset, 4u * 512);

    // With the option, zero blocks never end it.
    MemFile g(m + eof() + eof() + member("n", "x"));
    TarCore core2(&g, 0);
    core2.options = tar::TAR_OPT_IGNORE_ZERO_BLOCKS;
    ASSERT_EQ(core2.read_header(), 0);
    core2.offset += 512;
    // This one call passes all four zero blocks and stops at the header behind them.
    ASSERT_EQ(core2.read_header(), 0);
    EXPECT_STREQ(core2.pathname(), "n");
}

TEST(TarCoreOptions, MagicAndVersionChecks) {
    zktest::LogCapture log;
    // The form GNU tar writes: blanks follow "ustar", so the version bytes are not "00".
    Block gnu = Block().name("g").type('0').size(0).field(257, std::string("ustar  \0", 8)).sum();
    MemFile f(gnu.str() + eof());
    TarCore core(&f, 0);
    EXPECT_EQ(core.read_header(), 0) << "no magic or version checks by default";
    // Going back to 0 makes the same object read the same header again, so that the option is the
    // only difference.
    core.offset = 0;
    core.options = tar::TAR_OPT_CHECK_VERSION;
    EXPECT_EQ(core.read_header(), -1);
    EXPECT_TRUE(log.has("failed check version"));
    Block v7 = Block().name("v").type('0').sum();
    MemFile g(v7.str() + eof());
    TarCore core2(&g, 0);
    core2.options = tar::TAR_OPT_CHECK_MAGIC;
    EXPECT_EQ(core2.read_header(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("failed check magic"));
    // Deliberately not summed: the checksum field stays all NUL, and the header is accepted only
    // because the option skips the check.
    Block bad = Block().name("b").type('0').size(0).ustar();
    MemFile h(bad.str() + eof());
    TarCore core3(&h, 0);
    core3.options = tar::TAR_OPT_NO_CHECKSUM;
    EXPECT_EQ(core3.read_header(), 0);
}

// Takes the records as raw text so that the tables can also pass malformed ones, which rec cannot
// build.
std::string pax(const std::string& records) { return special('x', records); }

// A well-formed pax record, built here with a search for the length rather than by the writer's
// formula.
std::string rec(const std::string& key, const std::string& value) {
    // The length counts its own digits: for path=abc the rest is 10 bytes, so the record is "12
    // path=abc" and a newline. A rest of 8 bytes fits both 9 and 10, and the search takes 9. It
    // always ends, because the length less its digit count grows by at most 1 per step and so
    // skips no value.
    for (size_t len = 1;; len++) {
        std::string r = std::to_string(len) + " " + key + "=" + value + "\n";
        if (r.size() == len) return r;
    }
}

TEST(TarCorePax, RecordTable) {
    zktest::LogCapture log;
    const std::string inval = "-1:" + std::to_string(EINVAL);
    struct Case {
        const char* why;
        std::string archive;
        std::string first;
    };
    // 8589934592 is 2^33, one more than eleven octal digits hold; the data need not exist, since
    // only the header is read. In "9 a=bcdef6 b=c" the ninth byte is the f and not a newline. In
    // the case with a newline in its value, the ninth byte is the second newline, so the first
    // belongs to the value.
    const Case cases[] = {
        {"size and path records override empty ustar fields",
         pax(rec("size", "8589934592") + rec("path", "pax/name")) + Block().type('0').ustar().sum().str() + eof(),
         "pax/name:8589934592"},
        // As tarfile and GNU tar read it: the member is empty and its next header follows at once.
        {"a size record of 0 is the size, whatever the size field says",
         pax(rec("size", "0")) + member("m", "abc") + member("n", ""), "m:0"},
        {"a length with a leading 0 is still decimal", pax("013 path=abc\n") + member("m", ""), "abc:0"},
        // Read as octal (060 = 48), the first record would end inside its value and the bytes
        // from there on would become a record of their own naming the member "evl".
        {"a leading-zero length spans the whole record",
         pax("060 comment=" + std::string(36, 'c') + "12 path=evl\n") + member("m", ""), "m:0"},
        {"a length in hexadecimal fails", pax("0xd path=abc\n") + member("m", ""), inval},
        {"a length shorter than its record fails", pax("4 a=\n") + member("m", ""), inval},
        {"a record that does not end in a newline at its length fails", pax("9 a=bcdef6 b=c\n") + member("m", ""),
         inval},
        {"a value may hold a newline", pax("9 a=b\ncd\n") + member("m", ""), "m:0"},
        {"a length after a blank fails", pax(" 9 a=bcd\n") + member("m", ""), inval},
        {"a signed length fails", pax("+9 a=bcd\n") + member("m", ""), inval},
        {"a length followed by a tab fails", pax("9\ta=bcde\n") + member("m", ""), inval},
        {"a length of more digits than 64 bits hold fails",
         pax(std::string(25, '9') + " a=b\n") + member("m", ""), inval},
        {"no number fails", pax("path=x\n") + member("m", ""), inval},
        {"a record without '=' fails", pax("8 pathx\n") + member("m", ""), inval},
        {"a record running past the data fails", pax("30 path=x\n") + member("m", ""), inval},
        {"an empty body fails", pax("3 \n") + member("m", ""), inval},
        {"a size that is not a number fails", pax(rec("size", "abc")) + member("m", ""), inval},
        {"a size out of range fails", pax(rec("size", std::string(23, '9'))) + member("m", ""), inval},
        {"a size with a byte after its digits fails", pax(rec("size", "3x")) + member("m", "abc"), inval},
        {"a bad value in an earlier 'x' entry of the chain counts too",
         pax(rec("uid", "-1")) + pax(rec("path", "p")) + member("m", ""), inval},
        {"a later record of the same key wins", pax(rec("path", "aa") + rec("path", "bb")) + member("m", ""), "bb:0"},
        {"records of two 'x' entries add up", pax(rec("path", "aa")) + pax(rec("size", "7")) + member("m", ""),
         "aa:7"},
        {"a path record is sanitised", pax(rec("path", "/x/../y")) + member("m", ""), "/y:0"},
        {"a 'g' entry is read and ignored", special('g', rec("path", "gg")) + member("m", "q"), "m:1"},
        {"unknown and vendor records are ignored",
         pax(rec("mtime", "1.5") + rec("SCHILY.xattr.user.a", "b")) + member("m", ""), "m:0"},
        {"a GNU.sparse record makes the member sparse: its data is a packed form, refused",
         pax(rec("GNU.sparse.major", "1") + rec("GNU.sparse.name", "real")) + member("GNUSparseFile.1/real", "map"),
         inval},
        {"a sparse record in an earlier 'x' entry of the chain counts too",
         pax(rec("GNU.sparse.size", "9000")) + pax(rec("path", "p")) + member("m", ""), inval},
        {"a pax entry of size 0 has no records", pax("") + member("m", "z"), "m:1"},
    };
    // Only the first result counts. Some archives lack the data or the end mark that a full walk
    // would need.
    for (const Case& c : cases) EXPECT_EQ(walk(c.archive)[0], c.first) << c.why;
    EXPECT_TRUE(log.has("found and ignored pax global header"));
}

// The numeric values of pax records: one grammar for sizes, ids and record lengths, one for
// times. What other readers take loosely (a sign, blanks, '_' between digits, a base prefix,
// trailing bytes) fails here, so that no value has two readings.
TEST(TarCorePax, NumericValueGrammar) {
    struct Dec {
        const char* text;
        // The largest value accepted, itself included: with UINT32_MAX, 4294967295 passes and
        // 4294967296 fails.
        uint64_t max;
        bool ok;
        uint64_t value;
    };
    const uint64_t i64 = uint64_t(INT64_MAX);
    const Dec decs[] = {
        {"0", i64, true, 0},
        {"0012", i64, true, 12},  // leading zeros are decimal, never octal
        {"9223372036854775807", i64, true, i64},
        {"9223372036854775808", i64, false, 0},
        {"18446744073709551616", UINT64_MAX, false, 0},  // beyond 64 bits: refused, not wrapped
        {"4294967295", UINT32_MAX, true, UINT32_MAX},
        {"4294967296", UINT32_MAX, false, 0},
        {"", i64, false, 0},
        {"-5", i64, false, 0},
        {"+5", i64, false, 0},
        {" 5", i64, false, 0},
        {"5 ", i64, false, 0},
        {"5\n", i64, false, 0},
        {"1_2", i64, false, 0},
        {"0x10", i64, false, 0},
        {"12x", i64, false, 0},
        {"\xd9\xa1", i64, false, 0},  // a digit of another script
    };
    for (const Dec& c : decs) {
        // 777 is a marker: on failure the output must be left untouched, so that a value preset by
        // the caller survives.
        uint64_t v = 777;
        EXPECT_EQ(tar::tar_pax_decimal(c.text, c.max, &v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : 777u) << "'" << c.text << "'";
    }
    uint64_t v = 0;
    // The length is given explicitly, as a view of the plain literal would end before the NUL and
    // read as a valid 1.
    EXPECT_FALSE(tar::tar_pax_decimal(std::string_view("1\0", 2), 100, &v)) << "a NUL is a byte too";

    struct Time {
        const char* text;
        bool ok;
        int64_t seconds;
    };
    // A fraction must consist of digits and is then dropped, so "-1.5" gives -1 and not -2. A
    // point needs digits on both sides.
    const Time times[] = {
        {"1700000000", true, 1700000000},
        {"1700000000.123456789", true, 1700000000},
        {"-100", true, -100},  // tarfile and GNU tar write times before 1970 so
        {"-1.5", true, -1},
        {"0.000000000000000000000000001", true, 0},  // a fraction need not fit a number
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {".5", false, 0},
        {"1.", false, 0},
        {"1.2.3", false, 0},
        {"+1", false, 0},
        {"1e9", false, 0},
        {" 1", false, 0},
        {"1.5 ", false, 0},
        {"--1", false, 0},
    };
    for (const Time& c : times) {
        int64_t t = 777;
        EXPECT_EQ(tar::tar_pax_time(c.text, &t), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(t, c.ok ? c.seconds : 777) << "'" << c.text << "'";
    }
}

TEST(TarCorePax, RecordsAndLinkpath) {
    // The symlink's own header has neither a target nor a size: the target has to come from the
    // linkpath record, and the missing size must not fail an entry that is no regular file.
    MemFile f(pax(rec("SCHILY.xattr.user.a", "b") + rec("linkpath", "../l")) +
              Block().name("sym").type('2').ustar().sum().str() + eof());
    TarCore core(&f, 0);
    ASSERT_EQ(core.read_header(), 0);
    EXPECT_STREQ(core.linkname(), "../l");
    ASSERT_NE(core.pax, nullptr);
    EXPECT_EQ(core.pax->records.at("SCHILY.xattr.user.a"), "b");
    EXPECT_EQ(core.mode() & 0xf000, 0xa000u);
    EXPECT_FALSE(tar::tar_is_regular(core.header));
}

TEST(TarCoreGnu, LongNamesAndHostileEntries) {
    zktest::LogCapture log;
    const std::string inval = "-1:" + std::to_string(EINVAL);
    std::string no_nul(1024, 'a');  // exactly two blocks, no terminator anywhere
    struct Case {
        const char* why;
        std::string archive;
        std::string first;
    };
    // The substr keeps the header and only 512 of the 600 data bytes. In the last case the empty
    // long name still replaces "m" and is sanitised to ".".
    const Case cases[] = {
        {"a long name replaces the name field", special('L', std::string(300, 'n') + '\0') + member("short", "d"),
         std::string(300, 'n') + ":1"},
        {"a long name without a NUL ends at its size", special('L', no_nul) + member("short", ""), no_nul + ":0"},
        {"a long name then the end of the archive fails", special('L', "name") + eof(), inval},
        {"a long link then the end of the file fails", special('K', "target"), inval},
        {"a long name whose data is cut short fails", special('L', std::string(600, 'x')).substr(0, 1024), inval},
        {"a long name over 1 MiB fails before anything is read",
         Block().name("././@LongLink").type('L').size(uint64_t(1) << 35).ustar().sum().str(), inval},
        {"pax data over 16 MiB fails", Block().name("p").type('x').size(17u << 20).ustar().sum().str(), inval},
        {"a special entry's size field without digits reads as empty",
         Block().name("././@LongLink").type('L').ustar().sum().str() + member("m", ""), ".:0"},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.archive)[0], c.first) << c.why;
    EXPECT_TRUE(log.has("tar special entry too large"));

    // The caps themselves are allowed.
    std::string longest(tar::TAR_MAX_LONGNAME, 'c');
    longest[longest.size() - 1] = 0;
    EXPECT_EQ(walk(special('L', longest) + member("m", ""))[0], longest.substr(0, longest.size() - 1) + ":0");
}

TEST(TarCoreFields, ModeAndPaths) {
    struct Case {
        const char* why;
        Block block;
        uint32_t mode;
        bool regular;
    };
    // Left without a checksum because the cases go on to set fields; the loop sums a copy just
    // before use.
    auto b = [] { return Block().name("x").ustar().size(0); };
    // Type bits in the mode field win; without them they come from the typeflag, or for NUL from a
    // '/' at the end of the name. The two answers can differ: "d/" with typeflag NUL is a
    // directory by mode yet regular to tar_is_regular, and 'Z' is the reverse. Neither may be
    // derived from the other.
    const Case cases[] = {
        {"typeflag '0', permissions only", b().type('0').field(100, "0000644"), 0100644, true},
        {"typeflag NUL", b().type(0).field(100, "0000600"), 0100600, true},
        {"typeflag NUL, name ending in '/'", Block().name("d/").ustar().size(0).field(100, "0000755"), 040755, true},
        {"a base-256 mode field", b().type('0').field(100, std::string("\x80\0\0\0\0\0\x81\xa4", 8)), 0100644,
         true},
        {"contiguous file '7'", b().type('7'), 0100000, true},
        {"symlink '2'", b().type('2').field(100, "0000777"), 0120777, false},
        {"character device '3'", b().type('3'), 020000, false},
        {"block device '4'", b().type('4'), 060000, false},
        {"directory '5'", b().type('5').field(100, "0000755"), 040755, false},
        {"FIFO '6'", b().type('6'), 010000, false},
        {"a mode field with type bits wins", b().type('5').field(100, "0100600"), 0100600, true},
        {"an unknown typeflag is a regular file by mode", b().type('Z'), 0100000, false},
    };
    for (const Case& c : cases) {
        Block blk = c.block;
        blk.sum();
        MemFile f(blk.str() + eof());
        TarCore core(&f, 0);
        ASSERT_EQ(core.read_header(), 0) << c.why;
        EXPECT_EQ(core.mode(), c.mode) << c.why;
        EXPECT_EQ(tar::tar_is_regular(core.header), c.regular) << c.why;
    }
    // A hard link is never a regular file, whatever its mode says (read_header refuses it).
    Block link = b().type('1').field(100, "0100644");
    tar::TarHeader link_header;
    // Relies on TarHeader having the layout of the raw block and being no larger than its 512
    // bytes.
    memcpy(&link_header, link.b, sizeof(link_header));
    EXPECT_FALSE(tar::tar_is_regular(link_header));

    // ustar prefix and name; uid and gid.
    Block p = Block().name("leaf").size(0).field(345, "some/prefix").field(108, "0001750").field(116, "0000012");
    p.type('0').ustar().sum();
    MemFile f(p.str() + eof());
    TarCore core(&f, 0);
    ASSERT_EQ(core.read_header(), 0);
    EXPECT_STREQ(core.pathname(), "some/prefix/leaf");
    EXPECT_EQ(core.uid(), 01750u);
    EXPECT_EQ(core.gid(), 012u);
    // Without the magic the prefix area is not a prefix.
    Block v7 = Block().name("leaf").size(0).field(345, "junk").type('0');
    v7.sum();
    MemFile g(v7.str() + eof());
    TarCore core2(&g, 0);
    ASSERT_EQ(core2.read_header(), 0);
    EXPECT_STREQ(core2.pathname(), "leaf");
    // A name field of 100 bytes has no NUL: it ends at the field.
    Block full = Block().name(std::string(100, 'f')).size(0).field(100, "0000644").type('0').ustar();
    full.sum();
    MemFile h(full.str() + eof());
    TarCore core3(&h, 0);
    ASSERT_EQ(core3.read_header(), 0);
    EXPECT_EQ(std::string(core3.pathname()), std::string(100, 'f'));
    // Base-256 ids, as GNU tar writes ids beyond seven octal digits; one beyond 32 bits is none.
    Block ids = Block().name("i").size(0).type('0').ustar();
    // 0x2dc6c0 is 3000000, which takes eight octal digits. The 1 in the gid has five bytes after
    // it and so stands for 2^40.
    ids.field(108, std::string("\x80\0\0\0\0\x2d\xc6\xc0", 8)).field(116, std::string("\x80\0\x01\0\0\0\0\0", 8));
    ids.sum();
    MemFile k(ids.str() + eof());
    TarCore core4(&k, 0);
    ASSERT_EQ(core4.read_header(), 0);
    EXPECT_EQ(core4.uid(), 3000000u);
    EXPECT_EQ(core4.gid(), 0u);
}

TEST(TarCoreErrors, ReadErrorKeepsErrno) {
    MemFile f(member("m", "") + eof());
    f.fail_from = 1;
    f.fail_errno = EIO;
    TarCore core(&f, 0);
    // Cleared so that EIO can only come from this call.
    errno = 0;
    EXPECT_EQ(core.read_header(), -1);
    EXPECT_EQ(errno, EIO);
    // A failure in the middle of a chain: the special entry's data cannot be read.
    MemFile g(special('L', std::string(2000, 'x')) + member("m", ""));
    // Here the long name's header is still read and the failure comes after it. errno holds EIO
    // from above, so the check also shows that it is set anew.
    g.fail_from = 2;
    g.fail_errno = ECONNRESET;
    TarCore core2(&g, 0);
    EXPECT_EQ(core2.read_header(), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(TarCoreDump, HeadersWithDataOffsets) {
    // Blocks 0 and 1 are the pax header and its records, 2 and 3 are m with its data, 4 is n, and
    // the end mark follows.
    std::string archive = pax(rec("path", "pax/name")) + member("m", "abc") + member("n", "") + eof();
    MemFile f(archive);
    MemFile dump;
    TarCore core(&f, 0);
    ASSERT_EQ(core.read_header(&dump), 0);
    EXPECT_EQ(core.offset, 3u * 512);
    core.offset += 512;
    ASSERT_EQ(core.read_header(&dump), 0);
    ASSERT_EQ(dump.data.size(), 4u * 512);  // pax header and data, two member headers
    EXPECT_EQ(dump.data.substr(0, 1024), archive.substr(0, 1024));
    uint64_t off = 0;
    // 1024 is where m's header lies in the dump, and 329 is its devmajor field, which holds eight
    // bytes in the machine's byte order. The value is a position in the archive, not in the dump,
    // which leaves out member data.
    memcpy(&off, &dump.data[1024 + 329], 8);
    EXPECT_EQ(off, 3u * 512) << "devmajor of a regular member carries its data offset";
    memcpy(&off, &dump.data[1536 + 329], 8);
    // n is empty, so this is where its data would start, right behind block 4.
    EXPECT_EQ(off, 5u * 512);
}

// Random byte changes in the header blocks of a valid archive of every entry kind. Each case
// must end in a member, the end or a clean failure, with bounded paths; AddressSanitizer checks
// that nothing is read or written out of bounds.
TEST(TarCoreFuzz, MutatedHeaders) {
    std::string archive = special('L', std::string(700, 'L')) + member("a", "payload") +
                          pax(rec("path", "pax/name") + rec("size", "0000000005")) + member("b", "12345") +
                          special('K', "linktarget") + member("c", "", '2') +
                          special('g', rec("path", "x")) + member(std::string(99, 'p'), std::string(513, 'q')) + eof();
    std::vector<size_t> header_offsets;
    {
        MemFile f(archive);
        for (size_t off = 0; off < archive.size(); off += 512) {
            // Byte 257 is the first of the magic. No data block of this archive has a 'u' there,
            // so just the headers are found.
            if (archive[off + 257] == 'u') header_offsets.push_back(off);
        }
    }
    ASSERT_GE(header_offsets.size(), 8u);
    // The fixed seed, used with % and not with a library distribution, repeats the same changes on
    // each run, so a failing case can be reproduced.
    std::mt19937_64 rng(20261214);
    zktest::LogCapture log(zelkor::LOG_LEVEL_FATAL);
    int members = 0, failures = 0, ends = 0;
    for (int i = 0; i < 30000; i++) {
        std::string m = archive;
        int changes = 1 + int(rng() % 4);
        for (int k = 0; k < changes; k++) {
            size_t h = header_offsets[rng() % header_offsets.size()];
            size_t at = h + (rng() % 4 == 0 ? 124 + rng() % 12 : rng() % 512);  // the size field often
            unsigned char v;
            switch (rng() % 4) {
                case 0: v = (unsigned char)('0' + rng() % 8); break;
                case 1: v = (unsigned char)(rng() % 256); break;
                case 2: v = 0; break;
                // Typeflags of special entries, digits and a blank: bytes with a meaning in a
                // header, which a random byte would seldom hit.
                default: v = (unsigned char)"LKxg05 7"[rng() % 8]; break;
            }
            m[at] = char(v);
        }
        // Fix the checksum of half of the cases so that the mutation gets past the check.
        if (rng() % 2) {
            // Every header is summed again; for an unchanged one this writes back the same bytes.
            // A change inside a checksum field is undone here.
            for (size_t h : header_offsets) {
                Block b;
                memcpy(b.b, &m[h], 512);
                b.sum();
                memcpy(&m[h], b.b, 512);
            }
        }
        MemFile f(m);
        TarCore core(&f, 0);
        for (int step = 0; step < 64; step++) {
            int r = core.read_header();
            if (r == 1) {
                ends++;
                break;
            }
            if (r < 0) {
                ASSERT_NE(errno, 0);
                failures++;
                break;
            }
            members++;
            const char* p = core.pathname();
            ASSERT_NE(p, nullptr);
            // A path may come from a pax record, so the cap on pax data bounds its length.
            ASSERT_LT(strlen(p), size_t(tar::TAR_MAX_PAX) + 1);
            const char* l = core.linkname();
            ASSERT_NE(l, nullptr);
            (void)core.mode();
            uint64_t sz = core.size();
            uint64_t next = core.offset + (sz + 511) / 512 * 512;
            // The first comparison catches a sum that wraps around 64 bits. Such a case counts
            // neither as a failure nor as an end, since the header itself was accepted.
            if (next < core.offset || next > m.size()) break;  // a size beyond the archive
            core.offset = next;
        }
    }
    // These limits guard the test itself: if the changes stopped getting past the checksum, or
    // stopped doing damage, the loop would still pass while checking very little.
    EXPECT_GT(members, 1000);
    EXPECT_GT(failures, 1000);
    EXPECT_GT(ends, 100);
}

}  // namespace

}  // namespace tar_core_test
