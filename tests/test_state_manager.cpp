/*
 * Drives a StateManager with Server, Configuration and State messages built from JSON text, then
 * checks the tables, the key map, the returned changes and the log lines. In the fixture,
 * configure and update pass a message to the model, and record sorts what comes back into a layout
 * counter and an ordered list of changed items. A Configuration has to come before a State,
 * because a State names its items by id and an id not in the layout is ignored. Most tests
 * therefore lay out known items, clear the recorded logs or changes, send the message under test
 * and look at what that one message did. The last part covers log rate limits, a randomised
 * comparison with a plain walk, readers on other threads, and reset.
 */
#include "core/state_manager.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <random>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using keyvane::AntennaConfig;
using keyvane::AntennaState;
using keyvane::FunctionConfig;
using keyvane::FunctionState;
using keyvane::StateManager;
using keyvane::test::LogCapture;
using json = StateManager::json;
using ItemRef = StateManager::ItemRef;

namespace {

// The parameters are parsed here, so malformed JSON throws in the test itself and does not reach
// the model. The text "null" gives a Parameters member that is present and null, which the model
// treats differently from a message without one.
json message(const char* type, const std::string& parameters) {
    return json{{"Message", type}, {"Parameters", json::parse(parameters)}};
}

// The kind is part of the reference, so antenna 4 and function 4 are different items even though
// they share a number.
ItemRef ant(int id) { return {"antenna", id}; }
ItemRef fn(int id) { return {"function", id}; }

// The ids keep the order of the model's table and are not sorted here, so a comparison with this
// list checks the order as well.
std::vector<int> antenna_ids(const StateManager& sm) {
    std::vector<int> ids;
    for (const auto& a : sm.get_all_antennas())
        ids.push_back(a.antenna_id);
    return ids;
}

// Counts keys, not items: an antenna that two keys lead to counts twice, and an item outside the
// deck does not count. Each has_value() adds 0 or 1.
int mapped_keys(const StateManager& sm) {
    int n = 0;
    for (int k = 0; k < sm.deck_key_count; ++k)
        n += sm.get_item_by_key(k).has_value();
    return n;
}

// A 3x5 model whose returned changes are recorded. The capture exists before the model, so it sees its first line.
class StateManagerTest : public ::testing::Test {
protected:
    LogCapture logs;
    StateManager sm{3, 5};
    int config_updates = 0;
    std::vector<ItemRef> changes;

    // Splits the returned changes by kind, keeping the order of the items. A Server change matches
    // no branch and leaves both records as they were. The key carried by a change is dropped, so a
    // test that needs it must look at the returned value itself.
    void record(const keyvane::ModelChanges& returned) {
        for (const auto& change : returned) {
            if (change.kind == keyvane::ModelChange::Kind::Layout)
                ++config_updates;
            else if (change.kind == keyvane::ModelChange::Kind::Antenna)
                changes.push_back(ant(change.id));
            else if (change.kind == keyvane::ModelChange::Kind::Function)
                changes.push_back(fn(change.id));
        }
    }
    // Goes through record, so a call raises config_updates when a Layout change comes back. Tests
    // that call sm directly leave the counters alone.
    void configure(const std::string& parameters) {
        record(sm.handle_configuration_message(message("Configuration", parameters)));
    }
    void update(const std::string& parameters) { record(sm.handle_state_message(message("State", parameters))); }
    // An id without a state gives (-1, -1), which cannot be mistaken for a stored state because
    // the model accepts 0 to 2 for TX and RX.
    std::pair<int, int> txrx(int id) const {
        auto s = sm.get_antenna_state(id);
        return s ? std::pair{s->tx_state, s->rx_state} : std::pair{-1, -1};
    }
};

} // namespace

// The neutral antenna state is TX=1, RX=1 and not zero, while a function's neutral state is 0. The
// text forms are compared literally because log lines and test traces show them.
TEST(StateRecords, DefaultsPredicatesAndTextForms) {
    EXPECT_EQ(AntennaState{}, (AntennaState{0, 1, 1}));
    EXPECT_EQ(FunctionState{}.state, 0);
    EXPECT_FALSE(AntennaConfig{}.additive);
    EXPECT_FALSE(AntennaConfig{}.deck_key.has_value());

    // One TX/RX pair and the answers expected from the four predicates.
    struct Case {
        int tx, rx;
        bool rx_only, tx_only, rx_active, tx_active;
    };
    // A 2 means active on that side. TX=0 makes the antenna receive-only and RX=0 transmit-only,
    // whatever the other side shows: (0,2) is both receive-only and receiving. The neutral (1,1)
    // answers false to all four.
    for (const Case& c : {Case{0, 1, true, false, false, false}, Case{1, 0, false, true, false, false},
                          Case{2, 2, false, false, true, true}, Case{2, 1, false, false, false, true},
                          Case{0, 2, true, false, true, false}, Case{1, 1, false, false, false, false}}) {
        AntennaState s{1, c.tx, c.rx};
        SCOPED_TRACE(s.to_string());
        EXPECT_EQ(s.is_rx_only_native(), c.rx_only);
        EXPECT_EQ(s.is_tx_only_native(), c.tx_only);
        EXPECT_EQ(s.is_rx_active(), c.rx_active);
        EXPECT_EQ(s.is_tx_active(), c.tx_active);
    }

    // The long name and the additive flag are set here but do not appear in the text.
    EXPECT_EQ((AntennaConfig{3, "Yagi", "Yagi 3 el", 1, 2, 7, true}).to_string(),
              "AntennaConfig(id=3, name='Yagi', pos=(1,2), key=7)");
    // A missing key is printed as None, and the position is still shown.
    EXPECT_EQ((AntennaConfig{3, "Yagi", "Yagi", 0, 9, std::nullopt, false}).to_string(),
              "AntennaConfig(id=3, name='Yagi', pos=(0,9), key=None)");
    EXPECT_EQ((AntennaState{3, 2, 0}).to_string(), "AntennaState(id=3, TX=2, RX=0)");
    // The two flags and the long name are left out of a function's text too.
    EXPECT_EQ((FunctionConfig{4, "Amp", "Amplifier", 2, 0, true, false, 10}).to_string(),
              "FunctionConfig(id=4, name='Amp', pos=(2,0), key=10)");
    EXPECT_EQ((FunctionState{4, 2}).to_string(), "FunctionState(id=4, state=2)");
}

// A model is usable before any message: lookups of unknown ids give an empty optional, and the
// server's grid stays 0x0 until a Server message, apart from the deck's fixed 3x5 = 15 keys.
TEST_F(StateManagerTest, StartsEmpty) {
    EXPECT_TRUE(logs.has("INFO", "StateManager initialized for 3x5 deck (15 keys)"));
    EXPECT_EQ(sm.deck_rows, 3);
    EXPECT_EQ(sm.deck_columns, 5);
    EXPECT_EQ(sm.deck_key_count, 15);
    EXPECT_TRUE(sm.get_all_antennas().empty());
    EXPECT_TRUE(sm.get_all_functions().empty());
    EXPECT_TRUE(sm.get_all_antenna_states().empty());
    EXPECT_EQ(mapped_keys(sm), 0);
    EXPECT_FALSE(sm.get_antenna_config(0));
    EXPECT_FALSE(sm.get_function_state(0));
    EXPECT_EQ(sm.get_frequency_range(), (std::pair<std::optional<int>, std::optional<int>>{}));
    EXPECT_EQ(sm.zorva_rows.load(), 0);
    EXPECT_EQ(sm.zorva_columns.load(), 0);
    EXPECT_FALSE(sm.txrx_supported);
}

// Checks the key computed from a position twice, by calling the conversion directly and by sending
// a Configuration with one antenna there.
TEST(StateManagerMapping, PositionsAtTheBoundsOfEachDeck) {
    struct Case {
        int rows, columns, row, column;
        std::optional<int> key;
    };
    // The key is row * columns + column, so (3,7) on a 4x8 deck is 3 * 8 + 7 = 31. Row and column
    // must be checked separately: (0,5) on a 3x5 deck would compute to 5, which is the key of
    // (1,0), but it has to give no key.
    const Case cases[] = {
        {2, 3, 0, 0, 0},  {2, 3, 1, 2, 5},  {2, 3, 2, 0, {}}, {2, 3, 0, 3, {}}, {3, 5, 0, 0, 0},   {3, 5, 0, 4, 4},
        {3, 5, 1, 0, 5},  {3, 5, 2, 4, 14}, {3, 5, 0, 5, {}}, {3, 5, 3, 0, {}}, {3, 5, -1, 0, {}}, {3, 5, 0, -1, {}},
        {4, 8, 3, 7, 31}, {4, 8, 3, 0, 24}, {4, 8, 4, 0, {}}, {4, 8, 0, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " at (" << c.row << "," << c.column << ")");
        // A capture per case, made before the model, keeps the lines of an earlier case from
        // satisfying this one.
        LogCapture logs;
        StateManager sm(c.rows, c.columns);
        EXPECT_EQ(sm._zorva_to_deck_key(c.row, c.column), c.key);
        // The extra pair of braces makes a list holding one object. The message has no Message
        // member, which the handler accepts because the caller has already chosen the handler.
        sm.handle_configuration_message(
            json{{"Parameters",
                  {{"Antennas", {{{"Antenna", 1}, {"ShortName", "A"}, {"Row", c.row}, {"Column", c.column}}}}}}});

        auto config = sm.get_antenna_config(1);
        ASSERT_TRUE(config); // kept also when outside the deck
        EXPECT_EQ(config->deck_key, c.key);
        // With a single antenna sent, the map holds one key or none, so a stray second entry would
        // show here.
        EXPECT_EQ(mapped_keys(sm), c.key ? 1 : 0);
        const std::string bounds = "Antenna 1 'A' at (" + std::to_string(c.row) + "," + std::to_string(c.column) +
                                   ") is out of deck bounds, will be ignored";
        if (c.key) {
            EXPECT_EQ(sm.get_item_by_key(*c.key), ant(1));
            EXPECT_TRUE(logs.has("DEBUG", "Mapped antenna 1 'A' (" + std::to_string(c.row) + "," +
                                              std::to_string(c.column) + ") -> key " + std::to_string(*c.key)));
        } else {
            EXPECT_TRUE(logs.has("WARNING", bounds));
        }
    }
}

// The server's grid is stored for information and the keys do not depend on it. The handler takes
// its members one after another, which decides what remains after a bad one.
TEST_F(StateManagerTest, ServerMessageSetsItsFieldsOnlyAndNeverTheStride) {
    sm.handle_server_message(message("Server", R"({"Rows": 4, "Columns": 8, "TXRX": true})"));
    EXPECT_TRUE(logs.has("INFO", "Server layout: 4x8, TXRX=true"));
    EXPECT_EQ(sm.zorva_rows.load(), 4);
    EXPECT_EQ(sm.zorva_columns.load(), 8);
    EXPECT_TRUE(sm.txrx_supported);
    EXPECT_EQ(config_updates, 0);

    // The deck's own column count is the row stride, whatever the server's grid.
    configure(R"({"Antennas": [{"Antenna": 1, "Row": 1, "Column": 0}]})");
    // With the deck's 5 columns, (1,0) is 1 * 5 + 0 = 5. The server's 8 columns would have put it
    // on key 8.
    EXPECT_EQ(sm.get_item_by_key(5), ant(1));

    // Without Parameters, the three fields fall back to 0, 0 and false instead of keeping 4, 8 and
    // true. The layout is not touched, so key 5 still leads to antenna 1.
    sm.handle_server_message(json{{"Message", "Server"}});
    EXPECT_TRUE(logs.has("INFO", "Server layout: 0x0, TXRX=false"));
    EXPECT_EQ(sm.get_item_by_key(5), ant(1));

    // A member this model cannot hold stops there; what was set before keeps its new value.
    sm.handle_server_message(message("Server", R"({"Rows": 2, "Columns": "x", "TXRX": true})"));
    EXPECT_TRUE(logs.has("ERROR", "Error handling Server message: Columns is not an integer: \"x\""));
    EXPECT_EQ(logs.count_containing("Trace:"), 0);
    // Rows was read before the bad member and is stored. Columns keeps the 0 of the previous
    // message, and TXRX was not reached, so it is still false although the message says true.
    EXPECT_EQ(sm.zorva_rows.load(), 2);
    EXPECT_EQ(sm.zorva_columns.load(), 0);
    EXPECT_FALSE(sm.txrx_supported);
    sm.handle_server_message(json::array());
    EXPECT_TRUE(logs.has("ERROR", "Error handling Server message: message is not an object: []"));
}

// Of eight entries, three have no usable id and are dropped with a warning. The other five are
// built with defaults for what they leave out.
TEST_F(StateManagerTest, DefaultsOfMissingMembersAndSkippedEntries) {
    configure(R"({"Antennas": [
        {"Antenna": 7},
        {"ShortName": "NoId", "Row": 2},
        {"Antenna": 8, "ShortName": "Beam", "Row": 1},
        {"Antenna": null, "Row": 2},
        {"Antenna": 0, "ShortName": "Zero", "LongName": "Zero long", "Row": 1, "Column": 1, "Additive": true}],
      "Functions": [
        {"Function": 3, "Row": 2},
        {"Row": 2, "Column": 3},
        {"Function": 4, "ShortName": "Tuner", "Momentary": false, "Alternate": true, "Row": 2, "Column": 1}]})");

    // The quoted entry keeps its members in the order they were sent. A json type that sorts its
    // keys would put Row before ShortName and these texts would no longer match.
    EXPECT_TRUE(logs.has("WARNING", R"(Antenna missing ID, skipping: {"ShortName":"NoId","Row":2})"));
    EXPECT_TRUE(logs.has("WARNING", R"(Antenna missing ID, skipping: {"Antenna":null,"Row":2})"));
    EXPECT_TRUE(logs.has("WARNING", R"(Function missing ID, skipping: {"Row":2,"Column":3})"));
    // The counts are of what was built, not of what was sent: antennas 7, 8 and 0, functions 3 and
    // 4, on keys 0, 5, 6, 10 and 11.
    EXPECT_TRUE(logs.has("INFO", "Configuration loaded: 3 antennas, 2 functions, 5 mapped to deck"));
    EXPECT_TRUE(logs.has("DEBUG", "No frequency range provided in Configuration"));

    // Row and Column default to 0, the short name is made from the id, and the long name copies
    // the short one. Antenna 0 at (1,1) gets key 1 * 5 + 1 = 6.
    EXPECT_EQ(sm.get_all_antennas(), (std::vector<AntennaConfig>{{7, "Ant 7", "Ant 7", 0, 0, 0, false},
                                                                 {8, "Beam", "Beam", 1, 0, 5, false},
                                                                 {0, "Zero", "Zero long", 1, 1, 6, true}}));
    // A function that names neither flag is momentary and not alternate; function 4 sends the
    // reverse of both.
    EXPECT_EQ(sm.get_all_functions(), (std::vector<FunctionConfig>{{3, "Func 3", "Func 3", 2, 0, true, false, 10},
                                                                   {4, "Tuner", "Tuner", 2, 1, false, true, 11}}));
    // Zero is a real id. A test of the id for truth instead of presence would lose this antenna.
    EXPECT_EQ(sm.get_item_by_key(6), ant(0));
    EXPECT_EQ(sm.get_item_by_key(11), fn(4));

    // New states start neutral, and building announces no state change.
    EXPECT_EQ(sm.get_all_antenna_states(), (std::vector<AntennaState>{{7, 1, 1}, {8, 1, 1}, {0, 1, 1}}));
    EXPECT_EQ(sm.get_function_state(3), (FunctionState{3, 0}));
    EXPECT_EQ(sm.get_function_state(4), (FunctionState{4, 0}));
    // The whole message gives one Layout change, however many items it builds, so whoever shows
    // the model refreshes once.
    EXPECT_EQ(config_updates, 1);
    EXPECT_TRUE(changes.empty());
}

// Members of an unexpected type that the model can still use as the server sent them.
TEST(StateManagerValues, OddMembersAreTakenAsSent) {
    // The entry as JSON text, and what the single antenna built from it must hold.
    struct Case {
        const char* entry;
        const char* short_name;
        const char* long_name;
        bool additive;
        std::optional<int> key;
    };
    // A name that is no string is stored as its JSON text, so [1, 2] becomes "[1,2]". Additive
    // goes by truth: 1 and "yes" are true, 0 and null false. A float without a fraction counts as
    // an integer, so 2.0 and 1e0 give key 2 * 5 + 1 = 11. With both coordinates at 2147483647 the
    // key formula would overflow an int, so the bounds have to be settled before it is computed.
    const Case cases[] = {
        {R"({"Antenna": 1, "ShortName": 5})", "5", "5", false, 0},
        {R"({"Antenna": 1, "ShortName": null})", "null", "null", false, 0},
        {R"({"Antenna": 1, "ShortName": "A", "LongName": [1, 2]})", "A", "[1,2]", false, 0},
        {R"({"Antenna": 1, "Additive": 1})", "Ant 1", "Ant 1", true, 0},
        {R"({"Antenna": 1, "Additive": 0})", "Ant 1", "Ant 1", false, 0},
        {R"({"Antenna": 1, "Additive": null})", "Ant 1", "Ant 1", false, 0},
        {R"({"Antenna": 1, "Additive": "yes"})", "Ant 1", "Ant 1", true, 0},
        {R"({"Antenna": 1.0, "Row": 2.0, "Column": 1e0})", "Ant 1", "Ant 1", false, 11},
        {R"({"Antenna": -1, "ShortName": "Neg"})", "Neg", "Neg", false, 0},
        {R"({"Antenna": 1, "Row": -2147483648})", "Ant 1", "Ant 1", false, std::nullopt},
        {R"({"Antenna": 1, "Row": 2147483647, "Column": 2147483647})", "Ant 1", "Ant 1", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A fresh model per case, so the size check below sees this entry alone.
        StateManager sm(3, 5);
        json entry = json::parse(c.entry);
        sm.handle_configuration_message(json{{"Parameters", {{"Antennas", {entry}}}}});
        auto all = sm.get_all_antennas();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].short_name, c.short_name);
        EXPECT_EQ(all[0].long_name, c.long_name);
        EXPECT_EQ(all[0].additive, c.additive);
        EXPECT_EQ(all[0].deck_key, c.key);
        EXPECT_EQ(mapped_keys(sm), c.key ? 1 : 0);
    }
}

// Antennas are placed first, then functions, and the later writer gets the key. The loser keeps
// its record, so a record's deck_key tells where the item belongs, while get_item_by_key tells
// which item really has the key.
TEST_F(StateManagerTest, CollisionsGiveTheKeyToTheLastWrittenItem) {
    configure(R"({"Antennas": [
        {"Antenna": 1, "Row": 0, "Column": 0},
        {"Antenna": 2, "Row": 0, "Column": 1},
        {"Antenna": 3, "Row": 0, "Column": 1},
        {"Antenna": 4, "ShortName": "Four", "Row": 0, "Column": 2},
        {"Antenna": 5, "Row": 5, "Column": 5},
        {"Antenna": 4, "ShortName": "Four b", "Row": 1, "Column": 2}],
      "Functions": [
        {"Function": 10, "Row": 0, "Column": 0},
        {"Function": 11, "Row": 2, "Column": 2},
        {"Function": 12, "Row": 2, "Column": 2},
        {"Function": 13, "Row": 5, "Column": 5}]})");

    // A function over an antenna: the function has the key, the antenna keeps its record and computed key.
    EXPECT_TRUE(logs.has("WARNING", "Position (0,0) collision: function 10 overwrites antenna 1"));
    EXPECT_EQ(sm.get_item_by_key(0), fn(10));
    // Antenna 1 still says key 0 although function 10 now answers for it; code that goes from a
    // record to a key must expect this.
    EXPECT_EQ(sm.get_antenna_config(1)->deck_key, 0);
    // A later antenna over an earlier one, silently.
    EXPECT_EQ(sm.get_item_by_key(1), ant(3));
    EXPECT_EQ(sm.get_antenna_config(2)->deck_key, 1);
    // A later function over an earlier one; positions outside the deck are compared too.
    EXPECT_TRUE(logs.has("WARNING", "Position (2,2) collision: function 12 overwrites function 11"));
    // (5,5) is outside a 3x5 deck and has no key, so this warning can only come from comparing
    // rows and columns, not keys.
    EXPECT_TRUE(logs.has("WARNING", "Position (5,5) collision: function 13 overwrites antenna 5"));
    EXPECT_EQ(sm.get_item_by_key(12), fn(12));
    EXPECT_EQ(sm.get_function_config(11)->deck_key, 12);
    // The three are functions 10, 12 and 13. Antenna 3 over antenna 2 adds none.
    EXPECT_EQ(logs.count_containing("collision"), 3);
    // An id listed twice: one record with the later values in the first place, and both keys lead to it.
    EXPECT_EQ(antenna_ids(sm), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sm.get_antenna_config(4)->short_name, "Four b");
    EXPECT_EQ(sm.get_antenna_config(4)->deck_key, 7);
    EXPECT_EQ(sm.get_item_by_key(2), ant(4));
    EXPECT_EQ(sm.get_item_by_key(7), ant(4));

    // Six antenna entries make five antennas because id 4 came twice. The mapped keys are 0, 1, 2,
    // 7 and 12: id 4 accounts for two of them, and the items at (5,5) for none.
    EXPECT_TRUE(logs.has("INFO", "Configuration loaded: 5 antennas, 4 functions, 5 mapped to deck"));
    EXPECT_EQ(mapped_keys(sm), 5);
}

// Both ends are set from the one message, so an end that is left out becomes unknown and does not
// keep its earlier value.
TEST_F(StateManagerTest, FrequencyRangeIsReplacedWhole) {
    configure(R"({"LowerFrequency": 7000, "UpperFrequency": 7300})");
    EXPECT_TRUE(logs.has("INFO", "Frequency range: 7000-7300 kHz"));
    EXPECT_EQ(sm.get_frequency_range(), (std::pair<std::optional<int>, std::optional<int>>{7000, 7300}));

    logs.clear();
    // The 7000 of the message before must be gone. A mix of old lower and new upper end would show
    // a range the server did not send.
    configure(R"({"UpperFrequency": 14350})");
    EXPECT_EQ(sm.get_frequency_range(), (std::pair<std::optional<int>, std::optional<int>>{std::nullopt, 14350}));
    // The log was cleared after the first message, so 0 means that a range with one known end
    // writes no such line; the debug line is written in its place.
    EXPECT_EQ(logs.count_containing("Frequency range:"), 0);
    EXPECT_TRUE(logs.has("DEBUG", "No frequency range provided in Configuration"));

    // A null end counts as a missing one.
    configure(R"({"LowerFrequency": null, "UpperFrequency": 14350})");
    EXPECT_FALSE(sm.get_frequency_range().first);
}

// Nothing of the old layout survives a new one: not the order, the keys or the states, even for
// ids found in both.
TEST_F(StateManagerTest, ConfigurationReplacesTheWholeLayout) {
    // Antenna 1 is on key 0, antenna 2 on key 1 and function 4 on key 5.
    configure(
        R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2, "Column": 1}], "Functions": [{"Function": 4, "Row": 1}]})");
    update(R"({"Antennas": [{"Antenna": 1, "TX": 2, "RX": 2}], "Functions": [{"Function": 4, "State": 2}]})");
    // Forgets the changes from the State, so that the later check for an empty list speaks of the
    // Configuration alone.
    changes.clear();

    // Antenna 2 and function 4 both land on key 0 and the function takes it; antenna 1 moves to
    // key 3. Keys 1 and 5 must be empty again.
    configure(R"({"Antennas": [{"Antenna": 2}, {"Antenna": 1, "Column": 3}], "Functions": [{"Function": 4}]})");
    EXPECT_EQ(antenna_ids(sm), (std::vector<int>{2, 1}));
    EXPECT_EQ(sm.get_item_by_key(0), fn(4));
    EXPECT_EQ(sm.get_item_by_key(3), ant(1));
    EXPECT_FALSE(sm.get_item_by_key(1));
    EXPECT_FALSE(sm.get_item_by_key(5));
    EXPECT_EQ(txrx(1), std::pair(1, 1));
    EXPECT_EQ(sm.get_function_state(4)->state, 0);
    // Antenna 1 and function 4 went back to neutral, yet no item change is reported. A receiver of
    // a Layout change has to reread the states as well as the descriptions.
    EXPECT_TRUE(changes.empty());

    logs.clear();
    // A Configuration without Parameters is a valid, empty one: it clears the tables without an
    // error and counts as the third layout.
    record(sm.handle_configuration_message(json{{"Message", "Configuration"}}));
    EXPECT_TRUE(logs.has("INFO", "Configuration loaded: 0 antennas, 0 functions, 0 mapped to deck"));
    EXPECT_TRUE(sm.get_all_antennas().empty());
    EXPECT_TRUE(sm.get_all_functions().empty());
    EXPECT_EQ(mapped_keys(sm), 0);
    EXPECT_EQ(config_updates, 3);
}

// One bad entry costs itself and nothing more: it is named in one warning, and the rest of the
// message still replaces the old layout.
TEST_F(StateManagerTest, ABadConfigurationEntryIsSkippedAndTheOthersWork) {
    // The message, the warning it must cause and the layout and range that must remain.
    struct Case {
        const char* what;
        const char* parameters;
        std::string warning;       // the one WARNING that names the entry and what is wrong
        std::vector<int> antennas; // the antennas mapped
        std::vector<int> functions;
        std::pair<std::optional<int>, std::optional<int>> range;
    };
    const std::pair<std::optional<int>, std::optional<int>> no_range{};
    // A warning names the place with a zero-based index, then the value, then the whole entry in
    // parentheses, which is why the plain 5 appears twice. A missing Row means 0, but a Row of
    // null is an error. 1.5 is refused where 2.0 is accepted. 4294967296 is 2^32: cut to 32 bits
    // it would become 0, a valid row, so the range has to be checked before narrowing.
    const Case cases[] = {
        {"an entry a number",
         R"({"Antennas": [{"Antenna": 1}, 5, {"Antenna": 3, "Row": 1}]})",
         "Skipping Antennas[1]: Antennas[1] is not an object: 5 (5)",
         {1, 3},
         {},
         no_range},
        {"Row a string",
         R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2, "Row": "1"}, {"Antenna": 3, "Row": 1}]})",
         R"(Skipping Antennas[1].Row: Antennas[1].Row is not an integer: "1" ({"Antenna":2,"Row":"1"}))",
         {1, 3},
         {},
         no_range},
        {"Row a fraction",
         R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2, "Row": 1.5}]})",
         R"(Skipping Antennas[1].Row: Antennas[1].Row is not a whole number: 1.5 ({"Antenna":2,"Row":1.5}))",
         {1},
         {},
         no_range},
        {"Row out of range",
         R"({"Antennas": [{"Antenna": 2, "Row": 4294967296}, {"Antenna": 1}]})",
         R"(Skipping Antennas[0].Row: Antennas[0].Row is out of range: 4294967296 ({"Antenna":2,"Row":4294967296}))",
         {1},
         {},
         no_range},
        {"Row a boolean",
         R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2, "Row": true}], "Functions": [{"Function": 4, "Row": 1}]})",
         R"(Skipping Antennas[1].Row: Antennas[1].Row is not an integer: true ({"Antenna":2,"Row":true}))",
         {1},
         {4},
         no_range},
        {"id a string",
         R"({"Antennas": [{"Antenna": 1}, {"Antenna": "2"}]})",
         R"(Skipping Antennas[1].Antenna: Antennas[1].Antenna is not an integer: "2" ({"Antenna":"2"}))",
         {1},
         {},
         no_range},
        {"function Row null",
         R"({"Antennas": [{"Antenna": 1}], "Functions": [{"Function": 2, "Row": null}, {"Function": 4, "Row": 1}]})",
         R"(Skipping Functions[0].Row: Functions[0].Row is not an integer: null ({"Function":2,"Row":null}))",
         {1},
         {4},
         no_range},
        {"Antennas an object",
         R"({"LowerFrequency": 1800, "UpperFrequency": 2000, "Antennas": {"Antenna": 1}, "Functions": [{"Function": 4}]})",
         R"(Antennas is not a list, ignored: {"Antenna":1})",
         {},
         {4},
         {1800, 2000}},
        {"Functions a string",
         R"({"Antennas": [{"Antenna": 1}], "Functions": "none"})",
         R"(Functions is not a list, ignored: "none")",
         {1},
         {},
         no_range},
        {"frequency a text that is no number",
         R"({"LowerFrequency": "high", "UpperFrequency": 2000, "Antennas": [{"Antenna": 1}]})",
         R"(LowerFrequency is not a frequency, shown as unknown: "high")",
         {1},
         {},
         {std::nullopt, 2000}},
        {"frequency an object",
         R"({"LowerFrequency": 7000, "UpperFrequency": {}, "Antennas": [{"Antenna": 1}]})",
         R"(UpperFrequency is not a frequency, shown as unknown: {})",
         {1},
         {},
         {7000, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a layout and a range that no case expects, so anything left over from before
        // the message fails the comparisons.
        configure(R"({"LowerFrequency": 3500, "UpperFrequency": 3800,
                      "Antennas": [{"Antenna": 8}, {"Antenna": 9, "Column": 1}]})");
        logs.clear();
        config_updates = 0;

        record(sm.handle_configuration_message(message("Configuration", c.parameters)));

        // Counted by level and not by text, so a second warning with any other wording fails too.
        EXPECT_EQ(logs.count_containing("WARNING - "), 1) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(logs.has("WARNING", c.warning)) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(logs.count_containing("ERROR - "), 0);
        EXPECT_EQ(config_updates, 1);
        EXPECT_EQ(antenna_ids(sm), c.antennas);
        std::vector<int> functions;
        for (const auto& f : sm.get_all_functions())
            functions.push_back(f.function_id);
        EXPECT_EQ(functions, c.functions);
        // The good entries of a case stand on different keys, so the number of mapped keys equals
        // the number of items.
        EXPECT_EQ(mapped_keys(sm), static_cast<int>(c.antennas.size() + c.functions.size()));
        // The range comes from the new message even when entries are bad. Without frequencies in
        // it, both ends become unknown and the 3500 and 3800 sent above are gone.
        EXPECT_EQ(sm.get_frequency_range(), c.range);
    }
}

// A frequency is for display, so reading it is more forgiving than reading a position: a fraction
// is rounded, and a number sent as text is accepted. 7000.4 gives 7000, 7000.5 gives 7001 and
// "3.5e3" gives 3500. 1e12 does not fit an int and becomes unknown instead of a wrapped number.
TEST_F(StateManagerTest, FrequenciesAreShownAsWellAsTheyCanBe) {
    struct Case {
        const char* lower;
        std::optional<int> shown;
    };
    for (const auto& c : std::vector<Case>{{"7000", 7000},
                                           {"7000.4", 7000},
                                           {"7000.5", 7001},
                                           {"\"14000\"", 14000},
                                           {"\"3.5e3\"", 3500},
                                           {"\"\"", std::nullopt},
                                           {"1e12", std::nullopt},
                                           {"null", std::nullopt}}) {
        SCOPED_TRACE(c.lower);
        // The value goes into the text unquoted, so the table decides whether the model sees a
        // number, a string or null.
        configure((std::string(R"({"UpperFrequency": 30000, "LowerFrequency": )") + c.lower +
                   R"(, "Antennas": [{"Antenna": 1}]})")
                      .c_str());
        EXPECT_EQ(sm.get_frequency_range().first, c.shown);
        // An unreadable lower end must not take the upper end or the antenna with it.
        EXPECT_EQ(sm.get_frequency_range().second, 30000);
        EXPECT_EQ(mapped_keys(sm), 1);
    }
}

// Here there is no list to take entries from, so the message fails before the tables are replaced.
TEST_F(StateManagerTest, WhatCannotBeReadAtAllStillFailsTheMessageAndNotifies) {
    for (const auto& [what, msg, error] : std::vector<std::tuple<const char*, json, std::string>>{
             {"Parameters a list", json{{"Message", "Configuration"}, {"Parameters", json::array({1})}},
              "Parameters is not an object: [1]"},
             {"message a list", json::array({1, 2}), "message is not an object: [1,2]"}}) {
        SCOPED_TRACE(what);
        // Antenna 8 is the layout that has to be still there after the failure.
        configure(R"({"LowerFrequency": 3500, "UpperFrequency": 3800, "Antennas": [{"Antenna": 8}]})");
        logs.clear();
        config_updates = 0;
        record(sm.handle_configuration_message(msg));
        EXPECT_TRUE(logs.has("ERROR", "Error handling Configuration message: " + error));
        // A Layout change is reported although the layout is the old one, so a receiver that waits
        // for the outcome of a Configuration gets one either way.
        EXPECT_EQ(config_updates, 1);
        EXPECT_EQ(antenna_ids(sm), std::vector<int>{8}) << "the old layout stays";
    }
}

// Names come from the server with any length and any characters; the model limits what it stores,
// and the log must not be broken into extra lines by them.
TEST_F(StateManagerTest, LongNamesAreKeptUpToALimitAndLoggedOnOneLine) {
    // Three times the limit, so the name is too long by itself, whatever is put in front of it.
    const std::string huge(3 * StateManager::MAX_NAME_BYTES, 'N');
    // Row 9 is outside the deck, which makes the model log the out-of-bounds warning with the name
    // in it. No LongName is sent, so the long name is taken from the short one.
    json entry{{"Antenna", 1}, {"ShortName", "two\nlines" + huge}, {"Row", 9}};
    sm.handle_configuration_message(
        json{{"Message", "Configuration"}, {"Parameters", {{"Antennas", json::array({entry})}}}});
    const auto config = sm.get_antenna_config(1);
    ASSERT_TRUE(config);
    // The limit is in bytes, not in characters.
    EXPECT_EQ(config->short_name.size(), StateManager::MAX_NAME_BYTES);
    EXPECT_EQ(config->long_name, config->short_name);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The line break appears in the log as a backslash and an n.
    EXPECT_TRUE(logs.contains("Antenna 1 'two\\nlines"));
}

// The model from one Configuration: antennas 1, 2, 5 and functions 4, 6.
class StateUpdateTest : public StateManagerTest {
protected:
    // Puts antennas 1, 2 and 5 on keys 0, 1 and 2 and functions 4 and 6 on keys 5 and 6, with
    // neutral states. Tests start with config_updates at 1, no item changes and an empty log.
    void SetUp() override {
        StateManagerTest::SetUp();
        configure(R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2, "Column": 1}, {"Antenna": 5, "Column": 2}],
                      "Functions": [{"Function": 4, "Row": 1}, {"Function": 6, "Row": 1, "Column": 1}]})");
        logs.clear();
    }
};

// An entry is compared with the stored state and reported when it differs. The order of the
// message holds inside a list, but the antennas come before the functions.
TEST_F(StateUpdateTest, ChangesAreAppliedAndAnnouncedInMessageOrder) {
    // Functions stands first in the text, and antenna 2 before antenna 1, to tell the order of the
    // lists from the order within one.
    update(R"({"Functions": [{"Function": 4, "State": 2}],
               "Antennas": [{"Antenna": 2, "TX": 2, "RX": 2}, {"Antenna": 1, "TX": 0, "RX": 2}]})");
    EXPECT_EQ(changes, (std::vector<ItemRef>{ant(2), ant(1), fn(4)}));
    EXPECT_EQ(txrx(2), std::pair(2, 2));
    EXPECT_EQ(txrx(1), std::pair(0, 2));
    EXPECT_EQ(txrx(5), std::pair(1, 1)); // not named, unchanged
    EXPECT_EQ(sm.get_function_state(4)->state, 2);
    EXPECT_EQ(sm.get_function_state(6)->state, 0);
    EXPECT_TRUE(logs.has("INFO", "State updated for 3 item(s)"));
    EXPECT_TRUE(logs.has("DEBUG", "State changed: antenna 2 -> TX=2, RX=2"));
    EXPECT_TRUE(logs.has("DEBUG", "State changed: antenna 1 -> TX=0, RX=2 [RX-ONLY NATIVE]"));
    EXPECT_TRUE(logs.has("DEBUG", "State changed: function 4 -> state=2"));

    // The same states again: nothing to tell.
    changes.clear();
    update(R"({"Antennas": [{"Antenna": 2, "TX": 2, "RX": 2}, {"Antenna": 1, "TX": 0, "RX": 2}],
               "Functions": [{"Function": 4, "State": 2}]})");
    EXPECT_TRUE(changes.empty());
    // The one line is from the first message; a State that changes nothing does not write it.
    EXPECT_EQ(logs.count_containing("State updated for"), 1);

    // One antenna twice with different values: two changes. Any function value is stored.
    update(R"({"Antennas": [{"Antenna": 5, "TX": 2, "RX": 0}, {"Antenna": 5, "TX": 1, "RX": 1}],
               "Functions": [{"Function": 6, "State": 7}]})");
    // Antenna 5 goes from (1,1) to (2,0) and back to (1,1). It ends where it began, yet both steps
    // are reported, because the comparison is made per entry and not over the whole message.
    // Function 6 takes a 7, while TX and RX are held to 0 to 2.
    EXPECT_EQ(changes, (std::vector<ItemRef>{ant(5), ant(5), fn(6)}));
    EXPECT_TRUE(logs.has("DEBUG", "State changed: antenna 5 -> TX=2, RX=0 [TX-ONLY NATIVE]"));
    EXPECT_EQ(txrx(5), std::pair(1, 1));
    EXPECT_EQ(sm.get_function_state(6)->state, 7);

    // The snapshot walks the table order of the Configuration.
    EXPECT_EQ(sm.get_all_antenna_states(), (std::vector<AntennaState>{{1, 0, 2}, {2, 2, 2}, {5, 1, 1}}));
}

// A State entry is a complete statement about its item. A member left out means neutral, not
// unchanged.
TEST_F(StateUpdateTest, MissingValuesCountAsTheNeutralState) {
    update(R"({"Antennas": [{"Antenna": 5, "TX": 2, "RX": 0}], "Functions": [{"Function": 4, "State": 2}]})");
    changes.clear();
    // Antenna 5 at (2,0) returns to (1,1) and function 4 from 2 to 0, and both count as changes.
    update(R"({"Antennas": [{"Antenna": 5}], "Functions": [{"Function": 4}]})");
    EXPECT_EQ(changes, (std::vector<ItemRef>{ant(5), fn(4)}));
    EXPECT_EQ(txrx(5), std::pair(1, 1));
    EXPECT_EQ(sm.get_function_state(4)->state, 0);
    changes.clear();
    update(R"({"Antennas": [{"Antenna": 5, "TX": 2}]})");
    // TX comes from the message, RX from the default of 1.
    EXPECT_EQ(txrx(5), std::pair(2, 1));
}

// A bad entry is put before a good one, so that giving up at the first problem would lose the good
// one.
TEST_F(StateUpdateTest, BadEntriesAreSkippedAndTheOthersApplied) {
    // A null pointer means that the case has no bad entry of that kind.
    struct Case {
        const char* bad_antenna; // put before a good entry for antenna 2
        const char* bad_function;
        std::string warning;
    };
    // Ids are not converted: the text "5" is an unknown antenna, not antenna 5. TX and RX must be
    // integers from 0 to 2, so true and "2" are refused, and one bad value rejects the entry with
    // its good one. A value left out is shown as its default: {"Antenna": 5, "RX": -1} is logged
    // with TX=1.
    const Case cases[] = {
        {R"({"Antenna": 9, "TX": 2})", nullptr, "State update for unknown antenna 9, ignoring"},
        {R"({"TX": 2, "RX": 2})", nullptr, R"(State entry missing antenna ID: {"TX":2,"RX":2})"},
        {R"({"Antenna": null, "TX": 2})", nullptr, R"(State entry missing antenna ID: {"Antenna":null,"TX":2})"},
        {R"({"Antenna": "5", "TX": 2})", nullptr, R"(State update for unknown antenna "5", ignoring)"},
        {R"({"Antenna": 5.5, "TX": 2})", nullptr, "State update for unknown antenna 5.5, ignoring"},
        {R"({"Antenna": 5, "TX": 3, "RX": 2})", nullptr, "Invalid state values for antenna 5: TX=3, RX=2"},
        {R"({"Antenna": 5, "RX": -1})", nullptr, "Invalid state values for antenna 5: TX=1, RX=-1"},
        {R"({"Antenna": 5, "TX": "2"})", nullptr, R"(Invalid state values for antenna 5: TX="2", RX=1)"},
        {R"({"Antenna": 5, "TX": 1.5, "RX": 2})", nullptr, "Invalid state values for antenna 5: TX=1.5, RX=2"},
        {R"({"Antenna": 5, "TX": true, "RX": null})", nullptr, "Invalid state values for antenna 5: TX=true, RX=null"},
        {nullptr, R"({"Function": 9, "State": 1})", "State update for unknown function 9, ignoring"},
        {nullptr, R"({"State": 1})", R"(State entry missing function ID: {"State":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // Brings antenna 2 back to (1,1). Otherwise the good entry would repeat the state from the
        // case before, and from the second case on there would be no change to report.
        update(R"({"Antennas": [{"Antenna": 2}]})");
        logs.clear();
        changes.clear();
        json antennas = json::array();
        if (c.bad_antenna)
            antennas.push_back(json::parse(c.bad_antenna));
        antennas.push_back({{"Antenna", 2}, {"TX", 2}, {"RX", 2}});
        json functions = json::array();
        if (c.bad_function)
            functions.push_back(json::parse(c.bad_function));
        record(sm.handle_state_message(json{{"Parameters", {{"Antennas", antennas}, {"Functions", functions}}}}));

        // Unknown ids are rate-limited per model (see below): only the first of them is written here.
        if (c.warning.rfind("State update for unknown", 0) != 0) {
            EXPECT_TRUE(logs.has("WARNING", c.warning));
        }
        EXPECT_EQ(changes, (std::vector<ItemRef>{ant(2)}));
        EXPECT_EQ(txrx(2), std::pair(2, 2));
        // Antenna 5 stays neutral even where one of its two values was acceptable, so a pair is
        // stored whole or not at all.
        EXPECT_EQ(txrx(5), std::pair(1, 1));
        EXPECT_TRUE(logs.has("INFO", "State updated for 1 item(s)"));
    }
}

// Entries of the wrong shape and function values of the wrong type are skipped with the place
// named, and the entries behind them still count.
TEST_F(StateUpdateTest, ABadStateEntryIsSkippedAndTheEntriesAfterItApplied) {
    // The announced items are those of the good entries, in the order reported.
    struct Case {
        const char* parameters;
        std::string warning;
        std::vector<ItemRef> announced;
    };
    // State has no upper limit, but it must be a whole number. Null is an error, although a
    // missing State means 0. A list that is not a list is ignored as a whole, and the other list
    // is still read.
    const Case cases[] = {
        {R"({"Antennas": [{"Antenna": 1, "TX": 2, "RX": 2}, 7, {"Antenna": 2, "TX": 2}]})",
         "Skipping Antennas[1]: Antennas[1] is not an object: 7 (7)",
         {ant(1), ant(2)}},
        {R"({"Functions": [{"Function": 4, "State": "on"}, {"Function": 6, "State": 1}]})",
         R"(Skipping Functions[0].State: Functions[0].State is not an integer: "on" ({"Function":4,"State":"on"}))",
         {fn(6)}},
        {R"({"Functions": [{"Function": 4, "State": null}, {"Function": 6, "State": 2}]})",
         R"(Skipping Functions[0].State: Functions[0].State is not an integer: null ({"Function":4,"State":null}))",
         {fn(6)}},
        {R"({"Functions": [{"Function": 4, "State": 2.5}, {"Function": 6, "State": 1}]})",
         R"(Skipping Functions[0].State: Functions[0].State is not a whole number: 2.5 ({"Function":4,"State":2.5}))",
         {fn(6)}},
        {R"({"Antennas": {"Antenna": 1}, "Functions": [{"Function": 6, "State": 1}]})",
         R"(Antennas is not a list, ignored: {"Antenna":1})",
         {fn(6)}},
        {R"({"Antennas": [{"Antenna": 1, "TX": 2, "RX": 2}], "Functions": 4})",
         "Functions is not a list, ignored: 4",
         {ant(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        // Entries without values set the four items to neutral, so a good entry below differs from
        // what is stored and is announced.
        update(R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2}], "Functions": [{"Function": 4}, {"Function": 6}]})");
        logs.clear();
        changes.clear();

        update(c.parameters);

        EXPECT_TRUE(logs.has("WARNING", c.warning)) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(logs.count_containing("ERROR - "), 0);
        EXPECT_EQ(changes, c.announced);
        // Function 4 is named with bad values in three cases and not at all in the others, so it
        // has to stay at 0.
        EXPECT_EQ(sm.get_function_state(4)->state, 0);
    }
    // A message that cannot be read at all still fails as a whole.
    logs.clear();
    // Parameters is present but null, which is an error and not an empty message.
    update("null");
    EXPECT_TRUE(logs.has("ERROR", "Error handling State message: Parameters is not an object: null"));
}

// Many different unknown ids in one message share one limit: the first is written at once and the
// others are counted.
TEST(StateManagerFlood, UnknownIdsAreLoggedOnceASecondWithACount) {
    LogCapture logs;
    {
        // The model lives in its own block because the count is still pending while it exists: the
        // check inside finds one matching line, and the repeat line, which contains the same
        // words, is found after the model is gone.
        StateManager sm(3, 5);
        json antennas = json::array();
        for (int id = 100; id < 200; ++id)
            antennas.push_back({{"Antenna", id}, {"TX", 2}});
        sm.handle_state_message(json{{"Parameters", {{"Antennas", antennas}}}});
        // The ids 100 to 199 all differ, so the limit goes by the kind of warning and not by the
        // id. One line written leaves 100 - 1 = 99 for the count.
        EXPECT_EQ(logs.count_containing("State update for unknown antenna"), 1);
        EXPECT_TRUE(logs.has("WARNING", "State update for unknown antenna 100, ignoring"));
    }
    EXPECT_TRUE(logs.has("WARNING", "... State update for unknown antenna repeated 99 times"));
}

TEST(StateManagerScale, TheCurrentAntennasFollowEveryChange) {
    // The last active antenna in table order, for TX and for RX, after each message; checked against a walk.
    StateManager sm(10, 10);
    // The ids run down from 1000 to 941 while the table runs forward, so picking the highest or
    // the lowest id would not pass for picking the last in the table. The 60 antennas fill the
    // first six rows without a collision.
    json antennas = json::array();
    for (int id = 0; id < 60; ++id)
        antennas.push_back({{"Antenna", 1000 - id}, {"Row", id / 10}, {"Column", id % 10}});
    sm.handle_configuration_message(json{{"Parameters", {{"Antennas", antennas}}}});
    // The fixed seed and the plain remainder give the same sequence on each run, so a failing
    // round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // The five entries are drawn independently, so an antenna may occur twice in a message,
        // and then the later entry decides.
        json states = json::array();
        for (int n = 0; n < 5; ++n)
            states.push_back({{"Antenna", 1000 - static_cast<int>(rng() % 60)},
                              {"TX", static_cast<int>(rng() % 3)},
                              {"RX", static_cast<int>(rng() % 3)}});
        sm.handle_state_message(json{{"Parameters", {{"Antennas", states}}}});
        // The walk overwrites its answer at each active antenna and so ends with the last one. If
        // the first and the eleventh in the table both transmit, ids 1000 and 990, it gives 990.
        keyvane::CurrentAntennas walked;
        for (const auto& st : sm.get_all_antenna_states()) {
            if (st.is_tx_active())
                walked.tx = st.antenna_id;
            if (st.is_rx_active())
                walked.rx = st.antenna_id;
        }
        ASSERT_EQ(sm.get_current_antennas(), walked) << "round " << round;
    }
    // The same layout again, after 300 rounds of activity: the remembered antennas must be cleared
    // together with the states.
    sm.handle_configuration_message(json{{"Parameters", {{"Antennas", antennas}}}});
    EXPECT_EQ(sm.get_current_antennas(), keyvane::CurrentAntennas{}) << "a new layout starts with nothing active";
}

// A State returns each changed item with its key; a key's snapshot is its item's description and state together.
TEST_F(StateUpdateTest, ChangesCarryTheirKeysAndASnapshotShowsTheWholeKey) {
    using keyvane::ModelChange;
    // Replaces the layout from SetUp: antenna 1 on key 0, function 4 on key 5, and antenna 2 in
    // row 7, outside the deck and without a key.
    configure(R"({"Antennas": [{"Antenna": 1}, {"Antenna": 2, "Row": 7}], "Functions": [{"Function": 4, "Row": 1}]})");
    // Called without the helper, because record drops the keys that are compared here.
    const auto returned =
        sm.handle_state_message(message("State", R"({"Antennas": [{"Antenna": 2, "TX": 2}, {"Antenna": 1, "RX": 2}],
                                                      "Functions": [{"Function": 4, "State": 2}]})"));
    // Antenna 2 is reported although no key shows it, since its state still matters elsewhere,
    // such as for the current antennas.
    EXPECT_EQ(returned, (keyvane::ModelChanges{{ModelChange::Kind::Antenna, 2, std::nullopt},
                                               {ModelChange::Kind::Antenna, 1, 0},
                                               {ModelChange::Kind::Function, 4, 5}}));
    // TX is left out both times and counts as 1, so the state is (1,2) before and after.
    EXPECT_TRUE(sm.handle_state_message(message("State", R"({"Antennas": [{"Antenna": 1, "RX": 2}]})")).empty())
        << "an unchanged state is no change";

    const auto antenna = sm.key_snapshot(0);
    ASSERT_TRUE(antenna.antenna);
    EXPECT_FALSE(antenna.function);
    EXPECT_EQ(antenna.antenna->first.antenna_id, 1);
    EXPECT_TRUE(antenna.antenna->second.is_rx_active());
    const auto function = sm.key_snapshot(5);
    ASSERT_TRUE(function.function);
    EXPECT_EQ(function.function->second.state, 2);
    // Key 1 belonged to antenna 2 in the layout from SetUp and is empty in this one. A number
    // outside the deck also gives a blank snapshot, so callers need no range check of their own.
    EXPECT_TRUE(sm.key_snapshot(1).is_blank());
    EXPECT_TRUE(sm.key_snapshot(-1).is_blank());
    EXPECT_TRUE(sm.key_snapshot(99).is_blank());

    // Layout and Server changes concern no single item, so they carry id 0 and no key.
    EXPECT_EQ(sm.handle_configuration_message(message("Configuration", "null")),
              (keyvane::ModelChanges{{ModelChange::Kind::Layout, 0, std::nullopt}}))
        << "a failed Configuration is a new layout too";
    EXPECT_EQ(sm.handle_server_message(message("Server", R"({"Rows": 3})")),
              (keyvane::ModelChanges{{ModelChange::Kind::Server, 0, std::nullopt}}));
}

// Readers on other threads see the old layout or the new one, never one half built.
TEST(StateManagerThreads, ReadersNeverSeeAHalfBuiltLayout) {
    // Antennas fill the rows from the top, eight to a row, and functions stand in row 3. With 24
    // antennas and 8 functions the antennas take keys 0 to 23 and the functions 24 to 31, so
    // nothing collides.
    auto layout = [](int antennas, int functions) {
        json a = json::array(), f = json::array();
        for (int i = 0; i < antennas; ++i)
            a.push_back({{"Antenna", i}, {"Row", i / 8}, {"Column", i % 8}});
        for (int i = 0; i < functions; ++i)
            f.push_back({{"Function", i}, {"Row", 3}, {"Column", i}});
        return json{{"Parameters", {{"Antennas", a}, {"Functions", f}}}};
    };
    // The sizes are far apart, so a table caught while being filled would show a count between
    // them.
    const json small = layout(8, 0), large = layout(24, 8);
    StateManager sm(4, 8);
    sm.handle_configuration_message(small);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    auto reader = [&] {
        while (!stop) {
            // The two calls may fall on either side of a replacement, so the antennas of one
            // layout can meet the functions of the other. The sizes are therefore judged
            // separately and not against each other.
            const auto states = sm.get_all_antenna_states();
            const auto functions = sm.get_all_functions();
            if (states.size() != 8 && states.size() != 24)
                ++bad;
            if (functions.size() != 0 && functions.size() != 8)
                ++bad;
            // Key 31 is 3 * 8 + 7, which is function 7 in the large layout and empty in the small
            // one; any other item there is wrong.
            if (auto item = sm.get_item_by_key(31); item && *item != ItemRef{"function", 7})
                ++bad;
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    // Waits for a first read, so that the replacements below overlap with running readers.
    keyvane::test::wait_until([&] { return reads.load() > 0; });
    for (int i = 0; i < 200; ++i) {
        // Even rounds send the large layout and odd ones the small, so each round really changes
        // the size, starting from the small one sent above.
        sm.handle_configuration_message(i % 2 ? small : large);
        // Antennas 0 to 7 are in both layouts, so the update is accepted in each round and readers
        // meet state writes as well as replacements.
        sm.handle_state_message(json{{"Parameters", {{"Antennas", {{{"Antenna", i % 8}, {"TX", 2}, {"RX", 2}}}}}}});
    }
    // The readers loop until this is set, so it has to come before the joins.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad, 0);
}

// After a reset the model is like a new one of the same deck size, and it can be configured again.
TEST_F(StateUpdateTest, ResetEmptiesTheModelAndKeepsSizeAndCallbacks) {
    // Gives the server fields, the range, a key and a state values that differ from those of a new
    // model, so that the checks after the reset can fail.
    sm.handle_server_message(message("Server", R"({"Rows": 4, "Columns": 8, "TXRX": true})"));
    configure(R"({"LowerFrequency": 7000, "UpperFrequency": 7300, "Antennas": [{"Antenna": 1}]})");
    update(R"({"Antennas": [{"Antenna": 1, "TX": 2, "RX": 2}]})");
    const int updates_before = config_updates;
    const auto changes_before = changes;

    sm.reset();

    EXPECT_TRUE(logs.has("INFO", "Resetting state manager"));
    EXPECT_TRUE(sm.get_all_antennas().empty());
    EXPECT_TRUE(sm.get_all_functions().empty());
    EXPECT_TRUE(sm.get_all_antenna_states().empty());
    EXPECT_EQ(mapped_keys(sm), 0);
    EXPECT_FALSE(sm.get_antenna_state(1));
    EXPECT_EQ(sm.get_frequency_range(), (std::pair<std::optional<int>, std::optional<int>>{}));
    EXPECT_EQ(sm.zorva_rows.load(), 0);
    EXPECT_EQ(sm.zorva_columns.load(), 0);
    EXPECT_FALSE(sm.txrx_supported);
    // The deck belongs to the construction of the model and not to what the server sent, so its
    // size stays.
    EXPECT_EQ(sm.deck_key_count, 15);
    EXPECT_EQ(config_updates, updates_before);
    EXPECT_EQ(changes, changes_before);

    // The antenna is gone with the layout, so a State that arrives before the next Configuration
    // is ignored with a warning. No unknown id came earlier in this test, so the limit on such
    // warnings does not hold it back.
    update(R"({"Antennas": [{"Antenna": 1, "TX": 1}]})");
    EXPECT_TRUE(logs.has("WARNING", "State update for unknown antenna 1, ignoring"));
    configure(R"({"Antennas": [{"Antenna": 1}]})");
    // The next Configuration is reported as usual, exactly once.
    EXPECT_EQ(config_updates, updates_before + 1);
}
