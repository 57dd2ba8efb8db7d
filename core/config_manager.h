// The configuration store: every user setting as an ordered two-level tree (section -> key -> JSON value),
// kept in config.json in the configuration directory. Created and loaded once by main; shared by reference.
// Used on the GUI thread, and read from the device and timer threads by the button handler: every access to
// the tree takes the store's lock, and reads hand out copies.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace keyvane {

class ConfigManager {
public:
    using json = nlohmann::ordered_json;

    // The on-screen deck models as (rows, columns).
    static const std::map<std::string, std::pair<int, int>> DECK_MODELS;
    // The default table, sections and keys in the order they are kept and written.
    static const json DEFAULT_CONFIG;
    static constexpr const char* DEFAULT_ZORVA_HOST = "192.168.1.100";

    explicit ConfigManager(std::optional<std::filesystem::path> config_dir = std::nullopt);

    json load();
    bool save();

    // The key's value, or `fallback` when the section or the key is missing (a stored null is returned as null).
    json get(const std::string& section, const std::string& key, const json& fallback = json()) const;
    // A missing section is added at the end; a hand-edited section that is no object is replaced by one.
    void set(const std::string& section, const std::string& key, const json& value);
    // A copy of the section, or an empty object when it is missing or not an object.
    json get_section(const std::string& section) const;
    void set_section(const std::string& section, const json& values);

    bool is_first_launch() const;
    void mark_configured();
    void reset_to_defaults();
    std::pair<int, int> get_virtual_deck_size() const;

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
    json _merge_with_defaults(const json& file_tree) const;
    bool _validate(const json& tree) const;

    mutable std::mutex mutex_;
    json config = json::object();
};

} // namespace keyvane
