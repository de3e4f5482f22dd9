#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "tests/support/vcpu_fixture.h"

namespace zktest {

// `skip(name)` leaves an entry out of the count.
static int count_dir(const char* path, bool (*skip)(const char* name) = nullptr) {
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && !(skip && skip(e->d_name))) n++;
    }
    closedir(d);
    return n;
}

// io_uring's kernel workers ("iou-wrk-N", "iou-sqp-N") are listed among the process's tasks but
// are not threads the process started; they leave on their own idle timeout.
static bool is_io_uring_worker(const char* tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", tid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char comm[32] = {};
    bool worker = fgets(comm, sizeof(comm), f) && strncmp(comm, "iou-", 4) == 0;
    fclose(f);
    return worker;
}

#if defined(ZK_SANITIZE_THREAD)
// ThreadSanitizer starts a background thread of its own with the process's first new thread and
// keeps it: started at load, it is in every count a test takes, the one before its threads too.
[[maybe_unused]] static const bool g_sanitizer_thread_started = [] {
    std::thread([] {}).join();
    return true;
}();
#endif

int count_os_threads() { return count_dir("/proc/self/task", is_io_uring_worker); }

// A joined thread is still listed for a moment: pthread_join returns once the kernel has cleared
// the thread's id, before the task leaves /proc. Counts right after a join are only upper bounds.
int count_os_threads_settled() {
    int n = count_os_threads();
    for (int i = 0; i < 200; i++) {
        usleep(1000);
        int again = count_os_threads();
        if (again == n) return n;
        n = again;
    }
    return n;
}

int count_os_threads_at_most(int at_most, int limit_ms) {
    int n = count_os_threads();
    for (int waited = 0; n > at_most && waited < limit_ms; waited++) {
        usleep(1000);
        n = count_os_threads();
    }
    return n;
}
int count_fds() { return count_dir("/proc/self/fd") - 1; }  // minus the one opendir holds

}  // namespace zktest
