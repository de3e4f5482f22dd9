/*
 * Checks how a JSON document turns into settings. parse() builds a ConnectorConfig, CheckTypes()
 * refuses keys of the wrong type, GetSubConfig() copies one section into a DataSetConfig or
 * CheckpointConfig, and the getters apply defaults and ranges at the moment of reading. A value of
 * the right type but out of range is not an error: the getter replaces it and writes a WARN, so
 * the tests compare the returned value together with the captured log. Type errors are the other
 * path, with a false result, errno and error lines.
 */
#include "connector/dataset/config_sections.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace config_sections_test {

namespace {

using zktest::LogCapture;
// 64 bits wide because the products pass 32 bits: 5210 * MIB is 5463080960.
constexpr uint64_t MIB = 1048576;

// Checks the syntax only. CheckTypes() is left to the caller, so that the type tests can watch its
// result and log by themselves. A failed parse marks the test as failed but still returns the
// object. The root need not be an object: "[1]" parses as well.
ConnectorConfig parse(const char* text) {
    ConnectorConfig c;
    c.Parse(text);
    EXPECT_FALSE(c.HasParseError()) << text;
    return c;
}

// A document without the section gives a null DataSetConfig, and the getters then return their
// defaults. The result does not depend on c staying alive, since the section is copied.
DataSetConfig dataset_of(const ConnectorConfig& c) {
    DataSetConfig s;
    GetSubConfig(s, c, DATASET_SECTION);
    return s;
}

CheckpointConfig checkpoint_of(const ConnectorConfig& c) {
    CheckpointConfig s;
    GetSubConfig(s, c, CHECKPOINT_SECTION);
    return s;
}

TEST(ConfigSections, EmptyObjectGivesEveryDefaultWithoutWarnings) {
    LogCapture log;
    ConnectorConfig c = parse("{}");
    // Absent keys are not a type mismatch, so an empty document passes.
    ASSERT_TRUE(c.CheckTypes());
    EXPECT_EQ(c.log_level(), 1);
    EXPECT_EQ(c.log_path(), "/var/log/zeb-connector/connector.log");
    EXPECT_EQ(c.audit_path(), "/var/log/zeb-connector/audit.log");
    EXPECT_EQ(c.io_engine_type(), IO_ENGINE_PSYNC);

    DataSetConfig d = dataset_of(c);
    EXPECT_TRUE(d.IsNull());
    EXPECT_EQ(d.prefetch_bytes(), 32 * MIB);
    EXPECT_EQ(d.prefetch_unit_bytes(), 16 * MIB);
    EXPECT_EQ(d.prefetch_concurrency(), 24);
    EXPECT_EQ(d.prefetch_worker(), 2);
    // Microseconds, while the key timeoutMs is in milliseconds: the default equals 10000 ms, or
    // ten seconds.
    EXPECT_EQ(d.timeout_us(), 10000000);
    EXPECT_FALSE(d.enable_fast_list());
    EXPECT_FALSE(d.enable_batch_get());
    EXPECT_EQ(d.batch_get_size(), 4);
    EXPECT_EQ(d.fast_list_params().concurrency, 16);
    EXPECT_EQ(d.fast_list_params().worker, 1);

    CheckpointConfig k = checkpoint_of(c);
    EXPECT_EQ(k.prefetch_io_size_bytes(), 1 * MIB);
    EXPECT_EQ(k.prefetch_concurrency(), 24);
    EXPECT_EQ(k.prefetch_worker(), 4);
    EXPECT_EQ(k.write_io_size_bytes(), 32 * MIB);
    EXPECT_EQ(k.upload_io_size_bytes(), 16 * MIB);
    EXPECT_EQ(k.upload_buffer_size_bytes(), 1024 * MIB);
    EXPECT_EQ(k.upload_concurrency(), 64);

    EXPECT_TRUE(log.messages(zelkor::LOG_LEVEL_WARN).empty()) << log.all();
    EXPECT_EQ(prefetch_unit, 16 * MIB);  // until a dataset sets it
}

// One row: a document, a read, the value it must give and the one WARN it must write ("" none).
struct ValueCase {
    const char* why;
    const char* doc;
    // Type-erased so that one table can hold getters of three classes with different return types.
    std::function<int64_t(const ConnectorConfig&)> read;
    // Signed and 64 bits wide, to hold the timeout of -1000 as well as 4294967296 bytes. A bool
    // getter shows up here as 0 or 1.
    int64_t want;
    // The whole message, compared for equality. An empty string demands that the read writes no
    // warning at all.
    const char* warn;
};

// A read of one key, from the whole document or from a freshly extracted section.
template <typename Doc, typename R>
std::function<int64_t(const ConnectorConfig&)> reader(R (Doc::*m)() const) {
    // The section is extracted inside the lambda, at the time of the read, so the row can be built
    // before its document is parsed.
    return [m](const ConnectorConfig& c) -> int64_t {
        // Has to be decided at compile time: for a ConnectorConfig the branch that extracts a
        // section is then not instantiated.
        if constexpr (std::is_same_v<Doc, ConnectorConfig>) {
            return int64_t((c.*m)());
        } else {
            Doc section;
            // Every Doc other than DataSetConfig is taken to be the checkpoint section, so a third
            // section type would need its own case here.
            GetSubConfig(section, c, std::is_same_v<Doc, DataSetConfig> ? DATASET_SECTION : CHECKPOINT_SECTION);
            return int64_t((section.*m)());
        }
    };
}

// For the sized and counted keys, a value above the maximum takes the maximum and one below 1
// takes the default: prefetchMB 5000 becomes 4096 and gives 4294967296 bytes, while 0 becomes 32.
// logLevel and ioEngineType go to their default whichever way they are wrong, and timeoutMs has no
// range, so -1 comes out as -1000 microseconds.
TEST(ConfigSections, OutOfRangeValuesAreReplacedWithTheirWarning) {
    // uploadConcurrency is read as unsigned, so a negative value lands on the upper bound and not
    // on the default: -5 turns into 2^64 - 5, the 18446744073709551611 of the message, and is cut
    // to 256. The signed prefetchWorker takes its default of 2 for -3. In batch get mode the unit
    // has a stricter rule, under which even the ordinary default of 16 is refused and becomes 2,
    // while 4 is kept. The largest timeoutMs, 2147483647, times 1000 fits only if it is widened
    // before the multiplication.
    const ValueCase cases[] = {
        {"prefetchMB above 4096 takes the maximum", R"({"datasetConfig": {"prefetchMB": 5000}})",
         reader(&DataSetConfig::prefetch_bytes), 4294967296, "prefetchMB '5000' is too large, set to 4096"},
        {"prefetchMB 0 takes the default", R"({"datasetConfig": {"prefetchMB": 0}})",
         reader(&DataSetConfig::prefetch_bytes), 32 * MIB, "prefetchMB '0' is invalid, set to 32"},
        {"prefetchMB at its maximum", R"({"datasetConfig": {"prefetchMB": 4096}})",
         reader(&DataSetConfig::prefetch_bytes), 4096 * MIB, ""},
        {"prefetchUnitMB above 64", R"({"datasetConfig": {"prefetchUnitMB": 65}})",
         reader(&DataSetConfig::prefetch_unit_bytes), 64 * MIB, "prefetchUnitMB '65' is too large, set to 64"},
        {"batch get narrows the absent unit to 2", R"({"datasetConfig": {"enableBatchGet": true}})",
         reader(&DataSetConfig::prefetch_unit_bytes), 2 * MIB,
         "prefetchUnitMB '16' is invalid in batch get mode, set to 2"},
        {"batch get keeps a unit of 4", R"({"datasetConfig": {"enableBatchGet": true, "prefetchUnitMB": 4}})",
         reader(&DataSetConfig::prefetch_unit_bytes), 4 * MIB, ""},
        {"batch get refuses 0", R"({"datasetConfig": {"enableBatchGet": true, "prefetchUnitMB": 0}})",
         reader(&DataSetConfig::prefetch_unit_bytes), 2 * MIB,
         "prefetchUnitMB '0' is invalid in batch get mode, set to 2"},
        {"batch get false keeps 64", R"({"datasetConfig": {"enableBatchGet": false, "prefetchUnitMB": 64}})",
         reader(&DataSetConfig::prefetch_unit_bytes), 64 * MIB, ""},
        {"prefetchConcurrency above 256", R"({"datasetConfig": {"prefetchConcurrency": 257}})",
         reader(&DataSetConfig::prefetch_concurrency), 256, "prefetchConcurrency '257' is too large, set to 256"},
        {"prefetchWorker negative", R"({"datasetConfig": {"prefetchWorker": -3}})",
         reader(&DataSetConfig::prefetch_worker), 2, "prefetchWorker '-3' is invalid, set to 2"},
        {"timeoutMs has no range", R"({"datasetConfig": {"timeoutMs": -1}})", reader(&DataSetConfig::timeout_us),
         -1000, ""},
        {"timeoutMs 0 passes as 0", R"({"datasetConfig": {"timeoutMs": 0}})", reader(&DataSetConfig::timeout_us), 0,
         ""},
        {"timeoutMs is widened before the product", R"({"datasetConfig": {"timeoutMs": 2147483647}})",
         reader(&DataSetConfig::timeout_us), 2147483647000, ""},
        {"batchGetSize above 1000", R"({"datasetConfig": {"batchGetSize": 1001}})",
         reader(&DataSetConfig::batch_get_size), 1000, "batchGetSize '1001' is too large, set to 1000"},
        {"enableFastList true", R"({"datasetConfig": {"enableFastList": true}})",
         reader(&DataSetConfig::enable_fast_list), 1, ""},
        {"uploadConcurrency -5 reads as unsigned", R"({"checkpointConfig": {"uploadConcurrency": -5}})",
         reader(&CheckpointConfig::upload_concurrency), 256,
         "uploadConcurrency '18446744073709551611' is too large, set to 256"},
        {"uploadConcurrency -1", R"({"checkpointConfig": {"uploadConcurrency": -1}})",
         reader(&CheckpointConfig::upload_concurrency), 256,
         "uploadConcurrency '18446744073709551615' is too large, set to 256"},
        {"uploadConcurrency 0", R"({"checkpointConfig": {"uploadConcurrency": 0}})",
         reader(&CheckpointConfig::upload_concurrency), 64, "uploadConcurrency '0' is invalid, set to 64"},
        {"uploadConcurrency 256", R"({"checkpointConfig": {"uploadConcurrency": 256}})",
         reader(&CheckpointConfig::upload_concurrency), 256, ""},
        {"uploadIoSizeMB reaches 5210", R"({"checkpointConfig": {"uploadIoSizeMB": 5210}})",
         reader(&CheckpointConfig::upload_io_size_bytes), 5210 * MIB, ""},
        {"uploadIoSizeMB above 5210", R"({"checkpointConfig": {"uploadIoSizeMB": 5211}})",
         reader(&CheckpointConfig::upload_io_size_bytes), 5210 * MIB, "uploadIoSizeMB '5211' is too large, set to 5210"},
        {"prefetchIoSizeMB above 8", R"({"checkpointConfig": {"prefetchIoSizeMB": 9}})",
         reader(&CheckpointConfig::prefetch_io_size_bytes), 8 * MIB, "prefetchIoSizeMB '9' is too large, set to 8"},
        {"writeIoSizeMB 0", R"({"checkpointConfig": {"writeIoSizeMB": 0}})", reader(&CheckpointConfig::write_io_size_bytes),
         32 * MIB, "writeIoSizeMB '0' is invalid, set to 32"},
        {"uploadBufferSizeMB above 4096", R"({"checkpointConfig": {"uploadBufferSizeMB": 4097}})",
         reader(&CheckpointConfig::upload_buffer_size_bytes), 4096 * MIB,
         "uploadBufferSizeMB '4097' is too large, set to 4096"},
        {"checkpoint prefetchWorker above 64", R"({"checkpointConfig": {"prefetchWorker": 65}})",
         reader(&CheckpointConfig::prefetch_worker), 64, "prefetchWorker '65' is too large, set to 64"},
        {"logLevel 7 becomes INFO", R"({"logLevel": 7})", reader(&ConnectorConfig::log_level), 1,
         "logLevel '7' is invalid, set to 1"},
        {"logLevel that fits only unsigned is out of range, not DEBUG", R"({"logLevel": 3000000000})",
         reader(&ConnectorConfig::log_level), 1, "logLevel '3000000000' is invalid, set to 1"},
        {"logLevel 0 is DEBUG", R"({"logLevel": 0})", reader(&ConnectorConfig::log_level), 0, ""},
        {"ioEngineType 3", R"({"ioEngineType": 3})", reader(&ConnectorConfig::io_engine_type), 3, ""},
        {"ioEngineType 1 is not offered", R"({"ioEngineType": 1})", reader(&ConnectorConfig::io_engine_type), 0,
         "unsupported ioEngineType: 1, use default ioEngineType: 0"},
        {"ioEngineType negative", R"({"ioEngineType": -2})", reader(&ConnectorConfig::io_engine_type), 0,
         "unsupported ioEngineType: -2, use default ioEngineType: 0"},
        {"a section that is a number is absent", R"({"datasetConfig": 5})", reader(&DataSetConfig::prefetch_bytes),
         32 * MIB, ""},
        {"a section that is an array is absent", R"({"datasetConfig": [{"prefetchMB": 1}]})",
         reader(&DataSetConfig::prefetch_bytes), 32 * MIB, ""},
        {"a root that is not an object holds only defaults", "[1]", reader(&ConnectorConfig::log_level), 1, ""},
        {"keys of the other section are not read", R"({"checkpointConfig": {"prefetchWorker": 9}})",
         reader(&DataSetConfig::prefetch_worker), 2, ""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.why);
        ConnectorConfig conf = parse(c.doc);
        // The rows are wrong by range, not by type, so each must pass the type test before it is
        // read.
        ASSERT_TRUE(conf.CheckTypes());
        // Starts after the parse and the type test, so that only warnings from the read itself are
        // counted.
        LogCapture log;
        EXPECT_EQ(c.read(conf), c.want);
        auto warns = log.messages(zelkor::LOG_LEVEL_WARN);
        if (*c.warn) {
            // ASSERT and not EXPECT, since warns[0] does not exist when no warning came. It ends
            // the whole test, so the rows after a failing one are not run.
            ASSERT_EQ(warns.size(), 1u) << log.all();
            EXPECT_EQ(warns[0], c.warn);
        } else {
            EXPECT_TRUE(warns.empty()) << log.all();
        }
    }
}

// Nothing is cached: every read applies the rule and warns again.
TEST(ConfigSections, EveryReadWarnsAgain) {
    ConnectorConfig conf = parse(R"({"datasetConfig": {"prefetchMB": 0}})");
    LogCapture log;
    // Each turn extracts the section anew, so the three warnings come from three separate copies.
    for (int i = 0; i < 3; i++) EXPECT_EQ(dataset_of(conf).prefetch_bytes(), 32 * MIB);
    EXPECT_EQ(log.count("prefetchMB '0' is invalid, set to 32"), 3);
}

// An empty path differs from an absent one. Without the key the getter gives the default path and
// writes no warning; a key holding "" is returned as it is, with a warning that tells what the
// empty path leads to.
TEST(ConfigSections, EmptyPathsWarnAndComeBackEmpty) {
    struct Case {
        const char* doc;
        std::string (ConnectorConfig::*read)() const;
        const char* warn;
    } cases[] = {
        {R"({"logPath": ""})", &ConnectorConfig::log_path, "'logPath' is empty or is not string, output log to stdout."},
        {R"({"auditPath": ""})", &ConnectorConfig::audit_path,
         "'auditPath' is empty or is not string, audit log is disabled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        ConnectorConfig conf = parse(c.doc);
        LogCapture log;
        EXPECT_EQ((conf.*c.read)(), "");
        // Comparing with a vector of one element checks the text and also that there was no second
        // warning.
        EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_WARN), std::vector<std::string>{c.warn});
    }
    ConnectorConfig conf = parse(R"({"logPath": "/tmp/x.log", "auditPath": "/tmp/a.log"})");
    EXPECT_EQ(conf.log_path(), "/tmp/x.log");
    EXPECT_EQ(conf.audit_path(), "/tmp/a.log");
}

// Each number is first brought into its range, then the concurrency is raised to the next multiple
// of the worker count. With 10 and 4 it becomes 12; 0 and 5 first give 16 and 5, then 20. The
// limit is not applied again after the rounding, so 1024 with 3 workers ends at 1026, which is 342
// times 3. In the row of 5000 and 40 the limits give 1024 and 32, already a multiple. A caller
// must therefore not count on 1024 as the highest result.
TEST(ConfigSections, FastListPairsAreAdjustedTogether) {
    struct Case {
        const char* why;
        const char* section;
        int concurrency, worker;
        std::vector<std::string> warns;
    } cases[] = {
        {"raised to a multiple of the workers", R"({"listConcurrency": 10, "listWorker": 4})", 12, 4, {}},
        {"raised to the worker count", R"({"listConcurrency": 2, "listWorker": 4})", 4, 4, {}},
        {"no workers: one, and the adjustment stops", R"({"listConcurrency": 10, "listWorker": 0})", 10, 1,
         {"listWorker '0' is invalid, set to 1"}},
        {"the rounding may pass 1024", R"({"listConcurrency": 1024, "listWorker": 3})", 1026, 3, {}},
        {"both clamped", R"({"listConcurrency": 5000, "listWorker": 40})", 1024, 32,
         {"listConcurrency '5000' is too large, set to 1024", "listWorker '40' is too large, set to 32"}},
        {"concurrency below 1 takes 16, then rounds", R"({"listConcurrency": 0, "listWorker": 5})", 20, 5,
         {"listConcurrency '0' is invalid, set to 16"}},
        {"defaults", R"({})", 16, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Wraps the row's section in a whole document. The temporary string lives until the end of
        // this statement, which covers the call to parse().
        ConnectorConfig conf = parse((std::string(R"({"datasetConfig": )") + c.section + "}").c_str());
        ASSERT_TRUE(conf.CheckTypes());
        LogCapture log;
        DataSetConfig::FastList p = dataset_of(conf).fast_list_params();
        EXPECT_EQ(p.concurrency, c.concurrency);
        EXPECT_EQ(p.worker, c.worker);
        // The order is checked too: the warning on the concurrency comes before the one on the
        // workers.
        EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_WARN), c.warns);
    }
}

// logLevel has to be an integer that fits an unsigned, so 4294967295 passes and -1 does not.
// ioEngineType has to fit an int, so 3000000000 fails here, whereas -2 would pass and be replaced
// on reading. Numbers written as 2.0 or 1e3 are parsed as doubles and refused even though their
// value is whole. A section that is not an object passes, and its getters later give the defaults.
TEST(ConfigSections, TypeTestStopsAtTheFirstWrongKey) {
    struct Case {
        const char* why;
        const char* doc;
        std::vector<std::string> errors;  // empty: the document passes
    } cases[] = {
        {"logLevel negative", R"({"logLevel": -1})", {"type mismatch for logLevel"}},
        {"logLevel as a double", R"({"logLevel": 2.0})", {"type mismatch for logLevel"}},
        {"logLevel as a string", R"({"logLevel": "1"})", {"type mismatch for logLevel"}},
        {"logLevel fitting only unsigned", R"({"logLevel": 4294967295})", {}},
        {"logPath as a number", R"({"logPath": 1})", {"type mismatch for logPath"}},
        {"ioEngineType too wide for an int", R"({"ioEngineType": 3000000000})", {"type mismatch for ioEngineType"}},
        {"ioEngineType written 1e3", R"({"ioEngineType": 1e3})", {"type mismatch for ioEngineType"}},
        {"a section key of the wrong type names both", R"({"datasetConfig": {"prefetchMB": "1"}})",
         {"type mismatch for prefetchMB", "type mismatch for datasetConfig"}},
        {"a bool key given as a number", R"({"datasetConfig": {"enableFastList": 1}})",
         {"type mismatch for enableFastList", "type mismatch for datasetConfig"}},
        {"checkpoint key as a double", R"({"checkpointConfig": {"uploadConcurrency": 1.5}})",
         {"type mismatch for uploadConcurrency", "type mismatch for checkpointConfig"}},
        {"the first wrong key ends the test", R"({"logLevel": "x", "logPath": 5, "datasetConfig": {"prefetchMB": "1"}})",
         {"type mismatch for logLevel"}},
        {"the section is tested before ioEngineType", R"({"ioEngineType": "x", "checkpointConfig": {"prefetchWorker": true}})",
         {"type mismatch for prefetchWorker", "type mismatch for checkpointConfig"}},
        {"a section that is a number passes", R"({"datasetConfig": 5})", {}},
        {"a section that is an array passes", R"({"checkpointConfig": []})", {}},
        {"a root that is not an object passes", R"("text")", {}},
        {"unknown keys are ignored", R"({"other": "x", "datasetConfig": {"other": []}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ConnectorConfig conf = parse(c.doc);
        LogCapture log;
        // Cleared so that an EINVAL found below can only have been set by this call.
        errno = 0;
        bool ok = conf.CheckTypes();
        EXPECT_EQ(ok, c.errors.empty());
        // errno is looked at only after a failure; what a successful call leaves in it is not part
        // of the contract tested here.
        if (!ok) {
            EXPECT_EQ(errno, EINVAL);
        }
        // A wrong key inside a section gives two lines, first the key and then the section holding
        // it. A wrong key at the top level gives one, and nothing after it is tested.
        EXPECT_EQ(log.errors(), c.errors);
    }
}

// The three outcomes are: a key of the right type gives its value, an absent key gives the
// caller's default, and a key of another type gives the zero value of the type asked for, not the
// default. A JSON null counts as present, so it gives 0, false or "" as well.
TEST(ConfigSections, ThreeWayReads) {
    ConnectorConfig c = parse(R"({"i": 5, "d": 1.5, "s": "x", "b": true, "f": false, "n": null, "big": 3000000000})");
    // One expected result for each of the four getters. /big shows that int and unsigned are told
    // apart: 3000000000 is above 2147483647, so the int read gives 0 while the unsigned read gives
    // the number.
    struct Case {
        const char* ptr;
        int i;
        unsigned u;
        bool b;
        const char* s;
    } cases[] = {
        {"/i", 5, 5, false, ""},         {"/d", 0, 0, false, ""},     {"/s", 0, 0, false, "x"},
        {"/b", 0, 0, true, ""},          {"/f", 0, 0, false, ""},     {"/n", 0, 0, false, ""},
        {"/big", 0, 3000000000u, false, ""}, {"/absent", 7, 7, true, "dflt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ptr);
        // The defaults 7, true and "dflt" all differ from the zero values, so a default returned
        // by mistake for a mismatched key would be noticed.
        EXPECT_EQ(GetIntValue(c, k.ptr, 7), k.i);
        EXPECT_EQ(GetUintValue(c, k.ptr, 7), k.u);
        EXPECT_EQ(GetBoolValue(c, k.ptr, true), k.b);
        EXPECT_EQ(GetStringValue(c, k.ptr, "dflt"), k.s);
    }
}

// The section is a deep copy: it stays valid and unchanged after the whole document is gone.
TEST(ConfigSections, SectionIsADeepCopy) {
    // Declared outside the block so that it outlives the document it is copied from.
    DataSetConfig d;
    {
        ConnectorConfig c = parse(R"({"datasetConfig": {"prefetchWorker": 9, "nested": {"x": [1, 2]}}})");
        GetSubConfig(d, c, DATASET_SECTION);
    }
    EXPECT_EQ(d.prefetch_worker(), 9);
    // Keys that no getter knows are copied too, at every depth. If the nested array still belonged
    // to the document, this would read memory that is already freed.
    EXPECT_EQ(d["nested"]["x"][1].GetInt(), 2);
    // Extracting again replaces the earlier content.
    ConnectorConfig none = parse("{}");
    // A document without the section must clear the target. If the call left d alone, the
    // prefetchWorker of 9 would survive, where the default of 2 is expected.
    GetSubConfig(d, none, DATASET_SECTION);
    EXPECT_TRUE(d.IsNull());
    EXPECT_EQ(d.prefetch_worker(), 2);
}

}  // namespace

}  // namespace config_sections_test
