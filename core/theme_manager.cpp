/*
 * Puts theme files into the themes folder, loads one JSON theme and picks the style a deck key is
 * drawn with. Copying the bundled themes and writing the built-in default both leave existing
 * files alone. load_theme reads the file named by theme_name and replaces the style list.
 * get_style then finds the first style whose filter fits a key's type and states, remembering the
 * outcome in a cache that load_theme empties. The style it returns can be handed to the title,
 * background, badge and banner getters, which supply a default or report the part as absent.
 */
#include "core/theme_manager.h"

#include "utils/logging.h"
#include "utils/resources.h"

#include <QFile>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace keyvane {
namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("theme_manager");
    return logger;
}

std::string state_text(std::optional<int> value) { return value ? std::to_string(*value) : "None"; }

// A theme value in a log line: JSON text, cut short so one bad value cannot flood the log.
std::string value_text(const json& value) {
    // The replace handler turns invalid UTF-8 into a substitute character; the default handler
    // would throw from inside a log call.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // 77 bytes plus the three dots make exactly 80, so a cut text is never longer than an uncut
    // one may be.
    if (text.size() > 80)
        text = text.substr(0, 77) + "...";
    return text;
}

// A member shown in a log line: a string as it is, `fallback` when missing, anything else as JSON.
std::string display_member(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    return it->is_string() ? it->get<std::string>() : value_text(*it);
}

// Gives a pointer into `object`, valid only while that object lives unchanged. A missing member
// and a non-object both give nullptr, but a member holding JSON null gives a real pointer, so
// callers that treat null as absent test for it themselves.
const json* find_member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A filter value accepts a state when left out or null, when it is that number, or when it is an array holding it.
bool accepts(const json* filter_value, int state) {
    if (!filter_value || filter_value->is_null())
        return true;
    // With [1, 2], state 2 is accepted and state 0 is not. Elements that are no numbers are passed
    // over, and an empty array accepts no state at all, unlike a filter value that is left out.
    if (filter_value->is_array()) {
        for (const json& element : *filter_value)
            if (element.is_number() && element == state)
                return true;
        return false;
    }
    return filter_value->is_number() && *filter_value == state;
}

// The built-in theme's text as shipped (themes/default.json, compiled in as a resource), Unix line endings.
const std::string& shipped_default_theme_text() {
    static const std::string text = [] {
        QFile file(QStringLiteral(":/keyvane/themes/default.json"));
        if (!file.open(QIODevice::ReadOnly)) {
            log()->error("The built-in default theme is missing from the program");
            // An empty style list keeps the text valid JSON, so callers can still parse it or
            // write it to disk.
            return std::string(R"({"styles": []})");
        }
        const QByteArray bytes = file.readAll();
        return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }();
    return text;
}

// Writes `text` beside `target` and renames it into place, so a failed write never leaves a half file behind.
void write_file_atomically(const fs::path& target, const std::string& text) {
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system. Failures are thrown as runtime_error, after an attempt to remove the temporary file
    // if it had been opened.
    fs::path temp = target;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot open " + temp.string() + " for writing");
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so an error such as a full disk shows up in the stream state
        // here, before the rename. Left to the destructor, it would go unnoticed.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("cannot rename " + temp.string() + ": " + ec.message());
    }
}

} // namespace

const ThemeManager::json& ThemeManager::default_theme() {
    // With exceptions off, a failed parse yields a discarded value, which is not an object and so
    // leads to the empty style list.
    static const json theme = [] {
        json parsed = json::parse(shipped_default_theme_text(), nullptr, /*allow_exceptions=*/false);
        return parsed.is_object() ? parsed : json{{"styles", json::array()}};
    }();
    return theme;
}

// Only makes sure the folder exists; no theme is loaded here. A folder that cannot be created is
// logged and construction still succeeds. The body must use theme_dir, since `dir` has been moved
// from.
ThemeManager::ThemeManager(fs::path dir, std::string name) : theme_dir(std::move(dir)), theme_name(std::move(name)) {
    std::error_code ec;
    if (!fs::is_directory(theme_dir, ec)) {
        fs::create_directories(theme_dir, ec);
        if (ec)
            log()->error("Cannot create theme directory {}: {}", theme_dir.string(), ec.message());
    }
}

std::optional<fs::path> ThemeManager::get_bundled_themes_dir() {
    const fs::path base = resource_base_dir().lexically_normal();
    const fs::path themes = resource_path("themes");
    // Affects only what is logged: in both cases the folder is returned when it exists and nullopt
    // when it does not.
    const bool from_source_tree = base == fs::path(KEYVANE_SOURCE_DIR).lexically_normal();
    std::error_code ec;
    const bool found = fs::is_directory(themes, ec);
    if (from_source_tree) {
        if (found)
            return themes;
        log()->warn("Source themes directory not found: {}", themes.string());
        return std::nullopt;
    }
    if (found) {
        log()->debug("Bundled themes directory: {}", themes.string());
        return themes;
    }
    log()->warn("Bundled themes directory not found: {}", themes.string());
    return std::nullopt;
}

// Returns how many files were newly copied. Themes already present are not counted, so 0 can also
// mean there was nothing left to do. One file's failure is logged and the remaining files are
// still tried.
int ThemeManager::copy_bundled_themes_if_missing() {
    const std::optional<fs::path> bundled = get_bundled_themes_dir();
    if (!bundled) {
        log()->debug("No bundled themes to copy");
        return 0;
    }
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code forms keep the walk from throwing. An error ends the loop, and the files
    // collected up to then are still copied.
    for (fs::directory_iterator it(*bundled, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.size() >= 5 && name.ends_with(".json") && it->is_regular_file(type_ec))
            files.push_back(it->path());
    }
    if (files.empty()) {
        log()->warn("No theme files found in bundled directory");
        return 0;
    }
    int copied = 0;
    for (const fs::path& source : files) {
        const std::string name = source.filename().string();
        const fs::path target = theme_dir / name;
        std::error_code exists_ec;
        // symlink_status does not follow links, so even a link whose target is gone counts as
        // existing and is not replaced.
        if (fs::exists(fs::symlink_status(target, exists_ec))) {
            log()->debug("Theme already exists, skipping: {}", name);
            continue;
        }
        // Copied under a name that is no theme, then renamed: a failed copy never leaves a broken theme that
        // would then be kept forever.
        fs::path temp = theme_dir / ("." + name + ".part");
        std::error_code copy_ec;
        // Overwriting matters only for the .part file, which an interrupted earlier run may have
        // left behind; the theme itself was found absent above.
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing, copy_ec);
        // Each following step runs only while copy_ec is clear, so the first failure skips the
        // rest and is the one logged. The source's modification time is set before the rename, so
        // the theme appears under its final name with that time already in place.
        fs::file_time_type modified{};
        if (!copy_ec)
            modified = fs::last_write_time(source, copy_ec);
        if (!copy_ec)
            fs::last_write_time(temp, modified, copy_ec);
        if (!copy_ec)
            fs::rename(temp, target, copy_ec);
        if (copy_ec) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            log()->error("Failed to copy {}: {}", name, copy_ec.message());
            continue;
        }
        log()->info("✓ Copied bundled theme: {}", name);
        ++copied;
    }
    if (copied > 0)
        log()->info("✓ Copied {} theme file(s) from bundle", copied);
    return copied;
}

// On Windows each line feed gets a carriage return before it, so "{\n" grows from two bytes to
// three. The conversion has to happen here because write_file_atomically writes in binary mode and
// translates nothing.
std::string ThemeManager::default_theme_text() {
    std::string text = shipped_default_theme_text();
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

// True means that default.json is there, whether just written or found; the content of an existing
// file is not looked at.
bool ThemeManager::create_default_theme() {
    const fs::path path = theme_dir / "default.json";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        log()->debug("Default theme already exists");
        return true;
    }
    try {
        write_file_atomically(path, default_theme_text());
    } catch (const std::exception& e) {
        log()->error("Error creating default theme: {}", e.what());
        return false;
    }
    log()->info("✓ Default theme created: {}", path.string());
    return true;
}

// The current theme is replaced only after the new document has passed every check, so a failed
// load returns false and leaves the previous styles, cache and theme data in place.
bool ThemeManager::load_theme() {
    // The name becomes a file name inside the themes folder and never a path leading out of it.
    if (theme_name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        // The search set is built with an explicit length of 3 so that it includes the NUL
        // character, at which a plain C string would end.
        log()->error("Invalid theme name: {}", theme_name);
        return false;
    }
    const fs::path path = theme_dir / (theme_name + ".json");
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        log()->error("Theme file not found: {}", path.string());
        return false;
    }
    std::string text;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open " + path.string());
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            throw std::runtime_error("cannot read " + path.string());
    } catch (const std::exception& e) {
        log()->error("Error loading theme: {}", e.what());
        return false;
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        log()->error("Invalid JSON in theme file: {}", e.what());
        return false;
    } catch (const std::exception& e) {
        log()->error("Error loading theme: {}", e.what());
        return false;
    }
    // An array is reported here as lacking 'styles'; other non-objects, such as a number or null,
    // fall through to the next check, which names their type.
    if (document.is_array() || (document.is_object() && !document.contains("styles"))) {
        log()->error("Theme file missing 'styles' key");
        return false;
    }
    if (!document.is_object()) {
        log()->error("Error loading theme: the theme file holds a {} instead of an object", document.type_name());
        return false;
    }
    // The type of 'styles' is not checked: a theme with a non-array here still loads, is counted
    // as 0 styles, and get_style then warns and returns nothing.
    styles_ = document["styles"];
    {
        // Cached outcomes are indices into the previous style list, so they must not outlive it.
        std::lock_guard lock(style_cache_mutex_);
        style_cache_.clear();
    }
    const std::size_t count = styles_.is_array() ? styles_.size() : 0;
    log()->info("✓ Theme loaded: {} v{} ({} styles)", display_member(document, "name", "Unknown"),
                display_member(document, "version", "Unknown"), count);
    // Moved last, because the log line above still reads the name and version from the document.
    theme_data_ = std::move(document);
    return true;
}

// A filter without a string "type" matches nothing. Antennas are checked by rx and tx only,
// functions by state only, other button types by type alone. A state the caller leaves out is not
// tested. For an antenna with rx 2 and tx 0, {"type": "antenna", "rx": [1, 2]} matches, since the
// filter says nothing about tx; with rx 0 it does not.
bool ThemeManager::filter_matches(const json& filter, const std::string& button_type, std::optional<int> rx,
                                  std::optional<int> tx, std::optional<int> state) {
    const json* type = find_member(filter, "type");
    if (!type || !type->is_string())
        return false;
    const std::string& filter_type = type->get_ref<const std::string&>();
    if (filter_type != "*" && filter_type != button_type)
        return false;
    if (button_type == "antenna") {
        if (rx && !accepts(find_member(filter, "rx"), *rx))
            return false;
        if (tx && !accepts(find_member(filter, "tx"), *tx))
            return false;
        return true;
    }
    if (button_type == "function")
        return !state || accepts(find_member(filter, "state"), *state);
    return true;
}

// The first fitting style in theme order wins, so specific styles have to stand before general
// ones. The result is a copy of the style, or nullopt with a warning when there is none.
std::optional<ThemeManager::json> ThemeManager::get_style(const std::string& button_type, std::optional<int> rx,
                                                          std::optional<int> tx, std::optional<int> state) const {
    if (!styles_.is_array()) {
        log()->warn("Theme 'styles' is not an array: {}", value_text(styles_));
        return std::nullopt;
    }
    if (styles_.empty()) {
        log()->warn("No styles loaded");
        return std::nullopt;
    }
    // The styles are walked once per distinct key description; every later key of that description takes the
    // remembered outcome (and writes the same log line), so drawing a deck does not scan the theme for each key.
    const StyleKey key{button_type, rx, tx, state};
    std::optional<StyleOutcome> outcome;
    {
        std::lock_guard lock(style_cache_mutex_);
        if (auto it = style_cache_.find(key); it != style_cache_.end())
            outcome = it->second;
    }
    if (!outcome) {
        // The walk runs without the mutex held. Two threads may therefore work out the same key at
        // once; emplace then keeps the first entry, and each thread continues with its own
        // outcome.
        outcome = _find_style(button_type, rx, tx, state);
        std::lock_guard lock(style_cache_mutex_);
        if (style_cache_.size() >= MAX_CACHED_STYLE_KEYS)
            style_cache_.clear(); // key descriptions are few; this only bounds a caller that invents many
        style_cache_.emplace(key, *outcome);
    }
    const std::size_t i = outcome->index;
    switch (outcome->kind) {
    case StyleOutcome::Match:
        log()->debug("Style match: {} for type={} rx={} tx={} state={}", display_member(styles_[i], "id", "unknown"),
                     button_type, state_text(rx), state_text(tx), state_text(state));
        return styles_[i];
    case StyleOutcome::NotAnObject:
        log()->warn("Style styles[{}] is not an object: {}", i, value_text(styles_[i]));
        return std::nullopt;
    // This kind is recorded only when the style has a "filter" member, which the const operator[]
    // below relies on.
    case StyleOutcome::BadFilter:
        log()->warn("Style '{}': filter is not an object: {}", display_member(styles_[i], "id", "unknown"),
                    value_text(styles_[i]["filter"]));
        return std::nullopt;
    case StyleOutcome::NoMatch:
        break;
    }
    log()->warn("No style match for type={} rx={} tx={} state={}", button_type, state_text(rx), state_text(tx),
                state_text(state));
    return std::nullopt;
}

// A malformed entry ends the walk instead of being skipped: for a non-matching style, then the
// number 5, then a matching style, the outcome is NotAnObject at index 1 and the third is never
// reached. Styles before the malformed one still match normally.
ThemeManager::StyleOutcome ThemeManager::_find_style(const std::string& button_type, std::optional<int> rx,
                                                     std::optional<int> tx, std::optional<int> state) const {
    // Stands in for a missing or null filter. Having no "type", it matches nothing, so a style
    // without a filter is passed over rather than used as a catch-all.
    static const json empty_filter = json::object();
    for (std::size_t i = 0; i < styles_.size(); ++i) {
        const json& candidate = styles_[i];
        if (!candidate.is_object())
            return {StyleOutcome::NotAnObject, i};
        const json* filter = find_member(candidate, "filter");
        if (filter && !filter->is_null() && !filter->is_object())
            return {StyleOutcome::BadFilter, i};
        if (filter_matches(filter && filter->is_object() ? *filter : empty_filter, button_type, rx, tx, state))
            return {StyleOutcome::Match, i};
    }
    return {StyleOutcome::NoMatch, 0};
}

// The fixed "text" serves as the fallback for the variable. With {"text": "--", "variable":
// "longName"}, a filled longName is shown, while an empty or unknown one gives "--". If there is
// no fixed text either, the title is empty.
std::string ThemeManager::get_title_text(const json& style, const SourceData& source) const {
    const json* title_part = find_member(style, "title");
    static const json empty_title = json::object();
    const json& t = title_part && title_part->is_object() ? *title_part : empty_title;

    std::string text;
    if (const json* fixed = find_member(t, "text"); fixed && !fixed->is_null())
        text = fixed->is_string() ? fixed->get<std::string>()
                                  : fixed->dump(-1, ' ', false, json::error_handler_t::replace);

    const json* source_kind = find_member(t, "source");
    // Leaving out "source" means the same as "variable"; another string or a non-string value
    // selects the fixed text.
    const bool variable = !source_kind || (source_kind->is_string() && *source_kind == "variable");
    if (!variable)
        return text;
    const json* variable_name = find_member(t, "variable");
    std::string field = "shortName";
    // A missing "variable" keeps shortName, but one that is present and not a string, null
    // included, gives the fixed text.
    if (variable_name) {
        if (!variable_name->is_string())
            return text;
        field = variable_name->get<std::string>();
    }
    auto value = source.find(field);
    if (value == source.end() || value->second.empty())
        return text;
    return value->second;
}

// The colour is handed on as the theme has it, whatever its JSON type; white applies only when the
// title or its colour is missing.
ThemeManager::json ThemeManager::get_title_color(const json& style) const {
    const json* title_part = find_member(style, "title");
    if (const json* color = title_part ? find_member(*title_part, "color") : nullptr)
        return *color;
    return "#ffffff";
}

// The result always has a "type" of solid or gradient, so a caller can branch on that alone. A
// plain string becomes a solid colour; a missing background, or one that is neither string nor
// object, becomes solid #1e1e1e.
ThemeManager::json ThemeManager::get_background(const json& style) const {
    const json* background = find_member(style, "background");
    if (background && background->is_string())
        return json{{"type", "solid"}, {"color", *background}};
    if (background && background->is_object()) {
        // An object is always a vertical gradient, whatever its own "type" says.
        const json* direction = find_member(*background, "direction");
        // Direction and colours are filled in separately, so a theme may give just one of them. A
        // value that is present is passed on unchecked.
        const json* colors = find_member(*background, "colors");
        return json{{"type", "gradient"},
                    {"direction", direction ? *direction : json("to bottom")},
                    {"colors", colors ? *colors : json::array({"#000000", "#000000"})}};
    }
    return json{{"type", "solid"}, {"color", "#1e1e1e"}};
}

// A null badge counts as none, the same as a missing one. Other values are returned as they are,
// so the caller must check the type.
std::optional<ThemeManager::json> ThemeManager::get_badge(const json& style) const {
    const json* badge_part = find_member(style, "badge");
    if (!badge_part || badge_part->is_null())
        return std::nullopt;
    return *badge_part;
}

// Follows the same rule as get_badge: null or missing gives nullopt, and anything else is copied
// out unchecked.
std::optional<ThemeManager::json> ThemeManager::get_banner(const json& style) const {
    const json* banner_part = find_member(style, "banner");
    if (!banner_part || banner_part->is_null())
        return std::nullopt;
    return *banner_part;
}

} // namespace keyvane
