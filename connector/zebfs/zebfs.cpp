#include "connector/zebfs/zebfs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connector/auth/authorization.h"
#include "connector/auth/http-tls-client.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"
#include "runtime/net/socket.h"

#ifndef ZK_ZEB_DOMAIN_SUFFIX
#error "ZK_ZEB_DOMAIN_SUFFIX (the service's public domain suffix) must be defined by the build"
#endif

namespace {

constexpr std::string_view DOMAIN_SUFFIX = ZK_ZEB_DOMAIN_SUFFIX;
static_assert(DOMAIN_SUFFIX.size() == 13 && DOMAIN_SUFFIX[0] == '.',
              "the public domain suffix is 13 bytes beginning with '.'");

constexpr std::string_view REGION_PREFIX = "zeb-";
constexpr std::string_view INTERNAL = "-internal";
constexpr uint32_t STATFS_MAGIC = 0xe32df01a;
constexpr uint64_t STATVFS_BLOCKS = 0x180000000000ULL;

// The endpoint without "https://" (when longer than 7 bytes) or "http://".
std::string_view endpoint_view(std::string_view e) {
    if (e.size() > 7 && e.substr(0, 8) == "https://") return e.substr(8);
    if (e.substr(0, 7) == "http://") return e.substr(7);
    return e;
}

// HTTP_SOURCE_IP: comma-separated addresses; empty items skipped; text that is no address
// becomes the undefined address and stays in the list.
std::vector<zelkor::net::IPAddr> source_ips_from_env() {
    const char* env = getenv("HTTP_SOURCE_IP");
    std::string_view text = env ? env : "";
    LOG_INFO("[env_src_ips=", text, "]");
    std::vector<zelkor::net::IPAddr> out;
    size_t pos = 0;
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

EndpointForm endpoint_form(std::string_view endpoint) {
    EndpointForm form;
    std::string_view view = endpoint_view(endpoint);
    if (!view.empty() && view.back() == '/') {
        view.remove_suffix(1);
        endpoint.remove_suffix(1);
    }
    form.base = endpoint;
    size_t odd = view.find_first_of("/\\?#@");
    if (odd != std::string_view::npos) {
        switch (view[odd]) {
            case '?': form.fault = "a query"; break;
            case '#': form.fault = "a fragment"; break;
            case '@': form.fault = "user information"; break;
            default: form.fault = "a path"; break;
        }
        return form;
    }
    if (!view.empty() && view[0] == '[') {
        form.ip_literal = true;
        return form;
    }
    size_t colon = view.find(':');
    if (colon != std::string_view::npos && view.find(':', colon + 1) != std::string_view::npos) {
        // Colons beyond the port's: an IPv6 address without its brackets, or no host at all.
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(view).c_str(), &a6) == 1) {
            form.ip_literal = true;
        } else {
            form.fault = "a host that is neither a name nor an address";
        }
        return form;
    }
    if (colon == 0 || view.empty()) {
        form.fault = "no host";
        return form;
    }
    // inet_aton reads every form the system resolver takes for an IPv4 address ("127.1", say).
    in_addr a4;
    form.ip_literal = inet_aton(std::string(view.substr(0, colon)).c_str(), &a4) != 0;
    return form;
}

int infer_region(std::string_view view, std::string& region) {
    size_t dot = view.find('.');
    bool ok = view.size() > DOMAIN_SUFFIX.size() && view.substr(view.size() - DOMAIN_SUFFIX.size()) == DOMAIN_SUFFIX &&
              dot != 0 && view.substr(0, REGION_PREFIX.size()) == REGION_PREFIX;
    if (ok) {
        size_t n = dot - REGION_PREFIX.size();
        if (n > 8 && view.substr(dot - INTERNAL.size(), INTERNAL.size()) == INTERNAL) n -= INTERNAL.size();
        if (n != 0) {
            region.assign(view.substr(REGION_PREFIX.size(), n));
            return 0;
        }
    }
    LOG_ERROR_RETURN(EINVAL, -1, "invalid endpoint to infer region: ", view);
}

namespace FileSystem {

ZebFSV2::ZebFSV2(const char* ep, const char* bkt, CredentialProvider* p, ZebFSOptions o)
    : endpoint(ep ? ep : ""),
      bucket(bkt ? bkt : ""),
      provider(p),
      mirrors(std::move(o.mirrors)),
      add_self_mirror(o.add_self_mirror),
      mirror_reset_interval(o.mirror_reset_interval),
      timeout(o.timeout),
      create_on_open(o.create_on_open),
      region(std::move(o.region)) {
    reads.start = zelkor::now_us();
}

ZebFSV2::~ZebFSV2() {
    delete signer;
    delete client;
    LOG_INFO("destruct ZebFSV2 done");
}

int ZebFSV2::init() {
    EndpointForm form = endpoint_form(endpoint);
    if (form.fault) LOG_ERROR_RETURN(EINVAL, -1, "invalid endpoint, it carries ", form.fault, ": ", endpoint);
    endpoint.resize(form.base.size());
    std::string_view view = endpoint_view(endpoint);
    if (region.empty()) {
        if (infer_region(view, region) < 0) {
            LOG_ERROR_RETURN(ERR_INFER_REGION, -1, "could not infer region from endpoint: ", endpoint);
        }
        LOG_INFO("infer region from endpoint: ", endpoint, " -> ", region);
    }
    LOG_INFO("zeb region: ", region);

    for (ZebMirrorOption& m : mirrors) {
        if (!m.region.empty()) continue;
        if (infer_region(endpoint_view(m.endpoint), m.region) < 0) {
            LOG_ERROR_RETURN(ERR_INFER_REGION, -1, "could not infer region from mirror endpoint: ", m.endpoint);
        }
        LOG_INFO("infer region from mirror endpoint: ", m.endpoint, " -> ", m.region);
    }

    signer = new_authorization(provider, region);
    if (!signer) LOG_ERRNO_RETURN(-1, "failed to create the request signer for ", endpoint);

    std::vector<zelkor::net::IPAddr> ips = source_ips_from_env();
    client = new_http_tls_client();
    client->user_agent = "ZEBConnector";
    if (!ips.empty()) client->source_ips = std::move(ips);
    client->timeout = uint64_t(timeout);

    if (mirrors.empty() || add_self_mirror) {
        mirrors.push_back(ZebMirrorOption{endpoint, bucket, "", region, nullptr});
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

FileSystem::ZebFSV2* new_bucket_zebfs_v2(const char* endpoint, const char* bucket, CredentialProvider* provider,
                                         ZebFSOptions options) {
    auto* fs = new FileSystem::ZebFSV2(endpoint, bucket, provider, std::move(options));
    if (fs->init() < 0) {
        zelkor::ErrnoSaver saved;
        delete fs;
        return nullptr;
    }
    return fs;
}

FileSystem::ZebFSV2* new_zebfs_v2(const char* endpoint, CredentialProvider* provider, ZebFSOptions options) {
    return new_bucket_zebfs_v2(endpoint, "", provider, std::move(options));
}
