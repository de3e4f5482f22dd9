#include <dirent.h>

#include "tests/support/vcpu_fixture.h"

namespace zktest {

static int count_dir(const char* path) {
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

int count_os_threads() { return count_dir("/proc/self/task"); }
int count_fds() { return count_dir("/proc/self/fd") - 1; }  // minus the one opendir holds

}  // namespace zktest
