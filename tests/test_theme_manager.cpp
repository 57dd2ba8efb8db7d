/*
 * Tests the theme manager on throwaway folders: writing the default theme, loading a JSON file by
 * name, choosing the style for a key's state, reading the parts of a style and copying bundled
 * themes. Many checks compare log lines word for word, so rewording a message in the manager means
 * changing it here too. A log capture has to exist before the call whose messages it checks, which
 * is why it often precedes the theme. A suite run once per shipped theme then measures real
 * colours, to see that key states can be told apart and texts can be read.
 */
#include "core/theme_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/image_renderer.h"
#include "utils/resources.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using keyvane::ImageRenderer;
using keyvane::SourceData;
using keyvane::ThemeManager;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ThemeManager::json;
namespace fs = std::filesystem;

namespace {

// The shipped default theme: stored setups rely on its exact bytes, so they are pinned by their digest.
const char* const DEFAULT_THEME_SHA256 = "a5c24f584552dfc2eb834915b103a7f0ee27c0872882cca5c6a63ea480e8f876";

// Read on first use and kept for the rest of the run. A first call while a ResourceDirOverride is
// active would keep whatever that folder holds.
const std::string& default_theme_file() {
    static const std::string text = read_file(keyvane::resource_path("themes/default.json"));
    return text;
}

// Points the program's resource directory somewhere else for one test.
class ResourceDirOverride {
public:
    // Without a folder the override is removed, so the program finds its resources the ordinary way.
    explicit ResourceDirOverride(const std::optional<fs::path>& dir) {
        // Copied into a string, since the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* old = std::getenv("KEYVANE_RESOURCE_DIR"))
            saved_ = old;
        if (dir)
            ::setenv("KEYVANE_RESOURCE_DIR", dir->string().c_str(), 1);
        else
            ::unsetenv("KEYVANE_RESOURCE_DIR");
    }
    // Puts back the earlier value, or removes the variable if there was none. The environment
    // belongs to the whole process, so a leftover override would reach later tests.
    ~ResourceDirOverride() {
        if (saved_)
            ::setenv("KEYVANE_RESOURCE_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("KEYVANE_RESOURCE_DIR");
    }

private:
    // Empty means the variable was not set, which is different from being set to an empty string.
    std::optional<std::string> saved_;
};

// Keeps "no style" (nullopt) apart from "a style without an id" ("unknown"), so a comparison
// cannot confuse the two.
std::optional<std::string> style_id(const std::optional<json>& style) {
    if (!style)
        return std::nullopt;
    return style->value("id", std::string("unknown"));
}

// A manager loaded from a theme file with the given text.
struct LoadedTheme {
    // Declared before the manager, so the folder is still there when the manager is destroyed.
    TempDir dir;
    std::optional<ThemeManager> manager;
    bool loaded = false;

    // The file is written before the manager is made and loaded. The result is stored rather than
    // asserted, as several tests pass in text that must fail to load.
    explicit LoadedTheme(const std::string& text, const std::string& name = "test") {
        write_file(dir / (name + ".json"), text);
        manager.emplace(dir.path(), name);
        loaded = manager->load_theme();
    }
    ThemeManager& operator*() { return *manager; }
    ThemeManager* operator->() { return &*manager; }
};

} // namespace

TEST(ThemeManagerDefaultTheme, WrittenByteForByteAndIdenticalToTheShippedFile) {
    TempDir dir;
    LogCapture logs;
    // Neither folder level exists yet; the constructor creates both, before any theme is written.
    ThemeManager tm(dir / "nested" / "themes");
    EXPECT_TRUE(fs::is_directory(dir / "nested" / "themes"));
    ASSERT_TRUE(tm.create_default_theme());
    const fs::path written = dir / "nested" / "themes" / "default.json";
    EXPECT_EQ(read_file(written), default_theme_file());
    EXPECT_TRUE(logs.has("INFO", "✓ Default theme created: " + written.string()));
    // The digest is taken from the shipped file, so an edit made to that file and to the built-in
    // default alike is still noticed.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(default_theme_file()), QCryptographicHash::Sha256);
    EXPECT_EQ(digest.toHex().toStdString(), DEFAULT_THEME_SHA256) << "the shipped default theme was changed";
    EXPECT_EQ(ThemeManager::default_theme(), json::parse(default_theme_file()));
    // The theme is staged under this name first, and a finished write must leave nothing of it
    // behind.
    EXPECT_FALSE(fs::exists(dir / "nested" / "themes" / "default.json.tmp"));
}

TEST(ThemeManagerDefaultTheme, ExistingFileIsLeftAlone) {
    TempDir dir;
    // Valid but different from the default theme, so an overwrite would show in the comparison
    // below.
    write_file(dir / "default.json", "{\"styles\": []}");
    LogCapture logs;
    ThemeManager tm(dir.path());
    EXPECT_TRUE(tm.create_default_theme());
    EXPECT_EQ(read_file(dir / "default.json"), "{\"styles\": []}");
    EXPECT_TRUE(logs.has("DEBUG", "Default theme already exists"));
}

TEST(ThemeManagerDefaultTheme, WriteFailureIsReportedAndLoadingThenFindsNoFile) {
    TempDir dir;
    // A folder in the way of the temporary file makes the write fail even for root.
    fs::create_directories(dir / "default.json.tmp" / "x");
    LogCapture logs;
    ThemeManager tm(dir.path());
    EXPECT_FALSE(tm.create_default_theme());
    // Compared up to the colon, because the rest of the message describes the particular failure.
    EXPECT_TRUE(logs.contains("theme_manager - ERROR - Error creating default theme: "));
    EXPECT_FALSE(fs::exists(dir / "default.json"));
    EXPECT_FALSE(tm.load_theme());
    EXPECT_TRUE(logs.has("ERROR", "Theme file not found: " + (dir / "default.json").string()));
}

TEST(ThemeManagerDefaultTheme, FolderThatCannotBeCreatedIsLoggedNotThrown) {
    TempDir dir;
    // A plain file stands where a parent folder is needed, so creating "themes" below it fails for
    // any user.
    write_file(dir / "file", "x");
    LogCapture logs;
    std::optional<ThemeManager> tm;
    // Built in place inside an optional, so that the constructor runs under the check and the
    // manager can still be used afterwards.
    ASSERT_NO_THROW(tm.emplace(dir / "file" / "themes"));
    EXPECT_TRUE(logs.contains("theme_manager - ERROR - Cannot create theme directory "));
    EXPECT_FALSE(tm->create_default_theme());
    EXPECT_FALSE(tm->load_theme());
}

// One row of the filter table. The filter is JSON text, and rx, tx and state are what the key
// reports, empty where that kind of key has no such value.
struct MatchCase {
    const char* filter;
    const char* type;
    std::optional<int> rx, tx, state;
    bool matches;
};

// The type is compared first, then the keys that belong to the kind of key asked about. So
// {"type": "*", "rx": 2} refuses an antenna with rx 1 but accepts a function, for which rx is not
// read. A state the key does not have is not compared either: "state": 1 matches a function
// without one.
TEST(ThemeManagerMatching, FilterRuleToTheLetter) {
    const std::optional<int> none;
    const std::vector<MatchCase> cases = {
        {R"({"type": "antenna", "rx": 2, "tx": 2})", "antenna", 2, 2, none, true},
        {R"({"type": "antenna", "rx": 2, "tx": 2})", "antenna", 1, 2, none, false},
        {R"({"type": "antenna", "rx": [0, 1], "tx": 2})", "antenna", 1, 2, none, true},
        {R"({"type": "antenna", "rx": [0, 1], "tx": 2})", "antenna", 2, 2, none, false},
        // No "type", or no filter at all, never matches.
        {R"({"rx": 2, "tx": 2})", "antenna", 2, 2, none, false},
        {R"({})", "antenna", 1, 1, none, false},
        {R"({"type": "Antenna"})", "antenna", 1, 1, none, false},
        {R"({"type": 1})", "antenna", 1, 1, none, false},
        {R"({"type": "function"})", "antenna", 1, 1, none, false},
        // "*" as a state value accepts nothing; a left-out or null key accepts everything.
        {R"({"type": "antenna", "rx": "*"})", "antenna", 1, 1, none, false},
        {R"({"type": "antenna", "rx": ["*"]})", "antenna", 1, 1, none, false},
        {R"({"type": "antenna"})", "antenna", 0, 2, none, true},
        {R"({"type": "antenna", "rx": null, "tx": null})", "antenna", 2, 0, none, true},
        // Compared as numbers.
        {R"({"type": "antenna", "rx": 2.0})", "antenna", 2, 1, none, true},
        {R"({"type": "antenna", "rx": [0, "1"]})", "antenna", 1, 1, none, false},
        {R"({"type": "antenna", "rx": true})", "antenna", 1, 1, none, false},
        // Each type reads only its own keys.
        {R"({"type": "antenna", "state": 0})", "antenna", 1, 1, 2, true},
        {R"({"type": "function", "rx": 0, "tx": 0, "state": 1})", "function", 2, 2, 1, true},
        {R"({"type": "function", "state": [1, 2]})", "function", none, none, 2, true},
        {R"({"type": "function", "state": [1, 2]})", "function", none, none, 0, false},
        {R"({"type": "function", "state": 1})", "function", none, none, none, true},
        // The wildcard type.
        {R"({"type": "*", "rx": 2})", "antenna", 2, 0, none, true},
        {R"({"type": "*", "rx": 2})", "antenna", 1, 0, none, false},
        {R"({"type": "*", "rx": 2})", "function", none, none, 0, true},
        {R"({"type": "*"})", "function", none, none, 3, true},
        {R"({"type": "*", "rx": 5, "state": 5})", "rotator", 1, 1, 1, true},
    };
    for (const MatchCase& c : cases) {
        // Calls the rule directly, without a loaded theme. In the failure message -1 stands for an
        // empty value.
        EXPECT_EQ(ThemeManager::filter_matches(json::parse(c.filter), c.type, c.rx, c.tx, c.state), c.matches)
            << c.filter << " against " << c.type << " rx=" << c.rx.value_or(-1) << " tx=" << c.tx.value_or(-1)
            << " state=" << c.state.value_or(-1);
    }
}

TEST(ThemeManagerMatching, DefaultThemeGivesEachKeyItsStyle) {
    LoadedTheme theme(default_theme_file());
    ASSERT_TRUE(theme.loaded);
    struct Case {
        // The table puts tx before rx, while get_style takes rx before tx. The row {2, 1}
        // therefore asks for rx 1 with tx 2 and expects "btn_antenna_sel_tx".
        int tx, rx;
        const char* id;
    };
    const std::vector<Case> antennas = {
        {2, 2, "btn_antenna_sel"},        {2, 1, "btn_antenna_sel_tx"},  {2, 0, "btn_antenna_sel_tx"},
        {1, 2, "btn_antenna_avail_rx"},   {1, 1, "btn_antenna_avail"},   {1, 0, "btn_antenna_avail"},
        {0, 2, "btn_rxantenna_avail_rx"}, {0, 1, "btn_rxantenna_avail"}, {0, 0, "btn_rxantenna_avail"},
    };
    for (const Case& c : antennas)
        EXPECT_EQ(style_id(theme->get_style("antenna", c.rx, c.tx, std::nullopt)), c.id) << c.tx << "/" << c.rx;
    EXPECT_EQ(style_id(theme->get_style("function", std::nullopt, std::nullopt, 0)), "btn_function_unavail");
    EXPECT_EQ(style_id(theme->get_style("function", std::nullopt, std::nullopt, 1)), "btn_function_avail");
    EXPECT_EQ(style_id(theme->get_style("function", std::nullopt, std::nullopt, 2)), "btn_function_sel");
    // A state no function style names falls through to the catch-all, and so does a TX state of 3.
    EXPECT_EQ(style_id(theme->get_style("function", std::nullopt, std::nullopt, 3)), "btn_fallback");
    // The arguments are rx 1 and tx 3.
    EXPECT_EQ(style_id(theme->get_style("antenna", 1, 3, std::nullopt)), "btn_fallback");
}

TEST(ThemeManagerMatching, FirstMatchWinsAndMissesAreLogged) {
    // Both "any" and "exact" fit the question below, and the earlier one wins: position in the
    // file decides, not how narrow a filter is. The first two entries lack a type and are passed
    // over.
    LoadedTheme theme(R"({"styles": [
        {"id": "no_filter"},
        {"id": "no_type", "filter": {"rx": 1, "tx": 1}},
        {"id": "any", "filter": {"type": "*"}},
        {"id": "exact", "filter": {"type": "antenna", "rx": 1, "tx": 1}}]})");
    ASSERT_TRUE(theme.loaded);
    LogCapture logs;
    EXPECT_EQ(style_id(theme->get_style("antenna", 1, 1, std::nullopt)), "any");
    EXPECT_TRUE(logs.has("DEBUG", "Style match: any for type=antenna rx=1 tx=1 state=None"));

    // The filter wants rx 2 and the question has rx 1, so the single style is refused and the miss
    // is logged as a warning.
    LoadedTheme narrow(R"({"styles": [{"id": "a", "filter": {"type": "antenna", "rx": 2}}]})");
    EXPECT_EQ(narrow->get_style("antenna", 1, 1, std::nullopt), std::nullopt);
    EXPECT_TRUE(logs.has("WARNING", "No style match for type=antenna rx=1 tx=1 state=None"));

    // An empty list is a valid theme and loads. Asking it for a style gives a warning of its own,
    // not the one for a missed match.
    LoadedTheme empty(R"({"name": "Empty", "styles": []})");
    ASSERT_TRUE(empty.loaded);
    EXPECT_EQ(empty->get_style("function", std::nullopt, std::nullopt, 1), std::nullopt);
    EXPECT_TRUE(logs.has("WARNING", "No styles loaded"));
}

TEST(ThemeManagerMatching, MalformedStylesAreWarnedAboutNotThrown) {
    // Started before the themes are loaded, so a warning is seen whether it comes from the loading
    // or from the look-up.
    LogCapture logs;
    // Loading requires the "styles" key to be present, not that it holds an array, so this
    // succeeds and the look-up simply finds nothing.
    LoadedTheme not_array(R"({"styles": {"id": "x"}})");
    ASSERT_TRUE(not_array.loaded);
    EXPECT_EQ(not_array->get_style("antenna", 1, 1, std::nullopt), std::nullopt);
    EXPECT_TRUE(logs.has("WARNING", R"(Theme 'styles' is not an array: {"id":"x"})"));

    LoadedTheme not_object(R"({"styles": [{"id": "f", "filter": {"type": "function"}}, 42]})");
    // One bad entry does not spoil its neighbours: the function style at index 0 is still found,
    // while the antenna question finds nothing and ends without an exception.
    EXPECT_EQ(style_id(not_object->get_style("function", std::nullopt, std::nullopt, 1)), "f");
    EXPECT_EQ(not_object->get_style("antenna", 1, 1, std::nullopt), std::nullopt);
    EXPECT_TRUE(logs.has("WARNING", "Style styles[1] is not an object: 42"));

    // A filter that is a string is treated as no match, and the warning names the style by its id.
    LoadedTheme bad_filter(R"({"styles": [{"id": "b", "filter": "antenna"}]})");
    EXPECT_EQ(bad_filter->get_style("antenna", 1, 1, std::nullopt), std::nullopt);
    EXPECT_TRUE(logs.has("WARNING", R"(Style 'b': filter is not an object: "antenna")"));
}

TEST(ThemeManagerLoading, FailuresAreLoggedAndLeaveNoStyles) {
    struct Case {
        const char* text;
        const char* message; // exact, or a prefix when it ends in ": "
    };
    // From broken JSON to valid JSON of the wrong shape. In the second row "styles" sits inside an
    // array element, so at the top level it counts as missing.
    const std::vector<Case> cases = {
        {"{\"styles\": [", "Invalid JSON in theme file: "},
        {"[{\"styles\": []}]", "Theme file missing 'styles' key"},
        {"{\"name\": \"No styles\"}", "Theme file missing 'styles' key"},
        {"42", "Error loading theme: "},
    };
    for (const Case& c : cases) {
        // A fresh capture for each row, made before the theme because LoadedTheme loads in its
        // constructor.
        LogCapture logs;
        LoadedTheme theme(c.text);
        EXPECT_FALSE(theme.loaded) << c.text;
        // After a failed load the styles read as an empty array and the theme data as absent, so
        // callers can go on asking without a special case.
        EXPECT_EQ(theme->styles(), json::array()) << c.text;
        EXPECT_EQ(theme->theme_data(), std::nullopt) << c.text;
        const std::string m = c.message;
        if (m.ends_with(": "))
            EXPECT_TRUE(logs.contains("theme_manager - ERROR - " + m)) << c.text;
        else
            EXPECT_TRUE(logs.has("ERROR", m)) << c.text;
    }

    TempDir dir;
    LogCapture logs;
    ThemeManager missing(dir.path(), "nowhere");
    EXPECT_FALSE(missing.load_theme());
    EXPECT_TRUE(logs.has("ERROR", "Theme file not found: " + (dir / "nowhere.json").string()));

    // A name never leads out of the themes folder.
    write_file(dir / "outside.json", default_theme_file());
    fs::create_directories(dir / "themes");
    // Followed literally, the name would lead to the valid outside.json written above. The refusal
    // must therefore come from the name itself and not from a missing file.
    ThemeManager escaping(dir / "themes", "../outside");
    EXPECT_FALSE(escaping.load_theme());
    EXPECT_TRUE(logs.has("ERROR", "Invalid theme name: ../outside"));
}

TEST(ThemeManagerLoading, SuccessLogsNameVersionAndCount) {
    LogCapture logs;
    // Neither name nor version is given, so both read "Unknown" in the log. Styles without a
    // filter still count towards the 2.
    LoadedTheme plain(R"({"styles": [{"id": "a"}, {"id": "b"}]})");
    EXPECT_TRUE(plain.loaded);
    EXPECT_TRUE(logs.has("INFO", "✓ Theme loaded: Unknown vUnknown (2 styles)"));
    EXPECT_EQ(plain->styles().size(), 2u);

    LoadedTheme named(default_theme_file(), "default");
    EXPECT_TRUE(named.loaded);
    // Ties the log line to the default theme's name, version and number of styles.
    EXPECT_TRUE(logs.has("INFO", "✓ Theme loaded: Default Theme v1.0 (10 styles)"));
    ASSERT_TRUE(named->theme_data());
    EXPECT_EQ(*named->theme_data(), ThemeManager::default_theme());
}

TEST(ThemeManagerAccessors, TitleText) {
    // The temporary folder object lasts until the end of this statement. That is enough, since the
    // accessors work on the style handed to them and no theme is loaded.
    ThemeManager tm(TempDir().path() / "unused");
    const SourceData ant{{"shortName", "Yagi"}};
    const SourceData unnamed{{"shortName", ""}};
    struct Case {
        const char* style;
        // A reference, so the two sources must outlive the table; they are declared above it.
        const SourceData& source;
        const char* text;
    };
    // Without a "source" the title comes from a variable, and without a "variable" that is
    // shortName. If the variable is missing or empty, "text" is used, and without that the title
    // is empty. An explicit null source does not count as left out: the fourth row gives "T"
    // although a short name exists.
    const std::vector<Case> cases = {
        {R"({})", ant, "Yagi"},
        {R"({"title": {"source": "variable", "variable": "shortName", "text": "T"}})", ant, "Yagi"},
        {R"({"title": {"source": "fixed", "text": "T"}})", ant, "T"},
        {R"({"title": {"source": null, "text": "T"}})", ant, "T"},
        {R"({"title": {"variable": "longName", "text": "T"}})", ant, "T"},
        {R"({"title": {"variable": "longName"}})", ant, ""},
        {R"({"title": {"text": "T"}})", unnamed, "T"},
        {R"({"title": {"color": "#123456"}})", unnamed, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tm.get_title_text(json::parse(c.style), c.source), c.text) << c.style;
}

TEST(ThemeManagerAccessors, ColourBackgroundBadgeAndBanner) {
    ThemeManager tm(TempDir().path() / "unused");
    EXPECT_EQ(tm.get_title_color(json::parse(R"({})")), "#ffffff");
    EXPECT_EQ(tm.get_title_color(json::parse(R"({"title": {"color": "#C80000"}})")), "#C80000");

    struct Case {
        const char* style;
        const char* background;
    };
    // Text becomes a solid colour, and a missing or unusable value becomes #1e1e1e. For an object,
    // a missing direction and missing colours are filled in with "to bottom" and two blacks.
    const std::vector<Case> cases = {
        {R"({"background": "#112233"})", R"({"type": "solid", "color": "#112233"})"},
        {R"({})", R"({"type": "solid", "color": "#1e1e1e"})"},
        {R"({"background": 7})", R"({"type": "solid", "color": "#1e1e1e"})"},
        // An object is always a gradient, whatever its own "type" says.
        {R"({"background": {"type": "solid", "color": "#ff0000"}})",
         R"({"type": "gradient", "direction": "to bottom", "colors": ["#000000", "#000000"]})"},
        {R"({"background": {"direction": "to top", "colors": ["#010101", "#020202", "#030303"]}})",
         R"({"type": "gradient", "direction": "to top", "colors": ["#010101", "#020202", "#030303"]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tm.get_background(json::parse(c.style)), json::parse(c.background)) << c.style;

    const json with_parts = json::parse(R"({"badge": {"text": "TX"}, "banner": {}})");
    EXPECT_EQ(tm.get_badge(with_parts), json::parse(R"({"text": "TX"})"));
    // An empty object is still a banner and is returned as one, whereas null counts the same as a
    // part that is left out.
    EXPECT_EQ(tm.get_banner(with_parts), json::object());
    EXPECT_EQ(tm.get_badge(json::parse(R"({"badge": null})")), std::nullopt);
    EXPECT_EQ(tm.get_banner(json::object()), std::nullopt);
}

TEST(ThemeManagerBundled, CopiesMissingThemesWithTheirTimesAndNeverOverwrites) {
    TempDir bundle_root;
    const fs::path bundle = bundle_root / "themes";
    fs::create_directories(bundle);
    // The two themes have different contents, so a mix-up between the files would show.
    write_file(bundle / "dark.json", "{\"styles\": [1]}");
    write_file(bundle / "sunset.json", "{\"styles\": [2]}");
    write_file(bundle / "notes.txt", "not a theme");
    // Two days back, so a copy stamped with the current time cannot pass for one that kept the
    // original's.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(bundle / "dark.json", old_time);
    // Declared after the folder it points to, so the variable is restored before that folder
    // object is destroyed.
    ResourceDirOverride resources(bundle_root.path());

    TempDir config;
    ThemeManager tm(config / "themes");
    LogCapture logs;
    EXPECT_EQ(ThemeManager::get_bundled_themes_dir(), bundle);
    // Two of the three files: notes.txt does not have the .json ending and is neither copied nor
    // counted.
    EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 2);
    EXPECT_EQ(read_file(config / "themes" / "dark.json"), "{\"styles\": [1]}");
    EXPECT_EQ(fs::last_write_time(config / "themes" / "dark.json"), old_time);
    EXPECT_FALSE(fs::exists(config / "themes" / "notes.txt"));
    EXPECT_TRUE(logs.has("INFO", "✓ Copied bundled theme: dark.json"));
    EXPECT_TRUE(logs.has("INFO", "✓ Copied 2 theme file(s) from bundle"));

    // The user edits one and deletes the other: the edit stays, the deleted one comes back.
    write_file(config / "themes" / "dark.json", "{\"styles\": [\"mine\"]}");
    fs::remove(config / "themes" / "sunset.json");
    // Drops the messages of the first run, which would otherwise mix with those of the second.
    logs.clear();
    EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 1);
    EXPECT_EQ(read_file(config / "themes" / "dark.json"), "{\"styles\": [\"mine\"]}");
    EXPECT_EQ(read_file(config / "themes" / "sunset.json"), "{\"styles\": [2]}");
    EXPECT_TRUE(logs.has("DEBUG", "Theme already exists, skipping: dark.json"));
    EXPECT_TRUE(logs.has("INFO", "✓ Copied 1 theme file(s) from bundle"));

    // Nothing left to copy: no summary line.
    logs.clear();
    EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 0);
    // Searches for the tail shared by the summary lines above, so a summary with any count would
    // be found.
    EXPECT_FALSE(logs.contains("from bundle"));
}

TEST(ThemeManagerBundled, AFailedCopyDoesNotStopTheOthers) {
    TempDir bundle_root;
    fs::create_directories(bundle_root / "themes");
    write_file(bundle_root / "themes" / "dark.json", "{}");
    write_file(bundle_root / "themes" / "forest.json", "{}");
    ResourceDirOverride resources(bundle_root.path());
    TempDir config;
    // A non-empty folder where the copy of dark.json is staged.
    fs::create_directories(config / ".dark.json.part" / "x");
    ThemeManager tm(config.path());
    LogCapture logs;
    // The blocked dark.json is not counted, and forest.json is still copied.
    EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 1);
    EXPECT_TRUE(logs.contains("theme_manager - ERROR - Failed to copy dark.json: "));
    // Copies are staged under another name, so a failed one leaves no partial theme that a later
    // run would take for an existing file.
    EXPECT_FALSE(fs::exists(config / "dark.json"));
    EXPECT_TRUE(fs::exists(config / "forest.json"));
}

TEST(ThemeManagerBundled, MissingOrEmptyBundleCopiesNothing) {
    TempDir bundle_root;
    TempDir config;
    ThemeManager tm(config.path());
    // The folder itself exists but has no "themes" inside yet, which is the first of the two
    // situations tested here.
    ResourceDirOverride resources(bundle_root.path());
    {
        LogCapture logs;
        EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 0);
        EXPECT_TRUE(logs.has("WARNING", "Bundled themes directory not found: " + (bundle_root / "themes").string()));
        EXPECT_TRUE(logs.has("DEBUG", "No bundled themes to copy"));
    }
    fs::create_directories(bundle_root / "themes");
    // Now the folder is there but holds no theme, which is reported with a different warning.
    write_file(bundle_root / "themes" / "readme.txt", "x");
    LogCapture logs;
    EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 0);
    EXPECT_TRUE(logs.has("WARNING", "No theme files found in bundled directory"));
}

TEST(ThemeManagerBundled, SourceTreeThemesAreFoundFromTheBuildTree) {
    // Takes away an override from the surrounding environment too, so the result depends on the
    // ordinary search alone.
    ResourceDirOverride resources(std::nullopt);
    EXPECT_EQ(ThemeManager::get_bundled_themes_dir(), fs::path(KEYVANE_SOURCE_DIR) / "themes");
    TempDir config;
    ThemeManager tm(config.path());
    // Equals the number of names listed below. A newly shipped theme has to be added to both, and
    // to the parameter list of ShippedTheme.
    EXPECT_EQ(tm.copy_bundled_themes_if_missing(), 7);
    for (const char* name : {"default", "dark", "forest", "high-constrast", "monochrome", "sunset", "clear"})
        EXPECT_TRUE(fs::exists(config / (std::string(name) + ".json"))) << name;
}

namespace {

// Relative luminance of a colour (sRGB), for contrast ratios.
double luminance(const QColor& c) {
    // Turns an 8-bit sRGB value into linear light: scaled to 0..1, then divided by 12.92 near
    // black and put through the power curve above that.
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so black gives 0 and white gives 1. Green counts most because the
    // eye is most sensitive to it.
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The order of the arguments does not matter. Equal colours give 1, and white on black gives (1 +
// 0.05) / (0 + 0.05) = 21; the added 0.05 also keeps the divisor above zero.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A value that cannot be parsed fails the test but does not stop it: an invalid QColor is
// returned, whose channels read as 0.
QColor colour(const json& value) {
    auto c = ImageRenderer::parse_color(value);
    EXPECT_TRUE(c) << value.dump();
    return c.value_or(QColor());
}

// The two end colours of a style's background (twice the colour for a solid one).
std::vector<QColor> background_colours(const ThemeManager& tm, const json& style) {
    // Goes through the manager, so a gradient without colours of its own arrives with two blacks
    // and both indexes exist.
    const json bg = tm.get_background(style);
    if (bg["type"] == "gradient")
        return {colour(bg["colors"][0]), colour(bg["colors"][1])};
    return {colour(bg["color"]), colour(bg["color"])};
}

// Averages each channel with integer division: #000000 and #ffffff give 255 / 2 = 127, so #7f7f7f.
QColor mean_background(const ThemeManager& tm, const json& style) {
    const auto c = background_colours(tm, style);
    return QColor((c[0].red() + c[1].red()) / 2, (c[0].green() + c[1].green()) / 2, (c[0].blue() + c[1].blue()) / 2);
}

// Straight-line distance in RGB, from 0 for equal colours to about 441.7 between black and white.
double distance(const QColor& a, const QColor& b) {
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

} // namespace

// The parameter is a theme's file name without its ending. Each TEST_P of this suite runs for
// every name in the list below, including the one defined after that list.
class ShippedTheme : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedTheme, CoversEveryKeyStateAndKeepsThemApart) {
    const std::string name = GetParam();
    ThemeManager tm(keyvane::resource_path("themes"), name);
    ASSERT_TRUE(tm.load_theme());
    // Asks for a style and checks that its filter names the same type as the question, so an
    // answer from a "*" style fails.
    auto style = [&](const char* type, std::optional<int> rx, std::optional<int> tx, std::optional<int> state) {
        std::optional<json> s = tm.get_style(type, rx, tx, state);
        EXPECT_TRUE(s) << type;
        // A style written for this kind of key, not the catch-all.
        EXPECT_EQ(s.value_or(json::object())["filter"].value("type", ""), type);
        return s.value_or(json::object());
    };
    std::vector<json> antenna_styles;
    // Goes through the nine pairs of rx and tx from 0 to 2; the checks are made inside style().
    for (int tx = 0; tx <= 2; ++tx)
        for (int rx = 0; rx <= 2; ++rx)
            antenna_styles.push_back(style("antenna", rx, tx, std::nullopt));
    const json selected = style("antenna", 2, 2, std::nullopt);
    const json available = style("antenna", 1, 1, std::nullopt);
    // rx 1 with tx 0 is an antenna that can be used for receiving but not for transmitting.
    const json rx_only = style("antenna", 1, 0, std::nullopt);
    const json f0 = style("function", std::nullopt, std::nullopt, 0);
    const json f1 = style("function", std::nullopt, std::nullopt, 1);
    const json f2 = style("function", std::nullopt, std::nullopt, 2);

    // Selected, available and unavailable keys differ by their background alone; for colour-blind operators
    // the high-contrast theme also keeps them apart by brightness.
    const std::vector<std::pair<json, json>> apart = {
        {selected, available}, {selected, rx_only}, {available, rx_only}, {f0, f1}, {f0, f2}, {f1, f2}};
    for (const auto& [a, b] : apart) {
        const QColor ma = mean_background(tm, a), mb = mean_background(tm, b);
        // For greys the distance is the step per channel times 1.73, so a step of 24 passes with
        // 41.6 and one of 23 fails with 39.8.
        EXPECT_GE(distance(ma, mb), 40.0) << name << ": " << a["id"] << " vs " << b["id"];
        // Distance alone can come from hue; these two themes must also differ in luminance, by a
        // contrast ratio of at least 2.
        if (name == "high-constrast" || name == "clear") {
            EXPECT_GE(contrast(ma, mb), 2.0) << a["id"] << " vs " << b["id"];
        }
    }

    // Titles, badges and banners stay readable (the default theme's colours are fixed as they are).
    if (name == "default")
        return;
    for (const json& s : tm.styles()) {
        // An unavailable function may look faded, so its title is allowed the lower limit. Its
        // badge and banner get no such allowance.
        const bool dimmed = s["id"] == "btn_function_unavail";
        for (const QColor& bg : background_colours(tm, s))
            EXPECT_GE(contrast(colour(tm.get_title_color(s)), bg), dimmed ? 2.0 : 3.0) << name << ": " << s["id"];
        for (const auto& part : {tm.get_badge(s), tm.get_banner(s)})
            if (part) {
                // Badges and banners bring their own background, so their text is measured against
                // that and not against the key's.
                EXPECT_GE(contrast(colour((*part)["fg"]), colour((*part)["bg"])), 4.5) << name << ": " << s["id"];
            }
    }
}

INSTANTIATE_TEST_SUITE_P(AllShipped, ShippedTheme,
                         ::testing::Values("default", "dark", "forest", "high-constrast", "monochrome", "sunset",
                                           "clear"),
                         [](const auto& info) {
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so the hyphen is replaced: "high-constrast" becomes
                             // "high_constrast".
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(ThemeManagerIndex, EachKeyDescriptionAgreesWithAWalkAndAReloadStartsAfresh) {
    // 20,000 styles that match nothing, then the real ones: every answer is the one the filter rules give, and a
    // repeated question answers (and logs) the same.
    json styles = json::array();
    // The filters ask for rx 7, while the questions below go from 0 to 3, so the real styles are
    // reached after 20,000 misses.
    for (int i = 0; i < 20000; ++i)
        styles.push_back({{"id", "never" + std::to_string(i)}, {"filter", {{"type", "antenna"}, {"rx", 7}}}});
    for (const auto& s : ThemeManager::default_theme()["styles"])
        styles.push_back(s);
    LoadedTheme theme(json{{"name", "big"}, {"styles", styles}}.dump(), "big");
    ASSERT_TRUE(theme.loaded);
    // The second round repeats the same questions, so answers remembered from the first are
    // checked as well.
    for (int round = 0; round < 2; ++round) {
        for (int rx = 0; rx <= 3; ++rx) {
            for (int tx = 0; tx <= 3; ++tx) {
                // The reference answer: the first style in file order whose filter matches, or
                // nothing if the walk runs to the end.
                std::optional<json> walked;
                for (const auto& s : styles)
                    if (ThemeManager::filter_matches(s["filter"], "antenna", rx, tx, std::nullopt)) {
                        walked = s;
                        break;
                    }
                LogCapture logs;
                EXPECT_EQ(theme->get_style("antenna", rx, tx, std::nullopt), walked) << rx << " " << tx;
                // A fresh capture for each question, so exactly one line, hit or miss, must be
                // logged even when the answer is a remembered one.
                EXPECT_EQ(logs.count_containing("Style match: ") + logs.count_containing("No style match"), 1);
            }
        }
    }
    // Loading again forgets the remembered answers.
    write_file(theme.dir / "big.json",
               json{{"styles", json::array({{{"id", "only"}, {"filter", {{"type", "*"}}}}})}}.dump());
    ASSERT_TRUE(theme->load_theme());
    // This pair was asked twice above, so an answer kept from before the reload would show another
    // id.
    EXPECT_EQ((*theme->get_style("antenna", 2, 2, std::nullopt))["id"], "only");
}

TEST_P(ShippedTheme, SaysEachKeyStateOnceAndKeepsItsWindowReadable) {
    const std::string name = GetParam();
    ThemeManager tm(keyvane::resource_path("themes"), name);
    ASSERT_TRUE(tm.load_theme());
    // A badge and a banner that both name the TX or RX state say it twice, or say two things ("TX" and "TX + RX").
    const auto names_a_state = [](const std::optional<json>& part) {
        // A missing part, or one that is no object, has no text to read and names no state.
        if (!part || !part->is_object())
            return false;
        const std::string text = part->value("text", "");
        return text.find("TX") != std::string::npos || text == "RX";
    };
    for (const json& s : tm.styles())
        EXPECT_FALSE(names_a_state(tm.get_badge(s)) && names_a_state(tm.get_banner(s))) << name << ": " << s["id"];

    // A theme that colours the window asks for a colour and text that can be read on it.
    const json& data = *tm.theme_data();
    // The dark theme is required to colour its window; for the others that section is optional.
    if (name == "dark") {
        ASSERT_TRUE(data.contains("window"));
        // A limit close to black: #1e1e1e has a luminance of about 0.013 and would pass, #2a2a2a
        // with about 0.023 would not.
        EXPECT_LT(luminance(colour(data["window"]["background"])), 0.02);
    }
    if (data.contains("window")) {
        // Stricter than the limits for keys. On a black window the text would need a luminance of
        // at least 7 * 0.05 - 0.05 = 0.30.
        EXPECT_GE(contrast(colour(data["window"]["background"]), colour(data["window"]["text"])), 7.0) << name;
    }
}
