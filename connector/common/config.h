#pragma once

// JSON documents read from the connector's small files: the configuration file and the
// credentials file. A document is parsed once, type-checked once, and only read afterwards, so it
// may be read from any thread once loaded.

#include <rapidjson/document.h>

namespace ConfigUtils {

// A parsed JSON document that owns its memory pool, plus a type check. A subclass stands for one
// kind of file and overrides CheckTypes; values are then looked up by JSON pointer ("/logLevel"),
// an absent value giving the caller's default.
//
// There is deliberately no virtual destructor: a document is owned and deleted through its own
// class, never through a Config pointer.
class Config : public rapidjson::Document {
public:
    // The type test of the whole document. The base accepts every document. An override returns
    // false at the first value of a wrong JSON type, after one ERROR line "type mismatch for "
    // and the key, with errno EINVAL.
    virtual bool CheckTypes() { return true; }
};

}  // namespace ConfigUtils

// Replaces `doc` with the JSON text of the file at `path`: one root value of any type and nothing
// but white space after it; no comments, no trailing commas. It does not run CheckTypes: the
// caller does. The file is read through a 64 KiB buffer (it may be longer) and closed in every
// case. Blocks the calling OS thread on plain file reads.
//
// True on success. False, after one ERROR line:
//   "error open json file: " path, errno as the open left it (ENOENT, EACCES, ...);
//   "error parse json: " path, errno EINVAL (or the read error, EIO for instance, when reading
//   the file failed part-way);
//   "error parse json: " path " nests deeper than 128 levels", errno EINVAL, for a document
//   whose objects and arrays (the root counted) nest more than 128 deep: every reader after the
//   parse walks the document recursively.
bool ParseJSON(const char* path, ConfigUtils::Config& doc);
