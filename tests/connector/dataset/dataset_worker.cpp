// One process of a job that shares a dataset uuid, spawned by the dataset tests: it makes a local
// dataset and reads its share of a preloaded listing, one line per object.
//
//   dataset_worker RUN_DIR CONFIG UUID ID TOTAL BUCKET PREFIX [SLEEP_US_PER_OBJECT]
//
// Output lines: "OBJ <key> <bytes read>", "ERR <key> <errno>", "FAIL <errno>" for a failed
// listing, "INITFAIL <errno> <text>", and "END <count>" last. Log lines go to standard error.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connector/dataset/dataset.h"
#include "connector/iterators/iterator.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"

int main(int argc, char** argv) {
    if (argc < 8) {
        fprintf(stderr, "usage: dataset_worker RUN_DIR CONFIG UUID ID TOTAL BUCKET PREFIX [SLEEP_US]\n");
        return 64;
    }
    zelkor::main_log_channel.output = zelkor::stderr_log_output;
    set_connector_run_dir_for_test(argv[1]);
    const int sleep_us = argc > 8 ? atoi(argv[8]) : 0;
    std::string err;
    DataSet* ds = new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), argv[2], argv[3], atoi(argv[4]),
                                  atoi(argv[5]), &err, "");
    if (!ds) {
        printf("INITFAIL %d %s\n", errno, err.c_str());
        return 2;
    }
    IDataObjectIterator* it = ds->list_with_preload(argv[6], argv[7], false);
    if (!it) {
        printf("INITFAIL %d iterator\n", errno);
        delete ds;
        return 2;
    }
    char buf[65536];
    unsigned count = 0;
    while (IDataObject* obj = it->next()) {
        if (obj->size < 0) {
            if (obj->key.empty()) printf("FAIL %d\n", int(-obj->size));
            else printf("ERR %s %d\n", obj->key.c_str(), int(-obj->size));
        } else {
            uint64_t got = 0;
            for (int64_t n; (n = obj->readinto(buf, sizeof(buf))) > 0;) got += uint64_t(n);
            printf("OBJ %s %llu\n", obj->key.c_str(), (unsigned long long)got);
            count++;
        }
        fflush(stdout);
        delete obj;
        if (sleep_us) usleep(useconds_t(sleep_us));
    }
    delete it;
    delete ds;
    // The dataset made this thread a runtime thread with pooled stacks: give both back (a
    // pooled stack's guard page would fault the sanitizer tree's leak checker at exit).
    zelkor::fini();
    zelkor::pooled_stack_trim(0);
    printf("END %u\n", count);
    fflush(stdout);
    return 0;
}
