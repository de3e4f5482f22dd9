/*
 * Builds the failure texts and Python exception classes that the bindings share, and ties
 * iterators to their dataset. A failing call throws CallFailure or ObjectFailure; the translator
 * that register_exceptions installs turns it into a Python class chosen by type and kind, with
 * errno set on the instance. wrap_iterator puts a native iterator in a holder and counts its
 * iteration in the ThreadOccupancy, if one is given. A DatasetCall enters that same
 * ThreadOccupancy for the length of one call and leaves it on return or throw.
 */
#include "connector/python/pybind.h"
#include "connector/python/pybind_docs.h"

#include <string.h>

#include <cerrno>
#include <stdexcept>

#include "runtime/fs/data-object.h"

namespace zebpy {

std::string python_version_mismatch(std::string_view built_for, const char* running) {
    std::string_view v = running ? running : "";
    // A matching prefix is not enough, the next character must not be a digit: built for "3.1", a
    // running "3.12.4" has '2' there and is refused, while built for "3.12" it has '.' and passes.
    // A null running version counts as empty text.
    if (v.size() >= built_for.size() && v.substr(0, built_for.size()) == built_for &&
        (v.size() == built_for.size() || v[built_for.size()] < '0' || v[built_for.size()] > '9')) {
        return {};
    }
    std::string text = "Python version mismatch: module was compiled for Python ";
    text.append(built_for);
    text += ", but the interpreter version is incompatible: ";
    text.append(v);
    text += ".";
    return text;
}

std::string errno_display(int n) {
    char buf[256];
    std::string text = std::to_string(n);
    text += "(";
    text += strerror_r(n, buf, sizeof(buf));  // the GNU form: the text, in buf or static
    text += ")";
    return text;
}

std::string errno_suffix(int n) { return ", errno=" + errno_display(n); }

// With prefix "seek failed, errno=", n = EINVAL (22 on Linux) and msg "x" the text is "seek
// failed, errno=22(Invalid argument), msg=x". The prefix must therefore end in "errno=" itself.
std::string failure_message(std::string_view prefix, int n, std::string_view msg) {
    std::string text(prefix);
    text += errno_display(n);
    text += ", msg=";
    text.append(msg);
    return text;
}

std::string object_failure_message(std::string_view prefix, const IDataObject& o) {
    // A negative size marks a recorded failure; without one the text shows errno 0.
    return failure_message(prefix, o.current_size() < 0 ? o.failure_errno() : 0, o.error_msg());
}

ObjectFailure object_failure(std::string_view prefix, const IDataObject& o) {
    return ObjectFailure(ObjectFailure::Kind::failed, o.failure_errno(), object_failure_message(prefix, o));
}

namespace {

// The classes, made once when the module is first imported and kept for the process's lifetime
// (the translator may run until the interpreter ends).
PyObject* connector_error = nullptr;
PyObject* data_object_error = nullptr;
PyObject* unsupported_operation = nullptr;
PyObject* closed_object_error = nullptr;

PyObject* new_exception_class(const char* name, const char* doc, py::tuple bases) {
    PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, bases.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    return cls;
}

// Every path returns with a Python error set: the intended one, or the one that building it ran
// into.
void raise_failure(PyObject* cls, const CallFailure& f) {
    // One argument: str() of the exception is the text as it stands; errno is set apart, so that
    // OSError does not rewrite the text as "[Errno N] ...".
    PyObject* exc = PyObject_CallOneArg(cls, py::str(f.what()).ptr());
    if (!exc) return;  // the call's own error is set
    PyObject* n = PyLong_FromLong(f.err);
    if (!n || PyObject_SetAttrString(exc, "errno", n) != 0) {
        Py_XDECREF(n);
        Py_DECREF(exc);
        return;
    }
    Py_DECREF(n);
    // PyErr_SetObject takes its own reference, so the local one is dropped after it.
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
}

}  // namespace

void register_exceptions(py::module_& m) {
    // A later call skips creation, so the classes keep their identity and the translator is
    // registered once; only the names are added to the module again.
    if (!connector_error) {
        py::object io_unsupported = py::module_::import("io").attr("UnsupportedOperation");
        connector_error = new_exception_class("zeb_connector.ConnectorError", doc::CONNECTOR_ERROR,
                                              py::make_tuple(py::handle(PyExc_RuntimeError), py::handle(PyExc_OSError)));
        data_object_error = new_exception_class("zeb_connector.DataObjectError", doc::DATA_OBJECT_ERROR,
                                                py::make_tuple(py::handle(connector_error)));
        unsupported_operation = new_exception_class("zeb_connector.UnsupportedOperation", doc::UNSUPPORTED_OPERATION,
                                                    py::make_tuple(py::handle(data_object_error), io_unsupported));
        closed_object_error = new_exception_class("zeb_connector.ClosedObjectError", doc::CLOSED_OBJECT_ERROR,
                                                  py::make_tuple(py::handle(data_object_error),
                                                                 py::handle(PyExc_ValueError)));
        // ObjectFailure is caught before CallFailure, since it also passes as one and would lose
        // its kind there. Any other exception leaves the lambda, and pybind11 offers it to the
        // next translator.
        py::register_exception_translator([](std::exception_ptr p) {
            try {
                if (p) std::rethrow_exception(p);
            } catch (const ObjectFailure& f) {
                PyObject* cls = data_object_error;
                if (f.kind == ObjectFailure::Kind::unsupported) cls = unsupported_operation;
                if (f.kind == ObjectFailure::Kind::closed) cls = closed_object_error;
                raise_failure(cls, f);
            } catch (const CallFailure& f) {
                raise_failure(connector_error, f);
            }
        });
    }
    m.add_object("ConnectorError", py::handle(connector_error));
    m.add_object("DataObjectError", py::handle(data_object_error));
    m.add_object("UnsupportedOperation", py::handle(unsupported_operation));
    m.add_object("ClosedObjectError", py::handle(closed_object_error));
}

void tie_to_dataset(py::handle nurse, py::handle dataset) {
    // Every nurse is an instance of a class this module registers, so the patient goes straight
    // into pybind11's list; keep_alive_impl would first look the nurse's type up, per object.
    if (!nurse || !dataset || dataset.is_none()) return;
    py::detail::add_patient(nurse.ptr(), dataset.ptr());
}

std::unique_ptr<PyObjectIterator> wrap_iterator(IDataObjectIterator* it, py::handle dataset,
                                                ThreadOccupancy* occupancy) {
    // Owned before anything can throw, so the native iterator is freed if the holder's allocation
    // fails.
    std::unique_ptr<IDataObjectIterator> owned(it);
    if (!owned) return nullptr;
    auto w = std::make_unique<PyObjectIterator>();
    w->native = std::move(owned);
    w->dataset = py::reinterpret_borrow<py::object>(dataset);
    if (occupancy) {
        occupancy->iteration_started();
        w->occupancy = occupancy;
        // Set only once the iteration is counted, because end_iteration relies on it to undo
        // exactly that count.
        w->live = true;
    }
    return w;
}

PyObjectIterator::~PyObjectIterator() {
    // The native iterator goes first, so the iteration still counts as running while it is torn
    // down.
    native.reset();
    end_iteration();
}

// Runs at exhaustion and again from the destructor; clearing live makes the second call do
// nothing.
void PyObjectIterator::end_iteration() {
    if (live) occupancy->iteration_ended();
    live = false;
}

namespace {

[[noreturn]] void raise_busy(const std::string& why) {
    throw CallFailure(EBUSY, failure_message("dataset busy, errno=", EBUSY, why));
}

}  // namespace

DatasetCall::DatasetCall(ThreadOccupancy& occupancy) : occupancy_(&occupancy) {
    std::string why;
    // Throwing from the constructor means the destructor never runs, so a refused enter is not
    // matched by a leave.
    if (occupancy_->enter(&why) != 0) raise_busy(why);
}

DatasetCall::DatasetCall(PyObjectIterator& it) : occupancy_(it.occupancy) {
    std::string why;
    // An iterator without an occupancy is not checked at all. An exhausted one still enters, with
    // live false.
    if (occupancy_ && occupancy_->enter_iteration(it.live, &why) != 0) raise_busy(why);
}

DatasetCall::~DatasetCall() {
    if (occupancy_) occupancy_->leave();
}

}  // namespace zebpy
