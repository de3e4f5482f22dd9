#pragma once

// How an object path names its bucket and key: the one rule every door of the connector that
// hands the object store a path goes through (bucket and key arguments, the items of a URI
// list, a reader's key, the "zeb://" paths of the tar calls, the file system's own calls).
//
//     "/" bucket ["/" key]        or the same after "zeb:/" ("zeb://" bucket "/" key)
//
// The bucket is the text after the first "/" up to the next "/" (or the end). Nothing before it
// is skipped: "//k/o0" and "zeb:///k/o0" have an empty bucket and name no object, never the
// object o0 of bucket "k" (a URI made of an empty bucket variable would otherwise read whatever
// bucket its key's first component names). A path that does not begin with "/" (or "zeb://")
// begins with its bucket ("bkt/key"). The key is the rest of the path from the "/" that ends the
// bucket on, kept whole: "/b//k" is the key "/k" of bucket "b".
//
// A bucket given as an argument is taken only when the path made of it splits back into it (see
// bucket_argument_fault): a bucket holding "/" would put its tail into the key.

#include <string_view>

namespace FileSystem {

// The bucket and key of `path` by the rule above, as views into `path`: `key` begins with the
// "/" that ends the bucket, or is empty when the path names the bucket alone. False, with
// nothing set, when the bucket is empty. Logs nothing and leaves errno alone: each caller
// reports the refusal in its own terms.
bool split_object_path(std::string_view path, std::string_view* bucket, std::string_view* key);

// Why `bucket`, given as a bucket argument, names no bucket of the object store, or null: an
// empty bucket, or one holding "/" (the path "/a/b/k" would be the key "/b/k" of bucket "a").
const char* bucket_argument_fault(std::string_view bucket);

}  // namespace FileSystem
