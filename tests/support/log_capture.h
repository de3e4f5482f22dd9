#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/common/ylog.h"

namespace zktest {

// Takes over a log channel (the main one unless told otherwise) at `level` while alive, keeping
// each line with its level, and gives the channel back on destruction. Any OS thread may log
// meanwhile, so the queries take the lock and answer with copies rather than references.
class LogCapture final : public zelkor::ILogOutput {
public:
    explicit LogCapture(int level = zelkor::LOG_LEVEL_DEBUG, zelkor::LogChannel& channel = zelkor::main_log_channel)
        : channel_(channel),
          saved_output_(channel.current_output()),
          saved_level_(__atomic_load_n(&channel.level, __ATOMIC_RELAXED)) {
        channel.set_output(this);
        channel.set_level(level);
    }
    // A thread already inside write() finishes its line before the lines go. One that read the
    // channel before it was given back but has not yet called write() is not waited for: a
    // capture must still outlive the threads that log into it (make it before the servers and
    // pools of a test).
    ~LogCapture() {
        channel_.set_level(saved_level_);
        channel_.set_output(saved_output_);
        while (writers_.load() != 0) std::this_thread::yield();
    }
    // The level the channel takes lines of, changed while other threads may log.
    void set_level(int level) { channel_.set_level(level); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void write(int level, const char* begin, const char* end) override {
        writers_++;
        {
            std::lock_guard<std::mutex> g(mu_);
            lines_.push_back({level, std::string(begin, end)});
        }
        writers_--;
    }
    int get_fd() override { return -1; }
    void set_rate_limit(uint64_t) override {}
    uint64_t get_rate_limit() override { return zelkor::LOG_UNLIMITED; }
    void dispose() override {}

    bool has(std::string_view piece) const { return count(piece) > 0; }
    // The number of lines that contain `piece`.
    int count(std::string_view piece) const {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const Line& l : lines_) n += l.text.find(piece) != std::string::npos;
        return n;
    }
    // The whole capture as one text, for failure messages and checks across lines.
    std::string all() const {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        for (const Line& l : lines_) s += l.text;
        return s;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        for (const Line& l : lines_) out.push_back(l.text);
        return out;
    }
    std::vector<std::string> lines(int level) const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        for (const Line& l : lines_) {
            if (l.level == level) out.push_back(l.text);
        }
        return out;
    }
    std::vector<int> levels() const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<int> out;
        for (const Line& l : lines_) out.push_back(l.level);
        return out;
    }
    // The message part of each line of `level`: what follows the head's "function:", without
    // the newline.
    std::vector<std::string> messages(int level) const {
        std::vector<std::string> out;
        for (std::string m : lines(level)) {
            if (!m.empty() && m.back() == '\n') m.pop_back();
            // The head is "date|LEVEL|th=id|file:line|function:": the message starts after the
            // first ':' behind the fourth '|'.
            size_t bar = m.find('|');
            for (int i = 0; i < 3 && bar != std::string::npos; i++) bar = m.find('|', bar + 1);
            size_t colon = bar == std::string::npos ? std::string::npos : m.find(':', bar);
            out.push_back(colon == std::string::npos ? m : m.substr(colon + 1));
        }
        return out;
    }
    std::vector<std::string> errors() const { return messages(zelkor::LOG_LEVEL_ERROR); }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    struct Line {
        int level;
        std::string text;
    };
    zelkor::LogChannel& channel_;
    zelkor::ILogOutput* saved_output_;
    int saved_level_;
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    std::atomic<int> writers_{0};  // threads inside write()
};

}  // namespace zktest
