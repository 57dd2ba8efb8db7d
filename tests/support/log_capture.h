// Collects every log line of every component while it exists, so a test can assert on the program's messages.
// Lines are stored as "<logger> - <LEVEL> - <message>" (no time stamp). Thread-safe.
#pragma once

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace keyvane::test {

class LogCapture {
public:
    // Lowers the threshold to DEBUG while the capture lives (restored afterwards).
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines whose message (the text after the level) equals `message` exactly.
    int count(const std::string& message) const;
    // Lines that contain `fragment` anywhere.
    int count_containing(const std::string& fragment) const;
    bool contains(const std::string& fragment) const { return count_containing(fragment) > 0; }
    // Whether a line "<LEVEL> - <message>" exists, message matched exactly.
    bool has(const std::string& level, const std::string& message) const;
    // Waits until a line contains `fragment`; false after the deadline.
    bool wait_for(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace keyvane::test
