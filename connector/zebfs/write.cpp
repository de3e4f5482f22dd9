// Writing objects: put, append and multipart upload, the commit behind fsync, close and the
// destructor, and the file's control requests.

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/simple_dom.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::net::http::Operation;
using zelkor::net::http::OperationOnStack;
using zelkor::net::http::Verb;

namespace FileSystem {

namespace {

// The largest Initiate reply read; a larger announcement fails before any byte is read.
constexpr uint64_t MAX_INITIATE_BODY = 16 * 1024 * 1024;
// The retries the HTTP client may make inside one attempt, for requests that carry no caller
// bytes; requests streaming caller bytes make none of their own.
constexpr uint16_t CONTROL_RETRIES = 5;

uint64_t iov_total(const struct iovec* iov, int iovcnt) {
    uint64_t n = 0;
    for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
    return n;
}

// One request of the multipart control kind (Initiate, Complete, Abort) on `url`: `body` is sent
// when not null. On 0, `reply` (when given) has read what it needs from the response.
template <typename Reply>
int control_request(ZebFSV2* fs, const ZebUrl& url, Verb verb, const QueryMap& q, const std::string* body,
                    Reply&& reply) {
    UrlText target = make_request_url(url, &q);
    int rc, err;
    {
        OperationOnStack<> op(fs->client, verb, target.view());
        op.max_retries = CONTROL_RETRIES;
        struct iovec v = {nullptr, 0};
        zelkor::iovector_view view(&v, 1);
        if (body) {
            v = {const_cast<char*>(body->data()), body->size()};
            op.req.headers.insert("Content-Length", std::to_string(body->size()));
        }
        rc = sign_request(op.req, url, fs->signer, &q, false, "");
        if (rc == 0) {
            if (body) op.body_writer = {&view, &body_writer_cb};
            rc = do_onstack_call(op);
        }
        if (rc == 0) rc = reply(op);
        err = zelkor::get_errno();
    }
    // Releasing the Operation (returning or closing its connection) must not change errno.
    zelkor::set_errno(err);
    return rc;
}

// The upload id of an Initiate reply: read whole however it is framed, parsed as XML, the text
// of InitiateMultipartUploadResult/UploadId. 0, or -1 with errno.
int read_upload_id(Operation& op, std::string* id) {
    ReplyText body;
    int r = read_reply_text(op, MAX_INITIATE_BODY, &body);
    if (r > 0) LOG_ERROR_RETURN(EINVAL, -1, "xml length limit excceed");
    if (r < 0) LOG_ERRNO_RETURN(-1, "body read error", zelkor::NAMED{"got", body.size}, " ", ERRNO());
    if (xml_is_error_document(body.view())) {
        // Named as what it is, whether or not the document reader takes the rest of it.
        return error_document_failure(op, "initiate multipart upload", body.view());
    }
    // A NUL would end the text for the XML reader and hide what follows it.
    if (memchr(body.data, '\0', body.size) != nullptr) LOG_ERROR_RETURN(EIO, -1, "failed to parse resp_body");
    size_t len = body.size;
    zelkor::SimpleDOM::Node root = zelkor::SimpleDOM::parse(
        body.release(), len, zelkor::SimpleDOM::DOC_XML | zelkor::SimpleDOM::DOC_FREE_ON_FAIL | zelkor::SimpleDOM::DOC_OWN_TEXT);
    if (!root) LOG_ERROR_RETURN(EIO, -1, "failed to parse resp_body");
    const zelkor::SimpleDOM::NodeImpl* result = root->child_by_key("InitiateMultipartUploadResult");
    const zelkor::SimpleDOM::NodeImpl* uid = result ? result->child_by_key("UploadId") : nullptr;
    // Without an id every part would go to no upload at all.
    if (!uid || uid->value().empty()) LOG_ERROR_RETURN(EIO, -1, "invalid response");
    id->assign(uid->value());
    return 0;
}

}  // namespace

int ZebFileV2::do_writev(Verb verb, const struct iovec* iov, int iovcnt, const QueryMap* query, std::string* etag) {
    if (!m_url.valid()) LOG_ERROR_RETURN(EINVAL, -1, "no URL to write to");
    // Only the iovec array is copied (a view needs a writable one); the bytes go from the caller's
    // buffers to the socket.
    zelkor::iovec_copy copy(iov, iovcnt);
    zelkor::iovector_view view = copy.view();
    UrlText target = make_request_url(m_url, query);
    int rc, err;
    {
        OperationOnStack<> op(m_fs->client, verb, target.view());
        // A retry writes the same iovecs again; the client itself must not re-send a body.
        op.max_retries = 0;
        op.req.headers.insert("Content-Length", std::to_string(view.sum()));
        rc = sign_request(op.req, m_url, m_fs->signer, query, false, "");
        if (rc == 0) {
            op.body_writer = {&view, &body_writer_cb};
            rc = do_onstack_call(op);
        }
        if (rc == 0 && etag) etag->assign(op.resp.headers.find("etag").value());
        err = zelkor::get_errno();
    }
    zelkor::set_errno(err);
    return rc;
}

ssize_t ZebFileV2::put_writev(const struct iovec* iov, int iovcnt) {
    uint64_t n = iov_total(iov, iovcnt);
    if (do_writev(zelkor::net::http::VERB_PUT, iov, iovcnt, nullptr, nullptr) < 0) return -1;
    m_size = int64_t(n);
    forget_version();
    return ssize_t(n);
}

ssize_t ZebFileV2::append_writev(const struct iovec* iov, int iovcnt) {
    uint64_t n = iov_total(iov, iovcnt);
    int64_t pos = m_size;
    QueryMap q;
    q.emplace("append", "");
    q.emplace("position", std::to_string(pos));
    // A second attempt at the same position: when the first was applied but its reply lost, the
    // service refuses it (the position is no longer the object's end) and the write fails,
    // never appending the bytes twice.
    for (int attempt = 0;; attempt++) {
        if (do_writev(zelkor::net::http::VERB_POST, iov, iovcnt, &q, nullptr) == 0) break;
        if (attempt == 1) return -1;
    }
    m_size = pos + int64_t(n);
    forget_version();
    return ssize_t(n);
}

ssize_t ZebFileV2::multi_upload_writev(const struct iovec* iov, int iovcnt, int32_t part_number) {
    uint64_t n = iov_total(iov, iovcnt);
    QueryMap q;
    q.emplace("partNumber", std::to_string(part_number));
    add_query_param(q, "uploadId", m_upload_id);
    std::string etag;
    if (do_writev(zelkor::net::http::VERB_PUT, iov, iovcnt, &q, &etag) < 0) {
        m_part_failed = true;
        return -1;
    }
    if (etag.empty()) {
        // The part may be stored, but without its ETag it cannot be listed in the Complete.
        m_part_failed = true;
        LOG_ERROR_RETURN(EIO, -1, "unexpected response, etag not found");
    }
    LOG_DEBUG("[pn=", part_number, "][etag=", etag, "]");
    m_etags.emplace(part_number, std::move(etag));
    return ssize_t(n);
}

int ZebFileV2::initiate_multipart_upload() {
    QueryMap q;
    q.emplace("uploads", "");
    std::string id;
    int rc = control_request(m_fs, m_url, zelkor::net::http::VERB_POST, q, nullptr,
                             [&id](Operation& op) { return read_upload_id(op, &id); });
    if (rc < 0) return -1;
    m_upload_id = std::move(id);
    m_part_number = 0;
    m_part_failed = false;
    return 0;
}

int ZebFileV2::complete_multipart_upload() {
    static constexpr std::string_view OPEN = "<CompleteMultipartUpload>";
    static constexpr std::string_view CLOSE = "</CompleteMultipartUpload>";
    std::string body;
    size_t want = OPEN.size() + CLOSE.size();
    for (const auto& [pn, etag] : m_etags) want += 48 + etag.size();
    body.reserve(want);
    body.append(OPEN);
    for (const auto& [pn, etag] : m_etags) {
        body.append("<Part><PartNumber>").append(std::to_string(pn)).append("</PartNumber><ETag>");
        append_xml_text(body, etag);
        body.append("</ETag></Part>");
    }
    body.append(CLOSE);
    QueryMap q;
    add_query_param(q, "uploadId", m_upload_id);
    // A failure after the status line leaves the upload open: the writer's release aborts it and
    // the key keeps what it held.
    int rc = control_request(m_fs, m_url, zelkor::net::http::VERB_POST, q, &body,
                             [](Operation& op) { return refuse_error_document(op, "complete multipart upload"); });
    if (rc < 0) return -1;
    m_upload_id.clear();
    m_etags.clear();
    m_readonly = true;
    forget_version();
    return 0;
}

int ZebFileV2::abort_multipart_upload() {
    QueryMap q;
    add_query_param(q, "uploadId", m_upload_id);
    return control_request(m_fs, m_url, zelkor::net::http::VERB_DELETE, q, nullptr, [](Operation&) { return 0; });
}

int ZebFileV2::commit() {
    if (m_readonly) return 0;
    if (m_part_failed) {
        // Completing would store an object without the failed part's bytes.
        if (!m_upload_id.empty() && abort_multipart_upload() == 0) {
            m_upload_id.clear();
            m_etags.clear();
        }
        LOG_ERROR_RETURN(EIO, -1, "multipart upload has a failed part: aborted, not completed");
    }
    bool uploading = (m_flags & O_MULTI_PART) && !m_upload_id.empty();
    bool creating = (m_flags & O_CREAT) && m_size == 0;
    if (creating && !uploading) {
        if (m_create_on_open) return 0;  // made at open
        ssize_t r = (m_flags & O_APPEND) ? append_writev(nullptr, 0) : put_writev(nullptr, 0);
        return r < 0 ? -1 : 0;
    }
    if (creating) {
        // Without create_on_open no empty object exists yet: a Complete without parts makes it.
        if (!m_etags.empty() || !m_create_on_open) return complete_multipart_upload();
        return abort_multipart_upload();
    }
    if (!uploading) return 0;
    return m_etags.empty() ? abort_multipart_upload() : complete_multipart_upload();
}

int ZebFileV2::close() {
    if (m_closed) LOG_ERROR_RETURN(EBADF, -1, "file has already closed");
    int rc = fdatasync();
    m_closed = true;
    return rc;
}

int ZebFileV2::fsync() { return fdatasync(); }
int ZebFileV2::fdatasync() { return commit(); }

ssize_t ZebFileV2::write(const void* buf, size_t count) {
    struct iovec v = {const_cast<void*>(buf), count};
    return writev(&v, 1);
}

ssize_t ZebFileV2::writev(const struct iovec* iov, int iovcnt) {
    if (m_readonly) LOG_ERROR_RETURN(EPERM, -1, "can not write RDONLY file");
    if (iovcnt < 0 || (iovcnt > 0 && !iov)) LOG_ERROR_RETURN(EINVAL, -1, "invalid iovec");
    if (m_flags & O_MULTI_PART) {
        // Taken before the first switch: concurrent writes get distinct numbers in call order.
        int32_t pn = ++m_part_number;
        return multi_upload_writev(iov, iovcnt, pn);
    }
    if (m_flags & O_APPEND) return append_writev(iov, iovcnt);
    return put_writev(iov, iovcnt);
}

ssize_t ZebFileV2::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec v = {const_cast<void*>(buf), count};
    return pwritev(&v, 1, offset);
}

ssize_t ZebFileV2::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    if (m_readonly) LOG_ERROR_RETURN(EPERM, -1, "can not write RDONLY file");
    if (!(m_flags & (O_MULTI_PART | O_APPEND)) && offset != 0) {
        LOG_ERROR_RETURN(EPERM, -1, "can not PutObject with non-zero offset ", int64_t(offset), ".");
    }
    int64_t size = m_size;
    if ((m_flags & O_APPEND) && offset != size) {
        LOG_ERROR_RETURN(EPERM, -1, "offset ", int64_t(offset), " and size ", uint64_t(size),
                         " aren't equal when doing AppendObject.");
    }
    if (iovcnt == 0 || (iovcnt == 1 && iov && iov[0].iov_len == 0)) return 0;
    return writev(iov, iovcnt);
}

int ZebFileV2::switch_to_multipart() {
    if (m_flags & O_MULTI_PART) return 0;
    if (m_size != 0 || (m_flags & O_APPEND)) {
        LOG_ERROR_RETURN(EPERM, -1, "request IOCTL_MULTI_PART not permitted with",
                         zelkor::NAMED{"m_size", uint64_t(m_size.load())}, "[m_flags=", m_flags, "]");
    }
    m_flags |= O_MULTI_PART;
    if (!m_upload_id.empty() && abort_multipart_upload() < 0) return -1;
    return initiate_multipart_upload();
}

}  // namespace FileSystem
