// The Python classes DataObject (a data object as a file-like object) and IDataObjectIterator.
// Neither has a constructor: their objects come out of bindings only.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "connector/objects/allocator.h"
#include "connector/objects/object_write.h"
#include "connector/python/pybind.h"
#include "connector/python/pybind_docs.h"
#include "runtime/common/current.h"
#include "runtime/fs/data-object.h"

namespace zebpy {
namespace {

// A C-contiguous view of a Python buffer, released on every path. Its length is the view's byte
// length whatever the item size (an array('i') of four items is 16 bytes): a strided view or a
// count of items would move the wrong bytes, so anything not C-contiguous is refused.
class ContiguousView {
public:
    ContiguousView(py::handle obj, bool writable, const char* op) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) != 0) {
            throw py::error_already_set();
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyBuffer_Release(&view_);
            PyErr_Format(PyExc_BufferError, "%s needs a C-contiguous buffer", op);
            throw py::error_already_set();
        }
    }
    ~ContiguousView() { PyBuffer_Release(&view_); }
    ContiguousView(const ContiguousView&) = delete;
    ContiguousView& operator=(const ContiguousView&) = delete;

    void* data() const { return view_.buf; }
    uint64_t size() const { return uint64_t(view_.len); }

private:
    Py_buffer view_;
};

// Buffers from IDataObject::read go back to their pool when they are pool blocks.
struct GiveBack {
    void operator()(IBuffer* b) const { give_back_block(b); }
};

// The text of a call on `o` that failed: the object's own failure when it records one, else the
// errno the call left, saved by the caller before anything else could change it (an unsupported
// call marks nothing failed: its text said errno=0(Success)).
std::string call_failure(std::string_view prefix, const IDataObject& o, int call_errno) {
    if (o.size < 0) return object_failure_message(prefix, o);
    return failure_message(prefix, call_errno, "");
}

py::bytes read_bytes(IDataObject& o, uint64_t count) {
    std::unique_ptr<IBuffer, GiveBack> buf(o.read(count));
    if (!buf) throw std::runtime_error(call_failure("read failed, errno=", o, zelkor::get_errno()));
    if (!buf->data) return py::bytes();
    py::bytes out(reinterpret_cast<const char*>(buf->data), py::ssize_t(buf->size));
    if (o.size < 0) throw std::runtime_error(object_failure_message("read failed, errno=", o));
    return out;
}

py::bytes read_line(IDataObject& o) {
    std::string line;
    line.reserve(65536);
    for (;;) {
        char c;
        int64_t n = o.readinto(&c, 1);
        if (n < 0) throw std::runtime_error(call_failure("readline failed, errno=", o, zelkor::get_errno()));
        if (n == 0 || c == '\n') break;
        line.push_back(c);
    }
    return py::bytes(line);
}

int64_t read_into(IDataObject& o, const py::buffer& b) {
    ContiguousView view(b, true, "readinto");
    int64_t n = o.readinto(view.data(), view.size());
    if (n < 0) throw std::runtime_error(call_failure("readinto failed, errno=", o, zelkor::get_errno()));
    return n;
}

int64_t write_from(IDataObject& o, const py::buffer& b) {
    ContiguousView view(b, false, "write");
    int64_t n = o.write(view.data(), view.size());
    if (n < 0) {
        // A write after close (or abort) is refused with EBADF whatever state the object was
        // left in; that is what the caller must hear.
        const int e = zelkor::get_errno();
        if (e == EBADF) throw std::runtime_error(failure_message("write failed, errno=", e, "the object is closed"));
        throw std::runtime_error(call_failure("write failed, errno=", o, e));
    }
    return n;
}

// The end of a with block. Ended by an exception, a write object is aborted (what the block
// wrote half-way must not replace the previous object) and nothing of its own is raised over the
// caller's exception; ended normally, the object is closed and a failed close raises.
bool exit_block(IDataObject& o, const py::object& exc_type) {
    if (!exc_type.is_none()) {
        if (auto* w = dynamic_cast<DataObjectWrite*>(&o)) {
            w->abort();
        } else {
            o.close();
        }
        return false;
    }
    int r = o.close();
    if (r != 0) throw std::runtime_error("close failed, ret: " + std::to_string(r));
    return false;
}

py::object next_object(PyObjectIterator& it) {
    DatasetCall call(it);
    IDataObjectIterator::Refusal why;
    std::unique_ptr<IDataObject> o(it.native->next_or_refusal(&why));
    if (!o) {
        // A refusal leaves the stream where it was: a later call may go on.
        if (why.err != 0) {
            throw std::runtime_error(failure_message("failed to get next object, errno=", why.err, why.text));
        }
        it.end_iteration();
        throw py::stop_iteration();
    }
    // The failed item is deleted as the exception leaves; the next call asks for the next item.
    if (o->size < 0 && !it.native->include_errors) {
        throw std::runtime_error(object_failure_message("failed to get next object, key=" + o->key + ", errno=", *o));
    }
    py::object result = py::cast(std::move(o));
    if (it.dataset) tie_to_dataset(result, it.dataset);
    return result;
}

}  // namespace

void bind_data_object(py::module_& m) {
    py::class_<IDataObject, std::unique_ptr<IDataObject>>(m, "DataObject", doc::DATA_OBJECT)
        .def_readwrite("key", &IDataObject::key, doc::KEY)
        .def_readwrite("size", &IDataObject::size, doc::SIZE)
        .def_readwrite("label", &IDataObject::label, doc::LABEL)
        .def("__enter__", [](IDataObject& o) -> IDataObject& { return o; }, py::return_value_policy::reference,
             doc::ENTER)
        .def("__exit__", [](IDataObject& o, const py::object& exc_type, const py::object&,
                            const py::object&) { return exit_block(o, exc_type); }, doc::EXIT)
        .def("close",
             [](IDataObject& o) {
                 if (o.close() != 0) {
                     throw std::runtime_error(call_failure("close failed, errno=", o, zelkor::get_errno()));
                 }
                 return 0;
             },
             doc::CLOSE)
        .def("seek", [](IDataObject& o, int64_t offset, int32_t whence) { return o.seek(offset, whence); },
             py::arg("offset"), py::arg("whence") = 0, doc::SEEK)
        .def("tell", [](IDataObject& o) { return o.tell(); }, doc::TELL)
        .def("read", &read_bytes, py::arg("count") = IDataObject::READ_ALL, doc::READ)
        .def("readline", &read_line, doc::READLINE)
        .def("readinto", &read_into, doc::READINTO)
        .def("write", &write_from, doc::WRITE)
        .def("flush", [](IDataObject& o) -> int32_t { return o.flush(); }, doc::FLUSH)
        .def("err", [](IDataObject& o) -> int32_t { return o.err(); }, doc::ERR)
        .def("error_msg", [](IDataObject& o) { return o.error_msg(); }, doc::ERROR_MSG)
        .def("copy", [](IDataObject& o) { return o.copy(); }, doc::COPY)
        .def("seekable", [](IDataObject& o) { return o.seekable(); }, doc::SEEKABLE);
}

void bind_iterator(py::module_& m) {
    py::class_<PyObjectIterator, std::unique_ptr<PyObjectIterator>>(m, "IDataObjectIterator", doc::ITERATOR)
        .def("__iter__", [](PyObjectIterator& it) -> PyObjectIterator& { return it; },
             py::return_value_policy::reference, doc::ITER)
        .def("__next__", &next_object, doc::NEXT)
        .def("__len__", [](PyObjectIterator& it) { return it.native->length; }, doc::LEN);
}

}  // namespace zebpy
