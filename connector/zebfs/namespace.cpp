// Name operations: copy, batch delete, rename, mkdir and rmdir.
//
// A directory operation lists every key below the prefix before it changes anything and then
// acts on that snapshot. Keys are carried whole, exactly as the listing returned them: a name cut
// to a directory entry's 255 bytes would be another key, and acting on it would touch another
// object.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "connector/zebfs/list_progress.h"
#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/simple_dom.h"
#include "runtime/net/http/client.h"
#include "runtime/net/utils.h"

using zelkor::ERRNO;
using zelkor::net::http::Operation;
using zelkor::net::http::OperationOnStack;

namespace FileSystem {

namespace {

constexpr size_t DELETE_BATCH = 1000;
constexpr uint32_t LIST_PAGE = 1000;
constexpr uint16_t NAME_OP_RETRIES = 5;
// The largest multi-delete reply read: a thousand errors with their keys fit many times over.
constexpr size_t MAX_DELETE_REPLY = 16 * 1024 * 1024;
constexpr std::string_view DELETE_OPEN = "<Delete><Quiet>true</Quiet>";
constexpr std::string_view DELETE_CLOSE = "</Delete>";

// The URL of `key` (as stored, unescaped) in `bucket`: the leading "/" keeps a key that itself
// begins with "/" whole.
ZebUrl key_url(ZebFSV2* fs, std::string_view bucket, std::string_view key) {
    std::string k;
    k.reserve(key.size() + 1);
    k.push_back('/');
    k.append(key);
    return ZebUrl(fs->endpoint, bucket, k);
}

// The bucket and the directory prefix of a path: the key as stored, at most one leading "/"
// removed. False (EINVAL, one ERROR line) for a path that names no bucket.
bool dir_prefix(ZebFSV2* fs, const char* path, std::string_view* bucket, std::string_view* prefix) {
    if (!split_bucket_path(fs->bucket, path, bucket, prefix)) {
        LOG_ERROR_RETURN(EINVAL, false, "the path names no bucket, path: ", zelkor::PEER{path});
    }
    if (!prefix->empty() && (*prefix)[0] == '/') prefix->remove_prefix(1);
    return true;
}

std::string with_slash(std::string_view prefix) {
    std::string d(prefix);
    if (!d.empty() && d.back() != '/') d.push_back('/');
    return d;
}

struct WalkState {
    std::string_view dir;  // the prefix with its "/"
    std::vector<std::string>* keys;
    bool marker = false;
};

int collect_key(void* ctx, std::string_view key, size_t, time_t, bool) {
    auto* w = static_cast<WalkState*>(ctx);
    // The service lists only keys below the prefix; anything else is not ours to touch.
    if (key.size() < w->dir.size() || key.substr(0, w->dir.size()) != w->dir) return 0;
    if (key.size() == w->dir.size()) {
        w->marker = true;
        return 0;
    }
    w->keys->emplace_back(key);
    return 0;
}

// Every key below the directory `prefix` of `bucket`, at any depth, in listing order, the
// directory's own marker object last. 0, or -1 with errno (EPERM for the bucket root, else the
// failed page's own: a signer that is down or refuses is not a fault of the directory); nothing
// is changed on the service.
int walk_dir(ZebFSV2* fs, std::string_view bucket, std::string_view prefix, std::vector<std::string>* keys) {
    if (prefix.empty()) LOG_ERROR_RETURN(EPERM, -1, "opearate bucket is forbidden");
    std::string dir = with_slash(prefix);
    WalkState w{dir, keys};
    std::string token;
    ListProgress progress;
    ListObjectsCallback cb = progress.wrap(ListObjectsCallback(&w, &collect_key));
    do {
        if (fs->list_objects(bucket, dir, &token, cb, LIST_PAGE, false, "") < 0 || progress.next_token(token) < 0) {
            int e = zelkor::get_errno();
            keys->clear();
            LOG_ERROR_RETURN(e ? e : EIO, -1, "dir_walker failed ", ERRNO(e));
        }
    } while (!token.empty());
    if (w.marker) keys->push_back(dir);
    return 0;
}

// The <Error> entries of a DeleteResult, each named in an ERROR line. 0 when there are none (an
// empty reply included), -1 with EIO when there are or the reply is not a DeleteResult.
int check_delete_result(Operation& op) {
    ReplyText text;
    int r = read_reply_text(op, MAX_DELETE_REPLY, &text);
    if (r < 0) LOG_ERRNO_RETURN(-1, "delete_multiple_objects: reply read error ", ERRNO());
    if (r > 0) LOG_ERROR_RETURN(EIO, -1, "delete_multiple_objects: reply larger than ", MAX_DELETE_REPLY, " bytes");
    std::string_view body = text.view();
    if (body.empty()) return 0;
    // Named as what it is, whether or not the document reader takes the rest of it.
    if (xml_is_error_document(body)) return error_document_failure(op, "delete_multiple_objects", body);
    if (memchr(body.data(), '\0', body.size())) LOG_ERROR_RETURN(EIO, -1, "delete_multiple_objects: unexpected reply");
    zelkor::SimpleDOM::Node root = zelkor::SimpleDOM::parse(text.data, text.size, zelkor::SimpleDOM::DOC_XML);
    zelkor::SimpleDOM::Node result(root ? root->child_by_key("DeleteResult") : nullptr);
    if (!result) LOG_ERROR_RETURN(EIO, -1, "delete_multiple_objects: unexpected reply");
    int failed = 0;
    for (auto it = result.children_with_key("Error"); it.node();) {
        const zelkor::SimpleDOM::NodeImpl* key = it.node()->child_by_key("Key");
        const zelkor::SimpleDOM::NodeImpl* code = it.node()->child_by_key("Code");
        LOG_ERROR("object not deleted [key=", zelkor::PEER{key ? key->value() : std::string_view()}, "][code=",
                  zelkor::PEER{code ? code->value() : std::string_view()}, "]");
        failed++;
        if (it.next() < 0) break;
    }
    if (failed > 0) LOG_ERROR_RETURN(EIO, -1, "delete_multiple_objects: ", failed, " objects not deleted");
    return 0;
}

// One multi-delete request for the Object elements in `objects`.
int delete_batch(ZebFSV2* fs, const ZebUrl& root, const std::string& objects) {
    struct iovec pieces[3] = {{const_cast<char*>(DELETE_OPEN.data()), DELETE_OPEN.size()},
                              {const_cast<char*>(objects.data()), objects.size()},
                              {const_cast<char*>(DELETE_CLOSE.data()), DELETE_CLOSE.size()}};
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5_len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
    for (const struct iovec& p : pieces) ok = ok && EVP_DigestUpdate(md, p.iov_base, p.iov_len) == 1;
    ok = ok && EVP_DigestFinal_ex(md, md5, &md5_len) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) LOG_ERROR_RETURN(EIO, -1, "delete_multiple_objects: MD5 failed");
    std::string content_md5;
    zelkor::net::base64_encode(std::string_view(reinterpret_cast<char*>(md5), md5_len), content_md5);

    QueryMap q;
    q.emplace("delete", "");
    UrlText target = make_request_url(root, &q);
    zelkor::iovector_view view(pieces, 3);
    int rc, err;
    {
        OperationOnStack<> op(fs->client, zelkor::net::http::VERB_POST, target.view());
        op.max_retries = NAME_OP_RETRIES;
        op.req.headers.insert("Content-Length", std::to_string(view.sum()));
        op.req.headers.insert("Content-MD5", content_md5);
        rc = sign_request(op.req, root, fs->signer, &q, false, "");
        if (rc == 0) {
            op.body_writer = {&view, &body_writer_cb};
            rc = do_onstack_call(op);
        }
        if (rc == 0) rc = check_delete_result(op);
        err = zelkor::get_errno();
    }
    zelkor::set_errno(err);
    return rc;
}

// Moves every key of `keys` (below the directory `src_dir` of `src_bucket`) to the same name
// below `dst_dir` of `dst_bucket`, copy then delete, key by key; then deletes the source keys in
// batches once more. 0, or -1 with errno; nothing is undone.
int rename_entries(ZebFSV2* fs, std::string_view src_bucket, std::string_view src_dir, std::string_view dst_bucket,
                   std::string_view dst_dir, const std::vector<std::string>& keys) {
    std::string dst_key;
    for (const std::string& key : keys) {
        std::string_view name = std::string_view(key).substr(src_dir.size());
        dst_key.assign(dst_dir).append(name);
        ZebUrl src = key_url(fs, src_bucket, key);
        ZebUrl dst = key_url(fs, dst_bucket, dst_key);
        if (!src.valid() || !dst.valid() || copy_object(fs, src, dst) < 0 || delete_object(fs, src) < 0) {
            int e = zelkor::get_errno();
            LOG_ERROR("rename file ", name, " failed");
            zelkor::set_errno(e);
            return -1;
        }
    }
    return delete_multiple_objects(fs, src_bucket, keys);
}

}  // namespace

int copy_object(ZebFSV2* fs, const ZebUrl& src, const ZebUrl& dst) {
    if (!src.valid() || !dst.valid()) return -1;
    std::string source;
    source.reserve(src.bucket().size() + src.object().size() + 2);
    source.append("/").append(src.bucket()).append("/").append(src.object());
    UrlText target = make_request_url(dst, nullptr);
    int rc, err;
    {
        OperationOnStack<> op(fs->client, zelkor::net::http::VERB_PUT, target.view());
        op.max_retries = NAME_OP_RETRIES;
        // Without its copy source the request is a bodiless PUT, which a service may store as an
        // empty object: a rename would then delete its source. A source that does not fit beside
        // the destination's target (a long key, escaped) sends nothing.
        rc = op.req.headers.insert("x-zeb-copy-source", source);
        if (rc < 0) {
            LOG_ERROR("copy source does not fit the request head ",
                      zelkor::NAMED{"key_length", uint64_t(src.object().size())}, ' ', ERRNO(ENOBUFS));
            zelkor::set_errno(ENOBUFS);
            rc = -1;
        }
        if (rc == 0) rc = sign_request(op.req, dst, fs->signer, nullptr, false, "");
        if (rc == 0) rc = do_onstack_call(op);
        // A rename deletes the source once the copy succeeded: a copy that failed after its
        // status line must not count as one.
        if (rc == 0) rc = refuse_error_document(op, "copy object");
        err = zelkor::get_errno();
    }
    zelkor::set_errno(err);
    return rc;
}

int delete_multiple_objects(ZebFSV2* fs, std::string_view bucket, const std::vector<std::string>& keys) {
    if (keys.empty()) return 0;
    ZebUrl root(fs->endpoint, bucket, "/");
    if (!root.valid()) return -1;
    std::string objects;
    for (size_t i = 0; i < keys.size(); i++) {
        objects.append("<Object><Key>");
        append_xml_text(objects, keys[i]);
        objects.append("</Key></Object>");
        if ((i + 1) % DELETE_BATCH != 0 && i + 1 != keys.size()) continue;
        if (delete_batch(fs, root, objects) < 0) LOG_ERRNO_RETURN(-1, "delete_multiple_objects failed");
        objects.clear();
    }
    return 0;
}

int ZebFSV2::rename(const char* oldpath, const char* newpath) {
    if (!oldpath || !newpath) LOG_ERROR_RETURN(EINVAL, -1, "NULL is not allowed");
    if (strcmp(oldpath, newpath) == 0) LOG_ERROR_RETURN(EINVAL, -1, "rename to self is not allowed");
    ZebUrl src = ZebUrl::from_path(endpoint, bucket, oldpath);
    ZebUrl dst = ZebUrl::from_path(endpoint, bucket, newpath);
    if (!src.valid() || !dst.valid()) return -1;
    // Two spellings of one key ("a" and "/a" on a bucket's file system): copying onto itself and
    // then deleting the source would delete the object.
    if (src.bucket() == dst.bucket() && src.object() == dst.object()) {
        LOG_ERROR_RETURN(EINVAL, -1, "rename to self is not allowed");
    }
    struct stat st;
    if (stat(oldpath, &st) < 0) return -1;
    std::string_view dst_bucket, dst_prefix;
    if (!dir_prefix(this, newpath, &dst_bucket, &dst_prefix)) return -1;
    // Nothing is copied onto the bucket itself.
    if (dst_prefix.empty()) LOG_ERROR_RETURN(EPERM, -1, "opearate bucket is forbidden");
    if (st.st_mode & S_IFREG) {
        if (copy_object(this, src, dst) < 0) return -1;
        return delete_object(this, src);
    }

    std::string_view src_bucket, src_prefix;
    if (!dir_prefix(this, oldpath, &src_bucket, &src_prefix)) return -1;
    std::vector<std::string> keys;
    if (walk_dir(this, src_bucket, src_prefix, &keys) < 0) return -1;
    std::string src_dir = with_slash(src_prefix), dst_dir = with_slash(dst_prefix);
    if (src_bucket == dst_bucket) {
        // A destination key that is also a source key would be deleted after its copy was made
        // (dir to dir/, or into itself over a nested name): refused before anything changes.
        std::unordered_set<std::string_view> sources(keys.begin(), keys.end());
        std::string d;
        for (const std::string& key : keys) {
            d.assign(dst_dir).append(std::string_view(key).substr(src_dir.size()));
            if (sources.count(d)) {
                LOG_ERROR_RETURN(EINVAL, -1, "rename would overwrite its own source objects, e.g. ", d);
            }
        }
    }
    return rename_entries(this, src_bucket, src_dir, dst_bucket, dst_dir, keys);
}

int ZebFSV2::rmdir(const char* path) {
    if (!path) LOG_ERROR_RETURN(EINVAL, -1, "NULL is not allowed");
    std::string_view b, prefix;
    if (!dir_prefix(this, path, &b, &prefix)) return -1;
    std::vector<std::string> keys;
    if (walk_dir(this, b, prefix, &keys) < 0) return -1;
    return delete_multiple_objects(this, b, keys);
}

int ZebFSV2::mkdir(const char* path, mode_t) {
    if (!path) LOG_ERROR_RETURN(EINVAL, -1, "NULL is not allowed");
    std::string dir(path);
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    int rc = -1;
    zelkor::fs::IFile* f = open(dir.c_str(), O_WRONLY | O_CREAT | O_DIRECTORY);
    if (f) {
        rc = f->close();
        zelkor::ErrnoSaver saved;
        delete f;
    }
    if (rc < 0) LOG_ERRNO_RETURN(-1, "mkdir failed ", ERRNO());
    return 0;
}

}  // namespace FileSystem
