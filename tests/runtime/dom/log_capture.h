#pragma once

#include <string>
#include <vector>

#include "runtime/common/ylog.h"

// Collects the main channel's lines while alive (at DEBUG, so WARN lines show too).
class LogCapture final : public zelkor::ILogOutput {
public:
    LogCapture() : saved_(zelkor::main_log_channel) { zelkor::main_log_channel = {this, zelkor::LOG_LEVEL_DEBUG}; }
    ~LogCapture() { zelkor::main_log_channel = saved_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void write(int, const char* begin, const char* end) override { lines.emplace_back(begin, end); }
    int get_fd() override { return -1; }
    void set_rate_limit(uint64_t) override {}
    uint64_t get_rate_limit() override { return zelkor::LOG_UNLIMITED; }
    void dispose() override {}

    // The whole capture as one text, for substring checks.
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l;
        return s;
    }
    bool has(const std::string& piece) const { return all().find(piece) != std::string::npos; }

    std::vector<std::string> lines;

private:
    zelkor::LogChannel saved_;
};
