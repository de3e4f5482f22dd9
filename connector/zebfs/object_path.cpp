#include "connector/zebfs/object_path.h"

#include <string>

namespace FileSystem {

bool split_object_path(std::string_view path, std::string_view* bucket, std::string_view* key) {
    // "zeb:/" stands for nothing: the "/" after it is the path's first.
    constexpr std::string_view SCHEME = "zeb://";
    if (path.substr(0, SCHEME.size()) == SCHEME) path.remove_prefix(SCHEME.size() - 1);
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    const size_t end = path.find('/');
    const std::string_view b = path.substr(0, end);
    if (b.empty()) return false;
    *bucket = b;
    *key = end == std::string_view::npos ? std::string_view() : path.substr(end);
    return true;
}

const char* bucket_argument_fault(std::string_view bucket) {
    if (bucket.empty()) return "invalid bucket: the object store needs a bucket name, not an empty one";
    std::string path;
    path.reserve(bucket.size() + 2);
    path.append("/").append(bucket).append("/");
    std::string_view b, k;
    // The bucket a path made of the argument names is the argument itself, or the argument names
    // no bucket of its own.
    if (!split_object_path(path, &b, &k) || b != bucket) {
        return "invalid bucket: a bucket name holds no '/'";
    }
    return nullptr;
}

}  // namespace FileSystem
