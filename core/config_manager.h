// The configuration store: every user setting as an ordered two-level tree (section -> key -> JSON value),
// kept in config.json in the configuration directory. Created and loaded once by main; shared by reference.
// Used on the GUI thread, and read from the device and timer threads by the button handler: every access to
// the tree takes the store's lock, and reads hand out copies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

class ConfigManager {
public:
    using json = nlohmann::ordered_json;

    // The on-screen deck models as (rows, columns).
    static const std::map<std::string, std::pair<int, int>> DECK_MODELS;
    // The default table, sections and keys in the order they are kept and written.
    static const json DEFAULT_CONFIG;
    static constexpr const char* DEFAULT_ZORVA_HOST = "192.168.1.100";
    // A config.json larger than this, or nested deeper, is refused like a damaged one: the file is read whole at
    // start-up, and merging with the defaults recurses once per level.
    static constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;
    static constexpr int MAX_NESTING_DEPTH = 64;

    explicit ConfigManager(std::optional<std::filesystem::path> config_dir = std::nullopt);

    json load();
    bool save();

    // The key's value, or `fallback` when the section or the key is missing (a stored null is returned as null).
    json get(const std::string& section, const std::string& key, const json& fallback = json()) const;
    // A missing section is added at the end; a hand-edited section that is no object is replaced by one.
    void set(const std::string& section, const std::string& key, const json& value);
    // Typed reads of a setting of the default table: the stored value when it has the default's type (and, for an
    // integer, lies within the allowed range), else the default. The one way the program reads a setting's value.
    int get_int(const std::string& section, const std::string& key) const;
    bool get_bool(const std::string& section, const std::string& key) const;
    std::string get_string(const std::string& section, const std::string& key) const;
    // A setting's default (null for a key outside the table) and its allowed integer range (the whole int range
    // for a setting without one).
    static const json& default_value(const std::string& section, const std::string& key);
    static std::pair<std::int64_t, std::int64_t> allowed_range(const std::string& section, const std::string& key);
    // The message of the checking rule that `value` breaks for this setting, as a save would log it; nothing when
    // it passes (a setting without a rule always passes).
    static std::optional<std::string> check_value(const std::string& section, const std::string& key,
                                                  const json& value);

    // A copy of the section, or an empty object when it is missing or not an object.
    json get_section(const std::string& section) const;
    void set_section(const std::string& section, const json& values);

    bool is_first_launch() const;
    // Sets app.first_launch to false and saves; the result of the save.
    bool mark_configured();
    void reset_to_defaults();
    std::pair<int, int> get_virtual_deck_size() const;

    // Why the last save failed (the checking rule's message or the system's error), empty after a successful one.
    std::string last_save_error() const;
    // What the user has to be told about the file read at start-up, once, in the window: that it was damaged or
    // held invalid values, where it is kept, and that defaults are in use. Empty when the file was fine.
    std::string startup_notice() const;

    // A copy of the whole tree.
    json snapshot() const;
    std::string to_string() const;

    // The exact text `save` writes for a tree.
    static std::string serialize(const json& tree);
    // A value as it appears in log and error messages: strings bare, everything else as JSON text (null as "null").
    static std::string value_text(const json& value);

    const std::filesystem::path config_dir;
    const std::filesystem::path config_path;

private:
    // The first value that breaks a checking rule: its section, its key (empty when the section itself is no
    // object) and the rule's message.
    struct Problem {
        std::string section;
        std::string key;
        std::string message;
    };
    // A file read at start-up that must not be replaced unseen: it is kept beside before the first save.
    struct Damage {
        std::string reason;
        bool invalid_values = false; // parsed, but some values break the rules (saves are refused until corrected)
        bool copy = true;            // a regular file, kept by copying; anything else is moved aside
        std::filesystem::path source;
        std::filesystem::path kept; // where it is kept, once it is
    };

    struct Rule;
    static const std::vector<Rule>& _rules();
    json _merge_with_defaults(const json& file_tree) const;
    bool _validate(const json& tree, std::string* message = nullptr) const;
    static std::optional<Problem> _find_problem(const json& tree);
    std::vector<std::string> _invalid_values(json tree) const;
    void _note_damage(Damage damage);
    // Keeps the damaged file beside before it is saved over; the mutex is held. Throws when it cannot.
    void _keep_damaged();
    std::string _notice_locked() const;

    mutable std::mutex mutex_;
    json config = json::object();
    std::optional<Damage> damage_;
    std::string last_save_error_;
};

} // namespace keyvane
