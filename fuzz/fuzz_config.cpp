// config.json of any content loaded, merged with the defaults, queried, changed, validated and saved:
//  - the loaded tree is an object with every default section, every object section with every default key, and
//    every value the file gave kept;
//  - a save that succeeds writes the tree, whose every value the next load reads back, and leaves no temporary
//    file;
//  - a save that fails (the checks refuse the tree) leaves the file as it was.
//
// Input: the bytes of config.json.

#include "core/config_manager.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using keyvane::ConfigManager;
using keyvane::fuzz::check;
using json = ConfigManager::json;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out), "cannot write the fuzz input");
}

void check_merged(const json& tree, const json& file) {
    check(tree.is_object(), "the loaded configuration is not an object");
    for (const auto& [name, defaults] : ConfigManager::DEFAULT_CONFIG.items()) {
        check(tree.contains(name), "a default section is missing", name);
        const json& section = tree[name];
        if (!section.is_object())
            continue;
        for (const auto& [key, value] : defaults.items())
            check(section.contains(key), "a default key is missing", name + "." + key);
    }
    if (!file.is_object())
        return;
    for (const auto& [name, value] : file.items()) {
        check(tree.contains(name), "a section of the file is missing", name);
        if (value.is_object() && ConfigManager::DEFAULT_CONFIG.contains(name)) {
            for (const auto& [key, v] : value.items())
                check(tree[name].contains(key) && tree[name][key] == v, "a value of the file was not kept",
                      name + "." + key);
        } else {
            check(tree[name] == value, "a section of the file was not kept", name);
        }
    }
}

// Saves and checks what the save did to the file.
void save_and_check(ConfigManager& config) {
    const std::string before = read_all(config.config_path);
    const json tree = config.snapshot();
    if (config.save()) {
        const std::string written = read_all(config.config_path);
        // An unchanged tree is not written again: the file then stays as it was, and reads back as the tree.
        check(written == ConfigManager::serialize(tree) || written == before, "the saved file is not the tree");
        ConfigManager again(config.config_dir);
        // The next start reads back every saved value (with any default key that a hand-edited section lacked).
        check_merged(again.load(), tree);
    } else {
        check(read_all(config.config_path) == before, "a refused save changed the file");
    }
    fs::path tmp = config.config_path;
    tmp += ".tmp";
    check(!fs::exists(tmp), "a save left its temporary file");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    keyvane::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = keyvane::fuzz::scratch_dir() / "config";
    fs::create_directories(dir);
    write_all(dir / "config.json", data, size);
    const json file = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);

    ConfigManager config(dir);
    const json loaded = config.load();
    check(loaded == config.snapshot(), "load returns another tree than it keeps");
    if (file.is_object())
        check_merged(loaded, file);
    else
        check(loaded == ConfigManager::DEFAULT_CONFIG, "a file without an object did not give the defaults");

    // The reads that the program makes of a hand-edited file.
    const auto [rows, columns] = config.get_virtual_deck_size();
    check(rows > 0 && columns > 0, "virtual deck size");
    (void)config.is_first_launch();
    for (const auto& [name, _] : loaded.items()) {
        const json section = config.get_section(name);
        check(section.is_object(), "get_section gave no object", name);
        for (const auto& [key, value] : section.items())
            check(config.get(name, key) == value, "get differs from get_section", name + "." + key);
        (void)ConfigManager::value_text(section);
    }

    save_and_check(config);
    // A change of the kind the settings make, on top of whatever the file held.
    config.set("deck", "brightness", static_cast<int>(size % 101));
    config.set("zorva", "port", static_cast<int>(size % 70000));
    save_and_check(config);
    config.reset_to_defaults();
    check(config.save(), "the defaults do not save");
    return 0;
}
