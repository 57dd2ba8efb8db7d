// Logging for every component: one named spdlog logger per component, all writing through one shared
// distributing sink whose outputs (console, rotating file, test captures) can be replaced at run time.
// Thread-safe: loggers may be fetched and used from any thread.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane::logging {

// "%Y-%m-%d %H:%M:%S,%e - <name> - <LEVEL> - <message>", LEVEL one of DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::unique_ptr<spdlog::formatter> make_formatter();

// The logger of a component; created on first use and shared afterwards.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// The sink every logger writes to; its children are the actual outputs.
std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs();

// Replaces the program's own outputs (the console and file outputs installed through here) by `sinks`;
// other children of outputs(), such as a test's capture, stay attached.
void set_program_outputs(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

// The start-up state: standard error at INFO, before the configuration is known.
void init_startup();

// Threshold for every logger, present and future.
void set_threshold(spdlog::level::level_enum level);
spdlog::level::level_enum threshold();

// One of "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (exactly), else nothing.
std::optional<spdlog::level::level_enum> level_from_name(const std::string& name);
const char* level_name(spdlog::level::level_enum level);

// A console output on standard error with the line format. With journal priorities each line begins with the
// journal's priority of its level ("<3>" ... "<7>"); by default they are used when standard error is the stream
// that JOURNAL_STREAM names, i.e. when the program runs as a systemd service whose output goes to the journal.
std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::optional<bool> journal_priorities = std::nullopt);
// The journal's priority of a level: CRITICAL 2, ERROR 3, WARNING 4, INFO 6, DEBUG 7.
int journal_priority(spdlog::level::level_enum level);
// Whether standard error is connected to the journal (JOURNAL_STREAM names it).
bool stderr_is_journal();

// Appends to `path`; before a record that would make the file reach `max_bytes`, the file becomes
// `<path>.1`, `.1` becomes `.2`, `.2` becomes `.3` (the oldest is deleted), and a new file is begun.
// `max_bytes` 0 never rotates. Throws std::exception when the file cannot be opened; once created it never throws
// (a file that cannot be reopened after a rotation is retried with the next record).
std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes,
                                                             int backups = 3);

// Text from outside (a server, a file) made safe for one log line: control characters, a newline among them,
// are written as escapes (\n, \r, \t, \xHH), so such text can never start a line of its own. Text longer than
// `max_bytes` is cut at a character boundary and ends in "...".
std::string printable(std::string_view text, std::size_t max_bytes = static_cast<std::size_t>(-1));

} // namespace keyvane::logging
