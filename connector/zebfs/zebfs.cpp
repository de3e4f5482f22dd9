/*
 * Sets up and tears down an object-store file system and answers the calls that need no request to
 * the store. The factories converge on one that constructs the object, runs init and hands it out
 * only when init succeeded; the text forms parse the endpoint first. Construction merely stores
 * settings, while init does the work that can fail: it settles the signing regions, reads the
 * mirrors' endpoints, creates the signer and HTTP client, and completes the mirror list. Later
 * reads depend on that list and on the endpoint list kept parallel to it. Unsupported operations
 * fail with ENOSYS.
 */
#include "connector/zebfs/zebfs.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connector/auth/authorization.h"
#include "connector/auth/http-tls-client.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"
#include "runtime/net/http/url.h"
#include "runtime/net/socket.h"

#ifndef ZK_ZEB_DOMAIN_SUFFIX
#error "ZK_ZEB_DOMAIN_SUFFIX (the service's public domain suffix) must be defined by the build"
#endif

namespace {

constexpr std::string_view DOMAIN_SUFFIX = ZK_ZEB_DOMAIN_SUFFIX;
// The leading dot matters to infer_region: once a name is known to end in the suffix, its search
// for '.' must have found one, so the position arithmetic there never works on npos.
static_assert(DOMAIN_SUFFIX.size() == 13 && DOMAIN_SUFFIX[0] == '.',
              "the public domain suffix is 13 bytes beginning with '.'");

constexpr std::string_view REGION_PREFIX = "zeb-";
constexpr std::string_view INTERNAL = "-internal";
constexpr uint32_t STATFS_MAGIC = 0xe32df01a;
// Counted in 4096-byte blocks: 0x180000000000 is 3 * 2^43, and times 2^12 that gives 3 * 2^55
// bytes, or 96 PiB.
constexpr uint64_t STATVFS_BLOCKS = 0x180000000000ULL;

// HTTP_SOURCE_IP: comma-separated addresses; empty items skipped; text that is no address
// becomes the undefined address and stays in the list.
std::vector<zelkor::net::IPAddr> source_ips_from_env() {
    const char* env = getenv("HTTP_SOURCE_IP");
    std::string_view text = env ? env : "";
    LOG_INFO("[env_src_ips=", text, "]");
    std::vector<zelkor::net::IPAddr> out;
    size_t pos = 0;
    // The bound is inclusive so that empty text or a trailing comma gives one last empty item,
    // which is dropped. For "a,,b" (size 4) the passes start at 0, 2 and 3, yielding "a", nothing
    // and "b"; pos then becomes 5 and the loop ends.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string item(text.substr(pos, comma - pos));
        if (!item.empty()) out.emplace_back(item.c_str());
        pos = comma + 1;
    }
    return out;
}

}  // namespace

std::string_view zeb_domain_suffix() { return DOMAIN_SUFFIX; }

int infer_region(std::string_view view, std::string& region) {
    size_t dot = view.find('.');
    // The size test comes first because the suffix substr would otherwise start from an
    // underflowed position. The prefix test also ensures that the first dot lies at 4 or later,
    // which keeps the subtraction below from wrapping.
    bool ok = view.size() > DOMAIN_SUFFIX.size() && view.substr(view.size() - DOMAIN_SUFFIX.size()) == DOMAIN_SUFFIX &&
              dot != 0 && view.substr(0, REGION_PREFIX.size()) == REGION_PREFIX;
    if (ok) {
        size_t n = dot - REGION_PREFIX.size();
        // More than 8 characters means the 9-byte "-internal" fits wholly after the prefix. For
        // "zeb-east1-internal" plus the suffix, dot is 18 and n is 14, cut to 5, which leaves
        // "east1". A name with nothing left between prefix and suffix falls through to the error.
        if (n > 8 && view.substr(dot - INTERNAL.size(), INTERNAL.size()) == INTERNAL) n -= INTERNAL.size();
        if (n != 0) {
            region.assign(view.substr(REGION_PREFIX.size(), n));
            return 0;
        }
    }
    LOG_ERROR_RETURN(EINVAL, -1, "invalid endpoint to infer region: ", view);
}

namespace FileSystem {

ZebFSV2::ZebFSV2(ZebEndpoint ep, const char* bkt, CredentialProvider* p, ZebFSOptions o)
    : endpoint(std::move(ep)),
      bucket(bkt ? bkt : ""),
      provider(p),
      mirrors(std::move(o.mirrors)),
      add_self_mirror(o.add_self_mirror),
      mirror_reset_interval(o.mirror_reset_interval),
      timeout(o.timeout),
      create_on_open(o.create_on_open),
      region(std::move(o.region)) {
    // The counting window opens at construction; left at zero, it would seem to have begun long
    // before the first read.
    reads.start = zelkor::now_us();
}

// Also runs after an init that failed partway: both pointers start as null, and deleting null does
// nothing.
ZebFSV2::~ZebFSV2() {
    delete signer;
    delete client;
    LOG_INFO("destruct ZebFSV2 done");
}

// Must run once per object: a second run would overwrite the signer and client pointers without
// freeing them and could append the own endpoint again. On failure the members stay partly filled,
// and the factory destroys the object.
int ZebFSV2::init() {
    // Made from a ZebEndpoint that the parser refused, or never parsed: no URL could be built.
    if (endpoint.empty()) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid endpoint: no host, endpoint: ", zelkor::net::http::LOGGED_URL(endpoint.text));
    }
    if (region.empty()) {
        // ERR_INFER_REGION replaces the EINVAL that infer_region set, so a caller can tell a
        // missing region from a malformed endpoint.
        if (infer_region(endpoint.view(), region) < 0) {
            LOG_ERROR_RETURN(ERR_INFER_REGION, -1, "could not infer region from endpoint: ", endpoint.text);
        }
        LOG_INFO("infer region from endpoint: ", endpoint.text, " -> ", region);
    }
    LOG_INFO("zeb region: ", region);

    // Sized before the loop so that entry i always belongs to mirror i; a mirror without endpoint
    // text keeps the empty entry.
    mirror_endpoints.assign(mirrors.size(), ZebEndpoint());
    for (size_t i = 0; i < mirrors.size(); i++) {
        ZebMirrorOption& m = mirrors[i];
        // Each mirror's URLs come from its endpoint as read here, by the same rules as the own.
        if (!m.endpoint.empty()) {
            // The parser returns null on success and otherwise the text of the fault.
            if (const char* fault = parse_zeb_endpoint(m.endpoint, &mirror_endpoints[i])) {
                LOG_ERROR_RETURN(EINVAL, -1, "invalid mirror endpoint '", zelkor::net::http::LOGGED_URL(m.endpoint),
                                 "': ", fault);
            }
        }
        // Direct reads put it in front of the object's URL: one the URL reader refuses would
        // fail every read, or with a laxer reading have sent them where it does not name.
        if (!m.url_prefix.empty()) {
            zelkor::net::http::URL front;
            if (front.from_string(m.url_prefix) < 0) {
                LOG_ERROR_RETURN(EINVAL, -1, "invalid mirror url prefix '", zelkor::net::http::LOGGED_URL(m.url_prefix),
                                 "'");
            }
        }
        if (!m.region.empty()) continue;
        // A mirror with neither endpoint nor region has nothing to infer from and fails the whole
        // init, so one that reads through its own file system must be given a region.
        if (infer_region(mirror_endpoints[i].view(), m.region) < 0) {
            LOG_ERROR_RETURN(ERR_INFER_REGION, -1, "could not infer region from mirror endpoint: ", m.endpoint);
        }
        LOG_INFO("infer region from mirror endpoint: ", m.endpoint, " -> ", m.region);
    }

    // A signing server is asked within the same timeout as the store itself.
    signer = new_authorization(provider, region, {}, uint64_t(timeout));
    if (!signer) LOG_ERRNO_RETURN(-1, "failed to create the request signer for ", endpoint.text);

    std::vector<zelkor::net::IPAddr> ips = source_ips_from_env();
    client = new_http_tls_client();
    client->user_agent = "ZEBConnector";
    // Without configured addresses the client keeps its own default list.
    if (!ips.empty()) client->source_ips = std::move(ips);
    client->timeout = uint64_t(timeout);

    // Runs after the loop because the own endpoint is already parsed and its region settled. It
    // leaves at least one mirror in the list, and the two pushes keep both vectors aligned: with
    // two configured mirrors and add_self_mirror, the own endpoint gets index 2 in each.
    if (mirrors.empty() || add_self_mirror) {
        mirrors.push_back(ZebMirrorOption{endpoint.text, bucket, "", region, nullptr});
        mirror_endpoints.push_back(endpoint);
    }
    return 0;
}


zelkor::fs::IFile* ZebFSV2::creat(const char*, mode_t) {
    zelkor::set_errno(ENOSYS);
    return nullptr;
}


// Unsupported by an object store.
#define ZEBFS_ENOSYS(sig)       \
    int ZebFSV2::sig {          \
        zelkor::set_errno(ENOSYS); \
        return -1;              \
    }
// The commas between parameter types sit inside the signature's parentheses, so the preprocessor
// takes each signature as a single argument.
ZEBFS_ENOSYS(symlink(const char*, const char*))
ZEBFS_ENOSYS(link(const char*, const char*))
ZEBFS_ENOSYS(chmod(const char*, mode_t))
ZEBFS_ENOSYS(chown(const char*, uid_t, gid_t))
ZEBFS_ENOSYS(lchown(const char*, uid_t, gid_t))
ZEBFS_ENOSYS(truncate(const char*, off_t))
ZEBFS_ENOSYS(utime(const char*, const struct utimbuf*))
ZEBFS_ENOSYS(utimes(const char*, const struct timeval[2]))
ZEBFS_ENOSYS(lutimes(const char*, const struct timeval[2]))
ZEBFS_ENOSYS(mknod(const char*, mode_t, dev_t))
ZEBFS_ENOSYS(sync())
#undef ZEBFS_ENOSYS

ssize_t ZebFSV2::readlink(const char*, char*, size_t) {
    // Written out by hand because the macro above produces functions returning int, not ssize_t.
    zelkor::set_errno(ENOSYS);
    return -1;
}

int ZebFSV2::statfs(const char*, struct statfs* buf) {
    buf->f_type = STATFS_MAGIC;
    return 0;
}

int ZebFSV2::statvfs(const char*, struct statvfs* buf) {
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = 4096;
    buf->f_blocks = buf->f_bfree = buf->f_bavail = STATVFS_BLOCKS;
    buf->f_namemax = 255;
    return 0;
}

}  // namespace FileSystem

FileSystem::ZebFSV2* new_bucket_zebfs_v2(const ZebEndpoint& endpoint, const char* bucket, CredentialProvider* provider,
                                         ZebFSOptions options) {
    auto* fs = new FileSystem::ZebFSV2(endpoint, bucket, provider, std::move(options));
    if (fs->init() < 0) {
        // Restores init's errno when the scope ends, after the destructor, whose frees and log
        // line could change it.
        zelkor::ErrnoSaver saved;
        delete fs;
        return nullptr;
    }
    return fs;
}

FileSystem::ZebFSV2* new_zebfs_v2(const ZebEndpoint& endpoint, CredentialProvider* provider, ZebFSOptions options) {
    // The empty bucket name is what marks a file system whose paths carry their bucket.
    return new_bucket_zebfs_v2(endpoint, "", provider, std::move(options));
}

FileSystem::ZebFSV2* new_bucket_zebfs_v2(const char* endpoint, const char* bucket, CredentialProvider* provider,
                                         ZebFSOptions options) {
    ZebEndpoint parsed;
    // A null endpoint is treated as empty text, both for the parser and in the log line.
    if (const char* fault = parse_zeb_endpoint(endpoint ? endpoint : "", &parsed)) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid endpoint '", zelkor::net::http::LOGGED_URL(endpoint ? endpoint : ""),
                         "': ", fault);
    }
    return new_bucket_zebfs_v2(parsed, bucket, provider, std::move(options));
}

FileSystem::ZebFSV2* new_zebfs_v2(const char* endpoint, CredentialProvider* provider, ZebFSOptions options) {
    // The endpoint is still a const char* here, so this picks the overload that parses it first.
    return new_bucket_zebfs_v2(endpoint, "", provider, std::move(options));
}
