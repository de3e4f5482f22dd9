// The Python classes DataObject (a data object as a file-like object) and IDataObjectIterator.
// Neither has a constructor: their objects come out of bindings only.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "connector/objects/allocator.h"
#include "connector/objects/connector.h"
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

[[noreturn]] void raise_failure(int err, const std::string& text) {
    throw ObjectFailure(ObjectFailure::Kind::failed, err, text);
}

[[noreturn]] void raise_unsupported(int err, const std::string& text) {
    throw ObjectFailure(ObjectFailure::Kind::unsupported, err, text);
}

// A call on an object that its owner closed. io raises ValueError for any call on a closed file;
// the class raised is that and a DataObjectError with EBADF, so that both kinds of callers hear it.
[[noreturn]] void raise_closed(std::string_view op) {
    throw ObjectFailure(ObjectFailure::Kind::closed, EBADF,
                        failure_message(std::string(op) + " failed, errno=", EBADF, "I/O operation on a closed object"));
}

// Asked before the object: after close the objects answer as they are built to (a ranged reader
// opens its key again, a mapped one still has its pages, a write object's flush succeeds), and
// what io's wrappers and their callers need is the refusal.
void check_open(const IDataObject& o, std::string_view op) {
    if (o.owner_closed) raise_closed(op);
}

// read's count as io takes it: None or any negative number reads to the end, as does 2**64-1;
// anything else must be an integer (TypeError for a float, OverflowError past 64 bits).
uint64_t read_count(const py::handle& count) {
    if (count.is_none()) return IDataObject::READ_ALL;
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(count.ptr()));
    if (!n) throw py::error_already_set();
    const int negative = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) return IDataObject::READ_ALL;
    const unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
    if (v == ~0ull && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A call on `o` that failed: the object's own failure when it records one, else the errno the
// call left, saved by the caller before anything else could change it (an unsupported call marks
// nothing failed: its text said errno=0(Success)). ENOSYS without a recorded failure is a call
// this kind of object cannot make (a read of a write object), which io calls unsupported.
[[noreturn]] void raise_call_failure(std::string_view prefix, const IDataObject& o, int call_errno) {
    if (o.current_size() < 0) throw object_failure(prefix, o);
    if (call_errno == ENOSYS) raise_unsupported(call_errno, failure_message(prefix, call_errno, ""));
    raise_failure(call_errno, failure_message(prefix, call_errno, ""));
}

// A new key re-targets an object that has not opened its key yet. Once it has, the object goes
// on handing out the bytes of the key it opened (a writer: on writing to it): a new key would only
// relabel them, and name an object whose bytes it never gives or takes. Refused then with EBUSY,
// the object unchanged.
void set_key(IDataObject& o, std::string key) {
    if (o.opened()) {
        throw CallFailure(EBUSY, failure_message("set key failed, errno=", EBUSY,
                                                 "the object already opened its key [key=" + o.key + "]"));
    }
    o.key = std::move(key);
}

py::bytes read_bytes(IDataObject& o, const py::object& count_arg) {
    const uint64_t count = read_count(count_arg);
    check_open(o, "read");
    std::unique_ptr<IBuffer, GiveBack> buf(o.read(count));
    if (!buf) raise_call_failure("read failed, errno=", o, zelkor::get_errno());
    if (!buf->data) return py::bytes();
    py::bytes out(reinterpret_cast<const char*>(buf->data), py::ssize_t(buf->size));
    // The copy may have met a unit of a mapped object whose read failed meanwhile.
    if (o.current_size() < 0) throw object_failure("read failed, errno=", o);
    return out;
}

py::bytes read_line(IDataObject& o) {
    check_open(o, "readline");
    std::string line;
    line.reserve(65536);
    if (read_object_line(o, &line) < 0) raise_call_failure("readline failed, errno=", o, zelkor::get_errno());
    return py::bytes(line);
}

int64_t read_into(IDataObject& o, const py::buffer& b) {
    check_open(o, "readinto");
    ContiguousView view(b, true, "readinto");
    int64_t n = o.readinto(view.data(), view.size());
    if (n < 0) raise_call_failure("readinto failed, errno=", o, zelkor::get_errno());
    return n;
}

int64_t write_from(IDataObject& o, const py::buffer& b) {
    check_open(o, "write");
    ContiguousView view(b, false, "write");
    int64_t n = o.write(view.data(), view.size());
    if (n < 0) {
        // A write object closed or aborted by its own side refuses writes with EBADF whatever
        // state it was left in; that is what the caller must hear, as after the owner's close.
        const int e = zelkor::get_errno();
        if (e == EBADF) raise_closed("write");
        raise_call_failure("write failed, errno=", o, e);
    }
    return n;
}

// io's close: the first one closes, whatever it returns (a failed close raises its cause once, and
// a wrapper's close that follows a failed flush finds the object closed and publishes nothing
// later); every later one does nothing, which is also what io's wrappers and __del__ expect.
int close_object(IDataObject& o) {
    if (o.owner_closed) return 0;
    o.owner_closed = true;
    if (o.close() != 0) raise_call_failure("close failed, errno=", o, zelkor::get_errno());
    return 0;
}

// The end of a with block. Ended by an exception, a write object is aborted (what the block
// wrote half-way must not replace the previous object) and nothing of its own is raised over the
// caller's exception; ended normally, the object is closed and a failed close raises what close
// raises: a checkpoint that failed must say why (ENOSPC...) in either form.
bool exit_block(IDataObject& o, const py::object& exc_type) {
    if (o.owner_closed) return false;  // closed in the block, or by a wrapper's close
    if (!exc_type.is_none()) {
        o.owner_closed = true;
        if (auto* w = dynamic_cast<DataObjectWrite*>(&o)) {
            w->abort();
        } else {
            o.close();
        }
        return false;
    }
    close_object(o);
    return false;
}

// A seek as io's file objects do it: the new position, or an exception, never -1 (which Python
// would take for a position). An object that cannot seek raises UnsupportedOperation for every
// seek, also one to where it stands: zipfile tests a stream with seek(tell()) and must see it fail
// to choose its streaming form. A position below 0 is refused as lseek refuses it (EINVAL), and
// the object stays where it was.
int64_t seek_object(IDataObject& o, int64_t offset, int32_t whence) {
    check_open(o, "seek");
    const int64_t before = o.tell();
    zelkor::set_errno(0);
    const int64_t r = o.seek(offset, whence);
    if (r >= 0) return r;
    const int e = zelkor::get_errno();
    // -1 is also a position the object stores (a seek to one byte before the start), and the
    // object's first open, done by a seek from the end, may leave errno set although it
    // succeeded: only an object that stayed where it was refused the seek.
    if (r == -1 && e != 0 && o.tell() != -1) {
        if (!o.seekable()) raise_unsupported(e, failure_message("seek failed, errno=", e, "the object is not seekable"));
        if (whence < 0 || whence > 2) {
            const std::string why = "invalid whence value " + std::to_string(whence);
            raise_unsupported(e, failure_message("seek failed, errno=", e, why));
        }
        raise_failure(e, failure_message("seek failed, errno=", e, "the object refused the position"));
    }
    o.seek(before, 0);
    raise_failure(EINVAL, failure_message("seek failed, errno=", EINVAL, "negative seek position " + std::to_string(r)));
}

// io's flush: an object without a flush of its own (a reader, a record) holds nothing back, so
// there is nothing to fail.
int32_t flush_object(IDataObject& o) {
    check_open(o, "flush");
    if (o.flush() == 0) return 0;
    const int e = zelkor::get_errno();
    if (e == ENOSYS) return 0;
    raise_call_failure("flush failed, errno=", o, e);
}

[[noreturn]] void refuse(const char* op, const char* why) {
    raise_unsupported(ENOSYS, failure_message(std::string(op) + " failed, errno=", ENOSYS, why));
}

// DataObject's Python type, found once. IDataObject is the only class of its hierarchy that the
// module registers, so pybind11's per-call search for an object's most derived type (a hash of
// its type name, then of IDataObject's) always ended at this one; __next__ paid it per object.
const py::detail::type_info* data_object_type() {
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(IDataObject), true);
    return type;
}

// A new DataObject owning `o`; the holder is moved into the Python object.
py::object wrap_data_object(std::unique_ptr<IDataObject> o) {
    IDataObject* raw = o.get();
    py::handle h = py::detail::type_caster_generic::cast(raw, py::return_value_policy::take_ownership, py::handle(),
                                                         data_object_type(), nullptr, nullptr, &o);
    if (!h) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(h);
}

py::object next_object(PyObjectIterator& it) {
    DatasetCall call(it);
    IDataObjectIterator::Refusal why;
    std::unique_ptr<IDataObject> o(it.native->next_or_refusal(&why));
    if (!o) {
        // A refusal leaves the stream where it was: a later call may go on.
        if (why.err != 0) {
            throw CallFailure(why.err, failure_message("failed to get next object, errno=", why.err, why.text));
        }
        it.end_iteration();
        throw py::stop_iteration();
    }
    // The failed item is deleted as the exception leaves; the next call asks for the next item.
    if (o->size < 0 && !it.native->include_errors) {
        throw object_failure("failed to get next object, key=" + o->key + ", errno=", *o);
    }
    py::object result = wrap_data_object(std::move(o));
    if (it.dataset) tie_to_dataset(result, it.dataset);
    return result;
}

}  // namespace

void bind_data_object(py::module_& m) {
    py::class_<IDataObject, std::unique_ptr<IDataObject>>(m, "DataObject", doc::DATA_OBJECT)
        .def_property("key", [](const IDataObject& o) { return o.key; }, &set_key, doc::KEY)
        // Through the object's own door: a mapped object's threads may be recording a failure.
        .def_property("size", [](const IDataObject& o) { return o.current_size(); },
                      [](IDataObject& o, int64_t size) { o.assign_size(size); }, doc::SIZE)
        .def_property("label", [](const IDataObject& o) { return o.label_text(); },
                      [](IDataObject& o, std::string label) { o.assign_label(std::move(label)); }, doc::LABEL)
        .def_property_readonly("closed", [](const IDataObject& o) { return o.owner_closed; }, doc::CLOSED)
        .def("__enter__", [](IDataObject& o) -> IDataObject& {
                 check_open(o, "__enter__");
                 return o;
             }, py::return_value_policy::reference, doc::ENTER)
        .def("__exit__", [](IDataObject& o, const py::object& exc_type, const py::object&,
                            const py::object&) { return exit_block(o, exc_type); }, doc::EXIT)
        .def("close", &close_object, doc::CLOSE)
        .def("seek", &seek_object, py::arg("offset"), py::arg("whence") = 0, doc::SEEK)
        .def("tell", [](IDataObject& o) {
                 check_open(o, "tell");
                 return o.tell();
             }, doc::TELL)
        .def("read", &read_bytes, py::arg("count") = py::none(), doc::READ)
        .def("readline", &read_line, doc::READLINE)
        .def("readinto", &read_into, doc::READINTO)
        .def("write", &write_from, doc::WRITE)
        .def("flush", &flush_object, doc::FLUSH)
        .def("err", [](IDataObject& o) -> int32_t { return o.err(); }, doc::ERR)
        .def("error_msg", [](IDataObject& o) { return o.error_msg(); }, doc::ERROR_MSG)
        .def("copy", [](IDataObject& o) { return o.copy(); }, doc::COPY)
        .def("seekable", [](IDataObject& o) {
                 check_open(o, "seekable");
                 return o.seekable();
             }, doc::SEEKABLE)
        .def("readable", [](IDataObject& o) {
                 check_open(o, "readable");
                 return dynamic_cast<IDataObjectRO*>(&o) != nullptr;
             }, doc::READABLE)
        .def("writable", [](IDataObject& o) {
                 check_open(o, "writable");
                 return dynamic_cast<IDataObjectWO*>(&o) != nullptr;
             }, doc::WRITABLE)
        .def("truncate", [](IDataObject& o, const py::object&) {
                 check_open(o, "truncate");
                 refuse("truncate", "the object cannot be truncated");
             }, py::arg("size") = py::none(), doc::TRUNCATE)
        .def("fileno", [](IDataObject& o) {
                 check_open(o, "fileno");
                 refuse("fileno", "the object has no file descriptor");
             }, doc::FILENO);
}

void bind_iterator(py::module_& m) {
    py::class_<PyObjectIterator, std::unique_ptr<PyObjectIterator>>(m, "IDataObjectIterator", doc::ITERATOR)
        .def("__iter__", [](PyObjectIterator& it) -> PyObjectIterator& { return it; },
             py::return_value_policy::reference, doc::ITER)
        .def("__next__", &next_object, doc::NEXT)
        .def("__len__", [](PyObjectIterator& it) { return it.native->length; }, doc::LEN);
}

}  // namespace zebpy
