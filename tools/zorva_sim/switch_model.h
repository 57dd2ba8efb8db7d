// The simulated antenna switch: the layout's antennas and functions with their live TX, RX and function states, and
// the rules by which Antenna and Function commands change them. It answers with the Parameters of the server's
// messages and, for each command, the changed items and one readable line. Not thread-safe: its owner (the
// simulator's server) serialises every call.
#pragma once

#include "tools/zorva_sim/sim_layout.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace keyvane::sim {

class SwitchModel {
public:
    using json = nlohmann::ordered_json;

    struct Outcome {
        // The Parameters of the State message to send: "Antennas" and/or "Functions" with the items whose state
        // differs from before the command, in layout order; an empty object when nothing changed.
        json changes = json::object();
        // "<command> -> <effect>", e.g. "Antenna 2 'Dipole': TX exclusive, RX exclusive -> TX Dipole, RX Dipole".
        std::string text;
        // Part of the command was malformed, named an unknown item or used an unknown opcode (and was ignored).
        bool bad_input = false;
        // Momentary functions that went ACTIVE and are to fall back to AVAILABLE after the pulse.
        std::vector<int> pulses_started;

        bool changed() const { return !changes.empty(); }
    };

    explicit SwitchModel(Layout layout);

    const Layout& layout() const { return layout_; }

    // The Parameters of the Server, Configuration and full State messages.
    json server_parameters() const;
    json configuration_parameters() const;
    json state_parameters() const;

    // Applies the entries of an Antenna message in order, each entry's TX opcode before its RX opcode. Per side:
    // 1 and 2 make the antenna the only active one, 3 adds it, 4 removes it unless it is the last active one on that
    // side, RX 99 puts RX on the TX antenna(s). A side the antenna cannot use refuses it. A malformed entry, an
    // unknown antenna or opcode is skipped; the other entries are applied.
    Outcome apply_antenna_command(const json& parameters);
    // A Function message: 1 selects (a momentary function pulses), 2 deselects, 0 does nothing; an unavailable
    // function refuses both. 3 and unknown opcodes are ignored.
    Outcome apply_function_command(const json& parameters);
    // The end of a momentary function's pulse: back to AVAILABLE if it is still ACTIVE.
    Outcome end_pulse(int function_id);

    std::optional<int> tx_state(int antenna_id) const;
    std::optional<int> rx_state(int antenna_id) const;
    std::optional<int> function_state(int function_id) const;

private:
    struct Snapshot {
        std::vector<std::pair<int, int>> antennas; // (tx, rx) by layout index
        std::vector<int> functions;
    };
    Snapshot _snapshot() const;
    json _changes_since(const Snapshot& before) const;
    std::string _selection_text() const;
    SimAntenna* _antenna(int id);
    SimFunction* _function(int id);
    const SimAntenna* _antenna(int id) const;
    const SimFunction* _function(int id) const;
    // One opcode on one side of one antenna; returns a note for the log ("" when it went as asked).
    std::string _apply_side(SimAntenna& antenna, bool tx_side, int opcode, bool& bad_input);

    Layout layout_;
};

} // namespace keyvane::sim
