#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zktest {

// Forks; the child runs `child` and reports through its exit status (0: all checks held, else the
// number of the check that failed). A child that hangs is ended by its alarm after 20 s. Returns
// the status, 1000 + the signal for a child killed by one, or -1 when fork or waitpid failed.
inline int fork_child(const std::function<int()>& child) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(child());
    }
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace zktest
