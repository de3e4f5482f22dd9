#pragma once

// A credential provider whose values come from a Python object.
//
// The object's get_credentials() is called with no arguments; its result's attributes
// access_key_id, access_key_secret and security_token become the three texts: a str as its UTF-8
// encoding, bytes or a bytearray byte for byte, None or a missing attribute as the empty text.
// Any other value, a str that cannot be encoded, or any Python error on the way (no
// get_credentials, the call raising, an attribute raising something other than AttributeError)
// fails the whole update and keeps the previous values. The values never expire for the rest of
// the system (expiration() is always 0) and no signing server is used.
//
// Threads and the interpreter lock:
// - The provider asks the object once at creation, then every `interval_us` from a coroutine on
//   an executor of its own, whose OS thread is named "pycred-update". That refresher is the only
//   code that takes the interpreter lock; nothing here waits for the refresher while holding it,
//   so a Python thread that holds the lock while it waits on the runtime cannot deadlock with it.
// - The getters and credential_record() never call into Python, never wait for a refresh and may
//   run on any OS thread, runtime or not; they only copy under a reader lock.
// - The factory and refresh() are called holding the interpreter lock. The destructor may be
//   entered with or without it (it releases the lock while it stops the refresher and takes it
//   only to drop the object reference). Entered from Python code that the provider's own
//   refresher runs (a collected reference cycle that held the owning dataset), it returns at once:
//   the refresher ends after that call, and a detached thread "pycred-release" stops the executor
//   and drops the reference; interpreter exit waits for it.
// - At interpreter exit an atexit hook keeps every refresher out of Python from then on (waiting,
//   with the lock released, for a refresh in flight), and each refresher checks for finalisation
//   before it takes the lock: a thread taking the lock during finalisation would be ended on the
//   spot, in the middle of its coroutine. A refresher stopped this way never refreshes again;
//   deleting the provider afterwards, even after the interpreter is gone, still stops its thread.
//   An interpreter initialised again in the same process gets no refreshes (not supported).
// - In a child process after fork, reset() detaches the provider from its executor (whose thread
//   does not exist there): it keeps the values it had, and refresh() still works. A provider
//   deleted in a child that never called reset() is detached the same way.
//
// Logging: one INFO line per successful update with the access key id; secrets and security
// tokens are never logged. A failed update logs ERROR "python error: " with the error's text.

#include <cstdint>

#include "connector/auth/credential-provider.h"

// The interpreter's object type, declared as Python.h declares it so that this header stays free
// of the interpreter's headers.
struct _object;
typedef struct _object PyObject;

// How often the refresher asks the object again.
constexpr uint64_t PYCRED_UPDATE_INTERVAL_US = 30ull * 1000 * 1000;

// Creates a provider on `py_provider` (a new reference is taken; the caller keeps its own), starts
// its refresher and asks the object once. The caller holds the interpreter lock and owns the
// result. Null with errno: EINVAL for a null object or when the first update fails (ERROR line
// "python error: ..."), or the errno of a refresher that could not be started.
// `interval_us` is the refresh interval; tests shorten it.
CredentialProvider* new_python_credential_provider(PyObject* py_provider,
                                                   uint64_t interval_us = PYCRED_UPDATE_INTERVAL_US);
