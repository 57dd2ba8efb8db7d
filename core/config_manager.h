// The configuration store: every user setting as an ordered two-level tree (section -> key -> JSON value),
// kept in config.json in the configuration directory. Created and loaded once by main; shared by reference.
// Used on the GUI thread, and read from the device and timer threads by the button handler: every access to
// the tree takes the store's lock, and reads hand out copies. The lock is never held while the disk is written,
// so a reader never waits on the disk. One writer thread of the store's own writes the saves handed over by
// save_in_background; it is joined by finish_background_saves and by the destructor.
#pragma once

#include "core/grid_size.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane {

class ConfigManager {
public:
    using json = nlohmann::ordered_json;

    // The on-screen deck models as (rows, columns).
    static const std::map<std::string, GridSize> DECK_MODELS;
    // The default table, sections and keys in the order they are kept and written.
    static const json DEFAULT_CONFIG;
    static constexpr const char* DEFAULT_ZORVA_HOST = "192.168.1.100";
    // A config.json larger than this, or nested deeper, is refused like a damaged one: the file is read whole at
    // start-up, and merging with the defaults recurses once per level.
    static constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;
    static constexpr int MAX_NESTING_DEPTH = 64;

    explicit ConfigManager(std::optional<std::filesystem::path> config_dir = std::nullopt);
    // Waits for the saves still being written.
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    json load();
    // Writes the tree when it differs from what the file holds (as read at start-up or last written), or when the
    // file is gone; an unchanged tree is not written again. While saves are held, a change is written at
    // release_saves() instead, and save() answers for the checking only.
    bool save();
    // Holds saves back until release_saves(): the start-up keeps the disk out of the way of the first drawing.
    void hold_saves();
    // Writes what was held back, if anything changed; the result of that save (true when nothing was waiting).
    bool release_saves();
    // Checks and serialises the tree at once, and leaves writing the file to the store's writer thread, so the
    // caller never waits on the disk (a quit). False at once when a checking rule fails (last_save_error says
    // which); whether the writing succeeded, finish_background_saves tells. A later save never loses to an
    // earlier one still being written.
    bool save_in_background();
    // Waits until every save handed to the writer thread has been written; false when the last of them failed
    // (last_save_error says why). True when there was none.
    bool finish_background_saves();
    // For tests: called on the writing thread just before the file is written (a slow disk).
    std::function<void()> before_write_for_testing;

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
    GridSize get_virtual_deck_size() const;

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
    // The tree as it is now, checked: its text and generation, or the rule it breaks (last_save_error is set).
    std::optional<std::pair<std::string, std::uint64_t>> _checked_text();
    // Writes `text` unless a newer generation is on disk already; throws when the file cannot be written.
    // Writes `text` unless a newer tree is on disk already or the file holds it already; whether it wrote.
    bool _write(const std::string& text, std::uint64_t generation);
    void _writer_loop();
    bool _held();

    mutable std::mutex mutex_;
    // Held while the file is written; taken before mutex_, which is only ever held briefly inside it.
    std::mutex file_mutex_;
    std::uint64_t generation_ = 0;         // of the last tree serialised for saving (mutex_)
    std::uint64_t written_generation_ = 0; // of the last tree on disk (file_mutex_)
    // The writer thread's hand-over (writer_mutex_): the newest text not yet written, whether it is busy, and the
    // result of its last write.
    std::mutex writer_mutex_;
    std::condition_variable writer_cv_;
    std::thread writer_;
    std::optional<std::pair<std::string, std::uint64_t>> pending_;
    bool writer_busy_ = false;
    bool background_ok_ = true;
    json config = json::object();
    std::optional<Damage> damage_;
    std::string last_save_error_;
    std::optional<std::string> on_disk_text_; // what the file holds, as far as this program knows (file_mutex_)
    bool holding_ = false;
    bool held_ = false; // a save was asked for while holding
};

} // namespace keyvane
