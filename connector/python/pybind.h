#pragma once

// The extension module zeb_connector: the Python classes DataObject, IDataObjectIterator and
// DataSet and the functions new_zeb_dataset and new_data_object, registered in that order by
// PyInit_zeb_connector (pybind_module.cpp). This header is shared by the binding files only.
//
// Conventions every binding keeps:
// - The interpreter lock is held for the whole call, also while it waits for runtime threads.
//   Nothing behind a binding waits for a thread that needs the lock; the only code that releases
//   it is the Python credential provider while it stops its refresher.
// - Failures become Python exceptions here and nowhere else: std::runtime_error becomes
//   RuntimeError with its text, pybind11's cast errors RuntimeError, Python errors met on the way
//   (a failing length query, the buffer protocol) pass unchanged, arguments that do not convert
//   TypeError. Every failure of the module's own calls throws CallFailure (ConnectorError) or,
//   for a data object, ObjectFailure (DataObjectError or UnsupportedOperation, see there):
//   OSErrors with the errno of the first cause, as Python's own file objects raise, that are
//   still RuntimeErrors, as the module raised for every failure before.
// - Returned native objects are owned by their Python objects. Every iterator and data object made
//   from a DataSet keeps that DataSet's Python object alive (it uses the dataset's file systems),
//   so the order in which Python collects them never matters.

// Python.h first: it sets feature macros that the C library headers must see.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connector/common/thread_occupancy.h"
#include "connector/iterators/iterator.h"

class IDataObject;

// Hidden like pybind11's own namespace, whose types these hold; nothing here is exported.
namespace __attribute__((visibility("hidden"))) zebpy {

namespace py = pybind11;

// The version the module is built for, "3.10" for CPython 3.10.
#define ZEBPY_STR_(x) #x
#define ZEBPY_STR(x) ZEBPY_STR_(x)
inline constexpr const char* BUILT_FOR_PYTHON = ZEBPY_STR(PY_MAJOR_VERSION) "." ZEBPY_STR(PY_MINOR_VERSION);

// Empty when the interpreter version string `running` (Py_GetVersion()) is of the release
// `built_for` ("3.10"): it begins with `built_for`, and no decimal digit follows (3.10.12 passes,
// 3.100 does not). Otherwise the ImportError text "Python version mismatch: module was compiled
// for Python <built_for>, but the interpreter version is incompatible: <running>."
std::string python_version_mismatch(std::string_view built_for, const char* running);

// `n` in decimal, "(", the C library's text for `n` and ")": how every failure text of the module
// shows an errno.
std::string errno_display(int n);

// ", errno=" and errno_display(n): what a failure text that the module's texts give without an
// errno ("fail to stat object, bucket: ... key: ...") gets at its end.
std::string errno_suffix(int n);

// A failure text: `prefix` (for example "read failed, errno="), errno_display(n), ", msg=" and
// `msg`.
std::string failure_message(std::string_view prefix, int n, std::string_view msg);


// A call of the module that failed (a DataSet method, a module function, an iterator's refusal,
// the one-thread-at-a-time rule), raised in Python by the translator that register_exceptions
// installs as zeb_connector.ConnectorError, a subclass of RuntimeError and OSError, with `what()`
// as its text and `err` in its errno attribute. `err` is the failure's first cause as the
// native call left it in errno; an errno that was lost (0) is reported as EIO rather than as a
// success.
struct CallFailure : std::runtime_error {
    CallFailure(int err, const std::string& text) : std::runtime_error(text), err(err > 0 ? err : EIO) {}
    int err;
};

// A data object that failed, raised the same way:
// - `failed`: zeb_connector.DataObjectError, a subclass of ConnectorError;
// - `unsupported` (the object cannot do this at all: a seek on a write object, a read of one, a
//   bad whence): zeb_connector.UnsupportedOperation, a subclass of DataObjectError and of
//   io.UnsupportedOperation, which is what Python's serialisers test for (an OSError, and a
//   ValueError as io's buffered objects raise for a bad whence);
// - `closed` (a call on a closed object, errno EBADF): zeb_connector.ClosedObjectError, a
//   subclass of DataObjectError and of ValueError, which is what io raises for any call on a
//   closed file.
struct ObjectFailure : CallFailure {
    enum class Kind { failed, unsupported, closed };
    ObjectFailure(Kind kind, int err, const std::string& text) : CallFailure(err, text), kind(kind) {}
    Kind kind;
};

// The text of a data object's failure: `prefix` (for example "read failed, errno="), N, "(", the
// C library's text for N, ")", ", msg=" and the object's failure text, where N is
// o.failure_errno() for a failed object (EIO for a size whose minus is no errno: -2^63, whose low
// 32 bits are 0), 0 for one that records no failure (which then also shows an empty text).
std::string object_failure_message(std::string_view prefix, const IDataObject& o);

// The `failed` exception of a failed data object (size < 0): errno o.failure_errno(), the one its
// text (object_failure_message) names.
ObjectFailure object_failure(std::string_view prefix, const IDataObject& o);

// Makes the exception classes above, adds them to the module and installs their translator.
void register_exceptions(py::module_& m);

// The Python class IDataObjectIterator: a dataset iterator and the Python DataSet it reads from.
// The objects it hands out are tied to that dataset too. Its iteration holds the dataset's
// occupancy from its making until its stream ends or it is deleted.
struct PyObjectIterator {
    PyObjectIterator() = default;
    PyObjectIterator(const PyObjectIterator&) = delete;
    PyObjectIterator& operator=(const PyObjectIterator&) = delete;
    // Deletes the native iterator, then ends the iteration (the dataset is still alive here).
    ~PyObjectIterator();
    // The stream ended: the iteration no longer holds the dataset.
    void end_iteration();

    py::object dataset;                          // declared first: released after `native`
    std::unique_ptr<IDataObjectIterator> native;
    ThreadOccupancy* occupancy = nullptr;        // the dataset's; null for none
    bool live = false;                           // the iteration is counted in `occupancy`
};

// A call of a dataset (or of one of its iterators) under the one-thread-at-a-time rule: entering
// while another thread occupies the dataset raises ConnectorError (errno EBUSY) "dataset busy,
// errno=16(Device or resource busy), msg=<the rule>"; the destructor leaves the call.
class DatasetCall {
public:
    explicit DatasetCall(ThreadOccupancy& occupancy);
    explicit DatasetCall(PyObjectIterator& it);
    ~DatasetCall();
    DatasetCall(const DatasetCall&) = delete;
    DatasetCall& operator=(const DatasetCall&) = delete;

private:
    ThreadOccupancy* occupancy_;  // null: nothing entered
};

// Makes `nurse` (a Python DataObject or IDataObjectIterator) keep `dataset` alive until it is
// collected itself; the native object behind `nurse` is deleted before `dataset` is released.
void tie_to_dataset(py::handle nurse, py::handle dataset);

// The iterator for Python, or null (None) when the native operation returned none. Its iteration
// begins in `occupancy` (the dataset's).
std::unique_ptr<PyObjectIterator> wrap_iterator(IDataObjectIterator* it, py::handle dataset,
                                                ThreadOccupancy* occupancy);

// Registration of each part of the module body, in the module's order.
void bind_data_object(py::module_& m);
void bind_iterator(py::module_& m);
void bind_dataset(py::module_& m);
void bind_functions(py::module_& m);

}  // namespace zebpy
