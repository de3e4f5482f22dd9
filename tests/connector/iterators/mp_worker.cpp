// One worker process of a shared listing, spawned by the multi-process iterator tests and the
// benchmark: it reads its share of a local directory and prints one line per object.
//
//   mp_worker RUN_DIR UUID ID TOTAL DIR BATCH [SLEEP_US_PER_OBJECT] [CONCURRENCY] [CONNECT_ATTEMPTS]
//
// CONNECT_ATTEMPTS (0: the default) sets how long a process waits for the service to listen, in
// tries 10 ms apart.
//
// Output lines: "MADE" once the iterator exists (it is fetching, or waiting for the service),
// "OBJ <key> <size> <fnv1a-64 of the bytes read>", "ERR <key> <errno>" for a failed
// object, "FAIL <errno>" for the listing failure, "INITFAIL <errno>", and "END <count>" last.

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/iterators/mp_iterator.h"
#include "connector/iterators/mp_records.h"
#include "connector/objects/allocator.h"
#include "runtime/fs/data-object.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: mp_worker RUN_DIR UUID ID TOTAL DIR BATCH [SLEEP_US] [CONCURRENCY] [CONNECT_ATTEMPTS]\n");
        return 64;
    }
    set_mp_run_dir_for_testing(argv[1]);
    const std::string uuid = argv[2];
    const int id = atoi(argv[3]);
    const int total = atoi(argv[4]);
    std::string dir = argv[5];
    const int batch = atoi(argv[6]);
    const int sleep_us = argc > 7 ? atoi(argv[7]) : 0;
    const int concurrency = argc > 8 ? atoi(argv[8]) : 8;
    if (argc > 9) set_mp_connect_attempts_for_testing(atoi(argv[9]));
    // Blocks of 1 MiB hold the benchmark's largest objects whole.
    prefetch_unit = 1 << 20;
    zelkor::fs::IFileSystem* fs = zelkor::fs::new_localfs_adaptor();
    if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
    IDataObjectIterator* it =
        new_mp_iterator(uuid, fs, dir, id, "", total, false, uint64_t(concurrency) << 20, concurrency, 2, true, 0,
                        false, 1, 1, false, batch);
    if (!it) {
        printf("INITFAIL %d\n", errno);
        fflush(stdout);
        delete fs;
        return 2;
    }
    printf("MADE\n");
    fflush(stdout);
    std::vector<char> buf(2 << 20);
    uint64_t count = 0;
    while (IDataObject* obj = it->next()) {
        if (obj->size < 0) {
            if (obj->key.empty()) printf("FAIL %d\n", obj->err());
            else printf("ERR %s %d\n", obj->key.c_str(), obj->err());
        } else {
            uint64_t h = 1469598103934665603ull;
            uint64_t got = 0;
            for (;;) {
                int64_t n = obj->readinto(buf.data(), buf.size());
                if (n <= 0) break;
                for (int64_t i = 0; i < n; i++) h = (h ^ uint8_t(buf[size_t(i)])) * 1099511628211ull;
                got += uint64_t(n);
            }
            printf("OBJ %s %" PRId64 " %" PRIu64 " %016" PRIx64 "\n", obj->key.c_str(), obj->size, got, h);
            count++;
        }
        fflush(stdout);
        delete obj;
        if (sleep_us) usleep(useconds_t(sleep_us));
    }
    delete it;
    delete fs;
    printf("END %" PRIu64 "\n", count);
    fflush(stdout);
    return 0;
}
