// Reply framing as the store client and the signing client read it. Raw loopback peers write the
// exact bytes of each reply; every reply is followed by another request through the same pools,
// so that a connection left out of step with its peer (the rest of one reply read as the next)
// shows as a wrong answer to that request, and a connection that must not carry another message
// shows by the connection the next request comes on. Then the bodies the store client reads
// whole (a listing page, an Initiate's reply, an error reply's text) in each framing.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/connector/zebfs/zebfs_test_util.h"
#include "tests/runtime/net/http/http_fixture.h"
#include "tests/support/log_capture.h"

namespace framing_test {

using namespace zebtest;
using zkhttp::PeerReply;
using zkhttp::PeerRequest;
using zkhttp::ScriptedPeer;

namespace {

const std::string ROW_DATA = "0123456789";
const std::string NEXT_DATA = pattern(3000, 9);

std::string chunked(const std::string& d) {
    char line[32];
    snprintf(line, sizeof(line), "%zx\r\n", d.size());
    return line + d + "\r\n0\r\n\r\n";
}

struct Row {
    const char* why;
    std::string framing;  // the reply's framing header lines, each ending in CRLF
    std::string body;     // sent right after the head
    bool forged;          // a forged reply waits on the connection: sent before the answer to
                          // the next request that comes on it
    bool close;           // the peer closes the connection after the body
    int err;              // 0: the reply is taken; else the call fails with this errno
    bool never_reused;    // the connection must not carry the next request
};

const Row ROWS[] = {
    {"a length", "Content-Length: 10\r\n", ROW_DATA, false, false, 0, false},
    {"the same length twice", "Content-Length: 10\r\nContent-Length: 10\r\n", ROW_DATA, false, false, 0, false},
    {"the same length twice in a list", "Content-Length: 10, 10\r\n", ROW_DATA, false, false, 0, false},
    {"two lengths that differ", "Content-Length: 10\r\nContent-Length: 0\r\n", ROW_DATA, true, false, EBADMSG, true},
    {"a length that is no number", "Content-Length: 1O\r\n", ROW_DATA, true, false, EBADMSG, true},
    {"chunked", "Transfer-Encoding: chunked\r\n", chunked(ROW_DATA), false, false, 0, false},
    {"chunked in capitals among empty list items", "Transfer-Encoding: , CHUNKED ,\r\n", chunked(ROW_DATA), false,
     false, 0, false},
    {"chunked beside a length: the coding frames", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
     chunked(ROW_DATA), false, false, 0, true},
    {"gzip, chunked beside a length: a coding nobody asked for",
     "Transfer-Encoding: gzip, chunked\r\nContent-Length: 0\r\n", "", true, false, EPROTO, true},
    {"gzip and chunked on two lines beside a length",
     "Transfer-Encoding: gzip\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n", "", true, false, EPROTO, true},
    {"chunked, chunked beside a length: chunked twice", "Transfer-Encoding: chunked, chunked\r\nContent-Length: 0\r\n",
     "", true, false, EBADMSG, true},
    {"chunked on two lines beside a length: chunked twice",
     "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n", "", true, false, EBADMSG,
     true},
    {"chunked, gzip beside a length: chunked not last", "Transfer-Encoding: chunked, gzip\r\nContent-Length: 0\r\n",
     "", true, false, EBADMSG, true},
    {"gzip alone beside a length: chunked not last", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", "", true,
     false, EBADMSG, true},
    {"neither: the body ends with the connection", "", ROW_DATA, false, true, 0, true},
    {"neither, though keep-alive is said: the body ends with the connection", "Connection: keep-alive\r\n", ROW_DATA,
     false, true, 0, true},
};

// A raw peer: answers the row's object with the row's bytes and every other request through
// `answer`; a forged reply the row leaves pending on a connection goes out first when the next
// request comes on it (a reply is read before its peer's next bytes arrive: the worst timing).
class RowPeer {
public:
    using Answer = std::function<std::string(const PeerRequest&)>;
    RowPeer(const Row& row, std::function<bool(const PeerRequest&)> is_row, std::string head, Answer answer,
            std::string forged)
        : peer_([=, this](const PeerRequest& r, int) {
              std::string out;
              auto p = pending_.find(r.conn);
              if (p != pending_.end()) {
                  out = p->second;
                  pending_.erase(p);
              }
              if (!is_row(r)) return PeerReply{out + answer(r)};
              if (row.forged) pending_[r.conn] = forged;
              return PeerReply{out + head + row.framing + "\r\n" + row.body, row.close};
          }) {}

    uint16_t port() const { return peer_.port; }
    // Connections that carried a request for the row's object, and the one the first request after
    // them came on (-1 when none came).
    void connections(const std::function<bool(const PeerRequest&)>& is_row, std::vector<int>* row_conns,
                      int* next_conn) {
        *next_conn = -1;
        for (const auto& r : peer_.requests()) {
            if (is_row(r)) {
                row_conns->push_back(r.conn);
            } else if (!row_conns->empty()) {
                *next_conn = r.conn;
                return;
            }
        }
    }

private:
    std::map<int, std::string> pending_;  // owned by the peer's thread
    ScriptedPeer peer_;
};

std::string path_of(const PeerRequest& r) { return r.target.substr(0, r.target.find('?')); }

// The service's answers: HEAD and ranged GET of "row" and "next", 404 for anything else.
std::string store_answer(const PeerRequest& r) {
    const std::string path = path_of(r);
    const std::string& data = path == "/row" ? ROW_DATA : NEXT_DATA;
    if (path != "/row" && path != "/next") {
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    std::string common = "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nETag: \"v1\"\r\n";
    if (r.method == "HEAD") {
        return "HTTP/1.1 200 OK\r\n" + common + "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    }
    uint64_t first = 0, last = data.size() - 1;
    auto it = r.headers.find("range");
    if (it != r.headers.end() && sscanf(it->second.c_str(), "bytes=%lu-%lu", &first, &last) >= 1) {
        if (first >= data.size()) {
            return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(data.size()) +
                   "\r\nContent-Length: 0\r\n\r\n";
        }
        last = std::min<uint64_t>(last, data.size() - 1);
    }
    std::string part = data.substr(first, last - first + 1);
    return "HTTP/1.1 206 Partial Content\r\n" + common + "Content-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(data.size()) + "\r\nContent-Length: " +
           std::to_string(part.size()) + "\r\n\r\n" + part;
}

bool store_row(const PeerRequest& r) { return r.method == "GET" && path_of(r) == "/row"; }

std::string signed_object(const PeerRequest& r) {
    auto it = r.headers.find("y-zeb-connector-object");
    return it == r.headers.end() ? "" : it->second;
}

bool signer_row(const PeerRequest& r) { return signed_object(r).find("row") != std::string::npos; }

std::string signer_answer(const PeerRequest& r) {
    std::string object = signed_object(r);
    return "HTTP/1.1 200 OK\r\nAuthorization: sig-" + object.substr(object.rfind('/') + 1) +
           "\r\nContent-Length: 0\r\n\r\n";
}

class ReplyFramingTest : public zknet::NetTest {
protected:
    void SetUp() override {
        zknet::NetTest::SetUp();
        zelkor::net::for_tests::set_static_host(BUCKET + "." + ENDPOINT_HOST, zelkor::net::IPAddr("127.0.0.1"));
        saved_delays_ = FileSystem::retry_delays();
        FileSystem::set_retry_delays({1000, 2000});
    }
    void TearDown() override {
        FileSystem::set_retry_delays(saved_delays_);
        zelkor::net::for_tests::clear_static_hosts();
        zknet::NetTest::TearDown();
    }

    // A file system over the store at `store_port`, signing locally or through the signer at
    // `signer_port`.
    std::unique_ptr<FileSystem::ZebFSV2> make(uint16_t store_port, CredentialProvider* p) {
        ZebFSOptions o;
        o.region = "r1";
        // Bounds a reply read the wrong way, which waits for a close that never comes; long
        // enough for a peer under ThreadSanitizer on a busy machine to build and start sending a
        // 16 MiB reply (3 s was not).
        o.timeout = 15000000;
        std::string ep = "http://" + ENDPOINT_HOST + ":" + std::to_string(store_port);
        std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(ep.c_str(), p, o));
        if (fs) fs->client->backoff_step_us = 1000;
        return fs;
    }

    // The request after the row's: the other object's size and bytes, as the service has them.
    static void expect_next_is_read_right(FileSystem::ZebFSV2* fs) {
        struct stat st;
        errno = 0;
        ASSERT_EQ(0, fs->stat("/bkt/next", &st)) << strerror(errno);
        EXPECT_EQ(off_t(NEXT_DATA.size()), st.st_size);
        std::unique_ptr<zelkor::fs::IFile> f(fs->open("/bkt/next", O_RDONLY));
        ASSERT_TRUE(f);
        std::string buf(NEXT_DATA.size() + 10, '\0');
        ASSERT_EQ(ssize_t(NEXT_DATA.size()), f->pread(buf.data(), buf.size(), 0)) << strerror(errno);
        EXPECT_TRUE(buf.substr(0, NEXT_DATA.size()) == NEXT_DATA);
    }

    static void expect_connection(RowPeer& peer, const std::function<bool(const PeerRequest&)>& is_row,
                                  const Row& row, bool first_row) {
        std::vector<int> row_conns;
        int next_conn;
        peer.connections(is_row, &row_conns, &next_conn);
        ASSERT_FALSE(row_conns.empty());
        ASSERT_GE(next_conn, 0) << "no request came after the row's";
        bool reused = std::find(row_conns.begin(), row_conns.end(), next_conn) != row_conns.end();
        if (row.never_reused) {
            EXPECT_FALSE(reused) << "the connection carried the next request";
        }
        // A reply read whole by its length leaves its connection to the next request: the
        // table's reuse checks see what they claim to.
        if (first_row) {
            EXPECT_TRUE(reused);
        }
    }

    FileSystem::RetryDelays saved_delays_;
};

TEST_F(ReplyFramingTest, StoreRepliesThenTheNextRequestOnTheSamePool) {
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.why);
        RowPeer peer(row, store_row, "HTTP/1.1 200 OK\r\n", store_answer, forged);
        MemoryProvider local(KEY_ID, SECRET, TOKEN);
        auto fs = make(peer.port(), &local);
        ASSERT_TRUE(fs);
        {
            zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
            std::unique_ptr<zelkor::fs::IFile> f(fs->open("/bkt/row", O_RDONLY));
            ASSERT_TRUE(f);
            std::string buf(100, '\0');
            errno = 0;
            ssize_t r = f->pread(buf.data(), buf.size(), 0);
            if (row.err == 0) {
                EXPECT_EQ(ssize_t(ROW_DATA.size()), r) << strerror(errno) << log.all();
                EXPECT_EQ(ROW_DATA, buf.substr(0, ROW_DATA.size()));
            } else {
                EXPECT_EQ(-1, r) << log.all();
                EXPECT_EQ(row.err, errno) << strerror(errno) << log.all();
            }
        }
        expect_next_is_read_right(fs.get());
        expect_connection(peer, store_row, row, &row == &ROWS[0]);
    }
}

TEST_F(ReplyFramingTest, SignerRepliesThenTheNextRequestOnTheSamePool) {
    const std::string forged = "HTTP/1.1 200 OK\r\nAuthorization: forged\r\nContent-Length: 0\r\n\r\n";
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.why);
        ScriptedPeer store([](const PeerRequest& r, int) { return PeerReply{store_answer(r)}; });
        RowPeer signer(row, signer_row, "HTTP/1.1 200 OK\r\nAuthorization: sig-row\r\n", signer_answer, forged);
        MemoryProvider remote("", "", "", "http://127.0.0.1:" + std::to_string(signer.port()) + "/sign");
        auto fs = make(store.port, &remote);
        ASSERT_TRUE(fs);
        {
            zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
            struct stat st;
            errno = 0;
            int r = fs->stat("/bkt/row", &st);
            if (row.err == 0) {
                EXPECT_EQ(0, r) << strerror(errno) << log.all();
                EXPECT_EQ(off_t(ROW_DATA.size()), st.st_size);
            } else {
                EXPECT_EQ(-1, r) << log.all();
                EXPECT_EQ(row.err, errno) << strerror(errno) << log.all();
            }
        }
        expect_next_is_read_right(fs.get());
        // Every request for the other object went out with its own signature.
        for (const auto& r : store.requests()) {
            if (path_of(r) == "/next") {
                EXPECT_EQ("sig-next", r.headers.at("authorization")) << r.method;
            }
        }
        expect_connection(signer, signer_row, row, &row == &ROWS[0]);
    }
}

// Bodies the client reads whole into memory (a listing page, an Initiate's upload id, the text of
// an error reply) in each framing a peer may give them: a proxy may turn a length into chunks or
// end a body by closing. A body cut short or running past what its reader takes is never read as
// a whole one.
enum Shape { BY_LENGTH, CHUNKED, UNTIL_CLOSE };

struct BodyRow {
    const char* why;
    Shape shape;
    size_t chunk;   // bytes per chunk when chunked
    bool cut;       // the peer closes a few bytes before the body's end
    bool past_cap;  // the body is padded with blanks past its reader's cap
};

const BodyRow BODY_ROWS[] = {
    {"a length", BY_LENGTH, 0, false, false},
    {"chunked in 7-byte chunks", CHUNKED, 7, false, false},
    {"ended by the close", UNTIL_CLOSE, 0, false, false},
    {"chunked, cut short", CHUNKED, 7, true, false},
    {"a length past the cap", BY_LENGTH, 0, false, true},
    {"chunked past the cap", CHUNKED, 65536, false, true},
    {"ended by the close past the cap", UNTIL_CLOSE, 0, false, true},
};

// `head` (the status line and fields, each line ending in CRLF), then `body` framed as the row
// says, padded with blanks past `cap` when the row asks.
PeerReply body_reply(const BodyRow& row, const std::string& head, std::string body, size_t cap) {
    if (row.past_cap) body.append(cap + 1000 - body.size(), ' ');
    if (row.shape == BY_LENGTH) return PeerReply{head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
    if (row.shape == UNTIL_CLOSE) return PeerReply{head + "\r\n" + body, true};
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += row.chunk) {
        std::string piece = body.substr(at, row.chunk);
        char line[32];
        snprintf(line, sizeof(line), "%zx\r\n", piece.size());
        out += line + piece + "\r\n";
    }
    // Cut inside the last chunk's data: its end, the last chunk and the close never come.
    if (row.cut) return PeerReply{out.substr(0, out.size() - 4), true};
    return PeerReply{out + "0\r\n\r\n"};
}

constexpr size_t LIST_CAP = 16 * 1024 * 1024;
const std::string PAGE =
    "<ListBucketResult><Name>bkt</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
    "<Contents><Key>alpha</Key><Size>3</Size></Contents><Contents><Key>beta</Key><Size>5</Size></Contents>"
    "</ListBucketResult>";

// Lists the bucket's top directory: do_ls_dir's result, with errno; the entries' names in *names.
int list_top(FileSystem::ZebFSV2* fs, std::vector<std::string>* names) {
    std::vector<FileSystem::StatDirEntry> entries;
    errno = 0;
    int r = FileSystem::do_ls_dir(fs, BUCKET, "", entries, nullptr, nullptr, 1000, true);
    names->clear();
    for (const auto& e : entries) names->emplace_back(e.dirent.d_name);
    return r;
}

const std::vector<std::string> PAGE_NAMES = {"alpha", "beta"};

TEST_F(ReplyFramingTest, ListingPagesInEveryFraming) {
    for (const BodyRow& row : BODY_ROWS) {
        SCOPED_TRACE(row.why);
        // The row's reply to the first listing, a plain one to the next on the same pool.
        ScriptedPeer peer([&](const PeerRequest&, int n) {
            if (n == 1) return body_reply(row, "HTTP/1.1 200 OK\r\n", PAGE, LIST_CAP);
            return PeerReply{ScriptedPeer::ok(PAGE)};
        });
        MemoryProvider local(KEY_ID, SECRET, TOKEN);
        auto fs = make(peer.port, &local);
        ASSERT_TRUE(fs);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::vector<std::string> names;
        int r = list_top(fs.get(), &names);
        if (row.cut) {
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(errno == ECONNRESET || errno == EIO) << strerror(errno);
            EXPECT_TRUE(log.has("body read error")) << log.all();
        } else if (row.past_cap) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(EINVAL, errno) << strerror(errno);
            EXPECT_TRUE(log.has("xml length limit excceed")) << log.all();
        } else {
            EXPECT_EQ(0, r) << strerror(errno) << log.all();
            EXPECT_EQ(PAGE_NAMES, names);
        }
        ASSERT_EQ(0, list_top(fs.get(), &names)) << strerror(errno) << log.all();
        EXPECT_EQ(PAGE_NAMES, names);
    }
}

TEST_F(ReplyFramingTest, InitiateRepliesInEveryFraming) {
    const std::string initiated =
        "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>k</Key><UploadId>up-7f3a</UploadId>"
        "</InitiateMultipartUploadResult>";
    for (const BodyRow& row : BODY_ROWS) {
        SCOPED_TRACE(row.why);
        ScriptedPeer peer([&](const PeerRequest& r, int) {
            if (r.method == "POST" && r.target == "/k?uploads") {
                return body_reply(row, "HTTP/1.1 200 OK\r\n", initiated, LIST_CAP);
            }
            if (r.method == "POST") {
                return PeerReply{ScriptedPeer::ok("<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>")};
            }
            return PeerReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
        });
        MemoryProvider local(KEY_ID, SECRET, TOKEN);
        auto fs = make(peer.port, &local);
        ASSERT_TRUE(fs);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        std::unique_ptr<zelkor::fs::IFile> f(fs->open("/bkt/k", O_WRONLY | O_CREAT | O_MULTI_PART));
        if (row.cut || row.past_cap) {
            EXPECT_FALSE(f);
            EXPECT_TRUE(row.cut ? errno == ECONNRESET || errno == EIO : errno == EINVAL) << strerror(errno);
            EXPECT_TRUE(log.has(row.cut ? "body read error" : "xml length limit excceed")) << log.all();
            continue;
        }
        EXPECT_TRUE(f) << strerror(errno) << log.all();
        if (!f) continue;
        EXPECT_EQ(0, f->close()) << log.all();
        // The upload is completed under the id the reply gave.
        std::vector<std::string> posts;
        for (const auto& r : peer.requests()) {
            if (r.method == "POST") posts.push_back(r.target);
        }
        EXPECT_EQ((std::vector<std::string>{"/k?uploads", "/k?uploadId=up-7f3a"}), posts);
    }
}

// An error reply's text tells a rate limit (retried for as long as it lasts) from another
// failure and goes into the log line, however it is framed; a body cut short gives what came.
TEST_F(ReplyFramingTest, ErrorBodiesInEveryFraming) {
    constexpr size_t ERROR_CAP = 64 * 1024;
    for (const BodyRow& row : BODY_ROWS) {
        SCOPED_TRACE(row.why);
        ScriptedPeer peer([&](const PeerRequest&, int n) {
            if (n <= 2) {
                return body_reply(row, "HTTP/1.1 503 Service Unavailable\r\n",
                                  "<Error><Code>QpsLimitExceeded</Code><Message>slow down</Message></Error>", ERROR_CAP);
            }
            return body_reply(row, "HTTP/1.1 400 Bad Request\r\n",
                              "<Error><Code>BadDigest7</Code><Message>digest differs</Message></Error>", ERROR_CAP);
        });
        MemoryProvider local(KEY_ID, SECRET, TOKEN);
        auto fs = make(peer.port, &local);
        ASSERT_TRUE(fs);
        zktest::LogCapture log(zelkor::LOG_LEVEL_WARN);
        std::vector<std::string> names;
        EXPECT_EQ(-1, list_top(fs.get(), &names));
        EXPECT_EQ(EINVAL, errno) << strerror(errno) << log.all();
        EXPECT_EQ(3u, peer.request_count()) << log.all();
        EXPECT_EQ(2, log.count("reach zeb qps limit")) << log.all();
        EXPECT_TRUE(log.has("<Code>BadDigest7</Code>")) << log.all();
    }
}

}  // namespace

}  // namespace framing_test
