#pragma once

// What the dataset's tar tests share: a local dataset on the dataset tests' base, archives placed
// as files, and draining an iterator into plain records.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/dataset/dataset.h"
#include "connector/iterators/iterator.h"
#include "tests/connector/dataset/dataset_test_util.h"
#include "runtime/fs/data-object.h"
#include "tests/connector/objects/tar_members.h"
#include "tests/connector/tar/tar_test_util.h"
#include "tests/support/vcpu_fixture.h"
#include "tests/support/watchdog.h"

namespace dstar {

// A local path as bucket and key: the first component and the rest.
inline std::pair<std::string, std::string> split(const std::string& path) {
    size_t slash = path.find('/', 1);
    return {path.substr(1, slash - 1), path.substr(slash + 1)};
}

using dstest::read_all;

struct Record {
    std::string key, label, data;
    int64_t size = 0;
};

struct Drained {
    std::vector<Record> objects;  // healthy ones, with their bytes
    std::vector<Record> errors;   // failed ones (size < 0, label = the text)
};

// Every object of the iterator, then deletes it; a null iterator is a test failure.
inline Drained drain(IDataObjectIterator* it) {
    Drained d;
    if (!it) {
        ADD_FAILURE() << "no iterator, errno " << errno;
        return d;
    }
    while (IDataObject* o = it->next()) {
        Record r{o->key, o->label, "", o->size};
        if (o->size < 0) {
            d.errors.push_back(r);
        } else {
            r.data = read_all(o);
            d.objects.push_back(r);
        }
        delete o;
    }
    delete it;
    return d;
}

// An archive and its index as local files, named the way the dataset names them.
struct Archive {
    std::string bucket, tar_key, idx_key;
    std::string tar;  // the archive's local path
};

inline Archive put_archive(const tartest::TempDir& dir, const std::string& name, const zktest::TarImage& img) {
    const std::string tar = dir.file(name + ".tar"), idx = dir.file(name + ".idx");
    tartest::write_file(tar, img.tar);
    tartest::write_file(idx, img.idx);
    auto [bucket, key] = split(tar);
    return {bucket, key, split(idx).second, tar};
}

// The tests' datasets: prefetch blocks of 4 MiB (the trees' largest file is 3 MiB), 8 of them.
inline const char* const PREFETCH_CONFIG =
    "\"prefetchMB\": 32, \"prefetchUnitMB\": 4, \"prefetchConcurrency\": 4, \"prefetchWorker\": 2";

// A local dataset (empty endpoint) per test, process 0 of 1, with the dataset tests' scratch
// directory, run directory and logs; make_local makes others. Archives and trees go to `tmp`.
class LocalDatasetTest : public dstest::DatasetTestBase {
protected:
    void SetUp() override {
        DatasetTestBase::SetUp();
        ASSERT_FALSE(tmp.path().empty());
        dstest::ConfigParts parts;
        parts.dataset = PREFETCH_CONFIG;
        config_path = config(parts);
        ds.reset(make_local(0, 1));
        ASSERT_NE(ds, nullptr);
    }
    void TearDown() override {
        ds.reset();
        DatasetTestBase::TearDown();
    }

    DataSet* make_local(int32_t id, int32_t total) { return local(config_path, id, total, "tar-test"); }

    tartest::TempDir tmp;
    std::string config_path;
    std::unique_ptr<DataSet> ds;
    zktest::Watchdog watchdog{120};
};

}  // namespace dstar
