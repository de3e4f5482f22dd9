#pragma once

// The header block of one HTTP message (or a client's default headers), kept inside one
// caller-supplied byte area without any allocation.
//
// Layout of an area of `capacity` bytes at `buf`:
//
//   [ header text "Name: value\r\n"... | free | index entries (8 bytes each) ]
//   ^ buf                   buf + used ^       ^ buf + capacity - 8 * count    ^ buf + capacity
//
// The text is wire text, so the block is sent with one write of its front. The index is sorted by
// name under ascii_casecmp, so a header is found by bisection; equal names may occur. All offsets
// and lengths are 16-bit: an area is at most 65535 bytes. The store never owns its area.
//
// A store is used by one coroutine at a time; nothing is locked, nothing blocks. Failures log one
// ERROR line, set errno and leave the store as it was.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/common/estring.h"

namespace zelkor::net::http {

class HeaderStore {
public:
    // One index entry. The index lies at arbitrary byte offsets inside message buffers, so the
    // entry is packed (alignment 1).
    struct __attribute__((packed)) KV {
        uint16_t key_offset;
        uint16_t key_length;
        uint16_t value_offset;
        uint16_t value_length;

        // The packed 64-bit form: bits 0-15 key_offset, 16-31 key_length, 32-47 value_offset,
        // 48-63 value_length.
        static KV unpack(uint64_t v) {
            return {uint16_t(v), uint16_t(v >> 16), uint16_t(v >> 32), uint16_t(v >> 48)};
        }
        uint64_t pack() const {
            return uint64_t(key_offset) | uint64_t(key_length) << 16 | uint64_t(value_offset) << 32 |
                   uint64_t(value_length) << 48;
        }
    };
    static_assert(sizeof(KV) == 8);

    // A position in the index, carried with its store. The end position equals count; key() and
    // value() of the end position are empty views.
    class iterator {
    public:
        iterator() = default;
        iterator(const HeaderStore* hs, uint16_t pos) : hs_(hs), pos_(pos) {}
        uint16_t position() const { return pos_; }
        ExtStringView key() const { return hs_->name_at(pos_); }
        ExtStringView value() const { return hs_->value_at(pos_); }
        std::pair<ExtStringView, ExtStringView> operator*() const { return {key(), value()}; }
        iterator& operator++() {
            pos_++;
            return *this;
        }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }
        bool operator!=(const iterator& o) const { return pos_ != o.pos_; }

    private:
        const HeaderStore* hs_ = nullptr;
        uint16_t pos_ = 0;
    };

    // Fields are public because the message layer places the block inside its own buffer (it sets
    // buf and capacity after writing a start line, and used when a head is received). Whoever
    // writes them keeps used + 8 * count <= capacity <= 65535.
    char* buf = nullptr;    // first byte of the area; offsets in entries are relative to it
    uint16_t used = 0;      // text bytes in use at the front
    uint16_t count = 0;     // index entries
    uint16_t capacity = 0;  // size of the area
    uint16_t last = 0;      // position of the entry made by the latest insert (value_append)

    HeaderStore() = default;
    HeaderStore(char* area, uint16_t cap) : buf(area), capacity(cap) {}

    // Points the store at a new area and empties it.
    void init(char* area, uint16_t cap) {
        buf = area;
        capacity = cap;
        reset();
    }
    // Empties the store; buf and capacity stay.
    void reset() { used = count = last = 0; }

    // Lookup. Names compare without ASCII case; values are exact bytes.
    iterator find(ExtStringView name) const;
    std::pair<iterator, iterator> equal_range(ExtStringView name) const;
    ExtStringView name_at(uint16_t pos) const;
    ExtStringView value_at(uint16_t pos) const;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count}; }
    bool empty() const { return count == 0; }

    // Appends the line "name: value\r\n" and indexes it before any entry of an equal name.
    // 0 on success. -17 (minus EEXIST; errno untouched, nothing logged) when allow_duplicate is 0
    // and the name is present. -1 with ENOBUFS when the line and one more entry do not fit, and
    // -1 with EINVAL when the name or value holds CR, LF or NUL (they would split the line and
    // let a value inject headers), or the name is empty.
    int insert(ExtStringView name, ExtStringView value, int allow_duplicate = 0);

    // Inserts a packed entry, whose text the caller has already placed in the area, at its sorted
    // place. The new slot, or null with ENOBUFS.
    KV* kv_add_sort(uint64_t packed);
    // Adds a packed entry at position 0 without ordering. The new slot, or null with ENOBUFS.
    KV* kv_add(uint64_t packed);

    // Appends text to the value of the entry made by the latest insert, which must still be the
    // final text line. False when there is no such entry (last >= count), with EINVAL when that
    // entry is no longer the final line or the text holds CR, LF or NUL, and with ENOBUFS when it
    // does not fit.
    bool value_append(ExtStringView text);

    // For a request whose first text line is "Host": moves the whole block by `shift` bytes (the
    // change in length of the start line in front of it; buf + capacity, and so the index, stay
    // where they are) and replaces the Host value. 0, or -1 with ENOBUFS (does not fit), or EINVAL
    // (no Host line at offset 0, or a host holding CR, LF or NUL); nothing changes on failure.
    // The caller guarantees that buf + shift stays inside its buffer.
    int reset_host(int shift, ExtStringView host);

    // Indexes a received head already in the area: buf, used and capacity set by the caller,
    // count and last 0. Lines are parsed up to the empty line that ends the head (bytes after it
    // are left alone) or the end of the text. The grammar is strict, since a line read one way
    // here and another way by a peer in front of us is how requests are smuggled: every line
    // ends with CRLF (a bare CR or LF anywhere fails), a name is a token directly followed by
    // ':' (no blank before it, no folded continuation line), and a value holds no control byte
    // but HTAB. Values are indexed without the optional SP and HTAB around them, so that every
    // reader sees the same value. 0; -1 with ENOBUFS when the index does not fit, or EBADMSG
    // for a line outside that grammar (nothing of the line is logged).
    int parse();

    // The Range header of a request as (start, end): (0, -1) without one, (-1, n) for a suffix
    // range "bytes=-n", end -1 for an open range "bytes=n-".
    std::pair<int64_t, int64_t> range() const;

    KV* kv(uint16_t pos) const { return index() + pos; }

private:
    KV* index() const { return reinterpret_cast<KV*>(buf + capacity) - count; }
    ExtStringView key_of(const KV* e) const { return {buf + e->key_offset, e->key_length}; }
    // Sorts the index by name.
    void sort_index();
    // First position whose name is not less than `name`.
    uint16_t lower_bound(ExtStringView name) const;
};

}  // namespace zelkor::net::http
