// The switch most controller tests talk to: five antennas in the top row (6 is additive), a momentary function
// below the first, and antenna 7 at a position no deck has. On a 3 x 5 deck that is six keys.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace keyvane::test::switch_fixture {

using json = nlohmann::ordered_json;

struct Item {
    const char* kind;
    int id;
    const char* name;
    int row;
    int column;
};
inline const Item ITEMS[] = {{"Antenna", 1, "Dipole", 0, 0},   {"Antenna", 2, "Yagi", 0, 1},
                             {"Antenna", 3, "Vertical", 0, 2}, {"Antenna", 4, "Loop", 0, 3},
                             {"Antenna", 6, "Stack", 0, 4},    {"Antenna", 7, "Far", 9, 9},
                             {"Function", 11, "Tuner", 1, 0}};
inline const int ANTENNA_IDS[] = {1, 2, 3, 4, 6, 7};

inline json configuration() {
    json antennas = json::array();
    json functions = json::array();
    for (const auto& item : ITEMS) {
        json entry = {{item.kind, item.id},
                      {"ShortName", item.name},
                      {"LongName", std::string(item.name) + " long"},
                      {"Row", item.row},
                      {"Column", item.column}};
        if (std::string(item.kind) == "Antenna") {
            entry["Additive"] = item.id == 6;
            antennas.push_back(entry);
        } else {
            entry["Momentary"] = true;
            functions.push_back(entry);
        }
    }
    return {{"Message", "Configuration"},
            {"Parameters",
             {{"Antennas", antennas}, {"Functions", functions}, {"LowerFrequency", 1800}, {"UpperFrequency", 30000}}}};
}

// Antenna `tx` transmits and `rx` receives (both may be the same); every other antenna is available.
inline json state(int tx, int rx, int function_state = 1) {
    json antennas = json::array();
    for (int id : ANTENNA_IDS)
        antennas.push_back({{"Antenna", id}, {"TX", id == tx ? 2 : 1}, {"RX", id == rx ? 2 : 1}});
    return {{"Message", "State"},
            {"Parameters",
             {{"Antennas", antennas}, {"Functions", json::array({{{"Function", 11}, {"State", function_state}}})}}}};
}

inline json server_info() {
    return {{"Message", "Server"}, {"Parameters", {{"Rows", 3}, {"Columns", 5}, {"TXRX", true}}}};
}

} // namespace keyvane::test::switch_fixture
