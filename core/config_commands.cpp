/*
 * Turns command-line requests into calls on a ConfigManager and reports the outcome as text and an
 * exit status. Each assignment goes through parse_setting(), which looks the setting up in
 * DEFAULT_CONFIG, takes the value's type from the default found there and applies the range rules.
 * run_config_commands() first collects the parsed changes and the split read names, then
 * constructs the store, loads it, applies the changes in memory and saves once. Reads use that
 * same store, so they show values set in the same call. list_decks() does not use the store and
 * asks the attached devices instead.
 */
#include "core/config_commands.h"

#include "streamdeck/hid_backend.h"
#include "streamdeck/stream_deck.h"
#include "utils/logging.h"
#include "utils/platform/file_owner.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <fstream>
#include <ostream>
#include <sstream>

namespace keyvane {

namespace {

using json = ConfigManager::json;

// Joins the default keys of one section for an error message: for timing it names
// timing.long_press_ms and timing.double_click_ms. A section that the table lacks gives an empty
// string.
std::string known_keys(const std::string& section) {
    std::string list;
    const auto s = ConfigManager::DEFAULT_CONFIG.find(section);
    if (s == ConfigManager::DEFAULT_CONFIG.end())
        return list;
    for (auto it = s->begin(); it != s->end(); ++it)
        list += (list.empty() ? "" : ", ") + section + "." + it.key();
    return list;
}

// Built from the default table at each call, so a section added there is listed without a change
// here.
std::string known_sections() {
    std::string list;
    for (auto it = ConfigManager::DEFAULT_CONFIG.begin(); it != ConfigManager::DEFAULT_CONFIG.end(); ++it)
        list += (list.empty() ? "" : ", ") + it.key();
    return list;
}

// "section.key" split at its first dot; false when either half is empty.
bool split_key(const std::string& text, std::string& section, std::string& key) {
    // Later dots stay in the key: "a.b.c" gives section "a" and key "b.c".
    const auto dot = text.find('.');
    // The last test catches a trailing dot: in "zorva." the dot is at 5 and the size is 6, so the
    // key would be empty. On failure neither output string has been touched.
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
        return false;
    section = text.substr(0, dot);
    key = text.substr(dot + 1);
    return true;
}

// The settings a user may set: those of the default table. A bad name gets a message that lists the good ones.
bool known_setting(const std::string& name, std::string& section, std::string& key, std::string& error) {
    if (!split_key(name, section, key)) {
        error = "'" + logging::printable(name) +
                "' is no setting name: write it as section.key (for example "
                "zorva.host)";
        return false;
    }
    if (!ConfigManager::DEFAULT_CONFIG.contains(section)) {
        error = "unknown section '" + logging::printable(section) + "' (known sections: " + known_sections() + ")";
        return false;
    }
    // The section test above must come first: operator[] on a const JSON object requires the key
    // to exist.
    if (!ConfigManager::DEFAULT_CONFIG[section].contains(key)) {
        error = "unknown setting '" + logging::printable(name) + "' (settings of " + section + ": " +
                known_keys(section) + ")";
        return false;
    }
    return true;
}

// Reads a whole decimal number that fits 64 bits, or gives nothing. The range of the particular
// setting is checked later, in parse_setting().
std::optional<json> parse_integer(const std::string& text) {
    std::int64_t n = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over
    // here.
    if (first != last && *first == '+')
        ++first;
    const auto [end, ec] = std::from_chars(first, last, n);
    // The end test rejects trailing text: "12ms" parses as 12 but stops at the "m". A number too
    // large for 64 bits sets ec, and so does an empty text.
    if (ec != std::errc() || end != last || first == last)
        return std::nullopt;
    return json(n);
}

// Why the file cannot take changes from the command line: it is there but no JSON object (a save would replace it
// by the defaults and the one change, and every other setting in it would be gone from use). Empty when it can.
std::string unreadable_reason(const std::filesystem::path& file) {
    std::error_code ec;
    // A missing file is no obstacle, since load() creates one with the defaults.
    if (!std::filesystem::exists(file, ec))
        return {};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "it cannot be read";
    std::ostringstream text;
    text << in.rdbuf();
    try {
        if (!json::parse(text.str()).is_object())
            return "its top level is no JSON object";
    } catch (const std::exception&) {
        return "it is not valid JSON";
    }
    return {};
}

} // namespace

// Works in stages, each of which fills `error` and stops on failure: split off the value, look up
// the name, convert the text by the type of the default, then apply the store's rule and two
// further checks. It touches no file, so a caller can test every assignment before changing
// anything.
std::optional<ParsedSetting> parse_setting(const std::string& assignment, std::string& error) {
    const auto eq = assignment.find('=');
    // The first equals sign ends the name, so a value may contain more of them: "zorva.host=a=b"
    // sets the host to "a=b".
    if (eq == std::string::npos) {
        error = "'" + logging::printable(assignment) + "' has no value: write it as section.key=value";
        return std::nullopt;
    }
    ParsedSetting result;
    if (!known_setting(assignment.substr(0, eq), result.section, result.key, error))
        return std::nullopt;
    const std::string name = result.section + "." + result.key;
    const std::string text = assignment.substr(eq + 1);
    // The default decides the type: a boolean, integer or null default picks its own branch, and
    // the rest are taken as text. A new default must therefore have the JSON type that its setting
    // is meant to hold.
    const json& fallback = ConfigManager::default_value(result.section, result.key);

    if (fallback.is_boolean()) {
        // Just these two spellings count; "1", "yes" or "TRUE" are refused.
        if (text != "true" && text != "false") {
            error = name + " takes true or false, not '" + logging::printable(text) + "'";
            return std::nullopt;
        }
        result.value = text == "true";
    } else if (fallback.is_number_integer()) {
        const auto number = parse_integer(text);
        if (!number) {
            error = name + " takes a whole number, not '" + logging::printable(text) + "'";
            return std::nullopt;
        }
        // For zorva.port the range is 1 to 65535, so "zorva.port=70000" parses as an integer and
        // is refused here with both limits in the message.
        const auto [lo, hi] = ConfigManager::allowed_range(result.section, result.key);
        const auto n = number->get<std::int64_t>();
        if (n < lo || n > hi) {
            error = name + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi) + ", not " + text;
            return std::nullopt;
        }
        result.value = *number;
    } else if (fallback.is_null()) {
        // A setting that may be unset (the selected deck): an empty value unsets it.
        result.value = text.empty() ? json() : json(text);
    } else {
        result.value = text;
    }

    // This matters most for logging.level, whose default is a string: its branch above takes any
    // text, and the level name is first tested here.
    if (auto problem = ConfigManager::check_value(result.section, result.key, result.value)) {
        error = *problem;
        return std::nullopt;
    }
    // Settings the store keeps as they come but that the program cannot use otherwise.
    if (name == "zorva.host" && text.find_first_not_of(" \t") == std::string::npos) {
        error = "zorva.host must name the switch server (an address or a host name)";
        return std::nullopt;
    }
    // The text is compared with the map's keys, so the spelling must match exactly: "xl" passes
    // and "XL" does not.
    if (name == "deck.virtual_deck_model" && !ConfigManager::DECK_MODELS.count(text)) {
        std::string models;
        for (const auto& [model, size] : ConfigManager::DECK_MODELS)
            models += (models.empty() ? "" : ", ") + model;
        error = "deck.virtual_deck_model is one of " + models + ", not '" + logging::printable(text) + "'";
        return std::nullopt;
    }
    return result;
}

int run_config_commands(const std::optional<std::filesystem::path>& config_dir, const ConfigCommands& commands,
                        std::ostream& out, std::ostream& err) {
    // Every change and every name is checked before the file is read or written.
    std::vector<ParsedSetting> changes;
    // One bad assignment ends the run before the store is even constructed, so good ones ahead of
    // it are not applied either.
    for (const auto& assignment : commands.set) {
        std::string error;
        auto parsed = parse_setting(assignment, error);
        if (!parsed) {
            err << "keyvane: --set: " << error << "\nNothing was changed.\n";
            return CONFIG_COMMAND_BAD_INPUT;
        }
        changes.push_back(std::move(*parsed));
    }
    std::vector<std::pair<std::string, std::string>> reads;
    // A read name needs only the right form, not an entry in the default table, because the file
    // may hold further settings and those can be read too.
    for (const auto& name : commands.get) {
        std::string section, key, error;
        if (!split_key(name, section, key)) {
            err << "keyvane: --get: '" << logging::printable(name)
                << "' is no setting name: write it as section.key (for example zorva.host)\n";
            return CONFIG_COMMAND_BAD_INPUT;
        }
        reads.emplace_back(section, key);
    }

    // Constructing the store only works out its paths; the file is first read by load().
    ConfigManager config(config_dir);
    if (!changes.empty()) {
        // Must come before load(), which answers a damaged file with the defaults and carries on.
        // The changes would then be saved on top of those defaults.
        if (const std::string reason = unreadable_reason(config.config_path); !reason.empty()) {
            err << "keyvane: --set: " << config.config_path.string() << " is damaged (" << reason
                << "): correct it or move it away first.\nNothing was changed.\n";
            return CONFIG_COMMAND_FAILED;
        }
    }
    // With no file and nothing to set, the defaults are used in memory only, so a plain read does
    // not create a file.
    const bool existed = std::filesystem::exists(config.config_path);
    if (!changes.empty() || existed)
        config.load(); // creates the file with the defaults when it is missing and something is to be set
    else
        config.reset_to_defaults();
    // A read from a damaged file still goes ahead on what load() left in the store, so the user is
    // told first. The notice goes to `err` and leaves the requested values in `out` alone.
    if (const std::string notice = config.startup_notice(); !notice.empty())
        err << "keyvane: " << notice << "\n";

    if (!changes.empty()) {
        for (const auto& change : changes)
            config.set(change.section, change.key, change.value);
        // Root setting a service's settings must not leave a file the service can no longer write.
        const auto owner = platform::owner_to_keep(config.config_path);
        // The save checks the whole tree, not just the changes. If the file holds deck.brightness
        // 150, setting zorva.port alone is refused, while setting deck.brightness=70 in the same
        // call lets both through.
        if (!config.save()) {
            err << "keyvane: the settings could not be written to " << config.config_path.string() << ": "
                << config.last_save_error() << "\n";
            return CONFIG_COMMAND_FAILED;
        }
        if (owner && !platform::restore_owner(config.config_path, *owner))
            err << "keyvane: warning: " << config.config_path.string()
                << " now belongs to root; its owner could not be restored\n";
        // Reported after the save has succeeded, so a line here means that the store accepted the
        // value.
        for (const auto& change : changes)
            err << "keyvane: " << change.section << "." << change.key << " = "
                << ConfigManager::value_text(change.value) << "\n";
        err << "keyvane: saved to " << config.config_path.string()
            << " (a running headless Keyvane applies it on SIGHUP, a window on its next start)\n";
    }

    for (const auto& [section, key] : reads) {
        // An object serves as the "not there" mark because a stored null is a real value: an unset
        // deck.selected_serial prints "null" and is not taken for a missing setting.
        const json missing = json::object({{"missing", true}});
        const json value = config.get(section, key, missing);
        if (value == missing) {
            std::string error;
            std::string s, k;
            // Called just for its message. It leaves `error` empty when the default table knows
            // the name but the loaded store lacks it, for example when the file holds a plain
            // number in place of the section.
            known_setting(section + "." + key, s, k, error);
            err << "keyvane: --get: " << (error.empty() ? "no setting " + section + "." + key : error) << "\n";
            return CONFIG_COMMAND_BAD_INPUT;
        }
        out << ConfigManager::value_text(value) << "\n";
    }
    if (commands.show_config)
        out << ConfigManager::serialize(config.snapshot()) << "\n";
    if (commands.list_decks)
        list_decks(out);
    return CONFIG_COMMAND_OK;
}

// Tries each deck by opening it, since being listed does not mean that it can be used. A failure
// to enumerate is written to `out` and does not change the caller's exit status.
void list_decks(std::ostream& out) {
    std::vector<std::shared_ptr<streamdeck::StreamDeck>> decks;
    try {
        decks = streamdeck::StreamDeck::enumerate();
    } catch (const std::exception& e) {
        out << "The decks could not be listed: " << e.what() << "\n";
        return;
    }
    if (decks.empty()) {
        out << "No Stream Deck is attached.\n";
        return;
    }
    for (const auto& deck : decks) {
        const auto [rows, columns] = deck->key_layout();
        // The serial number known from USB stands in until the deck itself has answered, so a deck
        // that cannot be opened is still identified.
        std::string serial = deck->usb_serial();
        std::string state;
        try {
            // A deck that is already open is queried as it is and left open; only one opened here
            // is closed again.
            const bool opened_here = !deck->is_open();
            if (opened_here)
                deck->open();
            serial = deck->get_serial_number();
            if (opened_here)
                deck->close();
            state = "can be opened";
        } catch (const streamdeck::HidError& e) {
            state = "cannot be opened: " + std::string(e.what());
            // The failure may have come after open() succeeded, so the deck is closed here too. An
            // exception from that close is dropped so that the remaining decks are still listed.
            try {
                deck->close();
            } catch (...) {
            }
        } catch (const std::exception& e) {
            state = "cannot be opened: " + std::string(e.what());
            deck->close();
        }
        out << (serial.empty() ? std::string("(no serial number)") : logging::printable(serial)) << "  "
            << deck->deck_type() << " (" << rows << " x " << columns << " keys)  " << state << "\n";
    }
}

} // namespace keyvane
