#pragma once

// The connector's configuration file and its two sections, with the typed reads that the dataset
// layer makes at each use.
//
// A dataset keeps its own copy of the whole document (a ConnectorConfig). An operation that needs
// a setting extracts a fresh copy of the section that holds it and reads the setting from that
// copy through the readers below, at the moment it runs:
//
//   DataSetConfig sec;
//   GetSubConfig(sec, conf, DATASET_SECTION);
//   uint64_t bytes = sec.prefetch_bytes();
//
// Nothing is cached between operations. A value of the wrong JSON type is refused once, by
// CheckTypes when the file is loaded; a value outside its range never fails: each read replaces
// it by a fixed substitute and writes one WARN line saying so, every time it is read.
//
// Documents are never changed once loaded, so any thread may read them. The readers log through
// the main log and keep errno.

#include <cstdint>
#include <string>

#include "connector/common/config.h"

// The configuration file used when the caller names none.
extern const char* const DEFAULT_CONFIG_PATH;        // "/etc/zeb-connector/config.json"
extern const char* const DEFAULT_LOG_PATH;           // "/var/log/zeb-connector/connector.log"
extern const char* const DEFAULT_AUDIT_PATH;         // "/var/log/zeb-connector/audit.log"

// JSON pointers of the two sections.
constexpr const char* DATASET_SECTION = "/datasetConfig";
constexpr const char* CHECKPOINT_SECTION = "/checkpointConfig";

// Local file I/O engines selectable by ioEngineType.
enum : int {
    IO_ENGINE_PSYNC = 0,    // epoll event engine, synchronous local file I/O
    IO_ENGINE_IOURING = 3,  // io_uring event engine, io_uring local file I/O
};

// JSON type classes of a value as the type tests and reads see them: an int is a number that fits
// a signed 32-bit integer (1.0, 1e3 and 3000000000 are not ints); an unsigned one that fits an
// unsigned 32-bit integer (negative numbers are not).
//
// Three-way reads by JSON pointer: absent gives `def`; present and of the class its value;
// present and of another class 0 (false, ""). A root that is not an object holds no key.
int GetIntValue(const rapidjson::Value& doc, const char* pointer, int def);
unsigned GetUintValue(const rapidjson::Value& doc, const char* pointer, unsigned def);
bool GetBoolValue(const rapidjson::Value& doc, const char* pointer, bool def);  // true only for JSON true
std::string GetStringValue(const rapidjson::Value& doc, const char* pointer, const char* def);

// The section of `whole` at `pointer`, deep-copied into `section` (which it replaces). When
// nothing is found the section holds null, so that every key read from it takes its default; a
// section that is not an object behaves the same way. Returns `section`.
ConfigUtils::Config& GetSubConfig(ConfigUtils::Config& section, const rapidjson::Value& whole, const char* pointer);

// The whole configuration file.
class ConnectorConfig final : public ConfigUtils::Config {
public:
    // logLevel unsigned, logPath string, auditPath string, then each section's own test (a failure
    // there adds a second "type mismatch for " line naming the section), ioEngineType int. A
    // section that is not an object passes. False with EINVAL after the ERROR lines.
    bool CheckTypes() override;

    // The main log's level, 0 (DEBUG) to 4 (FATAL); absent 1; above 4 WARN and 1.
    int log_level() const;
    // The base name of the main log file. Empty: WARN "'logPath' is empty or is not string,
    // output log to stdout." and "" (the caller keeps the current output).
    std::string log_path() const;
    // The base name of the audit log file. Empty: WARN "'auditPath' is empty or is not string,
    // audit log is disabled." and "".
    std::string audit_path() const;
    // IO_ENGINE_PSYNC or IO_ENGINE_IOURING; any other value WARN and IO_ENGINE_PSYNC.
    int io_engine_type() const;
};

// A copy of the "/datasetConfig" section.
class DataSetConfig final : public ConfigUtils::Config {
public:
    bool CheckTypes() override;

    // prefetchMB (1 to 4096, default 32) in bytes.
    uint64_t prefetch_bytes() const;
    // prefetchUnitMB in bytes: 1 to 64 (default 16); when enableBatchGet is true 1 to 4, any
    // other value (the default included) 2 with the batch-get warning.
    uint64_t prefetch_unit_bytes() const;
    // prefetchConcurrency, 1 to 256, default 24.
    int prefetch_concurrency() const;
    // prefetchWorker, 1 to 64, default 2.
    int prefetch_worker() const;
    // timeoutMs times 1000, in microseconds, without a range test (10000000 when absent).
    int64_t timeout_us() const;
    bool enable_fast_list() const;
    bool enable_batch_get() const;
    // batchGetSize, 1 to 1000, default 4.
    int batch_get_size() const;

    // listConcurrency and listWorker adjusted together: each clamped to its range (1 to 1024,
    // default 16; 1 to 32, default 1) with a warning, then the concurrency raised to the worker
    // count and rounded up to a multiple of it without one (which may exceed 1024). A worker
    // count below 1 becomes 1 and ends the adjustment there.
    struct FastList {
        int concurrency;
        int worker;
    };
    FastList fast_list_params() const;
};

// A copy of the "/checkpointConfig" section. Sizes in bytes.
class CheckpointConfig final : public ConfigUtils::Config {
public:
    bool CheckTypes() override;

    uint64_t prefetch_io_size_bytes() const;   // prefetchIoSizeMB, 1 to 8, default 1
    int prefetch_concurrency() const;          // 1 to 256, default 24
    int prefetch_worker() const;               // 1 to 64, default 4
    uint64_t write_io_size_bytes() const;      // writeIoSizeMB, 1 to 64, default 32
    uint64_t upload_io_size_bytes() const;     // uploadIoSizeMB, 1 to 5210, default 16
    uint64_t upload_buffer_size_bytes() const; // uploadBufferSizeMB, 1 to 4096, default 1024
    // uploadConcurrency, default 64: 0 gives 64; anything whose unsigned 64-bit reading exceeds
    // 256, every negative value included, gives 256 (the warning shows that reading).
    int upload_concurrency() const;
};

// The block size of prefetch buffers in bytes for the whole process: 16 MiB until a dataset is
// made, then set by every dataset creation (the latest wins). A plain variable: written only
// while a dataset is being created. Defined with the buffer pool (connector/objects), whose
// users below this layer read it.
extern uint64_t prefetch_unit;
