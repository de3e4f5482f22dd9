// Listing pages, reply parsing and directory streams against the fake object store.

#include <dirent.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector/zebfs/list_progress.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace listing_test {

using namespace zebtest;
using FileSystem::ListObjectsCallback;

namespace {

// Runs bucket listings against a fake object store and checks both what goes out in the request
// and what comes back as entries, tokens, errno values and log lines. A test seeds objects or
// installs a canned reply, calls list_objects, do_ls_dir or opendir, then inspects a Collector,
// the token or the request journal. The token is the thread between pages: it goes in by pointer,
// is replaced when a page succeeds, and keeps its old value when a page fails. Faults and journal
// live in the fake and outlast a call, so the loops clear them before each row. The last test
// needs no store and drives the progress guard directly.
struct Listed {
    std::string key;
    uint64_t size;
    time_t mtime;
    bool dir;
};

// Collects entries; `stop_at` (1-based) makes that call return -1.
struct Collector {
    // An entry is recorded before the refusal is decided, so the entry that was refused is in here
    // as well.
    std::vector<Listed> got;
    size_t stop_at = 0;

    // Matches the plain function form of a listing callback: the object arrives as an untyped
    // pointer and the key as a view, which is copied into a string so that it can be looked at
    // after the call. With stop_at = 2 the first call returns 0; the second stores its entry, sees
    // size 2, sets errno to ECANCELED and returns -1. Zero leaves the walk unstopped.
    static int add(void* ctx, std::string_view key, size_t size, time_t mtime, bool dir) {
        auto* c = static_cast<Collector*>(ctx);
        c->got.push_back({std::string(key), size, mtime, dir});
        if (c->stop_at != 0 && c->got.size() == c->stop_at) {
            errno = ECANCELED;
            return -1;
        }
        return 0;
    }
    // The callback carries a bare pointer to this collector, so the collector has to stay in place
    // for as long as the callback is used.
    ListObjectsCallback cb() { return ListObjectsCallback(this, &Collector::add); }
};

class ZebListTest : public ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        // A skip raised in the base SetUp returns from that function only, so it has to be looked
        // for here; otherwise a file system would be made for a test that is not going to run.
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
    }
    // Has the fake create a batch of objects in one control call. It returns void because the
    // ASSERT macros need that, and a failed ASSERT here leaves this helper, not the test that
    // called it.
    void seed_many(const std::string& prefix, int count, int size = 0) {
        ASSERT_NE(std::string::npos, fake->control("{\"op\":\"seed_many\",\"bucket\":\"bkt\",\"prefix\":" +
                                                   zktest::json_quote(prefix) + ",\"count\":" + std::to_string(count) +
                                                   ",\"size\":" + std::to_string(size) + "}")
                                         .find("\"ok\": true"));
    }
    // The query of the only list request in the journal.
    std::string list_query() {
        auto g = requests(journal(), "GET");
        if (g.size() != 1) return "<" + std::to_string(g.size()) + " requests>";
        size_t q = g[0].target.find('?');
        return q == std::string::npos ? "" : g[0].target.substr(q + 1);
    }
};

TEST_F(ZebListTest, QueryOnTheWire) {
    // The expected queries have their parameters in byte order of the names: continuation-token,
    // delimiter, list-type, max-keys, prefix, start-after. Parameters that were not asked for are
    // absent, while an empty prefix still appears as a bare name without "=". As for -1: read as
    // an unsigned 32-bit number it is 4294967295, which the cap then brings down to 1000.
    struct {
        int32_t max_keys;
        std::string prefix;
        bool delimiter;
        std::string token, start_after;
        std::string query;
        const char* why;
    } cases[] = {
        {5000, "", false, "", "", "list-type=2&max-keys=1000&prefix", "above the cap, bare prefix"},
        {-1, "", false, "", "", "list-type=2&max-keys=1000&prefix", "negative is taken unsigned"},
        {0, "", false, "", "", "list-type=2&max-keys=0&prefix", "zero stays"},
        {7, "p", false, "", "", "list-type=2&max-keys=7&prefix=p", "plain"},
        {1000, "a/", true, "k6162", "",
         "continuation-token=k6162&delimiter=%2F&list-type=2&max-keys=1000&prefix=a%2F", "byte order of keys"},
        {1000, "a b/", false, "", "a b/c", "list-type=2&max-keys=1000&prefix=a%20b%2F&start-after=a%20b%2Fc",
         "outside text encoded"},
        {1000, "x", false, "tok&max-keys=1", "", "continuation-token=tok%26max-keys%3D1&list-type=2&max-keys=1000&prefix=x",
         "a token cannot add parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_journal());
        // list_objects takes the token by pointer and may replace it, while the table row is
        // const, so each round works on a copy.
        std::string token = c.token;
        Collector col;
        zktest::LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
        // The result is deliberately left unchecked: some tokens are invented and may be turned
        // down by the fake, and only the query that was sent matters here.
        fs_->list_objects(BUCKET, c.prefix, &token, col.cb(), c.max_keys, c.delimiter, c.start_after);
        EXPECT_EQ(c.query, list_query());
    }
    // do_ls_dir makes the prefix a directory.
    for (const char* p : {"dir", "dir/"}) {
        ASSERT_TRUE(fake->clear_journal());
        std::vector<FileSystem::StatDirEntry> entries;
        ASSERT_EQ(0, FileSystem::do_ls_dir(fs_.get(), BUCKET, p, entries, nullptr, nullptr, 1000, true));
        EXPECT_EQ("delimiter=%2F&list-type=2&max-keys=1000&prefix=dir%2F", list_query());
    }
}

// With 2500 keys and 1000 to a page, the pages hold 1000, 1000 and 500 keys, and the token comes
// back empty after the third.
TEST_F(ZebListTest, PagesCoverEveryKeyOnce) {
    seed_many("many/", 2500, 3);
    std::string token;
    std::vector<std::string> keys;
    int pages = 0;
    do {
        Collector col;
        // The same token variable is input and output: empty for the first page, then whatever the
        // previous page left in it.
        ASSERT_EQ(0, fs_->list_objects(BUCKET, "many/", &token, col.cb(), 1000, false, ""));
        for (auto& e : col.got) {
            keys.push_back(e.key);
            EXPECT_EQ(3u, e.size);
            EXPECT_FALSE(e.dir);
            EXPECT_GT(e.mtime, 1600000000);
        }
        pages++;
        // Ends the loop if the token should never become empty; without it such a failure would
        // hang the test instead of reporting it.
        ASSERT_LE(pages, 3);
    } while (!token.empty());
    EXPECT_EQ(3, pages);
    ASSERT_EQ(2500u, keys.size());
    // The total alone could hide a key delivered twice alongside one that was lost. The set
    // removes duplicates, so 2500 here together with 2500 above means no repeats.
    EXPECT_EQ(2500u, std::set<std::string>(keys.begin(), keys.end()).size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // A start-after key resumes after it.
    Collector col;
    token.clear();
    // Asking for two keys out of the many left after many/01000 keeps the page truncated, which is
    // why a token must come back.
    ASSERT_EQ(0, fs_->list_objects(BUCKET, "many/", &token, col.cb(), 2, false, "many/01000"));
    ASSERT_EQ(2u, col.got.size());
    EXPECT_EQ("many/01001", col.got[0].key);
    EXPECT_FALSE(token.empty());

    // The directory stream of the same prefix walks all pages too.
    std::unique_ptr<zelkor::fs::DIR> d(fs_->opendir("/bkt/many"));
    ASSERT_TRUE(d);
    size_t n = 0;
    while (struct dirent* e = d->readdir()) {
        // The first two entries are "." and "..", which are directories; from the third on they
        // are the seeded objects. That also explains the total of 2502 below.
        if (n >= 2) {
            EXPECT_EQ(DT_REG, e->d_type);
        }
        n++;
    }
    EXPECT_EQ(2502u, n);
}

TEST_F(ZebListTest, EntriesAsTheServiceStoresThem) {
    ASSERT_TRUE(fake->seed(BUCKET, "e/a&b<c>\"d'", "12345"));
    // With the delimiter, this key is folded into the common prefix e/sub/, and the marker e/m/
    // seeded next is folded in the same way. The listing therefore has one object and two
    // prefixes.
    ASSERT_TRUE(fake->seed(BUCKET, "e/sub/x", ""));
    ASSERT_TRUE(fake->seed(BUCKET, "e/m/", ""));
    Collector col;
    std::string token;
    ASSERT_EQ(0, fs_->list_objects(BUCKET, "e/", &token, col.cb(), 1000, true, ""));
    ASSERT_EQ(3u, col.got.size());
    EXPECT_EQ("e/a&b<c>\"d'", col.got[0].key) << "entities are decoded";
    EXPECT_EQ(5u, col.got[0].size);
    EXPECT_FALSE(col.got[0].dir);
    EXPECT_EQ("e/m/", col.got[1].key) << "common prefixes come after the objects";
    EXPECT_EQ("e/sub/", col.got[2].key);
    EXPECT_TRUE(col.got[2].dir);
    // A common prefix carries neither size nor time in the reply, so both are delivered as zero.
    EXPECT_EQ(0u, col.got[2].size);
    EXPECT_EQ(0, col.got[2].mtime);
    EXPECT_EQ("", token) << "the last page";

    // A callback that refuses the second entry stops the walk; the token stays as it was.
    Collector stop;
    stop.stop_at = 2;
    token = "k652f";  // the fake's token for "after e/"
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    // Cleared first so that a value left by an earlier call cannot pass for the one the callback
    // sets. The check after the call shows that the callback's own errno reaches the caller even
    // though an error was logged in between.
    errno = 0;
    EXPECT_EQ(-1, fs_->list_objects(BUCKET, "e/", &token, stop.cb(), 1000, true, ""));
    EXPECT_EQ(ECANCELED, errno);
    // Two and not one, because the collector stores the refused entry before it returns -1.
    EXPECT_EQ(2u, stop.got.size());
    EXPECT_EQ("k652f", token);
    EXPECT_TRUE(log.has("failed to do callback"));

    // A null callback still parses.
    token.clear();
    // The default-constructed callback stands for a caller that wants the page checked and the
    // token moved on but no entries.
    ASSERT_EQ(0, fs_->list_objects(BUCKET, "e/", &token, ListObjectsCallback(), 1000, true, ""));
}

// Replies that are not a whole, well-formed page fail the call with an ERROR line; nothing is
// taken for a shorter page.
TEST_F(ZebListTest, MalformedRepliesFailThePage) {
    // A valid entry placed ahead of the damage in some rows, so that a parser which stops at the
    // first problem and keeps what it has would be noticed.
    const std::string ok_entry = "<Contents><Key>k</Key><Size>1</Size></Contents>";
    // The rule is a fragment of the fake's JSON, so quotes are escaped once for C++ and the NUL is
    // written as a JSON escape that becomes a real zero byte in the body. The size row announces
    // 16777217 bytes, one more than 16 * 1024 * 1024, over a four-byte body: the announced length
    // alone is enough for refusal, and with EINVAL, not the EBADMSG of a bad document.
    struct {
        const char* why;
        std::string rule;
        int err;
        const char* log;
    } cases[] = {
        {"over 16 MiB", "\"body\": \"<a/>\", \"headers\": {\"Content-Length\": \"16777217\"}", EINVAL,
         "xml length limit excceed"},
        {"body shorter than announced", "\"body\": \"<ListBucketResult></ListBucketResult>\", \"length_delta\": 10", EIO,
         "body read error"},
        {"empty body", "\"body\": \"\"", EBADMSG, "failed to parse xml"},
        {"not XML", "\"body\": \"hello\"", EBADMSG, "failed to parse xml"},
        {"cut off", "\"body\": \"<ListBucketResult>" + ok_entry + "<Contents><Key>\"", EBADMSG, "failed to parse xml"},
        {"text after the root", "\"body\": \"<ListBucketResult></ListBucketResult>junk\"", EBADMSG,
         "failed to parse xml"},
        {"second root element", "\"body\": \"<ListBucketResult></ListBucketResult><X></X>\"", EBADMSG,
         "more than one root element"},
        {"a NUL", "\"body\": \"<ListBucketResult><Contents><Key>a\\u0000b</Key><Size>1</Size></Contents></ListBucketResult>\"",
         EBADMSG, "NUL"},
        {"Contents without Key", "\"body\": \"<ListBucketResult>" + ok_entry + "<Contents><Size>1</Size></Contents></ListBucketResult>\"",
         EBADMSG, "unexpected response"},
        {"Contents without Size", "\"body\": \"<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>\"",
         EBADMSG, "unexpected response"},
        {"CommonPrefixes without Prefix",
         "\"body\": \"<ListBucketResult><CommonPrefixes></CommonPrefixes></ListBucketResult>\"", EBADMSG,
         "unexpected response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The rule below is added with times -1 and so stays in force; without clearing, the
        // previous row's reply could answer this row.
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 200, \"times\": -1, " + c.rule), 0);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::string token = "t0";
        Collector col;
        errno = 0;
        EXPECT_EQ(-1, fs_->list_objects(BUCKET, "", &token, col.cb(), 1000, false, ""));
        // A body cut short by the peer's close reads as its reset or as an early end.
        auto err_ok = [&](int e) { return e == c.err || (c.err == EIO && e == ECONNRESET); };
        EXPECT_TRUE(err_ok(errno)) << strerror(errno);
        // A failed page must not touch the token, so the caller still holds the position it asked
        // for.
        EXPECT_EQ("t0", token);
        EXPECT_TRUE(log.has(c.log)) << log.all();
        // The same for a directory listing, and opendir fails whole.
        std::vector<FileSystem::StatDirEntry> entries;
        errno = 0;
        EXPECT_EQ(-1, FileSystem::do_ls_dir(fs_.get(), BUCKET, "", entries, nullptr, nullptr, 1000, true));
        EXPECT_TRUE(err_ok(errno)) << strerror(errno);
        errno = 0;
        // No stream is returned at all: a partly filled directory would look complete to whoever
        // reads it.
        EXPECT_EQ(nullptr, fs_->opendir("/bkt/x"));
        EXPECT_TRUE(err_ok(errno)) << strerror(errno);
        EXPECT_TRUE(log.has("opendir failed"));
    }
}

// A page is taken only when it answers what was asked: a listing (ListBucketResult), no more
// entries than max-keys (common prefixes count), keys inside the prefix, none empty or holding a
// NUL, ascending, every Size a decimal number from 0 to 2^63 - 1 (one that was no
// number read as 0, and the empty object it seemed was dropped from a listing reported complete)
// and a token whenever it says it is truncated (a reply of another kind, or a truncated page
// without its token, taken as the last page, ended the listing short, reported as complete).
// Otherwise the
// page fails with EBADMSG before any of its entries is delivered, in a listing and in a directory
// listing alike.
TEST_F(ZebListTest, PagesThatDoNotAnswerTheRequestAreRefused) {
    auto entry = [](const std::string& k) { return "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>"; };
    auto prefix = [](const std::string& p) { return "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>"; };
    // Takes the size as text, so rows can put something there that is not a number.
    auto sized = [](const std::string& k, const std::string& size) {
        return "<Contents><Key>" + k + "</Key><Size>" + size + "</Size></Contents>";
    };
    std::string over_the_cap;
    // Counting from 10000 gives d/10000 to d/11000, names of equal length whose byte order is
    // their numeric order. The page then breaks one rule only, its count; plain numbers would put
    // d/10 before d/9 and fail on order instead.
    for (int i = 0; i < 1001; i++) over_the_cap += entry("d/" + std::to_string(10000 + i));
    // Rows are built to break a single rule, so the logged reason can be matched. The 5000 row
    // shows that entries are counted against the capped 1000, not the number passed in. In the row
    // on bytes above 0x7F the accented letter starts with 0xC3 in UTF-8 and "z" is 0x7A, so "z"
    // second is a step back; comparing as signed char would call it ascending. The large sizes
    // catch wrapping: in 64 bits, 2^64 becomes 0 and 2^64 + 5 becomes 5, both of which look
    // plausible.
    struct {
        const char* why;
        std::string page;
        uint32_t max_keys;
        const char* log;
        // Defaults to false so that only the rows replacing the root element have to mention it.
        bool whole = false;  // the page is the whole reply, not the inside of a ListBucketResult
    } cases[] = {
        {"more keys than max-keys", entry("d/a") + entry("d/b") + entry("d/c"), 2, "more entries than asked for"},
        {"more keys than the cap of 1000", over_the_cap, 5000, "more entries than asked for"},
        {"common prefixes count toward max-keys", entry("d/a") + prefix("d/b/") + prefix("d/c/"), 2,
         "more entries than asked for"},
        {"a key outside the prefix", entry("d/a") + entry("e/b"), 1000, "outside the prefix"},
        {"a common prefix outside the prefix", prefix("c/"), 1000, "outside the prefix"},
        {"an empty key", entry("d/a") + entry(""), 1000, "an empty key"},
        {"a key element without text", "<Contents><Key/><Size>1</Size></Contents>", 1000, "an empty key"},
        {"a NUL by character reference", entry("d/a&#0;b"), 1000, "a key holding a NUL byte"},
        {"a NUL by hexadecimal reference", entry("d/a") + entry("d/b&#x0;"), 1000, "a key holding a NUL byte"},
        {"a common prefix holding a NUL", prefix("d/&#0;/"), 1000, "a key holding a NUL byte"},
        {"keys out of order", entry("d/b") + entry("d/a"), 1000, "out of order"},
        {"a key twice", entry("d/a") + entry("d/a"), 1000, "out of order"},
        {"bytes above 0x7F sort after ASCII", entry("d/\u00e9") + entry("d/z"), 1000, "out of order"},
        {"common prefixes out of order", prefix("d/b/") + prefix("d/a/"), 1000, "out of order"},
        {"an empty Size", entry("d/a") + sized("d/b", ""), 1000, "a Size that is no number"},
        {"an empty Size element", entry("d/a") + "<Contents><Key>d/b</Key><Size/></Contents>", 1000,
         "a Size that is no number"},
        {"a Size without a digit", sized("d/a", "abc"), 1000, "a Size that is no number"},
        {"a Size with bytes after its digits", entry("d/a") + sized("d/b", "5abc"), 1000, "a Size that is no number"},
        {"a Size of 2^63", sized("d/a", "9223372036854775808"), 1000, "a Size that is no number"},
        {"a Size of 2^64", sized("d/a", "18446744073709551616"), 1000, "a Size that is no number"},
        {"a Size of 2^64 + 5", sized("d/a", "18446744073709551621"), 1000, "a Size that is no number"},
        {"a Size with two signs", sized("d/a", "+-5"), 1000, "a Size that is no number"},
        {"a negative Size (its minus would be taken for an errno)", sized("d/a", "-2"), 1000,
         "a Size that is no number"},
        {"a Size with a blank inside", sized("d/a", "1 5"), 1000, "a Size that is no number"},
        {"truncated without a token", entry("d/a") + "<IsTruncated>true</IsTruncated>", 1000,
         "truncated without a continuation token"},
        {"truncated with an empty token", "<IsTruncated>true</IsTruncated><NextContinuationToken/>" + entry("d/a"), 1000,
         "truncated without a continuation token"},
        {"an error document sent with 200", "<Error><Code>AccessDenied</Code></Error>", 1000, "the reply is no listing",
         true},
        {"another service's answer", "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", 1000,
         "the reply is no listing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        std::string body = c.whole ? c.page : "<ListBucketResult>" + c.page + "</ListBucketResult>";
        ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 200, \"times\": -1, \"body\": " +
                                  zktest::json_quote(body)),
                  0);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::string token = "t0";
        Collector col;
        errno = 0;
        EXPECT_EQ(-1, fs_->list_objects(BUCKET, "d/", &token, col.cb(), int32_t(c.max_keys), false, ""));
        EXPECT_EQ(EBADMSG, errno) << strerror(errno);
        // Several rows start with a valid d/a. It must not arrive either, which means the whole
        // page is checked before the first callback.
        EXPECT_TRUE(col.got.empty()) << "delivered before the page was checked: " << col.got.size();
        EXPECT_EQ("t0", token);
        EXPECT_TRUE(log.has(c.log)) << log.all();
        std::vector<FileSystem::StatDirEntry> entries;
        errno = 0;
        // Given "d", do_ls_dir asks for the prefix "d/", the same one as the call above, so the
        // same page is judged by the same prefix.
        EXPECT_EQ(-1, FileSystem::do_ls_dir(fs_.get(), BUCKET, "d", entries, nullptr, nullptr, c.max_keys, true));
        EXPECT_EQ(EBADMSG, errno) << strerror(errno);
        EXPECT_TRUE(entries.empty());
    }
    // The same page under a prefix it answers, in order and within max-keys, is taken whole.
    ASSERT_TRUE(fake->clear_faults());
    // Three objects and two prefixes make exactly the five asked for, so the limit itself is
    // allowed. The prefix d/a/ follows the object d/z although it sorts before it: objects and
    // common prefixes are each ordered among themselves, not across the two groups.
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 200, \"body\": " +
                              zktest::json_quote("<ListBucketResult>" + entry("d/a") + entry("d/b") + entry("d/z") +
                                                 prefix("d/a/") + prefix("d/y/") + "</ListBucketResult>")),
              0);
    Collector col;
    std::string token;
    EXPECT_EQ(0, fs_->list_objects(BUCKET, "d/", &token, col.cb(), 5, true, ""));
    EXPECT_EQ(5u, col.got.size());
    // A request for no keys has nothing to continue: its empty page may say it is truncated.
    ASSERT_TRUE(fake->clear_faults());
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 200, \"body\": " +
                              zktest::json_quote("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>")),
              0);
    token = "t0";
    EXPECT_EQ(0, fs_->list_objects(BUCKET, "d/", &token, col.cb(), 0, false, ""));
    // The token is emptied, not left at "t0", so a caller looping until it is empty stops here.
    EXPECT_EQ("", token);
}

TEST_F(ZebListTest, ReplyFormFields) {
    // Uses the list_objects overload that takes the reply text itself, so no request is made. The
    // token starts as "x" to show that a reply without one empties it. If nothing was delivered, a
    // zeroed Listed is returned in place of reading the first element of an empty vector.
    auto one = [&](const std::string& contents) {
        Collector col;
        std::string next = "x";
        int rc = fs_->list_objects("<ListBucketResult><Contents>" + contents + "</Contents></ListBucketResult>", col.cb(),
                                   &next);
        EXPECT_EQ(0, rc);
        EXPECT_EQ("", next);
        return col.got.empty() ? Listed{} : col.got[0];
    };
    // The forms that are accepted: blanks around the number, one sign, leading zeros, and minus
    // zero. The top value is 2^63 - 1, the largest that fits a signed 64-bit size.
    struct {
        const char* size;
        uint64_t want;
    } sizes[] = {{"12", 12},
                 {"-0", 0},
                 {"007", 7},
                 {" 5", 5},
                 {"+5", 5},
                 {"\n\t5 \r\n", 5},
                 {"9223372036854775807", uint64_t(INT64_MAX)}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.size);
        EXPECT_EQ(s.want, one(std::string("<Key>a/b/</Key><Size>") + s.size + "</Size>").size);
    }
    // A Size that is no such number refuses the reply too: read as its leading digits or 0, it
    // handed out a size the service never gave.
    for (const char* size : {"12abc", "", "abc", "18446744073709551615", "-5", "-9223372036854775808"}) {
        SCOPED_TRACE(size);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        Collector col;
        std::string next = "x";
        errno = 0;
        EXPECT_EQ(-1, fs_->list_objects(std::string("<ListBucketResult><Contents><Key>a</Key><Size>1</Size></Contents>"
                                                    "<Contents><Key>b</Key><Size>") +
                                            size + "</Size></Contents></ListBucketResult>",
                                        col.cb(), &next));
        EXPECT_EQ(EBADMSG, errno);
        // The first entry in the reply is valid, yet it is held back because the second is not.
        EXPECT_TRUE(col.got.empty());
        EXPECT_EQ("x", next);
        EXPECT_TRUE(log.has("a Size that is no number")) << log.all();
    }
    // An object listed under Contents can be a directory too: here a key ending in "/" with size
    // 0, without any CommonPrefixes element.
    EXPECT_TRUE(one("<Key>a/b/</Key><Size>0</Size>").dir);
    // The row with +08:00 gives the same seconds as the one with Z, so the offset is accepted but
    // not applied. A fraction other than .000 is an invalid format, and the form without a
    // fraction has 20 characters against the usual 24, hence the invalid length. In both cases the
    // entry is still delivered, with time 0 and a warning.
    struct {
        const char* text;
        time_t want;
        const char* warn;
    } times[] = {
        {"2024-05-06T07:08:09.000Z", 1714979289, nullptr},
        {"2024-05-06T07:08:09.000+08:00", 1714979289, nullptr},
        {"2024-05-06T07:08:09.123Z", 0, "ignore lastmodified time (invalid format): 2024-05-06T07:08:09.123Z"},
        {"2024-05-06T07:08:09Z", 0, "ignore lastmodified time (invalid length): 2024-05-06T07:08:09Z"},
    };
    for (const auto& t : times) {
        SCOPED_TRACE(t.text);
        zktest::LogCapture log(zelkor::LOG_LEVEL_WARN);
        EXPECT_EQ(t.want, one(std::string("<Key>k</Key><Size>1</Size><LastModified>") + t.text + "</LastModified>").mtime);
        if (t.warn) {
            EXPECT_TRUE(log.has(t.warn)) << log.all();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.all();
        }
    }
    // The usual form is read without strptime: the same seconds as strptime and timegm give.
    for (const char* t : {"1970-01-01T00:00:00.000Z", "1969-12-31T23:59:59.000Z", "2000-02-29T12:00:00.000Z",
                          "2100-03-01T00:00:00.000Z", "2024-02-31T23:59:60.000Z", "0001-01-01T00:00:00.000Z",
                          "9999-12-31T23:59:59.000Z", "2024-13-01T00:00:00.000Z", "2024-00-10T00:00:00.000Z",
                          "2024-01-01T24:00:00.000Z", "2024-1-01T00:00:00.000Z "}) {
        SCOPED_TRACE(t);
        // Zeroed for each row, because strptime fills in only the fields its format names and
        // timegm reads others as well.
        struct tm tm = {};
        time_t want = strptime(t, "%Y-%m-%dT%H:%M:%S.000%Z", &tm) ? timegm(&tm) : 0;
        zktest::LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
        EXPECT_EQ(want, FileSystem::get_list_lastmodified(t));
    }
    zktest::LogCapture log(zelkor::LOG_LEVEL_WARN);
    // Without LastModified the time is treated as an empty text: the entry is kept with time 0,
    // and the warning ends right after its colon.
    EXPECT_EQ(0, one("<Key>k</Key><Size>1</Size>").mtime);
    EXPECT_TRUE(log.has("ignore lastmodified time (invalid length): ")) << log.all();

    // A reply without ListBucketResult is no listing: refused, not taken for an empty last page.
    Collector col;
    std::string next = "x";
    errno = 0;
    EXPECT_EQ(-1, fs_->list_objects("<Other></Other>", col.cb(), &next)) << log.all();
    EXPECT_EQ(EBADMSG, errno);
    EXPECT_TRUE(col.got.empty());
    EXPECT_EQ("x", next);
}

TEST_F(ZebListTest, DirectoryStream) {
    // On Linux d_name has 256 bytes including the closing NUL. A name of 255 therefore just fits,
    // and this one of 300 has to be cut to its first 255 bytes.
    const std::string long_name(300, 'n');
    const std::string name255(255, 'm');
    ASSERT_TRUE(fake->seed(BUCKET, "d/", ""));  // the directory's own marker: not an entry
    ASSERT_TRUE(fake->seed(BUCKET, "d/a", "xyz"));
    ASSERT_TRUE(fake->seed(BUCKET, "d/" + name255, "1"));
    ASSERT_TRUE(fake->seed(BUCKET, "d/" + long_name, "12"));
    ASSERT_TRUE(fake->seed(BUCKET, "d/sub/x", ""));
    ASSERT_TRUE(fake->seed(BUCKET, "d/sub/y/z", ""));
    ASSERT_TRUE(fake->seed(BUCKET, "other", ""));

    std::unique_ptr<zelkor::fs::DIR> d(fs_->opendir("/bkt/d"));
    ASSERT_TRUE(d);
    // The dirent has no room for size, times or link count, so the test looks at the stream's own
    // entry list, whose indexes match the reading order.
    auto* sd = static_cast<FileSystem::StatDir*>(d.get());
    struct Want {
        std::string name;
        unsigned char type;
        int64_t size;
    };
    // "sub" appears once although two keys lie below it, "other" is outside the prefix, and the
    // two dot entries come first even though the service does not list them.
    std::vector<Want> want = {{".", DT_DIR, 0},     {"..", DT_DIR, 0}, {"a", DT_REG, 3}, {name255, DT_REG, 1},
                              {long_name.substr(0, 255), DT_REG, 2}, {"sub", DT_DIR, 0}};
    ASSERT_EQ(want.size(), sd->entries().size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        struct dirent* e = d->readdir();
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(want[i].name, e->d_name);
        EXPECT_EQ(want[i].type, e->d_type);
        EXPECT_EQ(0u, e->d_ino);
        EXPECT_EQ(want[i].size, sd->entries()[i].size);
        EXPECT_EQ(1u, sd->entries()[i].nlink);
    }
    EXPECT_GT(sd->entries()[2].mtime, 1600000000);
    EXPECT_EQ(sd->entries()[2].mtime, sd->entries()[2].atime);
    // A nonzero value is planted so that the 0 found afterwards proves that get() cleared it. That
    // is how the end of a directory is told apart from an error, since both return null.
    errno = 5;
    EXPECT_EQ(nullptr, d->get());
    EXPECT_EQ(0, errno);
    EXPECT_EQ(long(want.size()), d->telldir());
    // Positions outside the list are accepted by seekdir and then behave like the end: null with
    // errno 0.
    d->seekdir(-1);
    errno = 5;
    EXPECT_EQ(nullptr, d->get());
    EXPECT_EQ(0, errno);
    d->seekdir(0);
    // get() looks at the current entry without moving on, which is why the second call still sees
    // "."; readdir is the one that advances.
    ASSERT_NE(nullptr, d->get());
    EXPECT_STREQ(".", d->get()->d_name);
    d->seekdir(2);
    EXPECT_STREQ("a", d->get()->d_name);
    // Returns 1 because, after stepping from index 2 to 3, there is still an entry to stand on.
    EXPECT_EQ(1, d->next());
    d->rewinddir();
    EXPECT_EQ(0, d->telldir());
    EXPECT_EQ(0, d->closedir());

    auto j = requests(journal(), "GET");
    // One request in total: opendir loads the listing, and the reading, seeking and rewinding
    // above are served from memory.
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("/?delimiter=%2F&list-type=2&max-keys=1000&prefix=d%2F", j[0].target);

    // The bucket root, and a file system of one bucket whose paths are keys.
    std::unique_ptr<zelkor::fs::DIR> root(fs_->opendir("/bkt"));
    ASSERT_TRUE(root);
    // Only names this test seeded are checked, along with the absence of duplicates, which emplace
    // reports by returning false. Looking up a missing name inserts 0, which matches neither
    // DT_DIR nor DT_REG, so the check fails cleanly.
    std::map<std::string, int> types;  // other tests of the suite share the bucket
    while (struct dirent* e = root->readdir()) EXPECT_TRUE(types.emplace(e->d_name, e->d_type).second) << e->d_name;
    EXPECT_EQ(DT_DIR, types["."]);
    EXPECT_EQ(DT_DIR, types["d"]);
    EXPECT_EQ(DT_REG, types["other"]);
    std::set<std::string> names;
    ZebFSOptions o;
    o.region = "r1";
    // This file system is bound to "bkt", so its path begins with the key; the bucket is not named
    // in "/d/sub" below.
    std::unique_ptr<FileSystem::ZebFSV2> one(new_bucket_zebfs_v2(endpoint().c_str(), "bkt", provider_.get(), o));
    ASSERT_TRUE(one);
    std::unique_ptr<zelkor::fs::DIR> sub(one->opendir("/d/sub"));
    ASSERT_TRUE(sub);
    names.clear();
    while (struct dirent* e = sub->readdir()) names.insert(e->d_name);
    EXPECT_EQ((std::set<std::string>{".", "..", "x", "y"}), names);

    // do_ls_dir reports the marker; without a delimiter nested names keep their "/".
    std::vector<FileSystem::StatDirEntry> entries;
    bool exists = false;
    std::string token;
    ASSERT_EQ(0, FileSystem::do_ls_dir(fs_.get(), BUCKET, "d/sub", entries, &exists, &token, 1000, false));
    // Nothing was seeded under the key d/sub/ itself. The flag reports such a marker object, not
    // whether there are keys below the prefix, and two are found here.
    EXPECT_FALSE(exists);
    ASSERT_EQ(2u, entries.size()) << (entries.empty() ? "" : entries[0].dirent.d_name);
    EXPECT_STREQ("x", entries[0].dirent.d_name);
    EXPECT_STREQ("y/z", entries[1].dirent.d_name);
    entries.clear();
    // With room for one key the page holds just the marker d/, the first key under the prefix. It
    // sets the flag and is not turned into an entry, so success with an empty list is the right
    // outcome.
    ASSERT_EQ(0, FileSystem::do_ls_dir(fs_.get(), BUCKET, "d", entries, &exists, nullptr, 1, true));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(entries.empty());

    errno = 0;
    // The root path names no bucket, so there is nothing to list.
    EXPECT_EQ(nullptr, fs_->opendir("/"));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(ZebListTest, TokenThatDoesNotAdvanceEndsOpendir) {
    // The fake repeats this page for each request, whatever token it is sent. The first reply is
    // acceptable; the second brings the same key and the same token, and opendir gives up after
    // those two requests instead of looping forever.
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 200, \"times\": -1, \"body\": "
                              "\"<ListBucketResult><Contents><Key>d/a</Key><Size>1</Size></Contents>"
                              "<NextContinuationToken>same</NextContinuationToken></ListBucketResult>\""),
              0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(nullptr, fs_->opendir("/bkt/d"));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(2u, requests(journal(), "GET").size());
}

}  // namespace

// The progress guard every listing shares, page by page: keys must advance, a token must differ
// from the one before it, and a page under a token must deliver something, with a few empty pages
// in a row let through. Each row is a listing; the page at which it must fail (or none).
TEST(ListProgressTest, PagesThatDoNotMoveTheListingOnFailIt) {
    struct Page {
        std::vector<std::string> keys;
        std::string token;
    };
    const int tolerated = FileSystem::ListProgress::EMPTY_PAGES_TOLERATED;
    std::vector<Page> empties(size_t(tolerated), Page{{}, ""});
    // Each empty page gets its own token, so that only the run of empty pages can trip the guard
    // and not a repeated token.
    for (int i = 0; i < tolerated; i++) empties[size_t(i)].token = "e" + std::to_string(i);
    // Takes the first list by value, so joining leaves the shared list of empty pages unchanged
    // for the next row.
    auto with = [](std::vector<Page> a, const std::vector<Page>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* why;
        std::vector<Page> pages;
        // Counted from 0. With one page of keys, then the tolerated empty pages at 1 to tolerated,
        // the surplus page stands at tolerated + 1; without the leading page it stands at
        // tolerated.
        int fails_at;  // -1: the listing ends well
    } cases[] = {
        {"keys ascending under fresh tokens", {{{"a", "b"}, "t1"}, {{"c"}, "t2"}, {{"d"}, ""}}, -1},
        {"an empty last page", {{{"a"}, "t1"}, {{}, ""}}, -1},
        {"the tolerated empty pages, then keys", with(with({{{"a"}, "t1"}}, empties), {{{"b"}, ""}}), -1},
        {"each run of empty pages counts from zero",
         with(with(with(empties, {{{"a"}, "t1"}}), empties), {{{"b"}, ""}}), -1},
        {"one empty page more than tolerated", with(with({{{"a"}, "t1"}}, empties), {{{}, "one-more"}}),
         tolerated + 1},
        {"empty pages from the start", with(empties, {{{}, "one-more"}}), tolerated},
        {"the same token again", {{{"a"}, "t1"}, {{"b"}, "t1"}}, 1},
        {"the same token on empty pages", {{{}, "t1"}, {{}, "t1"}}, 1},
        {"a page that starts at the last key", {{{"a", "b"}, "t1"}, {{"b", "c"}, "t2"}}, 1},
        {"a page that goes back", {{{"m"}, "t1"}, {{"c"}, "t2"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        // A new guard for each row, because it remembers the last key, the last token and the run
        // of empty pages. The callback and next_token must belong to the same guard, or the token
        // step would not know what the page delivered.
        FileSystem::ListProgress progress;
        Collector got;
        ListObjectsCallback cb = progress.wrap(got.cb());
        int failed = -1;
        for (size_t i = 0; i < c.pages.size() && failed < 0; i++) {
            int rc = 0;
            for (const std::string& k : c.pages[i].keys) {
                if ((rc = cb(k, 1, 0, false)) < 0) break;
            }
            // Asked only after the page's keys have passed, since whether a page delivered
            // something decides if it counts as empty. A refused key already fails the page, so
            // its token is not looked at.
            if (rc == 0) rc = progress.next_token(c.pages[i].token);
            if (rc < 0) {
                failed = int(i);
                EXPECT_EQ(EIO, errno);
                EXPECT_TRUE(log.has("the listing does not advance")) << log.all();
            }
        }
        EXPECT_EQ(c.fails_at, failed);
    }
}

}  // namespace listing_test
