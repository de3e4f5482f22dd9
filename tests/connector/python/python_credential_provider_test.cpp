// The Python credential provider against a real embedded CPython: the test's main thread plays
// the module's Python thread and holds the interpreter lock throughout, as every binding does;
// it lets go only where a Python thread would (a sleep, a join written to release it).

#include <Python.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/python/python-credential-provider.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace python_credential_provider_test {

namespace py = pybind11;
using zktest::LogCapture;

#if defined(ZK_SANITIZE_ADDRESS)
// The interpreter keeps part of its memory past its own finalisation, by design. Leaks of this
// code's objects have no interpreter frame in their allocation stacks and are still reported;
// references the provider takes are counted by the tests themselves.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
#endif

namespace {

// The objects the tests hand to the provider. Source's `mode` decides what get_credentials does
// next; `calls_off_main` counts the calls made from the refresher's thread.
const char* const PY_HELPERS = R"PY(
import threading, time

class Creds:
    def __init__(self, **kw):
        self.__dict__.update(kw)

class RaisingSecret:
    access_key_id = 'id'
    @property
    def access_key_secret(self):
        raise RuntimeError('vault sealed')

class AbsentSecret:
    access_key_id = 'id'
    @property
    def access_key_secret(self):
        raise AttributeError('no secret here')

class Source:
    def __init__(self):
        self.main = threading.get_ident()
        self.calls = 0
        self.calls_off_main = 0
        self.mode = 'count'
        self.result = None
        self.entered = threading.Event()
        self.finished = threading.Event()
        self.hold_s = 0.0

    def get_credentials(self):
        self.calls += 1
        if threading.get_ident() != self.main:
            self.calls_off_main += 1
        if self.mode == 'raise':
            raise ValueError('refresh refused')
        if self.mode == 'fixed':
            return self.result
        if self.mode == 'hold' and threading.get_ident() != self.main:
            self.entered.set()
            time.sleep(self.hold_s)
            self.finished.set()
        n = self.calls
        return Creds(access_key_id='id-%d' % n, access_key_secret='secret-%d' % n,
                     security_token=b'token-%d' % n)
)PY";

void ensure_python() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);  // keeps the lock on this thread
}

// The interpreter ends with the process, through the exit hook the providers installed.
class InterpreterExit : public ::testing::Environment {
    void TearDown() override {
        if (Py_IsInitialized()) {
            EXPECT_EQ(Py_FinalizeEx(), 0);
        }
    }
};
const ::testing::Environment* const interpreter_exit = ::testing::AddGlobalTestEnvironment(new InterpreterExit);

// Sleeps with the interpreter lock released, as a Python thread in time.sleep would.
void released_sleep_us(useconds_t us) {
    Py_BEGIN_ALLOW_THREADS
    usleep(us);
    Py_END_ALLOW_THREADS
}

// Checks `pred` (with the lock held) until it holds or `limit_ms` pass, letting other threads
// have the lock between checks.
bool wait_for(const std::function<bool()>& pred, int limit_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        released_sleep_us(1000);
    }
    return true;
}

// OS threads of this process whose name is `name`.
int count_threads_named(const char* name) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300], comm[32] = {};
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
        if (FILE* f = fopen(path, "re")) {
            if (fgets(comm, sizeof(comm), f)) {
                comm[strcspn(comm, "\n")] = 0;
                n += strcmp(comm, name) == 0;
            }
            fclose(f);
        }
    }
    closedir(d);
    return n;
}

// The count once it is at most `at_most`, or after 5 s: a thread just joined may stay listed
// for a moment (the kernel wakes its joiner before it takes the thread off the list).
int threads_named_at_most(const char* name, int at_most) {
    int n = count_threads_named(name);
    for (int waited = 0; n > at_most && waited < 5000; waited++) {
        usleep(1000);
        n = count_threads_named(name);
    }
    return n;
}

using ProviderPtr = std::unique_ptr<CredentialProvider>;

class PyCredTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_python();
        ns = py::dict();
        py::exec(PY_HELPERS, ns);
        source = ns["Source"]();
        threads_before = zktest::count_os_threads_settled();
        fds_before = zktest::count_fds();
    }
    void TearDown() override {
        // Every provider is gone by now: its thread and its descriptors must be too.
        EXPECT_EQ(threads_named_at_most("pycred-update", 0), 0);
        EXPECT_LE(zktest::count_os_threads_at_most(threads_before), threads_before);
        EXPECT_EQ(zktest::count_fds(), fds_before);
        source = py::object();
        ns = py::object();
    }

    ProviderPtr make(py::handle obj, uint64_t interval_us = PYCRED_UPDATE_INTERVAL_US) {
        return ProviderPtr(new_python_credential_provider(obj.ptr(), interval_us));
    }
    py::object eval(const std::string& expr) { return py::eval(expr, ns); }
    int calls_off_main() { return source.attr("calls_off_main").cast<int>(); }

    static void expect_values(CredentialProvider* p, const std::string& id, const std::string& secret,
                              const std::string& token) {
        EXPECT_EQ(p->access_key_id(), id);
        EXPECT_EQ(p->access_key_secret(), secret);
        EXPECT_EQ(p->security_token(), token);
        CredentialRecord r = p->credential_record();
        EXPECT_EQ(r.access_key_id, id);
        EXPECT_EQ(r.access_key_secret, secret);
        EXPECT_EQ(r.security_token, token);
        EXPECT_EQ(r.expiration, 0u);
        EXPECT_EQ(p->expiration(), 0u);
        EXPECT_EQ(p->authorization_url(), "");
    }

    py::object ns;  // a dict once the interpreter runs
    py::object source;
    int threads_before = 0;
    int fds_before = 0;
};

TEST_F(PyCredTest, ValuesAtCreationThenFromTheRefresherEveryInterval) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    ProviderPtr p = make(source, 20000);
    ASSERT_TRUE(p);
    // The first values come from the creating thread, before the factory returns.
    expect_values(p.get(), "id-1", "secret-1", "token-1");
    EXPECT_EQ(calls_off_main(), 0);
    EXPECT_EQ(count_threads_named("pycred-update"), 1);

    // Later ones from the refresher, which takes the lock itself.
    ASSERT_TRUE(wait_for([&] { return calls_off_main() >= 3; })) << log.all();
    int n = source.attr("calls").cast<int>();
    ASSERT_TRUE(wait_for([&] { return p->access_key_id() == "id-" + std::to_string(n); })) << log.all();
    CredentialRecord r = p->credential_record();
    // One store replaces the three together.
    EXPECT_EQ(r.access_key_secret, "secret-" + r.access_key_id.substr(3));
    EXPECT_EQ(r.security_token, "token-" + r.access_key_id.substr(3));

    EXPECT_TRUE(log.has("update cred, accessKeyID: id-1, expire timestamp: 0")) << log.all();
    EXPECT_TRUE(log.has("update cred, accessKeyID: id-2, expire timestamp: 0")) << log.all();
    p.reset();
    // The first line before the stop (the executor's own lines come between), the second after.
    std::vector<std::string> info = log.messages(zelkor::LOG_LEVEL_INFO);
    auto first = std::find(info.begin(), info.end(), "destruct PythonCredentialProvider");
    ASSERT_NE(first, info.end()) << log.all();
    EXPECT_EQ(info.back(), "destruct PythonCredentialProvider done");
    EXPECT_NE(std::find(first, info.end(), "worker finished"), info.end()) << log.all();
    // Secrets and tokens are never logged, whatever refresh wrote.
    EXPECT_FALSE(log.has("secret-")) << log.all();
    EXPECT_FALSE(log.has("token-")) << log.all();
    EXPECT_TRUE(log.errors().empty()) << log.all();
}

// What the result's attributes become, at creation and through refresh(). Failures are Python
// errors: the factory returns null, refresh() returns false with the text, values stay.
TEST_F(PyCredTest, AttributeValueTable) {
    struct Case {
        const char* why;
        const char* result;  // Python expression for get_credentials' result
        bool ok;
        std::string id, secret, token;  // when ok
        std::string error;              // when not ok: the start of the text after "python error: "
    } cases[] = {
        {"three str, UTF-8 encoded", "Creds(access_key_id='AK', access_key_secret='s\\u00e9cr\\u00e8t', security_token='t')",
         true, "AK", "s\xc3\xa9" "cr\xc3\xa8t", "t", ""},
        {"bytes taken byte for byte", "Creds(access_key_id='AK', access_key_secret=b'\\x00\\xff\\r\\n', security_token=None)",
         true, "AK", std::string("\0\xff\r\n", 4), "", ""},
        {"bytearray taken byte for byte", "Creds(access_key_id=bytearray(b'AK'), access_key_secret='s', security_token=bytearray(b'\\xfe'))",
         true, "AK", "s", "\xfe", ""},
        {"str subclass is a str", "Creds(access_key_id=type('S', (str,), {})('AK'), access_key_secret='s')",
         true, "AK", "s", "", ""},
        {"None attributes are empty", "Creds(access_key_id=None, access_key_secret=None, security_token=None)",
         true, "", "", "", ""},
        {"missing attributes are empty", "Creds(access_key_id='AK')", true, "AK", "", "", ""},
        {"a result of None is all empty", "None", true, "", "", "", ""},
        {"AttributeError from a property is a missing attribute", "AbsentSecret()", true, "id", "", "", ""},
        {"an int is no text", "Creds(access_key_id=5, access_key_secret='s')", false, "", "", "",
         "TypeError: access_key_id must be str, bytes, bytearray or None, not int"},
        {"a list is no text", "Creds(access_key_id='AK', access_key_secret=['s'])", false, "", "", "",
         "TypeError: access_key_secret must be str, bytes, bytearray or None, not list"},
        {"a memoryview is no text", "Creds(access_key_id='AK', security_token=memoryview(b't'))", false, "", "", "",
         "TypeError: security_token must be str, bytes, bytearray or None, not memoryview"},
        {"a lone surrogate cannot be UTF-8", "Creds(access_key_id='A\\ud800')", false, "", "", "",
         "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 1"},
        {"a property raising another error", "RaisingSecret()", false, "", "", "",
         "RuntimeError: vault sealed\n\nAt:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ns["case_result"] = eval(c.result);
        py::object fixed = ns["Source"]();
        fixed.attr("mode") = "fixed";
        fixed.attr("result") = ns["case_result"];

        LogCapture log(zelkor::LOG_LEVEL_INFO);
        errno = 0;
        ProviderPtr made = make(fixed);
        if (c.ok) {
            ASSERT_TRUE(made) << log.all();
            expect_values(made.get(), c.id, c.secret, c.token);
        } else {
            EXPECT_FALSE(made);
            EXPECT_EQ(errno, EINVAL);
            std::vector<std::string> errors = log.errors();
            ASSERT_EQ(errors.size(), 1u) << log.all();
            EXPECT_EQ(errors[0].rfind("python error: " + c.error, 0), 0u) << errors[0];
            EXPECT_EQ(PyErr_Occurred(), nullptr);
        }

        // The same result through refresh() on a provider that holds good values.
        source.attr("mode") = "count";
        ProviderPtr p = make(source);
        ASSERT_TRUE(p);
        source.attr("mode") = "fixed";
        source.attr("result") = ns["case_result"];
        std::string err = "stale";
        errno = 0;
        bool ok = p->refresh(&err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        if (c.ok) {
            EXPECT_EQ(err, "");
            expect_values(p.get(), c.id, c.secret, c.token);
        } else {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(err.rfind("python error: " + c.error, 0), 0u) << err;
            std::string n = std::to_string(source.attr("calls").cast<int>() - 1);
            expect_values(p.get(), "id-" + n, "secret-" + n, "token-" + n);
        }
    }
}

// Objects that cannot serve at all: no provider, the reference given back, no thread left.
TEST_F(PyCredTest, ObjectFailureTable) {
    struct Case {
        const char* why;
        const char* object;  // Python expression
        std::string error;   // start of the text after "python error: "
        std::string also;    // a piece the text must contain besides
    } cases[] = {
        {"no get_credentials", "object()", "AttributeError: 'object' object has no attribute 'get_credentials'", ""},
        {"get_credentials is not callable", "Creds(get_credentials=5)", "TypeError: 'int' object is not callable", ""},
        {"get_credentials wants an argument", "Creds(get_credentials=lambda x: x)",
         "TypeError: <lambda>() missing 1 required positional argument: 'x'", ""},
        {"get_credentials raises, with the traceback", "(lambda s: (setattr(s, 'mode', 'raise'), s)[1])(Source())",
         "ValueError: refresh refused\n\nAt:\n", "): get_credentials\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        py::object obj = eval(c.object);
        Py_ssize_t refs = Py_REFCNT(obj.ptr());
        LogCapture log(zelkor::LOG_LEVEL_INFO);
        errno = 0;
        ProviderPtr p = make(obj);
        EXPECT_FALSE(p);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        EXPECT_EQ(Py_REFCNT(obj.ptr()), refs);
        std::vector<std::string> errors = log.errors();
        ASSERT_EQ(errors.size(), 1u) << log.all();
        EXPECT_EQ(errors[0].rfind("python error: " + c.error, 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.also), std::string::npos) << errors[0];
        // The refresher was started first and is stopped with the failed provider.
        EXPECT_TRUE(log.has("destruct PythonCredentialProvider done"));
        EXPECT_EQ(threads_named_at_most("pycred-update", 0), 0);
    }
    LogCapture log;
    errno = 0;
    EXPECT_EQ(new_python_credential_provider(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"null python credential provider object"});
}

TEST_F(PyCredTest, FailedRefreshKeepsValuesAndTriesAgain) {
    ProviderPtr p = make(source, 5000);
    ASSERT_TRUE(p);
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    source.attr("mode") = "raise";
    ASSERT_TRUE(wait_for([&] { return log.count("update credential failed") >= 2; })) << log.all();
    expect_values(p.get(), "id-1", "secret-1", "token-1");
    std::vector<std::string> errors = log.errors();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("python error: ValueError: refresh refused\n\nAt:\n", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "update credential failed");

    // A later refresh that works replaces them again.
    source.attr("mode") = "count";
    ASSERT_TRUE(wait_for([&] { return p->access_key_id() != "id-1"; })) << log.all();
    EXPECT_EQ(p->access_key_secret().rfind("secret-", 0), 0u);
}

// The destructor waits for a refresh in flight (which uses the provider) and still returns.
TEST_F(PyCredTest, DeleteWhileARefreshRuns) {
    source.attr("mode") = "hold";
    source.attr("hold_s") = 0.2;
    ProviderPtr p = make(source, 1000);
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_for([&] { return source.attr("entered").attr("is_set")().cast<bool>(); }));
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    p.reset();  // with the lock held, like a collected dataset
    EXPECT_TRUE(source.attr("finished").attr("is_set")().cast<bool>());
    EXPECT_TRUE(log.has("destruct PythonCredentialProvider done"));
    EXPECT_TRUE(log.errors().empty()) << log.all();
}

// The refresher sleeps 30 seconds; deleting the provider interrupts the sleep.
TEST_F(PyCredTest, DeleteDuringTheLongSleepReturnsAtOnce) {
    ProviderPtr p = make(source);
    ASSERT_TRUE(p);
    released_sleep_us(20000);  // let the refresher reach its sleep
    auto t0 = std::chrono::steady_clock::now();
    p.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(calls_off_main(), 0);
}

// The main thread keeps the lock while a runtime thread reads the values, as a binding does while
// it waits for a request, with the refresher blocked on the lock all that time; then it deletes the
// provider still holding the lock.
TEST_F(PyCredTest, NoDeadlockWithTheLockHeldWhileWaitingOnTheRuntime) {
    ProviderPtr p = make(source, 500);
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_for([&] { return calls_off_main() >= 1; }));
    usleep(50000);  // lock held: the refresher is now waiting for it
    std::atomic<int> reads{0};
    {
        zktest::VcpuThread reader([&] {
            for (int i = 0; i < 2000; i++) {
                CredentialRecord r = p->credential_record();
                if (r.access_key_id.rfind("id-", 0) == 0) reads++;
                if (i % 100 == 0) zelkor::thread_usleep(zelkor::deadline_after(1000));
            }
        });
        ASSERT_FALSE(reader.failed());
    }  // joined with the lock still held
    EXPECT_EQ(reads.load(), 2000);
    usleep(20000);
    p.reset();
}

// A provider deleted by a thread that does not hold the lock takes it itself to drop the object.
TEST_F(PyCredTest, DeleteWithoutTheLock) {
    ProviderPtr p = make(source, 2000);
    ASSERT_TRUE(p);
    Py_ssize_t refs = Py_REFCNT(source.ptr());
    ASSERT_TRUE(wait_for([&] { return calls_off_main() >= 1; }));
    Py_BEGIN_ALLOW_THREADS
    std::thread([&] { p.reset(); }).join();
    Py_END_ALLOW_THREADS
    EXPECT_EQ(Py_REFCNT(source.ptr()), refs - 1);
}

// The owner's last reference dropped by Python code that the refresher runs (a dataset in a
// reference cycle that the collector frees inside get_credentials, here a capsule dropped there):
// the provider is deleted on its own refresher. That call returns, and the refresher, its thread
// and the object's reference go afterwards instead of waiting for themselves.
TEST_F(PyCredTest, DeletedByPythonCodeOnItsOwnRefresher) {
    py::exec(R"PY(
class Dropping(Source):
    def __init__(self):
        super().__init__()
        self.holder = None
        self.dropped = threading.Event()
    def get_credentials(self):
        if threading.get_ident() != self.main and self.holder is not None:
            self.holder = None
            self.dropped.set()
        return super().get_credentials()
)PY",
             ns);
    py::object dropping = ns["Dropping"]();
    Py_ssize_t refs = Py_REFCNT(dropping.ptr());
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    ProviderPtr p = make(dropping, 1000);
    ASSERT_TRUE(p);
    dropping.attr("holder") =
        py::capsule(p.release(), [](void* v) { delete static_cast<CredentialProvider*>(v); });
    ASSERT_TRUE(wait_for([&] { return dropping.attr("dropped").attr("is_set")().cast<bool>(); })) << log.all();
    // The reference goes last, once the refresher's thread has been stopped.
    ASSERT_TRUE(wait_for([&] { return Py_REFCNT(dropping.ptr()) == refs; })) << log.all();
    std::vector<std::string> info = log.messages(zelkor::LOG_LEVEL_INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), "destruct PythonCredentialProvider"), 1) << log.all();
    EXPECT_EQ(std::count(info.begin(), info.end(), "destruct PythonCredentialProvider done"), 1) << log.all();
    EXPECT_EQ(threads_named_at_most("pycred-update", 0), 0);
    EXPECT_EQ(threads_named_at_most("pycred-release", 0), 0);
    EXPECT_TRUE(log.errors().empty()) << log.all();
}

// In a child after fork no executor thread exists: reset() detaches the provider, the values stay,
// refresh() works and deleting it neither waits nor touches the parent's executor. A child that
// forgets reset() is detached by the destructor all the same.
TEST_F(PyCredTest, ChildAfterFork) {
    ProviderPtr p = make(source, 3000);
    ASSERT_TRUE(p);
    for (bool call_reset : {true, false}) {
        SCOPED_TRACE(call_reset ? "reset called" : "reset not called");
        int rc = zktest::fork_child([&] {
            PyOS_AfterFork_Child();
            LogCapture log(zelkor::LOG_LEVEL_INFO);
            if (call_reset) {
                if (p->reset() != 0) return 1;
                if (!log.has("reset python cred provider")) return 2;
            }
            CredentialRecord r = p->credential_record();
            if (r.access_key_id.rfind("id-", 0) != 0) return 3;
            source.attr("mode") = "fixed";
            source.attr("result") = eval("Creds(access_key_id='child')");
            std::string err;
            if (!p->refresh(&err) || p->access_key_id() != "child") return 4;
            p.reset();
            if (!log.has("destruct PythonCredentialProvider done")) return 5;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    // The parent's refresher is untouched by the children.
    int before = calls_off_main();
    ASSERT_TRUE(wait_for([&] { return calls_off_main() > before; }));
}

// A child whose parent had a signer copying the values at the fork: after reset() a refresh
// stores again instead of waiting for ever for the reader that did not come along (with the
// interpreter lock held, the whole child stood still).
TEST_F(PyCredTest, ChildAfterForkWhileASignerReads) {
    ProviderPtr p = make(source);
    ASSERT_TRUE(p);
    std::atomic<bool> stop{false};
    std::thread signer([&] {
        while (!stop.load()) (void)p->credential_record();
    });
    std::vector<int> outcomes;
    for (int i = 0; i < 20; i++) {
        outcomes.push_back(zktest::fork_child([&] {
            alarm(5);
            PyOS_AfterFork_Child();
            if (p->reset() != 0) return 1;
            source.attr("mode") = "fixed";
            source.attr("result") = eval("Creds(access_key_id='child')");
            if (!p->refresh(nullptr) || p->credential_record().access_key_id != "child") return 2;
            return 0;
        }));
    }
    stop = true;
    signer.join();
    EXPECT_EQ(outcomes, std::vector<int>(20, 0)) << "1014: the child hung on the lock";
}

// Interpreter exit with providers still alive, each in a fresh process. The refresher must never
// take the lock once finalisation begins (the interpreter would end its OS thread mid-coroutine,
// and the provider's later deletion would wait forever for it).
class PyCredExitTest : public ::testing::Test {};

enum class AtExit { Sleeping, InFlight, WaitingForLock };

int exit_scenario(AtExit what) {
    Py_InitializeEx(0);
    int threads_before = zktest::count_os_threads_settled();
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    CredentialProvider* p = nullptr;
    {
        py::dict ns;
        py::exec(PY_HELPERS, ns);
        py::object source = ns["Source"]();
        switch (what) {
        case AtExit::Sleeping:
            p = new_python_credential_provider(source.ptr());
            if (!p) return 10;
            break;
        case AtExit::InFlight:
            source.attr("mode") = "hold";
            source.attr("hold_s") = 0.1;
            p = new_python_credential_provider(source.ptr(), 1000);
            if (!p) return 10;
            if (!wait_for([&] { return source.attr("entered").attr("is_set")().cast<bool>(); })) return 11;
            break;
        case AtExit::WaitingForLock:
            p = new_python_credential_provider(source.ptr(), 200);
            if (!p) return 10;
            if (!wait_for([&] { return source.attr("calls_off_main").cast<int>() >= 2; })) return 11;
            usleep(20000);  // lock held: the refresher waits for it
            break;
        }
    }  // every Python object of this scope is released while the interpreter runs
    if (Py_FinalizeEx() != 0) return 2;
    // No refresh after the interpreter is gone.
    int updates = log.count("update cred");
    usleep(50000);
    if (log.count("update cred") != updates) return 3;
    if (log.has("update credential failed")) return 4;
    // The provider can still be deleted: its thread stops, nothing touches the interpreter.
    delete p;
    if (!log.has("destruct PythonCredentialProvider done")) return 5;
    if (threads_named_at_most("pycred-update", 0) != 0) return 6;
    if (zktest::count_os_threads_at_most(threads_before) > threads_before) return 7;
    return 0;
}

// A provider made by an exit function that runs after the providers' exit hook (one registered
// earlier): it gets its values, but no refresher, which could never ask the object again.
CredentialProvider* g_late = nullptr;
PyObject* make_late(PyObject*, PyObject* obj) {
    g_late = new_python_credential_provider(obj, 1000);
    Py_RETURN_NONE;
}
PyMethodDef make_late_def = {"make_late", make_late, METH_O, nullptr};

int late_creation_scenario() {
    Py_InitializeEx(0);
    int threads_before = zktest::count_os_threads_settled();
    CredentialProvider* p = nullptr;
    {
        py::dict ns;
        py::exec(PY_HELPERS, ns);
        py::object late = py::reinterpret_steal<py::object>(PyCFunction_New(&make_late_def, nullptr));
        py::module_::import("atexit").attr("register")(late, ns["Source"]());
        p = new_python_credential_provider(ns["Source"]().ptr(), 1000);  // installs the hook
        if (!p) return 10;
    }
    if (Py_FinalizeEx() != 0) return 2;
    if (!g_late) return 3;
    if (g_late->access_key_id() != "id-1") return 4;
    if (count_threads_named("pycred-update") != 1) return 5;  // p's only
    delete g_late;
    delete p;
    if (threads_named_at_most("pycred-update", 0) != 0) return 6;
    if (zktest::count_os_threads_at_most(threads_before) > threads_before) return 7;
    return 0;
}

TEST_F(PyCredExitTest, InterpreterExitWithALiveProvider) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (AtExit what : {AtExit::Sleeping, AtExit::InFlight, AtExit::WaitingForLock}) {
        SCOPED_TRACE(int(what));
        EXPECT_EXIT(_exit(exit_scenario(what)), ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EXIT(_exit(late_creation_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace python_credential_provider_test
