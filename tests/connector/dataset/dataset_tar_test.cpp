// The dataset's tar operations on local datasets: archives built from directory trees (checked
// with Python's tarfile), indexes made from other writers' archives, the archive cache behind
// open_ro type 3 and list_from_tar, and gen_tar_archive's failures.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/dataset/dataset.h"
#include "connector/dataset/dataset_tar.h"
#include "connector/iterators/iterator.h"
#include "connector/tar/tar-archive.h"
#include "runtime/fs/data-object.h"
#include "tests/connector/dataset/dataset_tar_util.h"
#include "tests/connector/dataset/readdir_seam.h"
#include "tests/connector/objects/tar_members.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"
#include "tests/support/watchdog.h"

namespace dataset_tar_test {

namespace {

using dstar::Drained;
using dstar::drain;
using dstar::split;
using tartest::read_file;
using tartest::write_file;
using zktest::LogCapture;

// A source tree: regular files of every size class (empty, one block, across the 1 MiB copy
// piece, a name long enough for a pax record), and entries that are not regular files.
struct Tree {
    std::map<std::string, std::string> files;  // path below the root -> content
};

Tree make_tree(const std::string& root) {
    Tree t;
    auto add = [&](const std::string& rel, std::string data) {
        write_file(root + "/" + rel, data);
        t.files[rel] = std::move(data);
    };
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((root + "/sub/deeper").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((root + "/hollow").c_str(), 0755), 0);
    add("a.txt", "alpha\n");
    add("empty", "");
    add("sub/one-block", zktest::member_bytes(512, 1));
    add("sub/big.bin", zktest::member_bytes((3u << 20) + 17, 2));
    add("sub/deeper/" + std::string(120, 'n'), zktest::member_bytes(4000, 3));
    EXPECT_EQ(symlink("a.txt", (root + "/link").c_str()), 0);
    EXPECT_EQ(symlink("sub", (root + "/dirlink").c_str()), 0);
    EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    return t;
}

class DatasetTarTest : public dstar::LocalDatasetTest {};

// A tree with a symbolic link, a link to a directory, a fifo and an empty directory, given with
// a trailing "/": the archive holds exactly its regular files, byte-identical (Python's tarfile
// reads it), the same archive as without the "/"; the counters add every file of both calls.
TEST_F(DatasetTarTest, TreeArchivesExactlyItsRegularFiles) {
    const std::string src = tmp.file("src");
    Tree tree = make_tree(src);
    const uint64_t count0 = tar_file_count.load(), size0 = tar_total_size.load();
    uint64_t tree_bytes = 0;
    for (auto& [p, d] : tree.files) tree_bytes += d.size();

    LogCapture log(zelkor::LOG_LEVEL_INFO);
    ASSERT_EQ(ds->gen_tar_archive(tmp.file("slash.tar"), tmp.file("slash.idx"), src + "/", false), 0);
    ASSERT_EQ(ds->gen_tar_archive(tmp.file("plain.tar"), tmp.file("plain.idx"), src, false), 0);
    EXPECT_EQ(read_file(tmp.file("slash.tar")), read_file(tmp.file("plain.tar"))) << "one trailing / is dropped";
    EXPECT_EQ(read_file(tmp.file("slash.idx")), read_file(tmp.file("plain.idx")));
    EXPECT_EQ(tar_file_count.load() - count0, 2 * tree.files.size());
    EXPECT_EQ(tar_total_size.load() - size0, 2 * tree_bytes);
    EXPECT_TRUE(log.has("generate tar archive done, total size " + std::to_string(tar_total_size.load()) + ", cnt " +
                        std::to_string(tar_file_count.load())))
        << log.all();

    tartest::PeerListing l;
    std::string why;
    if (!tartest::run_peer({"list", tmp.file("slash.tar")}, &l, &why)) GTEST_SKIP() << why;
    std::map<std::string, std::string> got;
    for (const auto& m : l.members) {
        EXPECT_EQ(m.type, '0') << m.name << ": only regular files are archived";
        got[m.name] = m.sha256;
    }
    std::map<std::string, std::string> want;
    for (auto& [p, d] : tree.files) want[src + "/" + p] = tartest::sha256(d);
    EXPECT_EQ(got, want);

    // And back through the dataset, served from the index.
    auto [bucket, key] = split(tmp.file("slash.tar"));
    auto idx_key = split(tmp.file("slash.idx")).second;
    Drained d = drain(ds->list_from_tar(bucket, key, idx_key, {}, {}, true, false, nullptr));
    ASSERT_EQ(d.objects.size(), tree.files.size());
    for (const auto& o : d.objects) {
        auto it = tree.files.find(o.key.substr(src.size() + 1));
        ASSERT_NE(it, tree.files.end()) << o.key;
        EXPECT_EQ(o.data, it->second) << o.key;
    }
}

// open_ro type 3 reads member i through the index alone: with member 1's header broken (a scan
// from the start would stop there) every later member still opens; the broken one and
// an index past the end give error objects with the text and errno of the failure.
TEST_F(DatasetTarTest, TypeThreeServesMembersFromTheIndex) {
    auto members = zktest::numbered_members(12, 700, 5000);
    dstar::Archive a = dstar::put_archive(tmp, "m", zktest::write_tar(members));
    // Member 1's header checksum (member 0's is the archive's first block, checked at open).
    std::string bytes = read_file(a.tar);
    const uint64_t second = 512 + (members[0].data.size() + 511) / 512 * 512;
    bytes[second + 148] ^= 1;
    write_file(a.tar, bytes);

    for (int i = int(members.size()) - 1; i >= 0; i--) {
        std::unique_ptr<IDataObject> o(ds->open_ro(a.bucket, a.tar_key, uint64_t(i), DataSet::OPEN_TAR, a.idx_key));
        ASSERT_NE(o, nullptr);
        if (i == 1) {
            EXPECT_LT(o->size, 0);
            EXPECT_EQ(o->label.rfind("failed to open tar file with index '1': ", 0), 0u) << o->label;
            continue;
        }
        ASSERT_EQ(o->size, int64_t(members[size_t(i)].data.size())) << i << " " << o->label;
        EXPECT_EQ(o->key, members[size_t(i)].path);
        EXPECT_EQ(o->label, std::to_string(i));
        EXPECT_EQ(dstest::read_all(o.get()), members[size_t(i)].data) << i;
    }
    std::unique_ptr<IDataObject> past(ds->open_ro(a.bucket, a.tar_key, 12, DataSet::OPEN_TAR, a.idx_key));
    EXPECT_EQ(past->size, -ERANGE);
    EXPECT_EQ(past->label, "failed to open tar file with index '12': " + std::string(strerror(ERANGE)));
    EXPECT_EQ(past->key, "/" + a.bucket + "/" + a.tar_key);
}

// The cache is keyed by the names: an open naming another archive serves that archive, and an
// iterator over the archive it replaced reads on to its end. Switching back and forth keeps no
// descriptor of a replaced archive once nothing reads it. An archive that cannot be opened gives
// an error object and leaves the cache empty, so the next call opens.
TEST_F(DatasetTarTest, CacheIsKeyedByNameAndSwitchingKeepsLiveIteratorsWhole) {
    auto am = zktest::numbered_members(40, 3000, 4000), bm = zktest::numbered_members(5, 100, 50);
    for (auto& m : bm) m.path = "b/" + m.path;
    dstar::Archive a = dstar::put_archive(tmp, "a", zktest::write_tar(am));
    dstar::Archive b = dstar::put_archive(tmp, "b", zktest::write_tar(bm));

    auto member = [&](const dstar::Archive& x, uint64_t i) {
        std::unique_ptr<IDataObject> o(ds->open_ro(x.bucket, x.tar_key, i, DataSet::OPEN_TAR, x.idx_key));
        return o->size < 0 ? "error: " + o->label : o->key + "=" + dstest::read_all(o.get());
    };
    EXPECT_EQ(member(a, 0), am[0].path + "=" + am[0].data);
    EXPECT_EQ(member(b, 0), bm[0].path + "=" + bm[0].data);
    // Same tar key, another index: another archive too.
    EXPECT_EQ(member(b, 3), bm[3].path + "=" + bm[3].data);

    for (bool prefetch : {false, true}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "sequential");
        IDataObjectIterator* it = ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, {}, {}, prefetch, false, nullptr);
        ASSERT_NE(it, nullptr);
        IDataObject* first = it->next();
        ASSERT_NE(first, nullptr);
        delete first;
        EXPECT_EQ(member(b, 1), bm[1].path + "=" + bm[1].data) << "the iterator's archive was replaced";
        Drained d = drain(it);
        ASSERT_EQ(d.objects.size(), am.size() - 1);
        for (const auto& o : d.objects) EXPECT_EQ(o.data, am[std::stoul(o.label)].data) << o.label;
    }

    const int fds = zktest::count_fds();
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(member(i % 2 ? a : b, 2).substr(0, 2), i % 2 ? "se" : "b/");
    }
    EXPECT_EQ(zktest::count_fds(), fds) << "a replaced archive kept its files";

    const std::string missing = member({a.bucket, a.tar_key + ".none", a.idx_key, ""}, 0);
    EXPECT_EQ(missing, "error: failed to open tar file '/" + a.bucket + "/" + a.tar_key +
                           ".none': " + strerror(ENOENT));
    EXPECT_EQ(ds->tar_archive, nullptr);
    EXPECT_EQ(member(a, 4), am[4].path + "=" + am[4].data);
}

// list_from_tar's modes: member numbers with prefetch come in list order through the URI-list
// iterator; without prefetch member numbers are not ranges, and the process share is served;
// explicit ranges; the failures with their texts.
TEST_F(DatasetTarTest, ListFromTarModesAndFailures) {
    auto members = zktest::numbered_members(10, 100, 3000);
    dstar::Archive a = dstar::put_archive(tmp, "ten", zktest::write_tar(members));
    struct Case {
        const char* why;
        std::vector<uint64_t> chunks, sizes;
        bool prefetch;
        std::vector<uint64_t> want;  // in order, or sorted when `any_order`
        bool any_order;
    } cases[] = {
        {"member numbers, prefetch", {3, 7, 9}, {}, true, {3, 7, 9}, false},
        {"member numbers out of order, prefetch", {9, 0, 5, 5}, {}, true, {9, 0, 5, 5}, false},
        {"member numbers without prefetch: the share", {3, 7}, {}, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        {"the share, prefetch", {}, {}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
        {"one range without prefetch", {2}, {3}, false, {2, 3, 4}, false},
        {"ranges with prefetch", {2, 6}, {2, 30}, true, {2, 3, 6, 7, 8, 9}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string error = "stale";
        Drained d = drain(ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, c.chunks, c.sizes, c.prefetch, false,
                                            &error));
        EXPECT_EQ(error, "");
        std::vector<uint64_t> got;
        for (const auto& o : d.objects) {
            got.push_back(std::stoul(o.label));
            EXPECT_EQ(o.data, members[got.back()].data);
        }
        if (c.any_order) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
    }

    // Without prefetch failed members always reach the caller as failures (the iterator is made
    // without include_errors, whatever the caller asked); with prefetch the caller's flag holds.
    for (bool prefetch : {false, true}) {
        IDataObjectIterator* it = ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, {}, {}, prefetch, true, nullptr);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->include_errors, prefetch);
        EXPECT_EQ(it->length, members.size());
        delete it;
    }

    struct Failure {
        const char* why;
        std::string tar_key;
        std::vector<uint64_t> chunks, sizes;
        bool prefetch;
        std::string error;
    } failures[] = {
        {"chunks and sizes of different lengths", a.tar_key, {1, 2}, {1}, true,
         "failed to create tarfile iterator: " + std::string(strerror(EINVAL))},
        {"several ranges without prefetch", a.tar_key, {1, 5}, {1, 1}, false,
         "failed to create tarfile iterator: " + std::string(strerror(EINVAL))},
        {"no range holds a member", a.tar_key, {10}, {5}, false,
         "failed to create tarfile iterator: " + std::string(strerror(ERANGE))},
        {"no archive", "ten.none", {}, {}, false,
         "failed to open tar file '/" + a.bucket + "/ten.none': " + std::string(strerror(ENOENT))},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.why);
        std::string error;
        IDataObjectIterator* it =
            ds->list_from_tar(a.bucket, f.tar_key, a.idx_key, f.chunks, f.sizes, f.prefetch, false, &error);
        EXPECT_EQ(it, nullptr);
        delete it;
        EXPECT_EQ(error, f.error);
    }
}

// Each process of a job lists its share of the archive: 10 members over 3 processes give
// [0, 4), [4, 8), [8, 10); 2 members over 4 leave the last two empty.
TEST_F(DatasetTarTest, ProcessSharesFromTheDatasetsIdAndTotal) {
    dstar::Archive ten = dstar::put_archive(tmp, "ten", zktest::write_tar(zktest::numbered_members(10, 10, 10)));
    dstar::Archive two = dstar::put_archive(tmp, "two", zktest::write_tar(zktest::numbered_members(2, 10, 10)));
    struct Case {
        const dstar::Archive* archive;
        int total;
        std::vector<std::vector<uint64_t>> shares;
    } cases[] = {
        {&ten, 3, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
        {&two, 4, {{0}, {1}, {}, {}}},
    };
    for (const Case& c : cases) {
        for (int id = 0; id < c.total; id++) {
            std::unique_ptr<DataSet> p(make_local(id, c.total));
            ASSERT_NE(p, nullptr);
            for (bool prefetch : {false, true}) {
                SCOPED_TRACE(std::to_string(id) + " of " + std::to_string(c.total) + (prefetch ? " prefetch" : ""));
                IDataObjectIterator* it = p->list_from_tar(c.archive->bucket, c.archive->tar_key, c.archive->idx_key,
                                                           {}, {}, prefetch, false, nullptr);
                ASSERT_NE(it, nullptr);
                EXPECT_EQ(it->length, c.shares[size_t(id)].size());
                std::vector<uint64_t> got;
                for (const auto& o : drain(it).objects) got.push_back(std::stoul(o.label));
                std::sort(got.begin(), got.end());
                EXPECT_EQ(got, c.shares[size_t(id)]);
            }
        }
    }
}

// An index made for another writer's archive (pax records for long names, a GNU long name,
// directories, links): the index-only generation ignores the source, and every regular member
// is then served from the dataset byte-exact in the tarfile listing's order.
TEST_F(DatasetTarTest, IndexOnlyOverTarfileArchives) {
    for (const char* fmt : {"pax", "gnu"}) {
        SCOPED_TRACE(fmt);
        const std::string path = tmp.file(std::string(fmt) + ".tar");
        tartest::PeerListing l;
        std::string why;
        if (!tartest::run_peer({"make", fmt, path}, &l, &why)) GTEST_SKIP() << why;
        ASSERT_EQ(ds->gen_tar_archive(path, path + ".idx", "", true), 0);
        auto [bucket, key] = split(path);
        auto idx_key = key + ".idx";
        std::vector<tartest::PeerMember> regular;
        for (const auto& m : l.members) {
            if (m.regular()) regular.push_back(m);
        }
        for (size_t i = 0; i < regular.size(); i++) {
            std::unique_ptr<IDataObject> o(ds->open_ro(bucket, key, i, DataSet::OPEN_TAR, idx_key));
            ASSERT_EQ(o->size, int64_t(regular[i].size)) << regular[i].name << " " << o->label;
            EXPECT_EQ(tartest::sha256(dstest::read_all(o.get())), regular[i].sha256) << regular[i].name;
        }
        Drained d = drain(ds->list_from_tar(bucket, key, idx_key, {}, {}, false, false, nullptr));
        ASSERT_EQ(d.objects.size(), regular.size());
        for (size_t i = 0; i < regular.size(); i++) {
            EXPECT_EQ(tartest::sha256(d.objects[i].data), regular[i].sha256) << regular[i].name;
        }
        // The long names arrive whole (the pax record or the GNU entry, not the cut header field).
        bool long_name = false;
        for (const auto& o : d.objects) long_name |= o.key == "top/" + std::string(120, 'n');
        EXPECT_TRUE(long_name);
    }
}

// gen_tar_archive's failures, each with its errno: nothing is reported made that is not.
TEST_F(DatasetTarTest, GenTarArchiveFailures) {
    const std::string src = tmp.file("src");
    make_tree(src);
    // A member path longer than one pax block can carry: the append fails, which ends the walk.
    const std::string deep = tmp.file("deep");
    std::string d = deep;
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (int i = 0; i < 3; i++) {
        d += "/" + std::string(200, char('a' + i));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }
    write_file(d + "/f", "x");
    write_file(tmp.file("not.tar"), std::string(4096, 'x'));
    ASSERT_EQ(ds->gen_tar_archive(tmp.file("good.tar"), tmp.file("good.idx"), src, false), 0);
    // A destination that takes no bytes: the archive writer only logs a failed index write.
    const bool full = access("/dev/full", W_OK) == 0;
    struct Case {
        const char* why;
        std::string tar, idx, source;
        bool index_only;
        int err;
    } cases[] = {
        {"no source", tmp.file("o1.tar"), tmp.file("o1.idx"), "", false, EINVAL},
        {"tar file in a missing directory", tmp.file("none/o2.tar"), tmp.file("o2.idx"), src, false, ENOENT},
        {"index file in a missing directory", tmp.file("o3.tar"), tmp.file("none/o3.idx"), src, false, ENOENT},
        {"missing source directory", tmp.file("o4.tar"), tmp.file("o4.idx"), tmp.file("nosrc"), false, ENOENT},
        {"a path too long for its member header", tmp.file("o5.tar"), tmp.file("o5.idx"), deep, false,
         ENAMETOOLONG},
        {"index only of a missing archive", tmp.file("o6.tar"), tmp.file("o6.idx"), "", true, ENOENT},
        {"index only of a file that is no archive", tmp.file("not.tar"), tmp.file("o7.idx"), "", true, EINVAL},
        {"an index that cannot be written", tmp.file("o8.tar"), full ? "/dev/full" : "", src, false, ENOSPC},
        {"index only into a file that cannot be written", tmp.file("good.tar"), full ? "/dev/full" : "", "", true,
         ENOSPC},
    };
    const int fds = zktest::count_fds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.idx.empty()) {
            ADD_FAILURE() << "/dev/full is missing";
            continue;
        }
        errno = 0;
        EXPECT_EQ(ds->gen_tar_archive(c.tar, c.idx, c.source, c.index_only), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(access(tmp.file("o1.tar").c_str(), F_OK), -1) << "nothing is opened without a source";
    EXPECT_EQ(zktest::count_fds(), fds);

    DataSet empty;
    errno = 0;
    EXPECT_EQ(empty.gen_tar_archive(tmp.file("e.tar"), tmp.file("e.idx"), src, false), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string error;
    EXPECT_EQ(empty.list_from_tar("b", "t", "i", {}, {}, false, false, &error), nullptr);
    EXPECT_FALSE(error.empty());
    std::unique_ptr<IDataObject> o(empty.open_ro("b", "t", 0, DataSet::OPEN_TAR, "i"));
    EXPECT_EQ(o->size, -EINVAL);
}

// An entry swapped while the tree is archived, between the directory read that gave its type and
// its open (the readdir seam swaps it there): a file or directory swapped for a link to content
// outside the tree, a file swapped for a FIFO without a writer. The archive never holds outside
// content, the call never waits for the FIFO, and the swapped entry is skipped with its WARN line.
TEST_F(DatasetTarTest, EntriesSwappedDuringTheWalkAreNeverFollowed) {
    const std::string outside = tmp.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside + "/dir").c_str(), 0755), 0);
    write_file(outside + "/secret", "OUTSIDE-SECRET-FILE");
    write_file(outside + "/dir/x", "OUTSIDE-DIRECTORY-FILE");
    auto replace = [](const std::string& victim, const std::function<int(const char*)>& make) {
        const std::string tmp_name = victim + ".new";
        ASSERT_EQ(make(tmp_name.c_str()), 0) << tmp_name;
        if (system(("rm -rf '" + victim + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << victim;
        ASSERT_EQ(rename(tmp_name.c_str(), victim.c_str()), 0) << victim;
    };
    struct Case {
        const char* why;
        bool victim_is_dir;
        std::function<int(const char*)> make;  // what the victim becomes
    };
    const Case cases[] = {
        {"a file swapped for a link to a file outside", false,
         [&](const char* p) { return symlink((outside + "/secret").c_str(), p); }},
        {"a directory swapped for a link to a directory outside", true,
         [&](const char* p) { return symlink((outside + "/dir").c_str(), p); }},
        {"a file swapped for a FIFO without a writer", false, [](const char* p) { return mkfifo(p, 0644); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string src = tmp.file("race" + std::to_string(n)), tar = src + ".tar";
        n++;
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        write_file(src + "/kept", "KEPT-MEMBER");
        if (c.victim_is_dir) {
            ASSERT_EQ(mkdir((src + "/victim").c_str(), 0755), 0);
            write_file(src + "/victim/inside", "INSIDE");
        } else {
            write_file(src + "/victim", "VICTIM");
        }
        const std::string victim = src + "/victim";
        bool swapped = false;
        zktest::after_readdir = [&](const char* name) {
            if (swapped || strcmp(name, "victim") != 0) return;
            swapped = true;
            replace(victim, c.make);
        };
        LogCapture log;
        zktest::Watchdog dog(60);  // a walk that waits for the FIFO's writer never ends
        const int rc = ds->gen_tar_archive(tar, tar + ".idx", src, false);
        zktest::after_readdir = nullptr;
        ASSERT_TRUE(swapped);
        EXPECT_EQ(rc, 0);
        const std::string bytes = read_file(tar);
        EXPECT_NE(bytes.find("KEPT-MEMBER"), std::string::npos);
        EXPECT_EQ(bytes.find("OUTSIDE-"), std::string::npos) << "content from outside the tree was archived";
        EXPECT_TRUE(log.has("entry changed type during the walk, skipped: " + victim)) << log.all();
        tartest::PeerListing l;
        std::string why;
        if (!tartest::run_peer({"list", tar}, &l, &why)) continue;  // the byte checks above stand alone
        ASSERT_EQ(l.members.size(), 1u) << "only the file that stayed in place";
        EXPECT_EQ(l.members[0].name, src + "/kept");
    }
}

// The free helpers: member numbers as URI-list entries, and the walk callback's counting.
TEST_F(DatasetTarTest, ConverterAndAppendCallback) {
    std::vector<uint64_t> chunks = {5, 0, UINT64_MAX};
    std::vector<UriEntry> e = tar_index_converter(&chunks);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].size, 5);
    EXPECT_EQ(e[1].size, 0);
    EXPECT_EQ(e[2].size, -1) << "a number no archive has stays one";
    for (const auto& x : e) EXPECT_TRUE(x.key.empty() && x.label.empty());

    write_file(tmp.file("f"), "12345");
    tar::TarArchive* w = new_tar_archive(open_file(tmp.file("w.tar").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644),
                                         open_file(tmp.file("w.idx").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644), true);
    ASSERT_NE(w, nullptr);
    const uint64_t count0 = tar_file_count.load(), size0 = tar_total_size.load();
    EXPECT_EQ(append_file_to_tar(&w, tmp.file("f").c_str(), ::open(tmp.file("f").c_str(), O_RDONLY | O_CLOEXEC)), 0);
    errno = 0;
    EXPECT_EQ(append_file_to_tar(&w, tmp.file("gone").c_str(), -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tar_file_count.load() - count0, 1u);
    EXPECT_EQ(tar_total_size.load() - size0, 5u);
    delete w;
    EXPECT_EQ(open_file(tmp.file("none/x").c_str(), O_RDONLY, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

}  // namespace dataset_tar_test
