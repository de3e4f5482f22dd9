#pragma once

// The wire of the multi-process listing: one RPC function through which the processes sharing a
// dataset ask process 0's list service for their next records, and the socket it listens on.
//
// Request payload (8 bytes): client_id (int32), count (int32), little-endian.
// Response payload: a record area of n bytes (records back to back, then one zero byte, so n >= 1)
// followed by a 24-byte trailer: count (int32; 0: the listing is over for this client), 4 bytes
// of padding, 8 bytes written 0 and never read, n (uint64).
// Record: key_len (uint32), key, size (int64: bytes, or minus errno for a failed object),
// label_len (uint32), label.
//
// Both decoders trust nothing: every length is checked against the bytes that are there before
// anything is read, so a malformed payload fails with EINVAL and one ERROR line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr uint64_t MP_NEXT_BATCH_FUNCTION = 0x0000000100006753ull;
constexpr size_t MP_REQUEST_BYTES = 8;
constexpr size_t MP_TRAILER_BYTES = 24;
// The most records one request may ask for; a larger count is served as this many. It bounds
// the reply a client can make the service build.
constexpr int32_t MP_MAX_BATCH_COUNT = 65536;

struct BatchObjectRecord {
    std::string key;
    int64_t size = 0;
    std::string label;
};

// The 8 request bytes.
std::string encode_next_batch_request(int32_t client_id, int32_t count);
// Reads a request: 0, or -1 EINVAL (ERROR line) when it is shorter than 8 bytes.
int decode_next_batch_request(const void* payload, size_t len, int32_t* client_id, int32_t* count);

// Appends one record to a record area under construction.
void append_batch_record(std::string* area, std::string_view key, int64_t size, std::string_view label);
// Ends a record area of `count` records: the zero byte and the trailer.
void finish_batch_response(std::string* area, int32_t count);
// Reads a response into `records` (cleared first): the number of records, or -1 EINVAL with the
// ERROR line "rpc data error" when the trailer, the area or any record does not fit the payload,
// the count is negative or above MP_MAX_BATCH_COUNT, or fewer records than the count are there.
int32_t decode_next_batch_response(const void* payload, size_t len, std::vector<BatchObjectRecord>* records);

// The socket of the listing of `uuid`: the run directory + uuid + ".sock". -1 EINVAL (ERROR line)
// when the uuid holds anything but [A-Za-z0-9._-], contains "..", or the path does not fit a
// Unix-domain address; nothing is touched on disk.
int mp_socket_path(std::string_view uuid, std::string* path);
// The directory the sockets live in, "/var/run/zeb-connector/" unless overridden. The override is
// for tests, set before any listing starts; it must end with "/".
const std::string& mp_run_dir();
void set_mp_run_dir_for_testing(const std::string& dir);
