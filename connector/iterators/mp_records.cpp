// The multi-process listing's wire.

#include "connector/iterators/mp_records.h"

#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

namespace {

// put and get copy native bytes while the wire is little-endian, so a big-endian build has to stop
// here instead of exchanging swapped fields.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are copied as they lie in memory");

template <typename T>
void put(std::string* out, T v) {
    out->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

template <typename T>
T get(const uint8_t* p) {
    // Copied rather than cast because keys and labels have any length, so p may be unaligned:
    // after a 3-byte key the size field starts at offset 7 of its record.
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

int data_error() {
    LOG_ERROR_RETURN(EINVAL, -1, "rpc data error");
}

// Built on first use, so it is ready even for a caller that runs during static initialisation. No
// lock guards it, and a reference from mp_run_dir sees a later override.
std::string& run_dir_storage() {
    static std::string dir = "/var/run/zeb-connector/";
    return dir;
}

}  // namespace

std::string encode_next_batch_request(int32_t client_id, int32_t count) {
    std::string out;
    put(&out, client_id);
    put(&out, count);
    return out;
}

int decode_next_batch_request(const void* payload, size_t len, int32_t* client_id, int32_t* count) {
    if (len < MP_REQUEST_BYTES) {
        LOG_ERROR_RETURN(EINVAL, -1, "short next batch request ", "[len=", len, "]");
    }
    // The last 8 bytes are the request, as a sender with a longer header would lay them out.
    const auto* p = static_cast<const uint8_t*>(payload) + (len - MP_REQUEST_BYTES);
    *client_id = get<int32_t>(p);
    *count = get<int32_t>(p + 4);
    return 0;
}

void append_batch_record(std::string* area, std::string_view key, int64_t size, std::string_view label) {
    put(area, uint32_t(key.size()));
    area->append(key);
    put(area, size);
    put(area, uint32_t(label.size()));
    area->append(label);
}

void finish_batch_response(std::string* area, int32_t count) {
    area->push_back('\0');
    // Taken after the zero byte and before the trailer, so n counts the first but not the second.
    // One record with a 3-byte key and an empty label takes 4 + 3 + 8 + 4 = 19 bytes, giving n =
    // 20 and a 44-byte payload; an empty batch gives n = 1 and 25 bytes.
    const uint64_t n = area->size();
    put(area, count);
    put(area, uint32_t(0));  // padding
    put(area, uint64_t(0));  // the sender's address field: nobody reads it, so it shows nothing
    put(area, n);
}

int32_t decode_next_batch_response(const void* payload, size_t len, std::vector<BatchObjectRecord>* records) {
    // A failure inside the loop leaves the records decoded so far in here, so only the return
    // value tells whether the batch is whole.
    records->clear();
    if (len < MP_TRAILER_BYTES) return data_error();
    const auto* base = static_cast<const uint8_t*>(payload);
    const uint8_t* trailer = base + (len - MP_TRAILER_BYTES);
    const int32_t count = get<int32_t>(trailer);
    const uint64_t n = get<uint64_t>(trailer + 16);
    // The length check above keeps the subtraction from wrapping, and n >= 1 does the same for n -
    // 1 below. Bounding count also bounds the reserve.
    if (count < 0 || count > MP_MAX_BATCH_COUNT || n < 1 || n > len - MP_TRAILER_BYTES) return data_error();
    const uint8_t* p = base;
    uint64_t r = n - 1;  // the zero byte closes the area and belongs to no record
    records->reserve(size_t(count));
    for (int32_t i = 0; i < count; i++) {
        // 16 is the smallest record: key_len 4, size 8 and label_len 4, with key and label empty.
        if (r < 16) return data_error();
        const uint32_t key_len = get<uint32_t>(p);
        p += 4;
        r -= 4;
        // The 12 covers size and label_len, which are then read without another check. The sum is
        // 64-bit because a key_len of 0xFFFFFFFF would wrap to 11 in 32 bits and pass.
        if (uint64_t(key_len) + 12 > r) return data_error();
        BatchObjectRecord rec;
        rec.key.assign(reinterpret_cast<const char*>(p), key_len);
        p += key_len;
        rec.size = get<int64_t>(p);
        p += 8;
        r -= uint64_t(key_len) + 8;
        const uint32_t label_len = get<uint32_t>(p);
        p += 4;
        r -= 4;
        if (label_len > r) return data_error();
        rec.label.assign(reinterpret_cast<const char*>(p), label_len);
        p += label_len;
        r -= label_len;
        records->push_back(std::move(rec));
    }
    return count;
}

int mp_socket_path(std::string_view uuid, std::string* path) {
    for (char c : uuid) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) LOG_ERROR_RETURN(EINVAL, -1, "invalid dataset uuid for a socket name ", "[uuid=", zelkor::LOGGED_PATH(uuid), "]");
    }
    if (uuid.find("..") != std::string_view::npos) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid dataset uuid for a socket name ", "[uuid=", zelkor::LOGGED_PATH(uuid), "]");
    }
    // With the default 23-byte directory, the 5-byte suffix and Linux's 108-byte sun_path, a uuid
    // may have up to 79 characters. The caller's path is assigned only once every check has
    // passed.
    std::string p = mp_run_dir();
    p.append(uuid);
    p.append(".sock");
    // The kernel needs the path and its terminating zero inside sun_path.
    if (p.size() + 1 > sizeof(sockaddr_un::sun_path)) {
        LOG_ERROR_RETURN(EINVAL, -1, "socket path too long ", "[path=", p, "]");
    }
    *path = std::move(p);
    return 0;
}

const std::string& mp_run_dir() { return run_dir_storage(); }

void set_mp_run_dir_for_testing(const std::string& dir) { run_dir_storage() = dir; }
