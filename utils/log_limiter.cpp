/*
 * Lets one message of each kind through per interval and counts the rest. The count goes to the
 * caller with the next message let through, or is logged by flush; either way it restarts at zero.
 */
#include "utils/log_limiter.h"

namespace keyvane::logging {

bool LogLimiter::_allow(std::string_view kind, spdlog::level::level_enum level, Clock::time_point now,
                        std::uint64_t& held) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(kind);
    if (it == entries_.end()) {
        // A bounded number of kinds: each caller passes a fixed text.
        entries_.emplace(std::string(kind), Entry{now, 0, level});
        held = 0;
        return true;
    }
    Entry& entry = it->second;
    // `held` is left untouched here. With two messages held back, the next one after the interval
    // returns true with held = 2.
    if (now - entry.last < interval_) {
        ++entry.held;
        entry.level = level;
        return false;
    }
    held = entry.held;
    entry.held = 0;
    entry.last = now;
    return true;
}

void LogLimiter::flush() {
    std::map<std::string, Entry, std::less<>> pending;
    {
        std::lock_guard lock(mutex_);
        for (auto& [kind, entry] : entries_) {
            if (entry.held > 0) {
                // Copied before the reset, and logged only after the lock is released, so that
                // writing does not block _allow.
                pending.emplace(kind, entry);
                entry.held = 0;
            }
        }
    }
    for (const auto& [kind, entry] : pending)
        _report(entry.level, kind, entry.held);
}

void LogLimiter::_report(spdlog::level::level_enum level, std::string_view kind, std::uint64_t held) const {
    logger_->log(level, "... {} repeated {} times", kind, held);
}

} // namespace keyvane::logging
