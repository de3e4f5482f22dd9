#pragma once

// Reading the headers of a tar archive.
//
// TarCore walks an archive block by block from a given offset through IFile::pread: it checks
// each header block, consumes the GNU long-name ('L') and long-link ('K') entries and the pax
// extended ('x') and global ('g') headers that precede a member, and then offers the member's
// path, link target, size and mode. It reads the ustar archives this system writes and the GNU
// and pax forms of other writers. The index builder, the archive's `open` and its file iterator
// build on it.
//
// Rules it keeps whatever the archive says:
// - Numeric header fields are read only within their own width: octal digits after optional
//   blanks, or the base-256 form (first byte 0x80, then the value big-endian) that writers use
//   for values octal cannot hold, such as sizes of 8 GiB and more. A sign, a negative base-256
//   value or a field without digits does not parse.
// - A regular member whose size cannot be read (no "size" record and a size field that does
//   not parse) fails its chain with EINVAL: taking it as empty would hand out a wrong member and
//   read its data as the headers of others.
// - Sparse members (typeflag 'S', or pax records "GNU.sparse.*") fail their chain with EINVAL:
//   their data is a packed form of the file, never the file itself.
// - Hard links (typeflag '1') fail their chain with EINVAL: the member's bytes are another
//   member's, which the index cannot point at, and a listing without them would silently hold
//   fewer files than the archive.
// - Pax records are framed by one parser (tar_pax_record_length): decimal lengths only, each
//   record ending with its newline exactly at the length it states; anything else fails the
//   chain with EINVAL.
// - Numeric pax values are read by one parser per grammar: "size", "uid" and "gid" by
//   tar_pax_decimal, "mtime" by tar_pax_time. A value that does not parse, or one beyond what
//   the reader supports, fails the chain with EINVAL and an ERROR line naming the record; none
//   falls back to the header field. A "size" record, 0 included, is the member's size.
// - Text taken from the archive (paths, link targets, pax keys and values) is escaped in log
//   lines.
// - The data of a special entry is capped before anything is allocated: 1 MiB for a GNU long
//   name or link, 16 MiB for pax data; a larger entry fails with EINVAL. Text in it is always
//   terminated at the entry's size, so a long name without a NUL is never read past.
// - Member paths and link targets are lexically cleaned (tar_sanitize_path), which may leave
//   leading ".." components: see there.
//
// Threading: one caller at a time. The file is not owned and must outlive the core; pread on it
// may park the calling coroutine.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "runtime/common/object.h"

namespace zelkor::fs {
class IFile;
}

namespace tar {

constexpr size_t TAR_BLOCK = 512;

// One header block as ustar lays it out.
struct TarHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
};
static_assert(sizeof(TarHeader) == TAR_BLOCK, "a tar header is one block");
static_assert(offsetof(TarHeader, chksum) == 148 && offsetof(TarHeader, typeflag) == 156 &&
                  offsetof(TarHeader, magic) == 257 && offsetof(TarHeader, devmajor) == 329 &&
                  offsetof(TarHeader, prefix) == 345,
              "ustar field offsets");

// The largest size the 11 octal digits of the size field hold.
constexpr uint64_t TAR_MAX_OCTAL_SIZE = 0x1ffffffffull;
// Caps on the data of special entries.
constexpr uint64_t TAR_MAX_LONGNAME = 1ull << 20;
constexpr uint64_t TAR_MAX_PAX = 16ull << 20;

// Reader options (all users keep 0).
enum : uint32_t {
    TAR_OPT_IGNORE_ZERO_BLOCKS = 0x8,  // every all-zero block is skipped; none ends the archive
    TAR_OPT_CHECK_MAGIC = 0x10,        // bytes 257..261 must be "ustar"
    TAR_OPT_CHECK_VERSION = 0x20,      // bytes 263, 264 must be "00"
    TAR_OPT_NO_CHECKSUM = 0x40,        // the checksum is not compared
};

// Sums of the 512 bytes of a header block taken as unsigned (signed) chars, the chksum field
// counted as eight blanks. Writers use the unsigned form; some old writers used the signed one.
int tar_unsigned_checksum(const void* block);
int tar_signed_checksum(const void* block);

// Reads an octal number field of `width` bytes: optional blanks, then octal digits up to the
// field's end, a NUL, a blank or another character. False when there is no digit or the value
// does not fit 64 bits. Never reads past the field.
bool tar_parse_octal(const char* field, size_t width, uint64_t* out);
// Reads a numeric field in either form: octal as tar_parse_octal, or base-256 when the first
// byte has its high bit set. False for a negative base-256 value, one above INT64_MAX, or a field
// that does not parse as octal.
bool tar_parse_number(const char* field, size_t width, uint64_t* out);

// Frames one pax record ("LEN KEY=VALUE\n") at `p`, where `avail` bytes of pax data remain.
// LEN is decimal digits only (leading zeros allowed and still decimal), counts the whole record
// and is followed by one blank; the record's last byte must be its newline and its body is not
// empty. True with the record's length and the offset of its body (the byte after the blank);
// false for anything else, including a length beyond `avail`.
bool tar_pax_record_length(const char* p, size_t avail, size_t* len, size_t* body);

// Reads a numeric pax value ("size", "uid", "gid", and the record length): decimal digits only,
// leading zeros allowed and still decimal; no sign, blank, digit separator or any other byte, and
// at least one digit. False as well for a value above `max`.
bool tar_pax_decimal(std::string_view text, uint64_t max, uint64_t* out);
// Reads a pax time ("mtime"): an optional '-' (times before 1970), decimal digits that fit
// int64, then optionally '.' and at least one digit of fraction. True with the whole seconds.
bool tar_pax_time(std::string_view text, int64_t* seconds);

// Whether the header is a regular file as every reader of this system tells it: typeflag NUL,
// '0' or '7', or a mode field with the regular-file type bits and a typeflag other than '1'.
bool tar_is_regular(const TarHeader& h);

// What the first block of an archive says, read at offset 0 of `file`: 0 a header whose checksum
// is valid (unsigned or signed sum), 1 an end block (all zero: an archive of no entries starts
// so), else -1 after a log line, with EINVAL for a file shorter than a block or a bad checksum,
// or the read's errno. Opening an archive and making its index both start here.
int tar_archive_start(zelkor::fs::IFile* file);

// The state of the pax records of one header chain.
struct TarPaxState {
    ~TarPaxState();
    char* path = nullptr;      // owned (strdup): the last "path" record
    char* linkpath = nullptr;  // owned (strdup): the last "linkpath" record
    int64_t size = -1;         // the "size" record (0 included), -1 when there is none
    char* data = nullptr;      // owned (malloc): the raw data of the last 'x' or 'g' entry
    bool sparse = false;       // an 'x' entry of the chain carried "GNU.sparse.*" records
    std::map<std::string, std::string> records;  // every record of the chain's 'x' entries
};

class TarCore : public Object {
public:
    // Reads `file` from `offset`; the file is not owned.
    TarCore(zelkor::fs::IFile* file, uint64_t offset);
    ~TarCore() override;
    TarCore(const TarCore&) = delete;
    TarCore& operator=(const TarCore&) = delete;

    // Reads the next member's header chain from `offset`. 0: a member header is in `header` and
    // `offset` is the position of its data; 1: the end of the archive (two zero blocks, or the
    // end of the file where a header would start); -1 with errno: EINVAL for a malformed chain
    // (bad checksum, short block, bad pax record, a special entry over its cap, the end right
    // after a special entry, a regular member whose size cannot be read, a numeric pax value that
    // does not parse, a sparse member, a hard link), ENOMEM, or the errno of a failed read. With `dump`, every header block read is also
    // written there (regular members' devmajor field replaced by the data offset as a
    // little-endian u64).
    int read_header(zelkor::fs::IFile* dump = nullptr);

    // The member path, sanitised: the pax path, else the GNU long name, else "prefix/name" of a
    // ustar header with a prefix, else the name field. Valid until the next read_header; null
    // (ENOMEM) when no buffer could be had.
    const char* pathname();
    // The link target, sanitised: pax linkpath, else the GNU long link, else the linkname field.
    const char* linkname();
    // The pax size when the chain has a "size" record (0 included), else the size field (octal
    // or base-256); 0 when that does not parse (read_header has refused such a regular member).
    uint64_t size();
    // The mode field when it carries file-type bits, else its permission bits with the type the
    // typeflag names.
    uint32_t mode();
    uint32_t uid();
    uint32_t gid();
    int unsigned_checksum() const { return tar_unsigned_checksum(&header); }
    int signed_checksum() const { return tar_signed_checksum(&header); }

    TarHeader header{};                   // the last header block read
    char* gnu_longname = nullptr;         // owned: data of the chain's last 'L' entry
    char* gnu_longlink = nullptr;         // owned: data of the chain's last 'K' entry
    zelkor::fs::IFile* file;              // not owned
    uint32_t options = 0;
    TarPaxState* pax = nullptr;           // owned: pax state of the current chain
    uint64_t offset;                      // position of the next block to read
    char* path_buf = nullptr;             // owned, 4096 bytes, made on first use
    char* link_buf = nullptr;             // owned, 4096 bytes, made on first use

private:
    void reset_chain();
    // The checks of a member header that ends a chain: 0, or -1 with EINVAL after an ERROR line.
    int check_member();
    // 512 (a header block), 0 (end of archive), -1 (read error), -2 (failed check) or a short
    // count.
    ssize_t read_header_internal(zelkor::fs::IFile* dump);
    // Reads the current special entry's data into a new buffer of its size plus a NUL. The size,
    // or -1 with errno.
    int64_t read_special_file(char** target, uint64_t cap, zelkor::fs::IFile* dump);
    int read_pax(uint64_t size);
    int parse_pax_records();
    TarPaxState* pax_state();
};

// Returns a copy of `path` without one trailing '/'.
std::string tar_path_without_slash(const std::string& path);

}  // namespace tar

// Lexically cleans a member path in place and returns it: repeated '/', "." components and a
// trailing '/' go; ".." removes the component before it; in an absolute path a ".." at the root
// is dropped, in a relative path the ".." components that reach above the start stay ("../../b").
// An empty result becomes "."; the result is otherwise never longer than the input, so the buffer
// needs room for two bytes only when the path is empty.
//
// The result is a name inside the archive, not a safe local path: a relative result may still
// begin with "..", and an absolute one names the root. Nothing in this system joins a member path
// to a local directory; a caller that ever does must refuse absolute paths and leading "..".
char* tar_sanitize_path(char* path);
