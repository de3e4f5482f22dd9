#pragma once

// Version-4 request signing for the object-storage service.
//
// Just before a request goes out, its signer adds to the request's header store the date
// ("x-zeb-date"), the payload hash ("x-zeb-content-sha256", always "UNSIGNED-PAYLOAD"), the
// security token when there is one ("x-zeb-security-token") and "Authorization", an HMAC-SHA256
// signature over a canonical form of the request with a key derived from the access key secret,
// the date, the region and the service name. Headers of those names that the store already holds
// keep their values.
//
// A signer may be confined to one bucket and one key prefix (set_filter); requests outside are
// refused with EPERM and nothing is added to their headers.
//
// A local signer takes no lock and blocks only while its credential provider reloads: one signer
// may be used by any number of coroutines on any number of OS threads at once. set_filter must
// not run while requests are being signed.

#include <cstdint>

#include "connector/auth/credential-provider.h"
#include "runtime/common/estring.h"
#include "runtime/common/object.h"

namespace zelkor::net::http {
class HeaderStore;
}

class IZEBAuthorization : public Object {
public:
    // Signs one request. The texts are read-only views:
    //   method  the HTTP method that is sent ("GET", "PUT", "HEAD", "POST", "DELETE");
    //   bucket  the bucket name;
    //   headers the request's own headers: all of them are read and the signing headers added;
    //   object  the key after "/" bucket "/" in the path, URL-escaped as it is sent; empty for
    //           bucket-level requests (listings, batch get, batch delete);
    //   host    the value signed for the "host" header (the host the request is addressed to);
    //   region  the signing region; empty selects the signer's own;
    //   query   the canonical query text, used byte for byte: parameters sorted by name, each
    //           name "=" value or the bare name, joined with "&"; empty when there is none;
    //   use_cache  meaningful only to a signing-server client.
    // 0 when the headers were added (also when a header was refused as a duplicate or did not
    // fit: the store logs that). -1 with EPERM, after an ERROR line, when the filter refuses the
    // request; -1 with ENOKEY, after an ERROR line, when the provider has no key id or secret
    // (nothing loaded yet): nothing is added to the headers then.
    virtual int authorization(zelkor::ExtStringView method, zelkor::ExtStringView bucket,
                              zelkor::net::http::HeaderStore& headers, zelkor::ExtStringView object,
                              zelkor::ExtStringView host, zelkor::ExtStringView region,
                              zelkor::ExtStringView query, bool use_cache) = 0;

    // The provider the signer was made with (not owned).
    virtual CredentialProvider* get_credential_provider() = 0;

    // Confines signing to `bucket` (empty: any bucket) and to keys beginning with `prefix` (one
    // leading "/" dropped; empty: any key). Under a prefix, a bucket-level request is signed
    // only when it is a listing (a GET whose query holds "list-type" and nothing but listing
    // parameters) whose every decoded "prefix" begins with the filter's prefix. A copy's
    // "x-zeb-copy-source" ("/" bucket "/" escaped key) must lie inside the filter as well, since
    // the copy reads it. Under any filter, a key or copy source with a "." or ".." component,
    // also when it appears only once escapes are decoded ("%2e%2e", "..%2f") or a "\" is read
    // as "/" ("..\x", "..%5Cx"), is refused: a service or front that removes dot segments would
    // read it outside. Replaces the previous filter. 0;
    // -1 when the signer cannot be confined (a signing-server client).
    virtual int set_filter(zelkor::ExtStringView bucket, zelkor::ExtStringView prefix) = 0;
};

// The bound of one exchange with a signing server when its maker names none: that of a store
// request (the dataset's default timeoutMs), since every store request waits on it first.
constexpr uint64_t DEFAULT_SIGNING_TIMEOUT_US = 10000000;

// A signer for `provider`, which must outlive it; `region` is used when a call passes none.
// The date text is taken from `wall_clock` (seconds since the epoch; null: time()).
//
// A provider with an authorization URL gets a signing-server client (authorization-client.h),
// which must be made and deleted on one vCPU and ends each exchange within `timeout_us`;
// otherwise a local signer, which needs no timeout. Owned by the caller. Null with errno and an
// ERROR line on failure.
IZEBAuthorization* new_authorization(CredentialProvider* provider, zelkor::ExtStringView region,
                                     WallClock wall_clock = {}, uint64_t timeout_us = DEFAULT_SIGNING_TIMEOUT_US);
