/*
 * Checks how HTTP messages are parsed and built, with a scripted fake stream in place of a socket.
 * The receiving tests put wire text into the fake, call receive_header and then read the body; the
 * sending tests build a request or response and compare the bytes that reached the fake. Much of
 * it is table driven, and the row's text is printed with a failure. Besides the parsed values, the
 * tests watch what becomes of the connection: whether it is closed, deleted or marked abandon,
 * since that decides whether another request may use it. Flags for this live outside the message,
 * because the fake may be gone when they are checked.
 */
#include "runtime/net/http/message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/http/body.h"
#include "tests/runtime/net/http/fake_stream.h"

namespace message_test {

using namespace zelkor::net::http;
using zktest::FakeSocketStream;
using zktest::read_all;

namespace {

// Copies by length, as a view into a message buffer need not end in a zero byte, and gives gtest a
// type it can compare and print.
std::string S(zelkor::ExtStringView v) { return std::string(v.data(), v.size()); }

// A response receiving from a fake connection it owns, as the client sets one up.
struct Received {
    // The pieces are handed to the fake one by one to stand for separate receives, so a test
    // decides where the wire is cut. A small cap makes the head run out of room.
    explicit Received(std::vector<std::string> pieces, Verb verb = VERB_GET, size_t cap = 16384)
        : sock(new FakeSocketStream) {
        sock->pieces.assign(pieces.begin(), pieces.end());
        sock->deleted = &deleted;
        // This buffer comes from malloc and is passed with true; the tests that lend a stack
        // buffer pass false.
        resp.set_buffer(static_cast<char*>(malloc(cap)), cap, true);
        resp.stream = sock;
        resp.stream_owned = true;
        // Puts the response in the state of a client that has sent its request and awaits the
        // answer, where silence from the peer is an error.
        resp.state = 1;
        // The parser needs the request's verb, because a reply to HEAD has no body whatever its
        // headers say.
        resp.verb = verb;
    }
    // Declared before resp so that it outlives it: destroying the response deletes the stream,
    // which then writes this flag.
    bool deleted = false;
    FakeSocketStream* sock;  // owned by resp
    Response resp;
};

// Fifteen headers, with a part length of 10 and a whole length of 1000 that differ on purpose, so
// mixing the two up shows.
const char HEAD_600[] =
    "HTTP/1.1 206 Partial Content\r\n"
    "Server: zeb\r\n"
    "Date: Mon, 14 Dec 2026 15:35:17 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 10\r\n"
    "Content-Range: bytes 0-9/1000\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"5d41402abc4b2a76b9719d911017c592\"\r\n"
    "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
    "Accept-Ranges: bytes\r\n"
    "x-zeb-request-id: 0123456789ABCDEF0123456789ABCDEF\r\n"
    "x-zeb-hash-crc64ecma: 1234567890123456789\r\n"
    "x-zeb-storage-class: Standard\r\n"
    "x-zeb-object-type: Normal\r\n"
    "x-zeb-meta-owner: someone\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

TEST(MessageReceive, HeadSplitAtEveryByte) {
    std::string wire = std::string(HEAD_600) + "0123456789";
    // The cut passes through the status line, the names and values, the line ends, the blank line
    // and the body. At both ends of the range one of the two pieces is empty.
    for (size_t k = 0; k <= wire.size(); k++) {
        Received r({wire.substr(0, k), wire.substr(k)});
        ASSERT_EQ(r.resp.receive_header(), 0) << k;
        EXPECT_EQ(r.resp.status_code, 206);
        EXPECT_EQ(S(r.resp.reason()), "Partial Content");
        EXPECT_EQ(S(r.resp.version()), "1.1");
        EXPECT_EQ(r.resp.headers.count, 15);
        // Looked up in lower case although the wire says "ETag", so this also covers names that
        // differ in case.
        EXPECT_EQ(S(r.resp.headers.find("etag").value()), "\"5d41402abc4b2a76b9719d911017c592\"");
        EXPECT_EQ(r.resp.body_length(), 10);
        // The total comes from the part after the slash in Content-Range, not from Content-Length.
        EXPECT_EQ(r.resp.complete_length(), 1000);
        ssize_t rc;
        // Reading three bytes at a time makes the body end inside a read: 3, 3, 3, then 1.
        EXPECT_EQ(read_all(&r.resp, 3, &rc), "0123456789") << k;
        EXPECT_EQ(rc, 0);
    }
}

// The whole size of a HEAD reply (what a stat reports and later reads stop at) is read with the
// body framing's grammar: anything but a plain number, or two lengths that disagree, is no size.
TEST(MessageReceive, CompleteLengthTable) {
    // A want of -1 means that no size is known. Where both headers are present, the total of
    // Content-Range wins: "0-9/1000" with a length of 10 gives 1000.
    struct Row {
        const char* headers;
        int64_t want;
    } rows[] = {
        {"Content-Length: 12\r\n", 12},
        {"Content-Length:  12 \r\n", 12},
        {"Content-Length: 0\r\n", 0},
        {"Content-Length: 12\r\nContent-Length: 12\r\n", 12},
        {"Content-Range: bytes 0-9/1000\r\nContent-Length: 10\r\n", 1000},
        {"Content-Range: bytes 0-9/1000\r\n", 1000},
        {"Content-Length: 12abc\r\n", -1},
        {"Content-Length: +12\r\n", -1},
        {"Content-Length: -5\r\n", -1},
        {"Content-Length: 0x10\r\n", -1},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", -1},
        {"Content-Length: 99999999999999999999999\r\n", -1},
        {"Content-Range: bytes 0-9/*\r\n", -1},
        {"Content-Range: bytes 0-9/1000x\r\n", -1},
        {"Content-Range: bytes 0-9\r\n", -1},
        {"", -1},
    };
    for (const Row& row : rows) {
        // With HEAD the framing is not checked, so even a length of "12abc" gets through
        // receive_header and reaches complete_length(). For GET the same kind of value fails the
        // head.
        Received r({std::string("HTTP/1.1 200 OK\r\n") + row.headers + "\r\n"}, VERB_HEAD);
        ASSERT_EQ(r.resp.receive_header(), 0) << row.headers;
        EXPECT_EQ(r.resp.complete_length(), row.want) << row.headers;
    }
}

TEST(MessageReceive, HeadOneBytePerReceive) {
    std::string wire = std::string(HEAD_600) + "0123456789";
    std::vector<std::string> pieces;
    // One piece per byte makes the parser resume in the middle of each token, the two-byte line
    // ends included, many times over in one head.
    for (char c : wire) pieces.emplace_back(1, c);
    Received r(pieces);
    ASSERT_EQ(r.resp.receive_header(), 0);
    EXPECT_EQ(S(r.resp.headers.find("x-zeb-meta-owner").value()), "someone");
    ssize_t rc;
    EXPECT_EQ(read_all(&r.resp, 100, &rc), "0123456789");
}

TEST(MessageReceive, StatusLineTable) {
    // The code and reason of a row are compared only when rc is 0. The rows fix the accepted range
    // at its edges: 999 passes, 0 and 1000 fail, and a number too long for an integer must fail
    // instead of wrapping to a valid one.
    struct Row {
        const char* line;
        int rc;
        int code;
        const char* reason;
    } rows[] = {
        {"HTTP/1.1 200 OK", 0, 200, "OK"},
        {"HTTP/1.0 404 Not Found", 0, 404, "Not Found"},
        {"HTTP/1.1 200", 0, 200, ""},
        {"HTTP/1.1 200 ", 0, 200, ""},
        {"HTTP/1.1 999 Odd", 0, 999, "Odd"},
        {"HTTP/1.1 0 Zero", -1, 0, ""},
        {"HTTP/1.1 1000 Big", -1, 0, ""},
        {"HTTP/1.1 99999999999999999999 Wrap", -1, 0, ""},
        {"HTTP/1.1 abc", -1, 0, ""},
        {"HTTP/1.1.1.1 200 OK", -1, 0, ""},
        {"", -1, 0, ""},
    };
    for (const Row& row : rows) {
        Received r({std::string(row.line) + "\r\nContent-Length: 0\r\n\r\n"});
        // Cleared so that the value checked below comes from this call and not from an earlier
        // row.
        errno = 0;
        EXPECT_EQ(r.resp.receive_header(), row.rc) << row.line;
        if (row.rc == 0) {
            EXPECT_EQ(r.resp.status_code, row.code) << row.line;
            EXPECT_EQ(S(r.resp.reason()), row.reason) << row.line;
        } else {
            EXPECT_EQ(errno, EBADMSG) << row.line;
            // The check reads the fake after the failure, so it relies on the response keeping the
            // closed stream until it is itself destroyed.
            EXPECT_EQ(r.sock->closes, 1) << "a failed head drops the connection";
        }
    }
}

// A server-side request received from a connection the server keeps.
struct ReceivedRequest {
    // The stream and the buffer are members that the request borrows. Both are declared before it
    // and so are still there when its destructor runs.
    explicit ReceivedRequest(std::string wire) : sock(std::move(wire)) {
        req.set_buffer(buffer, sizeof(buffer), false);
        req.stream = &sock;
    }
    FakeSocketStream sock;
    char buffer[16384];
    Request req;
};

TEST(MessageReceive, RequestLineTable) {
    // A valid line has a known verb in capitals, one space on either side of the target and a
    // version that is nothing more than major and minor number. The failing rows break one of
    // these rules each or put a control byte in the target.
    struct Row {
        const char* line;
        int rc;
        Verb verb;
        const char* target;
        const char* version;
    } rows[] = {
        {"GET /a?b HTTP/1.1", 0, VERB_GET, "/a?b", "1.1"},
        {"MOVE /x HTTP/1.1", 0, VERB_MOVE, "/x", "1.1"},
        {"UNLINK / HTTP/1.0", 0, VERB_UNLINK, "/", "1.0"},
        {"GET /only-target", -1, 0, "", ""},
        {"GET  /x HTTP/1.1", -1, 0, "", ""},
        {"GET /x  HTTP/1.1", -1, 0, "", ""},
        {"GET /x HTTP/1.1 ", -1, 0, "", ""},
        {"GET /x\tHTTP/1.1", -1, 0, "", ""},
        {"GET /a\x01b HTTP/1.1", -1, 0, "", ""},
        {"GET /a\x7f HTTP/1.1", -1, 0, "", ""},
        {"GET /x HTTP/11", -1, 0, "", ""},
        {"move /x HTTP/1.1", -1, 0, "", ""},
        {"FETCH /x HTTP/1.1", -1, 0, "", ""},
        {"GET /x HTTP/1.1.1.1", -1, 0, "", ""},
        {"GET /x SPDY/3", -1, 0, "", ""},
    };
    for (const Row& row : rows) {
        ReceivedRequest r(std::string(row.line) + "\r\nHost: h\r\n\r\n");
        errno = 0;
        EXPECT_EQ(r.req.receive_header(), row.rc) << row.line;
        if (row.rc == 0) {
            EXPECT_EQ(r.req.verb, row.verb) << row.line;
            EXPECT_EQ(S(r.req.target()), row.target) << row.line;
            EXPECT_EQ(S(r.req.version()), row.version) << row.line;
            std::string t = row.target;
            // Path and query are derived from the expected target by cutting at the first question
            // mark: "/a?b" gives "/a" and "b". Without one, find returns npos and substr keeps the
            // whole target.
            EXPECT_EQ(S(r.req.path()), t.substr(0, t.find('?'))) << row.line;
            EXPECT_EQ(S(r.req.query()), t.find('?') == std::string::npos ? "" : t.substr(t.find('?') + 1)) << row.line;
            EXPECT_EQ(S(r.req.host()), "h");
            ssize_t rc;
            // This is where requests differ from responses: a response without a length runs until
            // the peer closes, while a server waiting for that would hang.
            EXPECT_EQ(read_all(&r.req, 10, &rc), "") << "a request without length has no body";
        } else {
            EXPECT_EQ(errno, EBADMSG) << row.line;
        }
    }
    // Fixes the number of a verb as well as its name, so reordering the verbs shows up here; an
    // unknown name gives 0.
    EXPECT_EQ(verb_from_string("MOVE"), 12);
    EXPECT_EQ(verb_from_string("PURGEX"), 0);
    EXPECT_EQ(S(verb_string(VERB_MKCALENDAR)), "MKCALENDAR");
}

TEST(MessageReceive, IdlePeerCloseAndPartialHead) {
    // A close before the first byte is the normal end of a kept connection, so the server gets 1,
    // which is neither success nor an error.
    ReceivedRequest idle("");
    EXPECT_EQ(idle.req.receive_header(), 1);

    // Once a byte of the head has come, the same close is a failure, since a request was cut off.
    ReceivedRequest partial("GET / HTTP/1.1\r\nHo");
    errno = 0;
    EXPECT_EQ(partial.req.receive_header(), -1);
    EXPECT_EQ(errno, ECONNRESET);

    // A client's response (state 1) that sees no byte at all is a failure, not an idle close.
    Received r({});
    EXPECT_EQ(r.resp.receive_header(), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(MessageReceive, TimeoutBecomesTheStreamsForTheWholeHead) {
    Received r({"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n\r\n"});
    ASSERT_EQ(r.resp.receive_header(5000000), 0);
    // The stream is left with what remains of the budget, not the full value for each receive,
    // hence a range: a peer that sends slowly cannot stretch the wait beyond the total.
    EXPECT_GT(r.sock->timeout_us, 0u);
    EXPECT_LE(r.sock->timeout_us, 5000000u);
    Received never({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_EQ(never.resp.receive_header(), 0);
    // Without an argument the timeout stays at the largest value, which means no limit.
    EXPECT_EQ(never.sock->timeout_us, ~uint64_t(0));
    Received now({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_EQ(now.resp.receive_header(0), 0);
    EXPECT_EQ(now.sock->timeout_us, 0u) << "a timeout of 0 does not wait";
}

TEST(MessageReceive, HeadLargerThanTheBufferFails) {
    // The value alone is 20000 bytes against the default buffer of 16384, so the head cannot fit
    // however it is received.
    std::string wire = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n";
    Received r({wire});
    errno = 0;
    EXPECT_EQ(r.resp.receive_header(), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

// One body framing case. For rows whose head fails, the body and end_rc are not looked at. The
// abandon field tells whether the connection must be given up after the message.
struct LengthRow {
    const char* why;
    Verb verb;
    std::string head;  // after the status line
    int status;
    std::string wire_body;  // sent after the head; the peer then closes
    int rc;                 // receive_header
    std::string body;       // what reads deliver
    ssize_t end_rc;         // the final read: 0 at the end, -1 when the body is broken
    bool abandon;
    int err = EBADMSG;      // of receive_header when it fails
};

TEST(MessageReceive, BodyLengthTable) {
    // A length must be plain digits, and repeated ones must agree. For Transfer-Encoding, chunked
    // must be there once and last. EBADMSG stands for framing that is malformed; EPROTO for
    // framing that can be read but carries a coding the client did not ask for. Abandon is also
    // expected after some bodies that read well: those that end by closing, those with both kinds
    // of framing and those with announced trailers.
    const LengthRow rows[] = {
        {"plain length", VERB_GET, "Content-Length: 5\r\n", 200, "hello", 0, "hello", 0, false},
        {"trailing blank in length", VERB_GET, "Content-Length: 5 \r\n", 200, "hello", 0, "hello", 0, false},
        {"equal duplicates", VERB_GET, "Content-Length: 5\r\ncontent-length: 5\r\n", 200, "hello", 0, "hello", 0,
         false},
        {"conflicting duplicates", VERB_GET, "Content-Length: 5\r\nContent-Length: 6\r\n", 200, "hello", -1, "", 0,
         true},
        {"signed length", VERB_GET, "Content-Length: +5\r\n", 200, "hello", -1, "", 0, true},
        {"length with junk", VERB_GET, "Content-Length: 5x\r\n", 200, "hello", -1, "", 0, true},
        {"length that would overflow", VERB_GET, "Content-Length: 99999999999999999999\r\n", 200, "", -1, "", 0,
         true},
        {"empty length", VERB_GET, "Content-Length:\r\n", 200, "", -1, "", 0, true},
        {"HEAD ignores the length", VERB_HEAD, "Content-Length: 1000\r\n", 200, "", 0, "", 0, false},
        {"204 has no body", VERB_GET, "Content-Length: 10\r\n", 204, "", 0, "", 0, false},
        {"304 has no body", VERB_GET, "Content-Length: 10\r\n", 304, "", 0, "", 0, false},
        {"no length: until close", VERB_GET, "", 200, "all of it", 0, "all of it", 0, true},
        {"no length, HEAD", VERB_HEAD, "", 200, "", 0, "", 0, false},
        {"416 without a length: until close", VERB_GET, "Content-Range: bytes */1000\r\n", 416, "", 0, "", 0, true},
        {"Content-Range delimits nothing: until close", VERB_GET, "Content-Range: bytes 2-4/10\r\n", 206, "abcdef", 0,
         "abcdef", 0, true},
        {"chunked", VERB_GET, "Transfer-Encoding: chunked\r\n", 200, "3\r\nabc\r\n0\r\n\r\n", 0, "abc", 0, false},
        {"chunked in capitals", VERB_GET, "Transfer-Encoding: CHUNKED\r\n", 200, "3\r\nabc\r\n0\r\n\r\n", 0, "abc",
         0, false},
        {"chunked wins over a length", VERB_GET, "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n", 200,
         "3\r\nabc\r\n0\r\n\r\n", 0, "abc", 0, true},
        {"a list of the same length", VERB_GET, "Content-Length: 5 , 5\r\n", 200, "hello", 0, "hello", 0, false},
        {"a length list with an empty item", VERB_GET, "Content-Length: 5,\r\n", 200, "hello", -1, "", 0, true},
        {"chunked among empty list items", VERB_GET, "Transfer-Encoding: ,chunked ,\r\n", 200,
         "3\r\nabc\r\n0\r\n\r\n", 0, "abc", 0, false},
        {"chunked twice", VERB_GET, "Transfer-Encoding: chunked, chunked\r\n", 200, "3\r\nabc\r\n0\r\n\r\n", -1,
         "", 0, true},
        {"chunked twice over two lines", VERB_GET, "Transfer-Encoding: chunked\r\nTransfer-Encoding: Chunked\r\n", 200,
         "3\r\nabc\r\n0\r\n\r\n", -1, "", 0, true},
        {"chunked not last", VERB_GET, "Transfer-Encoding: chunked, gzip\r\n", 200, "3\r\nabc\r\n0\r\n\r\n", -1,
         "", 0, true},
        {"chunked on the first line, another coding on the second: chunked not last", VERB_GET,
         "Transfer-Encoding: chunked\r\nX-A: 1\r\nTransfer-Encoding: gzip\r\n", 200, "3\r\nabc\r\n0\r\n\r\n", -1,
         "", 0, true},
        {"a coding alone", VERB_GET, "Transfer-Encoding: gzip\r\n", 200, "abc", -1, "", 0, true},
        {"chunked with a parameter", VERB_GET, "Transfer-Encoding: chunked;x=1\r\n", 200, "3\r\nabc\r\n0\r\n\r\n",
         -1, "", 0, true},
        {"an item that is no coding name", VERB_GET, "Transfer-Encoding: chunked, \"gzip\"\r\n", 200,
         "3\r\nabc\r\n0\r\n\r\n", -1, "", 0, true},
        {"no coding at all", VERB_GET, "Transfer-Encoding: ,\r\n", 200, "abc", -1, "", 0, true},
        {"a coding not asked for before chunked", VERB_GET, "Transfer-Encoding: gzip, chunked\r\n", 200,
         "3\r\nabc\r\n0\r\n\r\n", -1, "", 0, true, EPROTO},
        {"another coding on the first line, chunked on the second", VERB_GET,
         "Transfer-Encoding: gzip\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n", 200, "3\r\nabc\r\n0\r\n\r\n", -1,
         "", 0, true, EPROTO},
        {"HEAD: the framing of a reply without a body is not read", VERB_HEAD,
         "Transfer-Encoding: chunked, chunked\r\nContent-Length: x\r\n", 200, "", 0, "", 0, false},
        {"truncated plain body", VERB_GET, "Content-Length: 10\r\n", 200, "abc", 0, "abc", -1, false},
        {"Connection: close in capitals", VERB_GET, "Content-Length: 1\r\nConnection: CLOSE\r\n", 200, "x", 0, "x",
         0, true},
        {"announced trailers", VERB_GET, "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n", 200,
         "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", 0, "x", 0, true},
    };
    for (const LengthRow& row : rows) {
        std::string status = "HTTP/1.1 " + std::to_string(row.status) + " X\r\n";
        // The first piece ends two bytes into the body, so the receive that completes the head
        // also brings body bytes, which must not be lost. The min is needed because substr throws
        // when the start lies past the end, as with an empty body.
        Received r({status + row.head + "\r\n" + row.wire_body.substr(0, 2), row.wire_body.substr(std::min<size_t>(2, row.wire_body.size()))}, row.verb);
        errno = 0;
        ASSERT_EQ(r.resp.receive_header(), row.rc) << row.why;
        // A head that fails has to mark the connection as unusable, because nobody knows where the
        // next message would begin.
        if (row.rc < 0) {
            EXPECT_EQ(errno, row.err) << row.why;
            EXPECT_TRUE(r.resp.abandon) << row.why;
            continue;
        }
        ssize_t rc;
        // Reads of two bytes make chunks and lengths end in the middle of a read: "abc" takes two
        // reads for its data.
        EXPECT_EQ(read_all(&r.resp, 2, &rc), row.body) << row.why;
        // Tells a complete body from a cut one: three bytes of a declared ten are still delivered,
        // but the last read is -1.
        EXPECT_EQ(rc, row.end_rc) << row.why;
        EXPECT_EQ(r.resp.abandon, row.abandon) << row.why;
    }
}

TEST(MessageReceive, InterimResponsesAreSkipped) {
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n";
    std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    std::string wire = interim + final_head;
    // Steps of seven move the cut through both interim heads and the final one without trying each
    // position.
    for (size_t k = 0; k <= wire.size(); k += 7) {
        Received r({wire.substr(0, k), wire.substr(k)});
        ASSERT_EQ(r.resp.receive_header(), 0) << k;
        EXPECT_EQ(r.resp.status_code, 200);
        // The 102 reply carried X. If its header index were not cleared, the header would show up
        // in the final response.
        EXPECT_EQ(r.resp.headers.find("X"), r.resp.headers.end());
        ssize_t rc;
        EXPECT_EQ(read_all(&r.resp, 10, &rc), "hi");
    }
}

TEST(MessageReceive, ConnectionGoesBackToThePoolOnlyWhenClean) {
    {
        // With the body read to its last byte nothing is left to drain, and reset() lets go of the
        // stream while the response object lives on.
        Received r({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});
        ASSERT_EQ(r.resp.receive_header(), 0);
        char b[3];
        ASSERT_EQ(r.resp.read(b, 3), 3);
        r.resp.reset();
        EXPECT_TRUE(r.deleted);
    }
    // The fake is deleted in each case, as the response owns it. What differs is the close before
    // that: 0 means the connection could be reused, 1 that it was dropped.
    struct Row {
        std::string wire;
        int closes;
        const char* why;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'x'), 0, "small rest drained"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'x'), 1, "large rest: dropped"},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", 1, "peer asked to close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 1, "unfinished chunked body"},
    };
    // A response that was never received: whatever the peer sends next is not for the next user.
    {
        // The flags are outside the inner block because the response has to be destroyed before
        // they are checked; the one inside Received would be gone with it.
        bool deleted = false;
        int closes = 0;
        {
            Received r({"HTTP/1.1 200 OK\r\n"});
            r.sock->deleted = &deleted;
            r.sock->closes_out = &closes;
        }
        EXPECT_TRUE(deleted);
        EXPECT_EQ(closes, 1);
    }
    for (const Row& row : rows) {
        // A fresh pair for each row, so a count from one row does not carry over to the next.
        bool deleted = false;
        int closes = 0;
        {
            Received r({row.wire});
            ASSERT_EQ(r.resp.receive_header(), 0) << row.why;
            // Redirected after the head is in, and nothing of the body has been read: the
            // destructor alone decides between draining and dropping.
            r.sock->deleted = &deleted;
            r.sock->closes_out = &closes;
        }
        EXPECT_TRUE(deleted) << row.why;
        EXPECT_EQ(closes, row.closes) << row.why;
    }
    // skip_body: a drained connection is released at once, a large rest drops it.
    for (const Row& row : {rows[0], rows[1]}) {
        bool deleted = false;
        int closes = 0;
        Received r({row.wire});
        ASSERT_EQ(r.resp.receive_header(), 0);
        r.sock->deleted = &deleted;
        r.sock->closes_out = &closes;
        // The result tells which it was: 0 when 300 bytes were drained, -1 when 9000 were too many
        // and the connection was closed.
        EXPECT_EQ(r.resp.skip_body(), row.closes ? -1 : 0) << row.why;
        EXPECT_TRUE(deleted) << row.why;
        EXPECT_EQ(closes, row.closes) << row.why;
        char c;
        // The stream is deleted by now, so a read must fail by itself instead of following the old
        // pointer.
        EXPECT_EQ(r.resp.read(&c, 1), -1) << "no body stream left over a released connection";
    }
}

// A message is released in the frame of a caller that is reporting a failure (its errno already
// set): whatever the release meets while it drains or drops the rest of a body, the caller's
// errno stands, whether the message is destroyed, reset or released without its body.
TEST(MessageReceive, ReleasingTheConnectionLeavesErrnoAsItWas) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // The pieces are what arrives, and error_at_end is what the fake reports once they are used
    // up: an errno, or 0 for a peer that closes. In the first row 90 of the 100 body bytes are
    // missing when that happens.
    struct {
        const char* why;
        std::vector<std::string> pieces;
        int error_at_end;
    } rows[] = {
        {"the rest held back until the socket times out", {head + "0123456789"}, ETIMEDOUT},
        {"the peer closes inside the rest", {head + "0123456789"}, 0},
        {"the rest comes and is drained", {head, std::string(100, 'x')}, 0},
        {"an unfinished chunked body", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, ECONNRESET},
    };
    // DESTROY makes no call of its own and leaves the release to the end of the inner block.
    enum How { DESTROY, RESET, WITHOUT_BODY };
    for (How how : {DESTROY, RESET, WITHOUT_BODY}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.why) +
                         (how == DESTROY ? ", destroyed" : how == RESET ? ", reset" : ", released without its body"));
            bool deleted = false;
            {
                Received r(row.pieces);
                r.sock->error_at_end = row.error_at_end;
                ASSERT_EQ(r.resp.receive_header(), 0);
                r.sock->deleted = &deleted;
                // Differs from the errors the rows produce, so a value leaking out of the release
                // can be told from the one that was set.
                errno = ENOENT;  // the failure the caller is about to report
                if (how == RESET) r.resp.reset();
                if (how == WITHOUT_BODY) r.resp.release_without_body();
                // For DESTROY nothing has been released at this point, and a check would prove
                // nothing.
                if (how != DESTROY) {
                    EXPECT_EQ(errno, ENOENT) << strerror(errno);
                }
            }
            // Covers the destructor in the three cases, also after an earlier reset or release.
            EXPECT_EQ(errno, ENOENT) << strerror(errno);
            EXPECT_TRUE(deleted);
        }
    }
}

TEST(MessageSend, RequestLineAndHead) {
    char buf[4096];
    // The constructor splits the URL: scheme and authority go into the Host header and the port,
    // the rest into the request line. Percent escapes such as %2F are passed on undecoded.
    Request req(buf, sizeof(buf), VERB_GET, "http://h:8080/x/y?list-type=2&prefix=a%2Fb");
    EXPECT_EQ(S(req.target()), "/x/y?list-type=2&prefix=a%2Fb");
    EXPECT_EQ(S(req.path()), "/x/y");
    EXPECT_EQ(S(req.query()), "list-type=2&prefix=a%2Fb");
    EXPECT_EQ(S(req.host()), "h:8080");
    EXPECT_EQ(req.port, 8080);
    ASSERT_EQ(req.headers.insert("x-zeb-date", "20261214T000000Z"), 0);
    FakeSocketStream sock;
    ASSERT_EQ(req.send_header(&sock), 0);
    // The order on the wire is the request line, Host, the inserted headers as they were added,
    // and last the Connection line that send_header appends.
    EXPECT_EQ(sock.out,
              "GET /x/y?list-type=2&prefix=a%2Fb HTTP/1.1\r\nHost: h:8080\r\nx-zeb-date: 20261214T000000Z\r\n"
              "Connection: keep-alive\r\n\r\n");
    // A request without a body has nothing outstanding, so finishing it succeeds.
    EXPECT_EQ(req.send(), 0);

    // The same buffer is used again, so the views of the earlier request are no longer valid from
    // here on.
    Request abs(buf, sizeof(buf), VERB_PUT, "https://b.example:8443/k");
    EXPECT_EQ(S(abs.target()), "/k");
    // The last argument asks for the absolute form that a proxy needs. It changes the request
    // line, while path() still gives just the path.
    Request proxied(buf, sizeof(buf), VERB_PUT, "https://b.example:8443/k", true);
    EXPECT_EQ(S(proxied.target()), "https://b.example:8443/k");
    EXPECT_EQ(S(proxied.path()), "/k");
    EXPECT_TRUE(proxied.secure);
    // Has to be set before send_header, which turns it into the Connection line.
    proxied.keep_alive = false;
    FakeSocketStream sock2;
    ASSERT_EQ(proxied.send_header(&sock2), 0);
    EXPECT_EQ(sock2.out, "PUT https://b.example:8443/k HTTP/1.1\r\nHost: b.example:8443\r\nConnection: close\r\n\r\n");
}

TEST(MessageSend, RefusedUrls) {
    char buf[512];
    Request req(buf, sizeof(buf), VERB_GET, "http://h/a");
    // Line breaks in the target or the host would let a URL add header lines of its own; port 0
    // cannot be connected to.
    for (const char* url : {"http://h/a\r\nX-Injected: 1", "http://h\r\nX: 1/a", "http://h:0/"}) {
        errno = 0;
        EXPECT_EQ(req.reset(VERB_GET, url), -1) << url;
        EXPECT_EQ(errno, EINVAL) << url;
        // The URL is checked before the buffer is touched, so a refused reset leaves the former
        // request usable.
        EXPECT_EQ(S(req.target()), "/a") << "unchanged";
    }
    EXPECT_EQ(req.reset(VERB_UNKNOWN, "http://h/"), -1);
}

TEST(MessageSend, BufferSpaceIsCheckedExactly) {
    // For every capacity, the request either fits (line, Host line and its index entry) or fails
    // with ENOBUFS, and never writes past its capacity.
    for (bool absolute : {false, true}) {
        const std::string url = "https://a-rather-long-host-name.example:8443/some/object/key?versionId=7";
        size_t need = 0;
        // Starts at 0 and stops at the first capacity that works, so need ends up as the exact
        // minimum.
        for (size_t cap = 0; cap < 300; cap++) {
            // The 64 bytes beyond the capacity are filled with a mark; a write past the end
            // changes one and is caught below.
            std::vector<char> mem(cap + 64, '#');
            Request req(mem.data(), cap, VERB_DELETE, url, absolute);
            for (size_t i = cap; i < mem.size(); i++) ASSERT_EQ(mem[i], '#') << cap;
            // A constructor has no return value, so an unused buffer is the sign that the request
            // did not fit.
            if (req.buf_used == 0) continue;
            if (!need) need = cap;
            EXPECT_EQ(S(req.host()), "a-rather-long-host-name.example:8443");
            // Header text, eight bytes of index per header and the request line together fill the
            // capacity, with no byte to spare.
            EXPECT_EQ(req.headers.used + 8 * req.headers.count + req.buf_used, cap) << "fits exactly";
            break;
        }
        // Verb 6, space 1, target 28, and 11 for the space, version and line end: 46 bytes. The
        // absolute form adds 8 for the scheme and 36 for the host, which makes 90.
        size_t line = 6 + 1 + (absolute ? 8 + 36 : 0) + 28 + 11;
        // Adds the Host line, 6 + 36 + 2, and its index entry of 8: 98 bytes in all, or 142 in
        // absolute form.
        EXPECT_EQ(need, line + 6 + 36 + 2 + 8) << absolute;
    }
}

TEST(MessageSend, Redirect) {
    char buf[1024];
    Request req(buf, sizeof(buf), VERB_GET, "http://h:8080/a?x=1");
    ASSERT_EQ(req.headers.insert("Range", "bytes=0-99"), 0);
    ASSERT_EQ(req.headers.insert("x-zeb-a", "1"), 0);
    // A Location that is just a path keeps the host, the port and the headers already inserted;
    // the request line alone changes.
    ASSERT_EQ(req.redirect(VERB_GET, "/b"), 0);
    FakeSocketStream sock;
    ASSERT_EQ(req.send_header(&sock), 0);
    EXPECT_EQ(sock.out, "GET /b HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=0-99\r\nx-zeb-a: 1\r\nConnection: keep-alive\r\n\r\n");

    // The new line and host are both longer than the old ones, so the stored headers have to move
    // within the same buffer; the lookups below check that they still point at their text.
    ASSERT_EQ(req.redirect(VERB_HEAD, "https://mirror.example.net:9443/longer/path/name?y=2"), 0);
    EXPECT_EQ(req.verb, VERB_HEAD);
    EXPECT_TRUE(req.secure);
    EXPECT_EQ(req.port, 9443);
    EXPECT_EQ(S(req.host()), "mirror.example.net:9443");
    EXPECT_EQ(S(req.query()), "y=2");
    EXPECT_EQ(S(req.headers.find("range").value()), "bytes=0-99");
    // Left there by the send above, and kept through the redirect like the other headers.
    EXPECT_EQ(S(req.headers.find("connection").value()), "keep-alive");

    // No room: nothing changes.
    std::string before(req.buf, req.buf_used + req.headers.used);
    // A host of 1000 bytes needs 1008 for its Host line and 16 for the request line. That is the
    // whole buffer of 1024 before the other headers and the index are counted.
    std::string huge = "http://" + std::string(1000, 'h') + "/";
    EXPECT_EQ(req.redirect(VERB_GET, huge), -1);
    // Compares the raw bytes, so even a change that is partly made and then given up would be
    // noticed.
    EXPECT_EQ(std::string(req.buf, req.buf_used + req.headers.used), before);
    EXPECT_EQ(req.redirect(VERB_GET, "/x\r\nInjected: 1"), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A Location's scheme in any case is a scheme, never a path appended to the current host, and
// "HTTPS://" keeps the request on TLS.
TEST(MessageSend, RedirectReadsTheSchemeInAnyCase) {
    // Rows without a port expect the default of their scheme, 443 or 80, and a Host value that
    // carries no port.
    struct {
        const char* location;
        bool secure;
        uint16_t port;
        const char* host;
        const char* target;
    } rows[] = {
        {"HTTPS://m.example:9443/p?y=2", true, 9443, "m.example:9443", "/p?y=2"},
        {"Https://m.example/p", true, 443, "m.example", "/p"},
        {"HTTP://m.example:8080/q", false, 8080, "m.example:8080", "/q"},
        {"hTTp://m.example/q", false, 80, "m.example", "/q"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.location);
        char buf[1024];
        // Starts from another host, so a scheme that was missed would show as "h:8080" in the Host
        // header.
        Request req(buf, sizeof(buf), VERB_GET, "http://h:8080/a");
        ASSERT_EQ(req.redirect(VERB_GET, r.location), 0);
        EXPECT_EQ(req.secure, r.secure);
        EXPECT_EQ(req.port, r.port);
        EXPECT_EQ(S(req.host()), r.host);
        EXPECT_EQ(S(req.target()), r.target);
    }
}

TEST(MessageSend, StatusLine) {
    char buf[256];
    Response resp;
    resp.set_buffer(buf, sizeof(buf), false);
    // A code without a known reason still gets the space after the number, and the reason is left
    // empty.
    ASSERT_EQ(resp.set_status_line(306), 0);
    EXPECT_EQ(std::string(buf, resp.buf_used), "HTTP/1.1 306 \r\n");
    // Each call writes the line again from the start of the buffer, so the lengths below are those
    // of one line and not of several.
    ASSERT_EQ(resp.set_status_line(226), 0);
    EXPECT_EQ(std::string(buf, resp.buf_used), "HTTP/1.1 226 \r\n");
    ASSERT_EQ(resp.set_status_line(416), 0);
    EXPECT_EQ(std::string(buf, resp.buf_used), "HTTP/1.1 416 Range Not Satisfiable\r\n");
    ASSERT_EQ(resp.set_status_line(200, "Fine"), 0);
    EXPECT_EQ(S(resp.reason()), "Fine");
    // A reason is copied to the wire, so a line break in it would start a header of the caller's
    // making.
    EXPECT_EQ(resp.set_status_line(200, "x\r\nInjected: 1"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(resp.set_status_line(0), -1);
    // The line needs 13 bytes up to the reason, 25 for the reason and 2 for the line end: 40 bytes
    // against 16.
    char small[16];
    Response tiny;
    tiny.set_buffer(small, sizeof(small), false);
    EXPECT_EQ(tiny.set_status_line(200, "A reason that is too long"), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(S(status_reason(431)), "Request Header Fields Too Large");
    // Codes without an entry and codes outside the usual range both give an empty text, so callers
    // need no range check first.
    EXPECT_EQ(S(status_reason(509)), "");
    EXPECT_EQ(S(status_reason(600)), "");
    EXPECT_EQ(S(status_reason(99)), "");
}

TEST(MessageSend, BodiesRoundTripThroughAReceiver) {
    for (bool use_chunked : {false, true}) {
        std::string body;
        // Larger than the 8192-byte message buffer, so the body has to go through in parts; the
        // repeating alphabet makes a lost or doubled part visible.
        for (int i = 0; i < 20000; i++) body += char('a' + i % 26);
        char buf[8192];
        Request req(buf, sizeof(buf), VERB_PUT, "http://h/obj");
        if (use_chunked) {
            ASSERT_EQ(req.headers.insert("Transfer-Encoding", "chunked"), 0);
        } else {
            ASSERT_EQ(req.headers.insert("Content-Length", std::to_string(body.size())), 0);
        }
        FakeSocketStream wire;
        req.stream = &wire;
        FakeSocketStream source(body);
        // Counts the bytes of the body and not the chunk framing around them, so both modes give
        // the same number.
        EXPECT_EQ(req.write_stream(&source), ssize_t(body.size()));
        // Finishes the body; for chunked this sends the last chunk, without which the receiver
        // below would report a cut body.
        EXPECT_EQ(req.send(), 0);

        // What was sent becomes the input of a server-side request, so sender and receiver are
        // checked against each other.
        ReceivedRequest server(wire.out);
        ASSERT_EQ(server.req.receive_header(), 0);
        EXPECT_EQ(server.req.verb, VERB_PUT);
        EXPECT_EQ(server.req.is_chunked(), use_chunked);
        ssize_t rc;
        EXPECT_EQ(read_all(&server.req, 4000, &rc), body);
        EXPECT_EQ(rc, 0);
    }
}

TEST(MessageSend, IncompleteBodiesAreNotReportedAsSent) {
    // A plain body shorter than declared.
    {
        char buf[1024];
        Request req(buf, sizeof(buf), VERB_PUT, "http://h/obj");
        ASSERT_EQ(req.headers.insert("Content-Length", "10"), 0);
        FakeSocketStream wire;
        req.stream = &wire;
        ASSERT_EQ(req.write("abc", 3), 3);
        errno = 0;
        // Three of ten declared bytes went out. The peer still waits for seven, so the message is
        // an error and the connection cannot carry another one.
        EXPECT_EQ(req.send(), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(req.abandon);
    }
    // A chunked body whose message is destroyed before send(): no last chunk goes out, and the
    // owned connection is closed.
    {
        bool deleted = false;
        int closes = 0;
        std::string out;
        {
            auto* wire = new FakeSocketStream;
            wire->deleted = &deleted;
            wire->closes_out = &closes;
            // The request deletes the fake at the end of the block, so its output has to be saved
            // on deletion to be looked at afterwards.
            wire->out_on_delete = &out;
            char buf[1024];
            Request req(buf, sizeof(buf), VERB_PUT, "http://h/obj");
            ASSERT_EQ(req.headers.insert("Transfer-Encoding", "chunked"), 0);
            req.stream = wire;
            req.stream_owned = true;
            ASSERT_EQ(req.write("abc", 3), 3);
        }
        EXPECT_TRUE(deleted);
        EXPECT_NE(out.find("3\r\nabc\r\n"), std::string::npos);
        // Leaving out the last chunk is what tells the peer that the body is cut; sending it would
        // pass off three bytes as the whole object.
        EXPECT_EQ(out.find("0\r\n\r\n"), std::string::npos);
        EXPECT_EQ(closes, 1);
    }
    // A body written to a message without length is cut to nothing.
    {
        char buf[1024];
        Request req(buf, sizeof(buf), VERB_POST, "http://h/obj");
        FakeSocketStream wire;
        req.stream = &wire;
        // No length and no chunked coding means that the peer expects no body, and bytes sent
        // anyway would be taken for the next request. The write reports 0 accepted bytes instead
        // of an error.
        EXPECT_EQ(req.write("abc", 3), 0);
        EXPECT_EQ(req.send(), 0);
    }
    // A head the socket refuses.
    {
        char buf[1024];
        Request req(buf, sizeof(buf), VERB_GET, "http://h/obj");
        FakeSocketStream wire;
        // Lets the fake fail partway through the head.
        wire.write_limit = 5;
        errno = 0;
        EXPECT_EQ(req.send_header(&wire), -1);
        EXPECT_EQ(errno, EPIPE);
        // The request must not count its head as sent after a failure.
        EXPECT_EQ(req.state, 0);
    }
}

}  // namespace

}  // namespace message_test
