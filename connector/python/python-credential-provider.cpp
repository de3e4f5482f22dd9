// Python.h first: it sets feature macros that the C library headers below must see.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "connector/python/python-credential-provider.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "connector/common/completion_waiter.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"
#include "runtime/thread/thread.h"

namespace py = pybind11;

namespace {

constexpr uint64_t REFRESHER_STACK = 8ull << 20;
// The refresher finds its provider here (a pointer, padded to keep the stack aligned).
constexpr uint32_t REFRESHER_RESERVED = 16;

// ---------------------------------------------------------------------------------------------
// The exit fence. Once the interpreter has begun to finalise, a thread that takes the
// interpreter lock is ended by the interpreter right there; for the refresher that would be in
// the middle of a coroutine, leaving its executor with a dead thread. So an atexit hook (run
// while the interpreter is still whole) closes the fence, and each refresher passes the fence
// before it asks for the lock. The hook waits, with the lock released, until no refresher is
// between passing and releasing. Both sides are one atomic each, sequentially consistent: either
// the refresher sees the fence closed, or the hook sees it counted and waits (the two stores come
// before the two loads). Any other thread that takes the lock on its own passes the same fence.
// No mutex, so that a fork taken while a refresher is counted leaves nothing locked in the child;
// the child's count is reset, since no refresher exists there.

std::atomic<bool> g_exiting{false};
std::atomic<int> g_in_python{0};
bool g_hook_installed = false;  // guarded by the interpreter lock

bool enter_python() {
    g_in_python.fetch_add(1);
    // Also checked without the hook (its registration may have failed): finalisation that has
    // already begun is seen here.
    if (g_exiting.load() || !Py_IsInitialized() || _Py_IsFinalizing()) {
        if (g_in_python.fetch_sub(1) == 1) g_in_python.notify_all();
        return false;
    }
    return true;
}

void leave_python() {
    if (g_in_python.fetch_sub(1) == 1) g_in_python.notify_all();
}

PyObject* exit_hook(PyObject*, PyObject*) {
    g_exiting.store(true);
    Py_BEGIN_ALLOW_THREADS
    for (int n = g_in_python.load(); n != 0; n = g_in_python.load()) g_in_python.wait(n);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_stop_credential_refreshers", exit_hook, METH_NOARGS, nullptr};

// Registers the hook once per process; the caller holds the interpreter lock. A failure leaves
// only the finalisation check, which a refresher may pass just before finalisation begins: worth
// an ERROR line, not a failed provider.
void install_exit_hook() {
    if (g_hook_installed) return;
    static bool atfork_done = [] {
        pthread_atfork(nullptr, nullptr, [] { g_in_python.store(0); });
        return true;
    }();
    (void)atfork_done;
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&exit_hook_def, nullptr));
    py::object atexit = py::reinterpret_steal<py::object>(PyImport_ImportModule("atexit"));
    py::object reg = atexit ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(atexit.ptr(), "register"))
                            : py::object();
    py::object done = fn && reg ? py::reinterpret_steal<py::object>(PyObject_CallOneArg(reg.ptr(), fn.ptr()))
                                : py::object();
    if (!done) {
        std::string why = PyErr_Occurred() ? py::detail::error_string() : std::string("no function object");
        LOG_ERROR("failed to register the credential refreshers' exit hook: ", why);
        return;
    }
    g_hook_installed = true;
}

// ---------------------------------------------------------------------------------------------

void wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }

// The text of the Python error now set, which it consumes. pybind11's own text: type name,
// ": ", message, and the traceback's lines when there is one.
std::string take_python_error() {
    try {
        return py::detail::error_string();
    } catch (const std::exception& e) {  // pybind11 fails this way on a broken exception object
        PyErr_Clear();
        return e.what();
    }
}

// The provider's state and refresher. The provider handed out is a shell around it
// (PythonCredentialProvider below), so that the state can outlive the shell when the shell is
// deleted by Python code that the refresher itself runs.
class PythonCredentials final {
public:
    PythonCredentials(PyObject* obj, uint64_t interval_us)
        : py_provider(obj), interval_us_(interval_us), owner_pid_(getpid()) {
        Py_INCREF(py_provider);
    }
    // Stops the refresher and frees everything; never on the executor's own thread.
    ~PythonCredentials();

    // The owner is done with the provider. Normally that frees it at once. Entered on the
    // refresher itself (Python code it runs dropped the last reference to the provider's owner:
    // a dataset in a reference cycle that the collector frees there, say), neither the refresher
    // nor its executor can be waited for from inside: the refresher ends once its call into
    // Python returns and hands the rest of the teardown to a thread of its own.
    void release();

    std::string authorization_url() { return {}; }
    std::string access_key_id() { return copy_text(&CredentialRecord::access_key_id); }
    std::string access_key_secret() { return copy_text(&CredentialRecord::access_key_secret); }
    std::string security_token() { return copy_text(&CredentialRecord::security_token); }
    uint64_t expiration() { return 0; }

    CredentialRecord credential_record() {
        std::shared_lock<std::shared_mutex> g(credentials_lock);
        return credentials;
    }

    bool refresh(std::string* err) {
        if (update(err) == 0) return true;
        zelkor::set_errno(EINVAL);
        return false;
    }

    int reset() {
        LOG_INFO("reset python cred provider");
        // A signer of the parent may have held the lock at the fork. A store cannot have: it
        // holds the interpreter lock, which the forking Python thread held. A fork made outside
        // Python may still catch one; its half-replaced values are then left unread and unfreed.
        if (reclaim_lock_after_fork(credentials_lock)) {
            new (&credentials) CredentialRecord();
            LOG_ERROR("credentials were being replaced at the fork: none until the next refresh");
        }
        // The executor's thread does not exist in this process: the object is left as it is.
        executor = nullptr;
        return 0;
    }

    // Starts the executor and the refresher on it. 0, or -1 with errno.
    int start();
    // Asks the object and stores the result. The caller holds the interpreter lock. 0, or -1
    // after a failure, whose text goes to `err` when not null (the empty text on success).
    int update(std::string* err);

private:
    static void start_pycred_update(void* call);
    static void stop_pycred_update(void* call);
    static void* pycred_update_loop(void*);
    void refresh_loop();
    // On the refresher, holding its exit-fence count: starts the thread that deletes this.
    void hand_off_teardown();

    std::string copy_text(std::string CredentialRecord::*field) {
        std::shared_lock<std::shared_mutex> g(credentials_lock);
        return credentials.*field;
    }

    // Counted reference, dropped by the destructor; touched only with the interpreter lock.
    PyObject* py_provider;
    CredentialRecord credentials;  // guarded by credentials_lock; expiration stays 0
    // An OS-thread lock: getters run on plain threads too. Held only to copy or swap the texts,
    // never while calling into Python or waiting for the interpreter lock.
    std::shared_mutex credentials_lock;
    // Owned. Written by the owning Python thread only (creation, destructor, reset).
    zelkor::Executor* executor = nullptr;
    zelkor::thread* refresher = nullptr;  // read and written on the executor's thread only
    bool stopping = false;                // read and written on the executor's thread only
    // Set on the executor's thread only; read there, and by the teardown thread that the
    // refresher starts after setting it.
    bool orphaned = false;
    // The executor's OS thread: written by the start task before its waiter completes, then
    // immutable.
    pthread_t executor_thread_{};
    const uint64_t interval_us_;          // immutable after construction
    const pid_t owner_pid_;               // immutable after construction
};

// What the start and stop tasks share with their caller; lives on the caller's stack until the
// task completes the waiter.
struct Call {
    explicit Call(PythonCredentials* p) : provider(p) {}
    PythonCredentials* const provider;
    int result = 0;
    int err = 0;
    CompletionWaiter waiter;
};

int PythonCredentials::start() {
    zelkor::ZelkorOptions options;
    options.libaio_queue_depth = 32;
    options.iouring_sq_thread_cpu = 0;
    options.iouring_sq_thread_idle_ms = 1000;
    options.use_pooled_stack_allocator = false;
    options.bypass_threadpool = false;
    zelkor::QueueIdleOptions idle;
    idle.max_yields = -1;
    idle.max_yield_usec = 1024;
    executor = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, options, idle);
    Call call(this);
    if (executor->issue({&call, &start_pycred_update}) != 0) {
        // Its thread never started: there is no refresher to stop later.
        int e = zelkor::get_errno();
        LOG_ERROR("failed to start the credential refresher ", zelkor::ERRNO(e));
        delete executor;
        executor = nullptr;
        zelkor::set_errno(e);
        return -1;
    }
    call.waiter.wait();
    zelkor::set_errno(call.err);
    return call.result;
}

void PythonCredentials::start_pycred_update(void* arg) {
    auto* call = static_cast<Call*>(arg);
    PythonCredentials* p = call->provider;
    pthread_setname_np(pthread_self(), "pycred-update");
    p->executor_thread_ = pthread_self();
    // Joinable from the start: a refresher that ends on its own (at interpreter exit) must keep
    // its record until the stop task joins it.
    zelkor::thread* th = zelkor::thread_create(&pycred_update_loop, nullptr, REFRESHER_STACK, REFRESHER_RESERVED,
                                               zelkor::JOINABLE);
    if (!th) {
        call->err = zelkor::get_errno();
        call->result = -1;
        LOG_ERROR("failed to create the credential refresher ", zelkor::ERRNO(call->err));
    } else {
        // Written before the new coroutine first runs: it starts only after this task yields.
        memcpy(zelkor::thread_reserved_space(th, REFRESHER_RESERVED), &p, sizeof(p));
        p->refresher = th;
    }
    call->waiter.complete();
}

void PythonCredentials::stop_pycred_update(void* arg) {
    auto* call = static_cast<Call*>(arg);
    PythonCredentials* p = call->provider;
    p->stopping = true;
    if (p->refresher) {
        // The interrupt ends the refresher's sleep at once, or is kept for its next sleep when it
        // is between sleeps.
        zelkor::thread_interrupt(p->refresher, EINTR);
        zelkor::thread_join(p->refresher);
        p->refresher = nullptr;
    }
    call->waiter.complete();
}

void* PythonCredentials::pycred_update_loop(void*) {
    PythonCredentials* p;
    memcpy(&p, zelkor::thread_reserved_space(zelkor::CURRENT(), REFRESHER_RESERVED), sizeof(p));
    p->refresh_loop();
    return nullptr;
}

void PythonCredentials::refresh_loop() {
    while (!stopping) {
        zelkor::thread_usleep(zelkor::deadline_after(interval_us_));  // an interrupt only ends it early
        if (stopping) break;
        if (!enter_python()) break;  // the interpreter is going away: never again
        PyGILState_STATE st = PyGILState_Ensure();
        if (update(nullptr) < 0) LOG_ERROR("update credential failed");
        PyGILState_Release(st);
        if (orphaned) {
            // Taken over by the teardown thread: nothing of this object is touched after this.
            hand_off_teardown();
            leave_python();
            return;
        }
        leave_python();
    }
}

void PythonCredentials::release() {
    if (executor && getpid() == owner_pid_ && pthread_equal(pthread_self(), executor_thread_)) {
        LOG_INFO("destruct PythonCredentialProvider");
        stopping = true;
        orphaned = true;
        return;
    }
    delete this;
}

void PythonCredentials::hand_off_teardown() {
    // The teardown counts as a refresher inside Python until it is done, taken while the
    // refresher's own count still holds: interpreter exit waits for it instead of finalising
    // (and the process ending) in the middle of it.
    g_in_python.fetch_add(1);
    auto teardown = [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "pycred-release");
        // Joins the refresher, which has returned by then or is about to, and drops the
        // object's reference through the exit fence.
        delete static_cast<PythonCredentials*>(arg);
        leave_python();
        return nullptr;
    };
    pthread_attr_t attr;
    int e = pthread_attr_init(&attr);
    if (e == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        e = pthread_create(&t, &attr, teardown, this);
        pthread_attr_destroy(&attr);
    }
    if (e != 0) {
        // The state, its executor and its thread stay until the process ends.
        LOG_ERROR("failed to start the credential provider's teardown, its refresher thread is left behind ",
                  zelkor::ERRNO(e));
        leave_python();
    }
}

int PythonCredentials::update(std::string* err) {
    CredentialRecord rec;
    auto fail = [&](const std::string& text) {
        LOG_ERROR("python error: ", text);
        if (err) *err = "python error: " + text;
        wipe(rec.access_key_secret);
        wipe(rec.security_token);
        return -1;
    };
    // Exceptions only come from allocation or from pybind11 itself; none may leave the
    // refresher's coroutine, and the Python error indicator must not outlive this call.
    try {
        py::object get = py::reinterpret_steal<py::object>(PyObject_GetAttrString(py_provider, "get_credentials"));
        if (!get) return fail(take_python_error());
        py::object result = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(get.ptr()));
        if (!result) return fail(take_python_error());

        struct Field {
            const char* name;
            std::string CredentialRecord::*text;
        };
        static constexpr Field fields[] = {{"access_key_id", &CredentialRecord::access_key_id},
                                           {"access_key_secret", &CredentialRecord::access_key_secret},
                                           {"security_token", &CredentialRecord::security_token}};
        for (const Field& f : fields) {
            py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttrString(result.ptr(), f.name));
            if (!v) {
                // Only a missing attribute reads as empty: an attribute that raises anything else
                // is a failure, not credentials that silently turned blank.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(take_python_error());
                PyErr_Clear();
                continue;
            }
            std::string& out = rec.*f.text;
            if (v.is_none()) continue;
            if (PyUnicode_Check(v.ptr())) {
                Py_ssize_t n = 0;
                const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
                if (!s) return fail(take_python_error());
                out.assign(s, size_t(n));
            } else if (PyBytes_Check(v.ptr())) {
                out.assign(PyBytes_AS_STRING(v.ptr()), size_t(PyBytes_GET_SIZE(v.ptr())));
            } else if (PyByteArray_Check(v.ptr())) {
                out.assign(PyByteArray_AS_STRING(v.ptr()), size_t(PyByteArray_GET_SIZE(v.ptr())));
            } else {
                // Named by type only: the value may be a secret.
                PyErr_Format(PyExc_TypeError, "%s must be str, bytes, bytearray or None, not %.200s", f.name,
                             Py_TYPE(v.ptr())->tp_name);
                return fail(take_python_error());
            }
        }
    } catch (const std::exception& e) {
        PyErr_Clear();
        return fail(e.what());
    }

    std::string id = rec.access_key_id;  // for the log line: rec gets the old values below
    // Always under the lock, also on the creating thread: a child process after fork may call
    // refresh() while runtime threads read the values.
    {
        std::unique_lock<std::shared_mutex> g(credentials_lock);
        credentials.access_key_id.swap(rec.access_key_id);
        credentials.access_key_secret.swap(rec.access_key_secret);
        credentials.security_token.swap(rec.security_token);
        credentials.expiration = 0;
    }
    wipe(rec.access_key_secret);
    wipe(rec.security_token);
    LOG_INFO("update cred, accessKeyID: ", id, ", expire timestamp: ", uint64_t(0));
    if (err) err->clear();
    return 0;
}

PythonCredentials::~PythonCredentials() {
    if (!orphaned) LOG_INFO("destruct PythonCredentialProvider");
    // A child process that never called reset() has no executor thread to stop either.
    if (executor && getpid() != owner_pid_) executor = nullptr;
    const bool alive = Py_IsInitialized();
    // Whether the caller holds the lock decides who releases and who takes it.
    const bool held = alive && PyGILState_Check();
    if (executor) {
        // The refresher may be waiting for the interpreter lock on the executor's thread, and
        // the stop task runs there only after it got it and finished.
        PyThreadState* saved = held ? PyEval_SaveThread() : nullptr;
        Call call(this);
        executor->issue({&call, &stop_pycred_update});
        call.waiter.wait();
        delete executor;  // ends its loop and joins its OS thread
        executor = nullptr;
        if (saved) PyEval_RestoreThread(saved);
    }
    LOG_INFO("destruct PythonCredentialProvider done");
    wipe(credentials.access_key_secret);
    wipe(credentials.security_token);
    if (held) {
        Py_DECREF(py_provider);
    } else if (enter_python()) {  // this thread takes the lock: the same fence as the refresher's
        PyGILState_STATE st = PyGILState_Ensure();
        Py_DECREF(py_provider);
        PyGILState_Release(st);
        leave_python();
    }
    // Otherwise the interpreter is gone or going, and taking its lock from here could end this
    // thread: the reference goes with the interpreter.
}

// What the owner holds. Deleting it releases the state (see PythonCredentials::release).
class PythonCredentialProvider final : public CredentialProvider {
public:
    explicit PythonCredentialProvider(PythonCredentials* c) : core(c) {}
    ~PythonCredentialProvider() override { core->release(); }

    std::string authorization_url() override { return core->authorization_url(); }
    std::string access_key_id() override { return core->access_key_id(); }
    std::string access_key_secret() override { return core->access_key_secret(); }
    std::string security_token() override { return core->security_token(); }
    uint64_t expiration() override { return core->expiration(); }
    bool refresh(std::string* err) override { return core->refresh(err); }
    int reset() override { return core->reset(); }
    CredentialRecord credential_record() override { return core->credential_record(); }

private:
    PythonCredentials* const core;  // owned: freed through release()
};

}  // namespace

CredentialProvider* new_python_credential_provider(PyObject* py_provider, uint64_t interval_us) {
    if (!py_provider) LOG_ERROR_RETURN(EINVAL, nullptr, "null python credential provider object");
    install_exit_hook();
    auto* p = new PythonCredentials(py_provider, interval_us);
    // Once the exit hook ran (a provider made by a later atexit function or during
    // finalisation), a refresher could never ask the object again: none is started.
    if (!g_exiting.load() && p->start() < 0) {
        zelkor::ErrnoSaver keep;
        delete p;
        return nullptr;
    }
    if (p->update(nullptr) < 0) {
        delete p;
        zelkor::set_errno(EINVAL);
        return nullptr;
    }
    return new PythonCredentialProvider(p);
}
