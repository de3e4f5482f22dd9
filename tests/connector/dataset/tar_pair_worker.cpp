// One process of the archive-pair tests, spawned by the dataset tests: it makes a local dataset
// and, for every line read from standard input, generates the archive and index from the source
// tree, then writes one line "GEN <result> <errno>". It ends at the end of its input.
//
//   tar_pair_worker RUN_DIR CONFIG TAR IDX SRC PAUSE_US
//
// PAUSE_US > 0: each generation pauses between publishing the archive and publishing the index,
// for a random time of up to PAUSE_US microseconds, so that the two workers' windows overlap in
// every order. "READY" is written once the dataset exists, "INITFAIL <errno> <text>" when it
// cannot be made. Log lines go to standard error.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "connector/dataset/dataset.h"
#include "connector/dataset/dataset_tar_testing.h"
#include "runtime/common/ylog.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"

namespace {

int pause_us = 0;
std::minstd_rand pause_random;

void pause_between() { usleep(useconds_t(pause_random() % unsigned(pause_us + 1))); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: tar_pair_worker RUN_DIR CONFIG TAR IDX SRC PAUSE_US\n");
        return 64;
    }
    zelkor::main_log_channel.output = zelkor::stderr_log_output;
    set_connector_run_dir_for_test(argv[1]);
    pause_us = atoi(argv[6]);
    pause_random.seed(unsigned(getpid()));
    if (pause_us > 0) for_tests::set_between_pair_publications(&pause_between);
    std::string err;
    const std::string uuid = "pair-" + std::to_string(getpid());
    DataSet* ds = new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), argv[2], uuid, 0, 1, &err, "");
    if (!ds) {
        printf("INITFAIL %d %s\n", errno, err.c_str());
        return 2;
    }
    printf("READY\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        errno = 0;
        int rc = ds->gen_tar_archive(argv[3], argv[4], argv[5], false);
        printf("GEN %d %d\n", rc, rc == 0 ? 0 : errno);
        fflush(stdout);
    }
    delete ds;
    // The dataset made this thread a runtime thread with pooled stacks: give both back (a
    // pooled stack's guard page would fault the sanitizer tree's leak checker at exit).
    zelkor::fini();
    zelkor::pooled_stack_trim(0);
    return 0;
}
