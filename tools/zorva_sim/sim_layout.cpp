/*
 * Turns a JSON description of an antenna switch into a checked Layout for the simulator.
 * load_layout reads the file and hands the document to parse_layout, which runs the internal
 * parser and converts its exceptions into an error text and an empty result. The parser reads the
 * general fields first, then antennas and functions, then derives the grid from their positions,
 * and last makes sure that each usable side has a starting selection. Problems fall into two
 * classes: errors stop at the first one found, while warnings collect in a list and reach the
 * caller only if parsing succeeds.
 */
#include "tools/zorva_sim/sim_layout.h"

#include "utils/resources.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace keyvane::sim {
namespace {

using json = nlohmann::ordered_json;

// A parse failure, carrying the text for the user; caught in parse_layout, never leaves this file.
struct LayoutError {
    std::string text;
};

// The where text names the part of the layout at fault and becomes the prefix of the message, as
// in "antenna 3: id used twice".
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw LayoutError{where + ": " + what}; }

// A missing key gives an empty result, so each caller decides between a default and an error; a
// key with the wrong type is an error. Numbers written with a fraction, such as 3.0, do not count
// as integers.
std::optional<int> int_field(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_number_integer())
        fail(where, std::string("\"") + key + "\" must be an integer, not " + it->dump());
    // Read in the wider type first, so that a value such as 3000000000 is reported instead of
    // being cut down to a different int.
    const auto value = it->get<long long>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        fail(where, std::string("\"") + key + "\" is out of range: " + it->dump());
    return static_cast<int>(value);
}

// The minimum applies only to a value found in the document; the fallback is returned unchecked,
// so it has to be valid by itself.
int int_field_at_least(const json& object, const char* key, const std::string& where, int minimum, int fallback) {
    const auto value = int_field(object, key, where);
    if (!value)
        return fallback;
    if (*value < minimum)
        fail(where, std::string("\"") + key + "\" must be at least " + std::to_string(minimum) + ", not " +
                        std::to_string(*value));
    return *value;
}

std::optional<bool> bool_field(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_boolean())
        fail(where, std::string("\"") + key + "\" must be true or false, not " + it->dump());
    return it->get<bool>();
}

// An empty text is refused rather than treated as missing, so a default name is used only when the
// key is left out.
std::optional<std::string> string_field(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_string() || it->get<std::string>().empty())
        fail(where, std::string("\"") + key + "\" must be a non-empty text, not " + it->dump());
    return it->get<std::string>();
}

// A missing state means AVAILABLE, so an antenna entry with neither "TX" nor "RX" can be used on
// both sides.
int state_field(const json& object, const char* key, const std::string& where) {
    const auto value = int_field(object, key, where);
    if (!value)
        return AVAILABLE;
    if (*value < NOT_CAPABLE || *value > ACTIVE)
        fail(where, std::string("\"") + key + "\" must be 0, 1 or 2, not " + std::to_string(*value));
    return *value;
}

// Catches misspelt keys, which would otherwise silently leave a field at its default. The list of
// known keys has to be kept in step with the fields the caller reads: a field added there but not
// here would be reported as ignored although it is used.
void warn_unknown_keys(const json& object, std::initializer_list<const char*> known, const std::string& where,
                       std::vector<std::string>& warnings) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
            warnings.push_back(where + ": unknown key \"" + it.key() + "\" ignored");
    }
}

// Returns a reference into the document, so the document must outlive it. The static empty array
// gives a missing key something lasting to refer to, and the caller's loop then simply runs zero
// times.
const json& list_field(const json& document, const char* key) {
    static const json EMPTY = json::array();
    auto it = document.find(key);
    if (it == document.end())
        return EMPTY;
    if (!it->is_array())
        fail("layout", std::string("\"") + key + "\" must be a list");
    return *it;
}

SimAntenna parse_antenna(const json& entry, std::size_t index, std::vector<std::string>& warnings) {
    // Until the id is known, messages count entries from 1, so index 0 is "antenna entry 1". Once
    // the id has been read they name the antenna by that instead.
    std::string where = "antenna entry " + std::to_string(index + 1);
    if (!entry.is_object())
        fail(where, "must be an object, not " + entry.dump());
    SimAntenna a;
    const auto id = int_field(entry, "Antenna", where);
    if (!id)
        fail(where, "has no \"Antenna\" id");
    a.id = *id;
    where = "antenna " + std::to_string(a.id);
    a.short_name = string_field(entry, "ShortName", where).value_or("Ant " + std::to_string(a.id));
    // The long name falls back on the short one, so the short name has to be settled first. With
    // id 4 and no names, both become "Ant 4".
    a.long_name = string_field(entry, "LongName", where).value_or(a.short_name);
    a.row = int_field_at_least(entry, "Row", where, 0, 0);
    a.column = int_field_at_least(entry, "Column", where, 0, 0);
    a.additive = bool_field(entry, "Additive", where).value_or(false);
    a.tx = state_field(entry, "TX", where);
    a.rx = state_field(entry, "RX", where);
    // Each state may be 0 on its own, for a receive-only antenna for example, but an antenna with
    // both at 0 could never be selected.
    if (a.tx == NOT_CAPABLE && a.rx == NOT_CAPABLE)
        fail(where, "can neither transmit nor receive (TX 0 and RX 0)");
    warn_unknown_keys(entry, {"Antenna", "ShortName", "LongName", "Row", "Column", "Additive", "TX", "RX"}, where,
                      warnings);
    return a;
}

SimFunction parse_function(const json& entry, std::size_t index, std::vector<std::string>& warnings) {
    std::string where = "function entry " + std::to_string(index + 1);
    if (!entry.is_object())
        fail(where, "must be an object, not " + entry.dump());
    SimFunction f;
    const auto id = int_field(entry, "Function", where);
    if (!id)
        fail(where, "has no \"Function\" id");
    f.id = *id;
    where = "function " + std::to_string(f.id);
    f.short_name = string_field(entry, "ShortName", where).value_or("Func " + std::to_string(f.id));
    f.long_name = string_field(entry, "LongName", where).value_or(f.short_name);
    f.row = int_field_at_least(entry, "Row", where, 0, 0);
    f.column = int_field_at_least(entry, "Column", where, 0, 0);
    // Unlike the other flags this one defaults to true: a function is momentary unless the layout
    // says otherwise.
    f.momentary = bool_field(entry, "Momentary", where).value_or(true);
    f.alternate = bool_field(entry, "Alternate", where).value_or(false);
    f.state = state_field(entry, "State", where);
    warn_unknown_keys(entry, {"Function", "ShortName", "LongName", "Row", "Column", "Momentary", "Alternate", "State"},
                      where, warnings);
    return f;
}

// Each side that some antenna can use starts with a selection.
void settle_starting_selection(Layout& layout, std::vector<std::string>& warnings) {
    for (int side = 0; side < 2; ++side) {
        // Gives a reference to the state of the side in hand, so the same code both reads and
        // changes TX in the first pass and RX in the second.
        auto state = [side](SimAntenna& a) -> int& { return side == 0 ? a.tx : a.rx; };
        const char* name = side == 0 ? "TX" : "RX";
        bool any_active = false;
        SimAntenna* first_capable = nullptr;
        for (auto& a : layout.antennas) {
            any_active = any_active || state(a) == ACTIVE;
            if (!first_capable && state(a) != NOT_CAPABLE)
                first_capable = &a;
        }
        // The first capable antenna in file order is chosen. With TX states 0, 1, 1 the second
        // antenna becomes 2. A side that no antenna can use stays without a selection, and one
        // with several active antennas is left as it is.
        if (!any_active && first_capable) {
            state(*first_capable) = ACTIVE;
            warnings.push_back(std::string("no antenna starts with ") + name + " 2; " + name + " starts on antenna " +
                               std::to_string(first_capable->id) + " '" + first_capable->short_name + "'");
        }
    }
}

Layout parse(const json& document, std::vector<std::string>& warnings) {
    if (!document.is_object())
        fail("layout", "must be a JSON object");
    Layout layout;
    layout.name = string_field(document, "Name", "layout").value_or("ZORVA simulator");
    layout.txrx = bool_field(document, "TXRX", "layout").value_or(true);
    layout.lower_frequency_khz = int_field(document, "LowerFrequency", "layout");
    layout.upper_frequency_khz = int_field(document, "UpperFrequency", "layout");
    // Each limit is optional: the sign is checked for those present, and their order below only
    // when both are given. Equal limits are accepted.
    for (const auto& f : {layout.lower_frequency_khz, layout.upper_frequency_khz}) {
        if (f && *f < 0)
            fail("layout", "a frequency cannot be negative");
    }
    if (layout.lower_frequency_khz && layout.upper_frequency_khz &&
        *layout.lower_frequency_khz > *layout.upper_frequency_khz)
        fail("layout", "\"LowerFrequency\" lies above \"UpperFrequency\"");
    // The pulse must last at least 1 ms and is 500 ms when not given.
    layout.momentary_pulse = std::chrono::milliseconds(int_field_at_least(document, "MomentaryMs", "layout", 1, 500));

    // Antennas and functions have separate sets, so an antenna and a function may share an id, but
    // two antennas may not.
    std::set<int> antenna_ids, function_ids;
    const json& antennas = list_field(document, "Antennas");
    for (std::size_t i = 0; i < antennas.size(); ++i) {
        SimAntenna a = parse_antenna(antennas[i], i, warnings);
        if (!antenna_ids.insert(a.id).second)
            fail("antenna " + std::to_string(a.id), "id used twice");
        layout.antennas.push_back(std::move(a));
    }
    const json& functions = list_field(document, "Functions");
    for (std::size_t i = 0; i < functions.size(); ++i) {
        SimFunction f = parse_function(functions[i], i, warnings);
        if (!function_ids.insert(f.id).second)
            fail("function " + std::to_string(f.id), "id used twice");
        layout.functions.push_back(std::move(f));
    }

    // The grid holds every item; without "Rows" or "Columns" it is just large enough.
    int max_row = -1, max_column = -1;
    // Maps each (row, column) to the first item placed there. emplace leaves an existing entry
    // alone, so a third item on the same spot is again reported against the first. Sharing is only
    // a warning, since both items stay in the layout.
    std::map<std::pair<int, int>, std::string> positions;
    auto place = [&](const std::string& item, int row, int column) {
        max_row = std::max(max_row, row);
        max_column = std::max(max_column, column);
        auto [it, fresh] = positions.emplace(std::make_pair(row, column), item);
        if (!fresh)
            warnings.push_back(item + " shares position (" + std::to_string(row) + "," + std::to_string(column) +
                               ") with " + it->second);
    };
    for (const auto& a : layout.antennas)
        place("antenna " + std::to_string(a.id), a.row, a.column);
    for (const auto& f : layout.functions)
        place("function " + std::to_string(f.id), f.row, f.column);
    // Positions count from 0, hence the + 1: items reaching row 1 and column 3 need a 2x4 grid.
    // With no items the maxima are still -1, and std::max keeps the grid at 1x1.
    layout.rows = int_field_at_least(document, "Rows", "layout", 1, std::max(1, max_row + 1));
    layout.columns = int_field_at_least(document, "Columns", "layout", 1, std::max(1, max_column + 1));
    // Can only fail for sizes given in the document, as the derived ones fit every item.
    // "Columns": 3 with an item in column 3 is refused, because the last valid column is then 2.
    if (max_row >= layout.rows || max_column >= layout.columns)
        fail("layout", "an item lies outside the " + std::to_string(layout.rows) + "x" +
                           std::to_string(layout.columns) + " grid (\"Rows\", \"Columns\")");

    warn_unknown_keys(
        document,
        {"Name", "Rows", "Columns", "TXRX", "LowerFrequency", "UpperFrequency", "MomentaryMs", "Antennas", "Functions"},
        "layout", warnings);
    // Comes after all checks that can fail, and needs the complete antenna list to tell whether a
    // side lacks a selection.
    settle_starting_selection(layout, warnings);
    return layout;
}

} // namespace

// On success error is left untouched; on failure the warnings are dropped and only error is set.
// The warnings pointer may be null, and new entries are added after those the caller already has.
std::optional<Layout> parse_layout(const json& document, std::string& error, std::vector<std::string>* warnings) {
    std::vector<std::string> local;
    try {
        Layout layout = parse(document, local);
        if (warnings)
            warnings->insert(warnings->end(), local.begin(), local.end());
        return layout;
    } catch (const LayoutError& e) {
        // LayoutError does not derive from std::exception, so it needs its own handler; the one
        // below takes whatever the JSON or standard library throws.
        error = e.text;
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

std::optional<Layout> load_layout(const std::filesystem::path& path, std::string& error,
                                  std::vector<std::string>* warnings) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path.string();
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    json document;
    try {
        // Syntax errors are caught here, apart from errors of content, so that the message can say
        // the file is not JSON at all.
        document = json::parse(text.str());
    } catch (const json::exception& e) {
        error = path.string() + " is not valid JSON: " + e.what();
        return std::nullopt;
    }
    auto layout = parse_layout(document, error, warnings);
    // parse_layout knows nothing of files, so the path is put in front of its message here.
    if (!layout)
        error = path.string() + ": " + error;
    return layout;
}

std::filesystem::path default_layout_path() {
    namespace fs = std::filesystem;
    const fs::path candidates[] = {
        resource_path("demo/contest_station.json"),                                             // installed
        resource_path("tools/zorva_sim/demo/contest_station.json"),                             // build tree
        fs::path(KEYVANE_SOURCE_DIR) / "tools" / "zorva_sim" / "demo" / "contest_station.json", // overridden base
    };
    // The first candidate that exists wins, so an installed layout goes before the one in the
    // source tree. The error_code overload turns a failed lookup into "not found" instead of an
    // exception.
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    // With no candidate present the installed location is still returned, so that load_layout
    // fails with a message naming that path.
    return candidates[0];
}

} // namespace keyvane::sim
