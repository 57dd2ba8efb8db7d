// The records of the switch model: the static description and the current state of each antenna and function.
// Only the StateManager creates them; everybody else receives copies and only reads them.
// State values: 0 not capable / unavailable, 1 available, 2 active / selected (as the server sends them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyvane {

// The item types that name a key's item in the model's lookups and change notifications.
inline constexpr std::string_view ITEM_ANTENNA = "antenna";
inline constexpr std::string_view ITEM_FUNCTION = "function";

namespace detail {
inline std::string key_text(const std::optional<int>& key) { return key ? std::to_string(*key) : "None"; }
} // namespace detail

struct AntennaConfig {
    int antenna_id = 0;
    std::string short_name;
    std::string long_name;
    int row = 0;
    int column = 0;
    std::optional<int> deck_key; // absent when the position lies outside the deck
    bool additive = false;       // a click adds to / removes from the selection instead of replacing it

    std::string to_string() const {
        return "AntennaConfig(id=" + std::to_string(antenna_id) + ", name='" + short_name + "', pos=(" +
               std::to_string(row) + "," + std::to_string(column) + "), key=" + detail::key_text(deck_key) + ")";
    }
    bool operator==(const AntennaConfig&) const = default;
};

struct AntennaState {
    int antenna_id = 0;
    int tx_state = 1;
    int rx_state = 1;

    bool is_rx_only_native() const { return tx_state == 0; }
    bool is_tx_only_native() const { return rx_state == 0; }
    bool is_rx_active() const { return rx_state == 2; }
    bool is_tx_active() const { return tx_state == 2; }

    std::string to_string() const {
        return "AntennaState(id=" + std::to_string(antenna_id) + ", TX=" + std::to_string(tx_state) +
               ", RX=" + std::to_string(rx_state) + ")";
    }
    bool operator==(const AntennaState&) const = default;
};

struct FunctionConfig {
    int function_id = 0;
    std::string short_name;
    std::string long_name;
    int row = 0;
    int column = 0;
    bool momentary = true;  // a push button: each click triggers it once; cleared: a toggle
    bool alternate = false; // carried only; no gesture uses it
    std::optional<int> deck_key;

    std::string to_string() const {
        return "FunctionConfig(id=" + std::to_string(function_id) + ", name='" + short_name + "', pos=(" +
               std::to_string(row) + "," + std::to_string(column) + "), key=" + detail::key_text(deck_key) + ")";
    }
    bool operator==(const FunctionConfig&) const = default;
};

struct FunctionState {
    int function_id = 0;
    int state = 0;

    bool is_available() const { return state == 1; }
    bool is_selected() const { return state == 2; }

    std::string to_string() const {
        return "FunctionState(id=" + std::to_string(function_id) + ", state=" + std::to_string(state) + ")";
    }
    bool operator==(const FunctionState&) const = default;
};

// The antennas in use: the last one active for TX and the last one active for RX, in table order.
struct CurrentAntennas {
    std::optional<int> tx;
    std::optional<int> rx;
    bool operator==(const CurrentAntennas&) const = default;
};

// One thing a message changed in the model, as the model's message handlers return it.
struct ModelChange {
    enum class Kind {
        Server,   // the server's grid and TXRX flag were read
        Layout,   // a Configuration replaced the layout: every key may show another item
        Antenna,  // an antenna's TX/RX state changed
        Function, // a function's state changed
    };
    Kind kind = Kind::Layout;
    int id = 0;                  // the item's id (Antenna, Function)
    std::optional<int> deck_key; // the item's key, absent outside the deck (Antenna, Function)

    bool is_item() const { return kind == Kind::Antenna || kind == Kind::Function; }
    bool operator==(const ModelChange&) const = default;
};
using ModelChanges = std::vector<ModelChange>;

// Everything one key shows, read under one lock: the antenna or function it operates with its state, or nothing.
struct KeySnapshot {
    std::optional<std::pair<AntennaConfig, AntennaState>> antenna;
    std::optional<std::pair<FunctionConfig, FunctionState>> function;

    bool is_blank() const { return !antenna && !function; }
    bool operator==(const KeySnapshot&) const = default;
};

} // namespace keyvane
