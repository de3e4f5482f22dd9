// The dataset's tar operations on an object-store dataset over the project's fake object store:
// an archive in the store read with one ranged GET per member, archives and indexes written to
// the store, and archives built from an object prefix with the failures of that listing.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/dataset/dataset.h"
#include "connector/dataset/dataset_tar.h"
#include "tests/connector/dataset/dataset_tar_util.h"
#include "tests/connector/objects/tar_members.h"
#include "tests/connector/zebfs/zebfs_test_util.h"
#include "tests/support/log_capture.h"

namespace dataset_tar_store_test {

namespace {

using dstar::Drained;
using dstar::drain;
using tartest::read_file;
using tartest::write_file;
using zebtest::BUCKET;

class DatasetTarStoreTest : public zebtest::ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(tmp.path().empty());
        saved_main = zelkor::main_log_channel;
        saved_audit = zelkor::audit_log_channel;
        set_connector_run_dir_for_test(tmp.file("run/"));
        // The main log stays where it is and the audit log is off: a log file the first dataset
        // opened would stay open for the process, and the fixture counts descriptors.
        dstest::ConfigParts parts;
        parts.log_path = "\"\"";
        parts.audit_path = "\"\"";
        parts.dataset = dstar::PREFETCH_CONFIG;
        write_file(tmp.file("config.json"), dstest::config_text(parts));
        ds.reset(make(0, 1));
        ASSERT_NE(ds, nullptr);
    }
    void TearDown() override {
        ds.reset();
        set_connector_run_dir_for_test("");
        zelkor::main_log_channel = saved_main;
        zelkor::audit_log_channel = saved_audit;
        ZebfsTest::TearDown();
        dstest::leave_runtime();
    }

    DataSet* make(int32_t id, int32_t total) {
        std::string error;
        auto* p = new zebtest::MemoryProvider(zebtest::KEY_ID, zebtest::SECRET, zebtest::TOKEN);
        DataSet* d = new_zeb_dataset(endpoint(), p, tmp.file("config.json"), "tar-store", id, total, &error, "r1");
        if (!d) {
            delete p;
            ADD_FAILURE() << error;
        }
        return d;
    }

    // The GETs of the journal whose target names `key`.
    std::vector<zktest::JournalEntry> gets(const std::string& key) {
        std::vector<zktest::JournalEntry> out;
        for (const auto& e : zebtest::requests(journal(), "GET")) {
            if (e.target.find(key) != std::string::npos) out.push_back(e);
        }
        return out;
    }

    tartest::TempDir tmp;
    std::unique_ptr<DataSet> ds;
    zelkor::LogChannel saved_main{}, saved_audit{};
    zktest::Watchdog watchdog{120};
};

// Members of an archive object: after the archive is opened (its first block and its index),
// every open_ro type 3 is one ranged GET of that member's region; list_from_tar reads the same
// bytes.
TEST_F(DatasetTarStoreTest, ArchiveInTheStoreReadWithOneGetPerMember) {
    auto members = zktest::numbered_members(20, 1000, 30000);
    zktest::TarImage img = zktest::write_tar(members);
    ASSERT_TRUE(fake->seed(BUCKET, "arch/t.tar", img.tar));
    ASSERT_TRUE(fake->seed(BUCKET, "arch/t.idx", img.idx));

    std::unique_ptr<IDataObject> first(ds->open_ro(BUCKET, "arch/t.tar", 0, DataSet::OPEN_TAR, "arch/t.idx"));
    ASSERT_EQ(first->size, int64_t(members[0].data.size())) << first->label;
    EXPECT_EQ(dstest::read_all(first.get()), members[0].data);
    ASSERT_TRUE(fake->clear_journal());
    for (size_t i = members.size() - 1; i >= 1; i--) {
        std::unique_ptr<IDataObject> o(ds->open_ro(BUCKET, "arch/t.tar", i, DataSet::OPEN_TAR, "arch/t.idx"));
        ASSERT_EQ(o->size, int64_t(members[i].data.size())) << o->label;
        EXPECT_EQ(o->key, members[i].path);
        EXPECT_EQ(dstest::read_all(o.get()), members[i].data);
    }
    auto reads = gets("arch/t.tar");
    EXPECT_EQ(reads.size(), members.size() - 1) << "one GET per member";
    for (const auto& e : reads) EXPECT_TRUE(e.has_header("range")) << e.target;
    EXPECT_TRUE(gets("arch/t.idx").empty()) << "the index was read once, at open";

    for (bool prefetch : {false, true}) {
        Drained d = drain(ds->list_from_tar(BUCKET, "arch/t.tar", "arch/t.idx", {}, {}, prefetch, false, nullptr));
        ASSERT_EQ(d.objects.size(), members.size());
        for (const auto& o : d.objects) EXPECT_EQ(o.data, members[std::stoul(o.label)].data) << o.label;
    }
}

// An archive and its index written as objects are the bytes the same generation writes to local
// files; an index made from the archive object (read through one 4 MiB buffer) is the index the
// writer saved.
TEST_F(DatasetTarStoreTest, ArchivesAndIndexesWrittenToTheStore) {
    const std::string src = tmp.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; i++) {
        files["f" + std::to_string(i)] = zktest::member_bytes(size_t(i) * 300000 + 7, uint32_t(i));
        write_file(src + "/f" + std::to_string(i), files["f" + std::to_string(i)]);
    }
    ASSERT_EQ(ds->gen_tar_archive("zeb://" + BUCKET + "/out/t.tar", "zeb://" + BUCKET + "/out/t.idx", src, false), 0);
    ASSERT_EQ(ds->gen_tar_archive(tmp.file("t.tar"), tmp.file("t.idx"), src, false), 0);
    std::string tar, idx;
    ASSERT_TRUE(fake->dump(BUCKET, "out/t.tar", &tar));
    ASSERT_TRUE(fake->dump(BUCKET, "out/t.idx", &idx));
    EXPECT_EQ(tar, read_file(tmp.file("t.tar")));
    EXPECT_EQ(idx, read_file(tmp.file("t.idx")));
    EXPECT_EQ(fake->open_uploads(), 0);

    ASSERT_TRUE(fake->clear_journal());
    ASSERT_EQ(ds->gen_tar_archive("zeb://" + BUCKET + "/out/t.tar", "zeb://" + BUCKET + "/out/t2.idx", "", true), 0);
    std::string idx2;
    ASSERT_TRUE(fake->dump(BUCKET, "out/t2.idx", &idx2));
    EXPECT_EQ(idx2, idx);
    EXPECT_LE(gets("out/t.tar").size(), tar.size() / (4u << 20) + 2) << "one ranged read per 4 MiB";

    Drained d = drain(ds->list_from_tar(BUCKET, "out/t.tar", "out/t2.idx", {}, {}, false, false, nullptr));
    ASSERT_EQ(d.objects.size(), files.size());
    for (const auto& o : d.objects) EXPECT_EQ(o.data, files[o.key.substr(o.key.rfind('/') + 1)]) << o.key;

    // An upload the store refuses is no archive made: the archive's own upload whose completion
    // fails (every byte was taken), the index's upload, and the index alone.
    struct Refusal {
        const char* tar;
        const char* idx;
        const char* refused;
        const char* rule;
    } refusals[] = {
        {"out/f1.tar", "out/f1.idx", "out/f1.tar", "\"method\": \"POST\", \"query\": \"uploadId=\""},
        {"out/f2.tar", "out/f2.idx", "out/f2.idx", ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.refused);
        ASSERT_TRUE(fake->clear_faults());
        std::string rule = "\"key\": \"" + std::string(r.refused) + "\", \"status\": 500, \"times\": -1";
        if (*r.rule) rule += std::string(", ") + r.rule;
        ASSERT_GE(fake->add_fault(rule), 0);
        errno = 0;
        EXPECT_EQ(ds->gen_tar_archive("zeb://" + BUCKET + "/" + r.tar, "zeb://" + BUCKET + "/" + r.idx, src, false),
                  -1);
        EXPECT_NE(errno, 0);
        std::string data;
        EXPECT_FALSE(fake->dump(BUCKET, r.refused, &data)) << "nothing published under the refused key";
    }
    ASSERT_TRUE(fake->clear_faults());
    ASSERT_GE(fake->add_fault("\"key\": \"out/f3.idx\", \"status\": 500, \"times\": -1"), 0);
    EXPECT_EQ(ds->gen_tar_archive("zeb://" + BUCKET + "/out/t.tar", "zeb://" + BUCKET + "/out/f3.idx", "", true), -1);
    std::string data;
    EXPECT_FALSE(fake->dump(BUCKET, "out/f3.idx", &data));
    ASSERT_TRUE(fake->clear_faults());
    EXPECT_EQ(fake->open_uploads(), 0);
}

// An archive of an object prefix holds every object of the prefix, also for a dataset that is not
// process 0 of its job (the listing is the whole prefix, not a share), named by the object keys.
TEST_F(DatasetTarStoreTest, ArchiveOfAPrefixHoldsEveryObject) {
    std::map<std::string, std::string> objects;
    for (int i = 0; i < 7; i++) {
        std::string key = "src/o" + std::to_string(i);
        objects[key] = zktest::member_bytes(size_t(i) * 5000 + 1, uint32_t(100 + i));
        ASSERT_TRUE(fake->seed(BUCKET, key, objects[key]));
    }
    ASSERT_TRUE(fake->seed(BUCKET, "other/x", "not in the prefix"));
    std::unique_ptr<DataSet> second(make(1, 2));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->gen_tar_archive(tmp.file("p.tar"), tmp.file("p.idx"), "zeb://" + BUCKET + "/src/", false), 0);
    tartest::PeerListing l;
    std::string why;
    if (!tartest::run_peer({"list", tmp.file("p.tar")}, &l, &why)) GTEST_SKIP() << why;
    std::map<std::string, std::string> got, want;
    for (const auto& m : l.members) got[m.name] = m.sha256;
    for (const auto& [k, v] : objects) want["/" + BUCKET + "/" + k] = tartest::sha256(v);
    EXPECT_EQ(got, want);
}

// A prefix whose listing fails, or one of whose objects cannot be read, makes no archive that is
// reported made: -1, and the previous archive and index stay as they were, local or in the store
// (the archive of the members read so far replaced them, with its index).
TEST_F(DatasetTarStoreTest, ArchiveOfAPrefixFailsWithItsSource) {
    for (int i = 0; i < 4; i++) ASSERT_TRUE(fake->seed(BUCKET, "bad/o" + std::to_string(i), "data"));
    const std::string source = "zeb://" + BUCKET + "/bad/";
    const std::string stored = "zeb://" + BUCKET + "/out/bad";
    ASSERT_EQ(ds->gen_tar_archive(tmp.file("bad.tar"), tmp.file("bad.idx"), source, false), 0);
    ASSERT_EQ(ds->gen_tar_archive(stored + ".tar", stored + ".idx", source, false), 0);
    auto pairs = [&] {
        std::string tar, idx;
        EXPECT_TRUE(fake->dump(BUCKET, "out/bad.tar", &tar));
        EXPECT_TRUE(fake->dump(BUCKET, "out/bad.idx", &idx));
        return std::vector<std::string>{read_file(tmp.file("bad.tar")), read_file(tmp.file("bad.idx")), tar, idx};
    };
    const std::vector<std::string> previous = pairs();
    struct Case {
        const char* why;
        std::string rule, line;
    } cases[] = {
        {"an object that cannot be read", "\"method\": \"GET\", \"key\": \"bad/o2\", \"status\": 500, \"times\": -1",
         "failed to read object: /" + BUCKET + "/bad/o2"},
        {"a listing that fails", "\"method\": \"GET\", \"query\": \"prefix=\", \"status\": 403, \"times\": -1",
         "failed to list objects: " + std::string("zeb://") + BUCKET + "/bad/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault(c.rule), 0);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        EXPECT_EQ(ds->gen_tar_archive(tmp.file("bad.tar"), tmp.file("bad.idx"), source, false), -1);
        EXPECT_EQ(ds->gen_tar_archive(stored + ".tar", stored + ".idx", source, false), -1);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_FALSE(log.has("generate tar archive done")) << log.all();
        EXPECT_TRUE(pairs() == previous);
    }
    ASSERT_TRUE(fake->clear_faults());
    EXPECT_EQ(fake->open_uploads(), 0);
}

}  // namespace

}  // namespace dataset_tar_store_test
