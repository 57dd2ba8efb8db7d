// Key themes: installs the themes shipped with the program into the configuration directory's themes folder,
// writes the built-in default theme, loads one theme and answers the key renderer with the style of each key.
// Created by the controller for one theme name, loaded once, then only read; shared with the ImageRenderer, which
// keeps it alive while it draws. GUI thread only; no lock.
#pragma once

#include "utils/image_renderer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace keyvane {

class ThemeManager : public StyleSource {
public:
    using json = nlohmann::ordered_json;

    static constexpr const char* DEFAULT_THEME_NAME = "default";
    // The built-in default theme: the shipped themes/default.json, compiled into the program.
    static const json& default_theme();

    // Creates `theme_dir` and its parents when missing (a failure is logged at ERROR; loading then fails).
    explicit ThemeManager(std::filesystem::path theme_dir, std::string theme_name = DEFAULT_THEME_NAME);

    // The folder of the shipped themes: <resources>/themes of an installed program, else the source tree's.
    static std::optional<std::filesystem::path> get_bundled_themes_dir();
    // Copies every shipped *.json that `theme_dir` lacks (contents and modification time); never overwrites.
    // Returns the number copied.
    int copy_bundled_themes_if_missing();
    // Writes default.json unless it exists. False only when writing failed.
    bool create_default_theme();
    // Reads `theme_dir`/`theme_name`.json. False (with an ERROR) when missing, unreadable, not JSON or without
    // "styles"; the styles loaded before stay as they were.
    bool load_theme();

    std::optional<json> get_style(const std::string& button_type, std::optional<int> rx, std::optional<int> tx,
                                  std::optional<int> state) const override;
    std::string get_title_text(const json& style, const SourceData& source) const override;
    json get_title_color(const json& style) const override;
    json get_background(const json& style) const override;
    std::optional<json> get_badge(const json& style) const override;
    std::optional<json> get_banner(const json& style) const override;

    // Whether a style's "filter" accepts a key (a missing "type" matches nothing, a left-out state key accepts
    // every state, a string state value accepts none).
    static bool filter_matches(const json& filter, const std::string& button_type, std::optional<int> rx,
                               std::optional<int> tx, std::optional<int> state);
    // The exact text create_default_theme writes: two-space indent, ASCII only, the platform's line ending, no
    // final line break.
    static std::string default_theme_text();

    const std::optional<json>& theme_data() const { return theme_data_; }
    // The loaded theme's "styles" as it stands in the file (normally an array); an empty array before a load.
    const json& styles() const { return styles_; }

    const std::filesystem::path theme_dir;
    const std::string theme_name;

private:
    // What the walk over the styles found for one key description: the style that matches, the style that stops
    // the walk (not an object, or a filter that is not one), or nothing.
    struct StyleOutcome {
        enum Kind { Match, NotAnObject, BadFilter, NoMatch } kind = NoMatch;
        std::size_t index = 0;
    };
    using StyleKey = std::tuple<std::string, std::optional<int>, std::optional<int>, std::optional<int>>;
    static constexpr std::size_t MAX_CACHED_STYLE_KEYS = 4096;
    StyleOutcome _find_style(const std::string& button_type, std::optional<int> rx, std::optional<int> tx,
                             std::optional<int> state) const;

    std::optional<json> theme_data_;
    json styles_ = json::array();
    // The outcome per key description of the loaded styles; emptied by every load. Guarded, as a renderer may ask
    // from the thread that draws.
    mutable std::mutex style_cache_mutex_;
    mutable std::map<StyleKey, StyleOutcome> style_cache_;
};

} // namespace keyvane
