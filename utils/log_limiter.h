// Keeps a flood of one kind of log line from flooding the log: at most one line of a kind per interval; the lines
// held back are counted and reported as "... <kind> repeated N times" before the next line of that kind that is
// written (or when the limiter goes). One limiter per component; thread-safe.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace keyvane::logging {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Reports of held-back lines go to `logger`.
    explicit LogLimiter(std::shared_ptr<spdlog::logger> logger,
                        std::chrono::milliseconds interval = std::chrono::seconds(1))
        : logger_(std::move(logger)), interval_(interval) {}
    ~LogLimiter() { flush(); }
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Writes the line unless a line of this kind was written less than one interval ago (then it is only
    // counted). `kind` names the line in the repeat report, e.g. "JSON parse error".
    template <typename... Args>
    void log(spdlog::level::level_enum level, std::string_view kind, spdlog::format_string_t<Args...> format,
             Args&&... args) {
        std::uint64_t held = 0;
        if (!_allow(kind, level, Clock::now(), held))
            return;
        if (held > 0)
            _report(level, kind, held);
        logger_->log(level, format, std::forward<Args>(args)...);
    }

    // Reports every count still held back.
    void flush();

    // The decision alone, for tests and callers with their own clock: whether a line of `kind` may be written at
    // `now`; `held` is then the number held back since the last one written.
    bool _allow(std::string_view kind, spdlog::level::level_enum level, Clock::time_point now, std::uint64_t& held);

private:
    struct Entry {
        Clock::time_point last{};
        std::uint64_t held = 0;
        spdlog::level::level_enum level = spdlog::level::info;
    };
    void _report(spdlog::level::level_enum level, std::string_view kind, std::uint64_t held) const;

    const std::shared_ptr<spdlog::logger> logger_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

} // namespace keyvane::logging
