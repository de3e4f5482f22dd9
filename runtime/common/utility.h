#pragma once

#include <string_view>

// Small process services: version comparison for kernel feature gates, and a stack trace in the
// log.

namespace zelkor {

// Compares two dotted version strings component by component. Runs of dots count as one
// separator and leading dots are skipped. Components of different lengths compare by length
// (the longer is newer), equal lengths byte by byte, so digit strings without leading zeros
// compare numerically ("4.9" < "4.15"). When one string runs out of components the longer string
// is the newer ("4.15.1" > "4.15").
// Returns 0 with `result` negative, zero or positive as `a` is older than, equal to or newer
// than `b`; -1 with EINVAL when a compared component does not start with a decimal digit.
int version_compare(std::string_view a, std::string_view b, int& result);

// The running kernel's release (up to its first '-', so "6.18.44-fc-x" reads as 6.18.44)
// compared with `version` as version_compare does, the kernel as `a`. -1 with errno and an
// ERROR line when the release cannot be read or compared.
int kernel_version_compare(std::string_view version, int& result);

// Logs up to 16 frames of the calling thread's stack, innermost first, one DEBUG line each.
void print_stacktrace();

}  // namespace zelkor
