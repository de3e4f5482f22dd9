// The dataset over the object store, against the project's fake object store on loopback: what
// each operation sends (or does not send), and how listings are routed.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "connector/auth/credential-provider.h"
#include "connector/dataset/dataset.h"
#include "connector/iterators/iterator.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/net/resolver-testing.h"
#include "runtime/net/socket.h"
#include "tests/connector/dataset/dataset_test_util.h"
#include "tests/support/fake_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace dataset_store_test {

namespace {

using dstest::ConfigParts;
using dstest::expect_object_calls_refused;
using dstest::keys_of;
using dstest::read_all;
using zktest::LogCapture;

// The same pair is registered with the fake through add_key and handed out by StaticProvider. The
// fake checks signatures against it, so both sides must go on using these constants.
const std::string KEY_ID = "AKDATASET01";
const std::string SECRET = "dataset-secret";
const std::string BUCKET = "dsb";
// Compared as a whole with the labels and error strings of refused calls, and searched for in the
// log, so a change of wording in the dataset must be made here too.
const std::string NO_BUCKET_TEXT = "invalid bucket: the object store needs a bucket name, not an empty one";

// Fixed credentials; refresh answers as told.
class StaticProvider final : public CredentialProvider {
public:
    // With ok false, every refresh fails with `why` as its message. The credentials themselves are
    // filled in either way, so a failure comes from refresh alone and not from missing keys.
    explicit StaticProvider(bool ok = true, std::string why = "") : ok_(ok), why_(std::move(why)) {
        rec_.access_key_id = KEY_ID;
        rec_.access_key_secret = SECRET;
        rec_.expiration = CREDENTIALS_NEVER_EXPIRE;
    }
    std::string authorization_url() override { return ""; }
    std::string access_key_id() override { return rec_.access_key_id; }
    std::string access_key_secret() override { return rec_.access_key_secret; }
    std::string security_token() override { return ""; }
    uint64_t expiration() override { return rec_.expiration; }
    // Writes the message only if the caller passed a place for it, clearing it on success. errno
    // is set on failure only; CreationRefreshesTheProvider checks that both this errno and the
    // message come through new_zeb_dataset.
    bool refresh(std::string* err) override {
        if (err) *err = ok_ ? "" : why_;
        if (!ok_) errno = EACCES;
        return ok_;
    }
    int reset() override { return 0; }
    CredentialRecord credential_record() override { return rec_; }

private:
    CredentialRecord rec_;
    bool ok_;
    std::string why_;
};

// One fake serves the whole suite, while each test gets its own host mapping, three freshly seeded
// objects and an empty journal. SetUp makes no call of its own to remove what an earlier test
// wrote, so a new test should leave nothing extra under "dir/": ListingRoutes compares that prefix
// with an exact set.
class StoreDataSet : public dstest::DatasetTestBase {
protected:
    static void SetUpTestSuite() {
        fake = new zktest::FakeStore;
        // A start that fails is not reported here. SetUp sees that the fake is not running and
        // skips each test with the fake's own error text.
        if (!fake->start({"", "", std::string(zeb_domain_suffix())})) return;
        fake->add_key(KEY_ID, SECRET);
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }
    void SetUp() override {
        // The skip leaves SetUp before the base class is set up. TearDown still runs after a skip,
        // so it tests the same condition and leaves the base class alone as well.
        if (!fake->running()) GTEST_SKIP() << "the fake object store did not start: " << fake->error();
        DatasetTestBase::SetUp();
        ASSERT_TRUE(fake->clear_faults()) << fake->error();
        // The bucket's virtual host resolves to the fake.
        zelkor::net::for_tests::set_static_host(BUCKET + "." + host(), zelkor::net::IPAddr("127.0.0.1"));
        ASSERT_TRUE(fake->seed(BUCKET, "dir/a", "alpha"));
        ASSERT_TRUE(fake->seed(BUCKET, "dir/b", "bravo!"));
        ASSERT_TRUE(fake->seed(BUCKET, "dir/sub/c", "charlie"));
        // Cleared last, so that a test which expects no requests counts from its own first call
        // and not from the preparation above.
        ASSERT_TRUE(fake->clear_journal()) << fake->error();
    }
    void TearDown() override {
        if (!fake || !fake->running()) return;
        // The mapping made in SetUp is dropped after each test, before the base class is torn
        // down; the next SetUp makes it again.
        zelkor::net::for_tests::clear_static_hosts();
        DatasetTestBase::TearDown();
    }

    // The suffix is the one the fake was started with, and the "r1" in the name matches the region
    // passed to new_zeb_dataset. Requests then go to "dsb." followed by this host, the very name
    // SetUp maps to loopback.
    static std::string host() { return "zeb-r1" + std::string(zeb_domain_suffix()); }
    std::string endpoint() const { return "http://" + host() + ":" + std::to_string(fake->port()); }

    // The caller owns the returned dataset, and a dataset that was created keeps the provider. The
    // 0 and 1 are the process number and the process count. A null result is recorded as a failure
    // but still returned, since ASSERT cannot be used in a function with a result; each test
    // therefore asserts on the pointer itself.
    DataSet* store(const std::string& config_path, CredentialProvider* provider = nullptr) {
        std::string err;
        DataSet* ds = new_zeb_dataset(endpoint(), provider ? provider : new StaticProvider(), config_path, "su", 0, 1,
                                      &err, "r1");
        EXPECT_NE(ds, nullptr) << err;
        return ds;
    }

    // Requests the fake saw since the last clear, as "METHOD target".
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        // The target keeps its query string, if the request had one, so a caller that compares
        // paths must cut it at the "?".
        for (const zktest::JournalEntry& e : fake->journal()) out.push_back(e.method + " " + e.target);
        return out;
    }

    static zktest::FakeStore* fake;
};

zktest::FakeStore* StoreDataSet::fake = nullptr;

TEST_F(StoreDataSet, CreationRefreshesTheProvider) {
    // The starting text shows that creation replaces the message and does not merely leave an old
    // one standing.
    std::string err = "untouched";
    // A raw pointer, because ownership depends on the outcome: a successful creation would take
    // the provider over, and a smart pointer here would then free it twice.
    auto* bad = new StaticProvider(false, "no credentials here");
    errno = 0;
    EXPECT_EQ(new_zeb_dataset(endpoint(), bad, config(), "su", 0, 1, &err, "r1"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(err, "failed to validate credential provider: no credentials here");
    delete bad;  // the caller keeps it on failure

    // The capture has to exist before the dataset does, as the line it looks for is written during
    // creation.
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    std::unique_ptr<DataSet> ds(store(config()));
    ASSERT_NE(ds, nullptr);
    EXPECT_FALSE(ds->is_local);
    EXPECT_TRUE(log.has("using zebfs"));
    EXPECT_TRUE(requests().empty()) << "creation sends nothing";
}

TEST_F(StoreDataSet, OpenForReadingDoesIoOnlyWhereItMust) {
    zktest::Watchdog dog(60);
    std::unique_ptr<DataSet> ds(store(config()));
    ASSERT_NE(ds, nullptr);
    // Type 7 is expected to behave just as type 0 does: nothing is sent at open, and the first
    // read fetches the object.
    for (int32_t type : {0, 7}) {
        SCOPED_TRACE("type " + std::to_string(type));
        ASSERT_TRUE(fake->clear_journal());
        std::unique_ptr<IDataObject> obj(ds->open_ro(BUCKET, "dir/b", 0, type, "l"));
        ASSERT_NE(obj, nullptr);
        EXPECT_TRUE(requests().empty()) << "nothing is opened before the first read";
        EXPECT_EQ(obj->key, "/" + BUCKET + "/dir/b");
        EXPECT_EQ(read_all(obj.get()), "bravo!");
        EXPECT_FALSE(requests().empty());
    }
    {
        ASSERT_TRUE(fake->clear_journal());
        std::unique_ptr<IDataObject> obj(ds->open_ro(BUCKET, "dir/sub/c", 0, DataSet::OPEN_MEMORY, ""));
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->size, 7) << "read whole at open";
        EXPECT_FALSE(requests().empty());
        // Cleared between open and read, so that the check below sees the read alone; the request
        // that filled the memory was made at open.
        ASSERT_TRUE(fake->clear_journal());
        EXPECT_EQ(read_all(obj.get()), "charlie");
        EXPECT_TRUE(requests().empty()) << "served from memory";
    }
    {
        ASSERT_TRUE(fake->clear_journal());
        // The same object as above, but with 5 in place of 0 as the third argument, which a memory
        // open refuses. The refusal is not a null pointer: it is an object whose size is the
        // negative errno and whose label is the reason.
        std::unique_ptr<IDataObject> obj(ds->open_ro(BUCKET, "dir/sub/c", 5, DataSet::OPEN_MEMORY, ""));
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->size, -EINVAL);
        EXPECT_EQ(obj->label, "invalid param for new_memory_dataobject");
        EXPECT_TRUE(requests().empty());
    }
    {
        // Here the 5 is accepted and has no effect on the data. "alpha" is 5 bytes long, so a read
        // that began at offset 5 would return nothing, yet the whole text is expected.
        std::unique_ptr<IDataObject> obj(ds->open_ro(BUCKET, "dir/a", 5, DataSet::OPEN_MMAP, ""));
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(read_all(obj.get()), "alpha");
    }
}

TEST_F(StoreDataSet, StatRenameRemove) {
    zktest::Watchdog dog(60);
    std::unique_ptr<DataSet> ds(store(config()));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->stat(BUCKET, "dir/b").size, 6);
    {
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        IDataObject st = ds->stat(BUCKET, "dir/none");
        // A missing object gives a plain -1, unlike the refused opens, which carry -EINVAL in
        // size. The cause is found in the log line, where errno 2 is ENOENT.
        EXPECT_EQ(st.size, -1);
        EXPECT_TRUE(log.has("failed to stat: /" + BUCKET + "/dir/none errno=2"));
    }

    ASSERT_TRUE(fake->clear_journal());
    // errno is zeroed before each call that should fail, so that a value left by an earlier call
    // cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(ds->rename(BUCKET, "dir/a", BUCKET, "dir/a"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(requests().empty()) << "identical paths fail before any request";

    errno = 0;
    EXPECT_EQ(ds->rename(BUCKET, "dir/none", BUCKET, "dir/x"), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(ds->rename(BUCKET, "dir/a", BUCKET, "moved/a"), 0);
    std::string data;
    // The result is read from the fake directly and not through the dataset, so a fault shared by
    // the dataset's rename and its reads could not hide itself.
    EXPECT_TRUE(fake->dump(BUCKET, "moved/a", &data));
    EXPECT_EQ(data, "alpha");
    EXPECT_FALSE(fake->dump(BUCKET, "dir/a", &data));

    EXPECT_EQ(ds->remove(BUCKET, "moved/a"), 0);
    EXPECT_FALSE(fake->dump(BUCKET, "moved/a", &data));
}

// A key that names no object would turn the request into one on the bucket (DELETE / deletes the
// bucket): every operation on one object refuses it before anything is sent.
TEST_F(StoreDataSet, KeysThatNameNoObjectSendNothing) {
    zktest::Watchdog dog(60);
    std::unique_ptr<DataSet> ds(store(config()));
    ASSERT_NE(ds, nullptr);
    ASSERT_TRUE(fake->clear_journal());
    // The empty key and keys made of slashes only. AKeyBeginningWithASlashIsAnObject covers the
    // other side of this rule: one further character after the slash makes a valid key.
    for (const std::string& k : {std::string(""), std::string("/"), std::string("///")}) {
        SCOPED_TRACE("key '" + k + "'");
        expect_object_calls_refused(*ds, BUCKET, k);
        errno = 0;
        // The source exists and is valid, so the refusal can only be due to the destination key.
        // The dump at the end confirms that the source was not removed on the way.
        EXPECT_EQ(ds->rename(BUCKET, "dir/a", BUCKET, k), -1);
        EXPECT_EQ(errno, EINVAL);
        for (int32_t type : {0, 1, 2}) {
            std::unique_ptr<IDataObject> ro(ds->open_ro(BUCKET, k, 0, type, ""));
            EXPECT_EQ(ro->size, -EINVAL) << type;
        }
        // The archive and its index are objects too: a member of an archive or index that is
        // no object is not asked for.
        std::unique_ptr<IDataObject> member(ds->open_ro(BUCKET, k, 0, DataSet::OPEN_TAR, "a.idx"));
        EXPECT_EQ(member->size, -EINVAL);
        // The key takes the place of the index this time, with an ordinary archive name; the open
        // above had it the other way round.
        member.reset(ds->open_ro(BUCKET, "a.tar", 0, DataSet::OPEN_TAR, k));
        EXPECT_EQ(member->size, -EINVAL);
        // The same two positions for list_from_tar. A failed listing of this kind returns null
        // with errno and the error string, whereas a failed open returns an object that carries
        // the error.
        for (const auto& [tar, idx] : {std::pair<std::string, std::string>{k, "a.idx"}, {"a.tar", k}}) {
            std::string error;
            errno = 0;
            EXPECT_EQ(ds->list_from_tar(BUCKET, tar, idx, {}, {}, false, false, &error), nullptr);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(error, "invalid object name: the key names no object");
        }
    }
    // front() is evaluated only when the expectation fails, that is, when there is at least one
    // request to show.
    EXPECT_TRUE(requests().empty()) << requests().front();
    std::string data;
    EXPECT_TRUE(fake->dump(BUCKET, "dir/a", &data));
}

// A key whose only "/" is its first character is a key of its bucket, not a bucket: written,
// stat'ed and read back like any other.
TEST_F(StoreDataSet, AKeyBeginningWithASlashIsAnObject) {
    zktest::Watchdog dog(60);
    std::unique_ptr<DataSet> ds(store(config()));
    ASSERT_NE(ds, nullptr);
    for (const std::string& k : {std::string("/a.pt"), std::string("/dir/a.pt")}) {
        SCOPED_TRACE(k);
        std::unique_ptr<IDataObject> wo(ds->open_wo(BUCKET, k));
        ASSERT_NE(wo, nullptr);
        ASSERT_EQ(wo->write("slash", 5), 5);
        // The write must be closed successfully before stat and the reads below can count on the
        // object being there.
        ASSERT_EQ(wo->close(), 0);
        EXPECT_EQ(ds->stat(BUCKET, k).size, 5);
        for (int32_t type : {0, 1, 2}) {
            std::unique_ptr<IDataObject> ro(ds->open_ro(BUCKET, k, 0, type, ""));
            char buf[8] = {};
            // The buffer holds 8 bytes and the object 5, so a result of 5 shows that the read
            // stops at the object's end.
            EXPECT_EQ(ro->readinto(buf, sizeof(buf)), 5) << type;
            EXPECT_EQ(std::string(buf, 5), "slash") << type;
        }
    }
}

// The endpoint is read once, at creation: every accepted spelling of it reaches the store's port,
// with the Host header and target that were signed (the fake checks the signature over what it
// received: a read, not a 403).
TEST_F(StoreDataSet, EndpointSpellingsReachTheSignedTarget) {
    zktest::Watchdog dog(60);
    const std::string port = std::to_string(fake->port());
    // An upper-case scheme, a mixed-case one with a trailing slash, and the plain form. The checks
    // below are the same for all three, so neither the case nor the slash may show up in the host
    // or the target.
    for (const std::string& e : {"HTTP://" + host() + ":" + port, "Http://" + host() + ":" + port + "/",
                                 "http://" + host() + ":" + port}) {
        SCOPED_TRACE(e);
        std::string err;
        std::unique_ptr<DataSet> ds(new_zeb_dataset(e, new StaticProvider(), config(), "su", 0, 1, &err, "r1"));
        ASSERT_NE(ds, nullptr) << err;
        ASSERT_TRUE(fake->clear_journal());
        std::unique_ptr<IDataObject> obj(ds->open_ro(BUCKET, "dir/a", 0, 0, ""));
        EXPECT_EQ(read_all(obj.get()), "alpha");
        std::vector<zktest::JournalEntry> j = fake->journal();
        ASSERT_FALSE(j.empty());
        for (const zktest::JournalEntry& r : j) {
            EXPECT_EQ(r.host, BUCKET + "." + host() + ":" + port);
            // Only the path is compared. Without a "?" find returns npos, and substr then yields
            // the whole target.
            EXPECT_EQ(r.target.substr(0, r.target.find('?')), "/dir/a");
            // Integer division accepts the whole 2xx class, so 200 and 206 (a ranged read) both
            // pass, while a rejected signature, 403, gives 4.
            EXPECT_EQ(r.status / 100, 2) << r.status;
        }
    }
}

// Requests address "<bucket>.<host>": an empty bucket would ask the resolver for ".<host>", and
// the path "//dir/a" would name the bucket "dir"; a bucket holding "/" puts its tail into the key
// ("a/b" and "k" made the key "b/k" of bucket "a", where a checkpoint was then written). Every
// operation that takes a bucket refuses both (EINVAL) before anything is sent; a listing reports
// it through its stream, as listing failures travel.
TEST_F(StoreDataSet, BucketWithoutNameSendsNothing) {
    zktest::Watchdog dog(120);
    ConfigParts fast;
    fast.dataset = "\"enableFastList\":true";
    const std::string SLASH_TEXT = "invalid bucket: a bucket name holds no '/'";
    // Each refused bucket with the text it must produce. The slash is tried in the middle, at the
    // front and at the end, so trimming a slash off either side instead of refusing the name would
    // fail the test.
    const struct {
        std::string bucket, text;
    } refused[] = {
        {"", NO_BUCKET_TEXT},
        {BUCKET + "/dir", SLASH_TEXT},
        {"/" + BUCKET, SLASH_TEXT},
        {BUCKET + "/", SLASH_TEXT},
    };
    // Listings take a different route when fast listing is on, and both must refuse. The two
    // configurations are written before the first pass begins, hence the separate file name for
    // the second.
    for (const std::string& conf : {config(), config(fast, "fast.json")}) {
        SCOPED_TRACE(conf);
        std::unique_ptr<DataSet> ds(store(conf));
        ASSERT_NE(ds, nullptr);
        for (const auto& [bucket, text] : refused) {
            SCOPED_TRACE("bucket '" + bucket + "'");
            ASSERT_TRUE(fake->clear_journal());
            LogCapture log(zelkor::LOG_LEVEL_ERROR);
            // After an empty bucket a key that is a bucket's name makes a path naming that bucket
            // alone ("//dsb", "//dsb/").
            for (const std::string& k :
                 {std::string("k"), std::string("dir/a"), std::string("a"), BUCKET, BUCKET + "/", "/" + BUCKET}) {
                SCOPED_TRACE("key '" + k + "'");
                expect_object_calls_refused(*ds, bucket, k);
                // The refused bucket is first the source and then the destination of the rename.
                for (const auto& [from, to] : {std::pair<std::string, std::string>{bucket, BUCKET}, {BUCKET, bucket}}) {
                    errno = 0;
                    // When the valid bucket is the source, its key is the existing "dir/a", so the
                    // destination bucket is all that can be wrong. No refused name equals BUCKET,
                    // so the comparison tells the two cases apart.
                    EXPECT_EQ(ds->rename(from, from == BUCKET ? "dir/a" : k, to, "moved"), -1);
                    EXPECT_EQ(errno, EINVAL);
                }
                // The cast gives the braced list a single element type, without which the loop
                // would not compile.
                for (int32_t type : {0, 1, 2, int32_t(DataSet::OPEN_TAR)}) {
                    std::unique_ptr<IDataObject> ro(ds->open_ro(bucket, k, 0, type, "a.idx"));
                    ASSERT_NE(ro, nullptr);
                    EXPECT_EQ(ro->size, -EINVAL) << type;
                    EXPECT_EQ(ro->label, text) << type;
                }
                std::string error;
                errno = 0;
                EXPECT_EQ(ds->list_from_tar(bucket, k, "a.idx", {}, {}, false, false, &error), nullptr);
                EXPECT_EQ(errno, EINVAL);
                EXPECT_EQ(error, text);
            }
            for (const std::string& prefix : {std::string(""), std::string("p"), std::string("dir/")}) {
                SCOPED_TRACE("prefix '" + prefix + "'");
                std::unique_ptr<IDataObjectIterator> it(ds->list(bucket, prefix));
                ASSERT_NE(it, nullptr);
                // The iterator itself is never null. Its first element carries the error in size
                // and label, and the next call returns null, so a consumer that loops until null
                // sees the failure once and stops.
                std::unique_ptr<IDataObject> failed(it->next());
                ASSERT_NE(failed, nullptr);
                EXPECT_EQ(failed->size, -EINVAL);
                EXPECT_EQ(failed->label, text);
                EXPECT_EQ(it->next(), nullptr) << "the failure ends the stream";
                // The failure must be delivered with include_errors false too; otherwise a refused
                // listing would look just like an empty one.
                for (bool include_errors : {false, true}) {
                    it.reset(ds->list_with_preload(bucket, prefix, include_errors));
                    ASSERT_NE(it, nullptr);
                    EXPECT_EQ(it->include_errors, include_errors);
                    failed.reset(it->next());
                    ASSERT_NE(failed, nullptr);
                    EXPECT_EQ(failed->size, -EINVAL);
                    EXPECT_EQ(it->next(), nullptr);
                }
            }
            EXPECT_TRUE(requests().empty()) << requests().front();
            EXPECT_TRUE(log.has(text)) << log.all();
        }
        // The tar calls' URIs name their bucket as every object path does: "zeb:///dir/" names
        // none (not the bucket "dir").
        LogCapture log(zelkor::LOG_LEVEL_ERROR);
        const std::string good = "zeb://" + BUCKET + "/out/t";
        for (const auto& [tar, idx, src] : {std::tuple<std::string, std::string, std::string>{"zeb:///t.tar", good + ".idx", "zeb://" + BUCKET + "/dir/"},
                                            {good + ".tar", "zeb:///t.idx", "zeb://" + BUCKET + "/dir/"},
                                            {good + ".tar", good + ".idx", "zeb:///dir/"},
                                            {good + ".tar", good + ".idx", "zeb:////" + BUCKET + "/dir/"},
                                            {good + ".tar", good + ".idx", "zeb://"}}) {
            SCOPED_TRACE(tar + " " + idx + " " + src);
            errno = 0;
            EXPECT_EQ(ds->gen_tar_archive(tar, idx, src, false), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_TRUE(requests().empty()) << requests().front();
        EXPECT_TRUE(log.has(NO_BUCKET_TEXT)) << log.all();
    }
    std::string data;
    // An empty journal shows that nothing was sent; this shows the same from the store's side, for
    // the object that the refused renames used as their source.
    EXPECT_TRUE(fake->dump(BUCKET, "dir/a", &data)) << "nothing removed or renamed";
    EXPECT_EQ(data, "alpha");
}

TEST_F(StoreDataSet, WriteObjectUploads) {
    zktest::Watchdog dog(60);
    ConfigParts p;
    // Small sizes make a payload of about 2 MB span several writes and uploads, where larger ones
    // might let it go out in one piece.
    p.checkpoint = "\"writeIoSizeMB\":1,\"uploadIoSizeMB\":1,\"uploadBufferSizeMB\":4,\"uploadConcurrency\":2";
    std::unique_ptr<DataSet> ds(store(config(p)));
    ASSERT_NE(ds, nullptr);
    ASSERT_TRUE(fake->clear_journal());
    std::unique_ptr<IDataObject> wo(ds->open_wo(BUCKET, "ckpt/w"));
    ASSERT_NE(wo, nullptr);
    EXPECT_TRUE(requests().empty());
    // 2097155 bytes, which is 3 more than a multiple of 1 MiB, so a short tail is left that only
    // reaches the store if close flushes it.
    std::string payload(2 * 1024 * 1024 + 3, 'p');
    ASSERT_EQ(wo->write(payload.data(), payload.size()), int64_t(payload.size()));
    ASSERT_EQ(wo->close(), 0);
    std::string data;
    ASSERT_TRUE(fake->dump(BUCKET, "ckpt/w", &data));
    EXPECT_EQ(data, payload);
}

TEST_F(StoreDataSet, ListingRoutes) {
    zktest::Watchdog dog(60);
    // A set, because the order of arrival is not part of the check. "dir/sub/c" belongs to it: a
    // listing goes down into nested prefixes and does not stop at the next slash.
    const std::set<std::string> all = {"/" + BUCKET + "/dir/a", "/" + BUCKET + "/dir/b", "/" + BUCKET + "/dir/sub/c"};
    {
        std::unique_ptr<DataSet> ds(store(config()));
        ASSERT_NE(ds, nullptr);
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<IDataObjectIterator> it(ds->list(BUCKET, "dir/"));
        ASSERT_NE(it, nullptr);
        // The keys are drained before the log is examined, so lines written while the listing runs
        // are captured as well.
        EXPECT_EQ(keys_of(it.get()), all);
        EXPECT_TRUE(log.has("list from zeb iterator"));
        EXPECT_FALSE(log.has("fast list"));
    }
    {
        // 10 and 4 reach the parallel lister as 4 threads of 3 workers: 12 in all.
        ConfigParts p;
        // 10 does not divide by 4: 10 / 4 is 2.5, rounded up to 3 workers for each thread, and 4 *
        // 3 = 12 is the lcon value the log must show in place of the configured 10.
        p.dataset = "\"enableFastList\":true,\"listConcurrency\":10,\"listWorker\":4";
        std::unique_ptr<DataSet> ds(store(config(p, "fast.json")));
        ASSERT_NE(ds, nullptr);
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<IDataObjectIterator> it(ds->list(BUCKET, "dir/"));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(keys_of(it.get()), all);
        EXPECT_TRUE(log.has("list from zeb iterator, enable fast list [lcon=12][lworker=4]"));
        EXPECT_TRUE(log.has("][threads=4][workers=3]")) << log.all();
    }
}

}  // namespace

}  // namespace dataset_store_test
