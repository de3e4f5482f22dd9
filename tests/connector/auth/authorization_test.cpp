#include "connector/auth/authorization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/net/http/headers.h"
#include "tests/connector/auth/auth_test_util.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"

namespace authorization_test {

using zktest::LogCapture;
using authtest::SignedRequest;
using authtest::TestClock;
using authtest::Verdict;
using authtest::FixedProvider;
using authtest::Req;
using zelkor::net::http::HeaderStore;

namespace {

class SignerTest : public ::testing::Test {
protected:
    std::unique_ptr<IZEBAuthorization> make(FixedProvider* p, const char* region = "cn-north-7") {
        return std::unique_ptr<IZEBAuthorization>(new_authorization(p, region, clock.delegate()));
    }
    TestClock clock;
    FixedProvider plain{"AKIDPLAIN", "plain-secret", ""};
    FixedProvider temporary{"AKIDTEMP", "temp-secret/+=", "token-value-123"};
};

// Every request kind the object-storage client sends, with and without a token, checked by the
// independent verifier.
TEST_F(SignerTest, RequestKindsVerifyIndependently) {
    struct Case {
        const char* why;
        const char* method;
        const char* object;
        const char* query;
        const char* region;  // passed by the caller; "" selects the signer's
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"ranged GET", "GET", "dir/a%20b.bin", "", "cn-east-3",
         {{"Host", "bkt.zeb.example"}, {"User-Agent", "ZEBConnector"}, {"Range", "bytes=0-1023"},
          {"x-zeb-range-behavior", "standard"}}},
        {"stat HEAD", "HEAD", "dir/obj", "objectMeta", "", {{"Host", "bkt.zeb.example"}}},
        {"PUT with a body", "PUT", "out/ckpt.tar", "", "",
         {{"Host", "bkt.zeb.example"}, {"Content-Length", "4096"}, {"Content-Type", "application/octet-stream"}}},
        {"listing", "GET", "", "continuation-token=abc&delimiter=%2F&list-type=2&max-keys=1000&prefix=dir%2F", "",
         {{"Host", "bkt.zeb.example"}}},
        {"batch get", "POST", "", "x-zeb-batchGet", "", {{"Host", "bkt.zeb.example"}, {"Content-Length", "77"}}},
        {"batch delete", "POST", "", "delete", "",
         {{"Host", "bkt.zeb.example"}, {"Content-Length", "73"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}},
        {"multipart part", "PUT", "big", "partNumber=3&uploadId=0004B9", "", {{"Content-Length", "8"}}},
        {"copy", "PUT", "dst", "", "", {{"x-zeb-copy-source", "/bkt/src"}}},
    };
    std::vector<std::unique_ptr<Req>> reqs;
    std::vector<SignedRequest> signed_reqs;
    for (FixedProvider* p : {&plain, &temporary}) {
        auto signer = make(p);
        for (const Case& c : cases) {
            auto r = std::make_unique<Req>(c.method, "bkt", c.object, c.query, c.headers);
            r->region = c.region;
            ASSERT_EQ(r->sign(signer.get()), 0) << c.why;
            signed_reqs.push_back(r->for_verifier(*p, *c.region ? c.region : "cn-north-7"));
            reqs.push_back(std::move(r));
        }
    }
    std::vector<Verdict> v;
    VERIFY_ALL(signed_reqs, v);
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_TRUE(v[i].ok) << cases[i % std::size(cases)].why << (i >= std::size(cases) ? " (token)" : "") << ": "
                             << v[i].detail;
    }
}

// Vectors computed once by tests/fakes/sign_verifier.py; they pin the exact bytes.
TEST_F(SignerTest, FixedVectors) {
    clock.now = 1700000000;  // 2023-11-14T22:13:20Z
    {
        auto signer = make(&plain);
        Req r("GET", "bkt", "dir/obj", "", {{"Host", "bkt.zeb.example"}, {"Range", "bytes=0-99"}});
        ASSERT_EQ(r.sign(signer.get()), 0);
        EXPECT_EQ(r.header("x-zeb-date"), "20231114T221320Z");
        EXPECT_EQ(r.header("x-zeb-content-sha256"), "UNSIGNED-PAYLOAD");
        EXPECT_EQ(r.header("Authorization"), 
                  "ZEB4-HMAC-SHA256 Credential=AKIDPLAIN/20231114/cn-north-7/zeb/dorvik_v4_request,"
                  "AdditionalHeaders=host;range,"
                  "Signature=755ec361adbb12a66817e854bf7ea9face842894ed2d193287c371855131906f");
    }
    {
        auto signer = make(&temporary, "eu-west-9");
        Req r("GET", "bkt", "", "list-type=2&max-keys=1000&prefix=a%2F", {{"Host", "bkt.zeb.example"}});
        ASSERT_EQ(r.sign(signer.get()), 0);
        EXPECT_EQ(r.header("x-zeb-security-token"), "token-value-123");
        EXPECT_EQ(r.header("Authorization"), 
                  "ZEB4-HMAC-SHA256 Credential=AKIDTEMP/20231114/eu-west-9/zeb/dorvik_v4_request,"
                  "AdditionalHeaders=host,"
                  "Signature=8bbbc40dd81053f051119ed0e34f0fbed1a1e9158a265b88e29d19e0fcf25ea8");
    }
    {
        // No headers of its own: the list is empty and "," follows "AdditionalHeaders=" at once.
        auto signer = make(&plain);
        Req r("DELETE", "bkt", "k", "");
        ASSERT_EQ(r.sign(signer.get()), 0);
        EXPECT_EQ(r.header("Authorization"), 
                  "ZEB4-HMAC-SHA256 Credential=AKIDPLAIN/20231114/cn-north-7/zeb/dorvik_v4_request,AdditionalHeaders=,"
                  "Signature=58d88a48f1079582b039a307bc06e9cab55ffb886bdbe351a8339a5c3d597db5");
    }
}

// Which headers are signed and which are listed, and that values are signed byte for byte.
TEST_F(SignerTest, HeaderInclusion) {
    struct Row {
        const char* name;
        const char* value;
        bool signed_;
        bool listed;
        const char* why;
    } rows[] = {
        {"Host", "stored.example", true, true, "signed with the host argument, listed"},
        {"Range", "bytes=1-2", true, true, "an ordinary header"},
        {"X-Custom", "  spaced value  ", true, true, "value signed with its blanks"},
        {"User-Agent", "ZEBConnector", false, false, "the client may add it after signing"},
        {"Connection", "keep-alive", false, false, "the client may add it after signing"},
        {"y-zeb-connector-method", "GET", false, false, "signing-server protocol header"},
        {"Y-Zeb-Connector-Other", "v", true, true, "the skip is case-sensitive"},
        {"Content-Type", "text/plain", true, false, "signed, not listed"},
        {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww==", true, false, "signed, not listed"},
        {"x-zeb-copy-source", "/bkt/src", true, false, "x-zeb- headers are signed, not listed"},
        {"X-ZEB-Meta-Owner", "me", true, false, "the x-zeb- test is made on the lower-cased name"},
    };
    std::vector<std::pair<std::string, std::string>> hdrs;
    for (const Row& r : rows) hdrs.emplace_back(r.name, r.value);
    auto signer = make(&temporary);
    Req req("PUT", "bkt", "obj", "", hdrs);
    req.host = "bkt.zeb.example";
    LogCapture log;
    ASSERT_EQ(req.sign(signer.get()), 0);

    std::string auth = req.header("Authorization");
    EXPECT_NE(auth.find(",AdditionalHeaders=host;range;x-custom;y-zeb-connector-other,"), std::string::npos) << auth;
    std::vector<std::string> dbg = log.messages(zelkor::LOG_LEVEL_DEBUG);
    ASSERT_FALSE(dbg.empty());
    const std::string& canonical = dbg[0];
    for (const Row& r : rows) {
        std::string lower = r.name;
        for (char& c : lower) c = char(tolower(c));
        std::string value = lower == "host" ? "bkt.zeb.example" : r.value;
        EXPECT_EQ(canonical.find("\n" + lower + ":" + value + "\n") != std::string::npos, r.signed_)
            << r.name << ": " << r.why;
        EXPECT_EQ(canonical.find("\n" + lower + ":") != std::string::npos, r.signed_) << r.name;
    }
    // The added headers are signed too; the token's value is kept out of the log.
    EXPECT_NE(canonical.find("\nx-zeb-content-sha256:UNSIGNED-PAYLOAD\n"), std::string::npos);
    EXPECT_NE(canonical.find("\nx-zeb-security-token:\n"), std::string::npos);
    EXPECT_NE(canonical.find("\nx-zeb-date:20231114T221320Z\n"), std::string::npos);

    std::vector<Verdict> v;
    VERIFY_ALL(std::vector<SignedRequest>{req.for_verifier(temporary, "cn-north-7")}, v);
    EXPECT_TRUE(v[0].ok) << v[0].detail;
}

TEST_F(SignerTest, NothingSecretIsLogged) {
    auto signer = make(&temporary);
    Req req("GET", "bkt", "obj", "", {{"Host", "bkt.zeb.example"}});
    LogCapture log;  // DEBUG: the canonical request and the string to sign are written
    ASSERT_EQ(req.sign(signer.get()), 0);
    std::string all = log.all();
    EXPECT_NE(all.find("CanonicalRequest="), std::string::npos);
    EXPECT_NE(all.find("StringToSign="), std::string::npos);
    std::string auth = req.header("Authorization");
    std::string signature = auth.substr(auth.rfind('=') + 1);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_EQ(all.find("temp-secret"), std::string::npos);
    EXPECT_EQ(all.find("token-value-123"), std::string::npos);
    EXPECT_EQ(all.find(signature), std::string::npos);

    std::vector<Verdict> v;
    VERIFY_ALL(std::vector<SignedRequest>{req.for_verifier(temporary, "cn-north-7")}, v);
    ASSERT_TRUE(v[0].ok) << v[0].detail;
    ASSERT_EQ(v[0].k4_hex.size(), 64u);
    EXPECT_EQ(all.find(v[0].k4_hex), std::string::npos);
    std::string k4_raw;
    for (size_t i = 0; i < 64; i += 2) k4_raw.push_back(char(std::stoi(v[0].k4_hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(all.find(k4_raw), std::string::npos);
}

TEST_F(SignerTest, ExistingHeadersKeepTheirValues) {
    auto signer = make(&temporary);
    Req req("GET", "bkt", "obj", "",
            {{"x-zeb-date", "19990101T000000Z"}, {"Authorization", "keep-me"}, {"X-Zeb-Security-Token", "old"}});
    ASSERT_EQ(req.sign(signer.get()), 0);
    EXPECT_EQ(req.header("x-zeb-date"), "19990101T000000Z");
    EXPECT_EQ(req.header("Authorization"), "keep-me");
    EXPECT_EQ(req.header("x-zeb-security-token"), "old");
    EXPECT_EQ(req.count("x-zeb-date"), 1u);
    EXPECT_EQ(req.count("authorization"), 1u);
    EXPECT_EQ(req.count("x-zeb-security-token"), 1u);
    EXPECT_EQ(req.header("x-zeb-content-sha256"), "UNSIGNED-PAYLOAD");
}

TEST_F(SignerTest, EmptyTokenAddsNoTokenHeader) {
    auto signer = make(&plain);
    Req req("GET", "bkt", "obj");
    ASSERT_EQ(req.sign(signer.get()), 0);
    EXPECT_EQ(req.count("x-zeb-security-token"), 0u);
    EXPECT_EQ(req.hs.count, 3u);  // content hash, date, Authorization
}

// A full header store: the added headers that do not fit are dropped (logged by the store) and
// the call still succeeds.
TEST_F(SignerTest, FullHeaderStoreStillSigns) {
    auto signer = make(&plain);
    char small[64];
    HeaderStore hs(small, sizeof(small));
    LogCapture log;
    EXPECT_EQ(signer->authorization("GET", "bkt", hs, "obj", "h", "", "", false), 0);
    EXPECT_GE(log.errors().size(), 1u);
    EXPECT_LE(hs.used + 8u * hs.count, sizeof(small));
}

struct FilterCase {
    const char* why;
    const char* method;
    const char* bucket;
    const char* object;
    const char* query;
    bool allowed;
    const char* error;  // the ERROR message when refused
};

// Signs each case's request with the filtered `signer`: signed without an ERROR line, or refused
// with EPERM, the case's one ERROR line and nothing added to the request.
template <class Signer, size_t N>
void expect_filter_verdicts(Signer* signer, const FilterCase (&cases)[N]) {
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.why);
        Req req(c.method, c.bucket, c.object, c.query, {{"Host", "h"}});
        LogCapture log;
        errno = 0;
        int rc = req.sign(signer);
        if (c.allowed) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(log.errors().empty());
            EXPECT_NE(req.header("Authorization"), "<absent>");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
            EXPECT_EQ(req.hs.count, 1u);  // nothing added
        }
    }
}

TEST_F(SignerTest, BucketAndPrefixFilter) {
    const FilterCase cases[] = {
        {"object under the prefix", "GET", "bkt", "data/x", "", true, nullptr},
        {"object under the prefix, any query", "GET", "bkt", "data/x", "list-type=2&prefix=other", true, nullptr},
        {"object outside the prefix", "GET", "bkt", "dat", "", false, "filter prefix data/ not match dat"},
        {"other bucket", "GET", "other", "data/x", "", false, "filter bucket bkt not match other"},
        {"listing inside", "GET", "bkt", "", "list-type=2&prefix=data%2Fa", true, nullptr},
        {"listing with every listing parameter", "GET", "bkt", "",
         "continuation-token=t&delimiter=%2F&list-type=2&max-keys=1000&prefix=data%2F&start-after=data%2Fa", true,
         nullptr},
        {"listing outside", "GET", "bkt", "", "list-type=2&prefix=other", false, "filter prefix data/ not match other"},
        {"listing without a prefix", "GET", "bkt", "", "list-type=2", false, "filter prefix data/ not match "},
        {"listing with a bare prefix", "GET", "bkt", "", "list-type=2&prefix", false, "filter prefix data/ not match "},
        {"one of two prefixes outside", "GET", "bkt", "", "list-type=2&prefix=other&prefix=data%2F", false,
         "filter prefix data/ not match other"},
        // Bucket-level requests that are not confined listings reach keys outside the prefix.
        {"listing without list-type", "GET", "bkt", "", "prefix=other", false, "filter prefix data/ not match other"},
        {"listing without list-type, inside", "GET", "bkt", "", "prefix=data%2F", false,
         "filter prefix data/ not match data/"},
        {"bucket root without a query", "GET", "bkt", "", "", false, "filter prefix data/ not match "},
        {"batch delete", "POST", "bkt", "", "delete", false, "filter prefix data/ not match "},
        {"batch get", "POST", "bkt", "", "x-zeb-batchGet", false, "filter prefix data/ not match "},
        {"listing query on a POST", "POST", "bkt", "", "list-type=2&prefix=data%2F", false,
         "filter prefix data/ not match data/"},
        {"listing query smuggling a delete", "GET", "bkt", "", "delete&list-type=2&prefix=data%2F", false,
         "filter prefix data/ not match data/"},
        // A service or proxy that also splits at ";" would list other/ (or see a second list-type).
        {"';' smuggling a second prefix", "GET", "bkt", "", "list-type=2&prefix=data/;prefix=other/", false,
         "filter prefix data/ refuses a raw ';' in a listing query: list-type=2&prefix=data/;prefix=other/"},
        {"';' in another listing parameter", "GET", "bkt", "", "delimiter=;prefix=other%2F&list-type=2&prefix=data%2F",
         false, "filter prefix data/ refuses a raw ';' in a listing query: "
                "delimiter=;prefix=other%2F&list-type=2&prefix=data%2F"},
        {"escaped ';' in the prefix", "GET", "bkt", "", "list-type=2&prefix=data%2F%3Bprefix%3Dother%2F", true,
         nullptr},
    };
    auto signer = make(&plain);
    ASSERT_EQ(signer->set_filter("bkt", "data/"), 0);
    expect_filter_verdicts(signer.get(), cases);
}

// A copy into the prefix reads its source: a source outside the filter would hand out any object.
TEST_F(SignerTest, CopySourceMustLieInsideTheFilter) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* why;
        const char* filter_bucket;
        const char* filter_prefix;
        Headers headers;
        const char* error;  // null: signed
    } cases[] = {
        {"source under the prefix", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/src"}}, nullptr},
        {"source in another bucket", "bkt", "data/", {{"x-zeb-copy-source", "/other/data/src"}},
         "filter bucket bkt not match copy source /other/data/src"},
        {"source outside the prefix", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/secret"}},
         "filter prefix data/ not match copy source /bkt/secret"},
        {"source key shorter than the prefix", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/dat"}},
         "filter prefix data/ not match copy source /bkt/dat"},
        {"source without its leading slash", "bkt", "data/", {{"x-zeb-copy-source", "bkt/secret"}},
         "filter prefix data/ not match copy source bkt/secret"},
        {"source without a key", "bkt", "data/", {{"x-zeb-copy-source", "/bkt"}},
         "filter prefix data/ not match copy source /bkt"},
        {"blanks the service strips", "bkt", "data/", {{"x-zeb-copy-source", " /bkt/secret\t"}},
         "filter prefix data/ not match copy source /bkt/secret"},
        {"name in another case", "bkt", "data/", {{"X-Zeb-Copy-Source", "/bkt/secret"}},
         "filter prefix data/ not match copy source /bkt/secret"},
        {"second of two sources outside", "bkt", "data/",
         {{"x-zeb-copy-source", "/bkt/data/a"}, {"x-zeb-copy-source", "/bkt/secret"}},
         "filter prefix data/ not match copy source /bkt/secret"},
        {"bucket filter only: any key of the bucket", "bkt", "", {{"x-zeb-copy-source", "/bkt/secret"}}, nullptr},
        {"bucket filter only: another bucket", "bkt", "", {{"x-zeb-copy-source", "/other/secret"}},
         "filter bucket bkt not match copy source /other/secret"},
        {"prefix filter only: another bucket under the prefix", "", "data/",
         {{"x-zeb-copy-source", "/other/data/x"}}, nullptr},
        {"no filter", "", "", {{"x-zeb-copy-source", "/other/secret"}}, nullptr},
        // Dot segments, once removed by the service or a front, lead out of the filter.
        {"'..' back out of the prefix", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/../q/secret"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/../q/secret"},
        {"escaped '..'", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/%2E%2e/secret"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/%2E%2e/secret"},
        {"'..' ended by an escaped slash", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/..%2Fsecret"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/..%2Fsecret"},
        {"'..' before a version", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/..?versionId=3"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/..?versionId=3"},
        {"'.' component", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/./x"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/./x"},
        {"'..' as the bucket: the prefix becomes the bucket", "", "data/", {{"x-zeb-copy-source", "/../data/x"}},
         "filter refuses a '.' or '..' component in copy source /../data/x"},
        {"bucket filter only: '..' into another bucket", "bkt", "", {{"x-zeb-copy-source", "/bkt/../other/x"}},
         "filter refuses a '.' or '..' component in copy source /bkt/../other/x"},
        {"'..' between backslashes", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/x\\..\\..\\secret"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/x\\x5C..\\x5C..\\x5Csecret"},
        {"'..' ended by an escaped backslash", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/..%5csecret"}},
         "filter refuses a '.' or '..' component in copy source /bkt/data/..%5csecret"},
        {"'..' as the bucket, ended by a backslash", "bkt", "", {{"x-zeb-copy-source", "/..\\other/x"}},
         "filter refuses a '.' or '..' component in copy source /..\\x5Cother/x"},
        {"a backslash inside a name", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/a\\b%5Cc"}}, nullptr},
        {"dots inside names", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/.a/b../...?versionId=3"}}, nullptr},
        {"an escaped '%' before dots", "bkt", "data/", {{"x-zeb-copy-source", "/bkt/data/%252e%252e/x"}}, nullptr},
        {"no filter: dots are the caller's", "", "", {{"x-zeb-copy-source", "/bkt/data/../x"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto signer = make(&plain);
        ASSERT_EQ(signer->set_filter(c.filter_bucket, c.filter_prefix), 0);
        char buf[4096];
        HeaderStore hs(buf, sizeof(buf));
        ASSERT_EQ(hs.insert("Host", "bkt.zeb.example"), 0);
        for (const auto& [n, v] : c.headers) ASSERT_EQ(hs.insert(n, v, 1), 0);
        uint16_t before = hs.count;
        LogCapture log;
        errno = 0;
        int rc = signer->authorization("PUT", "bkt", hs, "data/dst", "bkt.zeb.example", "", "", false);
        if (!c.error) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(log.errors().empty());
            EXPECT_NE(hs.find("Authorization"), hs.end());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
            EXPECT_EQ(hs.count, before);  // nothing added
        }
    }
}

// A "." or ".." component of the key leads out of the filter once the service, or a front before
// it, removes dot segments: "p/../secret" begins with "p/" and reads as "secret". The key is
// escaped as it is sent, so escaped dots and slashes that a decoding reader takes for them count
// too; dots inside names, and escapes of a "%", are a key's own.
TEST_F(SignerTest, DotComponentsOfTheKeyAreRefusedUnderAFilter) {
    const FilterCase under_prefix[] = {
        {"plain key", "GET", "bkt", "p/x", "", true, nullptr},
        {"dots inside names", "PUT", "bkt", "p/.hidden/a.b/c../.../x.", "", true, nullptr},
        {"empty components", "GET", "bkt", "p//x/", "", true, nullptr},
        {"escaped '%' before dots: the key's own text", "GET", "bkt", "p/%252e%252e/x", "", true, nullptr},
        {"an escape that is none", "GET", "bkt", "p/%2/x", "", true, nullptr},
        {"'..' back out", "GET", "bkt", "p/../secret", "", false,
         "filter refuses a '.' or '..' component in p/../secret"},
        {"two '..' back out", "GET", "bkt", "p/a/../../secret", "", false,
         "filter refuses a '.' or '..' component in p/a/../../secret"},
        {"'..' last", "DELETE", "bkt", "p/..", "", false, "filter refuses a '.' or '..' component in p/.."},
        {"'.' component", "PUT", "bkt", "p/./x", "", false, "filter refuses a '.' or '..' component in p/./x"},
        {"escaped '..'", "GET", "bkt", "p/%2e%2e/secret", "", false,
         "filter refuses a '.' or '..' component in p/%2e%2e/secret"},
        {"escaped '..' in capitals, half escaped", "GET", "bkt", "p/.%2E/secret", "", false,
         "filter refuses a '.' or '..' component in p/.%2E/secret"},
        {"'..' ended by an escaped slash", "GET", "bkt", "p/..%2fsecret", "", false,
         "filter refuses a '.' or '..' component in p/..%2fsecret"},
        {"'..' wholly escaped with its slash", "GET", "bkt", "p%2F%2E%2E%2Fsecret", "", false,
         "filter refuses a '.' or '..' component in p%2F%2E%2E%2Fsecret"},
        // A front that parses URLs as browsers do reads a backslash as "/" in an http(s) path.
        {"'..' between backslashes", "GET", "bkt", "p/x\\..\\..\\secret", "", false,
         "filter refuses a '.' or '..' component in p/x\\x5C..\\x5C..\\x5Csecret"},
        {"'..' ended by a backslash", "GET", "bkt", "p/..\\secret", "", false,
         "filter refuses a '.' or '..' component in p/..\\x5Csecret"},
        {"'.' ended by a backslash", "PUT", "bkt", "p/.\\x", "", false,
         "filter refuses a '.' or '..' component in p/.\\x5Cx"},
        {"'..' ended by an escaped backslash", "GET", "bkt", "p/..%5Csecret", "", false,
         "filter refuses a '.' or '..' component in p/..%5Csecret"},
        {"'..' ended by an escaped backslash in small letters", "GET", "bkt", "p/..%5csecret", "", false,
         "filter refuses a '.' or '..' component in p/..%5csecret"},
        {"'..' escaped between escaped backslashes", "GET", "bkt", "p/x%5C%2e%2e%5C%2E%2E%5Csecret", "", false,
         "filter refuses a '.' or '..' component in p/x%5C%2e%2e%5C%2E%2E%5Csecret"},
        {"a backslash inside a name", "GET", "bkt", "p/a\\b", "", true, nullptr},
        {"an escaped backslash inside a name", "GET", "bkt", "p/a%5Cb", "", true, nullptr},
        {"backslashes beside dots inside names", "PUT", "bkt", "p/a.\\..b\\...\\c..", "", true, nullptr},
    };
    auto signer = make(&plain);
    ASSERT_EQ(signer->set_filter("bkt", "p/"), 0);
    expect_filter_verdicts(signer.get(), under_prefix);

    // A bucket filter alone: "/bkt/../other/x" is another bucket's object.
    const FilterCase bucket_only[] = {
        {"any key of the bucket", "GET", "bkt", "a/b", "", true, nullptr},
        {"'..' into another bucket", "GET", "bkt", "../other/x", "", false,
         "filter refuses a '.' or '..' component in ../other/x"},
        {"escaped '..' into another bucket", "GET", "bkt", "a/%2e%2e/%2E%2E/other/x", "", false,
         "filter refuses a '.' or '..' component in a/%2e%2e/%2E%2E/other/x"},
    };
    ASSERT_EQ(signer->set_filter("bkt", ""), 0);
    expect_filter_verdicts(signer.get(), bucket_only);

    // An unconfined signer signs what its caller asks.
    const FilterCase unconfined[] = {{"no filter", "GET", "bkt", "p/../secret", "", true, nullptr}};
    ASSERT_EQ(signer->set_filter("", ""), 0);
    expect_filter_verdicts(signer.get(), unconfined);
}

// A "+" in a listing prefix is a blank to the filter and may be itself to the service: the
// listing passes only when it stays inside under both readings.
TEST_F(SignerTest, ListingPrefixWithAPlusMustPassBothReadings) {
    const FilterCase cases[] = {
        {"blank escaped", "GET", "bkt", "", "list-type=2&prefix=my%20data%2Fx", true, nullptr},
        {"plus after the filter's prefix", "GET", "bkt", "", "list-type=2&prefix=my%20data%2Fa+b", true, nullptr},
        {"plus where the filter has a blank", "GET", "bkt", "", "list-type=2&prefix=my+data%2F", false,
         "filter prefix my data/ not match my+data/"},
        {"escaped plus where the filter has a blank", "GET", "bkt", "", "list-type=2&prefix=my%2Bdata%2F", false,
         "filter prefix my data/ not match my+data/"},
    };
    auto signer = make(&plain);
    ASSERT_EQ(signer->set_filter("bkt", "my data/"), 0);
    expect_filter_verdicts(signer.get(), cases);
}

TEST_F(SignerTest, SetFilterDropsOneLeadingSlashAndEmptyLiftsIt) {
    auto signer = make(&plain);
    {
        LogCapture log;
        ASSERT_EQ(signer->set_filter("", "/p"), 0);
        EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_INFO),
                  std::vector<std::string>{"[m_filter_bucket=][m_filter_prefix=p]"});
    }
    Req in("GET", "any", "p/x"), out("GET", "any", "q"), root("GET", "any", "", "list-type=2&prefix=p");
    EXPECT_EQ(in.sign(signer.get()), 0);
    EXPECT_EQ(out.sign(signer.get()), -1);
    EXPECT_EQ(root.sign(signer.get()), 0);
    ASSERT_EQ(signer->set_filter("", ""), 0);
    Req later("GET", "any", "q"), batch("POST", "any", "", "delete");
    EXPECT_EQ(later.sign(signer.get()), 0);
    EXPECT_EQ(batch.sign(signer.get()), 0);
}

TEST_F(SignerTest, DateTextIsCachedForSixtySeconds) {
    auto signer = make(&plain);
    auto date_at = [&](uint64_t t) {
        clock.now = t;
        Req r("GET", "bkt", "obj");
        EXPECT_EQ(r.sign(signer.get()), 0);
        std::string auth = r.header("Authorization");
        // The scope date comes from the same snapshot as the header.
        EXPECT_NE(auth.find("Credential=AKIDPLAIN/" + r.header("x-zeb-date").substr(0, 8) + "/"), std::string::npos);
        return r.header("x-zeb-date");
    };
    const uint64_t t0 = 1700006399;  // 2023-11-14T23:59:59Z
    EXPECT_EQ(date_at(t0), "20231114T235959Z");
    EXPECT_EQ(date_at(t0 + 60), "20231114T235959Z");
    EXPECT_EQ(date_at(t0 + 61), "20231115T000100Z");
    EXPECT_EQ(date_at(t0 + 121), "20231115T000100Z");
    // A clock that steps back reads as stale too (unsigned age).
    EXPECT_EQ(date_at(t0 + 60), "20231115T000059Z");
}

// Eight OS threads share one signer while the date keeps changing under them: each request
// must carry one date throughout (header, scope, string to sign), which the verifier checks.
TEST_F(SignerTest, ConcurrentSigningAcrossDateChanges) {
    std::atomic<uint64_t> reads{0};
    // Jumps 61 seconds every 7 reads, so the cache is renewed constantly.
    WallClock jumpy(&reads, [](void* c) {
        return uint64_t(1700000000) + static_cast<std::atomic<uint64_t>*>(c)->fetch_add(1) / 7 * 61;
    });
    std::unique_ptr<IZEBAuthorization> signer(new_authorization(&temporary, "cn-north-7", jumpy));
    constexpr int THREADS = 8, PER_THREAD = 150;
    std::vector<std::vector<SignedRequest>> out(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; i++) {
                Req r("GET", "bkt", "k" + std::to_string(t) + "-" + std::to_string(i), "", {{"Host", "h"}});
                if (r.sign(signer.get()) != 0) return;
                out[t].push_back(r.for_verifier(temporary, "cn-north-7"));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<SignedRequest> all;
    for (auto& v : out) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), size_t(THREADS * PER_THREAD));
    std::vector<Verdict> v;
    VERIFY_ALL(all, v);
    size_t bad = 0;
    for (size_t i = 0; i < v.size(); i++) {
        if (!v[i].ok && bad++ < 3) ADD_FAILURE() << v[i].detail;
    }
    EXPECT_EQ(bad, 0u);
}

// A child after fork whose parent was signing on other threads at the fork signs at once, with
// the parent's signature for the same request. The derived-key cache sat behind the spin bit of
// an atomic shared_ptr: a parent thread holding it at the fork left the child spinning at its
// first signature for good (one child in ten, with three threads signing in this loop).
TEST_F(SignerTest, ChildAfterForkWhileOtherThreadsSign) {
    std::unique_ptr<IZEBAuthorization> signer = make(&temporary);
    auto authorization_of = [&](Req& r) {
        return r.sign(signer.get()) == 0 ? std::string(r.hs.find("Authorization").value()) : std::string();
    };
    Req reference("GET", "bkt", "fork/k", "", {{"Host", "h"}});
    const std::string want = authorization_of(reference);
    ASSERT_FALSE(want.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> signed_{0};
    std::vector<std::thread> signers;
    for (int t = 0; t < 3; t++) {
        signers.emplace_back([&] {
            while (!stop.load()) {
                Req r("GET", "bkt", "fork/k", "", {{"Host", "h"}});
                (void)r.sign(signer.get());
                signed_++;
            }
        });
    }
    // The forks start once the signers run in their steady state. A child forked while they were
    // still in their first calls hung now and then under AddressSanitizer on loaded processors
    // (always the first child, never in the release build); those first calls set up per-thread
    // state of the runtime libraries (allocator caches, OpenSSL's thread state) under their own
    // global locks, outside what the signer's reset after fork can reach.
    while (signed_.load() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<int> outcomes;
    for (int i = 0; i < 100; i++) {
        outcomes.push_back(zktest::fork_child([&] {
            // A bound for a lock left held across the fork, not for speed: a forked child under a
            // sanitizer on a loaded machine can take seconds to sign once.
            alarm(10);
            Req r("GET", "bkt", "fork/k", "", {{"Host", "h"}});
            return authorization_of(r) == want ? 0 : 1;
        }));
    }
    stop = true;
    for (auto& t : signers) t.join();
    EXPECT_EQ(outcomes, std::vector<int>(100, 0)) << "1014: the child hung";
}

TEST_F(SignerTest, FactoryRefusesWhatItCannotServe) {
    LogCapture log;
    errno = 0;
    EXPECT_EQ(new_authorization(nullptr, "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.errors().size(), 1u);
    auto signer = make(&plain);
    EXPECT_EQ(signer->get_credential_provider(), &plain);
}

}  // namespace

// Credentials the signer cannot use make it fail, adding no header and logging no secret, instead
// of a signature the service can only refuse: nothing loaded (an empty key id or secret: ENOKEY),
// or a key id or token that cannot travel in a header line (a text read from a file with its
// newline: EINVAL), which went out without its token or left the request unsigned.
TEST_F(SignerTest, CredentialsItCannotSignWithFail) {
    struct Case {
        const char* why;
        FixedProvider provider;
        int err;
    };
    Case cases[] = {
        {"no secret", {"AKID", "", ""}, ENOKEY},
        {"no key id", {"", "secret", ""}, ENOKEY},
        {"key id ends in LF", {"AKID\n", "secret", ""}, EINVAL},
        {"key id holds CR LF and a header", {"AKID\r\nX-Evil: 1", "secret", ""}, EINVAL},
        {"token ends in LF", {"AKID", "secret", "tok-secret\n"}, EINVAL},
        {"token holds NUL", {"AKID", "secret", std::string("tok-secret\0x", 12)}, EINVAL},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto a = make(&c.provider);
        Req r("GET", "bkt", "key");
        LogCapture log;
        errno = 0;
        EXPECT_EQ(-1, r.sign(a.get()));
        EXPECT_EQ(c.err, errno);
        ASSERT_EQ(1u, log.errors().size());
        EXPECT_EQ(std::string::npos, log.all().find("tok-secret"));
        EXPECT_EQ("<absent>", r.header("Authorization"));
        EXPECT_EQ("<absent>", r.header("x-zeb-date"));
        EXPECT_EQ("<absent>", r.header("x-zeb-security-token"));
    }
}

}  // namespace authorization_test
