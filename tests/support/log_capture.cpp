/*
 * Stores log lines as text in a sink attached to the program's shared log outputs, so that tests
 * can search them. The constructor and destructor attach and detach the sink and swap the log
 * threshold; in between, logging threads append lines while the test thread reads them. Both sides
 * take one mutex, and a condition variable wakes a waiting test.
 */
#include "support/log_capture.h"

#include "utils/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

namespace keyvane::test {

struct LogCapture::Impl : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    spdlog::level::level_enum saved_threshold = spdlog::level::info;

    // Runs under the base sink's own mutex; readers don't take that one, hence the separate lock
    // around the vector.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line;
        line.append(msg.logger_name.data(), msg.logger_name.size());
        line += " - ";
        line += logging::level_name(msg.level);
        line += " - ";
        line.append(msg.payload.data(), msg.payload.size());
        {
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::move(line));
        }
        cv.notify_all();
    }
    void flush_() override {}
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
    impl_->saved_threshold = logging::threshold();
    logging::outputs()->add_sink(impl_);
    logging::set_threshold(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    logging::outputs()->remove_sink(impl_);
    logging::set_threshold(impl_->saved_threshold);
}

// Returns a copy, so callers search it without holding the lock.
std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(impl_->lines_mutex);
    return impl_->lines;
}

int LogCapture::count(const std::string& message) const {
    int n = 0;
    for (const auto& l : lines()) {
        // Skips two separators: in "net - INFO - a - b" they sit at 3 and 10, so the message
        // compared is "a - b".
        auto pos = l.find(" - ", l.find(" - ") + 3);
        if (pos != std::string::npos && l.compare(pos + 3, std::string::npos, message) == 0)
            ++n;
    }
    return n;
}

int LogCapture::count_containing(const std::string& fragment) const {
    int n = 0;
    for (const auto& l : lines())
        if (l.find(fragment) != std::string::npos)
            ++n;
    return n;
}

bool LogCapture::has(const std::string& level, const std::string& message) const {
    const std::string tail = " - " + level + " - " + message;
    // The line's first separator must be where the tail begins, so a message that merely ends in
    // the same text doesn't match.
    for (const auto& l : lines())
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0 &&
            l.find(" - ") == l.size() - tail.size())
            return true;
    return false;
}

bool LogCapture::wait_for(const std::string& fragment, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->lines_mutex);
    // Reads the vector directly: lines() would lock the mutex already held here. A line stored
    // before the call also counts.
    return impl_->cv.wait_for(lock, timeout, [&] {
        for (const auto& l : impl_->lines)
            if (l.find(fragment) != std::string::npos)
                return true;
        return false;
    });
}

void LogCapture::clear() {
    std::lock_guard lock(impl_->lines_mutex);
    impl_->lines.clear();
}

} // namespace keyvane::test
