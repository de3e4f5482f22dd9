#pragma once

#include <sys/resource.h>

// The kernel facts the io_uring engine decides its set-up by, behind one seam so that every
// branch can be exercised on any kernel: the release string (version gates) and the calls whose
// refusal changes the set-up (queue initialisation, the locked-memory limit).
//
// Version gates (a release that cannot be compared counts as older):
// - up to 5.11 ring memory is charged to RLIMIT_MEMLOCK: the limit is raised to unlimited first;
// - from 5.5 registered file slots exist;
// - from 5.15 a wait carries its timeout in the enter call (before, one timeout entry per wait);
// - from 5.19 IORING_SETUP_COOP_TASKRUN is requested (dropped again when the kernel refuses it);
// - from 6.1 a master ring also asks for IORING_SETUP_DEFER_TASKRUN (likewise dropped if refused).
// The settings are decided once per process by the first engine that starts, and kept.

struct io_uring;
struct io_uring_params;

namespace zelkor {
namespace iouring_facts {

struct KernelFacts {
    // The kernel release as uname reports it ("6.1.0-13-amd64").
    const char* (*release)();
    // io_uring_queue_init_params: 0 or minus errno; fills the ring and the kernel's answer in p.
    int (*queue_init)(unsigned entries, struct io_uring* ring, struct io_uring_params* p);
    // setrlimit: 0 or -1 with errno.
    int (*set_rlimit)(int resource, const struct rlimit* limit);
};

// What the running process uses by default.
KernelFacts real_facts();
// Replaces the facts for engines started from now on and forgets the settings decided so far.
// For tests; call it while no engine starts on another OS thread.
void set_kernel_facts(const KernelFacts& facts);

// The process-wide settings as decided (or as they would be decided now).
struct Settings {
    bool register_files;
    bool coop_taskrun;
    bool defer_taskrun;  // from 6.1, master rings only
    bool submit_wait_by_api;  // false: one timeout entry per wait
};
Settings current_settings();

}  // namespace iouring_facts
}  // namespace zelkor
