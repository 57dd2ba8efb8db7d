/*
 * Hands out named loggers that share one distributing sink, and builds the outputs attached below
 * it. A record passes its logger's level check, goes to the shared sink and from there to the
 * attached outputs, each formatting it with its own formatter. Loggers, threshold and installed
 * outputs live in one process-wide registry, and changes to them are made under its mutex. Outputs
 * can therefore be exchanged while loggers already handed out stay valid, since these hold only
 * the shared sink.
 */
#include "utils/logging.h"

#include "utils/platform/files.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace keyvane::logging {
namespace {

// Puts the names of level_name() into the line in place of spdlog's own level names, so that lines
// and level_from_name() use the same words.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* name = level_name(msg.level);
        dest.append(name, name + std::strlen(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// `mutex` also guards `loggers`. `level` is atomic so that threshold() can read it without the
// lock, and `dist` has a lock of its own and is never replaced, so it is used without `mutex` too.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
    std::vector<std::shared_ptr<spdlog::sinks::sink>> program_sinks; // guarded by `mutex`
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: threads may log during static destruction
    return *r;
}

// base_sink holds its mutex around sink_it_ and flush_, so the members here need no lock of their
// own. `file_` is null while no file is open.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
        : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
        open();
    }
    ~RotatingFileSink() override {
        if (file_)
            std::fclose(file_);
    }

protected:
    // The record is formatted first because its final length decides about rotation. With a limit
    // of 100 and 90 bytes in the file, 10 more make 100 >= 100 and rotate, while 9 more are still
    // appended.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        if (!file_ && !try_open())
            return;
        // An empty file is never rotated: a record larger than the limit goes into a file of its own.
        if (max_bytes_ > 0 && size_ > 0 && size_ + buf.size() >= max_bytes_)
            rotate();
        // rotate() closes the old file and may fail to open the new one.
        if (!file_)
            return;
        if (std::fwrite(buf.data(), 1, buf.size(), file_) == buf.size())
            size_ += buf.size();
        std::fflush(file_);
    }
    void flush_() override {
        if (file_)
            std::fflush(file_);
    }

private:
    // The size starts from what the file already holds, so contents from an earlier run count
    // towards the limit. If the size cannot be read it counts as 0, which only delays the
    // rotation.
    void open() {
        file_ = platform::open_for_append(path_);
        if (!file_)
            throw std::system_error(errno, std::generic_category(), "cannot open '" + path_.string() + "'");
        std::error_code ec;
        auto sz = std::filesystem::file_size(path_, ec);
        size_ = ec ? 0 : static_cast<std::size_t>(sz);
    }
    // Appends to the whole name and keeps the extension: "app.log" becomes "app.log.1".
    std::filesystem::path numbered(int n) const {
        std::filesystem::path numbered = path_;
        numbered += "." + std::to_string(n);
        return numbered;
    }
    // Closes the file first, since Windows does not normally let an open file be renamed. The
    // backups then move from the highest number down, so that each target name is already free:
    // with 3 backups, .3 is deleted, .2 becomes .3, .1 becomes .2 and the current file .1. Errors
    // go into `ec` and are ignored; if the last rename fails, try_open() finds the old file again
    // along with its size.
    void rotate() {
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ec;
        std::filesystem::remove(numbered(backups_), ec);
        for (int i = backups_ - 1; i >= 1; --i) {
            if (std::filesystem::exists(numbered(i), ec))
                std::filesystem::rename(numbered(i), numbered(i + 1), ec);
        }
        std::filesystem::rename(path_, numbered(1), ec);
        try_open();
    }
    // Never throws into a logging caller; while the file cannot be opened its records are dropped.
    bool try_open() {
        try {
            open();
            return true;
        } catch (const std::exception&) {
            file_ = nullptr;
            size_ = 0;
            return false;
        }
    }

    std::filesystem::path path_;
    std::size_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before set_pattern(), which compiles the pattern with the custom
    // flags known at that moment.
    f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return f;
}

// Lookup, creation and the copy of the level happen under one lock: two threads asking for a new
// name get the same logger, and a concurrent set_threshold() cannot miss it.
std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end())
        return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.dist);
    logger->set_level(r.level.load());
    // Trace is the lowest level, so each record written is also flushed.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(name, logger);
    return logger;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs() { return registry().dist; }

void set_program_outputs(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& old : r.program_sinks)
        r.dist->remove_sink(old);
    for (auto& sink : sinks)
        r.dist->add_sink(sink);
    // Remembered so that the next call removes exactly these and leaves sinks added directly to
    // outputs() alone.
    r.program_sinks = std::move(sinks);
}

void set_threshold(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [_, logger] : r.loggers)
        logger->set_level(level);
}

spdlog::level::level_enum threshold() { return registry().level.load(); }

std::optional<spdlog::level::level_enum> level_from_name(const std::string& name) {
    if (name == "DEBUG")
        return spdlog::level::debug;
    if (name == "INFO")
        return spdlog::level::info;
    if (name == "WARNING")
        return spdlog::level::warn;
    if (name == "ERROR")
        return spdlog::level::err;
    if (name == "CRITICAL")
        return spdlog::level::critical;
    return std::nullopt;
}

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
    // Trace has no name of its own in the output, and level_from_name() never yields it.
    case spdlog::level::trace:
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "NOTSET";
    }
}

namespace {

// The line format behind the journal's priority prefix ("<3>" for ERROR ... "<7>" for DEBUG), by which the journal
// files each line at its level.
class JournalPriorityFormatter : public spdlog::formatter {
public:
    explicit JournalPriorityFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        // Priorities run from 2 to 7, so one digit is enough. The array has no terminating zero,
        // which makes its size exactly the 3 bytes to append.
        const char prefix[] = {'<', static_cast<char>('0' + journal_priority(msg.level)), '>'};
        dest.append(prefix, prefix + sizeof prefix);
        inner_->format(msg, dest);
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<JournalPriorityFormatter>(inner_->clone());
    }

private:
    std::unique_ptr<spdlog::formatter> inner_;
};

} // namespace

int journal_priority(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
        return 2;
    case spdlog::level::err:
        return 3;
    case spdlog::level::warn:
        return 4;
    case spdlog::level::info:
        return 6;
    default:
        return 7;
    }
}

// JOURNAL_STREAM holds "device:inode" in decimal; both numbers must match those of descriptor 2.
bool stderr_is_journal() {
#if defined(_WIN32)
    return false;
#else
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    struct stat st = {};
    if (::fstat(2, &st) != 0)
        return false;
    // The variable stays set in programs started from a service whose error output goes elsewhere: only the very
    // stream it names counts.
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
#endif
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::optional<bool> journal_priorities) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // An explicit choice by the caller wins over the detection.
    if (journal_priorities.value_or(stderr_is_journal()))
        sink->set_formatter(std::make_unique<JournalPriorityFormatter>(make_formatter()));
    else
        sink->set_formatter(make_formatter());
    return sink;
}

std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes,
                                                             int backups) {
    auto sink = std::make_shared<RotatingFileSink>(path, max_bytes, backups);
    sink->set_formatter(make_formatter());
    return sink;
}

void init_startup() {
    set_threshold(spdlog::level::info);
    set_program_outputs({make_console_sink()});
}

// `max_bytes` limits the input taken, not the result, which escapes and the final "..." can make
// longer.
std::string printable(std::string_view text, std::size_t max_bytes) {
    bool cut = false;
    if (text.size() > max_bytes) {
        std::size_t n = max_bytes;
        // Steps back while the first byte left out is a continuation byte. For "aé" (3 bytes) and
        // a limit of 2, text[2] is one, so n drops to 1 and the result is "a...".
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) // keep UTF-8 sequences whole
            --n;
        text = text.substr(0, n);
        cut = true;
    }
    std::string out;
    out.reserve(text.size() + (cut ? 3 : 0));
    for (char ch : text) {
        // Unsigned, so that the bytes of UTF-8 sequences (0x80 and up) pass unchanged instead of
        // comparing as negative.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            // High half first, then low: 0x1B gives "\x1b".
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
        }
    }
    if (cut)
        out += "...";
    return out;
}

} // namespace keyvane::logging
