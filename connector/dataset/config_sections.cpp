/*
 * Turns a parsed JSON configuration into typed, bounded settings. CheckTypes is the strict pass:
 * it compares the keys present with their expected classes and fails at the first mismatch with
 * EINVAL. The getters are the lenient pass: each looks its key up by JSON pointer, takes a default
 * when the key is absent and, where a range is set, corrects the number with a warning instead of
 * failing. Getters keep no result, so asking twice reads and warns twice. CheckTypes belongs
 * first, because a getter reads a value of the wrong class as 0, false or an empty string.
 */
#include "connector/dataset/config_sections.h"

#include <rapidjson/pointer.h>

#include <cerrno>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

const char* const DEFAULT_CONFIG_PATH = "/etc/zeb-connector/config.json";
const char* const DEFAULT_LOG_PATH = "/var/log/zeb-connector/connector.log";
const char* const DEFAULT_AUDIT_PATH = "/var/log/zeb-connector/audit.log";

namespace {

// 64 bits wide so that the products are too: 5210 MiB, the largest upload part allowed below, is
// 5463080960 bytes and does not fit 32 bits.
constexpr uint64_t MIB = 1048576;

// Keys are named without their slash in log lines and with it in pointers.
std::string pointer_of(const char* key) { return std::string("/") + key; }

// Null when nothing is there, also when `doc` is not an object or array, so a null section reads
// as one with no keys. The result points into `doc` and lasts only as long as that value stays
// unchanged.
const rapidjson::Value* find(const rapidjson::Value& doc, const char* pointer) {
    return rapidjson::Pointer(pointer).Get(doc);
}

const rapidjson::Value* find_key(const rapidjson::Value& doc, const char* key) {
    return find(doc, pointer_of(key).c_str());
}

enum class JsonClass { INT, UINT, BOOL, STRING };

// The number classes are 32 bits wide and take no fractions: 3000000000 is a UINT but no INT, -1
// an INT but no UINT, and 3.0 is neither.
bool is_class(const rapidjson::Value& v, JsonClass c) {
    switch (c) {
        case JsonClass::INT: return v.IsInt();
        case JsonClass::UINT: return v.IsUint();
        case JsonClass::BOOL: return v.IsBool();
        case JsonClass::STRING: return v.IsString();
    }
    return false;
}

struct KeyClass {
    const char* key;
    JsonClass cls;
};

// Returns false in every case, so a check can log, set errno and fail in one return statement.
bool mismatch(const char* key) {
    LOG_ERROR("type mismatch for ", key);
    zelkor::set_errno(EINVAL);
    return false;
}

// The keys in the order given; an absent key passes, the first of a wrong class ends the test.
template <size_t N>
bool check_keys(const rapidjson::Value& doc, const KeyClass (&keys)[N]) {
    for (const KeyClass& k : keys) {
        const rapidjson::Value* v = find_key(doc, k.key);
        // A key present with the value null is not an absent one: it matches none of the classes
        // and fails.
        if (v && !is_class(*v, k.cls)) return mismatch(k.key);
    }
    return true;
}

// A section present in `doc` is tested as a document of its own class.
template <typename Section>
bool check_section(const rapidjson::Value& doc, const char* key) {
    const rapidjson::Value* v = find_key(doc, key);
    if (!v) return true;
    // CheckTypes is a member of the section's class, so the value is deep-copied into a temporary
    // of that class, dropped after the test. A bad key inside logs two lines, first its own name,
    // then the section's.
    Section section;
    section.CopyFrom(*v, section.GetAllocator());
    if (!section.CheckTypes()) return mismatch(key);
    return true;
}

int int_key(const rapidjson::Value& doc, const char* key, int def) {
    return GetIntValue(doc, pointer_of(key).c_str(), def);
}

// The plain range rule: below `lo` the default, above `hi` the maximum, each with its warning.
int64_t in_range(const char* key, int64_t v, int64_t lo, int64_t hi, int64_t def) {
    // Too low and too high are treated differently: with 1 to 4096 and default 32, a 0 becomes 32
    // but 5000 becomes 4096.
    if (v < lo) {
        LOG_WARN(key, " '", v, "' is invalid, set to ", def);
        return def;
    }
    if (v > hi) {
        LOG_WARN(key, " '", v, "' is too large, set to ", hi);
        return hi;
    }
    return v;
}

// An absent key yields `def`, which passes silently only if it lies within lo to hi. A value of
// the wrong class arrives as 0 and, with `lo` at 1, ends as the default with a warning.
int ranged_int(const rapidjson::Value& doc, const char* key, int lo, int hi, int def) {
    return int(in_range(key, int_key(doc, key, def), lo, hi, def));
}

// Sizes are ranged in MiB (as the warning shows them) and handed on in bytes.
uint64_t ranged_mib(const rapidjson::Value& doc, const char* key, int lo, int hi, int def) {
    return uint64_t(ranged_int(doc, key, lo, hi, def)) * MIB;
}

}  // namespace

int GetIntValue(const rapidjson::Value& doc, const char* pointer, int def) {
    const rapidjson::Value* v = find(doc, pointer);
    if (!v) return def;
    // A wrong class gives 0 and not `def`, which stands for an absent key only.
    return v->IsInt() ? v->GetInt() : 0;
}

unsigned GetUintValue(const rapidjson::Value& doc, const char* pointer, unsigned def) {
    const rapidjson::Value* v = find(doc, pointer);
    if (!v) return def;
    return v->IsUint() ? v->GetUint() : 0;
}

bool GetBoolValue(const rapidjson::Value& doc, const char* pointer, bool def) {
    const rapidjson::Value* v = find(doc, pointer);
    if (!v) return def;
    // Only a JSON true counts; the string "true" or the number 1 gives false.
    return v->IsTrue();
}

std::string GetStringValue(const rapidjson::Value& doc, const char* pointer, const char* def) {
    const rapidjson::Value* v = find(doc, pointer);
    if (!v) return def;
    // The length is passed along because a JSON string may hold a NUL character, at which a plain
    // C string would be cut.
    return v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// Fills `section` with a deep copy, so later changes to one do not show in the other, and returns
// it for chaining.
ConfigUtils::Config& GetSubConfig(ConfigUtils::Config& section, const rapidjson::Value& whole, const char* pointer) {
    const rapidjson::Value* v = find(whole, pointer);
    if (v) {
        section.CopyFrom(*v, section.GetAllocator());
    } else {
        // Clears what an earlier call left; lookups in a null value find nothing, so the getters
        // fall back to their defaults.
        section.SetNull();
    }
    return section;
}

// ---------------------------------------------------------------------------------------------
// ConnectorConfig

bool ConnectorConfig::CheckTypes() {
    // Split in two so that the sections are tested between the lists: the && chain stops at the
    // first failure, and this order decides which mismatch is logged.
    static constexpr KeyClass head[] = {
        {"logLevel", JsonClass::UINT},
        {"logPath", JsonClass::STRING},
        {"auditPath", JsonClass::STRING},
    };
    static constexpr KeyClass tail[] = {{"ioEngineType", JsonClass::INT}};
    return check_keys(*this, head) && check_section<DataSetConfig>(*this, "datasetConfig") &&
           check_section<CheckpointConfig>(*this, "checkpointConfig") && check_keys(*this, tail);
}

int ConnectorConfig::log_level() const {
    // Read as unsigned, the key's own class: a level that only fits 32 unsigned bits is out of
    // range, not a zero (DEBUG).
    unsigned v = GetUintValue(*this, "/logLevel", 1);
    if (v > 4) {
        LOG_WARN("logLevel '", v, "' is invalid, set to ", 1);
        return 1;
    }
    return int(v);
}

std::string ConnectorConfig::log_path() const {
    std::string p = GetStringValue(*this, "/logPath", DEFAULT_LOG_PATH);
    // An absent key has already become the default path, so empty here means the key was set to ""
    // or to something other than a string.
    if (p.empty()) LOG_WARN("'logPath' is empty or is not string, output log to stdout.");
    return p;
}

std::string ConnectorConfig::audit_path() const {
    std::string p = GetStringValue(*this, "/auditPath", DEFAULT_AUDIT_PATH);
    if (p.empty()) LOG_WARN("'auditPath' is empty or is not string, audit log is disabled.");
    return p;
}

int ConnectorConfig::io_engine_type() const {
    int v = GetIntValue(*this, "/ioEngineType", IO_ENGINE_PSYNC);
    if (v != IO_ENGINE_PSYNC && v != IO_ENGINE_IOURING) {
        LOG_WARN("unsupported ioEngineType: ", v, ", use default ioEngineType: ", int(IO_ENGINE_PSYNC));
        return IO_ENGINE_PSYNC;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// DataSetConfig

bool DataSetConfig::CheckTypes() {
    static constexpr KeyClass keys[] = {
        {"prefetchMB", JsonClass::INT},          {"prefetchUnitMB", JsonClass::INT},
        {"prefetchConcurrency", JsonClass::INT}, {"prefetchWorker", JsonClass::INT},
        {"timeoutMs", JsonClass::INT},           {"enableFastList", JsonClass::BOOL},
        {"listConcurrency", JsonClass::INT},     {"listWorker", JsonClass::INT},
        {"enableBatchGet", JsonClass::BOOL},     {"batchGetSize", JsonClass::INT},
    };
    return check_keys(*this, keys);
}

uint64_t DataSetConfig::prefetch_bytes() const { return ranged_mib(*this, "prefetchMB", 1, 4096, 32); }

uint64_t DataSetConfig::prefetch_unit_bytes() const {
    // Batch mode has its own range and one fallback for both sides: 8 becomes 2, not 4. An absent
    // key reads as 16, outside 1 to 4, and so also becomes 2 with the warning.
    if (enable_batch_get()) {
        int v = int_key(*this, "prefetchUnitMB", 16);
        if (v < 1 || v > 4) {
            LOG_WARN("prefetchUnitMB '", v, "' is invalid in batch get mode, set to ", 2);
            v = 2;
        }
        return uint64_t(v) * MIB;
    }
    return ranged_mib(*this, "prefetchUnitMB", 1, 64, 16);
}

int DataSetConfig::prefetch_concurrency() const { return ranged_int(*this, "prefetchConcurrency", 1, 256, 24); }

int DataSetConfig::prefetch_worker() const { return ranged_int(*this, "prefetchWorker", 1, 64, 2); }

// Widened before the multiplication, as 2147483647 ms times 1000 overflows an int. No range
// applies: 0 and negative values pass through, -1 as -1000.
int64_t DataSetConfig::timeout_us() const { return int64_t(int_key(*this, "timeoutMs", 10000)) * 1000; }

bool DataSetConfig::enable_fast_list() const { return GetBoolValue(*this, "/enableFastList", false); }

bool DataSetConfig::enable_batch_get() const { return GetBoolValue(*this, "/enableBatchGet", false); }

int DataSetConfig::batch_get_size() const { return ranged_int(*this, "batchGetSize", 1, 1000, 4); }

DataSetConfig::FastList DataSetConfig::fast_list_params() const {
    FastList p;
    p.concurrency = ranged_int(*this, "listConcurrency", 1, 1024, 16);
    p.worker = int_key(*this, "listWorker", 1);
    if (p.worker < 1) {
        LOG_WARN("listWorker '", p.worker, "' is invalid, set to ", 1);
        p.worker = 1;
        // Nothing to round: any concurrency is a multiple of one worker.
        return p;
    }
    if (p.worker > 32) {
        LOG_WARN("listWorker '", p.worker, "' is too large, set to ", 32);
        p.worker = 32;
    }
    // Every worker takes the same share of the listing.
    if (p.concurrency < p.worker) p.concurrency = p.worker;
    // Rounds up to the next multiple: 16 over 3 workers becomes 18, or 6 each. The result may pass
    // the key's own maximum, as 1024 over 3 gives 1026.
    if (p.concurrency % p.worker != 0) p.concurrency = (p.concurrency / p.worker + 1) * p.worker;
    return p;
}

// ---------------------------------------------------------------------------------------------
// CheckpointConfig

bool CheckpointConfig::CheckTypes() {
    static constexpr KeyClass keys[] = {
        {"prefetchIoSizeMB", JsonClass::INT}, {"prefetchConcurrency", JsonClass::INT},
        {"prefetchWorker", JsonClass::INT},   {"writeIoSizeMB", JsonClass::INT},
        {"uploadIoSizeMB", JsonClass::INT},   {"uploadConcurrency", JsonClass::INT},
        {"uploadBufferSizeMB", JsonClass::INT},
    };
    return check_keys(*this, keys);
}

uint64_t CheckpointConfig::prefetch_io_size_bytes() const { return ranged_mib(*this, "prefetchIoSizeMB", 1, 8, 1); }

int CheckpointConfig::prefetch_concurrency() const { return ranged_int(*this, "prefetchConcurrency", 1, 256, 24); }

int CheckpointConfig::prefetch_worker() const { return ranged_int(*this, "prefetchWorker", 1, 64, 4); }

uint64_t CheckpointConfig::write_io_size_bytes() const { return ranged_mib(*this, "writeIoSizeMB", 1, 64, 32); }

uint64_t CheckpointConfig::upload_io_size_bytes() const { return ranged_mib(*this, "uploadIoSizeMB", 1, 5210, 16); }

uint64_t CheckpointConfig::upload_buffer_size_bytes() const {
    return ranged_mib(*this, "uploadBufferSizeMB", 1, 4096, 1024);
}

int CheckpointConfig::upload_concurrency() const {
    // Compared as unsigned 64 bits: a negative count reads as a huge one and is capped.
    uint64_t v = uint64_t(int64_t(int_key(*this, "uploadConcurrency", 64)));
    // Only 0 gets the default. -1 has become 18446744073709551615, so it takes the branch below,
    // is logged as that number and ends as 256, where ranged_int would have chosen the default.
    if (v == 0) {
        LOG_WARN("uploadConcurrency '", v, "' is invalid, set to ", 64);
        return 64;
    }
    if (v > 256) {
        LOG_WARN("uploadConcurrency '", v, "' is too large, set to ", 256);
        return 256;
    }
    return int(v);
}
