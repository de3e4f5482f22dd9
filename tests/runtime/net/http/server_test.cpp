// The HTTP server and its handlers, served from an OS thread of its own, against curl and raw
// loopback sockets.

#include "runtime/net/http/server.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "runtime/net/http/client.h"
#include "tests/runtime/net/http/http_fixture.h"
#include "tests/runtime/net/net_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace server_test {

using namespace zelkor::net::http;
using zelkor::ExtStringView;
using zkhttp::ServerThread;

namespace {

// One answer as the tests compare it. A header sent twice keeps its last value, because
// parse_replies assigns into the map. The body is what the stated length cuts out, so it can be
// shorter than that length if the text ran out.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
};

// Splits `n` responses off `text` (bodies framed by Content-Length, none for HEAD answers).
std::vector<Reply> parse_replies(std::string text, bool head = false) {
    std::vector<Reply> out;
    // Each pass removes one whole reply from the front of the text. Text that has no complete
    // head, or does not start with "HTTP/", ends the loop and is dropped without an error, so
    // callers compare the number of replies with what they expect.
    while (!text.empty()) {
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos || text.compare(0, 5, "HTTP/") != 0) break;
        Reply r;
        // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9.
        r.status = std::stoi(text.substr(9, 3));
        size_t p = text.find("\r\n") + 2;
        // The last header line ends exactly at `end`, so `p` then becomes end + 2 and the loop
        // stops. A reply with no headers starts at end + 2 and skips the loop.
        while (p < end) {
            size_t e = text.find("\r\n", p);
            std::string h = text.substr(p, e - p);
            size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            // Header names are case-insensitive, so they are folded here and tests look them up in
            // lower case only.
            for (auto& c : name) c = char(tolower(c));
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            r.headers[name] = value;
            p = e + 2;
        }
        // With `head` set, every reply in the text is taken as bodiless whatever its length says.
        // Without a Content-Length the body counts as empty too.
        size_t len = head || !r.headers.count("content-length") ? 0 : std::stoul(r.headers["content-length"]);
        // substr and erase both clamp at the end of the text, so a truncated body comes out short
        // instead of throwing.
        r.body = text.substr(end + 4, len);
        text.erase(0, end + 4 + len);
        out.push_back(r);
    }
    return out;
}

// Polls `pred` from this plain OS thread (the server runs on its own) until it holds or the
// limit passes.
bool wait_for(const std::function<bool()>& pred, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The predicate is tried before the clock is read, so it runs at least once even with a limit
    // of 0. It runs on the calling thread and must not block for long, since the limit is checked
    // only between calls.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A literal that holds NUL bytes, whole.
template <size_t N>
std::string with_nul(const char (&text)[N]) {
    // N counts the terminating NUL, which is left off: "a\0b" has N = 4 and gives 3 bytes.
    // Building the string from a plain pointer would stop at the first NUL and lose the rest of
    // the request.
    return std::string(text, N - 1);
}

// Shared tail of the handlers that succeed with a body. The length goes into the headers before
// the body is written, so clients can frame the reply on a connection that stays open. A short
// write is returned as -1, the handlers' failure value.
int answer(Response& resp, const std::string& body) {
    resp.set_status_line(200);
    resp.headers.insert("Content-Length", std::to_string(body.size()));
    return resp.write(body.data(), body.size()) == ssize_t(body.size()) ? 0 : -1;
}

int handler_a(void*, Request&, Response& resp, ExtStringView) { return answer(resp, "A"); }

// 204 and 304 repeat the length of a representation they do not carry.
int handler_no_body(void*, Request& req, Response& resp, ExtStringView) {
    // Only the exact path /nc/304 gets a 304; whatever else lands under the prefix gets a 204.
    // Nothing is written after the length, so a peer that believed it would take five bytes of the
    // next reply as the body.
    resp.set_status_line(req.path() == "/nc/304" ? 304 : 204);
    resp.headers.insert("Content-Length", "5");
    return 0;
}
// Differs from handler_a only in its text, so the answer to a path such as /ab shows which of the
// two prefixes was chosen.
int handler_ab(void*, Request&, Response& resp, ExtStringView) { return answer(resp, "AB"); }

// Echoes the request body and the headers a proxy must not pass on.
int handler_echo(void*, Request& req, Response& resp, ExtStringView) {
    // Collects the body until read returns 0, whichever framing carried it. A negative read, as
    // from a broken chunk, is passed on as a failure before any reply has been written.
    std::string body;
    char buf[4096];
    for (;;) {
        ssize_t r = req.read(buf, sizeof(buf));
        if (r < 0) return -1;
        if (r == 0) break;
        body.append(buf, size_t(r));
    }
    // Both values are put into the reply text, so a test sees from the client side what arrived
    // here. The tests expect a missing header to show as nothing after "pa=" or "ka=".
    std::string pa(req.headers.find("Proxy-Authorization").value());
    std::string ka(req.headers.find("Keep-Alive").value());
    return answer(resp, "body=" + body + ";pa=" + pa + ";ka=" + ka);
}

// Gives each test its own directory tree and, once it calls start(), its own server. Sockets and
// proxies are locals of the test body and are gone before TearDown runs, which lets TearDown
// compare descriptor counts.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zkhttpd.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        mkdir((dir_ + "/root").c_str(), 0700);
        mkdir((dir_ + "/root/sub").c_str(), 0700);
        std::ofstream(dir_ + "/root/f") << "0123456789";
        std::ofstream(dir_ + "/root/empty");
        // The file sits next to the served root, not in it. It can be reached only by climbing
        // with ".." or through the symlink made below, and the request table tries both.
        std::ofstream(dir_ + "/secret") << "outside the root";
        symlink((dir_ + "/secret").c_str(), (dir_ + "/root/link").c_str());
        fs_ = std::make_unique<zkhttp::LocalFs>(dir_ + "/root");
        // Taken last, after the file system object exists and before any server does. Whatever
        // that object holds open is then in both counts and does not look like a leak.
        fds_before_ = zktest::count_fds();
    }
    void TearDown() override {
        // The server has to end before the count, or its own descriptors would be reported as
        // leaked. It also uses the file system object through a raw pointer, so it must go first.
        server_.reset();
        EXPECT_EQ(fds_before_, zktest::count_fds()) << "descriptors leaked";
        system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The timeout is in microseconds. The default is the largest 64-bit value, in effect no limit,
    // so only tests that pass a value see heads time out.
    void start(uint64_t head_timeout_us = ~uint64_t(0)) {
        auto* fs = fs_.get();
        // The order of registration matters: "/a" comes before "/ab", and the tests expect the
        // first matching prefix to win. Swapping the two would change the answers for /ab and
        // /abc.
        server_ = std::make_unique<ServerThread>(
            [fs](HTTPServer* s) {
                s->add_handler(new_fs_handler(fs), true, "/files/");
                s->add_handler(HTTPHandlerDelegate(nullptr, &handler_a), "/a");
                s->add_handler(HTTPHandlerDelegate(nullptr, &handler_ab), "/ab");
                s->add_handler(HTTPHandlerDelegate(nullptr, &handler_echo), "/echo");
                s->add_handler(HTTPHandlerDelegate(nullptr, &handler_no_body), "/nc/");
            },
            head_timeout_us);
        ASSERT_NE(0, server_->port);
    }
    // Has no trailing slash, so the paths added to it must start with one.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port); }

    std::string dir_;
    std::unique_ptr<zkhttp::LocalFs> fs_;
    // Declared after fs_, so it is also destroyed before it: members go in reverse order.
    std::unique_ptr<ServerThread> server_;
    int fds_before_ = 0;
};

// Runs real curl once per row and checks status, body, length and range header together.
TEST_F(ServerTest, CurlGetHeadRangeTable) {
    start();
    // The ranges are worked out on a ten-byte file, offsets 0 to 9. "-3" means the last three
    // bytes, so 10 - 3 = 7 gives 7-9. "3-100" is cut back to 3-9. "20-" starts past the end and
    // gives 416, while on the empty file the expected answer to a range is a plain 200.
    struct Case {
        const char* path;
        const char* curl_args;
        int status;
        const char* body;
        const char* content_range;  // null: none expected
    } cases[] = {
        {"/files/f", "", 200, "0123456789", nullptr},
        {"/files/f", "-I", 200, "", nullptr},
        {"/files/f", "-H 'Range: bytes=0-0'", 206, "0", "bytes 0-0/10"},
        {"/files/f", "-H 'Range: bytes=5-'", 206, "56789", "bytes 5-9/10"},
        {"/files/f", "-H 'Range: bytes=-3'", 206, "789", "bytes 7-9/10"},
        {"/files/f", "-H 'Range: bytes=3-100'", 206, "3456789", "bytes 3-9/10"},
        {"/files/f", "-H 'Range: bytes=-20'", 200, "0123456789", nullptr},  // suffix longer than the file
        {"/files/f", "-H 'Range: bytes=20-'", 416, "", nullptr},
        {"/files/f?x=1", "", 200, "0123456789", nullptr},
        {"/files/empty", "-H 'Range: bytes=5-'", 200, "", nullptr},
        {"/files/missing", "", 404, "", nullptr},
        {"/files/sub", "", 404, "", nullptr},
        {"/files/../secret", "", 400, "", nullptr},
        {"/files/sub/../f", "", 400, "", nullptr},
        {"/files/..", "", 400, "", nullptr},
        {"/files/link", "", 404, "", nullptr},  // a link out of the tree is not followed
        {"/files/f", "-X DELETE", 405, "", nullptr},
        {"/files/f", "-X PUT --data-binary x", 405, "", nullptr},
        {"/abc", "", 200, "A", nullptr},  // first registered prefix wins
        {"/ab", "", 200, "A", nullptr},
        {"/nothing", "", 404, "", nullptr},
    };
    for (auto& c : cases) {
        int st = 0;
        // Matches only when -I is the whole argument string, so a row that combines it with other
        // options would be parsed as if it had a body.
        bool head = std::string(c.curl_args) == "-I";
        // Without --path-as-is curl would resolve the ".." segments itself and the server would
        // never see them. -i puts the head into the output for parse_replies. Error statuses still
        // leave curl with exit code 0, which is why every row can demand it.
        std::string out = zkhttp::run("curl -s -i --path-as-is --max-time 5 " + std::string(c.curl_args) + " '" +
                                      base() + c.path + "'", &st);
        ASSERT_EQ(0, st) << c.path << ' ' << c.curl_args;
        auto replies = parse_replies(out, head);
        ASSERT_EQ(1u, replies.size()) << c.path << ' ' << c.curl_args << '\n' << out;
        auto& r = replies[0];
        EXPECT_EQ(c.status, r.status) << c.path << ' ' << c.curl_args;
        EXPECT_EQ(c.body, r.body) << c.path << ' ' << c.curl_args;
        if (!head) {
            // This holds for the error rows as well: a 404 or 416 has to state a length of 0, so
            // that the client knows the reply is over.
            EXPECT_EQ(std::to_string(strlen(c.body)), r.headers["content-length"]) << c.path << ' ' << c.curl_args;
        } else {
            // The one HEAD row asks for the ten-byte file, and its reply must state the length a
            // GET would have.
            EXPECT_EQ("10", r.headers["content-length"]);
        }
        if (c.content_range) {
            EXPECT_EQ(c.content_range, r.headers["content-range"]) << c.path << ' ' << c.curl_args;
        } else {
            EXPECT_EQ(0u, r.headers.count("content-range")) << c.path << ' ' << c.curl_args;
        }
    }
}

TEST_F(ServerTest, CurlKeepsOneConnectionForSeveralRequests) {
    start();
    int st = 0;
    // The -H option applies to all three URLs, although it stands last. Both file requests
    // therefore return only byte 9, and /a pays no attention to the range, which gives "9", "A",
    // "9".
    std::string out = zkhttp::run("curl -s --max-time 5 '" + base() + "/files/f' '" + base() + "/a' '" + base() +
                                      "/files/f' -H 'Range: bytes=9-'",
                                  &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ("9A9", out);
    EXPECT_EQ(1, server_->connections());
}

// Sends six requests in one go, before reading anything. The echo body "abc" is followed directly
// by the next request, so reading one byte too many or too few would spoil the answer after it.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    int fd = zkhttp::connect_loopback(server_->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(zkhttp::send_all(fd,
                                 "GET /files/f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n"
                                 "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                 "GET /ab HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "HEAD /files/f HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                 "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string out = zkhttp::read_until_close(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << "Connection: close was not honoured";
    // The HEAD answer has a Content-Length of 10 but no body: split by hand around it.
    size_t head_at = out.find("HTTP/1.1 200 OK\r\nContent-Length: 10");
    // The search text fits only the HEAD reply. The first answer is a 206, the echo answer is 16
    // bytes long, and the /ab answer states a length of 1, which is followed by a line end and not
    // by a 0.
    ASSERT_NE(std::string::npos, head_at) << out;
    auto first = parse_replies(out.substr(0, head_at));
    ASSERT_EQ(3u, first.size()) << out;
    EXPECT_EQ("01", first[0].body);
    EXPECT_EQ("body=abc;pa=;ka=", first[1].body);
    EXPECT_EQ("A", first[2].body);
    auto rest = out.substr(head_at);
    // Parsed as bodiless, so the stated 10 bytes are not skipped and the next reply is found right
    // behind the HEAD reply's head.
    auto head_reply = parse_replies(rest, true);
    ASSERT_GE(head_reply.size(), 2u) << out;
    EXPECT_EQ("close", head_reply[1].headers["connection"]);
    EXPECT_EQ(2u, head_reply.size()) << "a request after Connection: close was served";
}

// Each row is a request whose end, or whose meaning, two parsers could see differently, or whose
// head is malformed. The server has to answer 400 and close, because after such a head it cannot
// know where the next request would start.
TEST_F(ServerTest, SmugglingAndMalformedRequestsAreRefusedAndClosed) {
    start();
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunked and length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"},
        {"other coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
        {"coding list", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
        {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"chunked twice in a list", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
        {"two codings", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"repeated length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
        {"length not a number", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc"},
        {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
        {"signed length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc"},
        {"huge length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"folded line", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n"},
        {"folded with tab", "GET /a HTTP/1.1\r\nHost: x\r\n\tContent-Length: 3\r\n\r\n"},
        {"blank before colon", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc"},
        {"line without colon", "GET /a HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n"},
        {"unknown method", "FETCH /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"head too large", "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n"},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"},
        {"bare CR in a header line", "POST /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\rContent-Length: 3\r\n\r\nabc"},
        {"bare LF in a header line", "POST /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\nContent-Length: 3\r\n\r\nabc"},
        {"bare LF after the request line", "POST /echo HTTP/1.1\nContent-Length: 3\r\nHost: x\r\n\r\nabc"},
        {"tab before the colon", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n"},
        {"NUL in a value", with_nul("GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n")},
        {"control byte in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\x1b[2Jb\r\n\r\n"},
        {"control byte in the target", "GET /a\x1b[2J HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"NUL in the target", with_nul("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n")},
        {"missing Host", "GET /a HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
        {"Content-Range on a request", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 0-2/3\r\n\r\nabc"},
        {"no version", "GET /a\r\nHost: x\r\n\r\n"},
    };
    for (auto& c : cases) {
        // Every row gets a fresh connection, since the one before has been closed by the refusal.
        int fd = zkhttp::connect_loopback(server_->port);
        ASSERT_GE(fd, 0);
        // The result is not checked: a server that refuses early, as with the 70000-byte header,
        // may close while the rest is still being sent.
        zkhttp::send_all(fd, c.request);
        bool closed = false;
        std::string out = zkhttp::read_until_close(fd, &closed);
        ::close(fd);
        EXPECT_TRUE(closed) << c.name;
        if (std::string(c.name) == "bad chunk size") {
            // The head is sound; the body fails in the handler, which ends the connection.
            EXPECT_EQ("", out) << c.name;
        } else {
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that does not search the whole reply.
            EXPECT_EQ(0u, out.rfind("HTTP/1.1 400 ", 0)) << c.name << ": " << out.substr(0, 40);
            // Everything handler_echo sends starts with "body=", so finding it would mean that the
            // refused request was handed over.
            EXPECT_EQ(std::string::npos, out.find("body=")) << c.name << " reached a handler";
        }
    }
    // The server still serves.
    int st = 0;
    EXPECT_EQ("A", zkhttp::run("curl -s --max-time 5 '" + base() + "/a'", &st));
}

// Requests that a careless parser reads as two: each must be read exactly one way, its body
// consumed by its own framing, so that nothing in it is served as a request of its own.
TEST_F(ServerTest, BodiesAreReadByTheirFramingWhateverTheMethod) {
    start();
    // A complete request used as a body. Its lines are 18, 9 and 2 bytes long, 29 in all, which is
    // the 1d given as chunk size below. Changing the text means changing that number too.
    const std::string inner = "GET /ab HTTP/1.1\r\nHost: x\r\n\r\n";  // 0x1d bytes
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> bodies;  // of the replies, in order (a HEAD reply has none)
    } cases[] = {
        {"HEAD with a body", "HEAD /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
                                 "\r\n\r\n" + inner, {""}},
        // The chunk decoder reads ahead, so a request pipelined behind a chunked body is not
        // served; these close instead.
        {"tab before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding:\tchunked\r\n\r\n1d\r\n" +
                                   inner + "\r\n0\r\n\r\n",
         {"body=" + inner + ";pa=;ka="}},
        {"tab after chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\t\r\n\r\n0\r\n\r\n",
         {"body=;pa=;ka="}},
        {"blanks around the length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: \t3 \r\n\r\nabc",
         {"body=abc;pa=;ka="}},
        {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", {"A"}},
    };
    for (auto& c : cases) {
        int fd = zkhttp::connect_loopback(server_->port);
        ASSERT_GE(fd, 0);
        // The request added behind each case is a probe. It is answered with "A" only if the
        // connection stayed open and the body before it was consumed to the exact byte.
        zkhttp::send_all(fd, c.request + "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string out = zkhttp::read_until_close(fd);
        ::close(fd);
        bool head = c.request.compare(0, 5, "HEAD ") == 0;
        // A HEAD reply states a length but has no body: split it off by hand.
        size_t second = head ? std::min(out.size(), out.find("HTTP/1.1 2", 1)) : 0;
        auto first = parse_replies(out.substr(0, second), true);
        auto rest = parse_replies(out.substr(second));
        std::vector<std::string> got;
        for (auto& r : first) got.push_back(r.body);
        for (auto& r : rest) got.push_back(r.body);
        std::vector<std::string> want = c.bodies;
        // A 1.0 peer's connection closes, as does one that asked to.
        if (c.request.find("HTTP/1.0") == std::string::npos && c.request.find("close") == std::string::npos) {
            want.push_back("A");
        }
        // Compares the whole list, so an extra reply fails as well. If the body of the HEAD case
        // were served as a request, there would be one more "A" than the list allows.
        EXPECT_EQ(want, got) << c.name << '\n' << out;
        EXPECT_EQ(std::string::npos, out.find("AB")) << c.name << ": the body was served as a request";
        EXPECT_EQ(std::string::npos, out.find(" 400 ")) << c.name;
    }
}

// Fails without writing anything, so the peer sees only the connection close.
int handler_fail(void*, Request&, Response&, ExtStringView) { return -1; }

TEST_F(ServerTest, LogLinesNameThePathNeverTheQuery) {
    // Set up before the server starts, so that nothing the server logs comes too early to be
    // captured.
    zktest::LogCapture logs;
    server_ = std::make_unique<ServerThread>(
        [](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &handler_fail), "/fail"); });
    int fd = zkhttp::connect_loopback(server_->port);
    ASSERT_GE(fd, 0);
    zkhttp::send_all(fd, "GET /fail/x?token=SECRET-TOKEN HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    zkhttp::read_until_close(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    // The server is ended before the log is read, so that a line written after the socket closed
    // is not missed.
    server_.reset();
    // The expected text is the path as requested, cut before the "?" where the token begins.
    EXPECT_TRUE(logs.has("handler error GET /fail/x")) << logs.all();
    EXPECT_EQ(std::string::npos, logs.all().find("SECRET-TOKEN")) << logs.all();
}

TEST_F(ServerTest, ControlBytesInPathsAreRefused) {
    start();
    int fd = zkhttp::connect_loopback(server_->port);
    ASSERT_GE(fd, 0);
    // A \x escape takes in every hex digit that follows it. The blank ends it here, so the path
    // holds the single byte 1; a letter such as "a" placed right behind would become part of the
    // escape.
    zkhttp::send_all(fd, std::string("GET /files/f\x01 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string out = zkhttp::read_until_close(fd);
    ::close(fd);
    EXPECT_EQ(0u, out.rfind("HTTP/1.1 400 ", 0)) << out;
}

TEST_F(ServerTest, HeadThatDoesNotArriveClosesTheConnection) {
    // 300000 microseconds are 0.3 s. The limits checked below are wider, to leave room for a slow
    // machine.
    start(300000);
    // Two ways of stalling: a peer that says nothing at all, and one that stops in the middle of a
    // header line.
    for (const char* partial : {"", "GET /a HTTP/1.1\r\nHost:"}) {
        int fd = zkhttp::connect_loopback(server_->port);
        ASSERT_GE(fd, 0);
        zkhttp::send_all(fd, partial);
        auto t0 = std::chrono::steady_clock::now();
        bool closed = false;
        std::string out = zkhttp::read_until_close(fd, &closed);
        ::close(fd);
        EXPECT_TRUE(closed) << '"' << partial << '"';
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    }
    // A head trickling in pieces, each well within the timeout, is still cut when the timeout
    // is up: it bounds the whole head, not each receive.
    int fd = zkhttp::connect_loopback(server_->port);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    // Pieces go out every 100 ms, well inside the 0.3 s. A timer restarted by each receive would
    // never run out during the 20 rounds, while one that covers the whole head ends the connection
    // after about three.
    for (int i = 0; i < 20 && !cut; i++) {
        std::string piece = i == 0 ? "GET /a HTTP/1.1\r\nHost: x\r\n" : "X-Piece: " + std::to_string(i) + "\r\n";
        if (!zkhttp::send_all(fd, piece)) cut = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char c;
        // Looks for the close without waiting. A return of 0 is an orderly close, and an error
        // other than EAGAIN a broken connection; EAGAIN only means that the server is silent and
        // still listening.
        ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN)) cut = true;
    }
    ::close(fd);
    EXPECT_TRUE(cut) << "the head was still being taken after 2 s";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

// At the connection limit the server takes no more connections: they wait in the backlog until
// a running one ends, instead of each pinning a coroutine with its buffers.
TEST_F(ServerTest, ConnectionLimitHoldsFurtherConnectionsInTheBacklog) {
    // Built directly and not through start(), because the limit of 4 connections is a constructor
    // argument.
    server_ = std::make_unique<ServerThread>(
        [](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &handler_a), "/a"); }, ~uint64_t(0), "", "", 4);
    std::vector<int> fds;
    for (int i = 0; i < 12; i++) {
        int fd = zkhttp::connect_loopback(server_->port);  // the kernel completes it from the backlog
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // live() is the number of connections running now, connections() the number taken so far. The
    // first falls when a peer leaves; the second only grows.
    ASSERT_TRUE(wait_for([&] { return server_->live() == 4; }, 3000));
    // Reaching 4 does not show that the count stops there. The pause gives the server time to take
    // a fifth connection if the limit did not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(4, server_->live());
    EXPECT_EQ(4, server_->connections());
    // The first four are served; a fifth waits.
    ASSERT_TRUE(zkhttp::send_all(fds[0], "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[256];
    EXPECT_GT(::recv(fds[0], buf, sizeof(buf), 0), 0);
    ASSERT_TRUE(zkhttp::send_all(fds[4], "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The request was accepted by the kernel and lies in the socket buffer, but no connection slot
    // is free to read it, so a receive that does not wait finds nothing.
    EXPECT_EQ(-1, ::recv(fds[4], buf, sizeof(buf), MSG_DONTWAIT));
    // Ending two lets two more in, and the waiting request is answered.
    ::close(fds[0]);
    ::close(fds[1]);
    // Removing two entries moves the rest down: the waiting socket, until now fds[4], is fds[2]
    // from here on.
    fds.erase(fds.begin(), fds.begin() + 2);
    // Four connections taken at first and two more for the freed places make 6.
    ASSERT_TRUE(wait_for([&] { return server_->connections() == 6; }, 3000));
    EXPECT_GT(::recv(fds[2], buf, sizeof(buf), 0), 0) << "the request that waited";
    EXPECT_EQ(4, server_->live());
    for (int fd : fds) ::close(fd);
    // Connections closed while still in the backlog are taken too, and end at once. So the total
    // reaches all 12 and the running count returns to 0.
    ASSERT_TRUE(wait_for([&] { return server_->connections() == 12 && server_->live() == 0; }, 3000));
}

TEST_F(ServerTest, DestructionEndsIdleConnections) {
    start();
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) {
        int fd = zkhttp::connect_loopback(server_->port);
        ASSERT_GE(fd, 0);
        zkhttp::send_all(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        char buf[256];
        // Waiting for the answer makes sure that the connection was taken and is now idle between
        // requests, and not still on its way in when stop() is called.
        ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
        fds.push_back(fd);
    }
    // One more that never sent anything.
    fds.push_back(zkhttp::connect_loopback(server_->port));
    auto t0 = std::chrono::steady_clock::now();
    // Stopped by hand and not left to TearDown, because stopped_cleanly() has to be asked while
    // the object still exists.
    server_->stop();
    EXPECT_TRUE(server_->stopped_cleanly());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    for (int fd : fds) {
        bool closed = false;
        zkhttp::read_until_close(fd, &closed);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// Proxies

TEST_F(ServerTest, ForwardProxyServesOnlyAllowedTargets) {
    start();
    uint16_t backend = server_->port;
    // Targets are allowed by host and port together. The refused target further down is on the
    // same host and differs only in its port.
    std::string allowed = "127.0.0.1:" + std::to_string(backend);
    ServerThread proxy([allowed](HTTPServer* s) { s->add_handler(new_forward_proxy_handler(5000000, {allowed}), true, ""); });
    // Pasted between other curl options, hence the blank at either end.
    std::string px = " -x http://127.0.0.1:" + std::to_string(proxy.port) + " ";
    int st = 0;

    std::string out = zkhttp::run("curl -s --max-time 5" + px + "'" + base() + "/files/f'", &st);
    EXPECT_EQ("0123456789", out);

    // The body goes upstream; hop-by-hop headers do not.
    out = zkhttp::run("curl -s --max-time 5" + px + "-H 'Proxy-Authorization: Basic c2VjcmV0' -H 'Keep-Alive: 5' "
                      "--data-binary 'payload' '" + base() + "/echo'", &st);
    EXPECT_EQ("body=payload;pa=;ka=", out);
    // A chunked request body too.
    out = zkhttp::run("curl -s --max-time 5" + px + "-H 'Transfer-Encoding: chunked' --data-binary 'chunky' '" +
                      base() + "/echo'", &st);
    EXPECT_EQ("body=chunky;pa=;ka=", out);

    // A tunnel to an allowed target.
    out = zkhttp::run("curl -s --max-time 5 -p" + px + "'" + base() + "/a'", &st);
    EXPECT_EQ("A", out);

    // Anything else is refused.
    zknet::DeadPort dead;
    // With nothing listening there, the status tells refusal from failure: a proxy that tried to
    // connect would answer 502, so a 403 shows that the target was turned down first.
    std::string other = "http://127.0.0.1:" + std::to_string(dead.port) + "/a";
    out = zkhttp::run("curl -s -o /dev/null -w '%{http_code}' --max-time 5" + px + "'" + other + "'", &st);
    EXPECT_EQ("403", out);
    // http_connect is the proxy's answer to CONNECT, where http_code belongs to the request inside
    // the tunnel. curl itself fails when a tunnel is refused, so its exit status is not checked.
    out = zkhttp::run("curl -s -o /dev/null -w '%{http_connect}' --max-time 5 -p" + px + "'" + other + "'", &st);
    EXPECT_EQ("403", out);
}

// A target with user information is refused before anything is forwarded, and the log keeps
// none of it: "h:port:pw@x" once read as the allowed h:port with the password in the path.
TEST_F(ServerTest, ForwardProxyRefusesAndNeverLogsUserInformation) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    start();
    std::string backend = "127.0.0.1:" + std::to_string(server_->port);
    ServerThread proxy([backend](HTTPServer* s) { s->add_handler(new_forward_proxy_handler(5000000, {backend}), true, ""); });
    // Everything between "//" and "@" is user information. In the first target the allowed address
    // is therefore only a user name and password, and the real host is elsewhere.test. The second
    // does name the allowed host, but carries a password.
    for (std::string target : {"http://" + backend + ":s3cr3t-pw@elsewhere.test/a?sig=1",
                               "http://user:s3cr3t-pw@" + backend + "/a"}) {
        int fd = zkhttp::connect_loopback(proxy.port);
        ASSERT_GE(fd, 0);
        // Written to a raw socket, since curl would take the user information out of the URL
        // before sending it.
        ASSERT_TRUE(zkhttp::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: " + backend +
                                             "\r\nConnection: close\r\n\r\n"));
        std::string out = zkhttp::read_until_close(fd);
        ::close(fd);
        EXPECT_EQ(0u, out.find("HTTP/1.1 400 ")) << target << "\n" << out;
    }
    // Ends the proxy before its log is searched, so that late lines are included.
    proxy.stop();
    for (const std::string& line : log.lines()) {
        // Looks for the tail of the password only, so a log line that kept just part of it is
        // still found.
        EXPECT_EQ(std::string::npos, line.find("pw")) << line;
        EXPECT_EQ(std::string::npos, line.find("user:")) << line;
    }
}

// Answers without a body whatever their length says, passed through the proxy: the client's
// connection carries on.
TEST_F(ServerTest, ProxiedAnswersWithoutBodyKeepTheConnection) {
    start();
    std::string backend = "127.0.0.1:" + std::to_string(server_->port);
    ServerThread proxy([backend](HTTPServer* s) { s->add_handler(new_forward_proxy_handler(5000000, {backend}), true, ""); });
    // Through the proxy (whose client follows 3xx answers itself, so a 304 does not pass it),
    // and straight from the server.
    struct Case {
        uint16_t port;
        bool absolute;
        std::vector<const char*> paths;
        std::vector<int> statuses;
    } cases[] = {
        {proxy.port, true, {"/nc/204", "/nc/204", "/a"}, {204, 204, 200}},
        {server_->port, false, {"/nc/204", "/nc/304", "/a"}, {204, 304, 200}},
    };
    for (auto& c : cases) {
        int fd = zkhttp::connect_loopback(c.port);
        ASSERT_GE(fd, 0);
        for (const char* path : c.paths) {
            // Only the last request asks for a close. The two before it have to leave the
            // connection usable, and without the close read_until_close would have nothing to end
            // on.
            bool last = std::string(path) == "/a";
            std::string target = (c.absolute ? "http://" + backend : std::string()) + path;
            ASSERT_TRUE(zkhttp::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: " + backend + "\r\n" +
                                                 (last ? "Connection: close\r\n" : "") + "\r\n"));
        }
        std::string out = zkhttp::read_until_close(fd);
        ::close(fd);
        // Reading the stated length of 5 as a body would cut into the status line of the next
        // reply, so all three are split as bodiless. The final "A" is left over and checked
        // separately.
        auto replies = parse_replies(out, true);  // none has a body but the last, "A"
        ASSERT_EQ(3u, replies.size()) << out;
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(c.statuses[i], replies[i].status) << out;
        EXPECT_TRUE(out.size() >= 1 && out.back() == 'A') << out;
        // A 204 or 304 ends with its head, so the proxy must not announce a chunked body for one
        // either.
        EXPECT_EQ(std::string::npos, out.find("Transfer-Encoding")) << out;
    }
    // All three proxied requests came in over one client connection. The second case goes straight
    // to the server and adds nothing to this count.
    EXPECT_EQ(1, proxy.connections());
}

// The head timeout bounds heads only: a tunnel may stay idle longer than it.
TEST_F(ServerTest, TunnelOutlivesTheHeadTimeout) {
    // The backend runs without a practical head timeout, so the proxy's 0.2 s is the only limit
    // that could cut the tunnel.
    start();
    std::string backend = "127.0.0.1:" + std::to_string(server_->port);
    ServerThread proxy([backend](HTTPServer* s) { s->add_handler(new_forward_proxy_handler(5000000, {backend}), true, ""); },
                       200000);
    int fd = zkhttp::connect_loopback(proxy.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(zkhttp::send_all(fd, "CONNECT " + backend + " HTTP/1.1\r\nHost: " + backend + "\r\n\r\n"));
    std::string head;
    // Read one byte at a time so as to stop exactly at the blank line; a larger read could swallow
    // the first bytes that come through the tunnel.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    ASSERT_EQ(0u, head.find("HTTP/1.1 200 ")) << head;
    // Idle for 0.5 s, more than twice the proxy's head timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Inside the tunnel the backend is spoken to directly, so the target is a plain path and not
    // an absolute URL.
    zkhttp::send_all(fd, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = zkhttp::read_until_close(fd);
    ::close(fd);
    auto replies = parse_replies(out);
    ASSERT_EQ(1u, replies.size()) << out;
    EXPECT_EQ("A", replies[0].body);
}

TEST_F(ServerTest, ForwardProxyAnswers502WhenTheTargetIsDown) {
    zknet::DeadPort dead;
    // The dead address is put on the allowed list, so the request passes that check and fails only
    // on connecting. Otherwise the answer would be 403.
    std::string target = "127.0.0.1:" + std::to_string(dead.port);
    ServerThread proxy([target](HTTPServer* s) { s->add_handler(new_forward_proxy_handler(2000000, {target}), true, ""); });
    std::string px = " -x http://127.0.0.1:" + std::to_string(proxy.port) + " ";
    int st = 0;
    // Tried once as a tunnel and once as an ordinary forwarded request. The status is read from a
    // different curl variable each time, since only the tunnel has a CONNECT answer.
    std::string out = zkhttp::run("curl -s -o /dev/null -w '%{http_connect}' --max-time 20 -p" + px + "'http://" + target + "/'", &st);
    EXPECT_EQ("502", out);
    out = zkhttp::run("curl -s -o /dev/null -w '%{http_code}' --max-time 20" + px + "'http://" + target + "/'", &st);
    EXPECT_EQ("502", out);
}

}  // namespace

}  // namespace server_test
