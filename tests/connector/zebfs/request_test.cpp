// The request core against the fake object store: the status table, retries and back-off, the
// signature as the service checks it, unsigned mode, source addresses, connection reuse after
// error replies.

#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/common/iovector.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace request_test {

using namespace zebtest;
using zelkor::net::http::Operation;
using zelkor::net::http::VERB_GET;
using zelkor::net::http::VERB_PUT;

namespace {

struct StatusCase {
    const char* why;
    const char* fault;  // JSON members of a fault rule on the GET of "obj"; "" for none
    const char* key;    // the key asked for
    const char* range;  // Range header, or ""
    bool redirects;     // let the client follow redirects (302 rows: it must not)
    int rc, err, status, sends;
    const char* log;    // a piece of an ERROR line the row must write
};

const StatusCase kStatusTable[] = {
    {"200 whole object", "", "obj", "", true, 0, 0, 200, 1, nullptr},
    {"206 range", "", "obj", "bytes=2-5", true, 0, 0, 206, 1, nullptr},
    {"400 with its body logged", R"("status": 400, "code": "InvalidArgument")", "obj", "", true, -1, EINVAL, 400, 1,
     "Invalid argument, code: 400, request id: fake-"},
    {"401 is final", R"("status": 401, "times": -1)", "obj", "", true, -1, EPERM, 401, 1,
     "Authorization failed, code: 401"},
    {"403 is final", R"("status": 403, "times": -1)", "obj", "", true, -1, EPERM, 403, 1,
     "Authorization failed, code: 403"},
    {"404 is final", "", "missing", "", true, -1, ENOENT, 404, 1, "No such file or directory, code: 404"},
    {"409 once retried, then EIO", R"("status": 409, "times": -1)", "obj", "", true, -1, EIO, 409, 2,
     "failed to do http request due to unexpected error, target: /obj, code: 409"},
    {"416 keeps its status", "", "obj", "bytes=100-200", true, -1, EIO, 416, 2,
     "failed to do http request due to unexpected error, target: /obj, code: 416"},
    {"302 not followed", R"("status": 302, "times": -1, "headers": {"Location": "/elsewhere"})", "obj", "", false,
     -1, EIO, 302, 2, "unexpected error, target: /obj, retry limit: 0, usleep: 1000"},
    {"500 retried once", R"("status": 500, "times": -1)", "obj", "", true, -1, EIO, 500, 2,
     "failed to do http request due to zeb server error, target: /obj, code: 500"},
    {"503 once, then served", R"("status": 503, "times": 1)", "obj", "", true, 0, 0, 200, 2,
     "zeb server error, target: /obj, retry limit: 0, usleep: 1000"},
    {"QpsLimitExceeded three times, then served", R"("status": 503, "body": "<Error><Code>QpsLimitExceeded</Code></Error>", "times": 3)",
     "obj", "", true, 0, 0, 200, 4, nullptr},
    {"QpsLimitExceeded does not spend the budget", R"("status": 503, "body": "QpsLimitExceeded", "times": 2)",
     "missing", "", true, -1, ENOENT, 404, 3, "No such file or directory"},
    {"connection reset, retried once", R"("reset": true, "times": -1)", "obj", "", true, -1, ECONNRESET, -1, 2,
     "failed to call http after retries, target: /obj"},
};

}  // namespace

TEST_F(ZebfsTest, StatusTable) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", "0123456789")) << fake->error();
    ASSERT_NE(nullptr, make_fs());
    for (const StatusCase& c : kStatusTable) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        if (*c.fault) {
            ASSERT_LE(0, fake->add_fault(std::string(R"("key": ")") + c.key + "\", " + c.fault)) << fake->error();
        }
        zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
        std::vector<std::pair<std::string, std::string>> unsigned_headers;
        if (*c.range) unsigned_headers.emplace_back("Range", c.range);
        Outcome o = exchange(fs_.get(), VERB_GET, c.key, nullptr, {}, unsigned_headers, [&](Operation& op) {
            // The client's own retries are a pass of their own; one attempt per pass here.
            op.max_retries = 0;
            if (!c.redirects) op.max_redirects = 0;
        });
        EXPECT_EQ(c.rc, o.rc);
        if (c.rc != 0) {
            EXPECT_EQ(c.err, o.err) << strerror(o.err);
        }
        EXPECT_EQ(c.status, o.status);
        if (c.status == 200) {
            EXPECT_EQ("0123456789", o.body);
        }
        if (c.status == 206) {
            EXPECT_EQ("2345", o.body);
        }
        auto j = journal();
        ASSERT_EQ(size_t(c.sends), j.size());
        // Every resend is the prepared request unchanged: same target, same signature and date.
        for (const auto& e : j) {
            EXPECT_EQ(j[0].target, e.target);
            EXPECT_EQ(j[0].header("Authorization"), e.header("Authorization"));
            EXPECT_EQ(j[0].header("x-zeb-date"), e.header("x-zeb-date"));
            EXPECT_EQ(c.range, e.header("Range"));
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.all();
        }
        // Neither the signature nor the token reaches a log line.
        EXPECT_FALSE(log.has(TOKEN)) << log.all();
        EXPECT_FALSE(log.has("Signature=")) << log.all();
    }
}

TEST_F(ZebfsTest, QpsLimitBacksOffWithoutEndAndErrorBodiesAreCapped) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", "payload"));
    ASSERT_NE(nullptr, make_fs());
    // Real delays here: 30 ms, then 60 ms for every further attempt.
    FileSystem::set_retry_delays({30000, 60000});
    ASSERT_LE(0, fake->add_fault(R"("key": "obj", "status": 503, "body": "x QpsLimitExceeded y", "times": 3)"));
    zktest::LogCapture log(zelkor::LOG_LEVEL_WARN);
    Outcome o = exchange(fs_.get(), VERB_GET, "obj");
    ASSERT_EQ(0, o.rc);
    EXPECT_EQ("payload", o.body);
    auto j = journal();
    ASSERT_EQ(4u, j.size());
    const double want[] = {0.030, 0.060, 0.060};
    for (int i = 0; i < 3; i++) EXPECT_GE(j[i + 1].time - j[i].time, want[i] - 0.005) << "gap " << i;
    auto warns = log.messages(zelkor::LOG_LEVEL_WARN);
    ASSERT_EQ(3u, warns.size());
    EXPECT_NE(std::string::npos, warns[0].find("reach zeb qps limit, target: /obj, code: 503, request id: fake-"));
    EXPECT_NE(std::string::npos, warns[0].find("usleep: 30000"));
    EXPECT_NE(std::string::npos, warns[1].find("usleep: 60000"));
    EXPECT_NE(std::string::npos, warns[2].find("usleep: 60000"));

    // A 500 whose body is far larger than the log keeps: 64 KiB logged, the rest never read into
    // memory, and the next request is answered correctly.
    FileSystem::set_retry_delays({1000, 2000});
    ASSERT_TRUE(fake->clear_journal());
    std::string big(300000, 'B');
    ASSERT_LE(0, fake->add_fault(R"("key": "obj", "status": 500, "times": 2, "body": ")" + big + "\""));
    zktest::LogCapture errors(zelkor::LOG_LEVEL_ERROR);
    o = exchange(fs_.get(), VERB_GET, "obj", nullptr, {}, {}, [](Operation& op) { op.max_retries = 0; });
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EIO, o.err);
    size_t longest = 0;
    for (const auto& l : errors.lines()) {
        size_t b = l.find("BBBB");
        if (b != std::string::npos) longest = std::max(longest, l.find_last_of('B') - b + 1);
    }
    EXPECT_GT(longest, 1000u);
    EXPECT_LE(longest, 4096u);  // what one log line holds
    o = exchange(fs_.get(), VERB_GET, "obj");
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("payload", o.body);
    // An error reply announcing a terabyte it never sends: nothing of that size is allocated,
    // the short read ends the body, and the connection is not reused.
    ASSERT_LE(0, fake->add_fault(R"("key": "obj", "status": 500, "times": 2, "body": "short", "length_delta": 1000000000000)"));
    o = exchange(fs_.get(), VERB_GET, "obj", nullptr, {}, {}, [](Operation& op) { op.max_retries = 0; });
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EIO, o.err);
    o = exchange(fs_.get(), VERB_GET, "obj");
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("payload", o.body);
}

TEST_F(ZebfsTest, ErrorRepliesLeaveNoStaleBytesOnTheConnection) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", "fresh bytes"));
    ASSERT_NE(nullptr, make_fs());
    // A small 404 body is drained and the connection reused; a large one drops the connection.
    // Either way the next reply is read from its own first byte.
    struct {
        const char* why;
        size_t body;
        bool same_connection;
    } cases[] = {{"small body drained", 300, true}, {"large body dropped", 200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_journal());
        ASSERT_LE(0, fake->add_fault(R"("key": "gone", "status": 404, "body": ")" + std::string(c.body, 'x') + "\""));
        Outcome o = exchange(fs_.get(), VERB_GET, "gone");
        EXPECT_EQ(-1, o.rc);
        EXPECT_EQ(ENOENT, o.err);
        o = exchange(fs_.get(), VERB_GET, "obj");
        ASSERT_EQ(0, o.rc);
        EXPECT_EQ("fresh bytes", o.body);
        auto j = journal();
        ASSERT_EQ(2u, j.size());
        EXPECT_EQ(c.same_connection, j[0].conn == j[1].conn);
    }
    // An unread PUT reply (its body is never looked at) does not spoil the next GET either.
    std::string data = "written";
    struct iovec iov = {data.data(), data.size()};
    zelkor::iovector_view view(&iov, 1);
    Outcome o = exchange(fs_.get(), VERB_PUT, "put", nullptr, {}, {{"Content-Length", std::to_string(data.size())}},
                         [&](Operation& op) { op.body_writer = {&view, &FileSystem::body_writer_cb}; });
    ASSERT_EQ(0, o.rc);
    std::string stored;
    ASSERT_TRUE(fake->dump(BUCKET, "put", &stored));
    EXPECT_EQ(data, stored);
    o = exchange(fs_.get(), VERB_GET, "obj");
    ASSERT_EQ(0, o.rc);
    EXPECT_EQ("fresh bytes", o.body);
    // The service may answer reads with chunked coding.
    ASSERT_TRUE(fake->set_options("\"chunked_replies\": true"));
    o = exchange(fs_.get(), VERB_GET, "obj", nullptr, {}, {{"Range", "bytes=6-100"}});
    ASSERT_EQ(0, o.rc);
    EXPECT_EQ(206, o.status);
    EXPECT_EQ("bytes", o.body);
}

// Error bodies are the service's text: written into a log line, their control bytes are escaped,
// so that a body cannot end the line and forge another.
TEST_F(ZebfsTest, ErrorBodiesCannotForgeLogLines) {
    ASSERT_NE(nullptr, make_fs());
    const std::string forged_line = "2026/01/01 00:00:00.000000|ERROR|th=0|forged.cpp:1|x:FORGED";
    for (int status : {400, 500, 409}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault("\"key\": \"obj\", \"times\": -1, \"status\": " + std::to_string(status) +
                                  ", \"body\": " + zktest::json_quote("oops\r\n" + forged_line + "\x1b[2J")),
                  0);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        EXPECT_EQ(-1, exchange(fs_.get(), VERB_GET, "obj").rc);
        EXPECT_TRUE(log.has("oops\\x0D\\x0A" + forged_line + "\\x1B[2J")) << log.all();
        for (const std::string& line : log.lines()) {
            std::string_view text(line);
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);  // the line's own end
            EXPECT_EQ(std::string_view::npos, text.find_first_of("\r\n\x1b")) << line;
        }
    }
}

TEST_F(ZebfsTest, TheServiceAcceptsWhatTheClientSigns) {
    ASSERT_NE(nullptr, make_fs());
    // Keys and queries with every kind of byte the escaping rules treat differently. The fake
    // checks each signature strictly, so a 2xx or a 404 means it verified.
    const char* keys[] = {"plain", "a b/c", "100%/x~y", "\xe6\x97\xa5\xe6\x9c\xac/\xc3\xa9", "dir/", "/lead", "+&=?"};
    for (const char* k : keys) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(fake->clear_journal());
        Outcome put = exchange(fs_.get(), VERB_PUT, k, nullptr, {}, {{"Content-Length", "0"}});
        EXPECT_EQ(0, put.rc) << strerror(put.err);
        FileSystem::QueryMap q;
        q["objectMeta"] = "";
        Outcome head = exchange(fs_.get(), zelkor::net::http::VERB_HEAD, k, &q);
        EXPECT_EQ(0, head.rc) << strerror(head.err);
        std::string stored;
        // A key that begins with "/" brings its own separator: the object is the key without it.
        EXPECT_TRUE(fake->dump(BUCKET, k[0] == '/' ? k + 1 : k, &stored));
        for (const auto& e : journal()) {
            EXPECT_EQ(KEY_ID, e.header("Authorization").substr(28, KEY_ID.size()));
            EXPECT_EQ(TOKEN, e.header("x-zeb-security-token"));
            EXPECT_EQ("ZEBConnector", e.header("User-Agent"));
            EXPECT_EQ(BUCKET + "." + ENDPOINT_HOST + ":" + std::to_string(fake->port()), e.host);
        }
    }
    // A bucket-level listing with outside text in its query.
    FileSystem::QueryMap q;
    FileSystem::add_query_param(q, "prefix", "a b/");
    FileSystem::add_query_param(q, "start-after", "a b/c");
    q["list-type"] = "2";
    q["max-keys"] = "10";
    Outcome list = exchange(fs_.get(), VERB_GET, "", &q);
    ASSERT_EQ(0, list.rc) << strerror(list.err);
    EXPECT_NE(std::string::npos, list.body.find("<ListBucketResult>"));
    EXPECT_EQ("/?list-type=2&max-keys=10&prefix=a%20b%2F&start-after=a%20b%2Fc", journal().back().target);

    // Tampered: a signed header changed after signing, or the wrong secret.
    Outcome o = exchange(fs_.get(), VERB_GET, "plain", nullptr, {{"x-zeb-range-behavior", "standard"}}, {},
                         [](Operation& op) {
                             auto it = op.req.headers.find("x-zeb-range-behavior");
                             // Same length, other bytes: the header block's layout stays valid.
                             char* v = const_cast<char*>(it.value().data());
                             memcpy(v, "STANDARD", 8);
                         });
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EPERM, o.err);
    EXPECT_EQ(403, o.status);
    MemoryProvider wrong(KEY_ID, "not-the-secret", TOKEN);
    fs_.reset();
    ASSERT_NE(nullptr, make_fs(&wrong));
    o = exchange(fs_.get(), VERB_GET, "plain");
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EPERM, o.err);
    fs_.reset();
}

TEST_F(ZebfsTest, SigningFailureSendsNothing) {
    ASSERT_NE(nullptr, make_fs());
    ASSERT_EQ(0, fs_->signer->set_filter("another-bucket", ""));
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    Outcome o = exchange(fs_.get(), VERB_GET, "obj");
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EPERM, o.err);
    EXPECT_EQ(1u, log.errors().size()) << log.all();
    EXPECT_TRUE(journal().empty());
    // A provider that has nothing to sign with (it failed to load) is refused, not used blank.
    struct Broken final : CredentialProvider {
        std::string authorization_url() override { return {}; }
        std::string access_key_id() override { return "AKTEST0001"; }
        std::string access_key_secret() override { return {}; }
        std::string security_token() override { return {}; }
        uint64_t expiration() override { return 0; }
        bool refresh(std::string*) override { return false; }
        int reset() override { return 0; }
        CredentialRecord credential_record() override { return {}; }
    } broken;
    fs_.reset();
    ASSERT_NE(nullptr, make_fs(&broken));
    log.clear();
    o = exchange(fs_.get(), VERB_GET, "obj");
    EXPECT_EQ(-1, o.rc);
    EXPECT_NE(0, o.err);
    EXPECT_EQ(1u, log.errors().size()) << log.all();
    EXPECT_TRUE(journal().empty());
    fs_.reset();
}

TEST_F(ZebfsTest, UnsignedModeSendsNoSigningHeaders) {
    ASSERT_TRUE(fake->seed(BUCKET, "pub", "public"));
    MemoryProvider none("", "", "");
    ASSERT_NE(nullptr, make_fs(&none));
    Outcome o = exchange(fs_.get(), VERB_GET, "pub");
    EXPECT_EQ(-1, o.rc);  // the fake refuses anonymous requests unless told otherwise
    EXPECT_EQ(EPERM, o.err);
    ASSERT_TRUE(fake->set_options("\"anonymous\": true"));
    o = exchange(fs_.get(), VERB_GET, "pub");
    ASSERT_EQ(0, o.rc);
    EXPECT_EQ("public", o.body);
    for (const auto& e : journal()) {
        for (const char* h : {"Authorization", "x-zeb-date", "x-zeb-content-sha256", "x-zeb-security-token"}) {
            EXPECT_FALSE(e.has_header(h)) << h;
        }
    }
    fs_.reset();
}

TEST_F(ZebfsTest, SourceAddressesFromTheEnvironment) {
    struct {
        const char* env;
        std::vector<std::string> want;
    } cases[] = {
        {",10.0.0.1,,bad", {"10.0.0.1", "0.0.0.0"}},
        {"::1,127.0.0.2", {"::1", "127.0.0.2"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        setenv("HTTP_SOURCE_IP", c.env, 1);
        ASSERT_NE(nullptr, make_fs());
        unsetenv("HTTP_SOURCE_IP");
        ASSERT_EQ(c.want.size(), fs_->client->source_ips.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_TRUE(zelkor::net::IPAddr(c.want[i].c_str()) == fs_->client->source_ips[i]) << c.want[i];
        }
        fs_.reset();
    }
    // The address reaches the wire: the fake sees the request come from it. The thread's pools
    // take the addresses of the first client that builds them, so this runs on a fresh thread.
    ASSERT_TRUE(fake->seed(BUCKET, "obj", "x"));
    zknet::NetTest::TearDown();
    zknet::NetTest::SetUp();
    setenv("HTTP_SOURCE_IP", "127.0.0.7", 1);
    ASSERT_NE(nullptr, make_fs());
    unsetenv("HTTP_SOURCE_IP");
    ASSERT_EQ(0, exchange(fs_.get(), VERB_GET, "obj").rc);
    auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(0u, j.back().peer.rfind("127.0.0.7:", 0)) << j.back().peer;
    fs_.reset();
}

// An error document is told by its root's local name, past its prolog and in the encoding its
// first bytes name, whatever the rest of it holds; its Code and Message are looked up leniently,
// for the log line.
TEST(ErrorDocumentTest, ToldByItsRootsLocalName) {
    std::string utf16;  // an Error in UTF-16 LE without a mark, after its declaration
    for (char c : std::string_view("<?xml version=\"1.0\" encoding=\"UTF-16\"?><Error/>")) utf16 += {c, '\0'};
    const struct {
        const char* why;
        std::string text;
        bool error;
    } cases[] = {
        {"plain", "<Error><Code>C</Code></Error>", true},
        {"prefixed, past a prolog, a bare > after", "<?xml version='1.0'?><!-- x --><z:Error xmlns:z='u'>a > b</z:Error>",
         true},
        {"UTF-16 LE without a mark", utf16, true},
        {"a prefix named Error", "<Error:Result/>", false},
        {"a longer name", "<Errors/>", false},
        {"an Error element below another root", "<Result><Error/></Result>", false},
        {"a start tag cut short", "<Error", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, FileSystem::xml_is_error_document(c.text)) << c.why;
    EXPECT_EQ("C", FileSystem::xml_element_text("<z:Code a='1'>C</z:Code><Message/>", "Code"));
    EXPECT_EQ("a > b", FileSystem::xml_element_text("<Code>x</Code><!-- --><Message>a > b</Message>", "Message"));
    EXPECT_EQ("", FileSystem::xml_element_text("<Message/><Message>later</Message>", "Message"));
    EXPECT_EQ("", FileSystem::xml_element_text("<Codes>x</Codes>", "Code"));
}

namespace {

// Entity tags are compared by their opaque tag: weakness and quotes are forms of one tag.
TEST(EntityTagTest, ComparedByTheirTag) {
    struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"\"x\"", "\"x\"", true},
        {"W/\"x\"", "\"x\"", true},
        {"W/\"x\"", "W/\"x\"", true},
        {"x", "\"x\"", true},
        {"x", "W/\"x\"", true},
        {"\"x\"", "\"y\"", false},
        {"W/\"x\"", "\"y\"", false},
        {"x", "y", false},
        {"\"x\"", "\"x\"\"", false},
        {"\"\"", "\"x\"", false},
        {"w/\"x\"", "\"x\"", false},  // the weakness mark is case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(c.same, FileSystem::same_entity_tag(c.a, c.b));
        EXPECT_EQ(c.same, FileSystem::same_entity_tag(c.b, c.a));
    }
}

}  // namespace

}  // namespace request_test
