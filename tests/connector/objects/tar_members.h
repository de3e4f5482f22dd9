#pragma once

// Tar archives for the tests of the member objects and the tar iterator: made by our writer in
// memory, or by Python's tarfile (the peer script) on disk and indexed by gen_tar_archive_index.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "runtime/fs/data-object.h"
#include "tests/connector/tar/tar_test_util.h"

namespace zktest {

// Bytes that differ per member and per position.
inline std::string member_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

struct TarMember {
    std::string path, data;
};

// An archive and its index written by our writer.
struct TarImage {
    std::string tar, idx;
    std::vector<TarMember> members;
};

inline TarImage write_tar(const std::vector<TarMember>& members) {
    TarImage img;
    img.members = members;
    tartest::MemFile t, x;
    tar::TarArchive* w = new_tar_archive(&t, &x, false);
    for (const TarMember& m : members) {
        tartest::MemFile src(m.data);
        EXPECT_EQ(w->append_regfile(&src, m.path), 0) << m.path;
    }
    delete w;
    img.tar = t.data;
    img.idx = x.data;
    return img;
}

// `n` members "set/<i>" of sizes from `min` up to `min` + `spread` - 1.
inline std::vector<TarMember> numbered_members(int n, size_t min, size_t spread) {
    std::vector<TarMember> ms;
    for (int i = 0; i < n; i++) {
        size_t size = min + (spread ? (size_t(i) * 7919u) % spread : 0);
        ms.push_back({"set/" + std::to_string(i), member_bytes(size, uint32_t(i))});
    }
    return ms;
}

// An archive opened over in-memory copies of the image, owning them; `file` is the archive
// file, through which reads can be made to fail.
struct OpenTar {
    tar::TarArchive* archive = nullptr;
    tartest::MemFile* file = nullptr;
    ~OpenTar() { delete archive; }
};

inline void open_image(const TarImage& img, OpenTar* out) {
    out->file = new tartest::MemFile(img.tar);
    out->archive = open_tar_archive(out->file, new tartest::MemFile(img.idx), true);
    ASSERT_NE(out->archive, nullptr);
}

// An archive written by the peer in `fmt` under `dir`, indexed, opened over real files; the
// members expected are its regular files with the paths our reader gives them. False with `why`
// when the peer cannot run.
inline bool peer_tar(const tartest::TempDir& dir, const std::string& fmt, tar::TarArchive** archive,
                     std::vector<tartest::PeerMember>* regular, std::string* why) {
    std::string path = dir.file(fmt + ".tar"), idx = dir.file(fmt + ".idx");
    tartest::PeerListing l;
    if (!tartest::run_peer({"make", fmt, path}, &l, why)) return false;
    EXPECT_EQ(gen_tar_archive_index(tartest::FdFile::open(path, O_RDONLY),
                                    tartest::FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC)),
              0);
    regular->clear();
    for (auto m : l.members) {
        if (!m.regular()) continue;
        std::vector<char> name(m.name.begin(), m.name.end());
        name.push_back(0);
        m.name = tar_sanitize_path(name.data());
        regular->push_back(m);
    }
    *archive = open_tar_archive(tartest::FdFile::open(path, O_RDONLY), tartest::FdFile::open(idx, O_RDONLY), true);
    EXPECT_NE(*archive, nullptr);
    return *archive != nullptr;
}

// Every byte of `obj` from position 0 through readinto.
inline std::string object_bytes(IDataObject* obj) {
    std::string out(size_t(obj->size > 0 ? obj->size : 0), '\0');
    obj->seek(0, 0);
    int64_t r = obj->readinto(out.data(), out.size());
    EXPECT_EQ(r, int64_t(out.size())) << obj->key;
    return out;
}

}  // namespace zktest
