#pragma once

// The dataset's file system, made by dataset creation as a task on the dataset's executor thread
// (the thread that serves it from then on). Separate from dataset.cpp: the local file system's
// and the credential providers' headers both declare a WallClock.

#include <string>

class ConnectorConfig;
class CredentialProvider;
struct ZebEndpoint;
namespace zelkor::fs {
class IFileSystem;
}

// Names the calling thread "fs-ds-executor" and makes the object-store file system for a
// non-empty `endpoint` (parsed by the caller; with `provider`, which must outlive it, the request timeout of the
// configuration's dataset section and `region`), or the local file system for `io_engine_type`
// (setting *is_local). The caller owns the result. Null with errno and an ERROR line when the
// object-store client cannot be made.
zelkor::fs::IFileSystem* make_dataset_fs(const ZebEndpoint& endpoint, const std::string& region, int io_engine_type,
                                         CredentialProvider* provider, const ConnectorConfig& conf, bool* is_local);
