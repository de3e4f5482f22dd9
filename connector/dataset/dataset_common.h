#pragma once

// What the files of the dataset's operations share (defined in dataset.cpp).

#include <string>
#include <string_view>

class DataSet;
namespace zelkor::fs {
class IFileSystem;
}

// False for a dataset made by the default constructor (it has no file system). Otherwise makes
// the calling thread a runtime thread unless it is one, and true.
bool usable(DataSet* ds);

// "/" bucket "/" key. False for a name holding a NUL byte: the file systems take C strings, so
// the name would be cut short there and name another object.
bool object_path(std::string_view bucket, std::string_view key, std::string* path);

// The object path for messages, NUL bytes and all.
std::string display_path(std::string_view bucket, std::string_view key);

// Whether `key`, whose object path on the dataset's file system `fs` is `path`, names no object:
// the key alone is empty or nothing but "/" (names_no_object of connector/objects), or the whole
// path names a bucket alone on the object store (path_names_no_object), as an empty bucket
// argument makes of "//bkt". On the object store such a name would be a request on the bucket
// itself; every operation refuses it (EINVAL, NO_OBJECT_KEY) before anything is sent. A key that
// begins with "/" ("/a.pt") is a key like any other, and on a local dataset "//NAME" is the file
// NAME at the root.
bool names_no_object(zelkor::fs::IFileSystem* fs, std::string_view key, std::string_view path);
inline constexpr const char* NO_OBJECT_KEY = "invalid object name: the key names no object";

// Why `bucket`, a bucket argument, names no bucket of `ds`'s object store, or null: an empty
// bucket or one holding "/" (FileSystem::bucket_argument_fault, connector/zebfs/object_path.h).
// Requests address "<bucket>.<host>" (an empty bucket asks the resolver for ".<host>"), the path
// "//a/b" would name the bucket "a" there and the path of bucket "a/b" and key "k" the key "b/k"
// of bucket "a"; every operation that takes a bucket refuses it (EINVAL, the text returned as
// message) before anything is sent. Null on a local dataset, which takes "/" bucket "/" key as the
// host path it is.
const char* bucket_fault(const DataSet& ds, std::string_view bucket);
