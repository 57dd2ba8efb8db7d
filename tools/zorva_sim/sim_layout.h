// The switch that the simulator plays, as read from a JSON layout file: its grid, its frequency range, its antennas
// and functions with their names, positions, flags and starting states. Plain data, made once at start and then
// handed to the switch model; no threads involved.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keyvane::sim {

// The values of a TX state, an RX state and a function state.
inline constexpr int NOT_CAPABLE = 0; // antennas: cannot be used on that side; functions: unavailable
inline constexpr int AVAILABLE = 1;
inline constexpr int ACTIVE = 2; // antennas: selected on that side; functions: selected

struct SimAntenna {
    int id = 0;
    std::string short_name;
    std::string long_name;
    int row = 0;
    int column = 0;
    bool additive = false;
    int tx = AVAILABLE; // NOT_CAPABLE for a receive-only antenna
    int rx = AVAILABLE; // NOT_CAPABLE for a transmit-only antenna
};

struct SimFunction {
    int id = 0;
    std::string short_name;
    std::string long_name;
    int row = 0;
    int column = 0;
    bool momentary = true; // selecting it gives a short pulse of ACTIVE; otherwise a toggle
    bool alternate = false;
    int state = AVAILABLE;
};

struct Layout {
    std::string name;
    int rows = 0; // the switch's own grid, announced in its Server message
    int columns = 0;
    bool txrx = true;
    std::optional<int> lower_frequency_khz;
    std::optional<int> upper_frequency_khz;
    std::chrono::milliseconds momentary_pulse{500}; // how long a momentary function reports ACTIVE
    std::vector<SimAntenna> antennas;               // in the order of the file, which is the order sent
    std::vector<SimFunction> functions;
};

// Reads a layout document. Fails with a readable `error` naming the offending entry and field; remarks that do not
// stop the layout (an unknown key, two items on one position, a side without a starting selection) go to
// `warnings`. Each side (TX, RX) that some antenna can use but none has ACTIVE starts on the first antenna able to
// use it.
std::optional<Layout> parse_layout(const nlohmann::ordered_json& document, std::string& error,
                                   std::vector<std::string>* warnings = nullptr);
std::optional<Layout> load_layout(const std::filesystem::path& path, std::string& error,
                                  std::vector<std::string>* warnings = nullptr);

// The shipped demo layout: in the data directory of an installed program, else in the source tree.
std::filesystem::path default_layout_path();

} // namespace keyvane::sim
