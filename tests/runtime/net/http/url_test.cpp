/*
 * Checks how URL texts are split, which texts are refused, how a URL looks in a log, and how bytes
 * are percent-escaped. Table rows go through from_string, and the resulting views are copied to
 * strings and compared with the expected parts. The refusal tests also look at errno and at the
 * state the object is left in, and one builds the expected log line with logged_url_text, which
 * ties the parser's message to the logged form tested further down. Escaping is checked with fixed
 * tables first and then with random strings that must survive a round trip.
 */
#include "runtime/net/http/url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace url_test {

using zelkor::net::http::LOGGED_URL;
using zelkor::net::http::logged_url_text;
using zelkor::net::http::URL;
using zelkor::net::http::url_escape;
using zelkor::net::http::url_unescape;
using zelkor::net::http::url_userinfo;

namespace {

// Copies by length, so the view needs no terminating zero and the comparison covers exactly the
// bytes it spans.
std::string S(zelkor::ExtStringView v) { return std::string(v.data(), v.size()); }

TEST(URL, SplitTable) {
    struct Row {
        const char* text;
        // An IPv6 host comes without its brackets here and keeps them in host_port: "::1" against
        // "[::1]:8080".
        const char* host;
        const char* host_port;
        int port;
        bool secure;
        // Path and query stay percent-encoded as written: "%20" and "%2F" come back unchanged.
        const char* path;
        const char* query;
        const char* target;
    } rows[] = {
        {"https://h:443/a?b=c", "h", "h", 443, true, "/a", "b=c", "/a?b=c"},
        {"http://h:8080/x", "h", "h:8080", 8080, false, "/x", "", "/x"},
        {"http://h", "h", "h", 80, false, "/", "", "/"},
        {"https://h", "h", "h", 443, true, "/", "", "/"},
        {"http://h?x=1", "h", "h", 80, false, "/", "x=1", "/?x=1"},
        {"http://h/p#frag", "h", "h", 80, false, "/p", "", "/p"},
        {"http://h/p?q#frag?x", "h", "h", 80, false, "/p", "q", "/p?q"},
        {"host:81/path", "host", "host:81", 81, false, "/path", "", "/path"},
        {"host/path", "host", "host", 80, false, "/path", "", "/path"},
        {"http://h:80/", "h", "h", 80, false, "/", "", "/"},
        {"https://h:80/", "h", "h:80", 80, true, "/", "", "/"},
        {"http://h:/x", "h", "h", 80, false, "/x", "", "/x"},  // empty port: the default
        {"http://h:65535", "h", "h:65535", 65535, false, "/", "", "/"},
        {"http://b.s3.x/k%20y/z?list-type=2&p=a%2Fb", "b.s3.x", "b.s3.x", 80, false, "/k%20y/z",
         "list-type=2&p=a%2Fb", "/k%20y/z?list-type=2&p=a%2Fb"},
        {"http://[::1]:8080/v6?q", "::1", "[::1]:8080", 8080, false, "/v6", "q", "/v6?q"},
        {"https://[fe80::1]/", "fe80::1", "[fe80::1]", 443, true, "/", "", "/"},
        {"http://[::1]", "::1", "[::1]", 80, false, "/", "", "/"},
        {"http://[::1]:80?x", "::1", "[::1]", 80, false, "/", "x", "/?x"},
        // Schemes are case-insensitive: read case-sensitively, these went over plain HTTP.
        {"HTTPS://h/a", "h", "h", 443, true, "/a", "", "/a"},
        {"Https://h:8443/", "h", "h:8443", 8443, true, "/", "", "/"},
        {"hTTpS://h:443", "h", "h", 443, true, "/", "", "/"},
        {"HTTP://h:80/x", "h", "h", 80, false, "/x", "", "/x"},
        {"Http://h:443/", "h", "h:443", 443, false, "/", "", "/"},
        {"https:/", "https", "https", 80, false, "/", "", "/"},  // odd input, odd views
        {"[::1]:81/x", "::1", "[::1]:81", 81, false, "/x", "", "/x"},
        {"http://[::ffff:127.0.0.1]:81", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:81", 81, false, "/", "", "/"},
        {"http://[::1]:/x", "::1", "[::1]", 80, false, "/x", "", "/x"},
        {"http://a-b_c~d!$&'()*+,;=%41:81/", "a-b_c~d!$&'()*+,;=%41", "a-b_c~d!$&'()*+,;=%41:81", 81, false, "/",
         "", "/"},  // every byte a registered name may hold
        {"http://h/a:b@c", "h", "h", 80, false, "/a:b@c", "", "/a:b@c"},  // ':' past the authority is path
        {"h/p?u=http://x:1/", "h", "h", 80, false, "/p", "u=http://x:1/", "/p?u=http://x:1/"},
    };
    for (const Row& r : rows) {
        URL u;
        // A failed parse ends the test here, since comparing the views of a refused URL would only
        // add noise.
        ASSERT_EQ(u.from_string(r.text), 0) << r.text;
        EXPECT_EQ(S(u.host()), r.host) << r.text;
        EXPECT_EQ(S(u.host_port()), r.host_port) << r.text;
        EXPECT_EQ(u.port(), r.port) << r.text;
        EXPECT_EQ(u.secure(), r.secure) << r.text;
        EXPECT_EQ(S(u.path()), r.path) << r.text;
        EXPECT_EQ(S(u.query()), r.query) << r.text;
        EXPECT_EQ(S(u.target()), r.target) << r.text;
    }
}

// A refused text must return -1 with EINVAL and leave the object with port 0 and an empty host.
// User information is refused even where it looks like a host and a port, as in
// "h:81:pw@elsewhere".
TEST(URL, RefusesBadPortsUserInformationAndOverlongText) {
    for (const char* text : {"http://h:0/", "http://h:65536/", "http://h:99999999999/", "h:70000", "http://[::1/",
                             "http://[::1]x/", "http://[::1]:0/", "http://user:pw@h/", "http://user@h/",
                             "http://h:81:pw@elsewhere/x", "user:pw@h:81/x"}) {
        URL u;
        // Successful calls do not reset errno, so without this the EINVAL of the row before could
        // satisfy the check.
        errno = 0;
        EXPECT_EQ(u.from_string(text), -1) << text;
        EXPECT_EQ(errno, EINVAL) << text;
        EXPECT_EQ(u.port(), 0) << text;
        EXPECT_TRUE(u.host().empty()) << text;
    }
    // The text is 9 + 65535 = 65544 bytes long and well formed otherwise, so its length is the one
    // reason to refuse it.
    std::string huge = "http://h/" + std::string(65535, 'a');
    URL u;
    EXPECT_EQ(u.from_string(huge), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Every part is read whole: a port is 1 to 65535 in digits only, a host is not empty, a bracketed
// host is an IPv6 address, a scheme is HTTP's. Read by what came first, "h:8x" went to port 8,
// "h:abc" and "h:-1" to port 80 with the rest as path, "http://" and "[zz]" to nowhere on every
// call. The ERROR line names the URL as a log shows it (no query: a presigned URL signs there).
TEST(URL, RefusesWhatNamesNoPlaceWholly) {
    struct {
        const char* text;
        // The exact end of the logged message. It also fixes which fault is named when several
        // apply: "000000081" has nine digits as well as a leading zero, and the digit count is
        // reported.
        const char* fault;
    } rows[] = {
        {"http://127.0.0.1:-1/sign", "its port is not 1 to 5 digits"},
        {"http://127.0.0.1:abc/sign", "its port is not 1 to 5 digits"},
        {"http://127.0.0.1:8x/sign", "its port is not 1 to 5 digits"},
        {"http://127.0.0.1:80x?sig=SECRET", "its port is not 1 to 5 digits"},
        {"http://h: 81/", "its port is not 1 to 5 digits"},
        {"http://h:+81/", "its port is not 1 to 5 digits"},
        {"http://h:1:2/", "its port is not 1 to 5 digits"},
        {"http://h:080/", "its port has a leading zero"},
        {"http://h:000000081/", "its port is not 1 to 5 digits"},
        {"h:8x", "its port is not 1 to 5 digits"},
        {"http://[::1]:8x/", "its port is not 1 to 5 digits"},
        {"http://", "it carries no host"},
        {"http:///s", "it carries no host"},
        {"http://:81/s", "it carries no host"},
        {"http://?x", "it carries no host"},
        {"//h/x", "it carries no host"},
        {"/x", "it carries no host"},
        {"", "it carries no host"},
        {"http://[zz]/", "its bracketed host is no IPv6 address"},
        {"http://[]/", "its bracketed host is no IPv6 address"},
        {"http://[127.0.0.1]/", "its bracketed host is no IPv6 address"},
        {"http://[fe80::1%25eth0]/", "its bracketed host is no IPv6 address"},
        {"http://[::1/", "its IPv6 literal is not closed"},
        {"http://[::1]x/", "bytes follow its IPv6 literal"},
        {"http://a b/", "its host holds a byte no host name holds"},
        {"http://h\x01/", "its host holds a byte no host name holds"},
        {"http://h%4/", "its host holds a byte no host name holds"},
        {"http://h\\x/", "its host holds a byte no host name holds"},
        {"ftp://h/", "its scheme is neither http nor https"},
        {"httpx://h/", "its scheme is neither http nor https"},
        {"unix://h/", "its scheme is neither http nor https"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // A fresh capture for each row, so the count of 1 below concerns this row's message alone.
        zktest::LogCapture log;
        URL u;
        // The object first holds a good URL. On a new object the checks for port 0 and an empty
        // host would pass even if a failed parse cleared nothing.
        ASSERT_EQ(u.from_string("http://before:81/p"), 0);
        errno = 0;
        EXPECT_EQ(u.from_string(r.text), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(u.port(), 0);
        EXPECT_TRUE(u.host().empty());
        EXPECT_TRUE(u.host_port().empty());
        // Exactly one line is expected, so a parser that reports the same fault twice fails as
        // well.
        EXPECT_EQ(1, log.count("invalid url " + logged_url_text(r.text) + ": " + r.fault)) << log.all();
        EXPECT_FALSE(log.has("SECRET")) << log.all();
    }
}

// One object parses three texts that differ in scheme, port and target, so a field that a later
// parse forgot to set would show its old value, such as port 81 where 443 is due.
TEST(URL, ReparseReplacesEverything) {
    URL u;
    ASSERT_EQ(u.from_string("http://a:81"), 0);  // owned target "/"
    ASSERT_EQ(u.from_string("https://b/x?y"), 0);
    EXPECT_EQ(S(u.host_port()), "b");
    EXPECT_EQ(u.port(), 443);
    EXPECT_EQ(S(u.target()), "/x?y");
    ASSERT_EQ(u.from_string("http://c:/z"), 0);
    EXPECT_EQ(u.port(), 80);  // not the previous parse's 443
}

// User information is what lies before the last '@' of the authority; an '@' in the path, the
// query or the fragment is none. A logged URL drops it with the query and the fragment.
TEST(URL, UserInformationAndTheLoggedForm) {
    struct Row {
        std::string text, userinfo, logged;
    } rows[] = {
        {"http://user:pw@h:81/p?q=a@b", "user:pw@", "http://h:81/p"},
        {"https://user@h/", "user@", "https://h/"},
        {"http://a@b:c@h/x", "a@b:c@", "http://h/x"},  // the last '@' ends it
        {"http://h:81:pw@elsewhere/x", "h:81:pw@", "http://elsewhere/x"},
        {"//user:pw@h/x", "user:pw@", "//h/x"},  // scheme-relative
        {"user:pw@h:81/x", "user:pw@", "h:81/x"},  // no scheme: the authority starts the text
        {"http://[::1]:81/x", "", "http://[::1]:81/x"},
        {"http://h/a@b/c?d=user:pw@e#f@g", "", "http://h/a@b/c"},
        {"http://h?x=user:pw@y", "", "http://h"},
        {"http://h#user:pw@y", "", "http://h"},
        {"/a@b?c", "", "/a@b"},  // a path alone
        {"/x?r=http://user:pw@y/", "", "/x"},
        {"http://user:pw@h/\x01\n", "user:pw@", "http://h/\\x01\\n"},  // a peer's bytes escaped
        {"http://user:pw@", "user:pw@", "http://"},
        {"", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(std::string(url_userinfo(r.text)), r.userinfo) << r.text;
        zktest::LogCapture log;
        // The brackets mark where the logged value begins and ends, so stray bytes around it would
        // show; an empty URL logs as "[]".
        LOG_INFO("[", LOGGED_URL(r.text), "]");
        auto lines = log.messages(zelkor::LOG_LEVEL_INFO);
        // Must stop the test on failure, because lines[0] is read next.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("[" + r.logged + "]", lines[0]) << r.text;
        // The log macro and the function that returns a string must agree on the same text.
        EXPECT_EQ(r.logged, logged_url_text(r.text)) << r.text;
    }
}

TEST(URLEscape, Tables) {
    struct Row {
        // A std::string rather than a C string, because one row holds a zero byte and needs an
        // explicit length.
        std::string in;
        // When false, '/' is kept so that a whole path can be escaped at once; when true it
        // becomes "%2F", as a single component needs.
        bool escape_slash;
        std::string out;
    } esc[] = {
        {"a b", false, "a%20b"},
        {"a/b", false, "a/b"},
        {"a/b", true, "a%2Fb"},
        {"~-._AZaz09", true, "~-._AZaz09"},
        {"\xC3\xA9", false, "%C3%A9"},
        {"+&=?%", false, "%2B%26%3D%3F%25"},
        {std::string("\0", 1), false, "%00"},
    };
    for (const Row& r : esc) EXPECT_EQ(url_escape(r.in, r.escape_slash), r.out) << r.in;

    // Decoding is one pass that copies what is no valid escape. In "%%41" the first '%' is
    // followed by "%4", which is not two hexadecimal digits, so it is copied; "%41" then gives
    // 'A', and the result is "%A".
    struct URow {
        std::string in, out;
    } unesc[] = {
        {"%41", "A"},
        {"%4a%4A", "JJ"},
        {"a+b", "a b"},
        {"%4", "%4"},
        {"%", "%"},
        {"x%", "x%"},
        {"%zz", "%zz"},        // invalid escape copied, not a zero byte
        {"%4z", "%4z"},        // both digits must be hexadecimal
        {"%%41", "%A"},
        {"%2F%2f", "//"},
        {"%00", std::string("\0", 1)},
    };
    for (const URow& r : unesc) EXPECT_EQ(url_unescape(r.in), r.out) << r.in;
}

// The fixed seed gives the same strings on every run, so a failure can be repeated. Decoding turns
// '+' into a space, yet the round trip holds because escaping writes '+' as "%2B" and a space as
// "%20".
TEST(URLEscape, RoundTripProperty) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        // Lengths run from 0 to 39, so the empty string is among the cases.
        std::string s(rng() % 40, '\0');
        for (char& c : s) c = char(rng() % 256);
        // Both settings must decode to the same text, since a kept '/' and "%2F" both come back as
        // '/'.
        for (bool slash : {false, true}) {
            std::string e = url_escape(s, slash);
            EXPECT_EQ(url_unescape(e), s);
            // The escaped form holds only unreserved bytes, '%' and, when kept, '/'.
            for (char c : e) {
                // The cast matters: isalnum is undefined for negative values, which a plain char
                // can hold for bytes above 127.
                bool ok = isalnum(uint8_t(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
                          (c == '/' && !slash);
                ASSERT_TRUE(ok) << e;
            }
        }
    }
}

}  // namespace

}  // namespace url_test
