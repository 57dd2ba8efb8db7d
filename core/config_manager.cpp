#include "core/config_manager.h"

#include "utils/logging.h"

#include <QDir>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace keyvane {
namespace fs = std::filesystem;
using json = ConfigManager::json;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("config_manager");
    return logger;
}

fs::path default_config_dir() { return fs::path(QDir::homePath().toStdString()) / ".keyvane"; }

// An integer in the JSON sense (no fraction, no exponent) within [lo, hi].
bool integer_in(const json& v, std::int64_t lo, std::int64_t hi) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return (lo <= 0 || u >= static_cast<std::uint64_t>(lo)) && hi >= 0 && u <= static_cast<std::uint64_t>(hi);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
    return false;
}

// A checked member: a missing section counts as empty, a section that is not an object cannot be checked.
const json* member(const json& tree, const char* section, const char* key) {
    auto s = tree.find(section);
    if (s == tree.end())
        return nullptr;
    if (!s->is_object())
        throw std::runtime_error(std::string("section '") + section + "' is not an object");
    auto k = s->find(key);
    return k == s->end() ? nullptr : &*k;
}

// A missing value is shown like a stored null.
std::string shown(const json* v) { return v ? ConfigManager::value_text(*v) : "null"; }

std::string read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open '" + path.string() + "'");
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot read '" + path.string() + "'");
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void write_all(int fd, const std::string& text, const fs::path& path) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot write '" + path.string() + "'");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Writes beside the target and renames over it, so the old file stays whole until the new one is complete.
void replace_file(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open '" + tmp.string() + "'");
    try {
        // The new file keeps the permissions of the one it replaces (a user may have made it private).
        struct stat old_stat {};
        if (::stat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode))
            ::fchmod(fd, old_stat.st_mode & 07777);
        write_all(fd, text, tmp);
        if (::fsync(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot sync '" + tmp.string() + "'");
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot close '" + tmp.string() + "'");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot replace '" + path.string() + "'");
    }
    int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace

const std::map<std::string, std::pair<int, int>> ConfigManager::DECK_MODELS = {
    {"mini", {2, 3}},
    {"original", {3, 5}},
    {"xl", {4, 8}},
};

const json ConfigManager::DEFAULT_CONFIG = json{
    {"app",
     {{"first_launch", true},
      {"theme_name", "default"},
      {"preserve_rx_only", true},
      {"preserve_split_rx", true},
      {"close_to_tray", false}}},
    {"zorva", {{"host", ConfigManager::DEFAULT_ZORVA_HOST}, {"port", 12059}, {"station", 1}, {"radio", 2}}},
    {"deck", {{"brightness", 70}, {"selected_serial", nullptr}, {"virtual_deck_model", "original"}}},
    {"timing", {{"long_press_ms", 800}, {"double_click_ms", 300}}},
    {"logging", {{"level", "INFO"}, {"console", true}, {"file", true}, {"max_log_size_mb", 5}}},
};

ConfigManager::ConfigManager(std::optional<fs::path> dir)
    : config_dir(dir ? *dir : default_config_dir()), config_path(config_dir / "config.json") {
    log()->info("Config directory: {}", config_dir.string());
    log()->info("Config file: {}", config_path.string());
}

json ConfigManager::load() {
    // Only a file that is plainly absent counts as missing; one that cannot be looked at is a read failure below.
    std::error_code ec;
    const bool present = fs::exists(config_path, ec);
    if (!present && (!ec || ec == std::errc::no_such_file_or_directory)) {
        log()->info("Config file not found, creating default");
        {
            std::lock_guard lock(mutex_);
            config = DEFAULT_CONFIG;
        }
        save();
        return snapshot();
    }
    json merged;
    try {
        const std::string text = read_text(config_path);
        json parsed;
        try {
            parsed = json::parse(text);
        } catch (const json::parse_error& e) {
            log()->error("Invalid JSON in config file: {}", e.what());
            log()->warn("Using default configuration");
            std::lock_guard lock(mutex_);
            config = DEFAULT_CONFIG;
            return config;
        }
        if (!parsed.is_object())
            throw std::runtime_error("the top level of '" + config_path.string() + "' is " +
                                     std::string(parsed.type_name()) + ", not an object");
        merged = _merge_with_defaults(parsed);
    } catch (const std::exception& e) {
        log()->error("Error loading config: {}", e.what());
        std::lock_guard lock(mutex_);
        config = DEFAULT_CONFIG;
        return config;
    }
    log()->info("Configuration loaded successfully");
    std::lock_guard lock(mutex_);
    config = std::move(merged);
    return config;
}

json ConfigManager::_merge_with_defaults(const json& file_tree) const {
    json result = DEFAULT_CONFIG;
    for (const auto& [name, value] : file_tree.items()) {
        auto known = DEFAULT_CONFIG.find(name);
        if (known != DEFAULT_CONFIG.end() && value.is_object()) {
            for (const auto& [key, v] : value.items())
                result[name][key] = v;
        } else {
            result[name] = value;
        }
    }
    return result;
}

bool ConfigManager::save() {
    try {
        fs::create_directories(config_dir);
        json tree = snapshot();
        if (!_validate(tree)) {
            log()->error("Configuration validation failed, not saving");
            return false;
        }
        replace_file(config_path, serialize(tree));
        log()->info("Configuration saved successfully");
        return true;
    } catch (const std::exception& e) {
        log()->error("Error saving config: {}", e.what());
        return false;
    }
}

std::string ConfigManager::serialize(const json& tree) { return tree.dump(2, ' ', /*ensure_ascii=*/true); }

bool ConfigManager::_validate(const json& tree) const {
    try {
        const json* v = member(tree, "zorva", "port");
        if (!v || !integer_in(*v, 1, 65535)) {
            log()->error("Invalid ZORVA port: {}", shown(v));
            return false;
        }
        v = member(tree, "zorva", "station");
        if (!v || !integer_in(*v, 1, INT64_MAX)) {
            log()->error("Invalid station: {}", shown(v));
            return false;
        }
        v = member(tree, "zorva", "radio");
        if (!v || !integer_in(*v, 1, INT64_MAX)) {
            log()->error("Invalid radio: {}", shown(v));
            return false;
        }
        v = member(tree, "deck", "brightness");
        if (!v || !integer_in(*v, 0, 100)) {
            log()->error("Invalid brightness: {}", shown(v));
            return false;
        }
        v = member(tree, "timing", "long_press_ms");
        if (!v || !integer_in(*v, 100, INT64_MAX)) {
            log()->error("Invalid long_press_ms: {}", shown(v));
            return false;
        }
        v = member(tree, "timing", "double_click_ms");
        if (!v || !integer_in(*v, 50, INT64_MAX)) {
            log()->error("Invalid double_click_ms: {}", shown(v));
            return false;
        }
        v = member(tree, "logging", "level");
        if (!v || !v->is_string() || !logging::level_from_name(v->get<std::string>())) {
            log()->error("Invalid logging level: {}", shown(v));
            return false;
        }
        v = member(tree, "logging", "max_log_size_mb");
        if (!v || !integer_in(*v, 1, 100)) {
            log()->error("Invalid max_log_size_mb: {}", shown(v));
            return false;
        }
    } catch (const std::exception& e) {
        log()->error("Validation error: {}", e.what());
        return false;
    }
    log()->debug("Configuration validation passed");
    return true;
}

json ConfigManager::get(const std::string& section, const std::string& key, const json& fallback) const {
    std::lock_guard lock(mutex_);
    auto s = config.find(section);
    if (s == config.end() || !s->is_object())
        return fallback;
    auto k = s->find(key);
    return k == s->end() ? fallback : *k;
}

void ConfigManager::set(const std::string& section, const std::string& key, const json& value) {
    {
        std::lock_guard lock(mutex_);
        json& s = config[section];
        if (!s.is_object())
            s = json::object();
        s[key] = value;
    }
    log()->debug("Config updated: {}.{} = {}", section, key, value_text(value));
}

json ConfigManager::get_section(const std::string& section) const {
    std::lock_guard lock(mutex_);
    auto s = config.find(section);
    if (s == config.end() || !s->is_object())
        return json::object();
    return *s;
}

void ConfigManager::set_section(const std::string& section, const json& values) {
    {
        std::lock_guard lock(mutex_);
        config[section] = values;
    }
    log()->debug("Config section updated: {}", section);
}

bool ConfigManager::is_first_launch() const {
    json v = get("app", "first_launch", true);
    return v.is_boolean() ? v.get<bool>() : true;
}

void ConfigManager::mark_configured() {
    set("app", "first_launch", false);
    save();
    log()->info("Application marked as configured");
}

void ConfigManager::reset_to_defaults() {
    log()->info("Resetting configuration to defaults");
    std::lock_guard lock(mutex_);
    config = DEFAULT_CONFIG;
}

std::pair<int, int> ConfigManager::get_virtual_deck_size() const {
    json model = get("deck", "virtual_deck_model", "original");
    if (model.is_string()) {
        auto it = DECK_MODELS.find(model.get<std::string>());
        if (it != DECK_MODELS.end())
            return it->second;
    }
    log()->warn("Invalid virtual deck model '{}', using 'original'", value_text(model));
    return DECK_MODELS.at("original");
}

json ConfigManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return config;
}

std::string ConfigManager::to_string() const { return "ConfigManager(dir='" + config_dir.string() + "')"; }

std::string ConfigManager::value_text(const json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace keyvane
