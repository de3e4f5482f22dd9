// Name operations against the fake object store: unlink, rename (objects and directories), mkdir
// and rmdir with batch deletes. After each operation the fake's own state says which objects
// were touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/zebfs/list_progress.h"
#include "runtime/net/utils.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace namespace_test {

using namespace zebtest;

namespace {

std::string content_md5(std::string_view body) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), md, &n, EVP_md5(), nullptr);
    std::string out;
    zelkor::net::base64_encode(std::string_view(reinterpret_cast<char*>(md), n), out);
    return out;
}

std::vector<std::string> calls(const std::vector<zktest::JournalEntry>& j) {
    std::vector<std::string> out;
    for (const auto& e : j) out.push_back(e.method + " " + e.target);
    return out;
}

std::string delete_body(const std::vector<std::string>& keys) {
    std::string b = "<Delete><Quiet>true</Quiet>";
    for (const auto& k : keys) b += "<Object><Key>" + k + "</Key></Object>";
    return b + "</Delete>";
}

class ZebNamespaceTest : public ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
        // The fake serves the whole suite: every case starts from an empty bucket.
        clear_bucket();
        ASSERT_TRUE(fake->clear_journal());
    }
    void seed(const std::vector<std::string>& keys) {
        for (const auto& k : keys) ASSERT_TRUE(fake->seed(BUCKET, k, "data of " + k)) << fake->error();
    }
    std::vector<std::string> keys() { return fake->keys(BUCKET); }
    void clear_bucket() {
        for (const auto& k : keys()) fake->remove(BUCKET, k);
    }
};

TEST_F(ZebNamespaceTest, RenameOfAnObjectCopiesThenDeletes) {
    seed({"old", "other"});
    ASSERT_EQ(0, fs_->rename(obj_path("old").c_str(), obj_path("new").c_str()));
    auto j = journal();
    EXPECT_EQ((std::vector<std::string>{"HEAD /old?objectMeta", "PUT /new", "DELETE /old"}), calls(j));
    ASSERT_EQ(3u, j.size());
    EXPECT_EQ("/bkt/old", j[1].header("x-zeb-copy-source"));
    EXPECT_EQ(200, j[1].status) << "x-zeb-copy-source is signed and accepted";
    EXPECT_EQ((std::vector<std::string>{"new", "other"}), keys());
    std::string d;
    ASSERT_TRUE(fake->dump(BUCKET, "new", &d));
    EXPECT_EQ("data of old", d);

    // A failed copy deletes nothing.
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"status\": 403"), 0);
    errno = 0;
    EXPECT_EQ(-1, fs_->rename(obj_path("new").c_str(), obj_path("newer").c_str()));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ((std::vector<std::string>{"new", "other"}), keys());
}

// A copy carries its source's key in a header beside the destination's target. A key too long
// for both to fit in the request head fails the rename before anything is sent: a PUT without
// its copy source is an upload of nothing, and the rename would go on to delete its source.
TEST_F(ZebNamespaceTest, RenameOfAKeyTooLongForTheCopySourceSendsNoCopy) {
    const std::string fits(3000, 'f'), too_long(9000, 'x');
    seed({fits, too_long});
    ASSERT_EQ(0, fs_->rename(obj_path(fits).c_str(), obj_path(fits + "2").c_str()));
    EXPECT_EQ((std::vector<std::string>{fits + "2", too_long}), keys());

    ASSERT_TRUE(fake->clear_journal());
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, fs_->rename(obj_path(too_long).c_str(), obj_path(too_long + "2").c_str()));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_TRUE(log.has("copy source does not fit the request head")) << log.all();
    for (const auto& e : journal()) EXPECT_EQ("HEAD", e.method) << "only the stat goes out";
    EXPECT_EQ((std::vector<std::string>{fits + "2", too_long}), keys());
    std::string d;
    ASSERT_TRUE(fake->dump(BUCKET, too_long, &d));
    EXPECT_EQ("data of " + too_long, d);
}

TEST_F(ZebNamespaceTest, RenameOfADirectoryMovesEveryKeyThenDeletesInABatch) {
    seed({"dir/", "dir/sub/y", "dir/x", "dirt", "keep/z"});
    ASSERT_EQ(0, fs_->rename(obj_path("dir").c_str(), obj_path("new").c_str()));
    auto j = journal();
    std::vector<std::string> c = calls(j);
    // stat: HEAD (no such object), a one-key listing; then the walk's listing.
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ("HEAD /dir?objectMeta", c[0]);
    c.erase(c.begin(), c.begin() + 3);
    EXPECT_EQ((std::vector<std::string>{"PUT /new/sub/y", "DELETE /dir/sub/y", "PUT /new/x", "DELETE /dir/x", "PUT /new/",
                                        "DELETE /dir/", "POST /?delete"}),
              c)
        << "each entry copied then deleted, the marker last, then one batch delete";
    const auto& batch = j.back();
    std::string want = delete_body({"dir/sub/y", "dir/x", "dir/"});
    ASSERT_TRUE(batch.body_kept);
    EXPECT_EQ(want, batch.body);
    EXPECT_EQ(content_md5(want), batch.header("Content-MD5"));
    EXPECT_EQ(std::to_string(want.size()), batch.header("Content-Length"));
    EXPECT_EQ(200, batch.status);
    EXPECT_EQ("/bkt/dir/sub/y", j[3].header("x-zeb-copy-source"));
    EXPECT_EQ((std::vector<std::string>{"dirt", "keep/z", "new/", "new/sub/y", "new/x"}), keys());

    // A failed copy in the middle: earlier entries moved, this and later ones untouched.
    clear_bucket();
    seed({"d/a", "d/b", "d/c"});
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"key\": \"e/b\", \"status\": 500, \"times\": -1"), 0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, fs_->rename(obj_path("d").c_str(), obj_path("e").c_str()));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(log.has("rename file b failed")) << log.all();
    EXPECT_EQ((std::vector<std::string>{"d/b", "d/c", "e/a"}), keys());
}

// A directory rename whose copy of an entry is answered 200 with an error document: that entry
// keeps its source, as after a refused copy, whatever else the document holds that the document
// reader refuses. Taken as success, the entry's source was deleted with nothing copied.
TEST_F(ZebNamespaceTest, RenameOfADirectoryStopsAtACopyAnsweredWithAnErrorDocument) {
    const std::string error = "<Error><Code>InternalError</Code><Message>size > limit</Message></Error>";
    const struct {
        const char* why;
        std::string body;
    } documents[] = {
        {"a bare > in the message", error},
        {"a namespace prefix on the root", "<z:Error xmlns:z=\"u\"><z:Code>InternalError</z:Code></z:Error>"},
        {"a comment after the root", error + "<!-- node 7 -->"},
        {"70,000 blanks first", std::string(70000, ' ') + error},
    };
    for (const auto& d : documents) {
        // As one body, chunked, and ended by the connection's close.
        for (std::string shape : {"", ", \"chunked\": true, \"chunk_size\": 5", ", \"close_delimited\": true"}) {
            SCOPED_TRACE(std::string(d.why) + shape);
            clear_bucket();
            ASSERT_TRUE(fake->clear_faults());
            seed({"d/a", "d/b", "d/c"});
            ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"key\": \"e/b\", \"status\": 200, \"times\": -1, \"body\": " +
                                      zktest::json_quote(d.body) + shape),
                      0);
            zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
            errno = 0;
            EXPECT_EQ(-1, fs_->rename(obj_path("d").c_str(), obj_path("e").c_str()));
            EXPECT_EQ(EIO, errno);
            EXPECT_TRUE(log.has("copy object failed after its status 200")) << log.all();
            EXPECT_TRUE(log.has("code: InternalError")) << log.all();
            EXPECT_TRUE(log.has("rename file b failed")) << log.all();
            EXPECT_EQ((std::vector<std::string>{"d/b", "d/c", "e/a"}), keys());
        }
    }
}

// A batch delete answered 200 with an error document in place of its DeleteResult fails, and
// says what the service said, also where the document reader refuses the document.
TEST_F(ZebNamespaceTest, ABatchDeleteAnsweredWithAnErrorDocumentNamesTheError) {
    seed({"d/a"});
    ASSERT_GE(fake->add_fault("\"method\": \"POST\", \"query\": \"delete\", \"status\": 200, \"times\": -1, \"body\": " +
                              zktest::json_quote("<z:Error xmlns:z=\"u\"><z:Code>SlowDown</z:Code>"
                                                 "<z:Message>a > b</z:Message></z:Error>")),
              0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, fs_->rmdir(obj_path("d").c_str()));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(log.has("delete_multiple_objects failed after its status 200")) << log.all();
    EXPECT_TRUE(log.has("code: SlowDown, message: a > b")) << log.all();
}

TEST_F(ZebNamespaceTest, RenameRefusals) {
    seed({"a", "dir/x", "dir/sub/x", "top/d/x"});
    struct {
        const char* why;
        std::string from, to;
        int err;
        const char* line;  // null: none checked
        bool sends;        // whether anything (stat) goes out
    } cases[] = {
        {"the same path", obj_path("a"), obj_path("a"), EINVAL, "rename to self is not allowed", false},
        {"another spelling of the same object", obj_path("a"), "zeb://" + BUCKET + "/a", EINVAL,
         "rename to self is not allowed", false},
        {"onto a path that names no bucket", obj_path("a"), "//" + BUCKET + "/a", EINVAL,
         "the path names no bucket", false},
        {"a trailing slash is another name: it goes on to stat", obj_path("missing"), obj_path("missing/"), ENOENT,
         nullptr, true},
        {"missing source", obj_path("nothing"), obj_path("b"), ENOENT, nullptr, true},
        {"the bucket root", "/" + BUCKET, obj_path("b"), EPERM, "opearate bucket is forbidden", true},
        {"onto the bucket root", obj_path("a"), "/" + BUCKET + "/", EPERM, "opearate bucket is forbidden", true},
        {"a directory onto itself with a slash", obj_path("dir"), obj_path("dir/"), EINVAL,
         "rename would overwrite its own source objects", true},
        {"a directory into its own nested name", obj_path("dir"), obj_path("dir/sub"), EINVAL,
         "rename would overwrite its own source objects", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(-1, fs_->rename(c.from.c_str(), c.to.c_str()));
        EXPECT_EQ(c.err, errno);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
        auto j = journal();
        EXPECT_EQ(c.sends, !j.empty());
        for (const auto& e : j) EXPECT_TRUE(e.method == "HEAD" || e.method == "GET") << "nothing changed: " << e.target;
        EXPECT_EQ((std::vector<std::string>{"a", "dir/sub/x", "dir/x", "top/d/x"}), keys());
    }
    // Into a nested name where no listed key collides: allowed.
    EXPECT_EQ(0, fs_->rename(obj_path("top/d").c_str(), obj_path("top/d/deeper").c_str()));
    EXPECT_EQ((std::vector<std::string>{"a", "dir/sub/x", "dir/x", "top/d/deeper/x"}), keys());

    // A bucket's own file system: "a" and "/a" name one object.
    ZebFSOptions o;
    o.region = "r1";
    std::unique_ptr<FileSystem::ZebFSV2> bfs(new_bucket_zebfs_v2(endpoint().c_str(), BUCKET.c_str(), provider_.get(), o));
    ASSERT_TRUE(bfs);
    errno = 0;
    EXPECT_EQ(-1, bfs->rename("a", "/a"));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, bfs->rename("a", "/b"));
    EXPECT_EQ((std::vector<std::string>{"b", "dir/sub/x", "dir/x", "top/d/deeper/x"}), keys());
}

TEST_F(ZebNamespaceTest, RmdirDeletesInBatchesOfAThousand) {
    ASSERT_FALSE(fake->control("{\"op\":\"seed_many\",\"bucket\":\"bkt\",\"prefix\":\"big/k\",\"count\":2500}").empty());
    seed({"bigger", "other/x"});
    ASSERT_EQ(0, fs_->rmdir(obj_path("big").c_str()));
    auto posts = requests(journal(), "POST");
    ASSERT_EQ(3u, posts.size());
    size_t counts[3] = {1000, 1000, 500};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ("/?delete", posts[i].target);
        ASSERT_TRUE(posts[i].body_kept);
        size_t n = 0;
        for (size_t at = 0; (at = posts[i].body.find("<Object>", at)) != std::string::npos; at++) n++;
        EXPECT_EQ(counts[i], n);
        EXPECT_EQ(content_md5(posts[i].body), posts[i].header("Content-MD5"));
        EXPECT_EQ(200, posts[i].status);
    }
    EXPECT_EQ((std::vector<std::string>{"bigger", "other/x"}), keys());

    // The second batch fails: the first stays deleted, the third is never sent.
    ASSERT_TRUE(fake->clear_journal());
    ASSERT_FALSE(fake->control("{\"op\":\"seed_many\",\"bucket\":\"bkt\",\"prefix\":\"big/k\",\"count\":2500}").empty());
    ASSERT_GE(fake->add_fault("\"method\": \"POST\", \"query\": \"delete\", \"skip\": 1, \"status\": 500, \"times\": -1"),
              0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, fs_->rmdir(obj_path("big/").c_str()));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(log.has("delete_multiple_objects failed"));
    posts = requests(journal(), "POST");
    EXPECT_EQ(3u, posts.size()) << "the first batch, the second and its one retry";
    EXPECT_NE(std::string::npos, posts[1].body.find("<Key>big/k01000</Key>"));
    EXPECT_EQ(posts[1].body, posts[2].body);
    EXPECT_EQ(1500u + 2, keys().size()) << "keys 1000 to 2499 remain, and the two outside the prefix";
    EXPECT_EQ("big/k01000", keys()[0]);
}

// A service whose listing pages do not move on: the same token again, two tokens in turn, fresh
// tokens for the same keys, empty pages under fresh tokens. Each directory walk (opendir, and the
// walks of rmdir and rename) ends with EIO after the page that repeats (or the few empty pages
// tolerated), changes nothing, and does not keep asking: the rule answers 60 times, so a walk that
// loops shows as a request count far above the bound. So do pages that say they are truncated but
// carry no continuation token, and replies that are no listing at all, with the page's EBADMSG (a
// rename fails already at the stat of its source): taken as the last page, a truncated one made rmdir
// delete the first 1000 of 2500 objects and report success, rename move those 1000 and leave the
// rest, and opendir show a directory of 1000; one that is no listing made rmdir report success
// having deleted nothing.
TEST_F(ZebNamespaceTest, DirectoryWalksEndWhenTheListingDoesNotAdvanceOrIsCutShort) {
    ASSERT_FALSE(fake->control("{\"op\":\"seed_many\",\"bucket\":\"bkt\",\"prefix\":\"loop/k\",\"count\":2500}").empty());
    struct Walk {
        const char* name;
        std::function<int()> run;
    };
    Walk walks[] = {
        {"opendir", [&] {
             std::unique_ptr<zelkor::fs::DIR> d(fs_->opendir(obj_path("loop").c_str()));
             return d ? 0 : -1;
         }},
        {"rmdir", [&] { return fs_->rmdir(obj_path("loop").c_str()); }},
        {"rename", [&] { return fs_->rename(obj_path("loop/").c_str(), obj_path("moved/").c_str()); }},
    };
    const char* no_advance = "the listing does not advance";
    struct {
        const char* rule;
        const char* log;
        int err;
    } modes[] = {
        {R"("list_token": "repeat")", no_advance, EIO},
        {R"("list_token": "cycle")", no_advance, EIO},
        {R"("list_token": "fresh")", no_advance, EIO},
        {R"("list_token": "empty")", no_advance, EIO},
        {R"("list_token": "drop")", "truncated without a continuation token", EBADMSG},
        {R"("status": 200, "body": "<Error><Code>AccessDenied</Code></Error>")", "the reply is no listing", EBADMSG},
    };
    for (const auto& m : modes) {
        for (const Walk& w : walks) {
            SCOPED_TRACE(std::string(m.rule) + " " + w.name);
            ASSERT_TRUE(fake->clear_faults());
            ASSERT_TRUE(fake->clear_journal());
            ASSERT_GE(fake->add_fault(std::string(R"("method": "GET", "query": "list-type", "times": 60, )") + m.rule), 0);
            zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
            errno = 0;
            EXPECT_EQ(-1, w.run());
            EXPECT_EQ(m.err, errno) << strerror(errno);
            EXPECT_TRUE(log.has(m.log)) << log.all();
            EXPECT_LE(requests(journal(), "GET").size(), std::max<size_t>(4, FileSystem::ListProgress::EMPTY_PAGES_TOLERATED + 1));
            EXPECT_TRUE(requests(journal(), "POST").empty());
            EXPECT_TRUE(requests(journal(), "PUT").empty());
            EXPECT_TRUE(requests(journal(), "DELETE").empty());
            EXPECT_EQ(2500u, keys().size());
        }
    }
}

// The run of empty pages a listing lets through: the store answers the first pages of each
// listing with no entries under a token that resumes where they were asked, and every directory
// operation still sees the whole directory. The stat of a directory (a rename's first step) took
// it for missing at the first empty page.
TEST_F(ZebNamespaceTest, ATolerableRunOfEmptyPagesHidesNothing) {
    ASSERT_FALSE(fake->control("{\"op\":\"seed_many\",\"bucket\":\"bkt\",\"prefix\":\"gap/k\",\"count\":1500}").empty());
    struct Op {
        const char* name;
        std::function<void()> run;
    };
    Op ops[] = {
        {"stat", [&] {
             struct stat st;
             ASSERT_EQ(0, fs_->stat(obj_path("gap").c_str(), &st)) << strerror(errno);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
         }},
        {"opendir", [&] {
             std::unique_ptr<zelkor::fs::DIR> d(fs_->opendir(obj_path("gap").c_str()));
             ASSERT_NE(nullptr, d) << strerror(errno);
             size_t n = 0;
             while (d->readdir()) n++;
             EXPECT_EQ(1500u + 2, n);
         }},
        {"rename", [&] {
             ASSERT_EQ(0, fs_->rename(obj_path("gap/").c_str(), obj_path("moved/").c_str())) << strerror(errno);
             std::vector<std::string> k = keys();
             EXPECT_EQ(1500, std::count_if(k.begin(), k.end(), [](const std::string& s) { return s.rfind("moved/", 0) == 0; }));
             EXPECT_EQ(1500u, k.size());
         }},
        {"rmdir", [&] {
             ASSERT_EQ(0, fs_->rmdir(obj_path("moved").c_str())) << strerror(errno);
             EXPECT_TRUE(keys().empty());
         }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"query\": \"list-type\", \"list_token\": \"empty\", \"times\": " +
                                  std::to_string(FileSystem::ListProgress::EMPTY_PAGES_TOLERATED)),
                  0);
        op.run();
    }
}

TEST_F(ZebNamespaceTest, RmdirEdgeCases) {
    seed({"d/a", "d/b", "d/deep/er/c", "e"});
    // The bucket root is refused, nothing sent.
    for (std::string root : {"/" + BUCKET, "/" + BUCKET + "/"}) {
        SCOPED_TRACE(root);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(-1, fs_->rmdir(root.c_str()));
        EXPECT_EQ(EPERM, errno);
        EXPECT_TRUE(log.has("opearate bucket is forbidden"));
    }
    EXPECT_TRUE(journal().empty());

    // Nothing below the prefix: only the listing.
    EXPECT_EQ(0, fs_->rmdir(obj_path("none").c_str()));
    EXPECT_EQ((std::vector<std::string>{"GET /?list-type=2&max-keys=1000&prefix=none%2F"}), calls(journal()));

    // A key the service does not delete fails the call and is named.
    ASSERT_TRUE(fake->set_delete_error(BUCKET, "d/b", "AccessDenied"));
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, fs_->rmdir(obj_path("d").c_str()));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(log.has("[key=d/b][code=AccessDenied]")) << log.all();
    EXPECT_EQ((std::vector<std::string>{"d/b", "e"}), keys()) << "every depth went, but d/b";
    ASSERT_TRUE(fake->set_delete_error(BUCKET, "d/b", ""));

    // The exact body of a two-key batch.
    ASSERT_TRUE(fake->clear_journal());
    seed({"d/a"});
    EXPECT_EQ(0, fs_->rmdir(obj_path("d").c_str()));
    auto posts = requests(journal(), "POST");
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(delete_body({"d/a", "d/b"}), posts[0].body);
    EXPECT_EQ(content_md5(posts[0].body), posts[0].header("Content-MD5"));
    EXPECT_EQ((std::vector<std::string>{"e"}), keys());
}

// Keys with bytes that mean something in a URL or in XML, and names longer than a directory
// entry holds, act on exactly their own objects.
TEST_F(ZebNamespaceTest, AwkwardKeysActOnExactlyTheirObjects) {
    const std::string dir = "w &<%";
    const std::string dst = "m %&<";
    const std::string long_name(300, 'n');
    const std::string cut_name(255, 'n');  // what a directory entry would keep of long_name
    const std::string inject = "</Key></Object><Object><Key>victim";
    const std::vector<std::string> names = {"a b", "x&y", "l<t>", "p%20q", long_name, cut_name, inject, "cr\rlf"};
    for (const auto& n : names) seed({dir + "/" + n});
    seed({"victim", dir + "sibling"});

    ASSERT_EQ(0, fs_->rename(obj_path(dir).c_str(), obj_path(dst).c_str()));
    std::vector<std::string> want = {"victim", dir + "sibling"};
    for (const auto& n : names) want.push_back(dst + "/" + n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, keys()) << "every key moved whole; the victim and the sibling untouched";
    for (const auto& n : names) {
        std::string d;
        ASSERT_TRUE(fake->dump(BUCKET, dst + "/" + n, &d)) << n;
        EXPECT_EQ("data of " + dir + "/" + n, d) << "each object moved to its own new name";
    }

    ASSERT_EQ(0, fs_->rmdir(obj_path(dst).c_str()));
    want = {"victim", dir + "sibling"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, keys());

    // Objects with such names: rename and unlink.
    seed({"o&<% x"});
    ASSERT_EQ(0, fs_->rename(obj_path("o&<% x").c_str(), obj_path(long_name + "&").c_str()));
    std::string d;
    ASSERT_TRUE(fake->dump(BUCKET, long_name + "&", &d));
    EXPECT_EQ("data of o&<% x", d);
    EXPECT_EQ(want.size() + 1, keys().size());
    ASSERT_EQ(0, fs_->unlink(obj_path(long_name + "&").c_str()));
    EXPECT_EQ(want, keys());
}

// A rename stats its source. A HEAD that meets a server error must fail the rename: taken as a
// missing object, the listing of the keys below the name made the source a directory, and the
// rename moved those keys, left the object where it was and reported success.
TEST_F(ZebNamespaceTest, RenameOfAnObjectWhoseStatGotNoAnswerMovesNothing) {
    seed({"ck", "ck/meta", "ck/shard"});
    ASSERT_GE(fake->add_fault("\"method\": \"HEAD\", \"status\": 503, \"times\": 2"), 0);
    errno = 0;
    EXPECT_EQ(-1, fs_->rename(obj_path("ck").c_str(), obj_path("ck2").c_str()));
    EXPECT_EQ(EIO, errno);
    ASSERT_TRUE(fake->clear_faults());
    for (const auto& e : journal()) EXPECT_EQ("HEAD", e.method) << e.target;
    EXPECT_EQ((std::vector<std::string>{"ck", "ck/meta", "ck/shard"}), keys());
    // Once the service answers, the object alone moves.
    EXPECT_EQ(0, fs_->rename(obj_path("ck").c_str(), obj_path("ck2").c_str()));
    EXPECT_EQ((std::vector<std::string>{"ck/meta", "ck/shard", "ck2"}), keys());
}

// A path with no key names the bucket: a DELETE or PUT on its URL would act on the bucket
// itself. unlink, mkdir and opens for writing refuse it before anything is sent.
TEST_F(ZebNamespaceTest, NothingDeletesOrWritesTheBucketRoot) {
    seed({"a"});
    ZebFSOptions o;
    o.region = "r1";
    std::unique_ptr<FileSystem::ZebFSV2> bfs(new_bucket_zebfs_v2(endpoint().c_str(), BUCKET.c_str(), provider_.get(), o));
    ASSERT_TRUE(bfs);
    struct {
        const char* why;
        FileSystem::ZebFSV2* fs;
        std::string path;
    } roots[] = {
        {"the bucket", fs_.get(), "/" + BUCKET},
        {"the bucket with a slash", fs_.get(), "/" + BUCKET + "/"},
        {"a bucket's own file system, empty path", bfs.get(), ""},
        {"a bucket's own file system, slash", bfs.get(), "/"},
    };
    const int writes[] = {O_WRONLY, O_WRONLY | O_CREAT | O_MULTI_PART, O_RDWR | O_CREAT | O_TRUNC,
                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND};
    for (const auto& r : roots) {
        SCOPED_TRACE(r.why);
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(-1, r.fs->unlink(r.path.c_str()));
        EXPECT_EQ(EPERM, errno);
        errno = 0;
        EXPECT_EQ(-1, r.fs->mkdir(r.path.c_str(), 0755));
        EXPECT_EQ(EPERM, errno);
        for (int flags : writes) {
            errno = 0;
            std::unique_ptr<zelkor::fs::IFile> f(r.fs->open(r.path.c_str(), flags));
            EXPECT_FALSE(f) << flags;
            EXPECT_EQ(EPERM, errno) << flags;
        }
        EXPECT_TRUE(log.has("opearate bucket is forbidden")) << log.all();
        EXPECT_TRUE(journal().empty()) << calls(journal()).front();
        EXPECT_EQ((std::vector<std::string>{"a"}), keys());
    }
    // Reading the root stays a read; the objects below it are deleted and written as before.
    std::unique_ptr<zelkor::fs::IFile> f(fs_->open(("/" + BUCKET).c_str(), O_RDONLY));
    EXPECT_TRUE(f);
    EXPECT_EQ(0, bfs->unlink("a"));
    EXPECT_EQ(0, fs_->mkdir(obj_path("d").c_str(), 0755));
    EXPECT_EQ((std::vector<std::string>{"d/"}), keys());
}

// A path names its bucket right after its first "/" (or "zeb://"): "//bkt/a" and "zeb:///bkt/a"
// name no bucket, where they once named the object a of bucket bkt. Every call refuses them with
// EINVAL before anything is sent, and nothing changes; the spellings that name the bucket reach
// the object.
TEST_F(ZebNamespaceTest, PathsWithoutBucketSendNothing) {
    seed({"a", "d/x"});
    const int opens[] = {O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT | O_MULTI_PART, O_RDWR | O_CREAT | O_TRUNC,
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND};
    for (const std::string& path : {"//" + BUCKET + "/a", "zeb:///" + BUCKET + "/a", "///" + BUCKET + "/a",
                                    "//" + BUCKET + "/d", "//" + BUCKET, std::string("/"), std::string("")}) {
        SCOPED_TRACE("'" + path + "'");
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        const char* p = path.c_str();
        for (int flags : opens) {
            errno = 0;
            std::unique_ptr<zelkor::fs::IFile> f(fs_->open(p, flags));
            EXPECT_FALSE(f) << flags;
            EXPECT_EQ(EINVAL, errno) << flags;
        }
        struct stat st;
        const std::vector<std::pair<const char*, std::function<int()>>> calls_ = {
            {"stat", [&] { return fs_->stat(p, &st); }},
            {"unlink", [&] { return fs_->unlink(p); }},
            {"mkdir", [&] { return fs_->mkdir(p, 0755); }},
            {"rmdir", [&] { return fs_->rmdir(p); }},
            {"rename from", [&] { return fs_->rename(p, obj_path("b").c_str()); }},
            {"rename to", [&] { return fs_->rename(obj_path("a").c_str(), p); }},
            {"opendir", [&] {
                 std::unique_ptr<zelkor::fs::DIR> d(fs_->opendir(p));
                 return d ? 0 : -1;
             }},
        };
        for (const auto& [name, call] : calls_) {
            errno = 0;
            EXPECT_EQ(-1, call()) << name;
            EXPECT_EQ(EINVAL, errno) << name;
        }
        EXPECT_TRUE(log.has("names no bucket")) << log.all();
        EXPECT_TRUE(journal().empty()) << calls(journal()).front();
        EXPECT_EQ((std::vector<std::string>{"a", "d/x"}), keys());
    }
    for (const std::string& path : {obj_path("a"), "zeb://" + BUCKET + "/a", BUCKET + "/a"}) {
        SCOPED_TRACE(path);
        struct stat st {};
        EXPECT_EQ(0, fs_->stat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST_F(ZebNamespaceTest, MkdirMakesTheMarkerObject) {
    for (const char* path : {"/bkt/dir", "/bkt/dir/"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(fake->clear_journal());
        EXPECT_EQ(0, fs_->mkdir(path, 0755));
        auto j = journal();
        EXPECT_EQ((std::vector<std::string>{"PUT /dir/"}), calls(j));
        ASSERT_EQ(1u, j.size());
        EXPECT_EQ("0", j[0].header("Content-Length"));
        EXPECT_EQ((std::vector<std::string>{"dir/"}), keys()) << "the same object either way, also when it existed";
    }
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"status\": 403"), 0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, fs_->mkdir("/bkt/other", 0755));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("mkdir failed errno=1")) << log.all();

    // unlink of a directory path removes only the key named.
    seed({"dir/inside"});
    ASSERT_EQ(0, fs_->unlink("/bkt/dir/"));
    EXPECT_EQ((std::vector<std::string>{"dir/inside"}), keys());
}

}  // namespace

}  // namespace namespace_test
