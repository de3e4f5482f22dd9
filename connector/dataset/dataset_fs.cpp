/*
 * Picks the file system behind a dataset by whether the endpoint is empty, and builds just that
 * one on the calling thread.
 */
#include "connector/dataset/dataset_fs.h"

#include <pthread.h>

#include "connector/dataset/config_sections.h"
#include "connector/dataset/local_fs.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/ylog.h"

// `*is_local` is written only on the local branch, so the caller must set it to false beforehand;
// `provider`, `region` and `conf` matter only with an endpoint.
zelkor::fs::IFileSystem* make_dataset_fs(const ZebEndpoint& endpoint, const std::string& region, int io_engine_type,
                                         CredentialProvider* provider, const ConnectorConfig& conf, bool* is_local) {
    // Linux refuses thread names longer than 15 characters; this one has 14.
    pthread_setname_np(pthread_self(), "fs-ds-executor");
    if (!endpoint.empty()) {
        LOG_INFO("using zebfs");
        DataSetConfig sec;
        GetSubConfig(sec, conf, DATASET_SECTION);
        ZebFSOptions options;
        options.add_self_mirror = false;
        options.mirror_reset_interval = -1;
        options.timeout = sec.timeout_us();
        options.create_on_open = false;
        options.region = region;
        zelkor::fs::IFileSystem* fs = new_zebfs_v2(endpoint, provider, options);
        if (fs == nullptr) LOG_ERROR("failed to new zeb fs ", zelkor::ERRNO());
        return fs;
    }
    LOG_INFO("using localfs");
    *is_local = true;
    return new_local_fs(io_engine_type);
}
