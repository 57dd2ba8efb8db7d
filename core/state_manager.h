// The program's model of the antenna switch: the server's antennas and functions, their grid positions and the
// deck keys they map to, and their current TX/RX and function states. Owned by the controller, one per deck size.
// Messages are handled on the GUI thread; the queries are also called from the deck's reading thread and the
// session's command thread. One plain mutex guards the tables; queries hand out copies. A message handler calls
// nobody: it returns what the message changed, and whoever handed it the message draws from that list. Lock order:
// button handler, model, client send lock.
#pragma once

#include "core/state_types.h"
#include "utils/log_limiter.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace keyvane {

namespace state_detail {
struct Cursor; // where the reading of a message has got to, for failure reports
} // namespace state_detail

class StateManager {
public:
    using json = nlohmann::ordered_json;
    // ("antenna" or "function", item id)
    using ItemRef = std::pair<std::string, int>;

    // The deck size is fixed for the model's life (non-negative).
    StateManager(int deck_rows, int deck_columns);
    StateManager(const StateManager&) = delete;
    StateManager& operator=(const StateManager&) = delete;

    // Message handlers, GUI thread. None of them throws; bad input is logged. Each returns what the message
    // changed: a Server message one Server change, a Configuration (also a failed one) one Layout change, a State
    // one change per item whose state differs, in message order (also those applied before a failure).
    ModelChanges handle_server_message(const json& message);
    ModelChanges handle_configuration_message(const json& message);
    ModelChanges handle_state_message(const json& message);
    // One State with the newest value of every field of every item in `states`, in the order items first
    // appeared: what handling them one after the other would leave. Entries without an id are dropped, and so is
    // every item beyond the first `max_items` (logged). Any thread; touches no model.
    static json merge_states(const std::vector<json>& states, std::size_t max_items);

    // Queries, any thread. Each takes the lock for its duration and returns copies.
    std::optional<AntennaConfig> get_antenna_config(int antenna_id) const;
    std::optional<AntennaState> get_antenna_state(int antenna_id) const;
    std::optional<FunctionConfig> get_function_config(int function_id) const;
    std::optional<FunctionState> get_function_state(int function_id) const;
    std::optional<ItemRef> get_item_by_key(int key) const;
    // What `key` shows: its item's description and state, all read under one lock.
    KeySnapshot key_snapshot(int key) const;
    // In table order (the order of the Configuration message).
    std::vector<AntennaConfig> get_all_antennas() const;
    std::vector<FunctionConfig> get_all_functions() const;
    // One consistent snapshot of every antenna's (id, TX, RX) in table order, for walks that look for the active
    // antennas: the order is the tie-break where several are active.
    std::vector<AntennaState> get_all_antenna_states() const;
    // The TX and the RX antenna: the last active one in table order of each, absent when none is. Kept up to date
    // with every change, so asking costs no walk over all antennas.
    CurrentAntennas get_current_antennas() const;
    // (lower kHz, upper kHz), each absent when unknown.
    std::pair<std::optional<int>, std::optional<int>> get_frequency_range() const;

    // Back to the state after construction; the deck size and the callbacks stay, no callback runs.
    void reset();

    // The deck key of a server grid position, absent outside the deck. Reads only the fixed deck size.
    std::optional<int> _zorva_to_deck_key(int row, int column) const;

    const int deck_rows;
    const int deck_columns;
    const int deck_key_count;

    // The server's grid and TXRX flag from the last Server message (0, 0, false before one). Written under the
    // lock by the GUI thread; readable from any thread.
    std::atomic<int> zorva_rows{0};
    std::atomic<int> zorva_columns{0};
    std::atomic<bool> txrx_supported{false};

    // Names from the switch are kept up to this many bytes (cut at a character boundary).
    static constexpr std::size_t MAX_NAME_BYTES = 1024;

private:
    struct AntennaEntry {
        AntennaConfig config;
        AntennaState state;
    };
    struct FunctionEntry {
        FunctionConfig config;
        FunctionState state;
    };
    void _build_configuration(const json& message, state_detail::Cursor& where);
    void _apply_state(const json& message, state_detail::Cursor& where, ModelChanges& changes);
    void _clear_tables();
    void _set_active(std::size_t index, AntennaState& state, int tx_state, int rx_state);

    mutable std::mutex mutex_;
    // A config and its state live in one entry, so both tables always hold the same ids in the same order;
    // an index per table finds an id's entry.
    std::vector<AntennaEntry> antennas_;
    std::unordered_map<int, std::size_t> antenna_index_;
    std::vector<FunctionEntry> functions_;
    std::unordered_map<int, std::size_t> function_index_;
    std::map<int, int> key_to_antenna_;
    std::map<int, int> key_to_function_;
    std::optional<int> lower_frequency_khz_;
    std::optional<int> upper_frequency_khz_;
    // Table indices of the antennas active for TX and for RX, in table order.
    std::set<std::size_t> tx_active_;
    std::set<std::size_t> rx_active_;
    // Unknown-id lines of a flood: one a second of each kind, then a count.
    std::unique_ptr<logging::LogLimiter> limiter_;
};

} // namespace keyvane
