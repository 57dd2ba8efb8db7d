// The Server, Configuration and State handlers of the switch model fed messages of any shape, then every query
// checked against the model's own rules: configs and states hold the same ids in the same order, a deck key is
// row * columns + column inside the deck, a key with an occupant names an item that exists (and, unless a failed
// Configuration left the key maps empty, every item's key has an occupant), TX and RX states stay 0..2, and the
// change notifications name existing items.
//
// Input: JSON text. An array is a session whose messages go to the handler their "Message" names (anything else
// to all three); any other value goes to all three handlers. Input that is not JSON is turned into a value by a
// generator that favours the protocol's member names, so that both paths reach the handlers' corners. The deck
// size (0..4 x 0..8) comes from the input's length.

#include "core/state_manager.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using keyvane::StateManager;
using keyvane::fuzz::check;
using json = StateManager::json;

constexpr std::array<const char*, 22> NAMES = {
    "Message",        "Parameters",     "Antennas",  "Functions", "Antenna",
    "Function",       "ShortName",      "LongName",  "Row",       "Column",
    "Additive",       "Momentary",      "Alternate", "TX",        "RX",
    "State",          "Rows",           "Columns",   "TXRX",      "Sequence",
    "LowerFrequency", "UpperFrequency",
};
constexpr std::array<const char*, 4> TYPES = {"Server", "Configuration", "State", "Rotators"};

json generate(FuzzedDataProvider& in, int depth) {
    const int kind = in.ConsumeIntegralInRange(0, depth >= 5 ? 6 : 9);
    switch (kind) {
    case 0:
        return nullptr;
    case 1:
        return in.ConsumeBool();
    case 2:
        return in.ConsumeIntegralInRange<std::int64_t>(-3, 12);
    case 3:
        return in.ConsumeIntegral<std::int64_t>();
    case 4:
        return in.ConsumeIntegral<std::uint64_t>();
    case 5:
        return in.ConsumeFloatingPoint<double>();
    case 6:
        return in.ConsumeBool() ? json(TYPES[in.ConsumeIntegralInRange<std::size_t>(0, TYPES.size() - 1)])
                                : json(in.ConsumeRandomLengthString(12));
    case 7: {
        json array = json::array();
        for (int n = in.ConsumeIntegralInRange(0, 5); n > 0 && in.remaining_bytes() > 0; --n)
            array.push_back(generate(in, depth + 1));
        return array;
    }
    default: {
        json object = json::object();
        for (int n = in.ConsumeIntegralInRange(0, 6); n > 0 && in.remaining_bytes() > 0; --n) {
            std::string name = in.ConsumeIntegralInRange(0, 7) == 0
                                   ? in.ConsumeRandomLengthString(8)
                                   : NAMES[in.ConsumeIntegralInRange<std::size_t>(0, NAMES.size() - 1)];
            object[name] = generate(in, depth + 1);
        }
        return object;
    }
    }
}

void check_model(const StateManager& model) {
    // A Configuration whose handling failed part-way keeps the records made so far but maps no key at all; once any
    // key is mapped, every item with a key must have an occupant there.
    bool mapped = false;
    for (int key = 0; key < model.deck_key_count && !mapped; ++key)
        mapped = model.get_item_by_key(key).has_value();
    const auto antennas = model.get_all_antennas();
    const auto states = model.get_all_antenna_states();
    check(antennas.size() == states.size(), "antenna configs and states differ in number");
    for (std::size_t i = 0; i < antennas.size(); ++i) {
        const auto& a = antennas[i];
        check(states[i].antenna_id == a.antenna_id, "antenna states are not in config order");
        check(states[i].tx_state >= 0 && states[i].tx_state <= 2 && states[i].rx_state >= 0 && states[i].rx_state <= 2,
              "antenna state out of 0..2", states[i].to_string());
        check(model.get_antenna_config(a.antenna_id) == a, "antenna lookup differs from the table", a.to_string());
        check(model.get_antenna_state(a.antenna_id) == states[i], "antenna state lookup differs from the table");
        check(a.deck_key == model._zorva_to_deck_key(a.row, a.column), "antenna key is not its grid position",
              a.to_string());
        if (a.deck_key) {
            check(*a.deck_key >= 0 && *a.deck_key < model.deck_key_count, "antenna key outside the deck");
            check(!mapped || model.get_item_by_key(*a.deck_key).has_value(), "an antenna's key has no occupant",
                  a.to_string());
        }
    }
    for (const auto& f : model.get_all_functions()) {
        check(model.get_function_config(f.function_id) == f, "function lookup differs from the table", f.to_string());
        check(model.get_function_state(f.function_id).has_value(), "function without a state", f.to_string());
        check(f.deck_key == model._zorva_to_deck_key(f.row, f.column), "function key is not its grid position",
              f.to_string());
        if (f.deck_key)
            check(!mapped || model.get_item_by_key(*f.deck_key).has_value(), "a function's key has no occupant",
                  f.to_string());
    }
    for (int key = -1; key <= model.deck_key_count; ++key) {
        const auto item = model.get_item_by_key(key);
        if (!item)
            continue;
        check(key >= 0 && key < model.deck_key_count, "an occupant outside the deck", std::to_string(key));
        const bool known = item->first == keyvane::ITEM_ANTENNA ? model.get_antenna_config(item->second).has_value()
                                                                : model.get_function_config(item->second).has_value();
        check(known, "a key names an item that does not exist", item->first + " " + std::to_string(item->second));
    }
}

void dispatch(StateManager& model, const json& message) {
    auto type = message.is_object() ? message.find("Message") : json::const_iterator();
    const std::string name =
        message.is_object() && type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
    if (name == "Server" || name.empty())
        model.handle_server_message(message);
    if (name == "Configuration" || name.empty()) {
        model.handle_configuration_message(message);
        check_model(model);
    }
    if (name == "State" || name.empty()) {
        for (const auto& change : model.handle_state_message(message)) {
            const bool antenna = change.kind == keyvane::ModelChange::Kind::Antenna;
            check(change.is_item(), "a State returns a change that is not an item's", std::to_string(change.id));
            const auto key =
                antenna ? (model.get_antenna_config(change.id) ? model.get_antenna_config(change.id)->deck_key
                                                               : std::nullopt)
                        : (model.get_function_config(change.id) ? model.get_function_config(change.id)->deck_key
                                                                : std::nullopt);
            const bool known = antenna ? model.get_antenna_state(change.id).has_value()
                                       : model.get_function_state(change.id).has_value();
            check(known, "a change names an item that does not exist", std::to_string(change.id));
            check(key == change.deck_key, "a change names another key than its item's", std::to_string(change.id));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    keyvane::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json input = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (input.is_discarded()) {
        FuzzedDataProvider in(data, size);
        input = json::array();
        for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n)
            input.push_back(generate(in, 0));
    }

    StateManager model(static_cast<int>(size % 5), static_cast<int>(size / 5 % 9));
    if (input.is_array())
        for (const json& message : input)
            dispatch(model, message);
    else
        dispatch(model, input);
    check_model(model);

    model.reset();
    check(model.get_all_antennas().empty() && model.get_all_functions().empty(), "reset left items behind");
    return 0;
}
