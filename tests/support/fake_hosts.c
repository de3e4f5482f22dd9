// A preload library for programs that must reach the fake object store unchanged (the Python
// module under pytest, scripts/demo): the store is addressed by virtual host
// ("<bucket>.<endpoint>"), and such names resolve nowhere on a test machine, whose hosts file is
// not the tests' to edit. Loaded with LD_PRELOAD, it answers getaddrinfo for every name that ends
// in one of the suffixes listed in ZK_FAKE_HOSTS (comma-separated, for example ".zebs.example")
// with 127.0.0.1, and hands every other name to the C library unchanged. Names that end in one of
// the suffixes listed in ZK_FAKE_NO_HOSTS have no address (EAI_NONAME) without any query leaving
// the machine: a failed lookup, as a mistyped endpoint or a DNS outage gives. Tests only.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int ends_with_listed_suffix(const char* node, const char* variable) {
    const char* list = getenv(variable);
    if (!list) return 0;
    size_t n = strlen(node);
    while (*list) {
        const char* end = strchr(list, ',');
        size_t len = end ? (size_t)(end - list) : strlen(list);
        if (len > 0 && n > len && strncasecmp(node + n - len, list, len) == 0) return 1;
        if (!end) break;
        list = end + 1;
    }
    return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static getaddrinfo_fn real;
    if (!real) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (!real) return EAI_SYSTEM;
    if (node && ends_with_listed_suffix(node, "ZK_FAKE_NO_HOSTS")) return EAI_NONAME;
    if (node && ends_with_listed_suffix(node, "ZK_FAKE_HOSTS")) return real("127.0.0.1", service, hints, res);
    return real(node, service, hints, res);
}
