/*
 * Turns the switch server's JSON messages into tables of antennas and functions, maps their grid
 * positions to deck keys and answers queries from those tables. A configuration message rebuilds
 * the tables with starting states; state messages then change entries already there, so they have
 * an effect only after the configuration that names their ids. Each handler catches its own
 * failures and returns the changes the caller has to show. One mutex guards the tables and the
 * frequency range, and queries return copies, so no caller holds a reference into a table that the
 * next configuration empties.
 */
#include "core/state_manager.h"

#include "utils/log_limiter.h"
#include "utils/logging.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>
#if defined(__GNUG__)
#include <cstdlib>
#include <cxxabi.h>
#endif

namespace keyvane {
using json = StateManager::json;

namespace {

std::shared_ptr<spdlog::logger> log() {
    // Fetched at the first call and kept. The initialisation of a local static is thread-safe, so
    // it does not matter which thread logs first.
    static auto logger = logging::get("state_manager");
    return logger;
}

// A member that the model cannot use: of the wrong JSON type, or a fraction or an out-of-range number where an
// int is needed. Handled like every other failure of a message.
class MessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value's JSON text.
std::string full_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value's JSON text for a log line, cut short so that a huge member cannot flood the log.
std::string shown(const json& v) {
    constexpr std::size_t MAX_SHOWN = 80;
    std::string s = full_text(v);
    if (s.size() > MAX_SHOWN) {
        // s[n] is the first byte to be cut off. While it is a UTF-8 continuation byte the cut
        // moves back to the start of that character: with a two-byte character at bytes 79 and 80,
        // n goes from 80 to 79 and the whole character is dropped.
        std::size_t n = MAX_SHOWN;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) // keep UTF-8 sequences whole
            --n;
        s.resize(n);
        s += "...";
    }
    return s;
}

// A name as the server sent it: a string as it stands, any other value as its JSON text.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : full_text(v); }

// A flag as the server sent it: false, null, zero and empty values are cleared, everything else is set.
bool truth_of(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        return false;
    case json::value_t::boolean:
        return v.get<bool>();
    case json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
        return v.get<double>() != 0.0;
    case json::value_t::string:
        // Any text but the empty one counts as set, even "0" or "false".
        return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
        return !v.empty();
    case json::value_t::binary:
        return !v.get_binary().empty();
    }
    return false;
}

// A JSON number without a fraction that fits an int (2.0 counts as 2); nothing for any other value, booleans
// included.
std::optional<int> int_of(const json& v) {
    // Must be tested before is_number_integer, which is true for unsigned numbers as well: a value
    // above the int64 range would be read there as a wrapped, possibly small number.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT_MAX))
            return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < INT_MIN || i > INT_MAX)
            return std::nullopt;
        return static_cast<int>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is checked before the cast, since converting a double that does not fit an int
        // is undefined. 2.0 passes, 2.5 fails the trunc comparison.
        if (!std::isfinite(d) || std::trunc(d) != d || d < INT_MIN || d > INT_MAX)
            return std::nullopt;
        return static_cast<int>(d);
    }
    return std::nullopt;
}

// A state value 0, 1 or 2; nothing for any other value.
std::optional<int> state_of(const json& v) {
    auto i = int_of(v);
    if (i && *i >= 0 && *i <= 2)
        return i;
    return std::nullopt;
}

// Gives the trace line a readable type. MessageError gets fixed words; for others typeid on the
// dereferenced pointer yields the type actually thrown, not std::exception, because the class is
// polymorphic. A null pointer stands for something thrown that is no std::exception.
std::string type_name(const std::exception* e) {
    if (!e)
        return "unknown exception";
    if (dynamic_cast<const MessageError*>(e))
        return "invalid message member";
    const char* raw = typeid(*e).name();
#if defined(__GNUG__)
    int status = 0;
    // The returned buffer is allocated with malloc and belongs to the caller, so both ways out
    // free it; freeing null is harmless.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name = demangled;
        std::free(demangled);
        return name;
    }
    std::free(demangled);
#endif
    return raw;
}

// Folds the entries of `from` into `into` by item id: a field of a later entry replaces the same field of an
// earlier one. Entries without an id are dropped (there is nothing they could be merged with).
void merge_entries(std::vector<json>& into, std::map<std::string, std::size_t>& index, const json& from,
                   const char* id_key, std::size_t max_items, std::size_t& dropped) {
    if (!from.is_array())
        return;
    for (const auto& entry : from) {
        if (!entry.is_object() || !entry.contains(id_key))
            continue;
        // The id's JSON text is the key, so ids of any type can be compared, and the number 1 and
        // the string "1" stay two different items.
        const std::string key = entry[id_key].dump();
        auto found = index.find(key);
        if (found == index.end()) {
            // The limit counts different ids, not entries. With a limit of 2 and the ids 1, 2, 3,
            // 1, the entry for 3 is dropped while the second 1 is still merged.
            if (index.size() >= max_items) {
                ++dropped;
                continue;
            }
            index.emplace(key, into.size());
            into.push_back(entry);
            continue;
        }
        // Fields that the later entry lacks keep their earlier value: {"Antenna":3,"TX":2,"RX":1}
        // followed by {"Antenna":3,"TX":1} becomes TX 1, RX 1.
        for (auto it = entry.begin(); it != entry.end(); ++it)
            into[found->second][it.key()] = it.value();
    }
}

} // namespace

// Where the reading of a message has got to, for the failure's text and its trace: "Antennas[1].Row".
namespace state_detail {
// The pointers are not owned and must outlive the cursor; the code below passes string literals.
// The caller of the parsing code creates the cursor outside its try block, so that the position is
// still known in the catch.
struct Cursor {
    const char* list = nullptr;   // "Antennas" or "Functions"
    std::ptrdiff_t index = -1;    // the entry of that list
    const char* member = nullptr; // the member being read

    // Clears the member too, otherwise a failure of the new entry would be blamed on the member
    // last read from the previous one.
    void enter(const char* list_name, std::ptrdiff_t entry) {
        list = list_name;
        index = entry;
        member = nullptr;
    }
    // An index of -1 means the list as a whole, so the text is "Antennas" before the first entry
    // is entered, just "Rows" for a member outside any list, and "message" when nothing has been
    // entered.
    std::string path() const {
        std::string p;
        if (list) {
            p = list;
            if (index >= 0)
                p += "[" + std::to_string(index) + "]";
        }
        if (member) {
            if (!p.empty())
                p += ".";
            p += member;
        }
        return p.empty() ? "message" : p;
    }
};
} // namespace state_detail

namespace {

using state_detail::Cursor;

// The message's Parameters; a missing one counts as empty.
const json& parameters_of(const json& message, Cursor& where) {
    // Static because a reference to it is returned; a local object would be gone by the time the
    // caller reads it.
    static const json EMPTY = json::object();
    if (!message.is_object())
        throw MessageError("message is not an object: " + shown(message));
    where.member = "Parameters";
    auto it = message.find("Parameters");
    if (it == message.end()) {
        where.member = nullptr;
        return EMPTY;
    }
    if (!it->is_object())
        throw MessageError("Parameters is not an object: " + shown(*it));
    where.member = nullptr;
    // The reference points into the message, which must stay alive while the parameters are used.
    return *it;
}

// One of the lists of Parameters; a missing one counts as empty, and so does one that is no list (with a warning:
// the other list of the message is still used).
const json& list_of(const json& params, const char* name, Cursor& where) {
    static const json EMPTY = json::array();
    where.enter(name, -1);
    auto it = params.find(name);
    if (it == params.end())
        return EMPTY;
    // This warns where parameters_of throws: a wrong Parameters leaves nothing to read, a wrong
    // list leaves the other one usable.
    if (!it->is_array()) {
        log()->warn("{} is not a list, ignored: {}", name, shown(*it));
        return EMPTY;
    }
    return *it;
}

const json& entry_at(const json& list, std::size_t i, const char* name, Cursor& where) {
    where.enter(name, static_cast<std::ptrdiff_t>(i));
    // The caller keeps i below the list's size. The cursor is already on the entry here, so the
    // error reads like "Antennas[2] is not an object: 5".
    const json& entry = list[i];
    if (!entry.is_object())
        throw MessageError(where.path() + " is not an object: " + shown(entry));
    return entry;
}

// A member of an entry, or null when it is missing.
const json* member(const json& object, const char* name, Cursor& where) {
    where.member = name;
    // A member that is present with the value null gives a pointer to that null, not a null
    // pointer. The callers rely on this to tell a missing member from a null one.
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Picks the reason to report by elimination: 1.5 "is not a whole number", 3000000000 "is out of
// range", and "3" or true "is not an integer". The cursor must already stand on the member, as it
// supplies the name in the text.
int required_int(const json& v, const Cursor& where) {
    if (auto i = int_of(v))
        return *i;
    const char* why = "is not an integer";
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) != v.get<double>())
        why = "is not a whole number";
    else if (v.is_number())
        why = "is out of range";
    throw MessageError(where.path() + " " + why + ": " + shown(v));
}

// An int member; `fallback` only when it is missing.
int int_member(const json& object, const char* name, int fallback, Cursor& where) {
    // A null is not missing: it goes to required_int and throws.
    const json* v = member(object, name, where);
    return v ? required_int(*v, where) : fallback;
}

bool flag_member(const json& object, const char* name, bool fallback, Cursor& where) {
    // A null clears the flag whatever the fallback is: "Momentary": null gives false, while a
    // missing Momentary gives its fallback, true.
    const json* v = member(object, name, where);
    return v ? truth_of(*v) : fallback;
}

// A frequency, which is only shown: absent when missing or null; a fraction, or a number written as a string, is
// rounded to the nearest kHz; anything else is unknown (with a warning), never a reason to refuse the message.
std::optional<int> frequency_member(const json& object, const char* name, Cursor& where) {
    const json* v = member(object, name, where);
    if (!v || v->is_null())
        return std::nullopt;
    if (auto i = int_of(*v))
        return i;
    // NaN stands for a value that could not be read, so the one isfinite test at the end refuses
    // unusable types, bad texts and infinite numbers alike.
    double d = std::nan("");
    if (v->is_number()) {
        d = v->get<double>();
    } else if (v->is_string()) {
        const std::string& text = v->get_ref<const std::string&>();
        char* end = nullptr;
        // strtod stops at the first character that is not part of the number. Only blanks and tabs
        // may follow: "7000 " is read as 7000, "7000 kHz" is refused.
        d = std::strtod(text.c_str(), &end);
        while (end && (*end == ' ' || *end == '\t'))
            ++end;
        if (text.empty() || !end || *end != '\0')
            d = std::nan("");
    }
    // Halves are rounded away from zero, so 14074.5 becomes 14075. The range test comes first so
    // that the result fits an int.
    if (std::isfinite(d) && d >= INT_MIN && d <= INT_MAX)
        return static_cast<int>(std::lround(d));
    log()->warn("{} is not a frequency, shown as unknown: {}", name, shown(*v));
    return std::nullopt;
}

// A name from the switch as the model keeps it: whole up to a length that any tool tip can still show.
std::string kept_name(std::string name) {
    if (name.size() <= StateManager::MAX_NAME_BYTES)
        return name;
    // The limit is in bytes. As in shown, the cut moves back to the start of a character, so the
    // kept name can be a few bytes shorter than the limit.
    std::size_t n = StateManager::MAX_NAME_BYTES;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) // keep UTF-8 sequences whole
        --n;
    name.resize(n);
    return name;
}

// A name in a log line: on one line, and short.
std::string logged(const std::string& name) { return logging::printable(name, 80); }

// Called from a catch block, with a null `e` when what was thrown is no std::exception. The first
// line says what went wrong, the second where in the message and in which handler.
void log_failure(const char* message_type, const char* caught_in, const std::exception* e, const Cursor& where) {
    log()->error("Error handling {} message: {}", message_type, e ? e->what() : "unknown error");
    log()->error("Trace: {} at {}, caught in StateManager::{}", type_name(e), where.path(), caught_in);
}

// Stores `item` under `id`: a new id goes to the end of the table, a known one is replaced in its place.
template <typename Entry>
void store(std::vector<Entry>& table, std::unordered_map<int, std::size_t>& index, int id, Entry item) {
    auto it = index.find(id);
    if (it != index.end()) {
        // The entry keeps its position in the table, so positions stored in the index stay right.
        table[it->second] = std::move(item);
        return;
    }
    table.push_back(std::move(item));
    // The table and its index must agree. If the index cannot take the new id, the row just added
    // is removed again before the error goes on, so no row is left that cannot be found by its id.
    try {
        index.emplace(id, table.size() - 1);
    } catch (...) {
        table.pop_back();
        throw;
    }
}

} // namespace

// The key count is worked out from the parameters, not from the members deck_rows and
// deck_columns, so it does not depend on the order in which the members are initialised.
StateManager::StateManager(int deck_rows_, int deck_columns_)
    : deck_rows(deck_rows_), deck_columns(deck_columns_), deck_key_count(deck_rows_ * deck_columns_),
      limiter_(std::make_unique<logging::LogLimiter>(log())) {
    log()->info("StateManager initialized for {}x{} deck ({} keys)", deck_rows, deck_columns, deck_key_count);
}

// Numbers the keys row by row: on a deck of 3 rows and 5 columns, (1,2) is key 1 * 5 + 2 = 7. The
// column needs its own check, because (0,5) would otherwise come out as 5, the key of (1,0).
// Positions outside the deck give nothing.
std::optional<int> StateManager::_zorva_to_deck_key(int row, int column) const {
    if (row >= deck_rows || column >= deck_columns)
        return std::nullopt;
    if (row < 0 || column < 0)
        return std::nullopt;
    return row * deck_columns + column;
}

// Stores rows, columns and the TXRX flag one after the other as they are read. A bad Columns
// therefore leaves the new Rows in place and the flag as it was. Missing members count as 0 and
// false. The Server change is returned even after a failure, so the caller cannot take it as proof
// that the message was good.
ModelChanges StateManager::handle_server_message(const json& message) {
    std::lock_guard lock(mutex_);
    try {
        Cursor where;
        const json& params = parameters_of(message, where);
        zorva_rows = int_member(params, "Rows", 0, where);
        zorva_columns = int_member(params, "Columns", 0, where);
        txrx_supported = flag_member(params, "TXRX", false, where);
        log()->info("Server layout: {}x{}, TXRX={}", zorva_rows.load(), zorva_columns.load(), txrx_supported.load());
    } catch (const std::exception& e) {
        log()->error("Error handling Server message: {}", e.what());
    } catch (...) {
        log()->error("Error handling Server message: {}", "unknown error");
    }
    return {ModelChange{ModelChange::Kind::Server, 0, std::nullopt}};
}

// Returns a Layout change whether or not the build succeeded, because a failure part way through
// can leave the tables emptied or partly filled, and the display has to follow them. The inner
// block releases the mutex before the result is returned.
ModelChanges StateManager::handle_configuration_message(const json& message) {
    {
        std::lock_guard lock(mutex_);
        Cursor where;
        try {
            _build_configuration(message, where);
        } catch (const std::exception& e) {
            log_failure("Configuration", "handle_configuration_message", &e, where);
        } catch (...) {
            log_failure("Configuration", "handle_configuration_message", nullptr, where);
        }
    }
    return {ModelChange{ModelChange::Kind::Layout, 0, std::nullopt}};
}

// The caller holds the mutex. The tables, indexes, active sets and key maps are emptied together
// because they refer to each other by table position or id; one left over would point at entries
// that are gone. The frequency range and the server's layout are not touched.
void StateManager::_clear_tables() {
    tx_active_.clear();
    rx_active_.clear();
    antennas_.clear();
    antenna_index_.clear();
    functions_.clear();
    function_index_.clear();
    key_to_antenna_.clear();
    key_to_function_.clear();
}

// The caller holds the mutex. The steps are: frequency range, emptying the tables, antennas,
// functions, and last the key maps, which are derived from the final occupant of each position.
// States of the previous configuration are not carried over.
void StateManager::_build_configuration(const json& message, Cursor& where) {
    // Read before anything is changed: if Parameters is no object this throws, and the previous
    // configuration stays as it was.
    const json& params = parameters_of(message, where);

    // The range is one pair: both ends are read before either is stored.
    auto lower = frequency_member(params, "LowerFrequency", where);
    auto upper = frequency_member(params, "UpperFrequency", where);
    where.member = nullptr;
    // A message without frequencies makes the range unknown; the previous one is not kept.
    lower_frequency_khz_ = lower;
    upper_frequency_khz_ = upper;
    if (lower && upper)
        log()->info("Frequency range: {}-{} kHz", *lower, *upper);
    else
        log()->debug("No frequency range provided in Configuration");

    _clear_tables();

    // Who was written last at each grid position; the last one gets the key.
    struct Occupant {
        bool function;
        int id;
    };
    // Keys are handed out from this map at the end, not while reading, so an item that loses its
    // position leaves no key behind. If antenna 3 and function 7 are both at (0,2), only function
    // 7 gets key 2. Positions outside the deck are recorded as well and filtered at the end.
    std::map<std::pair<int, int>, Occupant> positions;

    // One bad entry is skipped with a warning that names it and what is wrong; the others are mapped.
    const auto skipped = [&](const std::exception& e, const json& entry) {
        // The path is built before the member is cleared, so the warning still names the member
        // that failed.
        log()->warn("Skipping {}: {} ({})", where.path(), e.what(), shown(entry));
        where.member = nullptr;
    };

    const json& antenna_list = list_of(params, "Antennas", where);
    for (std::size_t i = 0; i < antenna_list.size(); ++i) {
        // Only a MessageError costs just this entry. Any other exception, such as a failed
        // allocation, leaves the loop and ends the whole build in handle_configuration_message.
        try {
            const json& entry = entry_at(antenna_list, i, "Antennas", where);
            const json* id_value = member(entry, "Antenna", where);
            // A null id is treated like a missing one. An id of a wrong type throws in
            // required_int instead and is skipped by the catch below.
            if (!id_value || id_value->is_null()) {
                log()->warn("Antenna missing ID, skipping: {}", shown(entry));
                continue;
            }
            const int id = required_int(*id_value, where);
            const json* v = member(entry, "ShortName", where);
            // Without a ShortName, antenna 3 is called "Ant 3"; without a LongName, the short
            // name, already cut to length, serves for both.
            std::string short_name = kept_name(v ? text_of(*v) : "Ant " + std::to_string(id));
            v = member(entry, "LongName", where);
            std::string long_name = v ? kept_name(text_of(*v)) : short_name;
            const int row = int_member(entry, "Row", 0, where);
            const int column = int_member(entry, "Column", 0, where);
            const bool additive = flag_member(entry, "Additive", false, where);
            where.member = nullptr;

            const auto key = _zorva_to_deck_key(row, column);
            // All members have been read by now, so an entry that fails has changed nothing in the
            // tables. short_name is copied, not moved, because the log lines below still need it.
            // Both states start at 1, the value that a state message also assumes for a missing TX
            // or RX.
            store(antennas_, antenna_index_, id,
                  AntennaEntry{AntennaConfig{id, short_name, std::move(long_name), row, column, key, additive},
                               AntennaState{id, 1, 1}});
            positions.insert_or_assign({row, column}, Occupant{false, id});

            if (!key)
                log()->warn("Antenna {} '{}' at ({},{}) is out of deck bounds, will be ignored", id, logged(short_name),
                            row, column);
            else
                log()->debug("Mapped antenna {} '{}' ({},{}) -> key {}", id, logged(short_name), row, column, *key);
        } catch (const MessageError& e) {
            skipped(e, antenna_list[i]);
        }
    }

    // Functions are read after the antennas, so at a shared position the function wins, whatever
    // the order of the two lists in the message.
    const json& function_list = list_of(params, "Functions", where);
    for (std::size_t i = 0; i < function_list.size(); ++i) {
        try {
            const json& entry = entry_at(function_list, i, "Functions", where);
            const json* id_value = member(entry, "Function", where);
            if (!id_value || id_value->is_null()) {
                log()->warn("Function missing ID, skipping: {}", shown(entry));
                continue;
            }
            const int id = required_int(*id_value, where);
            const json* v = member(entry, "ShortName", where);
            std::string short_name = kept_name(v ? text_of(*v) : "Func " + std::to_string(id));
            v = member(entry, "LongName", where);
            std::string long_name = v ? kept_name(text_of(*v)) : short_name;
            const int row = int_member(entry, "Row", 0, where);
            const int column = int_member(entry, "Column", 0, where);
            const bool momentary = flag_member(entry, "Momentary", true, where);
            const bool alternate = flag_member(entry, "Alternate", false, where);
            where.member = nullptr;

            const auto key = _zorva_to_deck_key(row, column);
            if (auto prev = positions.find({row, column}); prev != positions.end())
                log()->warn("Position ({},{}) collision: function {} overwrites {} {}", row, column, id,
                            prev->second.function ? ITEM_FUNCTION : ITEM_ANTENNA, prev->second.id);
            // The state starts at 0, which is also what a state message without a State member
            // sets.
            store(functions_, function_index_, id,
                  FunctionEntry{
                      FunctionConfig{id, short_name, std::move(long_name), row, column, momentary, alternate, key},
                      FunctionState{id, 0}});
            // Must follow the collision check above, which needs the previous occupant that this
            // call replaces.
            positions.insert_or_assign({row, column}, Occupant{true, id});

            if (!key)
                log()->warn("Function {} '{}' at ({},{}) is out of deck bounds, will be ignored", id,
                            logged(short_name), row, column);
            else
                log()->debug("Mapped function {} '{}' ({},{}) -> key {}", id, logged(short_name), row, column, *key);
        } catch (const MessageError& e) {
            skipped(e, function_list[i]);
        }
    }

    where = Cursor{};
    // Each position has one occupant and, within the deck, a key number of its own, so no key ends
    // up in both maps. Items off the deck stay in the tables without a key.
    for (const auto& [position, occupant] : positions) {
        if (auto key = _zorva_to_deck_key(position.first, position.second))
            (occupant.function ? key_to_function_ : key_to_antenna_)[*key] = occupant.id;
    }
    log()->info("Configuration loaded: {} antennas, {} functions, {} mapped to deck", antennas_.size(),
                functions_.size(), key_to_antenna_.size() + key_to_function_.size());
}

ModelChanges StateManager::handle_state_message(const json& message) {
    // Declared outside the try block and filled as the entries are applied, so it survives an
    // exception.
    ModelChanges changes;
    {
        std::lock_guard lock(mutex_);
        Cursor where;
        try {
            _apply_state(message, where, changes);
        } catch (const std::exception& e) {
            log_failure("State", "handle_state_message", &e, where);
        } catch (...) {
            log_failure("State", "handle_state_message", nullptr, where);
        }
    }
    // Also the changes made before a failure are returned: they are in the model.
    return changes;
}

// The caller holds the mutex. Only entries with a known id are touched, and only real differences
// are added to `changes`, so a repeated message yields none. An item listed twice with different
// values can be reported twice.
void StateManager::_apply_state(const json& message, Cursor& where, ModelChanges& changes) {
    const json& params = parameters_of(message, where);
    // One bad entry is skipped with a warning that names it; the entries after it are still applied.
    const auto skipped = [&](const std::exception& e, const json& entry) {
        log()->warn("Skipping {}: {} ({})", where.path(), e.what(), shown(entry));
        where.member = nullptr;
    };

    const json& antenna_list = list_of(params, "Antennas", where);
    for (std::size_t i = 0; i < antenna_list.size(); ++i) {
        try {
            const json& entry = entry_at(antenna_list, i, "Antennas", where);
            const json* id_value = member(entry, "Antenna", where);
            if (!id_value || id_value->is_null()) {
                log()->warn("State entry missing antenna ID: {}", shown(entry));
                continue;
            }
            // An id that is no int cannot name one of the configured antennas.
            const auto id = int_of(*id_value);
            // An id that is no int takes the same way as an unknown one: both end up at end() and
            // are ignored.
            const auto found = id ? antenna_index_.find(*id) : antenna_index_.end();
            if (found == antenna_index_.end()) {
                limiter_->log(spdlog::level::warn, "State update for unknown antenna",
                              "State update for unknown antenna {}, ignoring", shown(*id_value));
                continue;
            }
            // A missing value counts as available, not as unchanged.
            const json* tx = member(entry, "TX", where);
            const json* rx = member(entry, "RX", where);
            where.member = nullptr;
            const auto tx_state = tx ? state_of(*tx) : std::optional<int>(1);
            const auto rx_state = rx ? state_of(*rx) : std::optional<int>(1);
            // Both values are checked before either is stored: with TX=2 and RX=3 the whole entry
            // is refused and the antenna keeps its old TX as well.
            if (!tx_state || !rx_state) {
                log()->warn("Invalid state values for antenna {}: TX={}, RX={}", *id, tx ? shown(*tx) : "1",
                            rx ? shown(*rx) : "1");
                continue;
            }
            // The reference stays valid because a state message adds no entries to the table.
            AntennaState& state = antennas_[found->second].state;
            if (state.tx_state == *tx_state && state.rx_state == *rx_state)
                continue;
            // Recorded before the model is changed: if push_back throws, the antenna is still as
            // it was, so no change goes unreported.
            changes.push_back({ModelChange::Kind::Antenna, *id, antennas_[found->second].config.deck_key});
            _set_active(found->second, state, *tx_state, *rx_state);
            const char* type_str = *tx_state == 0 ? " [RX-ONLY NATIVE]" : *rx_state == 0 ? " [TX-ONLY NATIVE]" : "";
            log()->debug("State changed: antenna {} -> TX={}, RX={}{}", *id, *tx_state, *rx_state, type_str);
        } catch (const MessageError& e) {
            skipped(e, antenna_list[i]);
        }
    }

    const json& function_list = list_of(params, "Functions", where);
    for (std::size_t i = 0; i < function_list.size(); ++i) {
        try {
            const json& entry = entry_at(function_list, i, "Functions", where);
            const json* id_value = member(entry, "Function", where);
            if (!id_value || id_value->is_null()) {
                log()->warn("State entry missing function ID: {}", shown(entry));
                continue;
            }
            // int_of, not required_int: a bad id is ignored like an unknown one instead of being
            // reported as a failed entry.
            const auto id = int_of(*id_value);
            const auto found = id ? function_index_.find(*id) : function_index_.end();
            if (found == function_index_.end()) {
                limiter_->log(spdlog::level::warn, "State update for unknown function",
                              "State update for unknown function {}, ignoring", shown(*id_value));
                continue;
            }
            // Any int is stored as it comes; a missing value counts as unavailable, a null or a text is refused.
            const int value = int_member(entry, "State", 0, where);
            where.member = nullptr;
            FunctionState& state = functions_[found->second].state;
            if (state.state == value)
                continue;
            // Recorded before the change, as for antennas.
            changes.push_back({ModelChange::Kind::Function, *id, functions_[found->second].config.deck_key});
            state.state = value;
            log()->debug("State changed: function {} -> state={}", *id, value);
        } catch (const MessageError& e) {
            skipped(e, function_list[i]);
        }
    }

    if (!changes.empty())
        log()->info("State updated for {} item(s)", changes.size());
}

// Keeps the active sets in step with the states, so TX and RX of an antenna must be changed
// through here and not directly. The new values are stored first because the is_..._active calls
// judge them. Inserting an index that is already in the set, or erasing one that is not, does
// nothing.
void StateManager::_set_active(std::size_t index, AntennaState& state, int tx_state, int rx_state) {
    state.tx_state = tx_state;
    state.rx_state = rx_state;
    if (state.is_tx_active())
        tx_active_.insert(index);
    else
        tx_active_.erase(index);
    if (state.is_rx_active())
        rx_active_.insert(index);
    else
        rx_active_.erase(index);
}

// The sets hold table positions in ascending order, so the last element is the active antenna that
// stands furthest down the table. With positions 1 and 4 active for TX, the antenna at 4 is
// reported. This needs no search through the whole table.
CurrentAntennas StateManager::get_current_antennas() const {
    std::lock_guard lock(mutex_);
    CurrentAntennas current;
    if (!tx_active_.empty())
        current.tx = antennas_[*tx_active_.rbegin()].config.antenna_id;
    if (!rx_active_.empty())
        current.rx = antennas_[*rx_active_.rbegin()].config.antenna_id;
    return current;
}

std::optional<AntennaConfig> StateManager::get_antenna_config(int antenna_id) const {
    std::lock_guard lock(mutex_);
    auto it = antenna_index_.find(antenna_id);
    if (it == antenna_index_.end())
        return std::nullopt;
    // The index gives the position in the table; the entry is copied while the lock is held.
    return antennas_[it->second].config;
}

// Separate from get_antenna_config, so a message may be applied between the two calls;
// key_snapshot reads both together.
std::optional<AntennaState> StateManager::get_antenna_state(int antenna_id) const {
    std::lock_guard lock(mutex_);
    auto it = antenna_index_.find(antenna_id);
    if (it == antenna_index_.end())
        return std::nullopt;
    return antennas_[it->second].state;
}

std::optional<FunctionConfig> StateManager::get_function_config(int function_id) const {
    std::lock_guard lock(mutex_);
    auto it = function_index_.find(function_id);
    // An unknown id is a normal answer here, for example after a new configuration dropped the
    // function.
    if (it == function_index_.end())
        return std::nullopt;
    return functions_[it->second].config;
}

std::optional<FunctionState> StateManager::get_function_state(int function_id) const {
    std::lock_guard lock(mutex_);
    auto it = function_index_.find(function_id);
    if (it == function_index_.end())
        return std::nullopt;
    return functions_[it->second].state;
}

// The order of the two lookups does not matter, since _build_configuration puts a key into one map
// at most. A key without an item gives nothing.
std::optional<StateManager::ItemRef> StateManager::get_item_by_key(int key) const {
    std::lock_guard lock(mutex_);
    if (auto it = key_to_antenna_.find(key); it != key_to_antenna_.end())
        return ItemRef{std::string(ITEM_ANTENNA), it->second};
    if (auto it = key_to_function_.find(key); it != key_to_function_.end())
        return ItemRef{std::string(ITEM_FUNCTION), it->second};
    return std::nullopt;
}

// Takes configuration and state under one lock, so they belong to the same moment; calling the
// single getters in turn could mix two configurations. At most one of the two members is filled,
// and neither for a key without an item.
KeySnapshot StateManager::key_snapshot(int key) const {
    std::lock_guard lock(mutex_);
    KeySnapshot snapshot;
    if (auto it = key_to_antenna_.find(key); it != key_to_antenna_.end()) {
        // The key map holds ids, not table positions, hence the second lookup.
        if (auto entry = antenna_index_.find(it->second); entry != antenna_index_.end())
            snapshot.antenna.emplace(antennas_[entry->second].config, antennas_[entry->second].state);
    } else if (auto it = key_to_function_.find(key); it != key_to_function_.end()) {
        if (auto entry = function_index_.find(it->second); entry != function_index_.end())
            snapshot.function.emplace(functions_[entry->second].config, functions_[entry->second].state);
    }
    return snapshot;
}

// The order is that of the table: the order in which the ids first appeared in the configuration
// message.
std::vector<AntennaConfig> StateManager::get_all_antennas() const {
    std::lock_guard lock(mutex_);
    std::vector<AntennaConfig> all;
    all.reserve(antennas_.size());
    for (const auto& entry : antennas_)
        all.push_back(entry.config);
    return all;
}

std::vector<FunctionConfig> StateManager::get_all_functions() const {
    std::lock_guard lock(mutex_);
    std::vector<FunctionConfig> all;
    all.reserve(functions_.size());
    for (const auto& entry : functions_)
        all.push_back(entry.config);
    return all;
}

// Same order as get_all_antennas, but the lock is taken separately for each call. A configuration
// may arrive in between, so the two lists should be matched by id and not by position.
std::vector<AntennaState> StateManager::get_all_antenna_states() const {
    std::lock_guard lock(mutex_);
    std::vector<AntennaState> all;
    all.reserve(antennas_.size());
    for (const auto& entry : antennas_)
        all.push_back(entry.state);
    return all;
}

// Both ends are copied under one lock, so they come from the same configuration. Each can be
// absent on its own.
std::pair<std::optional<int>, std::optional<int>> StateManager::get_frequency_range() const {
    std::lock_guard lock(mutex_);
    return {lower_frequency_khz_, upper_frequency_khz_};
}

// Returns no changes, unlike the message handlers, so the caller has to refresh what it shows by
// itself. The size of the deck is kept; a new configuration is mapped to the same keys.
void StateManager::reset() {
    std::lock_guard lock(mutex_);
    log()->info("Resetting state manager");
    _clear_tables();
    zorva_rows = 0;
    zorva_columns = 0;
    txrx_supported = false;
    lower_frequency_khz_.reset();
    upper_frequency_khz_.reset();
}

// Works on its arguments alone and takes no lock. The messages must be given oldest first, because
// later fields win. The result can be passed to handle_state_message like a single message;
// everything but the two lists is left out of it. The item limit applies to antennas and functions
// separately.
StateManager::json StateManager::merge_states(const std::vector<json>& states, std::size_t max_items) {
    std::vector<json> antennas;
    std::vector<json> functions;
    std::map<std::string, std::size_t> antenna_index;
    std::map<std::string, std::size_t> function_index;
    std::size_t dropped = 0;
    for (const auto& message : states) {
        // find also answers end() for a value that is no object, so such a message is skipped
        // without an exception.
        const auto parameters = message.find("Parameters");
        if (parameters == message.end() || !parameters->is_object())
            continue;
        if (const auto list = parameters->find("Antennas"); list != parameters->end())
            merge_entries(antennas, antenna_index, *list, "Antenna", max_items, dropped);
        if (const auto list = parameters->find("Functions"); list != parameters->end())
            merge_entries(functions, function_index, *list, "Function", max_items, dropped);
    }
    if (dropped > 0)
        log()->warn("Merged State messages hold too many items, {} entries dropped", dropped);
    json merged = json::object();
    merged["Message"] = "State";
    merged["Parameters"] = json::object();
    // An empty vector becomes an empty JSON array, so both lists are present in the result and
    // list_of accepts them.
    merged["Parameters"]["Antennas"] = json(std::move(antennas));
    merged["Parameters"]["Functions"] = json(std::move(functions));
    return merged;
}

} // namespace keyvane
