// Addresses, endpoints, their text forms and the recorded socket options: no event engine needed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <memory>
#include <string>

#include "runtime/net/socket.h"
#include "runtime/net/utils.h"
#include "tests/runtime/net/net_fixture.h"

namespace address_test {

using namespace zelkor::net;
using zktest::LogCapture;
using zknet::to_text;

namespace {

// Goes through inet_pton and the in_addr constructor, so expected values do not depend on IPAddr's
// own text parser. The argument must be a valid literal, as the result of the conversion is not
// checked.
IPAddr v4(const char* s) {
    in_addr a;
    inet_pton(AF_INET, s, &a);
    return IPAddr(a);
}
IPAddr v6(const char* s) {
    in6_addr a;
    inet_pton(AF_INET6, s, &a);
    return IPAddr(a);
}

TEST(IPAddrTest, LayoutAndTextForms) {
    IPAddr a = v4("127.0.0.1");
    const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(0, memcmp(a.bytes, want, 16));
    EXPECT_TRUE(a.is_ipv4());
    EXPECT_FALSE(a.undefined());
    EXPECT_EQ(a, IPAddr("127.0.0.1"));
    EXPECT_EQ(a, IPAddr("::ffff:127.0.0.1"));  // the mapped IPv6 text is the same address

    // The undefined address counts as IPv4. Text that cannot be converted gives this same value,
    // so callers detect a failure with undefined().
    IPAddr undef;
    EXPECT_TRUE(undef.undefined());
    EXPECT_TRUE(undef.is_ipv4());
    EXPECT_EQ(undef, IPAddr("not an address"));
    EXPECT_EQ(undef, IPAddr("localhost"));  // names are not resolved here

    IPAddr l6("::1");
    EXPECT_FALSE(l6.is_ipv4());
    EXPECT_EQ(1, l6.bytes[15]);
    // Both end in byte 1, but the IPv4 address carries 0xFF 0xFF in bytes 10 and 11 and ::1 has
    // zeros there.
    EXPECT_NE(l6, v4("0.0.0.1"));
}

// Every edge case of the text forms: the text form parse_endpoint(text) and the view form with a
// default port of 80.
struct EndpointRow {
    const char* text;
    const char* addr;  // expected address text (null: undefined)
    // Port expected from the text form, which can be set even when the address is undefined.
    uint16_t port;
    // Null means undefined here too, but the view form then drops the port as well and returns a
    // default endpoint.
    const char* view_addr;  // view form, default port 80
    uint16_t view_port;
    const char* why;
};

// The split is at the last ':'. For "[::1:443" the host part is "[::1"; dropping its first and
// last characters leaves "::", which is a valid address. For "::1" the host part is ":", which is
// no address, so the text form returns port 1 alone and the view form returns nothing.
const EndpointRow kEndpointRows[] = {
    {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1", 8080, "IPv4 with port"},
    {"[::1]:443", "::1", 443, "::1", 443, "bracketed IPv6"},
    {"::1", nullptr, 1, nullptr, 0, "unbracketed IPv6 splits into host ':' and port 1"},
    {"1.2.3.4:65536", nullptr, 0, nullptr, 0, "port above 65535 fails the split"},
    {"1.2.3.4:", nullptr, 0, nullptr, 0, "empty port fails the split"},
    {"1.2.3.4:x", nullptr, 0, nullptr, 0, "non-digit port fails the split"},
    {"1.2.3.4", nullptr, 0, "1.2.3.4", 80, "no port: the view form takes the default"},
    {"1.2.3.4:80abc", "1.2.3.4", 80, "1.2.3.4", 80, "characters after the port digits are ignored"},
    {"1.2.3.4:65535", "1.2.3.4", 65535, "1.2.3.4", 65535, "largest port"},
    {"1.2.3.4:0", "1.2.3.4", 0, "1.2.3.4", 0, "port 0"},
    {"", nullptr, 0, nullptr, 0, "empty text"},
    {"host.example:80", nullptr, 80, nullptr, 0, "a name is no address; the text form keeps the port"},
    {"[::1:443", "::", 443, "::", 443, "the closing bracket is not checked: the character before ':' goes"},
    {"[::ffff:10.0.0.1]:7", "10.0.0.1", 7, "10.0.0.1", 7, "mapped IPv6 text is IPv4"},
    {"[fe80::1]:99999999999999999999", nullptr, 0, nullptr, 0, "huge port does not wrap"},
};

// gtest picks this up when it prints a parameter; empty text would otherwise be invisible in the
// output.
void PrintTo(const EndpointRow& r, std::ostream* os) { *os << (*r.text ? r.text : "(empty)"); }

class EndpointParse : public ::testing::TestWithParam<EndpointRow> {};

TEST_P(EndpointParse, BothForms) {
    const EndpointRow& r = GetParam();
    EndPoint t = parse_endpoint(r.text);
    EXPECT_EQ(r.addr ? IPAddr(r.addr) : IPAddr(), t.addr) << r.why;
    EXPECT_EQ(r.port, t.port) << r.why;
    // The explicit string_view and the default port select the second overload, which differs from
    // the first when the port is missing or the address is bad.
    EndPoint v = parse_endpoint(std::string_view(r.text), 80);
    EXPECT_EQ(r.view_addr ? IPAddr(r.view_addr) : IPAddr(), v.addr) << r.why;
    EXPECT_EQ(r.view_port, v.port) << r.why;
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointParse, ::testing::ValuesIn(kEndpointRows));

// The longest spelling of an IPv6 address with a dotted IPv4 tail is 45 characters, one more than
// the parser converts.
TEST(EndpointParseTest, HostPartLengthLimit) {
    // 44 characters of host are converted; 45 are not, even when they form a valid address.
    std::string h44 = "0000:0000:0000:0000:0000:ffff:255.255.255.25";
    std::string h45 = "0000:0000:0000:0000:0000:ffff:255.255.255.255";
    ASSERT_EQ(44u, h44.size());
    ASSERT_EQ(45u, h45.size());
    // Shows that the text itself is valid, so the refusal below can only come from its length.
    ASSERT_FALSE(IPAddr(h45.c_str()).undefined()) << "precondition: inet_pton takes it";
    EXPECT_EQ(v4("255.255.255.25"), parse_endpoint(("[" + h44 + "]:5").c_str()).addr);
    EXPECT_EQ(EndPoint(v4("255.255.255.25"), 5), parse_endpoint("[" + h44 + "]:5", 80));
    EndPoint t = parse_endpoint(("[" + h45 + "]:5").c_str());
    EXPECT_TRUE(t.undefined());
    // Same split as in the table: the text form keeps port 5 beside the undefined address, while
    // the view form gives up the whole endpoint.
    EXPECT_EQ(5, t.port);
    EXPECT_EQ(EndPoint(), parse_endpoint("[" + h45 + "]:5", 80));
    // A view is not NUL-terminated: only its own bytes count.
    std::string_view cut("1.2.3.4:81xyz", 10);
    EXPECT_EQ(EndPoint(v4("1.2.3.4"), 81), parse_endpoint(cut, 80));
}

TEST(EndpointTest, KernelAddressConversions) {
    sockaddr_storage ss;
    // Filled with a non-zero pattern so that any byte the conversion leaves untouched is noticed.
    memset(&ss, 0xAB, sizeof(ss));
    // The return value is the address length to hand to the kernel, 16 for sockaddr_in and 28 for
    // sockaddr_in6, not the size of the storage.
    EXPECT_EQ(16u, endpoint_to_sockaddr(EndPoint(v4("10.1.2.3"), 8080), &ss));
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    EXPECT_EQ(AF_INET, in->sin_family);
    EXPECT_EQ(htons(8080), in->sin_port);
    EXPECT_EQ(v4("10.1.2.3").to_v4().s_addr, in->sin_addr.s_addr);
    for (size_t i = sizeof(sockaddr_in); i < sizeof(ss); i++) ASSERT_EQ(0, reinterpret_cast<uint8_t*>(&ss)[i]);
    EXPECT_EQ(EndPoint(v4("10.1.2.3"), 8080), sockaddr_to_endpoint(reinterpret_cast<sockaddr*>(&ss)));

    EXPECT_EQ(28u, endpoint_to_sockaddr(EndPoint(v6("fe80::2"), 443), &ss));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    EXPECT_EQ(AF_INET6, in6->sin6_family);
    EXPECT_EQ(0u, in6->sin6_flowinfo);
    EXPECT_EQ(0u, in6->sin6_scope_id);
    EXPECT_EQ(EndPoint(v6("fe80::2"), 443), sockaddr_to_endpoint(reinterpret_cast<sockaddr*>(&ss)));

    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(EndPoint(), sockaddr_to_endpoint(reinterpret_cast<sockaddr*>(&un)));  // not a failure

    // Two bytes of family plus the 108-byte path. A family without a known length, such as
    // AF_PACKET, gives 0.
    EXPECT_EQ(110u, sockaddr_len_of(AF_UNIX));
    EXPECT_EQ(16u, sockaddr_len_of(AF_INET));
    EXPECT_EQ(28u, sockaddr_len_of(AF_INET6));
    EXPECT_EQ(0u, sockaddr_len_of(AF_PACKET));
}

TEST(EndpointTest, HashAndEqualityCoverAddressAndPort) {
    EndPointHash h;
    EndPoint a(v4("1.2.3.4"), 80), b(v4("1.2.3.4"), 80), c(v4("1.2.3.4"), 81), d(v4("1.2.3.5"), 80);
    EXPECT_EQ(a, b);
    EXPECT_EQ(h(a), h(b));
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    // Hashes may collide in general; this pair pins down that the port takes part in the hash.
    EXPECT_NE(h(a), h(c));
}

TEST(LogOutputTest, AddressesAndEndpoints) {
    // An undefined endpoint prints as the IPv4 wildcard, because the undefined address counts as
    // IPv4.
    EXPECT_EQ("0.0.0.0:0", to_text(EndPoint()));
    EXPECT_EQ("127.0.0.1:8080", to_text(EndPoint(v4("127.0.0.1"), 8080)));
    EXPECT_EQ("[::1]:443", to_text(EndPoint(v6("::1"), 443)));
    EXPECT_EQ("[2001:db8::7]:1", to_text(EndPoint(v6("2001:db8::7"), 1)));

    // The raw in_addr and in6_addr print without a port, while the socket address and the endpoint
    // print with one, in brackets for IPv6. All of them must land on a single log line.
    LogCapture cap;
    in_addr a4 = v4("10.0.0.9").to_v4();
    in6_addr a6 = v6("fd00::5").to_v6();
    sockaddr_storage ss;
    endpoint_to_sockaddr(EndPoint(v6("fd00::6"), 9), &ss);
    LOG_ERROR("a4=", a4, " a6=", a6, " ip=", v4("1.2.3.4"), " sa=", ss, " ep=", EndPoint(v4("5.6.7.8"), 99));
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_TRUE(cap.has("a4=10.0.0.9 a6=fd00::5 ip=1.2.3.4 sa=[fd00::6]:9 ep=5.6.7.8:99")) << cap.lines()[0];
}

TEST(LogOutputTest, IPv6TextNeedsRoomOnTheLine) {
    zelkor::LogLineBuffer b(zelkor::null_log_output);
    // Leaves 40 bytes below CAPACITY. The address is only 11 characters long, yet nothing of it
    // may be appended, so the room check does not go by the actual length of the text.
    std::string filler(zelkor::LogLineBuffer::CAPACITY - 40, 'x');
    b.append(filler.data(), filler.size());
    b << v6("2001:db8::1");
    EXPECT_EQ(filler.size(), size_t(b.end() - b.begin())) << "appended with only 40 bytes left";
}

// ---------------------------------------------------------------------------------------------
// Recorded options

TEST(SockOptBufferTest, ValuesStayBelowTheArea) {
    // The values together may take up to 4095 bytes: 4000 + 95 is accepted, and one byte more is
    // refused with ENOBUFS.
    SockOptBuffer buf;
    std::string big(4000, 'a'), rest(95, 'b');
    ASSERT_EQ(0, buf.put_opt(1, 2, big.data(), socklen_t(big.size())));
    ASSERT_EQ(0, buf.put_opt(1, 3, rest.data(), socklen_t(rest.size())));  // 4095 in all
    EXPECT_EQ(4095u, buf.used());
    {
        LogCapture cap;
        errno = 0;
        char one = 'c';
        EXPECT_EQ(-1, buf.put_opt(1, 4, &one, 1));
        EXPECT_EQ(ENOBUFS, errno);
        EXPECT_TRUE(cap.has("socket option buffer full"));
    }
    EXPECT_EQ(2u, buf.records().size()) << "a refused value leaves the records unchanged";
    EXPECT_EQ(4095u, buf.used());
    char out[4000];
    // In and out: the room in the buffer before the call, the size of the stored value after it.
    socklen_t len = sizeof(out);
    ASSERT_EQ(0, buf.get_opt(1, 2, out, &len));
    EXPECT_EQ(4000u, len);
    EXPECT_EQ(0, memcmp(out, big.data(), 4000));
}

// Putting an option again does not replace the earlier record. A lookup walks the records in the
// order they were put and skips those larger than the caller's buffer.
TEST(SockOptBufferTest, LookupTakesTheFirstThatFits) {
    SockOptBuffer buf;
    int first = 7, second = 9;
    int64_t wide = 11;
    ASSERT_EQ(0, buf.put_opt(SOL_SOCKET, SO_RCVBUF, &wide, sizeof(wide)));
    ASSERT_EQ(0, buf.put_opt(SOL_SOCKET, SO_RCVBUF, &first, sizeof(first)));
    ASSERT_EQ(0, buf.put_opt(SOL_SOCKET, SO_RCVBUF, &second, sizeof(second)));
    int got = 0;
    socklen_t len = sizeof(got);
    ASSERT_EQ(0, buf.get_opt(SOL_SOCKET, SO_RCVBUF, &got, &len));
    EXPECT_EQ(7, got) << "the 8-byte record does not fit a 4-byte buffer; then the first recorded wins";
    EXPECT_EQ(socklen_t(sizeof(int)), len);

    errno = 0;
    // Set again because a successful lookup overwrites it with the size of the value.
    len = sizeof(got);
    EXPECT_EQ(-1, buf.get_opt(SOL_SOCKET, SO_SNDBUF, &got, &len));
    EXPECT_EQ(ENOENT, errno);
}

// Options are applied in recorded order, so the invalid one in the middle separates a setting that
// must take effect from one that must not.
TEST(SockOptBufferTest, ApplyStopsAtTheFirstFailure) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    SockOptBuffer buf;
    int one = 1, size = 65536;
    ASSERT_EQ(0, buf.put_opt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)));
    ASSERT_EQ(0, buf.put_opt(SOL_SOCKET, 0x7fff, &one, sizeof(one)));  // no such option
    ASSERT_EQ(0, buf.put_opt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
    // The default send buffer size depends on the system, so it is read from the socket rather
    // than assumed.
    int before = 0;
    socklen_t len = sizeof(before);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &before, &len);
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(-1, buf.setsockopt(fd));
    EXPECT_EQ(EINVAL, errno);
    // 0x7fff is 32767 in decimal, and SOL_SOCKET is 1 on this platform.
    EXPECT_TRUE(cap.has("Failed to setsockopt [opt.level=1][opt.opt_name=32767][opt.opt_val=")) << cap.lines().at(0);
    int nodelay = 0, after = 0;
    len = sizeof(nodelay);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &after, &len);
    EXPECT_EQ(1, nodelay) << "options before the failure are applied";
    EXPECT_EQ(before, after) << "options after the failure are not";
    ::close(fd);
}

// No connection is made: the client only records options, and getsockopt answers from those
// records.
TEST(SocketClientBaseTest, RecordsOptionsAndHasNothingBelow) {
    std::unique_ptr<ISocketClient> c(new_tcp_socket_client());
    int v = 1, w = 2;
    ASSERT_EQ(0, c->setsockopt(SOL_SOCKET, SO_KEEPALIVE, &v, sizeof(v)));
    ASSERT_EQ(0, c->setsockopt(SOL_SOCKET, SO_KEEPALIVE, &w, sizeof(w)));
    int got = 0;
    socklen_t len = sizeof(got);
    ASSERT_EQ(0, c->getsockopt(SOL_SOCKET, SO_KEEPALIVE, &got, &len));
    EXPECT_EQ(1, got) << "recorded twice: the first record answers";
    errno = 0;
    EXPECT_EQ(nullptr, c->get_underlying(0));
    EXPECT_EQ(ENOSYS, errno);
    // The default timeout is the largest 64-bit value.
    EXPECT_EQ(~uint64_t(0), c->get_timeout());
    c->set_timeout(5);
    EXPECT_EQ(5u, c->get_timeout());
}

TEST(EndpointListTest, CommaSeparated) {
    // This earlier entry must be gone afterwards, since the parser replaces the list rather than
    // adding to it.
    std::vector<EndPoint> list = {EndPoint(v4("9.9.9.9"), 9)};
    EXPECT_EQ(0, parse_endpoint_list("127.0.0.1:81,[::1]:82,10.0.0.1,bogus", list, 80));
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(EndPoint(v4("127.0.0.1"), 81), list[0]);
    EXPECT_EQ(EndPoint(v6("::1"), 82), list[1]);
    EXPECT_EQ(EndPoint(v4("10.0.0.1"), 80), list[2]);
    // A bad item does not fail the call. It keeps its place as a default endpoint, so callers have
    // to check the entries and not just the return value.
    EXPECT_EQ(EndPoint(), list[3]);
    EXPECT_EQ(0, parse_endpoint_list("", list, 80));
    // Empty text counts as one empty item, so the list holds a single default endpoint rather than
    // none.
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(EndPoint(), list[0]);
}

// ---------------------------------------------------------------------------------------------
// Base64

TEST(Base64Test, Rfc4648Vectors) {
    // The lengths 0 to 6 cover the three padding cases: "foob" leaves one byte over and ends in
    // "==", "fooba" leaves two and ends in "=", and "foobar" needs no padding.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& [plain, coded] : vectors) {
        std::string out;
        base64_encode(plain, out);
        EXPECT_EQ(coded, out) << plain;
        // The empty text is only encoded, because the decoder refuses empty input.
        if (*coded) {
            std::string back;
            EXPECT_TRUE(base64_decode(coded, back)) << coded;
            EXPECT_EQ(plain, back);
        }
    }
}

TEST(Base64Test, EveryByteRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back(char(i));
    for (size_t n = 0; n <= all.size(); n += 37) {
        // Adds the last n % 3 bytes of the table to the prefix, which varies the length modulo 3.
        // For n = 74 that is 74 + 2 = 76 bytes, the last two being 0xFE and 0xFF.
        std::string in = all.substr(0, n) + all.substr(256 - n % 3);
        std::string coded, back;
        base64_encode(in, coded);
        // Each started group of three bytes becomes four characters: 38 bytes give 40 / 3 = 13
        // groups and 52 characters.
        EXPECT_EQ((in.size() + 2) / 3 * 4, coded.size());
        if (in.empty()) continue;
        ASSERT_TRUE(base64_decode(coded, back));
        EXPECT_EQ(in, back);
    }
    std::string coded;
    // The 24 bits split into the values 62, 63, 62, 63. The length is passed explicitly to the
    // string constructor.
    base64_encode(std::string("\xfb\xff\xbf", 3), coded);
    EXPECT_EQ("+/+/", coded) << "the two last alphabet characters";
}

TEST(Base64Test, MalformedInputIsRefused) {
    const char* bad[] = {
        "",          // empty
        "Zg=",       // not a multiple of 4
        "Zm9vYm",    // length 6
        "Zg===",     // three '=' (and length 5)
        "Z===",      // three '='
        "====",      // only padding
        "Zm=v",      // '=' inside a group
        "Zm9v\nZg==",  // line break
        "Zm9*",      // outside the alphabet, within the table's range
        "Zm9~",      // above 'z'
        "Zm9 ",      // below '+'
        "Zm,v",      // between '+' and '/'
    };
    for (const char* b : bad) {
        std::string out;
        EXPECT_FALSE(base64_decode(b, out)) << '"' << b << '"';
    }
    std::string out;
    EXPECT_TRUE(base64_decode("AA==", out));
    // Built with a count, because a plain "\0" literal would compare as an empty string.
    EXPECT_EQ(std::string(1, '\0'), out) << "two '=' give one byte";
}

}  // namespace

}  // namespace address_test
