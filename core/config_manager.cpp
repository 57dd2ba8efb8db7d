/*
 * Keeps the settings as one JSON tree in memory and moves it between there and config.json. load()
 * lays the file over DEFAULT_CONFIG and records a damaged file, which the next write sets aside
 * before replacing it. A save copies and checks the tree under mutex_, numbers the copy, and hands
 * the text to _write() either directly or through a background thread with one waiting slot. The
 * rules table serves both the checks before a save and the ranges of get_int(). mutex_ guards the
 * tree and its status, file_mutex_ the disk state, writer_mutex_ the thread; file_mutex_ is taken
 * before mutex_ when both are needed.
 */
#include "core/config_manager.h"

#include "utils/logging.h"
#include "utils/platform/files.h"
#include "utils/platform/process.h"
#include "utils/platform/thread_name.h"

#include <QDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace keyvane {
namespace fs = std::filesystem;
using json = ConfigManager::json;

namespace {

// The logger is looked up at the first call and kept, so it need not exist during static
// initialisation.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("config_manager");
    return logger;
}

fs::path default_config_dir() { return platform::path_from(QDir::homePath()) / ".keyvane"; }

// An integer in the JSON sense (no fraction, no exponent) within [lo, hi].
bool integer_in(const json& v, std::int64_t lo, std::int64_t hi) {
    // Unsigned must be tested first, because is_number_integer() is true for unsigned values as
    // well. Comparing as unsigned keeps 18446744073709551615 from turning into -1, and the sign
    // tests on lo and hi keep a negative limit from becoming a huge one.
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
    // The returned pointer points into `tree` and is good only while that tree lives unchanged.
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

// Where a symbolic link finally points (relative links taken from the link's directory); the path itself when it
// is no link. A save writes there, so that the link stays a link.
fs::path resolve_links(fs::path path) {
    // The limit ends a circle of links, such as a to b and back to a, with an error. A link whose
    // target does not exist yet yields that target, so a save can create it.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec)
            return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec)
            throw std::system_error(ec, "cannot read the link '" + path.string() + "'");
        // A link /a/config.json that holds "../b/c.json" becomes /a/../b/c.json; the path is not
        // shortened.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "cannot resolve '" + path.string() + "'");
}

// A name beside `path` that nothing uses yet: path.damaged, else with the time, else with a number as well.
fs::path free_backup_name(const fs::path& path) {
    std::error_code ec;
    fs::path plain = path;
    plain += ".damaged";
    // symlink_status() looks at the name itself, so a link that points nowhere also counts as in
    // use.
    if (!fs::exists(fs::symlink_status(plain, ec)))
        return plain;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path timed = plain;
    timed += std::string("-") + stamp;
    if (!fs::exists(fs::symlink_status(timed, ec)))
        return timed;
    for (int n = 2;; ++n) {
        fs::path numbered = timed;
        numbered += "-" + std::to_string(n);
        if (!fs::exists(fs::symlink_status(numbered, ec)))
            return numbered;
    }
}

// Parsing stops at the first level deeper than the limit, before anything that deep is built.
class TooDeep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exception thrown from the callback passes out through json::parse(). TooDeep is no
// json::parse_error, so load() handles it with the other load failures and shows its own text as
// the reason.
json parse_bounded(const std::string& text, int max_depth) {
    json::parser_callback_t limit = [max_depth](int depth, json::parse_event_t event, json&) {
        if (depth > max_depth &&
            (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start))
            throw TooDeep("nested deeper than " + std::to_string(max_depth) + " levels");
        // Returning true keeps the element; false would silently drop it from the result.
        return true;
    };
    return json::parse(text, limit);
}

} // namespace

// "original" must stay in this table: get_virtual_deck_size() falls back to it with at(), which
// throws when the key is missing.
const std::map<std::string, GridSize> ConfigManager::DECK_MODELS = {
    {"mini", {2, 3}},
    {"original", {3, 5}},
    {"plus", {2, 4}},
    {"xl", {4, 8}},
};

// The base that load() fills gaps from, and the list of names and types for the command line; null
// marks a setting that may be unset. Each default must pass its own rule in _rules(), because a
// fresh configuration is saved through the same check and _invalid_values() repairs its scratch
// copy with these values.
const json ConfigManager::DEFAULT_CONFIG = json{
    {"app",
     {{"first_launch", true},
      {"theme_name", "default"},
      {"preserve_rx_only", true},
      {"preserve_split_rx", true},
      {"close_to_tray", false}}},
    {"zorva", {{"host", ConfigManager::DEFAULT_ZORVA_HOST}, {"port", 12059}, {"station", 1}, {"radio", 2}}},
    {"deck",
     {{"brightness", 70},
      {"selected_serial", nullptr},
      {"virtual_deck_model", "original"},
      {"dim_after_minutes", 0},
      {"locked", false}}},
    {"timing", {{"long_press_ms", 800}, {"double_click_ms", 300}}},
    {"logging", {{"level", "INFO"}, {"console", true}, {"file", true}, {"max_log_size_mb", 5}}},
};

// config_path is built from the member config_dir, so config_dir must be declared first in the
// class. Nothing is read or created here.
ConfigManager::ConfigManager(std::optional<fs::path> dir)
    : config_dir(dir ? *dir : default_config_dir()), config_path(config_dir / "config.json") {
    log()->info("Config directory: {}", config_dir.string());
    log()->info("Config file: {}", config_path.string());
}

// Leaves a usable tree whatever the file holds. A missing file gives the defaults and is created;
// one that cannot be read or parsed gives the defaults in memory and stays untouched on disk; a
// readable one is merged over the defaults. In the last two cases problems are recorded in damage_
// for startup_notice() and for the next write.
json ConfigManager::load() {
    // Only a file that is plainly absent counts as missing; one that cannot be looked at is a read failure below.
    std::error_code ec;
    const bool present = fs::exists(config_path, ec);
    if (!present && (!ec || ec == std::errc::no_such_file_or_directory)) {
        log()->info("Config file not found, creating default");
        {
            std::lock_guard lock(mutex_);
            config = DEFAULT_CONFIG;
            damage_.reset();
        }
        // Called after the lock is given up, because save() takes mutex_ itself.
        save();
        return snapshot();
    }
    // What was found there, for keeping it aside: a regular file is copied, anything else is moved.
    Damage damage;
    {
        std::error_code st_ec;
        // status() follows links, so a link to a regular file counts as one. The file behind the
        // link is then what gets copied.
        damage.copy = fs::is_regular_file(fs::status(config_path, st_ec));
        damage.source = damage.copy ? resolve_links(config_path) : config_path;
    }
    json merged;
    try {
        // The size limit holds before parsing and the depth limit during it, so neither a huge nor
        // a deeply nested file is built into a tree.
        const std::string text = platform::read_regular_file(config_path, MAX_FILE_BYTES);
        json parsed;
        try {
            // Broken JSON has its own handler so that the notice gets a short reason, while the
            // parser's detailed message goes to the log.
            parsed = parse_bounded(text, MAX_NESTING_DEPTH);
        } catch (const json::parse_error& e) {
            log()->error("Invalid JSON in config file: {}", e.what());
            log()->warn("Using default configuration");
            damage.reason = "not valid JSON";
            {
                std::lock_guard lock(mutex_);
                config = DEFAULT_CONFIG;
            }
            _note_damage(std::move(damage));
            return snapshot();
        }
        if (!parsed.is_object())
            throw std::runtime_error("the top level of '" + config_path.string() + "' is " +
                                     std::string(parsed.type_name()) + ", not an object");
        // Merged into a local first: if this throws, the shared tree has not been half changed.
        merged = _merge_with_defaults(parsed);
    } catch (const std::exception& e) {
        log()->error("Error loading config: {}", e.what());
        damage.reason = logging::printable(e.what());
        {
            std::lock_guard lock(mutex_);
            config = DEFAULT_CONFIG;
        }
        _note_damage(std::move(damage));
        return snapshot();
    }
    // Values that break the checking rules are used as loaded (the settings dialog shows them within its ranges),
    // but every save is refused until they are corrected; the user is told which they are.
    const std::vector<std::string> invalid = _invalid_values(merged);
    log()->info("Configuration loaded successfully");
    {
        std::lock_guard lock(mutex_);
        config = std::move(merged);
        damage_.reset();
    }
    {
        std::lock_guard file(file_mutex_);
        // This is the merged tree as a save would write it, not the text read. A file holding just
        // deck.brightness is thus not rewritten by a save that changes nothing, although its text
        // differs.
        on_disk_text_ = serialize(snapshot());
    }
    if (!invalid.empty()) {
        std::string list;
        for (const auto& name : invalid)
            list += (list.empty() ? "" : ", ") + name;
        damage.reason = "invalid values: " + list;
        damage.invalid_values = true;
        // Must follow the reset of damage_ above, which would otherwise wipe the record. The
        // loaded values stay in the tree; get_int() answers an out-of-range one with its default.
        _note_damage(std::move(damage));
    }
    return snapshot();
}

// The values that break a checking rule, each named once, found by giving each its default in a scratch copy.
std::vector<std::string> ConfigManager::_invalid_values(json tree) const {
    std::vector<std::string> names;
    while (auto problem = _find_problem(tree)) {
        // An empty key means that the whole section is no object, so the section is replaced
        // rather than one value in it.
        if (problem->key.empty()) {
            tree[problem->section] = DEFAULT_CONFIG.at(problem->section);
            names.push_back(problem->section);
        } else {
            tree[problem->section][problem->key] = DEFAULT_CONFIG.at(problem->section).at(problem->key);
            names.push_back(problem->section + "." + problem->key);
        }
        if (names.size() > 32)
            break; // every rule has been met by then; a guard against a loop
    }
    return names;
}

void ConfigManager::_note_damage(Damage damage) {
    std::string notice;
    {
        std::lock_guard lock(mutex_);
        damage_ = std::move(damage);
        // The text is made under the same lock as the change, so it describes this damage; logging
        // waits until the lock is free.
        notice = _notice_locked();
    }
    log()->warn("{}", notice);
}

// The caller must hold mutex_. Before the file is set aside, the backup name is a forecast worked
// out anew at each call, so it can change if that name is taken meanwhile.
std::string ConfigManager::_notice_locked() const {
    if (!damage_)
        return {};
    const Damage& d = *damage_;
    std::string text = config_path.string();
    text += d.invalid_values ? " has " + d.reason + "; their defaults are in use"
                             : " is damaged (" + d.reason + "); defaults in use";
    if (!d.kept.empty())
        text += "; the file is kept as " + d.kept.string();
    else
        text += "; the file will be kept as " + free_backup_name(d.source).string() + " before it is saved over";
    return text;
}

std::string ConfigManager::startup_notice() const {
    std::lock_guard lock(mutex_);
    return _notice_locked();
}

std::string ConfigManager::last_save_error() const {
    std::lock_guard lock(mutex_);
    return last_save_error_;
}

// The caller must hold mutex_. Once `kept` is set further calls do nothing, so later saves do not
// make more backups of files that were written by this store.
void ConfigManager::_keep_damaged() {
    if (!damage_ || !damage_->kept.empty())
        return;
    std::error_code ec;
    if (!damage_->copy && !fs::exists(fs::symlink_status(damage_->source, ec))) {
        damage_->kept = damage_->source; // nothing left at that place to keep
        return;
    }
    const fs::path target = free_backup_name(damage_->source);
    // A failure here is passed on as an exception and ends the write, so the damaged file is not
    // replaced unless a backup of it exists.
    try {
        if (damage_->copy)
            platform::copy_exclusive(damage_->source, target);
        else
            platform::move_exclusive(damage_->source, target);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot keep the damaged configuration: ") + e.what());
    }
    damage_->kept = target;
    log()->warn("Damaged configuration kept as {}", target.string());
}

// Merges two levels deep. A file with {"deck": {"brightness": 40}, "extra": 1} gives a deck
// section with 40 and its other defaults, and carries "extra" along. A known section that is not
// an object replaces the default whole, which _find_problem() then reports.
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

// Gives the text to write and its number, or nothing when a rule is broken, with the rule's
// message left in last_save_error_. Checking and serialising work on the copy, so readers are not
// held up by them.
std::optional<std::pair<std::string, std::uint64_t>> ConfigManager::_checked_text() {
    json tree;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        tree = config;
        // Drawn under the same lock as the copy, so a higher number never belongs to an older
        // tree. _write() depends on this order.
        generation = ++generation_;
    }
    std::string rule;
    if (!_validate(tree, &rule)) {
        log()->error("Configuration validation failed, not saving");
        std::lock_guard lock(mutex_);
        last_save_error_ = rule;
        return std::nullopt;
    }
    // Serialising throws when a string is not valid UTF-8; both save functions catch that and
    // report it.
    return std::make_pair(serialize(tree), generation);
}

// Returns true only when the file was replaced; false means that there was nothing to do. Failures
// come out as exceptions.
bool ConfigManager::_write(const std::string& text, std::uint64_t generation) {
    // The tree's lock is not held here: a key handler reading a setting never waits for the disk (an fsync can
    // take seconds while other files are being written).
    std::lock_guard file(file_mutex_);
    // If save 6 reaches the disk before background save 5, then 5 is dropped here and does not
    // overwrite the newer settings.
    if (generation <= written_generation_)
        return false; // a newer tree is on disk already
    std::error_code ec;
    // The file must still exist for the write to be skipped, so one deleted by hand is written
    // again even when no setting has changed.
    if (on_disk_text_ && *on_disk_text_ == text && fs::exists(config_path, ec)) {
        written_generation_ = generation;
        log()->debug("Configuration unchanged, not written");
        return false;
    }
    fs::create_directories(config_dir);
    {
        // Held across keeping the damaged file, so two saves cannot race for the backup name.
        std::lock_guard lock(mutex_);
        // Comes before the replacement below, since afterwards the damaged content would be gone
        // from its place.
        _keep_damaged();
    }
    if (before_write_for_testing)
        before_write_for_testing();
    platform::replace_file(resolve_links(config_path), text);
    // Recorded after the replacement has succeeded. After a failed write the old text stays on
    // record, so the next save is not mistaken for an unchanged one.
    written_generation_ = generation;
    on_disk_text_ = text;
    return true;
}

// Writes in the calling thread. True also covers a save with nothing to write, one overtaken by a
// newer write and one being held; false leaves the reason in last_save_error().
bool ConfigManager::save() {
    std::string error;
    try {
        fs::create_directories(config_dir);
        const auto checked = _checked_text();
        if (!checked)
            return false;
        // The check has already run, so an invalid tree is reported at once even while saves are
        // held.
        if (_held())
            return true;
        if (_write(checked->first, checked->second))
            log()->info("Configuration saved successfully");
        {
            std::lock_guard lock(mutex_);
            last_save_error_.clear();
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    log()->error("Error saving config: {}", error);
    std::lock_guard lock(mutex_);
    last_save_error_ = error;
    return false;
}

// While saves are held, a save only notes that one is waiting.
bool ConfigManager::_held() {
    std::lock_guard lock(mutex_);
    if (!holding_)
        return false;
    held_ = true;
    last_save_error_.clear();
    return true;
}

// Until release_saves(), save() and save_in_background() still check the tree but leave the file
// alone; the changes exist in memory only.
void ConfigManager::hold_saves() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

bool ConfigManager::release_saves() {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        // The hold must end before save() is called, or that save would only be noted again. Any
        // number of held saves become this single one, which writes the tree as it is now.
        holding_ = false;
        waiting = std::exchange(held_, false);
    }
    return waiting ? save() : true;
}

// True means accepted, not written. The outcome of the write shows later, through
// finish_background_saves() or last_save_error().
bool ConfigManager::save_in_background() {
    std::optional<std::pair<std::string, std::uint64_t>> checked;
    try {
        checked = _checked_text();
    } catch (const std::exception& e) {
        log()->error("Error saving config: {}", e.what());
        std::lock_guard lock(mutex_);
        last_save_error_ = e.what();
        return false;
    }
    if (!checked)
        return false;
    if (_held())
        return true;
    std::unique_lock lock(writer_mutex_);
    // There is one slot: a text that the writer has not yet picked up is replaced. Each text holds
    // the whole configuration, so the texts need no joining.
    pending_ = std::move(checked);
    // A busy writer looks at pending_ again under this lock before it ends, so it will find the
    // text and no second thread is needed.
    if (writer_busy_) {
        writer_cv_.notify_all();
        return true;
    }
    // The previous writer has ended (it ends when nothing is left to write): joined before the next one starts.
    if (writer_.joinable()) {
        // Assigning a new thread to one that is still joinable would call std::terminate.
        lock.unlock();
        writer_.join();
        lock.lock();
    }
    // Set before the lock is released, so a save that arrives before the thread runs leaves its
    // text in the slot instead of starting another writer.
    writer_busy_ = true;
    writer_ = std::thread([this] { _writer_loop(); });
    return true;
}

void ConfigManager::_writer_loop() {
    platform::name_this_thread("config-writer");
    std::unique_lock lock(writer_mutex_);
    while (pending_) {
        // The text is moved out and the slot emptied under the lock. The lock is then released for
        // the write, so callers can queue the next save without waiting for the disk.
        auto [text, generation] = std::move(*pending_);
        pending_.reset();
        lock.unlock();
        std::string error;
        try {
            if (_write(text, generation))
                log()->info("Configuration saved successfully");
        } catch (const std::exception& e) {
            error = e.what();
            log()->error("Error saving config: {}", error);
        }
        {
            std::lock_guard tree_lock(mutex_);
            // A successful write stores an empty text and so clears an earlier error.
            last_save_error_ = error;
        }
        lock.lock();
        // Tells of the latest write only: a failure followed by a success counts as good.
        background_ok_ = error.empty();
    }
    // Cleared under the same lock that found the slot empty, so no save can slip in between and be
    // left without a writer.
    writer_busy_ = false;
    writer_cv_.notify_all();
}

// Waits until the writer has emptied the slot, then joins the thread. The result is that of the
// last background write, not of direct saves.
bool ConfigManager::finish_background_saves() {
    std::unique_lock lock(writer_mutex_);
    writer_cv_.wait(lock, [this] { return !writer_busy_; });
    if (writer_.joinable()) {
        lock.unlock();
        writer_.join();
        lock.lock();
    }
    return background_ok_;
}

// Waits for queued text to be written, and joins the thread, because destroying a joinable
// std::thread would call std::terminate. The thread also uses members that must still exist.
ConfigManager::~ConfigManager() { finish_background_saves(); }

std::string ConfigManager::serialize(const json& tree) { return tree.dump(2, ' ', /*ensure_ascii=*/true); }

// The checked settings: their allowed integer range (a level name for logging.level), and the message of a value
// that breaks it. The typed reads take their ranges from here too.
struct ConfigManager::Rule {
    const char* section;
    const char* key;
    // The start of the message; the offending value is appended, as in "Invalid ZORVA port: 0".
    const char* label;
    std::int64_t lo;
    std::int64_t hi;
    // A section written whole by an older writer may leave the key out; the typed read gives the default then.
    bool may_be_missing = false;
};

const std::vector<ConfigManager::Rule>& ConfigManager::_rules() {
    static const std::vector<Rule> RULES = {
        {"zorva", "port", "Invalid ZORVA port: ", 1, 65535},
        {"zorva", "station", "Invalid station: ", 1, INT64_MAX},
        {"zorva", "radio", "Invalid radio: ", 1, INT64_MAX},
        {"deck", "brightness", "Invalid brightness: ", 0, 100},
        {"deck", "dim_after_minutes", "Invalid dim_after_minutes: ", 0, 120, true},
        {"timing", "long_press_ms", "Invalid long_press_ms: ", 100, INT64_MAX},
        {"timing", "double_click_ms", "Invalid double_click_ms: ", 50, INT64_MAX},
        {"logging", "level", "Invalid logging level: ", 0, 0},
        {"logging", "max_log_size_mb", "Invalid max_log_size_mb: ", 1, 100},
    };
    return RULES;
}

// Stops at the first broken rule. A missing value breaks its rule unless may_be_missing is set,
// and is shown as null in the message.
std::optional<ConfigManager::Problem> ConfigManager::_find_problem(const json& tree) {
    for (const Rule& rule : _rules()) {
        const json* v = nullptr;
        try {
            v = member(tree, rule.section, rule.key);
        } catch (const std::exception& e) {
            return Problem{rule.section, "", std::string("Validation error: ") + e.what()};
        }
        if (!v && rule.may_be_missing)
            continue;
        // Compared as a string_view because rule.key is a plain char pointer, and == on two of
        // those would compare addresses.
        const bool level = std::string_view(rule.key) == "level";
        const bool ok = v && (level ? v->is_string() && logging::level_from_name(v->get<std::string>())
                                    : integer_in(*v, rule.lo, rule.hi));
        if (!ok)
            return Problem{rule.section, rule.key, rule.label + shown(v)};
    }
    return std::nullopt;
}

// Checks one value before it is stored, by the same table as a save. A setting without a rule
// gives no message, which does not mean that its name is known.
std::optional<std::string> ConfigManager::check_value(const std::string& section, const std::string& key,
                                                      const json& value) {
    for (const Rule& rule : _rules()) {
        if (section != rule.section || key != rule.key)
            continue;
        const bool level = std::string_view(rule.key) == "level";
        const bool ok = level ? value.is_string() && logging::level_from_name(value.get<std::string>())
                              : integer_in(value, rule.lo, rule.hi);
        if (!ok)
            return rule.label + shown(&value);
    }
    return std::nullopt;
}

// The test hi > lo passes over logging.level. It and settings without a rule get the full range of
// int.
std::pair<std::int64_t, std::int64_t> ConfigManager::allowed_range(const std::string& section, const std::string& key) {
    for (const Rule& rule : _rules())
        if (section == rule.section && key == rule.key && rule.hi > rule.lo)
            return {rule.lo, rule.hi};
    return {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
}

// An unknown setting gives a null that lives as long as the program, so a reference can be
// returned in every case. The caller cannot tell it from a default that is null.
const json& ConfigManager::default_value(const std::string& section, const std::string& key) {
    static const json none;
    const auto s = DEFAULT_CONFIG.find(section);
    if (s == DEFAULT_CONFIG.end())
        return none;
    const auto k = s->find(key);
    return k == s->end() ? none : *k;
}

// Gives a value that fits both the rule and an int, else the default. A stored deck.brightness of
// 150 reads as 70. A timing.long_press_ms of 5000000000 passes its rule and can be saved, but does
// not fit an int and reads as 800.
int ConfigManager::get_int(const std::string& section, const std::string& key) const {
    const json& fallback = default_value(section, key);
    const int fallback_int = fallback.is_number_integer() ? fallback.get<int>() : 0;
    const auto [lo, hi] = allowed_range(section, key);
    const std::int64_t low = std::max<std::int64_t>(lo, std::numeric_limits<int>::min());
    const std::int64_t high = std::min<std::int64_t>(hi, std::numeric_limits<int>::max());
    const json value = get(section, key, fallback);
    return integer_in(value, low, high) ? static_cast<int>(value.get<std::int64_t>()) : fallback_int;
}

// Nothing is converted: a stored "true" in quotes is a string and gives the default.
bool ConfigManager::get_bool(const std::string& section, const std::string& key) const {
    const json& fallback = default_value(section, key);
    const json value = get(section, key, fallback);
    if (value.is_boolean())
        return value.get<bool>();
    return fallback.is_boolean() && fallback.get<bool>();
}

// A null such as the unset deck.selected_serial reads as an empty string. A string is returned as
// stored, without a check against the rules.
std::string ConfigManager::get_string(const std::string& section, const std::string& key) const {
    const json& fallback = default_value(section, key);
    const json value = get(section, key, fallback);
    if (value.is_string())
        return value.get<std::string>();
    return fallback.is_string() ? fallback.get<std::string>() : std::string();
}

bool ConfigManager::_validate(const json& tree, std::string* message) const {
    if (auto problem = _find_problem(tree)) {
        log()->error("{}", problem->message);
        if (message)
            *message = problem->message;
        return false;
    }
    log()->debug("Configuration validation passed");
    return true;
}

// Returns a copy, since the tree may change as soon as the lock is free. The fallback is for a
// missing key or a section that is no object; a stored null comes back as null.
json ConfigManager::get(const std::string& section, const std::string& key, const json& fallback) const {
    std::lock_guard lock(mutex_);
    auto s = config.find(section);
    if (s == config.end() || !s->is_object())
        return fallback;
    auto k = s->find(key);
    return k == s->end() ? fallback : *k;
}

// Changes memory only and checks nothing; a bad value is noticed at the next save, which is then
// refused.
void ConfigManager::set(const std::string& section, const std::string& key, const json& value) {
    {
        std::lock_guard lock(mutex_);
        // operator[] creates a missing section as null. That, or any other value that is no
        // object, is replaced by an empty object before the key is stored.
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

// Replaces the section whole, without filling gaps from the defaults. Leaving out zorva.port, for
// example, makes the next save fail with "Invalid ZORVA port: null".
void ConfigManager::set_section(const std::string& section, const json& values) {
    {
        std::lock_guard lock(mutex_);
        config[section] = values;
    }
    log()->debug("Config section updated: {}", section);
}

// A value that is no boolean counts as a first launch.
bool ConfigManager::is_first_launch() const {
    json v = get("app", "first_launch", true);
    return v.is_boolean() ? v.get<bool>() : true;
}

// If the save fails, the flag stays changed in memory, so is_first_launch() is false for the rest
// of this run although the file may still say otherwise.
bool ConfigManager::mark_configured() {
    set("app", "first_launch", false);
    if (!save()) {
        log()->error("Application could not be marked as configured: {}", last_save_error());
        return false;
    }
    log()->info("Application marked as configured");
    return true;
}

// Changes memory only. A recorded damage is kept, so a later save still sets the damaged file
// aside first.
void ConfigManager::reset_to_defaults() {
    log()->info("Resetting configuration to defaults");
    std::lock_guard lock(mutex_);
    config = DEFAULT_CONFIG;
}

// The model has no entry in _rules(), so an unknown name can be loaded and saved; it is caught
// here and answered with the size of "original".
GridSize ConfigManager::get_virtual_deck_size() const {
    json model = get("deck", "virtual_deck_model", "original");
    if (model.is_string()) {
        auto it = DECK_MODELS.find(model.get<std::string>());
        if (it != DECK_MODELS.end())
            return it->second;
    }
    log()->warn("Invalid virtual deck model '{}', using 'original'", value_text(model));
    return DECK_MODELS.at("original");
}

// A copy of the whole tree taken under one lock, so its sections belong to the same moment, which
// separate get() calls do not ensure.
json ConfigManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return config;
}

std::string ConfigManager::to_string() const { return "ConfigManager(dir='" + config_dir.string() + "')"; }

// Strings come out without quotes, so the text "null" and a real null look alike. Invalid UTF-8
// inside other values is replaced rather than thrown on, so logging or showing a value does not
// fail where serialize() would.
std::string ConfigManager::value_text(const json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace keyvane
