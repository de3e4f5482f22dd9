#pragma once

// Where a message body ends, read from the head's Transfer-Encoding and Content-Length fields in
// the order RFC 9112 (section 6.3) gives. Every reader and writer of bodies in this folder, and
// every caller above it that needs to know how a body is delimited, goes by this one reading:
// two readers that frame one message two ways leave a connection out of step with its peer
// (the next reply read from the rest of this one's body, the way requests are smuggled).
//
// - Transfer-Encoding is a list: its field lines are joined, items split at commas, optional
//   whitespace around them and empty items dropped, coding names compared without case. It
//   takes precedence over Content-Length. Chunked as the final coding, applied once, frames the
//   body; chunked applied twice, or not last, or an item that is no coding name, leaves no way
//   to find the end: invalid.
// - Content-Length without Transfer-Encoding: every value (field lines and comma-separated
//   items) a plain decimal number and all the same; anything else is invalid.
// - Neither: a request has no body; a response's body runs until the peer closes.
// Whether a message has a body at all (a response to HEAD, a 1xx, 204, 304) is the message's
// decision (Message::bodiless); this reads the fields alone.
//
// Pure functions over the header store; nothing blocks, nothing logs, errno is left alone.

#include <cstdint>

namespace zelkor::net::http {

class HeaderStore;

struct BodyFraming {
    enum Kind : uint8_t {
        LENGTH,       // `length` bytes (0 for a request without either field)
        CHUNKED,      // chunked transfer coding, applied last
        UNTIL_CLOSE,  // a response without either field: the body ends when the peer closes
        INVALID,      // no reader could tell where the body ends: `fault` says why
    };
    Kind kind = LENGTH;
    uint64_t length = 0;
    // CHUNKED: codings other than chunked were applied before it (their names are in the
    // Transfer-Encoding field); the body is chunked around bytes in those codings.
    bool other_codings = false;
    // CHUNKED: a Content-Length came along, which the coding overrides. The connection must not
    // carry another message: a peer on the way may have read the body by that length.
    bool with_length = false;
    // LENGTH: Content-Length was given more than once (all the same).
    bool repeated_length = false;
    const char* fault = nullptr;
};

// The framing the fields of `headers` give, for a response when `response`, else a request.
BodyFraming read_body_framing(const HeaderStore& headers, bool response);

// Content-Length alone, by the same rule: 1 absent; 0 present, one number (*out set, and
// *values the number of times it was given when `values` is not null); -1 anything else.
int read_content_length(const HeaderStore& headers, uint64_t* out, int* values = nullptr);

}  // namespace zelkor::net::http
