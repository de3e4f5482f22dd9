#pragma once

// The object-store benchmarks' way of running their side: a new OS thread that initialises the
// runtime as a vCPU of its own and holds a file system for the peer, so that every round starts
// with fresh connections and no state of the previous one.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connector/zebfs/zebfs.h"
#include "runtime/io/zelkor.h"

namespace zkbench {

// Runs `body` with a file system for `endpoint` (region "r1", signed with `provider`, which must
// outlive the call) on a new vCPU thread and waits for it. `body` is not called when the runtime
// or the file system could not be made.
inline void on_zebfs_vcpu(const std::string& endpoint, CredentialProvider* provider,
                          const std::function<void(FileSystem::ZebFSV2*)>& body) {
    std::thread t([&] {
        if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) return;
        {
            ZebFSOptions o;
            o.region = "r1";
            std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(endpoint.c_str(), provider, o));
            if (fs) body(fs.get());
        }
        zelkor::fini();
    });
    t.join();
}

}  // namespace zkbench
