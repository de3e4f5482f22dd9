#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connector/auth/credential-provider.h"
#include "tests/connector/auth/auth_test_util.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace file_credential_provider_test {

using zktest::LogCapture;
using authtest::TempDir;
using authtest::TestClock;

namespace {

// 2030-01-01T00:00:00Z
constexpr uint64_t T2030 = 1893456000;

std::string cred_json(const std::string& id, const std::string& secret, const std::string& token,
                      std::optional<std::string> expiration) {
    std::string s = "{\"AccessKeyId\": \"" + id + "\", \"AccessKeySecret\": \"" + secret + "\"";
    if (!token.empty()) s += ", \"SecurityToken\": \"" + token + "\"";
    if (expiration) s += ", \"Expiration\": \"" + *expiration + "\"";
    return s + "}";
}

// Runtime callers read the provider from vCPUs; the tests do the same (a plain thread is
// covered separately).
class FileProviderTest : public zktest::VcpuTest {
protected:
    std::unique_ptr<CredentialProvider> make() {
        return std::unique_ptr<CredentialProvider>(new_file_credential_provider(path().c_str(), clock.delegate()));
    }
    std::string path() const { return dir.file("credentials"); }
    void put(const std::string& text) { dir.put("credentials", text); }

    TempDir dir;
    TestClock clock;
};

TEST_F(FileProviderTest, LoadFailuresReportTextLogLinesAndErrno) {
    struct Case {
        const char* why;
        std::optional<std::string> text;  // nullopt: no file
        std::string err;                  // "@" stands for the path
        std::vector<std::string> errors;  // ERROR messages in order; "@" for the path
        int err_no;
    } cases[] = {
        {"missing file", std::nullopt, "credential file not found: @",
         {"credential file not found: @ errno=2(No such file or directory)"}, ENOENT},
        {"empty file", "", "failed to parse cred file: @",
         {"error parse json: @ errno=22(Invalid argument)", "failed to parse cred file: @ errno=22(Invalid argument)"},
         EINVAL},
        {"trailing comma", "{\"AccessKeyId\": \"a\", \"AccessKeySecret\": \"s\",}", "failed to parse cred file: @",
         {"error parse json: @ errno=22(Invalid argument)", "failed to parse cred file: @ errno=22(Invalid argument)"},
         EINVAL},
        {"two root values", "{} {}", "failed to parse cred file: @",
         {"error parse json: @ errno=22(Invalid argument)", "failed to parse cred file: @ errno=22(Invalid argument)"},
         EINVAL},
        {"number as AccessKeyId", "{\"AccessKeyId\": 5, \"AccessKeySecret\": \"s\"}", "failed to parse cred file: @",
         {"type mismatch for AccessKeyId", "failed to parse cred file: @ errno=22(Invalid argument)"}, EINVAL},
        {"null as the optional SecurityToken",
         "{\"AccessKeyId\": \"a\", \"AccessKeySecret\": \"s\", \"SecurityToken\": null}",
         "failed to parse cred file: @",
         {"type mismatch for SecurityToken", "failed to parse cred file: @ errno=22(Invalid argument)"}, EINVAL},
        {"number as Expiration, checked last", "{\"Expiration\": 1, \"AccessKeyId\": \"a\"}",
         "failed to parse cred file: @",
         {"type mismatch for Expiration", "failed to parse cred file: @ errno=22(Invalid argument)"}, EINVAL},
        {"absent AccessKeyId", "{\"AccessKeySecret\": \"s\"}", "'AccessKeyId' can't be empty",
         {"'AccessKeyId' can't be empty"}, EINVAL},
        {"empty AccessKeyId", "{\"AccessKeyId\": \"\", \"AccessKeySecret\": \"s\"}", "'AccessKeyId' can't be empty",
         {"'AccessKeyId' can't be empty"}, EINVAL},
        {"array root has no members", "[\"AccessKeyId\"]", "'AccessKeyId' can't be empty",
         {"'AccessKeyId' can't be empty"}, EINVAL},
        {"absent AccessKeySecret", "{\"AccessKeyId\": \"a\"}", "'AccessKeySecret' can't be empty",
         {"'AccessKeySecret' can't be empty"}, EINVAL},
        {"fractional seconds", cred_json("a", "s", "", "2030-01-01T00:00:00.000Z"),
         "failed to parse Expiration: 2030-01-01T00:00:00.000Z",
         {"failed to parse Expiration: 2030-01-01T00:00:00.000Z errno=22(Invalid argument)"}, EINVAL},
        {"numeric zone offset", cred_json("a", "s", "", "2030-01-01T00:00:00+01:00"),
         "failed to parse Expiration: 2030-01-01T00:00:00+01:00",
         {"failed to parse Expiration: 2030-01-01T00:00:00+01:00 errno=22(Invalid argument)"}, EINVAL},
        {"missing Z", cred_json("a", "s", "", "2030-01-01T00:00:00"), "failed to parse Expiration: 2030-01-01T00:00:00",
         {"failed to parse Expiration: 2030-01-01T00:00:00 errno=22(Invalid argument)"}, EINVAL},
        // Texts that could not travel in a header line (the key id and token do) or are damaged.
        {"LF in the key id", cred_json("a\\nx", "s", "", std::nullopt), "credentials hold a NUL, CR or LF byte: @",
         {"credentials hold a NUL, CR or LF byte: @"}, EINVAL},
        {"CR in the token", cred_json("a", "s", "t\\r", std::nullopt), "credentials hold a NUL, CR or LF byte: @",
         {"credentials hold a NUL, CR or LF byte: @"}, EINVAL},
        {"NUL in the secret", cred_json("a", "s\\u0000x", "", std::nullopt), "credentials hold a NUL, CR or LF byte: @",
         {"credentials hold a NUL, CR or LF byte: @"}, EINVAL},
    };
    auto subst = [&](std::string s) {
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, path());
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A good first load, then the bad file: the failure must leave the first values.
        put(cred_json("AK1", "SK1", "TK1", std::nullopt));
        auto p = make();
        ASSERT_TRUE(p->refresh(nullptr));
        if (c.text) put(*c.text);
        else ::unlink(path().c_str());

        LogCapture log;
        std::string err = "stale";
        errno = 0;
        EXPECT_FALSE(p->refresh(&err));
        EXPECT_EQ(errno, c.err_no);
        EXPECT_EQ(err, subst(c.err));
        std::vector<std::string> want;
        for (const auto& e : c.errors) want.push_back(subst(e));
        EXPECT_EQ(log.errors(), want);

        CredentialRecord r = p->credential_record();
        EXPECT_EQ(r.access_key_id, "AK1");
        EXPECT_EQ(r.access_key_secret, "SK1");
        EXPECT_EQ(r.security_token, "TK1");
        EXPECT_EQ(r.expiration, CREDENTIALS_NEVER_EXPIRE);
    }
}

TEST_F(FileProviderTest, ExpirationValues) {
    const uint64_t now = clock.now.load();
    struct Case {
        const char* why;
        std::optional<std::string> expiration;
        uint64_t want;
    } cases[] = {
        {"absent: never expires", std::nullopt, CREDENTIALS_NEVER_EXPIRE},
        {"empty: never expires", "", CREDENTIALS_NEVER_EXPIRE},
        {"UTC instant", "2030-01-01T00:00:00Z", T2030},
        {"leading white space skipped", "  2030-01-01T00:00:00Z", T2030},
        {"text after the Z ignored", "2030-01-01T00:00:00Zjunk", T2030},
        {"the short-lived marker: load time + 60", "0001-01-01T00:00:00Z", now + 60},
        {"the epoch itself reads as not loaded", "1970-01-01T00:00:00Z", 0},
        // Before 1970 the seconds are negative; they must not wrap to "never expires".
        {"one second before the epoch", "1969-12-31T23:59:59Z", 1},
        {"long before the epoch", "1969-07-20T20:17:40Z", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        put(cred_json("AK", "SK", "", c.expiration));
        auto p = make();
        LogCapture log;
        std::string err = "stale";
        ASSERT_TRUE(p->refresh(&err));
        EXPECT_EQ(err, "");
        CredentialRecord r = p->credential_record();
        EXPECT_EQ(r.expiration, c.want);
        EXPECT_EQ(r.access_key_id, "AK");
        EXPECT_EQ(r.access_key_secret, "SK");
        EXPECT_EQ(r.security_token, "");  // absent token loads as empty
        std::vector<std::string> info = log.messages(zelkor::LOG_LEVEL_INFO);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info[0], "update cred, AccessKeyId: AK, Expiration: " + c.expiration.value_or("") +
                               ", expire timestamp: " + std::to_string(c.want));
    }
}

// Counts the loads a provider made (one INFO line each).
size_t loads(const LogCapture& log) { return log.count("update cred, AccessKeyId: "); }

TEST_F(FileProviderTest, ReloadsFromThirtySecondsBeforeExpiryAtMostOncePerSecond) {
    put(cred_json("A", "SA", "", "2030-01-01T00:00:00Z"));
    auto p = make();
    ASSERT_TRUE(p->refresh(nullptr));
    LogCapture log;
    put(cred_json("B", "SB", "", "2030-01-01T00:00:00Z"));

    clock.now = T2030 - 100;
    EXPECT_EQ(p->access_key_id(), "A");
    clock.now = T2030 - 30;  // not yet: the window opens after E - 30
    EXPECT_EQ(p->access_key_id(), "A");
    EXPECT_EQ(loads(log), 0u);

    clock.now = T2030 - 29;
    EXPECT_EQ(p->access_key_id(), "B");
    EXPECT_EQ(loads(log), 1u);

    // Same second: no second read, whatever the file holds now.
    put(cred_json("C", "SC", "", "2030-01-01T00:00:00Z"));
    EXPECT_EQ(p->access_key_secret(), "SB");
    EXPECT_EQ(p->credential_record().access_key_id, "B");
    EXPECT_EQ(loads(log), 1u);

    clock.now = T2030 - 28;
    EXPECT_EQ(p->credential_record().access_key_id, "C");
    EXPECT_EQ(loads(log), 2u);

    // A new expiry ends the window.
    put(cred_json("D", "SD", "", "2031-01-01T00:00:00Z"));
    clock.now = T2030 - 27;
    EXPECT_EQ(p->expiration(), T2030 + 365 * 86400);
    put(cred_json("E", "SE", "", "2031-01-01T00:00:00Z"));
    clock.now = T2030 + 10;
    EXPECT_EQ(p->access_key_id(), "D");
    EXPECT_EQ(loads(log), 3u);
}

TEST_F(FileProviderTest, FailedReloadKeepsValuesAndRetriesAtEveryCall) {
    put(cred_json("A", "SA", "TA", "2030-01-01T00:00:00Z"));
    auto p = make();
    clock.now = T2030 - 10;
    EXPECT_EQ(p->access_key_id(), "A");  // first load, by a getter
    put("{\"AccessKeyId\": 1}");
    clock.now = T2030 - 9;
    LogCapture log;
    for (int i = 0; i < 3; i++) {
        CredentialRecord r = p->credential_record();
        EXPECT_EQ(r.access_key_id, "A");
        EXPECT_EQ(r.access_key_secret, "SA");
        EXPECT_EQ(r.security_token, "TA");
    }
    EXPECT_EQ(p->security_token(), "TA");
    // Four calls in one second, four attempts: a failed reload does not count against the limit.
    EXPECT_EQ(log.count("failed to parse cred file: " + path()), 4);
}

TEST_F(FileProviderTest, UnloadedProviderTriesTheFileAtEveryCall) {
    auto p = make();
    LogCapture log;
    EXPECT_EQ(p->access_key_id(), "");
    EXPECT_EQ(p->access_key_secret(), "");
    EXPECT_EQ(p->security_token(), "");
    EXPECT_EQ(p->expiration(), 0u);
    EXPECT_EQ(log.count("credential file not found: " + path()), 4);

    // Once the file appears the next call loads it, without waiting for another second.
    put(cred_json("A", "SA", "", std::nullopt));
    EXPECT_EQ(p->access_key_id(), "A");
    // Never expires: the file is not read again.
    put(cred_json("B", "SB", "", std::nullopt));
    clock.now += 1000000;
    EXPECT_EQ(p->access_key_id(), "A");
    EXPECT_EQ(p->expiration(), CREDENTIALS_NEVER_EXPIRE);
}

TEST_F(FileProviderTest, ExpiryBeforeTheEpochKeepsReloading) {
    put(cred_json("A", "SA", "", "1969-07-20T20:17:40Z"));
    auto p = make();
    ASSERT_TRUE(p->refresh(nullptr));
    LogCapture log;
    put(cred_json("B", "SB", "", "1969-07-20T20:17:40Z"));
    EXPECT_EQ(p->access_key_id(), "B");
    put(cred_json("C", "SC", "", "1969-07-20T20:17:40Z"));
    EXPECT_EQ(p->access_key_id(), "B");  // same second
    clock.now += 1;
    EXPECT_EQ(p->access_key_id(), "C");
    EXPECT_EQ(loads(log), 2u);
}

TEST_F(FileProviderTest, ShortLivedMarkerRereadsAboutThirtySecondsAfterEachLoad) {
    const uint64_t t0 = clock.now.load();
    put(cred_json("A", "SA", "", "0001-01-01T00:00:00Z"));
    auto p = make();
    ASSERT_TRUE(p->refresh(nullptr));
    EXPECT_EQ(p->expiration(), t0 + 60);
    put(cred_json("B", "SB", "", "0001-01-01T00:00:00Z"));
    clock.now = t0 + 30;
    EXPECT_EQ(p->access_key_id(), "A");
    clock.now = t0 + 31;
    EXPECT_EQ(p->access_key_id(), "B");
    EXPECT_EQ(p->expiration(), t0 + 91);
}

TEST_F(FileProviderTest, NoUrlNothingToReset) {
    auto p = make();
    EXPECT_EQ(p->authorization_url(), "");
    EXPECT_EQ(p->reset(), 0);
    errno = 0;
    EXPECT_EQ(new_file_credential_provider(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The file named at creation is the one read for the provider's whole life: a relative name is
// resolved against the working directory of that moment (a reload after a chdir read another
// directory's file of that name), and a name holding a NUL byte is refused (the file opened
// would be the one its text before the NUL names).
TEST_F(FileProviderTest, TheFileNamedAtCreationIsTheOneRead) {
    TempDir other;
    dir.put("credentials", cred_json("AK-NAMED", "SK-NAMED", "", "2000-01-01T00:00:00Z"));
    other.put("credentials", cred_json("AK-OTHER", "SK-OTHER", "", "2000-01-01T00:00:00Z"));
    char* saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::unique_ptr<CredentialProvider> p(new_file_credential_provider("credentials", clock.delegate()));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(chdir(other.path().c_str()), 0);
    EXPECT_TRUE(p->refresh(nullptr));
    EXPECT_EQ(p->credential_record().access_key_id, "AK-NAMED");
    // Expired: the next second's getter reads the file again.
    clock.now += 1;
    EXPECT_EQ(p->access_key_id(), "AK-NAMED");
    EXPECT_EQ(chdir(saved), 0);
    free(saved);

    struct Case {
        const char* why;
        std::string name;
    } refused[] = {
        {"NUL after the name of an existing file", path() + std::string("\0.old", 5)},
        {"NUL alone", std::string("\0", 1)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(new_file_credential_provider(std::string_view(c.name), clock.delegate()), nullptr);
        EXPECT_EQ(errno, EINVAL);
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("credentials file path holds a NUL byte: ", 0), 0u) << log.errors()[0];
    }
}

// Readers on several vCPUs while the file flips between two complete key sets and every read
// reloads: a record must never mix the id of one set with the secret or token of the other.
TEST_F(FileProviderTest, RecordIsNeverMixedAcrossReloads) {
    const std::string a = cred_json("AK-A", "SK-A", "TK-A", "2000-01-01T00:00:00Z");
    const std::string b = cred_json("AK-B", "SK-B", "TK-B", "2000-01-01T00:00:00Z");
    put(a);
    // Every clock read is a new second, so every getter call reloads.
    std::atomic<uint64_t> ticks{1700000000};
    WallClock ticking(&ticks, [](void* c) { return static_cast<std::atomic<uint64_t>*>(c)->fetch_add(1) + 1; });
    std::unique_ptr<CredentialProvider> p(new_file_credential_provider(path().c_str(), ticking));
    ASSERT_TRUE(p->refresh(nullptr));

    LogCapture quiet(zelkor::LOG_LEVEL_ERROR);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int i = 0; !stop.load(); i++) put(i % 2 ? a : b);
    });
    constexpr int READERS = 4, READS = 1500;
    std::atomic<int> mixed{0}, empty{0}, seen_a{0}, seen_b{0};
    {
        std::vector<std::unique_ptr<zktest::VcpuThread>> readers;
        for (int r = 0; r < READERS; r++) {
            readers.push_back(std::make_unique<zktest::VcpuThread>([&] {
                for (int i = 0; i < READS; i++) {
                    CredentialRecord rec = p->credential_record();
                    if (rec.access_key_id.empty()) {
                        empty++;
                        continue;
                    }
                    char set = rec.access_key_id.back();
                    if (rec.access_key_secret != std::string("SK-") + set ||
                        rec.security_token != std::string("TK-") + set) {
                        mixed++;
                    }
                    (set == 'A' ? seen_a : seen_b)++;
                }
            }));
        }
        for (auto& t : readers) {
            t->join();
            EXPECT_FALSE(t->failed());
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(seen_a + seen_b, READERS * READS);
    // Both sets were served, so reloads really raced with the readers.
    EXPECT_GT(seen_a.load(), 0);
    EXPECT_GT(seen_b.load(), 0);
    EXPECT_TRUE(quiet.errors().empty()) << quiet.all();
}

}  // namespace

// The provider serves plain OS threads too (a signer may run on one): the values there are the
// loaded ones, never the empty texts of a lock that could not be taken.
TEST_F(FileProviderTest, ReadableOnAPlainThread) {
    put(cred_json("AKPLAIN", "SKPLAIN", "TKPLAIN", std::nullopt));
    auto p = make();
    CredentialRecord r;
    std::string id;
    bool refreshed = false;
    std::thread t([&] {
        refreshed = p->refresh(nullptr);
        r = p->credential_record();
        id = p->access_key_id();
    });
    t.join();
    EXPECT_TRUE(refreshed);
    EXPECT_EQ("AKPLAIN", r.access_key_id);
    EXPECT_EQ("SKPLAIN", r.access_key_secret);
    EXPECT_EQ("TKPLAIN", r.security_token);
    EXPECT_EQ("AKPLAIN", id);
}

// A child after fork whose parent had another thread inside the provider at the fork: reset()
// makes the lock usable again. A reader left behind in the lock made the child's next reload
// (here refresh()) wait for ever, with every reload due near the expiry; a child of a parent
// that signs requests while it forks hung about every other time in this loop.
TEST_F(FileProviderTest, ChildAfterForkWhileAnotherThreadReads) {
    put(cred_json("AKF", "SKF", "TKF", std::nullopt));
    auto p = make();
    ASSERT_TRUE(p->refresh(nullptr));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) (void)p->credential_record();
    });
    std::vector<int> outcomes;
    for (int i = 0; i < 40; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(5);
            if (p->reset() != 0) _exit(1);
            if (!p->refresh(nullptr)) _exit(2);
            CredentialRecord r = p->credential_record();
            _exit(r.access_key_id == "AKF" && r.access_key_secret == "SKF" && r.security_token == "TKF" ? 0 : 3);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        outcomes.push_back(WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(outcomes, std::vector<int>(40, 0)) << "1014: the child hung on the lock";
}

// The lock itself, held by a thread that the child does not have: free again after the reclaim,
// which tells a writer's hold (values perhaps half replaced) from readers'.
TEST(ReclaimLockAfterFork, FreesALockHeldByAThreadThatDidNotComeAlong) {
    enum Holder { NOBODY, READER, WRITER };
    struct Case {
        const char* why;
        Holder holder;
    } cases[] = {{"nobody holds it", NOBODY}, {"a reader holds it", READER}, {"a writer holds it", WRITER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::shared_mutex lock;
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            if (c.holder == WRITER) lock.lock();
            if (c.holder == READER) lock.lock_shared();
            held = true;
            while (!release.load()) std::this_thread::yield();
            if (c.holder == WRITER) lock.unlock();
            if (c.holder == READER) lock.unlock_shared();
        });
        while (!held.load()) std::this_thread::yield();
        int rc = zktest::fork_child([&] {
            alarm(5);
            if (reclaim_lock_after_fork(lock) != (c.holder == WRITER)) return 1;
            lock.lock();
            lock.unlock();
            lock.lock_shared();
            lock.unlock_shared();
            return 0;
        });
        release = true;
        holder.join();
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace file_credential_provider_test
