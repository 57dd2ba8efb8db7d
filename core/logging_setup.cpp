/*
 * Turns the logging settings into a threshold and a list of sinks, and hands both to the logging
 * module. Settings are looked up one by one with a fallback for each, so a missing key still gives
 * a working setup. The outputs are emptied first and then set again after each sink that could be
 * made, so a log file that cannot be opened costs only the file output and the failure is reported
 * through the console sink, if there is one.
 */
#include "core/logging_setup.h"

#include "core/config_manager.h"
#include "utils/logging.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace keyvane {

namespace {

std::string flag_text(bool b) { return b ? "true" : "false"; }

// A hand-edited flag of another type counts by its truth value (0, "", [], {} and null are false).
bool truthy(const ConfigManager::json& v, bool fallback) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_null())
        return false;
    if (v.is_number())
        return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty();
    return fallback;
}

// The rotation limit in bytes; 0 never rotates. A value that is no number or is negative cannot be used.
std::size_t max_bytes_of(const ConfigManager::json& mb) {
    if (!mb.is_number() || !std::isfinite(mb.get<double>()) || mb.get<double>() < 0)
        throw std::invalid_argument("invalid max_log_size_mb: " + ConfigManager::value_text(mb));
    // 5 gives 5242880 bytes and 0.5 gives 524288. A product too large for size_t is capped before
    // the cast, because converting an out-of-range double is undefined.
    const double bytes = mb.get<double>() * 1048576.0;
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    return bytes >= static_cast<double>(largest) ? largest : static_cast<std::size_t>(bytes);
}

} // namespace

void setup_logging(const ConfigManager& config) {
    auto log = logging::get("main");
    const auto section = config.get_section("logging");
    auto value = [&](const char* key, ConfigManager::json fallback) {
        auto it = section.find(key);
        return it == section.end() ? fallback : *it;
    };
    const auto level_value = value("level", "INFO");
    const std::string level_str = ConfigManager::value_text(level_value);
    const bool console_enabled = truthy(value("console", true), true);
    const bool file_enabled = truthy(value("file", true), true);
    const auto max_size = value("max_log_size_mb", 5);

    // A level that is no string, or a name that level_from_name does not know, falls back to info.
    const auto threshold = level_value.is_string() ? logging::level_from_name(level_str).value_or(spdlog::level::info)
                                                   : spdlog::level::info;
    logging::set_threshold(threshold);
    logging::set_program_outputs({});

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    if (console_enabled) {
        sinks.push_back(logging::make_console_sink());
        sinks.back()->set_level(threshold);
        logging::set_program_outputs(sinks);
    }
    if (file_enabled) {
        const auto log_file = config.config_dir / "keyvane.log";
        try {
            // If the size is invalid or the sink cannot be made, the exception comes before
            // push_back, so the list still holds just the console sink.
            sinks.push_back(logging::make_rotating_file_sink(log_file, max_bytes_of(max_size)));
            sinks.back()->set_level(threshold);
            logging::set_program_outputs(sinks);
            log->info("✓ File logging enabled: {} (max {} MB, 3 backups)", log_file.string(),
                      ConfigManager::value_text(max_size));
        } catch (const std::exception& e) {
            log->error("Failed to create log file handler: {}", e.what());
        }
    }
    log->info("Logging configured: level={}, console={}, file={}", level_str, flag_text(console_enabled),
              flag_text(file_enabled));
}

} // namespace keyvane
