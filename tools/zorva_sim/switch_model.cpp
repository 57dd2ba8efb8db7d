/*
 * Holds the switch's state inside its layout and changes it by commands. Each command takes a
 * snapshot, alters the antennas or functions in place, and compares the result with the snapshot,
 * so the Outcome carries the net changes along with a line of text for the log. Refused requests
 * leave the state alone and are noted in that text; malformed or unknown ones also set bad_input.
 * The model has no clock and no lock: its caller times the pulses, reports their end through
 * end_pulse, and must keep threads from using it at the same time.
 */
#include "tools/zorva_sim/switch_model.h"

#include <algorithm>
#include <limits>

namespace keyvane::sim {
namespace {

using json = nlohmann::ordered_json;

// The opcodes of an Antenna entry and of a Function message.
constexpr int EXCLUSIVE = 1;
// Treated exactly like EXCLUSIVE when applied; only its name in the log differs.
constexpr int EXCLUSIVE_ALL = 2;
constexpr int ADD = 3;
constexpr int REMOVE = 4;
// Accepted on the RX side only; as a TX opcode it counts as bad input.
constexpr int SAME_AS_TX = 99;
constexpr int FUNCTION_NO_ACTION = 0;
constexpr int FUNCTION_SELECT = 1;
constexpr int FUNCTION_DESELECT = 2;
// Has a name for the log, but the command is answered as not simulated.
constexpr int FUNCTION_ALTERNATE = 3;

std::string antenna_opcode_name(int opcode) {
    switch (opcode) {
    case EXCLUSIVE:
        return "exclusive";
    case EXCLUSIVE_ALL:
        return "exclusive-all";
    case ADD:
        return "add";
    case REMOVE:
        return "remove";
    case SAME_AS_TX:
        return "same-as-TX";
    default:
        return "opcode " + std::to_string(opcode);
    }
}

std::string function_opcode_name(int opcode) {
    switch (opcode) {
    case FUNCTION_NO_ACTION:
        return "no action";
    case FUNCTION_SELECT:
        return "select";
    case FUNCTION_DESELECT:
        return "deselect";
    case FUNCTION_ALTERNATE:
        return "alternate";
    default:
        return "opcode " + std::to_string(opcode);
    }
}

// An integer member that fits an int, or nothing (missing or of another type).
std::optional<int> int_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    const auto value = it->get<long long>();
    // Without this test a value such as 3000000000 would be changed by the cast and could then
    // match a real id or opcode.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

// The text of a value for the log, cut short: it may come from any client.
std::string shown(const json& value) {
    // The default error handler throws on text that is not valid UTF-8; `replace` puts a
    // substitute character there, so a client's odd bytes cannot stop the command. Longer results
    // keep 57 bytes plus the dots, 60 in all.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 60)
        text = text.substr(0, 57) + "...";
    return text;
}

std::string in_quotes(const std::string& name) { return "'" + name + "'"; }

} // namespace

SwitchModel::SwitchModel(Layout layout) : layout_(std::move(layout)) {}

json SwitchModel::server_parameters() const {
    return json{{"Rows", layout_.rows}, {"Columns", layout_.columns}, {"TXRX", layout_.txrx}};
}

// Carries what stays fixed while the model runs; the TX, RX and function states go out separately
// through state_parameters.
json SwitchModel::configuration_parameters() const {
    json antennas = json::array();
    for (const auto& a : layout_.antennas)
        antennas.push_back(json{{"Antenna", a.id},
                                {"ShortName", a.short_name},
                                {"LongName", a.long_name},
                                {"Row", a.row},
                                {"Column", a.column},
                                {"Additive", a.additive}});
    json functions = json::array();
    for (const auto& f : layout_.functions)
        functions.push_back(json{{"Function", f.id},
                                 {"ShortName", f.short_name},
                                 {"LongName", f.long_name},
                                 {"Row", f.row},
                                 {"Column", f.column},
                                 {"Momentary", f.momentary},
                                 {"Alternate", f.alternate}});
    json parameters{{"Antennas", std::move(antennas)}, {"Functions", std::move(functions)}};
    // An unset limit leaves its key out altogether instead of sending null or 0.
    if (layout_.lower_frequency_khz)
        parameters["LowerFrequency"] = *layout_.lower_frequency_khz;
    if (layout_.upper_frequency_khz)
        parameters["UpperFrequency"] = *layout_.upper_frequency_khz;
    return parameters;
}

// Both lists are present even when empty, unlike in _changes_since, which leaves an empty list
// out.
json SwitchModel::state_parameters() const {
    json antennas = json::array();
    for (const auto& a : layout_.antennas)
        antennas.push_back(json{{"Antenna", a.id}, {"TX", a.tx}, {"RX", a.rx}});
    json functions = json::array();
    for (const auto& f : layout_.functions)
        functions.push_back(json{{"Function", f.id}, {"State", f.state}});
    return json{{"Antennas", std::move(antennas)}, {"Functions", std::move(functions)}};
}

// Entries are applied in order, and each sees the effect of those before it. With antenna 1 as the
// sole TX antenna, "add 2, remove 1" leaves 2 alone, but "remove 1, add 2" leaves both, since the
// removal is refused while 1 is the last. A bad entry is skipped and the others still count.
SwitchModel::Outcome SwitchModel::apply_antenna_command(const json& parameters) {
    Outcome out;
    // Taken once for the whole command, so an antenna added by one entry and removed by the next
    // does not show up as changed.
    const Snapshot before = _snapshot();
    const json* entries = nullptr;
    if (parameters.is_object()) {
        auto it = parameters.find("Antennas");
        if (it != parameters.end() && it->is_array())
            entries = &*it;
    }
    if (!entries) {
        out.bad_input = true;
        out.text = "Antenna command malformed (no \"Antennas\" list), ignored";
        return out;
    }

    std::string text = "Antenna ";
    if (entries->empty())
        text += "(no entries)";
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const json& entry = (*entries)[i];
        if (i > 0)
            text += "; ";
        if (!entry.is_object()) {
            out.bad_input = true;
            // Entries without a usable id are named by their place in the list, counted from 1.
            text += "entry " + std::to_string(i + 1) + " (" + shown(entry) + ": not an object, ignored)";
            continue;
        }
        const auto id = int_member(entry, "Antenna");
        if (!id) {
            out.bad_input = true;
            text += "entry " + std::to_string(i + 1) + " (no antenna id, ignored)";
            continue;
        }
        SimAntenna* antenna = _antenna(*id);
        if (!antenna) {
            out.bad_input = true;
            text += std::to_string(*id) + " (unknown antenna, ignored)";
            continue;
        }
        text += std::to_string(antenna->id) + " " + in_quotes(antenna->short_name) + ":";
        bool any_side = false;
        // TX must come before RX: an entry with TX 1 and RX 99 first makes its antenna the sole TX
        // antenna, and RX then copies that new selection. The other way round, RX would copy the
        // old one. The order of the keys in the message does not matter.
        for (const bool tx_side : {true, false}) {
            const char* key = tx_side ? "TX" : "RX";
            auto it = entry.find(key);
            // A missing key leaves that side as it is and is no error; a key whose value is not an
            // integer is bad input.
            if (it == entry.end())
                continue;
            text += any_side ? ", " : " ";
            any_side = true;
            const auto opcode = int_member(entry, key);
            if (!opcode) {
                out.bad_input = true;
                text += std::string(key) + " " + shown(*it) + " (not an opcode, ignored)";
                continue;
            }
            text += std::string(key) + " " + antenna_opcode_name(*opcode);
            const std::string note = _apply_side(*antenna, tx_side, *opcode, out.bad_input);
            if (!note.empty())
                text += " (" + note + ")";
        }
        // An entry with neither key is valid and does nothing; it is only remarked on in the log
        // text.
        if (!any_side)
            text += " nothing asked (no TX or RX)";
    }

    out.changes = _changes_since(before);
    out.text = text + " -> " + (out.changed() ? _selection_text() : std::string("no change"));
    return out;
}

// Returns an empty note when the opcode was accepted, even if the state was already as asked,
// otherwise the reason for refusing it. A refusal by the rules, such as selecting TX on a
// receive-only antenna, does not set bad_input; an opcode that the side does not know does.
std::string SwitchModel::_apply_side(SimAntenna& antenna, bool tx_side, int opcode, bool& bad_input) {
    // Returns a reference, so that one piece of code can both read and set the state of either
    // side.
    auto side = [tx_side](SimAntenna& a) -> int& { return tx_side ? a.tx : a.rx; };
    const char* side_name = tx_side ? "TX" : "RX";
    const char* incapable = tx_side ? "refused: receive-only antenna" : "refused: transmit-only antenna";

    switch (opcode) {
    case EXCLUSIVE:
    case EXCLUSIVE_ALL:
        // Tested before the others are cleared; otherwise a refused request would leave the side
        // with no antenna selected.
        if (side(antenna) == NOT_CAPABLE)
            return incapable;
        for (auto& other : layout_.antennas) {
            // Only ACTIVE is lowered. Setting every other antenna to AVAILABLE would make a
            // receive-only antenna look able to transmit.
            if (side(other) == ACTIVE)
                side(other) = AVAILABLE;
        }
        side(antenna) = ACTIVE;
        return "";
    case ADD:
        if (side(antenna) == NOT_CAPABLE)
            return incapable;
        side(antenna) = ACTIVE;
        return "";
    case REMOVE: {
        if (side(antenna) != ACTIVE)
            return side(antenna) == NOT_CAPABLE ? incapable : "not selected";
        const auto active = std::count_if(layout_.antennas.begin(), layout_.antennas.end(),
                                          [&](SimAntenna& a) { return side(a) == ACTIVE; });
        // This antenna is known to be active and is part of the count, so 1 means that it is the
        // last. REMOVE therefore cannot empty a side.
        if (active <= 1)
            return std::string("kept: last ") + side_name + " antenna";
        side(antenna) = AVAILABLE;
        return "";
    }
    case SAME_AS_TX: {
        if (tx_side) {
            bad_input = true;
            return "unknown TX opcode, ignored";
        }
        // Copying a TX selection made up of transmit-only antennas would leave RX with nothing
        // selected, so it is refused and RX keeps what it had.
        const bool any_tx_can_receive = std::any_of(layout_.antennas.begin(), layout_.antennas.end(),
                                                    [](auto& a) { return a.tx == ACTIVE && a.rx != NOT_CAPABLE; });
        if (!any_tx_can_receive)
            return "refused: no TX antenna can receive";
        for (auto& a : layout_.antennas) {
            // The whole RX side is rebuilt, whichever antenna the entry names. Say 1 and 2 are on
            // TX, 2 is transmit-only, and 3 is on RX: afterwards 1 has RX 2, 2 keeps RX 0 and 3
            // goes back to 1.
            if (a.rx != NOT_CAPABLE)
                a.rx = a.tx == ACTIVE ? ACTIVE : AVAILABLE;
        }
        return "";
    }
    default:
        bad_input = true;
        return std::string("unknown ") + side_name + " opcode, ignored";
    }
}

// Handles a single function per message. An unknown id or a missing or non-integer field returns
// before anything is touched, so the outcome then holds just the text and bad_input.
SwitchModel::Outcome SwitchModel::apply_function_command(const json& parameters) {
    Outcome out;
    const auto id = parameters.is_object() ? int_member(parameters, "Function") : std::nullopt;
    const auto opcode = parameters.is_object() ? int_member(parameters, "State") : std::nullopt;
    if (!id || !opcode) {
        out.bad_input = true;
        out.text = "Function command malformed (needs integer \"Function\" and \"State\"), ignored";
        return out;
    }
    SimFunction* function = _function(*id);
    if (!function) {
        out.bad_input = true;
        out.text = "Function " + std::to_string(*id) + " (unknown function, ignored) -> no change";
        return out;
    }
    const Snapshot before = _snapshot();
    std::string text = "Function " + std::to_string(function->id) + " " + in_quotes(function->short_name) + ": " +
                       function_opcode_name(*opcode);
    std::string effect;
    switch (*opcode) {
    case FUNCTION_NO_ACTION:
        break;
    case FUNCTION_SELECT:
        if (function->state == NOT_CAPABLE) {
            text += " (refused: unavailable)";
        } else if (function->momentary) {
            // A momentary function pulses; selecting it again during a pulse starts the pulse afresh.
            function->state = ACTIVE;
            // The model only names the function here; the caller must time the pulse and call
            // end_pulse, or the function stays ACTIVE.
            out.pulses_started.push_back(function->id);
            // Set even if the function was ACTIVE already: a restarted pulse is then logged as
            // such although no state has changed.
            effect = function->short_name + " pulse for " + std::to_string(layout_.momentary_pulse.count()) + " ms";
        } else {
            // Selecting sets the state and does not flip it: a second select changes nothing, and
            // a deselect is needed to end it.
            function->state = ACTIVE;
        }
        break;
    // Also ends a momentary pulse early; the end_pulse call that comes later finds the function no
    // longer ACTIVE and does nothing.
    case FUNCTION_DESELECT:
        if (function->state == NOT_CAPABLE)
            text += " (refused: unavailable)";
        else
            function->state = AVAILABLE;
        break;
    case FUNCTION_ALTERNATE:
        out.bad_input = true;
        text += " (not simulated, ignored)";
        break;
    default:
        out.bad_input = true;
        text += " (unknown opcode, ignored)";
        break;
    }
    out.changes = _changes_since(before);
    // A pulse has filled in its text already; for the other cases the effect is named only when
    // the state really moved, so selecting an active toggle reads "no change".
    if (effect.empty() && out.changed())
        effect = function->short_name + (function->state == ACTIVE ? " selected" : " available");
    out.text = text + " -> " + (effect.empty() ? std::string("no change") : effect);
    return out;
}

// Gives an outcome without changes for an unknown id or a function that is not ACTIVE, so a late
// call does no harm. It does not look at the momentary flag: called for a selected toggle, it
// would switch that off too.
SwitchModel::Outcome SwitchModel::end_pulse(int function_id) {
    Outcome out;
    SimFunction* function = _function(function_id);
    if (!function || function->state != ACTIVE)
        return out;
    const Snapshot before = _snapshot();
    function->state = AVAILABLE;
    out.changes = _changes_since(before);
    out.text = "Function " + std::to_string(function->id) + " " + in_quotes(function->short_name) + ": pulse over -> " +
               function->short_name + " available";
    return out;
}

// An unknown antenna gives an empty result, which keeps it apart from NOT_CAPABLE, whose value is
// 0.
std::optional<int> SwitchModel::tx_state(int antenna_id) const {
    const SimAntenna* a = _antenna(antenna_id);
    return a ? std::optional<int>(a->tx) : std::nullopt;
}

std::optional<int> SwitchModel::rx_state(int antenna_id) const {
    const SimAntenna* a = _antenna(antenna_id);
    return a ? std::optional<int>(a->rx) : std::nullopt;
}

std::optional<int> SwitchModel::function_state(int function_id) const {
    const SimFunction* f = _function(function_id);
    return f ? std::optional<int>(f->state) : std::nullopt;
}

// Stores bare states by position, without ids, so it can be compared only while the two lists keep
// their length and order. The commands change states and nothing else.
SwitchModel::Snapshot SwitchModel::_snapshot() const {
    Snapshot s;
    for (const auto& a : layout_.antennas)
        s.antennas.emplace_back(a.tx, a.rx);
    for (const auto& f : layout_.functions)
        s.functions.push_back(f.state);
    return s;
}

json SwitchModel::_changes_since(const Snapshot& before) const {
    json antennas = json::array();
    for (std::size_t i = 0; i < layout_.antennas.size(); ++i) {
        const auto& a = layout_.antennas[i];
        // If one side has moved, both are sent: an antenna going from TX 1, RX 2 to TX 2, RX 2 is
        // reported with TX 2 and RX 2.
        if (before.antennas[i] != std::make_pair(a.tx, a.rx))
            antennas.push_back(json{{"Antenna", a.id}, {"TX", a.tx}, {"RX", a.rx}});
    }
    json functions = json::array();
    for (std::size_t i = 0; i < layout_.functions.size(); ++i) {
        const auto& f = layout_.functions[i];
        if (before.functions[i] != f.state)
            functions.push_back(json{{"Function", f.id}, {"State", f.state}});
    }
    // Starts as an object, so that "nothing changed" is {} and not null; a list with no changed
    // items gets no key.
    json changes = json::object();
    if (!antennas.empty())
        changes["Antennas"] = std::move(antennas);
    if (!functions.empty())
        changes["Functions"] = std::move(functions);
    return changes;
}

// Joins the short names of the selected antennas in layout order: with A and B on TX and nothing
// on RX it gives "TX A+B, RX none".
std::string SwitchModel::_selection_text() const {
    auto names = [this](bool tx_side) {
        std::string out;
        for (const auto& a : layout_.antennas) {
            if ((tx_side ? a.tx : a.rx) == ACTIVE)
                out += (out.empty() ? "" : "+") + a.short_name;
        }
        return out.empty() ? std::string("none") : out;
    };
    return "TX " + names(true) + ", RX " + names(false);
}

// Returns a pointer into layout_, so writing through it changes the model's state, or null for an
// unknown id. If two antennas shared an id, the first would be found.
SimAntenna* SwitchModel::_antenna(int id) {
    auto it = std::find_if(layout_.antennas.begin(), layout_.antennas.end(), [id](auto& a) { return a.id == id; });
    return it == layout_.antennas.end() ? nullptr : &*it;
}

SimFunction* SwitchModel::_function(int id) {
    auto it = std::find_if(layout_.functions.begin(), layout_.functions.end(), [id](auto& f) { return f.id == id; });
    return it == layout_.functions.end() ? nullptr : &*it;
}

// Reuses the search above; casting const away is harmless because that search writes nothing and
// the result is const again.
const SimAntenna* SwitchModel::_antenna(int id) const { return const_cast<SwitchModel*>(this)->_antenna(id); }

const SimFunction* SwitchModel::_function(int id) const { return const_cast<SwitchModel*>(this)->_function(id); }

} // namespace keyvane::sim
