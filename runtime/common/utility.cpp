/*
 * Orders dotted version strings, applies that order to the release reported by uname, and dumps
 * call stacks to the log. The kernel check adds only the trimming of the release and the error
 * lines; a failed comparison's errno still reaches its caller, because log statements restore
 * errno.
 */
#include "runtime/common/utility.h"

#include <execinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

namespace zelkor {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Saturates instead of casting, since a narrowed length difference could change sign and reverse
// the order.
int clamp_to_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}
}  // namespace

int version_compare(std::string_view a, std::string_view b, int& result) {
    const char* pa = a.data();
    const char* ea = pa + a.size();
    const char* pb = b.data();
    const char* eb = pb + b.size();
    for (;;) {
        while (pa < ea && *pa == '.') pa++;
        while (pb < eb && *pb == '.') pb++;
        // Reached only while all earlier components were equal. The whole strings' sizes decide,
        // so "4.15.1" against "4.15" gives 6 - 4 = 2, and two identical strings give 0.
        if (pa == ea || pb == eb) {
            result = clamp_to_int((long long)a.size() - (long long)b.size());
            return 0;
        }
        if (!is_digit(*pa) || !is_digit(*pb)) {
            set_errno(EINVAL);
            return -1;
        }
        const char* ca = pa;
        const char* cb = pb;
        while (pa < ea && *pa != '.') pa++;
        while (pb < eb && *pb != '.') pb++;
        long long la = pa - ca;
        long long lb = pb - cb;
        // For "4.9" against "4.15" the second components have lengths 1 and 2, so the result is -1
        // without looking at the digits.
        if (la != lb) {
            result = clamp_to_int(la - lb);
            return 0;
        }
        // Both components are exactly la bytes long here, so the bounded compare stays inside
        // views that need no terminating NUL.
        int c = strncmp(ca, cb, size_t(la));
        if (c != 0) {
            result = c;
            return 0;
        }
    }
}

int kernel_version_compare(std::string_view version, int& result) {
    struct utsname u;
    if (::uname(&u) < 0) {
        LOG_ERROR("Unable to detect kernel version, uname failed ", ERRNO());
        return -1;
    }
    std::string_view release(u.release);
    size_t dash = release.find('-');
    if (dash != std::string_view::npos) release = release.substr(0, dash);
    if (version_compare(release, version, result) < 0) {
        LOG_ERROR("Unable to detect kernel version, ", static_cast<const char*>(u.release), ' ', ERRNO());
        return -1;
    }
    return 0;
}

void print_stacktrace() {
    void* frames[16];
    int n = ::backtrace(frames, 16);
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; i++) {
        if (symbols) LOG_DEBUG(static_cast<const char*>(symbols[i]));
        else LOG_DEBUG(frames[i]);  // no memory for the names: the addresses still help
    }
    // backtrace_symbols returns the array and its strings as one allocation, so a single free
    // releases them all, and a null result is harmless.
    free(symbols);
}

}  // namespace zelkor
