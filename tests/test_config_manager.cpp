/*
 * Checks a JSON configuration store against real files in temporary directories, from loading and
 * merging through validation and saving to slow writes and concurrent readers. A typical test puts
 * a config.json in place, builds a ConfigManager on its directory, calls load(), changes the tree
 * with set() or set_section(), and compares file text, return values and captured log lines with
 * the expected ones. Tests that need a valid file on disk start from SavedStore, whose saved text
 * later shows that a refused save left the file alone. Where log lines are counted, the capture
 * starts only after the setup that might log lines of its own.
 */
#include "core/config_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using keyvane::ConfigManager;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ConfigManager::json;
namespace fs = std::filesystem;

namespace {

// Collects the keys in the order the object yields them. The expected lists are not alphabetical,
// so the order checks hold only while ConfigManager::json keeps insertion order instead of
// sorting.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : object.items())
        keys.push_back(k);
    return keys;
}

// A store over a directory that already holds a valid config.json with the defaults.
struct SavedStore {
    // Members are built in declaration order and destroyed in reverse, so the directory exists
    // before cm receives its path and outlives cm. Swapping these two lines would break both.
    TempDir dir;
    ConfigManager cm{dir.path()};
    std::string saved_text;
    SavedStore() {
        // The directory is empty here, so load() writes the default table itself. saved_text is
        // therefore the text of the untouched defaults, and cm also holds them in memory.
        cm.load();
        saved_text = read_file(cm.config_path);
    }
};

} // namespace

TEST(ConfigManager, FirstLoadCreatesDirectoryAndWritesDefaultTable) {
    TempDir dir;
    LogCapture logs;
    ConfigManager cm(dir / "a" / "cfg");
    EXPECT_FALSE(fs::exists(dir / "a")) << "the constructor touches no file";
    EXPECT_TRUE(logs.has("INFO", "Config directory: " + (dir / "a" / "cfg").string()));
    EXPECT_TRUE(logs.has("INFO", "Config file: " + (dir / "a" / "cfg" / "config.json").string()));

    const json tree = cm.load();
    EXPECT_TRUE(logs.has("INFO", "Config file not found, creating default"));
    EXPECT_TRUE(logs.has("INFO", "Configuration saved successfully"));
    // Comparing whole texts with the reference file fixes layout and key order as well. A change
    // to the default table or to the writer's formatting has to be matched in that file.
    EXPECT_EQ(read_file(dir / "a" / "cfg" / "config.json"), read_file(KEYVANE_TEST_DATA_DIR "/default_config.json"));
    EXPECT_EQ(keys_of(tree), (std::vector<std::string>{"app", "zorva", "deck", "timing", "logging"}));
    EXPECT_EQ(tree, ConfigManager::DEFAULT_CONFIG);
    EXPECT_TRUE(cm.is_first_launch());
    EXPECT_EQ(cm.to_string(), "ConfigManager(dir='" + (dir / "a" / "cfg").string() + "')");

    // A second start reads the file back unchanged and leaves it as it is.
    ConfigManager again(dir / "a" / "cfg");
    // Equality with the defaults shows that writing and reading back loses nothing, neither a key
    // nor a value's type.
    EXPECT_EQ(again.load(), ConfigManager::DEFAULT_CONFIG);
    EXPECT_TRUE(logs.has("INFO", "Configuration loaded successfully"));
}

TEST(ConfigManager, MergeKeepsDefaultOrderAndAppendsUnknownEntriesInFileOrder) {
    TempDir dir;
    // The file lists its sections in another order than the defaults and mixes known with unknown
    // ones, so a merge that simply followed the file would fail the order checks below.
    write_file(dir / "config.json", R"({
        "window": {"x": 10, "compact_mode": false},
        "deck": {"known_decks": [], "brightness": 40},
        "zorva": {"port": 2000},
        "timing": 7,
        "extra": "kept"
    })");
    ConfigManager cm(dir.path());
    const json tree = cm.load();

    // Known sections take their default positions although the file puts deck before zorva. The
    // two unknown ones follow in file order, window before extra.
    EXPECT_EQ(keys_of(tree),
              (std::vector<std::string>{"app", "zorva", "deck", "timing", "logging", "window", "extra"}));
    // In the file brightness comes after known_decks, yet it returns to its default place. The
    // four keys the file leaves out are filled in between.
    EXPECT_EQ(keys_of(tree["deck"]), (std::vector<std::string>{"brightness", "selected_serial", "virtual_deck_model",
                                                               "dim_after_minutes", "locked", "known_decks"}));
    // The merge works key by key inside a section: port comes from the file, while host, station
    // and radio come from the defaults.
    EXPECT_EQ(tree["zorva"],
              (json{{"host", ConfigManager::DEFAULT_ZORVA_HOST}, {"port", 2000}, {"station", 1}, {"radio", 2}}));
    EXPECT_EQ(tree["deck"]["brightness"], 40);
    EXPECT_EQ(tree["timing"], 7) << "a known section that is not an object is kept as it stands";
    EXPECT_EQ(tree["app"], ConfigManager::DEFAULT_CONFIG["app"]);
    // The result is the caller's 123 and not the table's 800, because get() falls back to its
    // argument. Only the typed reads consult the default table.
    EXPECT_EQ(cm.get("timing", "long_press_ms", 123), 123) << "a section that is not an object reads as missing";
    // A section of the wrong type is reported by its name alone, without a key, since there is no
    // key inside it to blame.
    EXPECT_NE(cm.startup_notice().find("invalid values: timing"), std::string::npos) << cm.startup_notice();
}

TEST(ConfigManager, SaveWritesExactTextWithEscapesAndEmptyContainers) {
    TempDir dir;
    // The empty array and the empty object are here to fix how the writer prints them, as [] and
    // {} on the same line as their key.
    write_file(dir / "config.json", R"({"deck": {"known_decks": []}, "window": {}, "zorva": {"port": 2000}})");
    ConfigManager cm(dir.path());
    cm.load();
    // é (2-byte), 日本 (3-byte), 𝄞 U+1D11E (beyond the first 65,536: a surrogate pair), a quote and a tab.
    cm.set("app", "theme_name", "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9D\x84\x9E \"q\"\t/");
    cm.set("deck", "selected_serial", "AL12K1A01234");
    ASSERT_TRUE(cm.save());

    const std::string expected = R"({
  "app": {
    "first_launch": true,
    "theme_name": "\u00e9 \u65e5\u672c \ud834\udd1e \"q\"\t/",
    "preserve_rx_only": true,
    "preserve_split_rx": true,
    "close_to_tray": false
  },
  "zorva": {
    "host": "192.168.1.100",
    "port": 2000,
    "station": 1,
    "radio": 2
  },
  "deck": {
    "brightness": 70,
    "selected_serial": "AL12K1A01234",
    "virtual_deck_model": "original",
    "dim_after_minutes": 0,
    "locked": false,
    "known_decks": []
  },
  "timing": {
    "long_press_ms": 800,
    "double_click_ms": 300
  },
  "logging": {
    "level": "INFO",
    "console": true,
    "file": true,
    "max_log_size_mb": 5
  },
  "window": {}
})";
    EXPECT_EQ(read_file(dir / "config.json"), expected);
    // The temporary file has to be gone after a successful save, or stale copies would stay next
    // to the real file.
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));

    // A fresh manager has only the file to go by, so equality shows that the escapes, the
    // surrogate pair included, decode to the same UTF-8 bytes.
    ConfigManager reread(dir.path());
    reread.load();
    EXPECT_EQ(reread.get("app", "theme_name"), cm.get("app", "theme_name"));
}

// One unusable config.json and the start of the error line it must cause. The prefix tells text
// that does not parse from content or a path that cannot serve as a configuration.
struct DamagedCase {
    const char* name;
    const char* text; // nullptr: config.json is a directory
    const char* error_prefix;
};

class DamagedFile : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFile, UsesDefaultsAndLeavesFileUntouched) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir / "config.json";
    if (c.text)
        write_file(path, c.text);
    else
        fs::create_directory(path);
    // Starts before load(), because the lines under test are logged while loading.
    LogCapture logs;
    ConfigManager cm(dir.path());
    EXPECT_EQ(cm.load(), ConfigManager::DEFAULT_CONFIG);
    EXPECT_EQ(logs.count_containing(std::string("ERROR - ") + c.error_prefix), 1)
        << ::testing::PrintToString(logs.lines());
    // rfind with position 0 is a starts-with test. The extra warning is expected only for parse
    // failures; the other cases are checked for their error line alone.
    if (std::string(c.error_prefix).rfind("Invalid JSON", 0) == 0) {
        EXPECT_TRUE(logs.has("WARNING", "Using default configuration"));
    }
    EXPECT_FALSE(logs.contains("Configuration saved")) << "loading a damaged file never saves";
    EXPECT_FALSE(logs.contains("Configuration loaded successfully"));
    // A directory has no text to compare, so the check that the file is unchanged applies only to
    // cases with text.
    if (c.text) {
        EXPECT_EQ(read_file(path), c.text);
    }
    EXPECT_TRUE(cm.is_first_launch());
}

// BadUtf8 is well-formed JSON apart from the byte 0xFF, which cannot occur in UTF-8, so it counts
// as a parse failure. The array and the string parse correctly but are not objects, hence the
// other prefix. The lambda turns each name into the test's suffix, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    ConfigManager, DamagedFile,
    ::testing::Values(DamagedCase{"NotJson", "{\"app\": {\"first_launch\": fal", "Invalid JSON in config file: "},
                      DamagedCase{"Empty", "", "Invalid JSON in config file: "},
                      DamagedCase{"BadUtf8", "{\"app\": {\"theme_name\": \"\xff\"}}", "Invalid JSON in config file: "},
                      DamagedCase{"TopLevelArray", "[1, 2]", "Error loading config: "},
                      DamagedCase{"TopLevelString", "\"app\"", "Error loading config: "},
                      DamagedCase{"Directory", nullptr, "Error loading config: "}),
    [](const auto& info) { return std::string(info.param.name); });

// After a failed load the tree in memory is the default table. mark_configured() changes one flag
// in it and saves, so the unreadable text is replaced by the defaults with only first_launch
// differing.
TEST(ConfigManager, MarkConfiguredAfterDamagedFileWritesDefaultsWithFirstLaunchFalse) {
    TempDir dir;
    write_file(dir / "config.json", "not json");
    ConfigManager cm(dir.path());
    cm.load();
    LogCapture logs;
    cm.mark_configured();
    EXPECT_TRUE(logs.has("INFO", "Application marked as configured"));
    json expected = ConfigManager::DEFAULT_CONFIG;
    expected["app"]["first_launch"] = false;
    EXPECT_EQ(read_file(dir / "config.json"), ConfigManager::serialize(expected));
    EXPECT_FALSE(cm.is_first_launch());
}

// One value that breaks one rule, together with the complete log message expected for it. The
// other values stay at their valid defaults, so no other rule can fail first.
struct RuleCase {
    const char* section;
    const char* key;
    json value; // discarded: the key is removed
    const char* message;
};

class ValidationRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidationRule, RefusesSaveWithRuleMessageAndKeepsFile) {
    const auto& c = GetParam();
    SavedStore s;
    if (c.value.is_discarded()) {
        // set() can store a value but not remove a key. The section is therefore copied, the key
        // erased from the copy, and the whole section put back.
        json section = s.cm.get_section(c.section);
        section.erase(c.key);
        s.cm.set_section(c.section, section);
    } else {
        s.cm.set(c.section, c.key, c.value);
    }
    LogCapture logs;
    EXPECT_FALSE(s.cm.save());
    EXPECT_TRUE(logs.has("ERROR", c.message)) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("ERROR", "Configuration validation failed, not saving"));
    // The two lines are the rule's own message and the general refusal checked above. A third
    // would mean that validation went on after the first failure.
    EXPECT_EQ(logs.count_containing("ERROR - "), 2) << "only the first failing rule reports";
    EXPECT_EQ(read_file(s.cm.config_path), s.saved_text);
    if (!c.value.is_discarded()) {
        // A refused save does not roll the tree back. The bad value stays readable, and later
        // saves are refused until it is corrected.
        EXPECT_EQ(s.cm.get(c.section, c.key), c.value) << "memory keeps the value that failed";
    }
}

// The port cases show that the type counts as well as the range: the text "12059" and the float
// 12059.0 are refused although their value would fit. A removed key is reported as null, just like
// a stored null. Level names are case-sensitive, so "info" fails although "INFO" is the default.
INSTANTIATE_TEST_SUITE_P(
    ConfigManager, ValidationRule,
    ::testing::Values(RuleCase{"zorva", "port", "12059", "Invalid ZORVA port: 12059"},
                      RuleCase{"zorva", "port", 0, "Invalid ZORVA port: 0"},
                      RuleCase{"zorva", "port", 65536, "Invalid ZORVA port: 65536"},
                      RuleCase{"zorva", "port", 12059.0, "Invalid ZORVA port: 12059.0"},
                      RuleCase{"zorva", "port", true, "Invalid ZORVA port: true"},
                      RuleCase{"zorva", "port", json::value_t::discarded, "Invalid ZORVA port: null"},
                      RuleCase{"zorva", "station", 0, "Invalid station: 0"},
                      RuleCase{"zorva", "radio", -1, "Invalid radio: -1"},
                      RuleCase{"deck", "brightness", 150, "Invalid brightness: 150"},
                      RuleCase{"deck", "brightness", -1, "Invalid brightness: -1"},
                      RuleCase{"deck", "brightness", nullptr, "Invalid brightness: null"},
                      RuleCase{"timing", "long_press_ms", 99, "Invalid long_press_ms: 99"},
                      RuleCase{"timing", "double_click_ms", 49, "Invalid double_click_ms: 49"},
                      RuleCase{"logging", "level", "info", "Invalid logging level: info"},
                      RuleCase{"logging", "level", "WARN", "Invalid logging level: WARN"},
                      RuleCase{"logging", "max_log_size_mb", 0, "Invalid max_log_size_mb: 0"},
                      RuleCase{"logging", "max_log_size_mb", 101, "Invalid max_log_size_mb: 101"},
                      RuleCase{"logging", "max_log_size_mb", 2.5, "Invalid max_log_size_mb: 2.5"}));

// The loop uses one store, so the values pile up and each save checks the newest one together with
// those before it. The 4000000000 for radio is above 2147483647, the largest signed 32-bit value,
// so the rule must not squeeze the number into an int.
TEST(ConfigManager, RulesRunInOrderAndBoundaryValuesPass) {
    SavedStore s;
    for (auto [section, key, value] :
         std::vector<std::tuple<const char*, const char*, json>>{{"zorva", "port", 1},
                                                                 {"zorva", "port", 65535},
                                                                 {"zorva", "station", 1},
                                                                 {"zorva", "radio", 4000000000},
                                                                 {"deck", "brightness", 0},
                                                                 {"deck", "brightness", 100},
                                                                 {"timing", "long_press_ms", 100},
                                                                 {"timing", "double_click_ms", 50},
                                                                 {"logging", "level", "CRITICAL"},
                                                                 {"logging", "max_log_size_mb", 1},
                                                                 {"logging", "max_log_size_mb", 100}}) {
        s.cm.set(section, key, value);
        EXPECT_TRUE(s.cm.save()) << section << "." << key << " = " << value;
    }
    // Unchecked keys may hold anything.
    s.cm.set("zorva", "host", 5);
    s.cm.set("deck", "virtual_deck_model", "nonsense");
    s.cm.set("logging", "console", "yes");
    EXPECT_TRUE(s.cm.save());

    // Two rules are broken at once, the logging one first. Only brightness is reported, which
    // shows that the order comes from the rules, with deck before logging, and not from the order
    // of the set() calls.
    s.cm.set("logging", "level", "debug");
    s.cm.set("deck", "brightness", 101);
    LogCapture logs;
    EXPECT_FALSE(s.cm.save());
    EXPECT_TRUE(logs.has("ERROR", "Invalid brightness: 101"));
    EXPECT_FALSE(logs.contains("Invalid logging level"));
}

// set_section() accepts a value of another type, so the mismatch surfaces only in save(). It must
// come back as false with one logged error, not as an exception reaching the caller.
TEST(ConfigManager, CheckedSectionThatIsNoObjectFailsValidation) {
    SavedStore s;
    s.cm.set_section("deck", json::array({1, 2}));
    LogCapture logs;
    EXPECT_FALSE(s.cm.save());
    EXPECT_EQ(logs.count_containing("ERROR - Validation error: "), 1);
    EXPECT_EQ(read_file(s.cm.config_path), s.saved_text);
}

TEST(ConfigManager, UnwritableLocationsMakeSaveFalseAndKeepMemory) {
    TempDir dir;
    write_file(dir / "plain_file", "x");
    {
        // The directory cannot be created below a plain file (works as root too).
        ConfigManager cm(dir / "plain_file" / "cfg");
        LogCapture logs;
        cm.load();
        // load() finds no file and tries to write the defaults, so the first error already appears
        // here and not only at the explicit save().
        EXPECT_EQ(logs.count_containing("ERROR - Error saving config: "), 1);
        cm.set("deck", "brightness", 10);
        EXPECT_FALSE(cm.save());
        // The failed save leaves the new value in memory, so the program can go on using it for
        // this session.
        EXPECT_EQ(cm.get("deck", "brightness"), 10);
    }
    {
        // The temporary file cannot be created: the old config.json stays whole.
        SavedStore s;
        // A directory under the temporary name makes creating the file fail whatever the user's
        // rights are. Because the new text goes to that name first, config.json is not touched
        // when this step fails.
        fs::create_directory(s.cm.config_path.string() + ".tmp");
        s.cm.set("deck", "brightness", 10);
        LogCapture logs;
        EXPECT_FALSE(s.cm.save());
        EXPECT_EQ(logs.count_containing("ERROR - Error saving config: "), 1);
        EXPECT_EQ(read_file(s.cm.config_path), s.saved_text);
    }
}

TEST(ConfigManager, GetSetAndSections) {
    SavedStore s;
    auto& cm = s.cm;
    // The fallback depends on whether the key exists, not on its value. The default
    // selected_serial is a stored null and is returned as such, while the missing key below yields
    // the 3.
    EXPECT_EQ(cm.get("deck", "selected_serial", "fallback"), nullptr) << "a stored null is not the fallback";
    EXPECT_EQ(cm.get("deck", "nope", 3), 3);
    EXPECT_EQ(cm.get("nope", "nope", "fb"), "fb");
    EXPECT_TRUE(cm.get("nope", "nope").is_null());
    EXPECT_EQ(cm.get_section("nope"), json::object());

    LogCapture logs;
    // No window section exists yet, so set() creates it. The snapshot further down shows that it
    // is appended after the default sections.
    cm.set("window", "x", 12);
    EXPECT_TRUE(logs.has("DEBUG", "Config updated: window.x = 12"));
    cm.set("deck", "selected_serial", "AB");
    // Strings appear in the log without JSON quotes, so this line alone does not tell the text 12
    // from the number 12.
    EXPECT_TRUE(logs.has("DEBUG", "Config updated: deck.selected_serial = AB"));
    EXPECT_EQ(cm.get_section("window"), (json{{"x", 12}}));
    EXPECT_EQ(keys_of(cm.snapshot()).back(), "window");

    json zorva = cm.get_section("zorva");
    zorva["port"] = 1; // a copy: the store is unchanged until it is written back
    EXPECT_EQ(cm.get("zorva", "port"), 12059);
    // Replaces the section as a whole, without merging: station and radio are gone afterwards.
    // That is why the last check gets its fallback 9 and not the default 1. The section keeps its
    // place in the order all the same.
    cm.set_section("zorva", json{{"host", "h"}, {"port", 1}});
    EXPECT_TRUE(logs.has("DEBUG", "Config section updated: zorva"));
    EXPECT_EQ(keys_of(cm.snapshot()),
              (std::vector<std::string>{"app", "zorva", "deck", "timing", "logging", "window"}));
    EXPECT_EQ(cm.get("zorva", "station", 9), 9);
}

// The typed reads: a stored value of the default's type within the allowed range, else the default.
TEST(ConfigManager, TypedReadsTakeTheDefaultAndTheRangeFromTheTable) {
    struct Case {
        const char* section;
        const char* key;
        json stored;
        int expected;
    };
    // A value that fails on type or range gives the table's default, not the nearest allowed
    // value: a stored port of 65536 reads as 12059, not 65535. The text "4000" is not converted
    // and 4000.5 is not rounded. 2 to the power of 40 is beyond an int, so the range check has to
    // come before narrowing; cut to 32 bits it would become 0.
    const Case ints[] = {
        {"zorva", "port", 4000, 4000},
        {"zorva", "port", 0, 12059},
        {"zorva", "port", 65536, 12059},
        {"zorva", "port", "4000", 12059},
        {"zorva", "port", 4000.5, 12059},
        {"deck", "brightness", 0, 0},
        {"deck", "brightness", 101, 70},
        {"deck", "brightness", -1, 70},
        {"timing", "long_press_ms", 100, 100},
        {"timing", "long_press_ms", 99, 800},
        {"timing", "double_click_ms", 50, 50},
        {"timing", "double_click_ms", 49, 300},
        {"timing", "double_click_ms", json(std::uint64_t{1} << 40), 300},
        {"zorva", "station", nullptr, 1},
    };
    for (const Case& c : ints) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.stored.dump());
        ConfigManager cm; // in memory: nothing is loaded or saved
        cm.set(c.section, c.key, c.stored);
        EXPECT_EQ(cm.get_int(c.section, c.key), c.expected);
    }
    ConfigManager cm;
    // This manager never loaded and holds no value for the key, so the typed reads work before
    // load() too.
    EXPECT_EQ(cm.get_int("zorva", "port"), 12059) << "missing: the default";
    EXPECT_EQ(cm.get_string("app", "theme_name"), "default");
    cm.set("app", "theme_name", 7);
    EXPECT_EQ(cm.get_string("app", "theme_name"), "default");
    cm.set("app", "theme_name", "dark");
    EXPECT_EQ(cm.get_string("app", "theme_name"), "dark");
    EXPECT_TRUE(cm.get_bool("app", "preserve_rx_only"));
    // Had 0 been converted to a truth value the result would be false. True shows that the stored
    // number was passed over for the default.
    cm.set("app", "preserve_rx_only", 0);
    EXPECT_TRUE(cm.get_bool("app", "preserve_rx_only")) << "a number is no truth value here";
    cm.set("app", "preserve_rx_only", false);
    EXPECT_FALSE(cm.get_bool("app", "preserve_rx_only"));
    // The first element of the range is its lower bound, matching the table above, where 100 and
    // 50 are accepted but 99 and 49 are not.
    EXPECT_EQ(ConfigManager::allowed_range("timing", "long_press_ms").first, 100);
    EXPECT_EQ(ConfigManager::allowed_range("timing", "double_click_ms").first, 50);
    // An unknown section or key gives null instead of an error, so a caller has to check for it.
    EXPECT_TRUE(ConfigManager::default_value("nope", "nothing").is_null());
}

TEST(ConfigManager, ResetToDefaultsRestoresTheDefaultTable) {
    TempDir dir;
    // Everything in this file differs from the defaults or is unknown to them, so a section or key
    // that survived the reset would show up in the snapshot comparison.
    write_file(dir / "config.json", R"({"app": {"first_launch": false}, "deck": {"known_decks": [{"serial": "A"}]},
                                       "window": {"x": 1}})");
    ConfigManager cm(dir.path());
    cm.load();
    cm.set("zorva", "port", 1);
    cm.set_section("extra", json{{"a", 1}});
    LogCapture logs;
    cm.reset_to_defaults();
    EXPECT_TRUE(logs.has("INFO", "Resetting configuration to defaults"));
    EXPECT_EQ(cm.snapshot(), ConfigManager::DEFAULT_CONFIG);
    EXPECT_TRUE(cm.is_first_launch());
    // The window section is still in the file because the reset works on memory only. Until the
    // next save, a restart would bring the old settings back.
    EXPECT_NE(read_file(dir / "config.json").find("\"window\""), std::string::npos) << "nothing is saved by a reset";
}

TEST(ConfigManager, VirtualDeckSize) {
    struct Case {
        json model; // discarded: key missing
        keyvane::GridSize size;
        bool warns;
    };
    // "XL" is not "xl": model names are matched by exact case, and an unknown name or a number
    // falls back to the size of "original" with a warning. A missing key gives the same size but
    // no warning.
    for (const auto& c : std::vector<Case>{{"mini", {2, 3}, false},
                                           {"original", {3, 5}, false},
                                           {"xl", {4, 8}, false},
                                           {"XL", {3, 5}, true},
                                           {5, {3, 5}, true},
                                           {json::value_t::discarded, {3, 5}, false}}) {
        SavedStore s;
        // Replacing the section with one that holds only brightness is what removes the model key.
        if (c.model.is_discarded())
            s.cm.set_section("deck", json{{"brightness", 70}});
        else
            s.cm.set("deck", "virtual_deck_model", c.model);
        LogCapture logs;
        EXPECT_EQ(s.cm.get_virtual_deck_size(), c.size) << c.model;
        // Zero is checked too, so a warning for a valid or missing model fails the test as surely
        // as an absent one for a bad model.
        EXPECT_EQ(logs.count_containing("WARNING - Invalid virtual deck model"), c.warns ? 1 : 0) << c.model;
        if (c.model == "XL") {
            EXPECT_TRUE(logs.has("WARNING", "Invalid virtual deck model 'XL', using 'original'"));
        }
    }
}

// One thread swaps the whole section 2000 times while another keeps reading from it. The stored
// value alternates between true and false and the fallback is a boolean as well, so whatever
// moment a read hits, a result of another type means that it saw a half-replaced tree.
TEST(ConfigManager, ReadsWhileAnotherThreadReplacesSections) {
    SavedStore s;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            json v = s.cm.get("app", "preserve_rx_only", false);
            ASSERT_TRUE(v.is_boolean());
        }
    });
    for (int i = 0; i < 2000; ++i)
        s.cm.set_section("app", json{{"first_launch", false}, {"preserve_rx_only", i % 2 == 0}});
    // The flag has to be set before join(), or the reader would loop forever. The join has to come
    // before the end of the test, because the reader uses s and stop by reference.
    stop = true;
    reader.join();
}

// A damaged file is kept beside before the first save replaces it, the user is told where, and an older copy is
// never overwritten.
struct KeptCase {
    const char* name;
    // Owns its text, since two of the cases build theirs at run time and a plain pointer into a
    // temporary string would dangle.
    std::string text;
    const char* reason; // in the notice
};

class DamagedFileIsKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(DamagedFileIsKept, BeforeTheFirstSaveAndNeverOverAnOlderCopy) {
    const auto& c = GetParam();
    TempDir dir;
    write_file(dir / "config.json", c.text);
    // Occupies the name a kept copy would normally get, so the store has to pick another one.
    write_file(dir / "config.json.damaged", "an older copy");
    LogCapture logs;
    ConfigManager cm(dir.path());
    const json tree = cm.load();
    EXPECT_EQ(tree, ConfigManager::DEFAULT_CONFIG);
    // Copied now, because the notice changes once the file has been kept: after the first save it
    // also names the copy.
    const std::string notice = cm.startup_notice();
    EXPECT_NE(notice.find(c.reason), std::string::npos) << notice;
    EXPECT_NE(notice.find("defaults in use"), std::string::npos) << notice;
    EXPECT_EQ(logs.count_containing("WARNING - " + notice), 1) << "told once in the log";
    EXPECT_EQ(read_file(dir / "config.json"), c.text) << "loading leaves the file alone";

    // This is the first save after the load, and so the moment when the damaged text is kept
    // before config.json is replaced.
    ASSERT_TRUE(cm.mark_configured());
    // The copy has a name of its own: the older one is untouched.
    EXPECT_EQ(read_file(dir / "config.json.damaged"), "an older copy");
    std::vector<fs::path> kept;
    // The trailing hyphen in the prefix leaves out the older copy, whose name ends at "damaged".
    // Exactly one new copy is expected, with the damaged text in it byte for byte.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("config.json.damaged-", 0) == 0)
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.text);
    EXPECT_NE(cm.startup_notice().find("kept as " + kept[0].string()), std::string::npos) << cm.startup_notice();
    EXPECT_EQ(json::parse(read_file(dir / "config.json"))["app"]["first_launch"], false);

    // Later saves keep nothing more.
    ASSERT_TRUE(cm.save());
    // Three entries remain: config.json, the older copy and the new one. A fourth would be a
    // second copy or a leftover temporary file.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 3u);
}

// Balanced brackets, for example nested(2) gives "[[]]", so depth is the only thing wrong with the
// text.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The last two texts are valid JSON and fail on limits alone. TooLarge wraps MAX_FILE_BYTES
// letters in 9 more characters, 7 before and 2 after, so the file is 9 bytes over the limit.
INSTANTIATE_TEST_SUITE_P(
    ConfigManager, DamagedFileIsKept,
    ::testing::Values(KeptCase{"TrailingComma", R"({"zorva": {"host": "10.0.0.1", "port": 4000,}})", "not valid JSON"},
                      KeptCase{"TopLevelArray", "[1]", "not an object"},
                      KeptCase{"DeeplyNested", "{\"a\": " + nested(100000) + "}", "nested deeper than"},
                      KeptCase{"TooLarge", "{\"a\": \"" + std::string(ConfigManager::MAX_FILE_BYTES, 'x') + "\"}",
                               "is larger than"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigManager, InvalidValuesAreNamedAndTheFileIsKeptBeforeTheFirstSaveAfterTheirCorrection) {
    TempDir dir;
    // The file parses, but port is a string and brightness is above 100. Unlike a damaged file,
    // such a file is still used: its host, flag and decks stay in effect, and only the bad values
    // are named.
    const std::string text = R"({"app": {"first_launch": false}, "zorva": {"host": "10.1.2.3", "port": "4242"},
                                 "deck": {"brightness": 300, "known_decks": [{"serial": "A"}]}})";
    write_file(dir / "config.json", text);
    LogCapture logs;
    ConfigManager cm(dir.path());
    cm.load();
    EXPECT_EQ(cm.get("zorva", "port"), "4242") << "used as loaded";
    EXPECT_EQ(cm.get("zorva", "host"), "10.1.2.3");
    EXPECT_FALSE(cm.is_first_launch());
    const std::string notice = cm.startup_notice();
    EXPECT_NE(notice.find("invalid values: zorva.port, deck.brightness"), std::string::npos) << notice;
    EXPECT_EQ(logs.count_containing("WARNING - " + notice), 1);

    // Both values are wrong but only the port is reported, since its rule comes first. Both have
    // to be corrected before a save goes through.
    EXPECT_FALSE(cm.save());
    EXPECT_EQ(cm.last_save_error(), "Invalid ZORVA port: 4242");
    EXPECT_FALSE(fs::exists(dir / "config.json.damaged")) << "nothing kept while nothing is written";
    cm.set("zorva", "port", 4242);
    cm.set("deck", "brightness", 30);
    ASSERT_TRUE(cm.save()) << cm.last_save_error();
    // No older copy is in the way here, so the kept file gets the plain name. It holds the text as
    // loaded, with the two bad values.
    EXPECT_EQ(read_file(dir / "config.json.damaged"), text);
    const json file = json::parse(read_file(dir / "config.json"));
    EXPECT_EQ(file["zorva"]["host"], "10.1.2.3");
    // The deck list came from the file and was not touched by the corrections, so it has to reach
    // the new file unchanged.
    EXPECT_EQ(file["deck"]["known_decks"], (json::array({json{{"serial", "A"}}})));
}

TEST(ConfigManager, SpecialFilesAreRefusedWithoutReadingAndMovedAsideOnSave) {
    struct Case {
        const char* name;
        // Creates the special file at the given path. A fatal assertion in here only leaves the
        // lambda, not the test.
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    for (const auto& c : std::vector<Case>{
             {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
             {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
             {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir / "config.json");
        ConfigManager cm(dir.path());
        // Opening a fifo for reading normally blocks until a writer appears, and /dev/zero has no
        // end. The file type must therefore be checked before reading, or this call would hang.
        EXPECT_EQ(cm.load(), ConfigManager::DEFAULT_CONFIG); // returns at once: no writer, no endless read
        EXPECT_NE(cm.startup_notice().find(c.reason), std::string::npos) << cm.startup_notice();
        ASSERT_TRUE(cm.save()) << cm.last_save_error();
        // symlink_status looks at the entry itself and does not follow links, so a config.json
        // that was still a link would fail here. The next check uses it likewise to find whatever
        // was moved aside.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "config.json")));
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "config.json.damaged"))) << "moved aside, not deleted";
    }
}

TEST(ConfigManager, SavingThroughALinkUpdatesItsTarget) {
    TempDir dir;
    fs::create_directories(dir / "dotfiles");
    write_file(dir / "dotfiles" / "keyvane.json", R"({"zorva": {"port": 2000}})");
    fs::create_directories(dir / "cfg");
    // A relative target is resolved from the directory that holds the link, here cfg, and not from
    // the working directory. The store has to resolve it the same way to find the file to write.
    fs::create_symlink("../dotfiles/keyvane.json", dir / "cfg" / "config.json");
    ConfigManager cm(dir / "cfg");
    cm.load();
    EXPECT_EQ(cm.get("zorva", "port"), 2000);
    cm.set("zorva", "port", 3000);
    ASSERT_TRUE(cm.save()) << cm.last_save_error();
    // Renaming a new file onto the link's own path would replace the link and leave the target
    // with the old port. The save therefore has to work on the resolved path, and the temporary
    // file is looked for next to the target.
    EXPECT_TRUE(fs::is_symlink(dir / "cfg" / "config.json")) << "the link stays a link";
    EXPECT_EQ(json::parse(read_file(dir / "dotfiles" / "keyvane.json"))["zorva"]["port"], 3000);
    EXPECT_FALSE(fs::exists(dir / "dotfiles" / "keyvane.json.tmp"));
    // A link to a regular file is an ordinary configuration and gives no notice, in contrast to
    // the link to a device in the previous test.
    EXPECT_EQ(cm.startup_notice(), "");
}

TEST(ConfigManager, AFailedSaveSaysWhy) {
    struct Case {
        const char* name;
        // Brings a freshly saved store into a state in which the next save must fail, either by a
        // broken rule or by a blocked temporary file.
        std::function<void(SavedStore&)> spoil;
        const char* reason;
    };
    for (const auto& c : std::vector<Case>{
             {"wrong type", [](SavedStore& s) { s.cm.set("zorva", "port", "4242"); }, "Invalid ZORVA port: 4242"},
             {"temporary name taken by a directory",
              [](SavedStore& s) {
                  fs::create_directory(s.cm.config_path.string() + ".tmp");
                  s.cm.set("deck", "brightness", 40); // a change: an unchanged tree is not written at all
              },
              "config.json.tmp"}}) {
        SCOPED_TRACE(c.name);
        SavedStore s;
        c.spoil(s);
        EXPECT_FALSE(s.cm.save());
        EXPECT_NE(s.cm.last_save_error().find(c.reason), std::string::npos) << s.cm.last_save_error();
        EXPECT_EQ(read_file(s.cm.config_path), s.saved_text);
        LogCapture logs;
        // mark_configured() saves through the same path, so the obstacle still in place makes it
        // fail too. It has to report that in its result and in the log.
        EXPECT_FALSE(s.cm.mark_configured());
        EXPECT_FALSE(logs.contains("Application marked as configured")) << "no success line after a failure";
        EXPECT_TRUE(logs.contains("Application could not be marked as configured: "));
    }
    SavedStore s;
    s.cm.set("zorva", "port", "4242");
    EXPECT_FALSE(s.cm.save());
    s.cm.set("zorva", "port", 4242);
    EXPECT_TRUE(s.cm.save());
    EXPECT_EQ(s.cm.last_save_error(), "") << "cleared by a successful save";
}

// The file is written when the tree differs from what it holds, or when it is gone; held saves wait for release.
TEST(ConfigManager, OnlyAChangeIsWrittenAndHeldSavesWaitForTheRelease) {
    TempDir dir;
    // The defaults, written by hand on one line: the program's own writing would indent them.
    json tree = ConfigManager::DEFAULT_CONFIG;
    tree["app"]["first_launch"] = false;
    // dump() without an indent gives one line, while the store writes indented text. A rewrite
    // would therefore show in the file even if the values were the same.
    const std::string by_hand = tree.dump();
    write_file(dir / "config.json", by_hand);
    ConfigManager cm(dir.path());
    cm.load();

    // True means that memory and file agree, not that something was written. The comparison is
    // between trees, so the different layout does not count as a change.
    EXPECT_TRUE(cm.save());
    EXPECT_EQ(read_file(cm.config_path), by_hand) << "nothing changed, nothing written";
    cm.set("deck", "brightness", 70); // the value it has
    EXPECT_TRUE(cm.save());
    EXPECT_EQ(read_file(cm.config_path), by_hand);

    // While saves are held, save() still checks the rules but leaves the file alone, and true only
    // means that the tree was accepted. release_saves() then writes what is waiting.
    cm.hold_saves();
    cm.set("deck", "brightness", 40);
    EXPECT_TRUE(cm.save());
    EXPECT_EQ(read_file(cm.config_path), by_hand) << "held";
    cm.set("deck", "brightness", 500);
    EXPECT_FALSE(cm.save()) << "a tree that breaks the rules is refused at once, also while held";
    // Back to a valid value before the release, because the release writes the tree checked here:
    // 40 is what must be in the file, not 500.
    cm.set("deck", "brightness", 40);
    EXPECT_TRUE(cm.release_saves());
    tree["deck"]["brightness"] = 40;
    EXPECT_EQ(read_file(cm.config_path), ConfigManager::serialize(tree));
    EXPECT_TRUE(cm.release_saves()) << "nothing waiting";

    // A file that has gone is written again, changed or not.
    fs::remove(cm.config_path);
    EXPECT_TRUE(cm.save());
    // The tree has not changed since the last write, so only the missing file can have caused this
    // one. The full text is back.
    EXPECT_EQ(read_file(cm.config_path), ConfigManager::serialize(tree));
}

namespace {

// A disk that takes its time: every write waits on the writing thread until the test opens the gate.
struct SlowDisk {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Counts the writes that have reached the gate. It is atomic so that a test can poll it
    // without taking the mutex.
    std::atomic<int> writing{0};

    // The hook keeps a pointer to this object, so writes must be over before it goes away; the
    // tests join the saver or finish the background saves before they return. The count goes up
    // before the wait begins, which is how a test knows that a write is under way. The wait gives
    // up the mutex while it sleeps, so release() can take it.
    void attach(ConfigManager& cm) {
        cm.before_write_for_testing = [this] {
            ++writing;
            std::unique_lock lock(mutex);
            // A generous ceiling, so that a save that does wait for the disk fails the test instead of hanging.
            cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
        };
    }
    // Sets the flag under the mutex, so a write that is just about to wait cannot miss it. The
    // gate stays open from then on, and later writes pass without stopping.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

} // namespace

// Readers on the key threads never wait for the disk: the tree's lock is not held while the file is written.
TEST(ConfigManager, ReadersDoNotWaitWhileTheFileIsWritten) {
    SavedStore s;
    SlowDisk disk;
    disk.attach(s.cm);
    // The value must differ from the stored true. An unchanged tree would not be written, and the
    // wait for the write below would run into its limit.
    s.cm.set("app", "preserve_rx_only", false);
    // save() blocks until the disk answers, so it needs a thread of its own while this one reads
    // and changes the tree.
    std::thread saver([&] { EXPECT_TRUE(s.cm.save()); });
    ASSERT_TRUE(keyvane::test::wait_until([&] { return disk.writing > 0; }, std::chrono::seconds(60)));
    // The save is inside its write now: these return although the disk has not answered.
    EXPECT_EQ(s.cm.get("app", "preserve_rx_only"), false);
    s.cm.set("app", "preserve_split_rx", false);
    // The fallback true is the opposite of the expected value, so a missing key would fail the
    // check instead of hiding behind it.
    EXPECT_EQ(s.cm.get_section("app").value("preserve_split_rx", true), false);
    disk.release();
    saver.join();
    // Only the value set before the save is looked for in the file. The other flag was changed
    // while the write was already running.
    EXPECT_EQ(json::parse(read_file(s.cm.config_path))["app"]["preserve_rx_only"], false);
}

// A save handed to the writer thread returns before the disk answers, is on disk once finished, and a newer
// save never loses to an older one still being written.
TEST(ConfigManager, BackgroundSaveCompletesAndTheNewestTreeWins) {
    SavedStore s;
    SlowDisk disk;
    disk.attach(s.cm);
    s.cm.set("window", "width", 1);
    ASSERT_TRUE(s.cm.save_in_background());
    // Waits until the first tree is held at the gate, so that the second one really arrives during
    // a write and not before it.
    ASSERT_TRUE(keyvane::test::wait_until([&] { return disk.writing > 0; }, std::chrono::seconds(60)));
    s.cm.set("window", "width", 2);
    ASSERT_TRUE(s.cm.save_in_background()) << "handed over while the first is still being written";
    EXPECT_EQ(read_file(s.cm.config_path), s.saved_text) << "nothing written yet";
    disk.release();
    // Blocks until the handed-over saves are done and returns their outcome, so the file may be
    // read only after this call.
    EXPECT_TRUE(s.cm.finish_background_saves());
    EXPECT_EQ(json::parse(read_file(s.cm.config_path))["window"]["width"], 2);

    // A rule that fails is known at once; a file that cannot be written is known when the writer has finished.
    s.cm.set("deck", "brightness", 150);
    // The rules are checked on the calling thread before anything is handed over, so the refusal
    // and its reason are available at once.
    EXPECT_FALSE(s.cm.save_in_background());
    EXPECT_EQ(s.cm.last_save_error(), "Invalid brightness: 150");
    s.cm.set("deck", "brightness", 70);
    s.cm.set("window", "width", 3); // a change: an unchanged tree would not be written at all
    fs::create_directory(s.cm.config_path.string() + ".tmp");
    // True only says that the tree passed the rules and was handed over. The blocked temporary
    // name shows up later, as the false from finish_background_saves() and in last_save_error().
    EXPECT_TRUE(s.cm.save_in_background());
    EXPECT_FALSE(s.cm.finish_background_saves());
    EXPECT_NE(s.cm.last_save_error().find("config.json.tmp"), std::string::npos) << s.cm.last_save_error();
    // The failed write left the previous file whole, so the width is still the 2 from the last
    // successful save, while memory holds 3.
    EXPECT_EQ(json::parse(read_file(s.cm.config_path))["window"]["width"], 2);
}
