#include "connector/python/pybind.h"

#include <string.h>

#include <cerrno>
#include <stdexcept>

#include "runtime/fs/data-object.h"

namespace zebpy {

std::string python_version_mismatch(std::string_view built_for, const char* running) {
    std::string_view v = running ? running : "";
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

std::string failure_message(std::string_view prefix, int n, std::string_view msg) {
    char buf[256];
    std::string text(prefix);
    text += std::to_string(n);
    text += "(";
    text += strerror_r(n, buf, sizeof(buf));  // the GNU form: the text, in buf or static
    text += "), msg=";
    text.append(msg);
    return text;
}

std::string object_failure_message(std::string_view prefix, const IDataObject& o) {
    return failure_message(prefix, o.err(), o.error_msg());
}

void tie_to_dataset(py::handle nurse, py::handle dataset) { py::detail::keep_alive_impl(nurse, dataset); }

std::unique_ptr<PyObjectIterator> wrap_iterator(IDataObjectIterator* it, py::handle dataset,
                                                ThreadOccupancy* occupancy) {
    std::unique_ptr<IDataObjectIterator> owned(it);
    if (!owned) return nullptr;
    auto w = std::make_unique<PyObjectIterator>();
    w->native = std::move(owned);
    w->dataset = py::reinterpret_borrow<py::object>(dataset);
    if (occupancy) {
        occupancy->iteration_started();
        w->occupancy = occupancy;
        w->live = true;
    }
    return w;
}

PyObjectIterator::~PyObjectIterator() {
    native.reset();
    end_iteration();
}

void PyObjectIterator::end_iteration() {
    if (live) occupancy->iteration_ended();
    live = false;
}

namespace {

[[noreturn]] void raise_busy(const std::string& why) {
    throw std::runtime_error(failure_message("dataset busy, errno=", EBUSY, why));
}

}  // namespace

DatasetCall::DatasetCall(ThreadOccupancy& occupancy) : occupancy_(&occupancy) {
    std::string why;
    if (occupancy_->enter(&why) != 0) raise_busy(why);
}

DatasetCall::DatasetCall(PyObjectIterator& it) : occupancy_(it.occupancy) {
    std::string why;
    if (occupancy_ && occupancy_->enter_iteration(it.live, &why) != 0) raise_busy(why);
}

DatasetCall::~DatasetCall() {
    if (occupancy_) occupancy_->leave();
}

}  // namespace zebpy
