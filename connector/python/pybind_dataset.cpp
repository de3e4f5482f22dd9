// The Python class DataSet: every operation of a dataset.
//
// Each method has one function below (ds_<method>), which converts nothing itself (pybind11 does,
// from the parameter types), calls the native operation of the same name, checks the result where
// the method raises, and hands it back. bind_dataset at the end registers them all in one table,
// with their parameter names and defaults; a new method is one function and one line there.
//
// Every iterator and data object that a method returns keeps this DataSet's Python object alive
// (the iterator holds it, an object is tied to it), since they use the dataset's file systems.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connector/dataset/dataset.h"
#include "connector/python/pybind.h"
#include "connector/python/pybind_docs.h"
#include "runtime/common/current.h"

namespace zebpy {
namespace {

// The Python object that wraps `ds` (every native dataset here has one: it came from Python).
py::object python_of(DataSet& ds) { return py::cast(&ds, py::return_value_policy::reference); }

// The converter handed to the URI-list iterators: a copy of each DataObject of the iterable (key,
// size, label), in iteration order. Runs on the calling thread, inside the native call, with the
// interpreter lock held. An item that is not a DataObject raises a cast error; an error the
// iterable raises passes on unchanged.
std::vector<UriEntry> iterable_to_objects(void* iterable) {
    py::handle uris(static_cast<PyObject*>(iterable));
    std::vector<UriEntry> out;
    Py_ssize_t n = PyObject_Length(uris.ptr());
    if (n < 0) {
        PyErr_Clear();  // no length (a generator): grow as it yields
    } else {
        out.reserve(size_t(n));
    }
    for (py::handle item : uris) {
        if (!py::isinstance<IDataObject>(item)) {
            throw py::cast_error("Unable to cast Python instance of type " +
                                 py::str(py::type::handle_of(item)).cast<std::string>() + " to C++ type 'IDataObject'");
        }
        const IDataObject& o = item.cast<const IDataObject&>();
        out.push_back(UriEntry{o.key, o.size, o.label});
    }
    return out;
}

std::unique_ptr<PyObjectIterator> ds_list(DataSet& ds, std::string_view bucket, std::string_view prefix) {
    DatasetCall call(ds.occupancy);
    return wrap_iterator(ds.list(bucket, prefix), python_of(ds), &ds.occupancy);
}

std::unique_ptr<PyObjectIterator> ds_list_with_preload(DataSet& ds, std::string_view bucket, std::string_view prefix,
                                                       bool include_errors) {
    DatasetCall call(ds.occupancy);
    return wrap_iterator(ds.list_with_preload(bucket, prefix, include_errors), python_of(ds), &ds.occupancy);
}

std::unique_ptr<PyObjectIterator> ds_list_from_uris(DataSet& ds, const py::iterable& uris, bool prefetch,
                                                    bool include_errors) {
    DatasetCall call(ds.occupancy);
    return wrap_iterator(ds.list_from_uris(uris.ptr(), &iterable_to_objects, prefetch, include_errors), python_of(ds),
                         &ds.occupancy);
}

std::unique_ptr<PyObjectIterator> ds_list_from_uris_with_preload(DataSet& ds, const py::iterable& uris,
                                                                 bool include_errors) {
    DatasetCall call(ds.occupancy);
    return wrap_iterator(ds.list_from_uris_with_preload(uris.ptr(), &iterable_to_objects, include_errors),
                         python_of(ds), &ds.occupancy);
}

// The member numbers (or range sizes) of list_from_tar: the iterable must tell its length, and
// one of length 0 gives an empty list whatever it would yield. An item that is not an unsigned
// 64-bit integer raises a cast error; an error the iteration raises passes on unchanged.
std::vector<uint64_t> member_numbers(const py::iterable& items) {
    const Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw py::error_already_set();
    std::vector<uint64_t> out;
    if (n == 0) return out;
    out.reserve(size_t(n));
    for (py::handle item : items) out.push_back(item.cast<uint64_t>());
    return out;
}

std::unique_ptr<PyObjectIterator> ds_list_from_tar(DataSet& ds, std::string_view bucket, std::string_view tar_key,
                                                   std::string_view index_key, const py::iterable& chunk_iter,
                                                   const py::iterable& size_iter, bool prefetch, bool include_errors) {
    DatasetCall call(ds.occupancy);
    const std::vector<uint64_t> chunks = member_numbers(chunk_iter), sizes = member_numbers(size_iter);
    std::string error;
    IDataObjectIterator* it =
        ds.list_from_tar(bucket, tar_key, index_key, chunks, sizes, prefetch, include_errors, &error);
    if (!it) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "list_from_tar failed, " + error + errno_suffix(e));
    }
    return wrap_iterator(it, python_of(ds), &ds.occupancy);
}

int ds_gen_tar_archive(DataSet& ds, const std::string& tar_path, const std::string& index_path,
                       const std::string& source_path, bool index_only) {
    DatasetCall call(ds.occupancy);
    if (ds.gen_tar_archive(tar_path, index_path, source_path, index_only) != 0) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "generate tar archive failed" + errno_suffix(e));
    }
    return 0;
}

std::unique_ptr<IDataObject> ds_open_ro(DataSet& ds, std::string_view bucket, std::string_view key, uint64_t size,
                                        int32_t type, std::string_view label) {
    DatasetCall call(ds.occupancy);
    std::unique_ptr<IDataObject> o(ds.open_ro(bucket, key, size, type, label));
    if (!o) {
        const int e = zelkor::get_errno();
        throw ObjectFailure(ObjectFailure::Kind::failed, e, failure_message("open_ro failed, errno=", e, "no object was made"));
    }
    // The failed object goes as the exception leaves.
    if (o->size < 0) {
        throw object_failure("open_ro failed, errno=", *o);
    }
    return o;
}

std::unique_ptr<IDataObject> ds_open_wo(DataSet& ds, std::string_view bucket, std::string_view key) {
    DatasetCall call(ds.occupancy);
    return std::unique_ptr<IDataObject>(ds.open_wo(bucket, key));
}

// The record ds.stat hands out: key, size and label, no file behind it. Its close has nothing to
// end and succeeds, as io's close of anything does, so that `with ds.stat(b, k) as s:` ends
// without an error.
class StatRecord final : public IDataObject {
public:
    using IDataObject::IDataObject;
    int close() override { return 0; }
};

std::unique_ptr<IDataObject> ds_stat(DataSet& ds, std::string_view bucket, std::string_view key) {
    DatasetCall call(ds.occupancy);
    IDataObject record = ds.stat(bucket, key);
    if (record.size < 0) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "fail to stat object, bucket: " + std::string(bucket) + " key: " + std::string(key) +
                                 errno_suffix(e));
    }
    return std::make_unique<StatRecord>(record.key, record.size, record.label);
}

void ds_rename(DataSet& ds, std::string_view bucket, std::string_view key, std::string_view new_bucket,
               std::string_view new_key) {
    DatasetCall call(ds.occupancy);
    if (ds.rename(bucket, key, new_bucket, new_key) < 0) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "fail to rename object, bucket: " + std::string(bucket) + " key: " + std::string(key) +
                                 " new_bucket: " + std::string(new_bucket) + " new_key: " + std::string(new_key) +
                                 errno_suffix(e));
    }
}

void ds_remove(DataSet& ds, std::string_view bucket, std::string_view key) {
    DatasetCall call(ds.occupancy);
    if (ds.remove(bucket, key) < 0) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "fail to remove object, bucket: " + std::string(bucket) + " key: " + std::string(key) +
                                 errno_suffix(e));
    }
}

}  // namespace

void bind_dataset(py::module_& m) {
    // Methods without py::arg take their parameters by position only. Data objects are tied to the
    // dataset by keep_alive<0, 1> (result to self); iterators hold it themselves.
    py::class_<DataSet, std::unique_ptr<DataSet>>(m, "DataSet", doc::DATA_SET)
        .def(py::init<>(), doc::DATA_SET_INIT)
        .def("list", &ds_list, doc::LIST)
        .def("list_with_preload", &ds_list_with_preload, doc::LIST_WITH_PRELOAD)
        .def("list_from_uris", &ds_list_from_uris, doc::LIST_FROM_URIS)
        .def("list_from_uris_with_preload", &ds_list_from_uris_with_preload, doc::LIST_FROM_URIS_WITH_PRELOAD)
        .def("list_from_tar", &ds_list_from_tar, py::arg("bucket"), py::arg("tar_key"), py::arg("index_key"),
             py::arg("chunk_iter"), py::arg("size_iter"), py::arg("prefetch") = false,
             py::arg("include_errors") = false, doc::LIST_FROM_TAR)
        .def("open_ro", &ds_open_ro, py::arg("bucket"), py::arg("key"), py::arg("size") = 0, py::arg("type") = 0,
             py::arg("label") = "", py::keep_alive<0, 1>(), doc::OPEN_RO)
        .def("open_wo", &ds_open_wo, py::arg("bucket"), py::arg("key"), py::keep_alive<0, 1>(), doc::OPEN_WO)
        .def("stat", &ds_stat, doc::STAT)
        .def("rename", &ds_rename, doc::RENAME)
        .def("remove", &ds_remove, doc::REMOVE)
        .def("gen_tar_archive", &ds_gen_tar_archive, py::arg("tar_path"), py::arg("index_path"),
             py::arg("source_path"), py::arg("index_only") = false, doc::GEN_TAR_ARCHIVE);
}

}  // namespace zebpy
