#pragma once

// The processors a benchmark runs on, as one line near the start of every benchmark program:
//   processors: 4 usable of 8 (AMD EPYC 7B13), affinity 4-7
// the processors this process may run on (its affinity mask), the machine's online processors,
// the model name(s) of the usable ones from /proc/cpuinfo, and the mask as ranges. A figure
// depends on all of these, so a reader can tell what to expect on a machine of their own. The
// Python benchmarks print the same line through bench/processors.py; keep the two in step.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zkbench {

// The processor numbers this process may run on, ascending; empty when the mask cannot be read.
inline std::vector<int> usable_processors() {
    std::vector<int> cpus;
    // The mask may be larger than cpu_set_t on big machines: grow until the kernel takes it.
    for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return cpus;
        const size_t bytes = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(0, bytes, set) == 0) {
            for (int c = 0; c < n; c++) {
                if (CPU_ISSET_S(c, bytes, set)) cpus.push_back(c);
            }
            CPU_FREE(set);
            return cpus;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return cpus;
    }
    return cpus;
}

// "0-3,6": ascending numbers as ranges.
inline std::string processor_ranges(const std::vector<int>& cpus) {
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) j++;
        if (!out.empty()) out += ",";
        out += std::to_string(cpus[i]);
        if (j > i) out += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

// The distinct model names of `cpus` in /proc/cpuinfo, in processor order, joined by " + ";
// "model unknown" when the file names none (some architectures have no "model name" field).
inline std::string processor_models(const std::vector<int>& cpus) {
    std::map<int, std::string> model_of;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    int current = -1;
    auto value = [](const std::string& l) {
        size_t colon = l.find(':');
        if (colon == std::string::npos) return std::string();
        size_t b = l.find_first_not_of(" \t", colon + 1);
        size_t e = l.find_last_not_of(" \t\r");
        return b == std::string::npos || e < b ? std::string() : l.substr(b, e - b + 1);
    };
    auto key_is = [](const std::string& l, const char* key) {
        const std::string k(key);
        return l.compare(0, k.size(), k) == 0 && l.find_first_not_of(" \t", k.size()) == l.find(':');
    };
    while (std::getline(in, line)) {
        if (key_is(line, "processor")) current = atoi(value(line).c_str());
        else if (key_is(line, "model name") && current >= 0) model_of[current] = value(line);
    }
    std::vector<std::string> models;
    for (int c : cpus) {
        auto it = model_of.find(c);
        if (it == model_of.end() || it->second.empty()) continue;
        bool seen = false;
        for (const std::string& m : models) seen = seen || m == it->second;
        if (!seen) models.push_back(it->second);
    }
    std::string out;
    for (const std::string& m : models) out += (out.empty() ? "" : " + ") + m;
    return out.empty() ? "model unknown" : out;
}

inline std::string processors_line() {
    const std::vector<int> cpus = usable_processors();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return "processors: " + std::to_string(cpus.size()) + " usable of " + std::to_string(online) + " (" +
           processor_models(cpus) + "), affinity " + (cpus.empty() ? "unknown" : processor_ranges(cpus));
}

inline void print_processors() {
    printf("%s\n", processors_line().c_str());
    fflush(stdout);
}

}  // namespace zkbench
