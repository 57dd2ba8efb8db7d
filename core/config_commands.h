// Settings without a window: the command-line forms that set, read and show settings and list the attached decks,
// for a machine without a screen. Each works on the configuration store of the given directory, checks what it is
// given by the store's own rules, and writes nothing unless every change is good. They need neither a display nor
// a Qt application.
#pragma once

#include "core/config_manager.h"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace keyvane {

struct ConfigCommands {
    std::vector<std::string> set; // "section.key=value", applied in order
    std::vector<std::string> get; // "section.key"
    bool show_config = false;
    bool list_decks = false;

    bool any() const { return !set.empty() || !get.empty() || show_config || list_decks; }
};

// Exit statuses of the commands.
constexpr int CONFIG_COMMAND_OK = 0;
constexpr int CONFIG_COMMAND_FAILED = 1;    // the file could not be written, or is damaged: nothing was changed
constexpr int CONFIG_COMMAND_BAD_INPUT = 2; // a bad key or value: nothing was written

// One setting as given on the command line: the value parsed to the type of the setting's default. The result,
// or a message for the user in `error`.
struct ParsedSetting {
    std::string section;
    std::string key;
    ConfigManager::json value;
};
std::optional<ParsedSetting> parse_setting(const std::string& assignment, std::string& error);

// Runs the commands on the store in `config_dir` (the default directory when absent): all changes first (checked
// all, then saved once), then the reads in the order given, then the configuration, then the decks. Output goes
// to `out`, messages for the user to `err`. Returns one of the statuses above.
int run_config_commands(const std::optional<std::filesystem::path>& config_dir, const ConfigCommands& commands,
                        std::ostream& out, std::ostream& err);

// One line per attached deck: its serial number, model, and whether it can be opened (and why not).
void list_decks(std::ostream& out);

} // namespace keyvane
