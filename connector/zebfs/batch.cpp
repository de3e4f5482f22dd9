// Batch get: many objects (or byte ranges of them) of one bucket with one POST, the framed reply
// streamed straight into the callers' buffers and files.
//
// Reply frames, one after the other in the body:
//   16-byte head: [1] 0x00, [2] 0x0F, [3] type (0xF1 meta, 0xF2 data, 0xF4 end), [8..11] payload
//   length (big-endian); the other bytes are not read. Then the payload, then a 4-byte checksum
//   that is read and not compared.
// A meta frame names the record (refId, from 1) the next data frame belongs to, with the status,
// size and checksum of that object; it overwrites only the values it carries. The end frame
// carries the request count, the success count and a status.
//
// Everything a peer announces is bounded before it is read: a meta payload must fit the frame
// buffer, an error body the data buffer, the end payload and its checksum the frame buffer, and a
// frame must name a record of this call. A stream that breaks these rules fails the batch with
// EBADMSG; records already served keep what they received. A record whose data does not match
// the size in force or the size its caller gave fails alone (EBADMSG), and the stream goes on; so
// does one whose meta frame announces a size other than its caller's. A size carried over from
// an earlier record is another object's: it never stands for this one where neither its caller
// nor its data tell.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/utf8.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::net::http::Operation;
using zelkor::net::http::OperationOnStack;
using zelkor::net::http::Request;

namespace FileSystem {

namespace {

constexpr size_t FRAME_BUFFER = 262144;   // frame heads, meta payloads, the end payload
constexpr size_t DATA_BUFFER = 1048576;   // error bodies and the pieces written to a file
constexpr size_t FRAME_HEAD = 16;
constexpr size_t CHECKSUM = 4;
constexpr size_t END_FIXED = 12;          // request count, success count, status
constexpr uint8_t FRAME_META = 0xF1;
constexpr uint8_t FRAME_DATA = 0xF2;
constexpr uint8_t FRAME_END = 0xF4;
constexpr uint64_t SLOW_SERVER_US = 1000000;
constexpr uint64_t SLOW_BODY_US = 10000000;
constexpr uint64_t AUDIT_THRESHOLD_US = 99999;
// How much of a request or error body a log line shows: a line holds about 4 KiB and drops a
// piece that does not fit whole.
constexpr size_t SHOWN = 2048;

// The two work buffers. They belong to the call and live in its stack frame when the calling
// coroutine's stack has room for them (see batch_read).
struct BatchBuffers {
    char frame[FRAME_BUFFER];
    char data[DATA_BUFFER];
};

// The meta values of the frame stream: a meta frame overwrites only what it carries.
struct Meta {
    int32_t status = 0;
    int32_t ref_id = 0;
    uint64_t object_size = 0;
    uint64_t crc = 0;
};

// The end frame's values; 0 until it arrives.
struct EndFrame {
    uint32_t request_cnt = 0;
    uint32_t success_cnt = 0;
    int32_t status = 0;
};

uint32_t be32(const char* p) {
    auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

// The leading decimal digits of `v`, 0 when it does not start with one; saturates instead of
// wrapping, so that a huge number never lands on a small valid one.
uint64_t leading_decimal(std::string_view v) {
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        uint64_t d = uint64_t(c - '0');
        if (n > (UINT64_MAX - d) / 10) return UINT64_MAX;
        n = n * 10 + d;
    }
    return n;
}

int32_t to_int32(uint64_t v) { return v > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(v); }

// Reads exactly n body bytes unless the body ends or fails first: the count read.
ssize_t read_full(Operation& op, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = op.resp.read(buf + got, n - got);
        if (r < 0) return got > 0 ? ssize_t(got) : -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// A short read's errno: the read's own, or EIO when the body simply ended.
int short_read_errno(ssize_t r) {
    int e = zelkor::get_errno();
    if (r >= 0 || e == 0) e = EIO;
    zelkor::set_errno(e);
    return e;
}

// The record's result for a failed object, by its status.
int64_t failed_result(int32_t status) {
    if (status == 400) return -EINVAL;
    if (status == 401 || status == 403 || status == 404) return -ENOENT;
    if (status >= 500 && status <= 599) return -EIO;
    return status > 0 ? -int64_t(status) : -1;
}

// Reads "name: value" lines of a meta payload into the out values; other names change nothing,
// and a value without leading digits reads as 0. 0.
int parse_meta(size_t length, const char* payload, int32_t* status, int32_t* ref_id, uint64_t* object_size,
               uint64_t* crc, bool* size_seen) {
    std::string_view rest(payload, length);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos) break;
        std::string_view name = rest.substr(0, colon);
        size_t vstart = std::min(colon + 2, rest.size());
        size_t nl = rest.find('\n', vstart);
        std::string_view value = rest.substr(vstart, nl == std::string_view::npos ? std::string_view::npos : nl - vstart);
        LOG_DEBUG(zelkor::PEER{name}, ": ", zelkor::PEER{value});
        uint64_t v = leading_decimal(value);
        if (name == "x-zeb-response-code") *status = to_int32(v);
        else if (name == "x-zeb-batchGet-refId") *ref_id = to_int32(v);
        else if (name == "x-zeb-object-size") *object_size = v, *size_seen = true;
        else if (name == "x-zeb-hash-crc64ecma") *crc = v;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}

int batch_body_writer(void* ctx, Request* req) {
    auto* body = static_cast<const std::string*>(ctx);
    ssize_t n = req->write(body->data(), body->size());
    if (n < 0 || size_t(n) != body->size()) {
        int e = zelkor::get_errno();
        if (n >= 0 || e == 0) e = EIO;
        LOG_ERROR("failed to write body ", ERRNO(e));
        zelkor::set_errno(e);
        return -1;
    }
    return 0;
}

// The request body: one Object per record, RefIds from 1. Keys are XML-escaped: a key holding
// "<" or "&" must name that key, not add elements of its own to the request, and a CR must stay a
// CR (a parser reads a bare one as LF, which names another key). Records whose `skipped` flag is
// set are left out, their RefIds unused.
std::string batch_body(const BatchReadRequest* requests, int32_t count, const std::vector<uint8_t>& skipped) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetObjectsRequest>";
    char num[96];
    for (int32_t i = 0; i < count; i++) {
        const BatchReadRequest& r = requests[i];
        if (skipped[size_t(i)]) continue;
        body.append("<Object><ObjectName>");
        append_xml_text(body, r.key);
        body.append("</ObjectName>");
        if (r.count != 0) {
            snprintf(num, sizeof(num), "<Range>bytes=%" PRId64 "-%" PRId64 "</Range>", r.offset,
                     int64_t(uint64_t(r.offset) + uint64_t(r.count) - 1));
            body.append(num);
        }
        snprintf(num, sizeof(num), "<RefId>%" PRId32 "</RefId></Object>", i + 1);
        body.append(num);
    }
    body.append("</GetObjectsRequest>");
    return body;
}

// One call's state and its frame loop.
class BatchCall {
public:
    // What became of a record in this call.
    enum : uint8_t { ASKED = 0, NOT_ASKED = 1, SERVED = 2 };

    BatchCall(BatchReadRequest* requests, int32_t count, BatchBuffers* bufs)
        : requests_(requests), count_(count), bufs_(bufs), state_(size_t(std::max(count, 0)), ASKED) {}

    // Records whose key the request cannot carry fail alone, before anything is sent. Their
    // flags, for the request body.
    const std::vector<uint8_t>& refuse_uncarried_keys() {
        for (int32_t i = 0; i < count_; i++) {
            BatchReadRequest& r = requests_[i];
            if (batch_can_carry(r.key)) continue;
            LOG_ERROR("batch get: a key holds a control byte or is not UTF-8, which a request cannot carry ",
                      "[id=", i + 1, "][key=", zelkor::PEER{r.key}, "] ", ERRNO(EINVAL));
            r.res = -EINVAL;
            state_[size_t(i)] = NOT_ASKED;
        }
        return state_;
    }

    // After the end frame: a record asked for that no data frame served is a failure, never the
    // empty success its untouched result would read as.
    void fail_unserved() {
        for (int32_t i = 0; i < count_; i++) {
            if (state_[size_t(i)] != ASKED) continue;
            BatchReadRequest& r = requests_[i];
            LOG_ERROR("batch get: the reply did not serve a record ", "[id=", i + 1, "][key=", zelkor::PEER{r.key},
                      "][request_id=", zelkor::PEER{request_id}, "] ", ERRNO(EIO));
            r.res = -EIO;
        }
    }

    // The frame stream of a 2xx reply. 0 after the end frame; -1 with errno.
    int run(Operation& op) {
        for (;;) {
            ssize_t r = read_full(op, bufs_->frame, FRAME_HEAD);
            if (r != ssize_t(FRAME_HEAD)) {
                int e = short_read_errno(r);
                LOG_ERROR_RETURN(e, -1, "error read frame ", ERRNO(e));
            }
            const char* h = bufs_->frame;
            uint8_t type = uint8_t(h[3]);
            if (h[1] != 0x00 || h[2] != 0x0F || (type != FRAME_META && type != FRAME_DATA && type != FRAME_END)) {
                LOG_ERROR_RETURN(EIO, -1, "error parsing frame");
            }
            uint32_t length = be32(h + 8);
            if (type == FRAME_END) return end_frame(op, length);
            int rc = type == FRAME_META ? meta_frame(op, length) : data_frame(op, length);
            if (rc < 0) return -1;
            r = read_full(op, bufs_->frame, CHECKSUM);
            if (r != ssize_t(CHECKSUM)) {
                int e = short_read_errno(r);
                LOG_ERROR_RETURN(e, -1, "error read payload checksum ", ERRNO(e));
            }
        }
    }

    uint64_t total_read = 0;  // bytes delivered into the records
    EndFrame end;
    std::string request_id;   // of the reply, for the log lines

private:
    // The record the current refId names, or null (and EBADMSG) when it names none of this call.
    BatchReadRequest* current_record(const char* frame) {
        if (meta_.ref_id < 1 || meta_.ref_id > count_) {
            LOG_ERROR_RETURN(EBADMSG, nullptr, frame, " frame names no record of the batch ",
                             "[refId=", meta_.ref_id, "][count=", count_, "]");
        }
        return &requests_[meta_.ref_id - 1];
    }

    int meta_frame(Operation& op, uint32_t length) {
        if (length > FRAME_BUFFER) {
            LOG_ERROR_RETURN(EBADMSG, -1, "meta frame too large ", "[length=", length, "]");
        }
        ssize_t r = read_full(op, bufs_->frame, length);
        if (r != ssize_t(length)) {
            int e = short_read_errno(r);
            LOG_ERROR_RETURN(e, -1, "error read meta ", ERRNO(e));
        }
        size_announced_ = false;
        parse_meta(length, bufs_->frame, &meta_.status, &meta_.ref_id, &meta_.object_size, &meta_.crc,
                   &size_announced_);
        size_in_force_ = size_in_force_ || size_announced_;
        BatchReadRequest* rec = current_record("meta");
        if (!rec) return -1;
        if (state_[size_t(meta_.ref_id - 1)] != ASKED) {
            LOG_ERROR_RETURN(EBADMSG, -1, "meta frame for a record already served or never asked ",
                             "[refId=", meta_.ref_id, "]");
        }
        rec->res = 0;
        return 0;
    }

    int data_frame(Operation& op, uint32_t length) {
        BatchReadRequest* rec = current_record("data");
        if (!rec) return -1;
        // A second data frame would overwrite (or append to) what the record already holds.
        if (state_[size_t(meta_.ref_id - 1)] != ASKED) {
            LOG_ERROR_RETURN(EBADMSG, -1, "data frame for a record already served or never asked ",
                             "[refId=", meta_.ref_id, "]");
        }
        state_[size_t(meta_.ref_id - 1)] = SERVED;
        if (meta_.status < 200 || meta_.status > 299) return failed_object(op, rec, length);
        if (rec->count < int64_t(length)) {
            LOG_ERROR_RETURN(EIO, -1, "return length ", length, " exceed request count ", rec->count);
        }
        // The bytes must be what a read of an object of the size the caller expects yields, and
        // the size announced for this record must be that size: a range filled to its count fits
        // any size, so only the two sizes side by side show a wrong one. Without the caller's
        // size, the size in force (announced for this record or carried over from an earlier one)
        // takes its place. A record that fails a check fails alone; its bytes are read past,
        // never delivered.
        const int64_t caller_size = rec->size;
        const char* what = "data frame length";
        const char* against = nullptr;
        uint64_t size = 0;
        if (caller_size > 0) {
            if (size_announced_ && meta_.object_size != uint64_t(caller_size)) {
                what = "object size announced", against = "the object size the caller gave";
                size = uint64_t(caller_size);
            } else if (length != expected_length(*rec, uint64_t(caller_size))) {
                against = "the object size the caller gave", size = uint64_t(caller_size);
            }
        } else if (size_in_force_ && length != expected_length(*rec, meta_.object_size)) {
            against = "the object size in force", size = meta_.object_size;
        }
        if (against) {
            LOG_ERROR("batch get: ", what, " does not match ", against, " [id=", meta_.ref_id, "][key=",
                      zelkor::PEER{rec->key}, "][length=", length, "][announced=", size_announced_ ? meta_.object_size : 0,
                      "][size=", size, "][offset=", rec->offset, "][count=", rec->count, "][request_id=",
                      zelkor::PEER{request_id}, "] ", ERRNO(EBADMSG));
            if (skip_payload(op, length) < 0) return -1;
            rec->res = -EBADMSG;
            return 0;
        }
        const uint64_t end = uint64_t(std::max<int64_t>(rec->offset, 0)) + length;
        if (rec->buffer) {
            ssize_t r = read_full(op, rec->buffer, length);
            if (r != ssize_t(length)) {
                int e = short_read_errno(r);
                LOG_ERROR_RETURN(e, -1, "error read data ", "[id=", meta_.ref_id, "][key=", zelkor::PEER{rec->key}, "][rc=", r,
                                 "][length=", length, "] ", ERRNO(e));
            }
        } else {
            auto* file = dynamic_cast<zelkor::fs::IFile*>(rec->target);
            if (!file) LOG_ERROR_RETURN(EIO, -1, "no place to write data ", ERRNO(EIO));
            if (read_pieces(op, length, [&](size_t piece) { return write_piece(file, rec, piece); }) < 0) return -1;
        }
        rec->res = int64_t(length);
        rec->size = object_size_of(*rec, caller_size, length, end);
        rec->crc64ecma = meta_.crc;
        total_read += length;
        return 0;
    }

    // The size a served record reports: the caller's (the data and any size announced for the
    // record matched it), else the size announced for the record, else what the data shows: a
    // whole object, or a range that ended short of its count, ends with the data (`end`: the
    // offset after its last byte). A range filled to its count tells no size: -1, also when a
    // size carried over from an earlier record is in force, which says nothing of this object.
    int64_t object_size_of(const BatchReadRequest& rec, int64_t caller_size, uint64_t length, uint64_t end) const {
        if (caller_size > 0) return caller_size;
        if (size_announced_) return int64_t(meta_.object_size);
        if (rec.count == 0) return int64_t(length);
        return length < uint64_t(rec.count) ? int64_t(end) : -1;
    }

    // Reads `left` payload bytes through the data buffer, handing each piece to `each` (which
    // returns -1 to stop). 0, or -1 with errno.
    template <typename Each>
    int read_pieces(Operation& op, uint64_t left, Each&& each) {
        while (left > 0) {
            size_t piece = size_t(std::min<uint64_t>(left, DATA_BUFFER));
            ssize_t r = read_full(op, bufs_->data, piece);
            if (r != ssize_t(piece)) {
                int e = short_read_errno(r);
                LOG_ERROR_RETURN(e, -1, "error read data ", ERRNO(e));
            }
            if (each(piece) < 0) return -1;
            left -= piece;
        }
        return 0;
    }

    // Reads past a payload that is not to be delivered.
    int skip_payload(Operation& op, uint64_t left) {
        return read_pieces(op, left, [](size_t) { return 0; });
    }

    // The bytes a whole or ranged read of an object of `size` bytes yields.
    static uint64_t expected_length(const BatchReadRequest& rec, uint64_t size) {
        if (rec.count == 0) return size;
        uint64_t first = uint64_t(std::max<int64_t>(rec.offset, 0));
        return first >= size ? 0 : std::min(uint64_t(rec.count), size - first);
    }

    // One piece of the data buffer into the record's file at its offset, which advances by what
    // is written; a short write is continued.
    int write_piece(zelkor::fs::IFile* file, BatchReadRequest* rec, size_t piece) {
        size_t done = 0;
        while (done < piece) {
            ssize_t w = file->pwrite(bufs_->data + done, piece - done, off_t(rec->offset));
            if (w <= 0) {
                int e = zelkor::get_errno();
                if (w == 0 || e == 0) e = EIO;
                LOG_ERROR_RETURN(e, -1, "error write file ", ERRNO(e));
            }
            done += size_t(w);
            rec->offset += w;
        }
        return 0;
    }

    int failed_object(Operation& op, BatchReadRequest* rec, uint32_t length) {
        if (length > DATA_BUFFER) {
            LOG_ERROR_RETURN(EBADMSG, -1, "error body too large ", "[id=", meta_.ref_id, "][length=", length, "]");
        }
        ssize_t r = read_full(op, bufs_->data, length);
        if (r != ssize_t(length)) {
            int e = short_read_errno(r);
            LOG_ERROR_RETURN(e, -1, "error read data ", ERRNO(e));
        }
        if (meta_.status == 416 && rec->offset == 0 && rec->count > 0 && rec->size <= 0 &&
            !(size_announced_ && meta_.object_size > 0)) {
            // A range from the first byte is refused only for an empty object: callers that do
            // not know the size ask for a bounded range, and an empty object has zero bytes to
            // give, as a read of it does. A record whose caller or own meta frame says it holds
            // bytes keeps its failure.
            rec->res = 0;
            rec->size = 0;
            rec->crc64ecma = 0;
            return 0;
        }
        std::string_view body(bufs_->data, std::min<size_t>(length, SHOWN));
        LOG_ERROR("skip failed request, key: ", zelkor::PEER{rec->key}, ", size: ", meta_.object_size, ", code: ",
                  meta_.status, ", body: ", zelkor::PEER{body}, ", request id: ", zelkor::PEER{request_id});
        rec->res = failed_result(meta_.status);
        return 0;
    }

    int end_frame(Operation& op, uint32_t length) {
        // The payload and its checksum go into the frame buffer, read as exactly that many bytes
        // however they arrive; whatever follows is not read.
        if (length < END_FIXED || uint64_t(length) + CHECKSUM > FRAME_BUFFER) {
            LOG_ERROR_RETURN(EBADMSG, -1, "malformed end frame ", "[length=", length, "]");
        }
        ssize_t r = read_full(op, bufs_->frame, length + CHECKSUM);
        if (r != ssize_t(length + CHECKSUM)) {
            int e = short_read_errno(r);
            LOG_ERROR_RETURN(e, -1, "error read end frame payload ", ERRNO(e));
        }
        const char* p = bufs_->frame;
        end.request_cnt = be32(p);
        end.success_cnt = be32(p + 4);
        end.status = int32_t(be32(p + 8));
        std::string_view msg(p + END_FIXED, length - END_FIXED);
        LOG_DEBUG("[rc=", r, "][length=", length, "][request_cnt=", end.request_cnt, "][success_cnt=",
                  end.success_cnt, "][status=", end.status, "][error_msg=", zelkor::PEER{msg.substr(0, SHOWN)}, "]");
        return 0;
    }

    BatchReadRequest* requests_;
    int32_t count_;
    BatchBuffers* bufs_;
    std::vector<uint8_t> state_;  // per record: ASKED, NOT_ASKED or SERVED
    Meta meta_;
    bool size_in_force_ = false;   // whether a meta frame of this reply announced an object size
    bool size_announced_ = false;  // whether the latest meta frame (the current record's) did
};

void log_headers(const Operation& op, int level_error) {
    for (auto it = op.resp.headers.begin(); it != op.resp.headers.end(); ++it) {
        if (level_error) LOG_ERROR(zelkor::PEER{it.key()}, ":", zelkor::PEER{it.value()});
        else LOG_INFO("  ", zelkor::PEER{it.key()}, ":", zelkor::PEER{it.value()});
    }
}

// Bytes left on the calling coroutine's stack below this frame; all ones when unknown.
uint64_t stack_room() {
    zelkor::thread* th = zelkor::CURRENT();
    char here;
    if (!th || !th->stack_bottom) return ~uint64_t(0);
    auto sp = reinterpret_cast<uintptr_t>(&here);
    auto bottom = reinterpret_cast<uintptr_t>(th->stack_bottom);
    return sp > bottom ? sp - bottom : 0;
}

// What the work buffers leave for the calls below them (HTTP client, TLS, logging).
constexpr uint64_t STACK_MARGIN = 512 * 1024;

int32_t run_batch(ZebFSV2* fs, BatchReadRequest* requests, int32_t count, std::string_view bucket,
                  BatchBuffers* bufs) {
    BatchCall call(requests, count, bufs);
    const std::vector<uint8_t>& refused = call.refuse_uncarried_keys();
    // Every record already failed: there is nothing to ask for, and their results stand.
    if (count > 0 && std::find(refused.begin(), refused.end(), BatchCall::ASKED) == refused.end()) return 0;
    std::string body = batch_body(requests, count, refused);
    LOG_DEBUG("[body=", std::string_view(body).substr(0, SHOWN), "]");
    ZebUrl url(fs->endpoint, bucket, "/");
    if (!url.valid()) return -1;
    QueryMap q;
    q.emplace("x-zeb-batchGet", "");
    UrlText target = make_request_url(url, &q);
    LOG_DEBUG("[url=", target.view(), "]");
    char length[32];
    snprintf(length, sizeof(length), "%lu", static_cast<unsigned long>(body.size()));

    uint64_t start = read_clock_us();
    uint64_t server_us = 0, body_us = 0;
    int32_t ret = -1;
    int err = 0;
    bool exchanged = false;
    for (int attempt = 0; attempt < 2 && !exchanged; attempt++) {
        // A new Operation each time, signed anew: the first attempt's signature may be what the
        // service refused (stale credentials, a date gone out of its window).
        OperationOnStack<> op(fs->client, zelkor::net::http::VERB_POST, target.view());
        op.body_writer = zelkor::Delegate<int, Request*>(&body, &batch_body_writer);
        int rc = sign_request(op.req, url, fs->signer, &q, false, "");
        if (rc == 0) {
            op.req.headers.insert("Content-Length", length);
            rc = do_onstack_call(op);
        }
        if (rc < 0) {
            // The first failure is the cause (a host that does not resolve, a refused signature);
            // the attempt made anew only confirms it.
            if (err == 0) err = zelkor::get_errno();
            continue;
        }
        exchanged = true;
        uint64_t st = 0;
        std::string_view stv = op.resp.headers.find("x-zeb-server-time").value();
        if (zelkor::ExtStringView(stv).parse_decimal(&st) && stv.size() <= 15) server_us = st * 1000;
        if (server_us > SLOW_SERVER_US) {
            LOG_WARN("slow zeb server read ", "[server_time=", server_us, "]");
            log_headers(op, false);
        }
        call.request_id.assign(op.resp.headers.find("x-zeb-request-id").value());
        uint64_t body_start = read_clock_us();
        ret = call.run(op);
        if (ret < 0) err = zelkor::get_errno();
        if (ret == 0) call.fail_unserved();
        body_us = read_clock_us() - body_start;
        if (body_us > SLOW_BODY_US) {
            LOG_WARN("slow zeb body read ", "[body_time=", body_us, "]");
            log_headers(op, false);
        }
        if (ret < 0) {
            // Nothing more of this reply is read: the connection is dropped, never pooled with
            // the rest of a stream that went wrong.
            op.resp.abandon = true;
            LOG_ERROR("failed to batch get ", "[ret=", ret, "][request_id_str=", zelkor::PEER{call.request_id}, "]");
            log_headers(op, true);
            LOG_ERROR("[body=", zelkor::PEER{std::string_view(body).substr(0, SHOWN)}, "]");
            for (int32_t i = 0; i < count; i++) {
                const BatchReadRequest& r = requests[i];
                LOG_ERROR("request [id=", i + 1, "][key=", zelkor::PEER{r.key}, "][size=", r.size, "][offset=", r.offset,
                          "][count=", r.count, "][res=", r.res, "]");
            }
        }
    }

    uint64_t latency = read_clock_us() - start;
    if (latency > AUDIT_THRESHOLD_US) {
        LOG_AUDIT("zeb:batch_read [url=", target.view(), "][request_id=", zelkor::PEER{call.request_id}, "][request_cnt=",
                  call.end.request_cnt, "][success_cnt=", call.end.success_cnt, "][status=", call.end.status,
                  "][ret=", ret, "][total_read=", call.total_read, "][server_time=", server_us, "][body_time=", body_us,
                  "][latency=", latency, "]");
    }
    if (ret < 0) zelkor::set_errno(err);
    return ret;
}

// A frame of its own: the buffers take stack space only on this path.
__attribute__((noinline)) int32_t run_batch_on_stack(ZebFSV2* fs, BatchReadRequest* requests, int32_t count,
                                                     std::string_view bucket) {
    BatchBuffers bufs;
    return run_batch(fs, requests, count, bucket, &bufs);
}

}  // namespace

bool batch_can_carry(std::string_view key) {
    // The body declares UTF-8 and the store refuses a body that is not, taking every record of
    // the batch with it. XML 1.0 has no form, not even a character reference, for the control
    // characters other than tab, LF and CR, nor for U+FFFE and U+FFFF.
    return zelkor::decode_utf8(key, [](char32_t cp) {
        return !(cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') && cp != 0xFFFE && cp != 0xFFFF;
    });
}

int32_t ZebFSV2::batch_read(BatchReadRequest* requests, int32_t count, std::string_view bkt) {
    std::string_view b = bkt.empty() ? std::string_view(bucket) : bkt;
    if (b.empty()) LOG_ERROR_RETURN(EINVAL, -1, "bucket is not specified");
    if (count > 0 && !requests) LOG_ERROR_RETURN(EINVAL, -1, "no records for a batch of ", count);
    // The work buffers lie in this frame, as the call's own; a coroutine whose stack is too short
    // for them gets them from the heap instead of overrunning its guard page.
    if (stack_room() > sizeof(BatchBuffers) + STACK_MARGIN) return run_batch_on_stack(this, requests, count, b);
    std::unique_ptr<BatchBuffers> bufs(new (std::nothrow) BatchBuffers);
    if (!bufs) LOG_ERROR_RETURN(ENOMEM, -1, "no memory for the batch buffers");
    return run_batch(this, requests, count, b, bufs.get());
}

}  // namespace FileSystem
