// Construction of the object-store file system, region inference, URLs and queries, the
// operations it answers without a request, and HTTPS against the fake object store.

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/auth/http-tls-client-testing.h"
#include "connector/auth/http-tls-client.h"
#include "connector/zebfs/fast_list.h"
#include "connector/zebfs/stat-cache.h"
#include "runtime/net/http/url.h"
#include "tests/connector/auth/stalling_signer.h"
#include "tests/connector/zebfs/zebfs_test_util.h"
#include "tests/support/test_certs.h"

namespace zebfs_test {

using namespace zebtest;
using FileSystem::ZebUrl;

namespace {

// An endpoint the parser accepts.
ZebEndpoint ep(const std::string& text) {
    ZebEndpoint e;
    const char* fault = parse_zeb_endpoint(text, &e);
    EXPECT_EQ(nullptr, fault) << text << ": " << fault;
    return e;
}

// -1 for no directory, 0 for one (closed at once).
long dir_result(zelkor::fs::DIR* d) {
    std::unique_ptr<zelkor::fs::DIR> owned(d);
    return d ? 0 : -1;
}

// A whole parallel listing of the bucket, one worker: 0 or -1.
long fast_listing(FileSystem::ZEBListFs* fs) {
    std::unique_ptr<ZebFastList> list(new_zeb_fast_list(fs, BUCKET, "", 1, 1));
    return list ? long(list->list_objects(FileSystem::ListObjectsCallback(), -1)) : -2L;
}

}  // namespace
using zelkor::net::http::VERB_GET;

TEST(InferRegion, Table) {
    const std::string s = SUFFIX;
    struct {
        std::string view;
        int rc;
        const char* region;
        const char* why;
    } cases[] = {
        {"zeb-r1" + s, 0, "r1", "plain"},
        {"zeb-r1-internal" + s, 0, "r1", "internal endpoint"},
        {"zeb-internal" + s, 0, "internal", "too short for the -internal removal"},
        {"zeb-cn-north-7" + s, 0, "cn-north-7", "region with dashes"},
        {"zeb-abcdefgh-internal" + s, 0, "abcdefgh", "eight bytes and -internal"},
        {"zeb-" + s, -1, nullptr, "empty region"},
        {"cdn" + s, -1, nullptr, "no zeb- prefix"},
        {s, -1, nullptr, "the suffix alone"},
        {"zeb-r1.other.example", -1, nullptr, "another suffix"},
        {"zeb-r1" + s + ":8080", -1, nullptr, "a port"},
        {"." + s, -1, nullptr, "first byte a dot"},
        {"", -1, nullptr, "empty"},
        {"zeb-r1" + s.substr(0, 6), -1, nullptr, "twelve bytes or fewer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string region = "unchanged";
        errno = 0;
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        EXPECT_EQ(c.rc, infer_region(c.view, region));
        if (c.rc == 0) {
            EXPECT_EQ(c.region, region);
        } else {
            EXPECT_EQ(EINVAL, errno);
            EXPECT_EQ("unchanged", region);
            EXPECT_TRUE(log.has("invalid endpoint to infer region: " + c.view)) << log.all();
        }
    }
}

TEST(ZebUrlTest, EscapingAndPieces) {
    const std::string s = SUFFIX;
    struct {
        const char* endpoint;
        const char* bucket;
        std::string key;
        std::string url, host, object;
    } cases[] = {
        {"http://zeb-r1.zebs.example", "b", "a b/c", "http://b.zeb-r1.zebs.example/a%20b/c", "b.zeb-r1.zebs.example",
         "a%20b/c"},
        {"https://h:81", "b", "x", "https://b.h:81/x", "b.h:81", "x"},
        {"h", "b", "x", "https://b.h/x", "b.h", "x"},  // no scheme: https
        {"http://h", "b", "100%~_-.", "http://b.h/100%25~_-.", "b.h", "100%25~_-."},
        {"http://h", "b", "\xc3\xa9/\x01", "http://b.h/%C3%A9/%01", "b.h", "%C3%A9/%01"},
        {"http://h", "b", "", "http://b.h", "b.h", ""},          // bucket only
        {"http://h", "b", "/lead", "http://b.h/lead", "b.h", "lead"},  // the key's own "/"
        {"http://h", "b", "//x", "http://b.h//x", "b.h", "/x"},
        {"http://h", "b", "?#&+", "http://b.h/%3F%23%26%2B", "b.h", "%3F%23%26%2B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ZebUrl u(ep(c.endpoint), c.bucket, c.key);
        ASSERT_TRUE(u.valid());
        EXPECT_EQ(c.url, u.url());
        EXPECT_EQ(c.host, u.host());
        EXPECT_EQ(c.bucket, u.bucket());
        EXPECT_EQ(c.object, u.object());
        EXPECT_EQ("/" + c.url, u.fs_name());
    }
}

// The host a request is signed for is the Host header the HTTP layer sends, and the object it is
// signed for is the target sent: a store that checks signatures refuses every request where they
// differ (an endpoint that names its scheme's default port), and one that does not serves another
// object. The connection goes to the port the endpoint names.
TEST(ZebUrlTest, SignedHostAndObjectAreTheHostHeaderAndTargetSent) {
    struct {
        const char* endpoint;
        const char* host;
        uint16_t port;
        bool secure;
        const char* why;
    } cases[] = {
        {"http://h:80", "b.h", 80, false, "http's default port"},
        {"https://h:443", "b.h", 443, true, "https's default port"},
        {"h:443", "b.h", 443, true, "no scheme means https"},
        {"http://h:443", "b.h:443", 443, false, "another scheme's default is no default"},
        {"https://h:80", "b.h:80", 80, true, "another scheme's default is no default"},
        {"http://h:8080", "b.h:8080", 8080, false, "a port of its own"},
        {"http://h", "b.h", 80, false, "no port"},
        {"HTTP://h:18916", "b.h:18916", 18916, false, "the scheme in upper case"},
        {"Https://h:18916", "b.h:18916", 18916, true, "the scheme in mixed case"},
        {"http://h:65535/", "b.h:65535", 65535, false, "the highest port, a trailing slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const char* key : {"k", "a b/c", "/lead"}) {
            ZebUrl u(ep(c.endpoint), "b", key);
            ASSERT_TRUE(u.valid());
            EXPECT_EQ(c.host, u.host());
            FileSystem::QueryMap q;
            FileSystem::add_query_param(q, "prefix", "p#q r");
            FileSystem::UrlText target = FileSystem::make_request_url(u, &q);
            zelkor::net::http::OperationOnStack<> op(nullptr, VERB_GET, target.view());
            EXPECT_EQ(std::string(u.host()), std::string(op.req.host()));
            EXPECT_EQ("/" + std::string(u.object()) + "?" + FileSystem::query_text(&q), std::string(op.req.target()));
            EXPECT_EQ(c.port, op.req.port);
            EXPECT_EQ(c.secure, op.req.secure);
        }
    }
}

// The endpoint grammar: [http:// | https:// (any case)] host [":" 1-5 digits of 1-65535] ["/"].
// Every endpoint the HTTP layer would read otherwise than the signer is refused with a phrase
// that names the fault.
TEST(ZebEndpointTest, Grammar) {
    struct Case {
        std::string text;
        const char* fault;  // null: accepted
        bool secure;
        const char* host;
        uint16_t port;
        const char* authority;
        bool ip;
        const char* why;
    };
    const Case cases[] = {
        {"http://h:18916", nullptr, false, "h", 18916, "h:18916", false, "a port"},
        {"h", nullptr, true, "h", 0, "h", false, "no scheme: https"},
        {"h:8080", nullptr, true, "h", 8080, "h:8080", false, "no scheme, a port"},
        {"HTTP://h", nullptr, false, "h", 0, "h", false, "schemes are case-insensitive"},
        {"Http://h:81", nullptr, false, "h", 81, "h:81", false, "schemes are case-insensitive"},
        {"hTTpS://h", nullptr, true, "h", 0, "h", false, "schemes are case-insensitive"},
        {"https://h:1", nullptr, true, "h", 1, "h:1", false, "the lowest port"},
        {"https://h:65535", nullptr, true, "h", 65535, "h:65535", false, "the highest port"},
        {"http://zeb-r1_x.Example.com:9/", nullptr, false, "zeb-r1_x.Example.com", 9, "zeb-r1_x.Example.com:9", false,
         "a lone trailing slash is dropped"},
        {"http://127.0.0.1:9000", "its host is an IP address", false, "", 0, "", true,
         "an IPv4 address: requests would address <bucket>.127.0.0.1, a name"},
        {"127.1", "its host is an IP address", false, "", 0, "", true, "an IPv4 address in short form"},
        {"http://h:18916abc", "its port is not 1 to 5 digits", false, "", 0, "", false,
         "letters after the port's digits were sent as a path prefix"},
        {"http://h:80x", "its port is not 1 to 5 digits", false, "", 0, "", false, "a letter after the digits"},
        {"http://h:+80", "its port is not 1 to 5 digits", false, "", 0, "", false, "a sign"},
        {"http://h:-1", "its port is not 1 to 5 digits", false, "", 0, "", false, "a negative port"},
        {"http://h:", "its port is not 1 to 5 digits", false, "", 0, "", false, "an empty port"},
        {"http://h:000080", "its port is not 1 to 5 digits", false, "", 0, "", false, "six digits"},
        {"http://h:080", "its port has a leading zero", false, "", 0, "", false, "reached port 80"},
        {"http://h:08080", "its port has a leading zero", false, "", 0, "", false, "a leading zero"},
        {"http://h:99999999999", "its port is not 1 to 5 digits", false, "", 0, "", false, "far too long"},
        {"http://h:0", "its port is outside 1-65535", false, "", 0, "", false, "port 0"},
        {"http://h:00000", "its port has a leading zero", false, "", 0, "", false, "port 0 in five digits"},
        {"http://h:65536", "its port is outside 1-65535", false, "", 0, "", false, "above 65535"},
        {"http://h:99999", "its port is outside 1-65535", false, "", 0, "", false, "five digits above 65535"},
        {"http://h:8080 ", "it holds a blank or a control byte", false, "", 0, "", false,
         "a trailing blank gave the request line a fourth field"},
        {"http://h k:8080", "it holds a blank or a control byte", false, "", 0, "", false, "a blank in the host"},
        {"http://h\tk", "it holds a blank or a control byte", false, "", 0, "", false, "a tab in the host"},
        {" http://h", "it holds a blank or a control byte", false, "", 0, "", false, "a leading blank"},
        {"http://h\x7f", "it holds a blank or a control byte", false, "", 0, "", false, "DEL"},
        {"ftp://h", "its scheme is neither http nor https", false, "", 0, "", false, "another scheme"},
        {"httpx://h", "its scheme is neither http nor https", false, "", 0, "", false, "another scheme"},
        {"http://h%41", "its host holds a byte other than letters, digits, '-', '_' and '.'", false, "", 0, "", false,
         "an escape"},
        {"http://\xc3\xa9.example", "its host holds a byte other than letters, digits, '-', '_' and '.'", false, "",
         0, "", false, "a byte above 0x7F"},
        {"http://h,x", "its host holds a byte other than letters, digits, '-', '_' and '.'", false, "", 0, "", false,
         "a comma"},
        {"http://.h", "its host has an empty label", false, "", 0, "", false, "a leading dot"},
        {"http://h..x:1", "its host has an empty label", false, "", 0, "", false, "two dots"},
        {"http://h.:1", "its host has an empty label", false, "", 0, "", false, "a trailing dot"},
        {"http://h:1/p", "it carries a path", false, "", 0, "", false, "a path"},
        {"http://h:1//", "it carries a path", false, "", 0, "", false, "two trailing slashes"},
        {"http://h\\x", "it carries a path", false, "", 0, "", false, "a backslash"},
        {"http://h?x=1", "it carries a query", false, "", 0, "", false, "a query"},
        {"http://h#f", "it carries a fragment", false, "", 0, "", false, "a fragment"},
        {"http://u:p@h", "it carries user information", false, "", 0, "", false, "user information"},
        {"http://", "it carries no host", false, "", 0, "", false, "nothing after the scheme"},
        {"http:///", "it carries no host", false, "", 0, "", false, "a slash alone"},
        {"http://:80", "it carries no host", false, "", 0, "", false, "a port alone"},
        {"", "it carries no host", false, "", 0, "", false, "empty"},
        {"http://h:1:2", "it carries a host that is neither a name nor an address", false, "", 0, "", false,
         "two ports"},
        {"http://[::1]:9000", "its host is an IP address", false, "", 0, "", true, "an IPv6 address"},
        {"http://[zz]:9000", "it carries a host that is neither a name nor an address", false, "", 0, "", false,
         "brackets around no address"},
        {"http://[::1:9000", "it carries a host that is neither a name nor an address", false, "", 0, "", false,
         "an unclosed bracket"},
        {"https://::1", "its host is an IP address", false, "", 0, "", true, "an IPv6 address without brackets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SCOPED_TRACE(c.text);
        ZebEndpoint e;
        const char* fault = parse_zeb_endpoint(c.text, &e);
        EXPECT_EQ(c.ip, e.ip_literal);
        if (c.fault) {
            ASSERT_NE(nullptr, fault);
            EXPECT_STREQ(c.fault, fault);
            EXPECT_TRUE(e.empty());
            EXPECT_EQ("", e.authority);
            // A URL cannot be made of it.
            EXPECT_FALSE(ZebUrl(e, "b", "k").valid());
            continue;
        }
        ASSERT_EQ(nullptr, fault) << fault;
        EXPECT_EQ(c.secure, e.secure);
        EXPECT_EQ(c.host, e.host);
        EXPECT_EQ(c.port, e.port);
        EXPECT_EQ(c.authority, e.authority);
        EXPECT_FALSE(e.empty());
    }
}

// Every byte is written exactly as the shared escaping routine writes it.
TEST(ZebUrlTest, EveryByteAsUrlEscapeWritesIt) {
    for (int b = 0; b < 256; b++) {
        std::string key = "k" + std::string(1, char(b));
        EXPECT_EQ(zelkor::net::http::url_escape(key, false), ZebUrl(ep("http://h"), "b", key).object()) << b;
    }
}

TEST(ZebUrlTest, FromPath) {
    struct {
        const char* bucket;
        const char* path;
        const char* url;
    } cases[] = {
        {"", "/bkt/a/b", "http://bkt.h/a/b"},
        {"", "/bkt//x", "http://bkt.h//x"},  // an object named "/x"
        {"", "/bkt", "http://bkt.h"},
        {"", "/bkt/", "http://bkt.h/"},
        {"", "bkt/a", "http://bkt.h/a"},
        {"", "zeb://bkt/a", "http://bkt.h/a"},
        {"fixed", "a/b", "http://fixed.h/a/b"},
        {"fixed", "//a/b", "http://fixed.h//a/b"},  // the path is the key of the bucket given
        // No bucket: the text after the empty one is not taken for it.
        {"", "//bkt//x", nullptr},
        {"", "zeb:///bkt/a", nullptr},
        {"", "/", nullptr},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        ZebUrl url = ZebUrl::from_path(ep("http://h"), c.bucket, c.path);
        if (c.url) {
            EXPECT_TRUE(url.valid());
            EXPECT_EQ(c.url, url.url());
            continue;
        }
        EXPECT_FALSE(url.valid());
        EXPECT_EQ("", url.url());
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(log.has("the path names no bucket")) << log.all();
    }
    ZebUrl empty = ZebUrl::from_path(ZebEndpoint(), "", "/bkt/x");
    EXPECT_EQ("", empty.fs_name());
    EXPECT_EQ("", empty.host());
}

TEST(ZebUrlTest, TooLongForSixteenBitOffsets) {
    // The whole text would need more than 65535 bytes: refused instead of wrapping the offsets
    // onto another object's name.
    std::string key(65535 - 30, 'k');
    ZebUrl fits(ep("http://h"), "b", key);
    EXPECT_TRUE(fits.valid());
    EXPECT_EQ(key, fits.object());
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    ZebUrl u(ep("http://h"), "b", std::string(65535, 'k'));
    EXPECT_FALSE(u.valid());
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ("", u.fs_name());
    EXPECT_EQ(1u, log.errors().size());
    // A short key whose escaping triples it past the limit.
    ZebUrl escaped(ep("http://h"), "b", std::string(30000, ' '));
    EXPECT_FALSE(escaped.valid());
}

// The bucket stands in the URL's authority: a byte that ends a host there would send the signed
// request, token included, to whatever host the bucket names.
TEST(ZebUrlTest, BucketThatIsNoHostNameIsRefused) {
    struct {
        std::string bucket;
        const char* why;
    } refused[] = {
        {"127.0.0.1:8080", "a host and port: the endpoint would become the path"},
        {"evil.example:443", "a port after a foreign domain"},
        {"evil.example/", "a path separator"},
        {"evil.example?", "a query"},
        {"evil.example#", "a fragment"},
        {"user@evil.example", "user information"},
        {"evil.example\\", "a backslash"},
        {"b k", "a blank"},
        {"b%2Fk", "an escape"},
        {std::string("b\0k", 3), "a NUL"},
        {"b\r\nX-Evil: 1", "a line break"},
        {"\xc3\xa9", "a byte above 0x7F"},
        {"", "no bucket: the resolver would be asked for \".<host>\""},
        {".b", "an empty first label"},
        {"b.", "an empty label before the endpoint"},
        {"a..b", "an empty label inside"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        ZebUrl u(ep("http://zeb-r1.zebs.example:8081"), c.bucket, "k");
        EXPECT_FALSE(u.valid());
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ("", u.fs_name());
        EXPECT_EQ("", u.host());
        EXPECT_EQ(1u, log.errors().size()) << log.all();
        // A path's first component is its bucket, refused alike ("/" cannot be in it).
        if (!c.bucket.empty() && c.bucket.find('/') == std::string::npos) {
            EXPECT_FALSE(ZebUrl::from_path(ep("http://zeb-r1.zebs.example:8081"), "", "/" + c.bucket + "/k").valid());
        }
    }
    for (const char* bucket : {"bkt", "my-bucket.v2", "Old_Style", "0"}) {
        ZebUrl u(ep("http://h:8081"), bucket, "k");
        EXPECT_TRUE(u.valid()) << bucket;
        EXPECT_EQ(std::string(bucket) + ".h:8081", u.host());
    }
}

TEST(QueryTest, TextAndEscaping) {
    FileSystem::QueryMap q;
    EXPECT_EQ("", FileSystem::query_text(&q));
    EXPECT_EQ("", FileSystem::query_text(nullptr));
    q["b"] = "";
    q["a"] = "1";
    EXPECT_EQ("a=1&b", FileSystem::query_text(&q));
    FileSystem::add_query_param(q, "prefix", "x/y z~");
    FileSystem::add_query_param(q, "prefix", "ignored");  // the first insertion wins
    FileSystem::add_query_param(q, "k&=", "\xe6\x97\xa5");
    EXPECT_EQ("a=1&b&k%26%3D=%E6%97%A5&prefix=x%2Fy%20z~", FileSystem::query_text(&q));
    ZebUrl u(ep("http://h"), "b", "o");
    EXPECT_EQ("P/http://b.h/o?a=1&b&k%26%3D=%E6%97%A5&prefix=x%2Fy%20z~", FileSystem::make_request_url(u, &q, "P/").view());
    FileSystem::QueryMap none;
    EXPECT_EQ("http://b.h/o", FileSystem::make_request_url(u, &none).view());
    EXPECT_EQ("http://b.h/o", FileSystem::make_request_url(u, nullptr).view());
    // Keys sort byte-wise: upper case before lower case, "-" before letters.
    FileSystem::QueryMap order;
    for (const char* k : {"x-zeb-batchGet", "delete", "Z", "list-type", "continuation-token"}) order[k] = "";
    EXPECT_EQ("Z&continuation-token&delete&list-type&x-zeb-batchGet", FileSystem::query_text(&order));
}

// Requests address "<bucket>.<host>": with an address for a host that is a name nobody resolves
// to the address. The parser refuses it, so every file system refuses it: its own endpoint given
// as a text, and each mirror's, whose reads follow the same rules.
TEST_F(ZebfsTest, AddressHostRefusedForEveryEndpoint) {
    const std::string name = "http://zeb-r1" + SUFFIX;
    struct {
        const char* why;
        std::string endpoint;
        std::string mirror;  // empty: no mirror
        const char* line;
    } cases[] = {
        {"own endpoint, IPv4", "http://127.0.0.1:9000", "", "invalid endpoint 'http://127.0.0.1:9000'"},
        {"own endpoint, IPv4 in short form", "127.1", "", "invalid endpoint '127.1'"},
        {"mirror, IPv4", name, "127.0.0.1:9000", "invalid mirror endpoint '127.0.0.1:9000'"},
        {"mirror, IPv4 with a scheme", name, "http://10.0.0.7", "invalid mirror endpoint 'http://10.0.0.7'"},
        {"mirror, IPv6", name, "http://[::1]:9000", "invalid mirror endpoint 'http://[::1]:9000'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        std::vector<ZebMirrorOption> mirrors;
        if (!c.mirror.empty()) mirrors = {{c.mirror, "", "", "r1", nullptr}};
        EXPECT_EQ(nullptr, made_from(c.endpoint, mirrors));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("its host is an IP address")) << log.all();
    }
}

TEST_F(ZebfsTest, ConstructionCompletesRegionAndMirrors) {
    struct {
        const char* why;
        std::string endpoint;
        std::string region;
        std::vector<ZebMirrorOption> mirrors;
        bool add_self;
        int err;                   // 0: made
        std::string want_region;
        size_t want_mirrors;
    } cases[] = {
        {"region inferred", "https://zeb-r1-internal" + SUFFIX, "", {}, false, 0, "r1", 1},
        {"scheme-less endpoint", "zeb-r2" + SUFFIX, "", {}, false, 0, "r2", 1},
        {"no region and none inferable", "http://cdn" + SUFFIX, "", {}, false, ERR_INFER_REGION, "", 0},
        {"a port, no region", "http://zeb-r1" + SUFFIX + ":8080", "", {}, false, ERR_INFER_REGION, "", 0},
        {"given region wins", "http://zeb-r1" + SUFFIX + ":1", "given", {}, false, 0, "given", 1},
        {"mirrors, no self", "http://x:1", "r", {{"zeb-m1" + SUFFIX, "", "", "", nullptr}}, false, 0, "r", 1},
        {"mirrors and self", "http://x:1", "r", {{"zeb-m1" + SUFFIX, "", "", "", nullptr}}, true, 0, "r", 2},
        {"mirror without endpoint or region", "http://x:1", "r", {{"", "", "", "", nullptr}}, false, ERR_INFER_REGION,
         "", 0},
        {"mirror with a region", "http://x:1", "r", {{"", "", "", "mr", nullptr}}, false, 0, "r", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        ZebFSOptions o;
        o.region = c.region;
        o.mirrors = c.mirrors;
        o.add_self_mirror = c.add_self;
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        errno = 0;
        std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(c.endpoint.c_str(), provider_.get(), o));
        if (c.err != 0) {
            EXPECT_EQ(nullptr, fs);
            EXPECT_EQ(c.err, errno);
            EXPECT_TRUE(log.has("could not infer region from")) << log.all();
            EXPECT_TRUE(log.has("destruct ZebFSV2 done"));
            continue;
        }
        ASSERT_NE(nullptr, fs);
        EXPECT_EQ(c.want_region, fs->region);
        EXPECT_TRUE(log.has("zeb region: " + c.want_region));
        ASSERT_EQ(c.want_mirrors, fs->mirrors.size());
        EXPECT_FALSE(fs->mirrors.front().region.empty());
        if (c.mirrors.empty() || c.add_self) {
            EXPECT_EQ(c.endpoint, fs->mirrors.back().endpoint);
            EXPECT_EQ(fs->region, fs->mirrors.back().region);
            EXPECT_EQ("", fs->mirrors.back().url_prefix);
        }
        EXPECT_EQ("ZEBConnector", fs->client->user_agent);
        EXPECT_EQ(10000000u, fs->client->timeout);
        EXPECT_EQ("", fs->bucket);
    }
    std::unique_ptr<FileSystem::ZebFSV2> one(new_bucket_zebfs_v2("http://x:1", "only", provider_.get(), [] {
        ZebFSOptions o;
        o.region = "r";
        o.timeout = 1234;
        return o;
    }()));
    ASSERT_NE(nullptr, one);
    EXPECT_EQ("only", one->bucket);
    EXPECT_EQ(1234u, one->client->timeout);
}

// Requests address "<bucket>.<endpoint>": a trailing "/" would end up inside that host, so it is
// dropped; anything else beyond host and port is refused before a request is made.
TEST_F(ZebfsTest, EndpointLosesALoneTrailingSlashAndRefusesWhatElseItCarries) {
    struct {
        const char* why;
        std::string endpoint;
        int err;  // 0: made
        std::string want_endpoint;
    } cases[] = {
        {"trailing slash", "http://x:1/", 0, "http://x:1"},
        {"trailing slash, no scheme, region inferred", "zeb-r2" + SUFFIX + "/", 0, "zeb-r2" + SUFFIX},
        {"nothing to drop", "https://x", 0, "https://x"},
        // Refused: want_endpoint is the endpoint as the ERROR line names it.
        {"a path", "http://x:1/bkt", EINVAL, "http://x:1/bkt"},
        {"two slashes", "http://x:1//", EINVAL, "http://x:1//"},
        {"a query", "http://x:1?a=b", EINVAL, "http://x:1"},
        {"user information", "http://u:p@x:1", EINVAL, "http://x:1"},
        {"no host", "http://", EINVAL, "http://"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        ZebFSOptions o;
        if (c.endpoint.rfind("zeb-", 0) != 0) o.region = "r";
        zktest::LogCapture log;
        errno = 0;
        std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(c.endpoint.c_str(), provider_.get(), o));
        if (c.err != 0) {
            EXPECT_EQ(nullptr, fs);
            EXPECT_EQ(c.err, errno);
            EXPECT_TRUE(log.has("invalid endpoint '" + c.want_endpoint + "': ")) << log.all();
            continue;
        }
        ASSERT_NE(nullptr, fs) << log.all();
        EXPECT_EQ(c.want_endpoint, fs->endpoint.text);
        EXPECT_EQ(c.want_endpoint, fs->mirrors.back().endpoint);
    }
}

// User information, a query (where presigned URLs carry their signature) or a fragment is refused
// in an endpoint, and named without it: the ERROR line names the endpoint as every log line names
// a URL, and no line at any level holds the secret.
TEST_F(ZebfsTest, RefusedEndpointsAreNamedWithoutTheirSecrets) {
    const std::string own = "http://zeb-r1" + SUFFIX + ":1";
    const std::string other = "http://zeb-mb" + SUFFIX + ":1";
    struct {
        const char* why;
        std::string endpoint;
        std::string mirror;  // empty: no mirror
        bool parsed;         // handed over as a refused ZebEndpoint instead of a text
        std::string line;
    } cases[] = {
        {"user information", "http://ak:SECRET-u@zeb-r1" + SUFFIX + ":1", "", false,
         "invalid endpoint '" + own + "': it carries user information"},
        {"user information without a scheme", "ak:SECRET-u@zeb-r1" + SUFFIX, "", false,
         "invalid endpoint 'zeb-r1" + SUFFIX + "': it carries user information"},
        {"a presigned query", own + "?X-Zeb-Signature=SECRET-q", "", false,
         "invalid endpoint '" + own + "': it carries a query"},
        {"a fragment", own + "#SECRET-f", "", false, "invalid endpoint '" + own + "': it carries a fragment"},
        {"a mirror's user information", own, "http://ak:SECRET-u@zeb-mb" + SUFFIX + ":1", false,
         "invalid mirror endpoint '" + other + "': it carries user information"},
        {"a mirror's query", own, other + "?X-Zeb-Signature=SECRET-q", false,
         "invalid mirror endpoint '" + other + "': it carries a query"},
        {"a refused endpoint handed over parsed", "https://ak:SECRET-u@zeb-r1" + SUFFIX, "", true,
         "invalid endpoint: no host, endpoint: https://zeb-r1" + SUFFIX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ZebFSOptions o;
        o.region = "r1";
        if (!c.mirror.empty()) o.mirrors = {{c.mirror, "", "", "r1", nullptr}};
        zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
        errno = 0;
        std::unique_ptr<FileSystem::ZebFSV2> fs;
        if (c.parsed) {
            ZebEndpoint refused;
            ASSERT_NE(nullptr, parse_zeb_endpoint(c.endpoint, &refused));
            fs.reset(new_zebfs_v2(refused, provider_.get(), o));
        } else {
            fs.reset(new_zebfs_v2(c.endpoint.c_str(), provider_.get(), o));
        }
        EXPECT_EQ(nullptr, fs);
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_FALSE(log.has("SECRET")) << log.all();
    }
}

// A mirror's endpoint and its URL prefix are read when the file system is made, by the rules
// every URL is read by: one with a port that is not all digits, no host, or brackets around no
// IPv6 address is refused with EINVAL, named without its user information. A prefix was taken
// as it came, and every direct read through "http://127.0.0.1:abc/" went to port 80.
TEST_F(ZebfsTest, MirrorUrlsAreReadWhenTheFileSystemIsMade) {
    const std::string own = "http://zeb-r1" + SUFFIX + ":1";
    const std::string other = "http://zeb-mb" + SUFFIX;
    struct {
        const char* why;
        std::string mirror;
        std::string prefix;
        std::string line;  // empty: accepted
    } cases[] = {
        {"a mirror port of a digit and a letter", other + ":8x", "",
         "invalid mirror endpoint '" + other + ":8x': its port is not 1 to 5 digits"},
        {"a negative mirror port", other + ":-1", "", "invalid mirror endpoint '" + other + ":-1': its port is not 1 to 5 digits"},
        {"a mirror without a host", "http://", "", "invalid mirror endpoint 'http://': it carries no host"},
        {"brackets around no address", "http://[zz]", "",
         "invalid mirror endpoint 'http://[zz]': it carries a host that is neither a name nor an address"},
        {"a prefix port of letters", other, "http://127.0.0.1:abc/",
         "invalid url http://127.0.0.1:abc/: its port is not 1 to 5 digits"},
        {"a prefix port of a digit and a letter", other, "http://127.0.0.1:8x/",
         "invalid url http://127.0.0.1:8x/: its port is not 1 to 5 digits"},
        {"a prefix without a host", other, "http:///", "invalid url http:///: it carries no host"},
        {"a prefix with brackets around no address", other, "http://[zz]/",
         "invalid url http://[zz]/: its bracketed host is no IPv6 address"},
        {"a prefix with user information", other, "http://u:SECRET-u@127.0.0.1:1/",
         "invalid mirror url prefix 'http://127.0.0.1:1/'"},
        {"a prefix that is a URL", other, "http://127.0.0.1:1/", ""},
        {"a prefix with an IPv6 host", other, "http://[::1]:1/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
        errno = 0;
        auto fs = made_from(own, {{c.mirror, "", c.prefix, "r1", nullptr}});
        EXPECT_FALSE(log.has("SECRET")) << log.all();
        if (c.line.empty()) {
            EXPECT_NE(nullptr, fs) << log.all();
            continue;
        }
        EXPECT_EQ(nullptr, fs);
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
}

// Against the strict fake: for every accepted spelling of an endpoint with a port, the request
// reaches that port, its Host header is the signed host and its target the signed object (the
// fake checks the signature over the Host and the target it received: 200, not 403), for an
// object read and a listing alike.
TEST_F(ZebfsTest, TargetSentHostSentAndSignatureAgree) {
    ASSERT_TRUE(fake->seed(BUCKET, "agree/a b", "payload"));
    const std::string port = std::to_string(fake->port());
    const std::string host = BUCKET + "." + ENDPOINT_HOST + ":" + port;
    for (const std::string& e : {"http://" + ENDPOINT_HOST + ":" + port, "HTTP://" + ENDPOINT_HOST + ":" + port + "/",
                                 "Http://" + ENDPOINT_HOST + ":" + std::string(5 - port.size(), '0') + port}) {
        SCOPED_TRACE(e);
        ZebFSOptions o;
        o.region = "r1";
        fs_.reset(new_zebfs_v2(e.c_str(), provider_.get(), o));
        ASSERT_NE(nullptr, fs_);
        ASSERT_TRUE(fake->clear_journal());
        Outcome got = exchange(fs_.get(), VERB_GET, "agree/a b");
        ASSERT_EQ(0, got.rc) << got.err;
        EXPECT_EQ("payload", got.body);
        struct Count {
            int n = 0;
            static int add(void* ctx, std::string_view, size_t, time_t, bool) {
                static_cast<Count*>(ctx)->n++;
                return 0;
            }
        } entries;
        std::string token;
        ASSERT_EQ(0, fs_->list_objects(BUCKET, "agree/", &token, FileSystem::ListObjectsCallback(&entries, &Count::add),
                                       1000, false, ""));
        EXPECT_EQ(1, entries.n);
        auto j = journal();
        ASSERT_EQ(2u, j.size());
        EXPECT_EQ(host, j[0].host);
        EXPECT_EQ("/agree/a%20b", j[0].target);
        EXPECT_EQ(200, j[0].status);
        EXPECT_EQ(host, j[1].host);
        EXPECT_EQ("/?list-type=2&max-keys=1000&prefix=agree%2F", j[1].target);
        EXPECT_EQ(200, j[1].status);
    }
}

// A request names its bucket as the first label of the host: without one, the resolver would be
// asked for ".<host>". Every request maker refuses it before anything is sent.
TEST_F(ZebfsTest, EmptyBucketSendsNothing) {
    ASSERT_NE(nullptr, make_fs());
    zktest::LogCapture log;
    std::string token;
    errno = 0;
    EXPECT_EQ(-1, fs_->list_objects("", "p", &token, FileSystem::ListObjectsCallback(), 1000, false, ""));
    EXPECT_EQ(EINVAL, errno);
    std::vector<FileSystem::BatchReadRequest> r(1);
    r[0].key = "k";
    char buf[8];
    r[0].buffer = buf;
    r[0].count = sizeof(buf);
    errno = 0;
    EXPECT_EQ(-1, fs_->batch_read(r.data(), 1, ""));
    EXPECT_EQ(EINVAL, errno);
    struct stat st;
    errno = 0;
    EXPECT_EQ(-1, fs_->stat("/", &st));
    EXPECT_TRUE(journal().empty()) << journal()[0].host;
    EXPECT_TRUE(log.has("no bucket")) << log.all();
}

// Requests signed through a signing server that takes the signing request and never answers:
// each fails at the file system's request timeout with ETIMEDOUT, and the store hears nothing.
TEST_F(ZebfsTest, ASigningServerThatNeverAnswersFailsTheRequestAtTheTimeout) {
    authtest::StallingSigner signing_server(authtest::StallingSigner::SILENT);
    ASSERT_TRUE(signing_server.ok());
    MemoryProvider remote("", "", "", signing_server.url());
    ZebFSOptions o;
    o.region = "r1";
    o.timeout = 300000;
    fs_.reset(new_zebfs_v2(endpoint().c_str(), &remote, o));
    ASSERT_NE(nullptr, fs_);
    ASSERT_TRUE(fake->seed(BUCKET, "k", "payload"));
    ASSERT_TRUE(fake->clear_journal());
    auto* f = fs_.get();
    struct stat st;
    std::string token;
    std::pair<const char*, std::function<int()>> calls[] = {
        {"stat", [&] { return f->stat("/bkt/k", &st); }},
        {"unlink", [&] { return f->unlink("/bkt/k"); }},
        {"list",
         [&] { return f->list_objects(BUCKET, "", &token, FileSystem::ListObjectsCallback(), 1000, false, ""); }},
    };
    int heads = 0;
    for (auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        zktest::LogCapture log;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(-1, call());
        EXPECT_EQ(ETIMEDOUT, errno);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(log.has("call authorization server failed")) << log.all();
        ++heads;
        EXPECT_EQ(heads, signing_server.heads_after(heads)) << "one signing request per store request";
    }
    EXPECT_TRUE(journal().empty()) << journal()[0].method << " " << journal()[0].target;
}

// Requests signed through a signer that cannot be reached (its socket path has nothing at it, or
// nobody listens on its port) fail with ECONNREFUSED and an ERROR line that names the signer:
// never ENOENT, so an object that exists is not reported missing, and stat does not take the
// failure for the service's answer and try the listing (which would ask the signer again). Nor
// EIO: a directory listing keeps the cause as every other call does.
TEST_F(ZebfsTest, ASigningServerThatCannotBeReachedNeverMakesObjectsMissing) {
    char tmpl[] = "/tmp/zk-signer-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    uint16_t port = 0;
    int fd = zkhttp::listen_loopback(&port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct {
        const char* why;
        std::string url, named;
    } signers[] = {
        {"no socket at the path", "unix:" + dir + "/signer.sock", "signer unix:" + dir + "/signer.sock"},
        {"nobody listens on the port", "http://127.0.0.1:" + std::to_string(port) + "/sign",
         "signer http://127.0.0.1:" + std::to_string(port) + "/sign"},
    };
    ASSERT_TRUE(fake->seed(BUCKET, "k", "payload"));
    for (const auto& signer : signers) {
        SCOPED_TRACE(signer.why);
        MemoryProvider remote("", "", "", signer.url);
        ZebFSOptions o;
        o.region = "r1";
        o.timeout = 20000000;
        fs_.reset(new_zebfs_v2(endpoint().c_str(), &remote, o));
        ASSERT_NE(nullptr, fs_);
        std::unique_ptr<zelkor::fs::IFileSystem> cached(
            new_stat_cache_fs(new_zebfs_v2(endpoint().c_str(), &remote, o), 60000));
        ASSERT_NE(nullptr, cached);
        ASSERT_TRUE(fake->clear_journal());
        auto* f = fs_.get();
        struct stat st;
        std::string token;
        char buf[8];
        struct {
            const char* name;
            std::function<long()> call;
            bool asks_once;
        } calls[] = {
            {"stat", [&] { return long(f->stat("/bkt/k", &st)); }, true},
            {"access", [&] { return long(f->access("/bkt/k", R_OK)); }, true},
            {"pread",
             [&] {
                 std::unique_ptr<zelkor::fs::IFile> file(f->open("/bkt/k", O_RDONLY));
                 return file ? long(file->pread(buf, sizeof(buf), 0)) : -2L;
             },
             false},
            {"unlink", [&] { return long(f->unlink("/bkt/k")); }, true},
            {"list",
             [&] {
                 return long(
                     f->list_objects(BUCKET, "", &token, FileSystem::ListObjectsCallback(), 1000, false, ""));
             },
             true},
            {"opendir", [&] { return dir_result(f->opendir("/bkt/")); }, true},
            {"rmdir", [&] { return long(f->rmdir("/bkt/d")); }, true},
            {"opendir through the stat cache", [&] { return dir_result(cached->opendir("/bkt/")); }, true},
            {"parallel listing", [&] { return fast_listing(f); }, true},
        };
        for (auto& c : calls) {
            SCOPED_TRACE(c.name);
            zktest::LogCapture log;
            auto start = std::chrono::steady_clock::now();
            errno = 0;
            EXPECT_EQ(-1, c.call());
            EXPECT_EQ(ECONNREFUSED, errno) << strerror(errno);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            EXPECT_TRUE(log.has(signer.named)) << log.all();
            int asked = log.count("call authorization server failed");
            if (c.asks_once) {
                EXPECT_EQ(1, asked) << "a request after the failed one: " << log.all();
            } else {
                EXPECT_GE(asked, 1) << log.all();
            }
        }
        EXPECT_TRUE(journal().empty()) << journal()[0].method << " " << journal()[0].target;
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// A signing server's refusal is not the service's answer: stat of an object that exists fails
// with the signer's errno and sends nothing, neither the HEAD nor the listing it falls back on
// when the service itself answers 404 or a refusal. Taken for the service's answer, the refusal
// led to a listing (one more signing call, and with a signer that signs listings an existing
// object reported missing, or as a directory). A directory listing, direct, through the stat
// cache, in parallel or as rmdir's walk, fails with the signer's errno too: opendir and the walk
// made every cause EIO.
TEST_F(ZebfsTest, ASigningServersRefusalIsNotTheServicesAnswer) {
    ASSERT_TRUE(fake->seed(BUCKET, "k", "payload"));
    ASSERT_TRUE(fake->seed(BUCKET, "k/below", "1"));
    struct {
        const char* why;
        std::string answer;
        int err;
    } rows[] = {
        {"403: the signer's filter refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", EPERM},
        {"400: a field is missing", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", EINVAL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        zkhttp::ScriptedPeer signing_server([&](const zkhttp::PeerRequest&, int) { return zkhttp::PeerReply{r.answer}; });
        MemoryProvider remote("", "", "", "http://127.0.0.1:" + std::to_string(signing_server.port) + "/sign");
        ZebFSOptions o;
        o.region = "r1";
        fs_.reset(new_zebfs_v2(endpoint().c_str(), &remote, o));
        ASSERT_NE(nullptr, fs_);
        std::unique_ptr<zelkor::fs::IFileSystem> cached(
            new_stat_cache_fs(new_zebfs_v2(endpoint().c_str(), &remote, o), 60000));
        ASSERT_NE(nullptr, cached);
        ASSERT_TRUE(fake->clear_journal());
        struct stat st;
        struct {
            const char* name;
            const char* signed_method;  // of the one signing request the call makes
            std::function<long()> call;
        } calls[] = {
            {"stat", "HEAD", [&] { return long(fs_->stat("/bkt/k", &st)); }},
            {"access", "HEAD", [&] { return long(fs_->access("/bkt/k", R_OK)); }},
            {"opendir", "GET", [&] { return dir_result(fs_->opendir("/bkt/k")); }},
            {"rmdir", "GET", [&] { return long(fs_->rmdir("/bkt/k")); }},
            {"opendir through the stat cache", "GET", [&] { return dir_result(cached->opendir("/bkt/k")); }},
            {"parallel listing", "GET", [&] { return fast_listing(fs_.get()); }},
        };
        for (auto& c : calls) {
            SCOPED_TRACE(c.name);
            size_t asked = signing_server.request_count();
            errno = 0;
            EXPECT_EQ(-1, c.call());
            EXPECT_EQ(r.err, errno) << strerror(errno);
            auto asks = signing_server.requests();
            ASSERT_EQ(asked + 1, asks.size()) << "a request was signed after the refusal";
            EXPECT_EQ(c.signed_method, asks.back().headers["y-zeb-connector-method"]);
        }
        EXPECT_TRUE(journal().empty()) << journal()[0].method << " " << journal()[0].target;
        fs_.reset();
    }
}

TEST_F(ZebfsTest, AnswersWithoutRequests) {
    ASSERT_NE(nullptr, make_fs());
    struct statfs sfs;
    memset(&sfs, 0x5a, sizeof(sfs));
    EXPECT_EQ(0, fs_->statfs("/any", &sfs));
    EXPECT_EQ(0xe32df01a, uint32_t(sfs.f_type));
    EXPECT_EQ(uint64_t(0x5a5a5a5a5a5a5a5a), uint64_t(sfs.f_blocks));  // the rest as given
    struct statvfs svfs;
    memset(&svfs, 0x5a, sizeof(svfs));
    EXPECT_EQ(0, fs_->statvfs("/any", &svfs));
    EXPECT_EQ(4096u, svfs.f_bsize);
    EXPECT_EQ(0x180000000000u, svfs.f_blocks);
    EXPECT_EQ(svfs.f_blocks, svfs.f_bfree);
    EXPECT_EQ(svfs.f_blocks, svfs.f_bavail);
    EXPECT_EQ(255u, svfs.f_namemax);
    EXPECT_EQ(0u, svfs.f_files);

    struct timeval tv[2] = {};
    char buf[8];
    auto* f = fs_.get();
    std::pair<const char*, std::function<long()>> unsupported[] = {
        {"symlink", [&] { return long(f->symlink("/a", "/b")); }},
        {"readlink", [&] { return long(f->readlink("/a", buf, sizeof(buf))); }},
        {"link", [&] { return long(f->link("/a", "/b")); }},
        {"chmod", [&] { return long(f->chmod("/a", 0644)); }},
        {"chown", [&] { return long(f->chown("/a", 0, 0)); }},
        {"lchown", [&] { return long(f->lchown("/a", 0, 0)); }},
        {"truncate", [&] { return long(f->truncate("/a", 0)); }},
        {"utime", [&] { return long(f->utime("/a", nullptr)); }},
        {"utimes", [&] { return long(f->utimes("/a", tv)); }},
        {"lutimes", [&] { return long(f->lutimes("/a", tv)); }},
        {"mknod", [&] { return long(f->mknod("/a", 0, 0)); }},
        {"sync", [&] { return long(f->sync()); }},
        {"creat", [&] { return f->creat("/a", 0644) ? 0L : -1L; }},
        {"native_handle", [&] { return f->native_handle() ? 0L : -1L; }},
    };
    for (auto& [name, call] : unsupported) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(-1, call());
        EXPECT_EQ(ENOSYS, errno);
    }
    EXPECT_TRUE(journal().empty());
}

// HTTPS to the fake: the peer is verified against the bundle SSL_CERT_FILE names and against the
// bucket's host name.
class ZebfsTlsTest : public ZebfsTest {
protected:
    void TearDown() override {
        ZebfsTest::TearDown();
        unsetenv("SSL_CERT_FILE");
    }
};

TEST_F(ZebfsTlsTest, PeerVerifiedByNameAndCa) {
    zktest::TestCerts certs;
    ASSERT_TRUE(certs.make_ca("ca", "zk test ca") && certs.make_ca("other-ca", "zk other ca"))
        << "openssl could not make the test certificates";
    ASSERT_TRUE(certs.make_leaf("store", "store", "DNS:*." + ENDPOINT_HOST));
    ASSERT_TRUE(certs.make_leaf("wrong", "wrong", "DNS:*.elsewhere.example"));
    ASSERT_TRUE(certs.make_leaf("expired", "expired", "DNS:*." + ENDPOINT_HOST, "ca", -1));
    ASSERT_TRUE(certs.make_ca("self", ENDPOINT_HOST));
    // The log names the reason of a refusal: OpenSSL's queue alone says the same for all of them.
    struct {
        const char* why;
        const char* leaf;
        const char* trusted;
        int rc, err;
        const char* reason;
    } cases[] = {
        {"trusted CA, right name", "store", "ca.pem", 0, 0, nullptr},
        {"untrusted CA", "store", "other-ca.pem", -1, EPERM, "unable to get local issuer certificate"},
        {"wrong host name", "wrong", "ca.pem", -1, EPERM, "hostname mismatch"},
        {"expired", "expired", "ca.pem", -1, EPERM, "certificate has expired"},
        {"self-signed", "self", "ca.pem", -1, EPERM, "self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The fake's descriptors are not the runtime's: the runtime's count starts after them.
        zknet::NetTest::TearDown();
        zktest::FakeStore tls;
        ASSERT_TRUE(tls.start({certs.path(std::string(c.leaf) + ".pem"), certs.path(std::string(c.leaf) + ".key"),
                               SUFFIX}))
            << tls.error();
        ASSERT_TRUE(tls.add_key(KEY_ID, SECRET, TOKEN));
        ASSERT_TRUE(tls.seed(BUCKET, "obj", "over tls"));
        // The thread's TLS context is made at its first call and reads SSL_CERT_FILE then: a
        // fresh runtime per case.
        setenv("SSL_CERT_FILE", certs.path(c.trusted).c_str(), 1);
        zknet::NetTest::SetUp();
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        ZebFSOptions o;
        o.region = "r1";
        std::string ep = "https://" + ENDPOINT_HOST + ":" + std::to_string(tls.port());
        fs_.reset(new_zebfs_v2(ep.c_str(), provider_.get(), o));
        ASSERT_NE(nullptr, fs_);
        EXPECT_TRUE(log.has("use SSL_CERT_FILE: " + certs.path(c.trusted)));
        Outcome out = exchange(fs_.get(), VERB_GET, "obj", nullptr, {}, {},
                               [](zelkor::net::http::Operation& op) { op.max_retries = 0; });
        EXPECT_EQ(c.rc, out.rc);
        if (c.rc == 0) {
            EXPECT_EQ("over tls", out.body);
        } else {
            EXPECT_EQ(c.err, out.err) << strerror(out.err);
            EXPECT_TRUE(tls.journal().empty());  // nothing reached an unverified peer
            EXPECT_TRUE(log.has(std::string("peer certificate refused: ") + c.reason)) << log.all();
        }
        fs_.reset();
        zknet::NetTest::TearDown();
        tls.stop();
        zknet::NetTest::SetUp();
    }
}

// With SSL_CERT_FILE unset, the bundle found is the one peers are verified against, wherever it
// lies: a CA outside OpenSSL's default locations is trusted through it and only through it.
TEST_F(ZebfsTlsTest, BundleFoundIsTheOneVerifiedAgainst) {
    zktest::TestCerts certs;
    ASSERT_TRUE(certs.make_ca("ca", "zk test ca") && certs.make_ca("other-ca", "zk other ca"))
        << "openssl could not make the test certificates";
    ASSERT_TRUE(certs.make_leaf("store", "store", "DNS:*." + ENDPOINT_HOST));
    struct {
        const char* why;
        std::vector<std::string> candidates;
        std::string found;
        int rc, err;
    } cases[] = {
        {"the first bundle that exists", {"/nowhere/ca-bundle.crt", certs.path("ca.pem")}, certs.path("ca.pem"), 0, 0},
        {"a bundle of another CA", {certs.path("other-ca.pem"), certs.path("ca.pem")}, certs.path("other-ca.pem"), -1,
         EPERM},
    };
    unsetenv("SSL_CERT_FILE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zknet::NetTest::TearDown();
        zktest::FakeStore tls;
        ASSERT_TRUE(tls.start({certs.path("store.pem"), certs.path("store.key"), SUFFIX})) << tls.error();
        ASSERT_TRUE(tls.add_key(KEY_ID, SECRET, TOKEN));
        ASSERT_TRUE(tls.seed(BUCKET, "obj", "over tls"));
        zknet::NetTest::SetUp();
        for_tests::set_tls_bundle_candidates(c.candidates);
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        ZebFSOptions o;
        o.region = "r1";
        std::string ep = "https://" + ENDPOINT_HOST + ":" + std::to_string(tls.port());
        fs_.reset(new_zebfs_v2(ep.c_str(), provider_.get(), o));
        ASSERT_NE(nullptr, fs_);
        EXPECT_TRUE(log.has("set SSL_CERT_FILE: " + c.found)) << log.all();
        Outcome out = exchange(fs_.get(), VERB_GET, "obj", nullptr, {}, {},
                               [](zelkor::net::http::Operation& op) { op.max_retries = 0; });
        EXPECT_EQ(c.rc, out.rc) << log.all();
        if (c.rc == 0) {
            EXPECT_EQ("over tls", out.body);
        } else {
            EXPECT_EQ(c.err, out.err) << strerror(out.err);
        }
        EXPECT_EQ(nullptr, getenv("SSL_CERT_FILE"));
        fs_.reset();
        zknet::NetTest::TearDown();
        tls.stop();
        zknet::NetTest::SetUp();
    }
    for_tests::set_tls_bundle_candidates({});
}

// Bytes a peer sends after a complete reply are nobody's answer: a pooled connection that holds
// any, in the kernel or already read into the TLS layer (where the kernel no longer shows them),
// is closed, never reused. Small objects arrive with the head; large ones are read to their exact
// length, which leaves what follows them in the socket or in the TLS record.
TEST_F(ZebfsTlsTest, BytesAfterACompleteReplyNeverAnswerTheNextRequest) {
    zktest::TestCerts certs;
    ASSERT_TRUE(certs.make_ca("ca", "zk test ca")) << "openssl could not make the test certificates";
    ASSERT_TRUE(certs.make_leaf("store", "store", "DNS:*." + ENDPOINT_HOST));
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-zeb-request-id: forged\r\n\r\nEVIL!";
    for (bool tls : {false, true}) {
        for (size_t size : {size_t(3), size_t(20000)}) {
            SCOPED_TRACE(std::string(tls ? "https" : "http") + ", object of " + std::to_string(size) + " bytes");
            zknet::NetTest::TearDown();
            zktest::FakeStore store;
            ASSERT_TRUE(tls ? store.start({certs.path("store.pem"), certs.path("store.key"), SUFFIX})
                            : store.start({"", "", SUFFIX}))
                << store.error();
            ASSERT_TRUE(store.add_key(KEY_ID, SECRET, TOKEN));
            std::string first = pattern(size, 4);
            ASSERT_TRUE(store.seed(BUCKET, "first", first));
            ASSERT_TRUE(store.seed(BUCKET, "next", "world!!"));
            ASSERT_GE(store.add_fault("\"key\": \"first\", \"trailing_b64\": \"" + zktest::base64(forged) + "\""), 0)
                << store.error();
            setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
            zknet::NetTest::SetUp();
            ZebFSOptions o;
            o.region = "r1";
            std::string ep = std::string(tls ? "https://" : "http://") + ENDPOINT_HOST + ":" + std::to_string(store.port());
            fs_.reset(new_zebfs_v2(ep.c_str(), provider_.get(), o));
            ASSERT_NE(nullptr, fs_);
            Outcome out = exchange(fs_.get(), VERB_GET, "first");
            ASSERT_EQ(0, out.rc);
            EXPECT_EQ(first, out.body);
            out = exchange(fs_.get(), VERB_GET, "next");
            ASSERT_EQ(0, out.rc);
            EXPECT_EQ("world!!", out.body);
            // The same for a stat after the next such reply.
            ASSERT_GE(store.add_fault("\"key\": \"first\", \"trailing_b64\": \"" + zktest::base64(forged) + "\""), 0);
            ASSERT_EQ(0, exchange(fs_.get(), VERB_GET, "first").rc);
            struct stat st {};
            ASSERT_EQ(0, fs_->stat(obj_path("next").c_str(), &st));
            EXPECT_EQ(7, st.st_size);
            fs_.reset();
            zknet::NetTest::TearDown();
            store.stop();
            zknet::NetTest::SetUp();
        }
    }
}

TEST(HttpTlsClient, NamesTheBundleItUses) {
    const char* saved = getenv("SSL_CERT_FILE");
    std::string keep = saved ? saved : "";
    unsetenv("SSL_CERT_FILE");
    {
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<zelkor::net::http::Client> c(new_http_tls_client());
        ASSERT_NE(nullptr, c);
        bool bundle = access("/etc/ssl/certs/ca-bundle.crt", F_OK) == 0 ||
                      access("/etc/ssl/certs/ca-certificates.crt", F_OK) == 0;
        EXPECT_EQ(bundle, log.has("set SSL_CERT_FILE: /etc/ssl/certs/"));
        EXPECT_EQ(!bundle, log.has("no certificates found."));
        // Only read: the variable is never written behind the caller's back.
        EXPECT_EQ(nullptr, getenv("SSL_CERT_FILE"));
    }
    setenv("SSL_CERT_FILE", "/nowhere/bundle.pem", 1);
    {
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<zelkor::net::http::Client> c(new_http_tls_client());
        EXPECT_TRUE(log.has("use SSL_CERT_FILE: /nowhere/bundle.pem"));
    }
    if (saved) setenv("SSL_CERT_FILE", keep.c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
}

}  // namespace zebfs_test
