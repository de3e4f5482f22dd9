/*
 * Gives the tar tests scratch files and a second, independent reader to compare the connector
 * with. run_peer starts a Python script as a child process, collects its standard output in a
 * temporary file and parses the tab-separated lines into a PeerListing. entries_from_listing then
 * turns the offsets of that listing into block counts, which a test can hold against an index the
 * connector wrote. The small hash, file and hex functions serve the same comparisons, and
 * ustar_blocks builds raw archive blocks without the writer.
 */
#pragma once

// Helpers for the tar tests: a temporary directory, the Python tarfile peer and a watchdog; the
// files are in tar_files.h.

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/connector/tar/tar_files.h"
#include "tests/support/watchdog.h"

// POSIX leaves this declaration to the program; run_peer hands it to posix_spawn so the child
// inherits the test's environment.
extern char** environ;

namespace tartest {

// An empty path_ records that mkdtemp failed, and the destructor then runs no rm.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zk-tar-XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
        }
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Lower-case hex, as the peer prints it.
inline std::string sha256(const std::string& s) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        // High nibble first: byte 0x3a becomes "3a".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

inline std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, with no error of its own.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

// A minimal ustar header (name, size, typeflag, magic, unsigned checksum) followed by `size` bytes
// of 'd' padded to whole blocks.
inline std::string ustar_blocks(const std::string& name, char type, size_t size) {
    char b[512] = {};
    // The name must fit the 100-byte field at the start of the block; the zeroed array supplies
    // its padding.
    memcpy(b, name.data(), name.size());
    // Eleven octal digits and the NUL fill the 12-byte field: 1000 is stored as "00000001750".
    snprintf(b + 124, 12, "%011zo", size);
    b[156] = type;
    // The literal is split so that the "00" is not read as part of the octal escape before it.
    memcpy(b + 257, "ustar\0" "00", 8);
    // The checksum is defined over a block whose own checksum field holds spaces, so this must
    // come before the sum.
    memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    snprintf(b + 148, 8, "%06o", sum);
    std::string s(b, 512);
    // Rounds up to whole blocks: size 1 appends 512 bytes, 512 appends 512, and 0 appends none.
    s.append((size + 511) / 512 * 512, 'd');
    return s;
}

// One member as the peer lists it.
struct PeerMember {
    uint64_t offset = 0, offset_data = 0, size = 0;
    char type = '0';
    std::string sha256, name;
    std::string size_text;  // the size as tarfile gave it
    bool regular() const { return type == '0' || type == '7'; }
};

struct PeerListing {
    std::vector<PeerMember> members;
    uint64_t end = 0;
    std::string error;  // the exception that ended tarfile's listing, empty when it ended well
};

inline std::string peer_script() { return zktest::source_path("tests/connector/tar/tar_peer.py"); }

inline std::string unhex(const std::string& h) {
    std::string s;
    // Takes two digits at a time; an odd last digit is dropped, and a pair that does not start
    // with a hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Runs the peer with `args`; false with `why` when it cannot run or fails.
inline bool run_peer(const std::vector<std::string>& args, PeerListing* out, std::string* why) {
    std::string py = python_path();
    if (py.empty()) {
        *why = "CPython 3.10 is not installed";
        return false;
    }
    char tmpl[] = "/tmp/zk-tar-peer-XXXXXX";
    // With a file instead of a pipe, the child can print any amount while the parent just waits
    // for it to exit.
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        *why = "mkstemp failed";
        return false;
    }
    std::string script = peer_script();
    std::vector<std::string> all = {py, "-I", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must stay unchanged until the spawn.
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    pid_t pid;
    // posix_spawn returns the error number itself, and takes `py` as a path without searching
    // PATH.
    int rc = posix_spawn(&pid, py.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    std::string outp = tmpl;
    if (rc != 0) {
        unlink(tmpl);
        *why = "cannot start " + py;
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string text = read_file(outp);
    unlink(tmpl);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "peer failed with status " + std::to_string(status) + ": " + text;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    out->members.clear();
    out->error.clear();
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string part;
        while (std::getline(ls, part, '\t')) f.push_back(part);
        if (f.size() == 2 && f[0] == "end") {
            out->end = std::stoull(f[1]);
        } else if (f.size() == 2 && f[0] == "error") {
            out->error = f[1];
        } else if (f.size() == 7 && f[0] == "member") {
            PeerMember m;
            m.offset = std::stoull(f[1]);
            m.offset_data = std::stoull(f[2]);
            m.type = f[3][0];
            // A hostile archive can give tarfile a negative or huge size: kept as text, 0 here.
            m.size_text = f[4];
            // At most 19 digits pass, and the largest such number is below 2^64, so stoull cannot
            // overflow.
            m.size = f[4].find_first_not_of("0123456789") == std::string::npos && f[4].size() < 20
                         ? std::stoull(f[4])
                         : 0;
            m.sha256 = f[5];
            m.name = unhex(f[6]);
            out->members.push_back(m);
        } else {
            *why = "unexpected peer line: " + line;
            return false;
        }
    }
    return true;
}

// The index entries that the peer's offsets imply for an archive.
inline std::vector<uint32_t> entries_from_listing(const PeerListing& l) {
    std::vector<uint32_t> e;
    uint64_t prev = 0;
    for (const PeerMember& m : l.members) {
        // prev stays put here, so the blocks of a skipped member count towards the next entry.
        if (!m.regular()) continue;
        e.push_back(uint32_t((m.offset - prev) / 512));
        prev = m.offset;
    }
    // The closing entry spans the last regular member: one header and 1000 bytes from offset 0 end
    // at 1536, giving {0, 3}. An empty archive gives {0}.
    e.push_back(uint32_t((l.end - prev) / 512));
    return e;
}

using Watchdog = zktest::Watchdog;

}  // namespace tartest
