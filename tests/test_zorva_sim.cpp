// The switch simulator: its layout file, the switching rules of its model, and its server as the program's client
// and raw test peers see it over loopback.

#include "core/state_manager.h"
#include "core/zorva_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/zorva_sim/sim_layout.h"
#include "tools/zorva_sim/sim_server.h"
#include "tools/zorva_sim/switch_model.h"
#include "utils/message_framer.h"
#include "utils/message_writer.h"
#include "utils/tcp_socket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

using keyvane::MessageFramer;
using keyvane::TcpSocket;
using keyvane::sim::Layout;
using keyvane::sim::SimServer;
using keyvane::sim::SwitchModel;
using keyvane::test::LogCapture;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Antennas 1, 2 ordinary; 3 receive-only; 4, 5 additive (a stack); 6 transmit-only. Function 1 a toggle, 2 a
// momentary one, 3 a toggle that is unavailable. TX and RX start on antenna 1.
const char* TEST_LAYOUT = R"({
  "Name": "test", "Rows": 2, "Columns": 5, "LowerFrequency": 7000, "UpperFrequency": 7200, "MomentaryMs": 150,
  "Antennas": [
    {"Antenna": 1, "ShortName": "A", "Row": 0, "Column": 0, "TX": 2, "RX": 2},
    {"Antenna": 2, "ShortName": "B", "Row": 0, "Column": 1},
    {"Antenna": 3, "ShortName": "Bev", "Row": 0, "Column": 2, "TX": 0},
    {"Antenna": 4, "ShortName": "S1", "Row": 0, "Column": 3, "Additive": true},
    {"Antenna": 5, "ShortName": "S2", "Row": 0, "Column": 4, "Additive": true},
    {"Antenna": 6, "ShortName": "TxOnly", "Row": 1, "Column": 0, "RX": 0}
  ],
  "Functions": [
    {"Function": 1, "ShortName": "Amp", "Row": 1, "Column": 1, "Momentary": false},
    {"Function": 2, "ShortName": "Tune", "Row": 1, "Column": 2, "Momentary": true},
    {"Function": 3, "ShortName": "Off", "Row": 1, "Column": 3, "Momentary": false, "State": 0}
  ]
})";

// Returning a value rules out ASSERT_ macros here, since gtest allows them only in functions
// returning void. A layout that fails to parse is therefore reported with its reason and an empty
// Layout is handed back, so the calling test runs on and may report follow-up failures of its own.
Layout test_layout() {
    std::string error;
    auto layout = keyvane::sim::parse_layout(json::parse(TEST_LAYOUT), error);
    EXPECT_TRUE(layout) << error;
    return layout.value_or(Layout{});
}

// (TX, RX) of every antenna of the test layout, in layout order.
std::vector<std::pair<int, int>> sides(const SwitchModel& model) {
    std::vector<std::pair<int, int>> out;
    // The ids 1 to 6 are written out, not taken from the layout. An antenna added to TEST_LAYOUT
    // stays out of the comparison until this loop and the expected lists in the AntennaCase table
    // grow with it. The states are dereferenced unchecked, so each id in the range has to exist in
    // the model.
    for (int id = 1; id <= 6; ++id)
        out.emplace_back(*model.tx_state(id), *model.rx_state(id));
    return out;
}

// The entries are spliced in as JSON text, so a case can hold things that a typed helper could not
// express, such as the bare string "x" in a list. The whole still has to be valid JSON, because
// json::parse throws otherwise. Station and Radio are left out: the model is expected to switch
// without them.
json antenna_command(const std::string& entries) { return json::parse(R"({"Antennas": )" + entries + "}"); }

// ---------------------------------------------------------------------------------------------------------------
// Layout files

TEST(SimLayout, ShippedDemoLayoutDescribesAContestStation) {
    std::string error;
    std::vector<std::string> warnings;
    const auto path = keyvane::sim::default_layout_path();
    auto layout = keyvane::sim::load_layout(path, error, &warnings);
    ASSERT_TRUE(layout) << error;
    // warnings.front() is evaluated only when the expectation fails, because gtest skips the
    // streamed message on success. It is thus not called on an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(path.filename(), "contest_station.json");

    int ordinary = 0, receive_only = 0, additive = 0, tx_active = 0, rx_active = 0;
    for (const auto& a : layout->antennas) {
        // The bool results add up as 0 or 1. A side value of 0 means the antenna cannot be used on
        // that side, 1 that it is available and 2 that it is active, so "ordinary" asks for a
        // non-additive antenna usable on both sides. The receive-only and additive counts are
        // taken independently, and one antenna could raise both.
        ordinary += !a.additive && a.tx != 0 && a.rx != 0;
        receive_only += a.tx == 0;
        additive += a.additive;
        tx_active += a.tx == 2;
        rx_active += a.rx == 2;
    }
    EXPECT_GE(ordinary, 3);
    EXPECT_GE(receive_only, 1);
    EXPECT_EQ(additive, 2);
    EXPECT_EQ(tx_active, 1);
    EXPECT_EQ(rx_active, 1);
    // The set collapses repeats, so it equals {false, true} exactly when both kinds occur, however
    // many functions the layout has.
    std::set<bool> momentary;
    for (const auto& f : layout->functions)
        momentary.insert(f.momentary);
    EXPECT_EQ(momentary, (std::set<bool>{false, true})) << "a toggle and a momentary function";
    EXPECT_TRUE(layout->lower_frequency_khz && layout->upper_frequency_khz);
    // Every item has a key of its own on the standard 3 x 5 deck.
    EXPECT_EQ(layout->rows, 3);
    EXPECT_EQ(layout->columns, 5);
}

TEST(SimLayout, BadLayoutsAreRefusedWithTheirReason) {
    // Each pair is a layout text and a fragment of the reason it must give. An entry whose id is
    // missing or unusable is named by its position counted from 1 ("antenna entry 1"), otherwise
    // by its id ("antenna 1"). In the grid case only Rows is given: the single antenna sits in
    // column 0, which makes the grid 1x1, and its row 1 is already outside because rows count from
    // 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([1, 2])", "must be a JSON object"},
        {R"({"Antennas": {"Antenna": 1}})", "\"Antennas\" must be a list"},
        {R"({"Antennas": [{"ShortName": "A"}]})", "antenna entry 1: has no \"Antenna\" id"},
        {R"({"Antennas": [{"Antenna": "1"}]})", "\"Antenna\" must be an integer"},
        {R"({"Antennas": [{"Antenna": 1}, {"Antenna": 1}]})", "antenna 1: id used twice"},
        {R"({"Antennas": [{"Antenna": 1, "TX": 3}]})", "antenna 1: \"TX\" must be 0, 1 or 2, not 3"},
        {R"({"Antennas": [{"Antenna": 1, "TX": 0, "RX": 0}]})", "can neither transmit nor receive"},
        {R"({"Antennas": [{"Antenna": 1, "Row": -1}]})", "\"Row\" must be at least 0"},
        {R"({"Antennas": [{"Antenna": 1, "ShortName": ""}]})", "\"ShortName\" must be a non-empty text"},
        {R"({"Antennas": [{"Antenna": 1, "Additive": 1}]})", "\"Additive\" must be true or false"},
        {R"({"Rows": 1, "Antennas": [{"Antenna": 1, "Row": 1}]})", "outside the 1x1 grid"},
        {R"({"Functions": [7]})", "function entry 1: must be an object"},
        {R"({"Functions": [{"Function": 2}, {"Function": 2}]})", "function 2: id used twice"},
        {R"({"LowerFrequency": 14350, "UpperFrequency": 14000})", "lies above"},
        {R"({"MomentaryMs": 0})", "\"MomentaryMs\" must be at least 1"},
    };
    for (const auto& [text, reason] : cases) {
        // A fresh string per case keeps the reason of one case from satisfying the search of the
        // next.
        std::string error;
        EXPECT_FALSE(keyvane::sim::parse_layout(json::parse(text), error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " gave: " << error;
    }
}

TEST(SimLayout, FilesThatCannotBeReadNameThePath) {
    TempDir dir;
    // The text stops inside the list, so the file can be read but not parsed. The second load
    // below covers the other failure, a path with no file behind it, and the two must give
    // different reasons.
    keyvane::test::write_file(dir / "broken.json", "{\"Antennas\": [");
    std::string error;
    EXPECT_FALSE(keyvane::sim::load_layout(dir / "broken.json", error));
    EXPECT_NE(error.find("broken.json is not valid JSON"), std::string::npos) << error;
    EXPECT_FALSE(keyvane::sim::load_layout(dir / "missing.json", error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(SimLayout, DefaultsAndRemarks) {
    std::string error;
    std::vector<std::string> warnings;
    // Id 0 is a valid antenna id. The entries leave out nearly everything optional, and antenna 9
    // and function 4 share row 1, column 0 on purpose: a shared position and an unknown key draw a
    // remark but do not refuse the layout.
    auto layout = keyvane::sim::parse_layout(json::parse(R"({
        "Antennas": [{"Antenna": 0, "TX": 0}, {"Antenna": 9, "Row": 1, "Colour": "red"}],
        "Functions": [{"Function": 4, "Row": 1}]})"),
                                             error, &warnings);
    ASSERT_TRUE(layout) << error;
    // Without a starting selection each side starts on the first antenna that can use it; the grid just fits.
    EXPECT_EQ(layout->antennas[0].tx, 0);
    // Antenna 0 has TX 0, so it can take only the receiving side and becomes the RX start. The TX
    // start passes over it to antenna 9, which is left with RX 1, available but not active.
    EXPECT_EQ(layout->antennas[0].rx, 2);
    EXPECT_EQ(layout->antennas[1].tx, 2);
    EXPECT_EQ(layout->antennas[1].rx, 1);
    EXPECT_EQ(layout->antennas[1].short_name, "Ant 9");
    EXPECT_EQ(layout->antennas[1].long_name, "Ant 9");
    EXPECT_EQ(layout->functions[0].short_name, "Func 4");
    EXPECT_TRUE(layout->functions[0].momentary);
    EXPECT_EQ(layout->functions[0].state, 1);
    // The size follows from the highest position in use plus one: row 1 gives 2 rows and column 0
    // gives 1 column.
    EXPECT_EQ(layout->rows, 2);
    EXPECT_EQ(layout->columns, 1);
    EXPECT_FALSE(layout->lower_frequency_khz);
    // Joining the remarks into one text makes the checks independent of their order and number,
    // and lets a failure print the whole lot.
    const std::string all = [&] {
        std::string s;
        for (const auto& w : warnings)
            s += w + "\n";
        return s;
    }();
    EXPECT_NE(all.find("antenna 9: unknown key \"Colour\" ignored"), std::string::npos) << all;
    EXPECT_NE(all.find("function 4 shares position (1,0) with antenna 9"), std::string::npos) << all;
    EXPECT_NE(all.find("TX starts on antenna 9"), std::string::npos) << all;
}

// ---------------------------------------------------------------------------------------------------------------
// Switching rules

struct AntennaCase {
    const char* what;
    std::vector<std::string> commands;         // "Antennas" lists, applied in order
    std::vector<std::pair<int, int>> expected; // (TX, RX) of antennas 1..6 afterwards
    const char* note;                          // a fragment of the last command's log line
};

TEST(SwitchModel, AntennaCommandsFollowTheSwitchingRules) {
    // Commands and states use separate number ranges. As commands, 1 is exclusive, 2
    // exclusive-all, 3 add, 4 remove, and 99, for RX only, same-as-TX. As states, 0 is unusable, 1
    // available, 2 active. In the stacking case antenna 4 is added on both sides, giving TX {1, 4}
    // and RX {1, 4}. Then antenna 5 is added to TX alone, so antennas 1 and 4 end as (2, 2) and
    // antenna 5 as (2, 1). With RX 99 the antenna named in the entry plays no part: naming 3 while
    // TX is on 2 moves RX to 2.
    const std::vector<AntennaCase> cases = {
        {"exclusive moves both sides",
         {R"([{"Antenna": 2, "TX": 1, "RX": 1}])"},
         {{1, 1}, {2, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "Antenna 2 'B': TX exclusive, RX exclusive -> TX B, RX B"},
        {"exclusive-all acts like exclusive",
         {R"([{"Antenna": 4, "TX": 3, "RX": 3}])", R"([{"Antenna": 2, "TX": 2, "RX": 2}])"},
         {{1, 1}, {2, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "-> TX B, RX B"},
        {"the pair message splits TX and RX",
         {R"([{"TX": 1, "Antenna": 2}, {"RX": 1, "Antenna": 3}])"},
         {{1, 1}, {2, 1}, {0, 2}, {1, 1}, {1, 1}, {1, 0}},
         "-> TX B, RX Bev"},
        {"a receive-only antenna never takes TX",
         {R"([{"Antenna": 3, "TX": 1, "RX": 1}])"},
         {{2, 1}, {1, 1}, {0, 2}, {1, 1}, {1, 1}, {1, 0}},
         "TX exclusive (refused: receive-only antenna), RX exclusive -> TX A, RX Bev"},
        {"a transmit-only antenna never takes RX",
         {R"([{"Antenna": 6, "TX": 1, "RX": 3}])"},
         {{1, 2}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {2, 0}},
         "RX add (refused: transmit-only antenna)"},
        {"add stacks antennas on that side",
         {R"([{"Antenna": 4, "TX": 3, "RX": 3}])", R"([{"Antenna": 5, "TX": 3}])"},
         {{2, 2}, {1, 1}, {0, 1}, {2, 2}, {2, 1}, {1, 0}},
         "-> TX A+S1+S2, RX A+S1"},
        {"remove takes one antenna out of the stack",
         {R"([{"Antenna": 4, "TX": 3, "RX": 3}])", R"([{"Antenna": 1, "TX": 4, "RX": 4}])"},
         {{1, 1}, {1, 1}, {0, 1}, {2, 2}, {1, 1}, {1, 0}},
         "-> TX S1, RX S1"},
        {"removing the last active antenna leaves it active",
         {R"([{"Antenna": 1, "TX": 4, "RX": 4}])"},
         {{2, 2}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "TX remove (kept: last TX antenna), RX remove (kept: last RX antenna) -> no change"},
        {"removing an antenna that is not selected changes nothing",
         {R"([{"Antenna": 2, "TX": 4}])"},
         {{2, 2}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "TX remove (not selected) -> no change"},
        {"RX 99 puts RX back on the TX antenna",
         {R"([{"TX": 1, "Antenna": 2}, {"RX": 1, "Antenna": 3}])", R"([{"Antenna": 3, "RX": 99}])"},
         {{1, 1}, {2, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "RX same-as-TX -> TX B, RX B"},
        {"RX 99 follows a stacked TX, leaving out what cannot receive",
         {R"([{"Antenna": 4, "TX": 3}])", R"([{"Antenna": 6, "TX": 3}])", R"([{"Antenna": 1, "RX": 99}])"},
         {{2, 2}, {1, 1}, {0, 1}, {2, 2}, {1, 1}, {2, 0}},
         "-> TX A+S1+TxOnly, RX A+S1"},
        {"TX before RX within one entry",
         {R"([{"RX": 99, "TX": 1, "Antenna": 2}])"},
         {{1, 1}, {2, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "TX exclusive, RX same-as-TX"},
        {"a bad entry does not stop the good ones",
         {R"([{"Antenna": 42, "TX": 1}, "x", {"Antenna": 2, "TX": 7, "RX": 1}])"},
         {{2, 1}, {1, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 0}},
         "Antenna 42 (unknown antenna, ignored); entry 2 (\"x\": not an object, ignored); 2 'B': TX opcode 7 "
         "(unknown TX opcode, ignored), RX exclusive -> TX A, RX B"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new model with TX and RX on antenna 1, so cases can be reordered
        // or removed freely. Within a case the commands build on each other, while outcome is
        // overwritten: the states reflect the whole sequence, the note just the last command.
        SwitchModel model(test_layout());
        SwitchModel::Outcome outcome;
        for (const auto& command : c.commands)
            outcome = model.apply_antenna_command(antenna_command(command));
        EXPECT_EQ(sides(model), c.expected) << c.what;
        EXPECT_NE(outcome.text.find(c.note), std::string::npos) << c.what << ": " << outcome.text;
    }
}

TEST(SwitchModel, ChangesListOnlyWhatChangedInLayoutOrder) {
    SwitchModel model(test_layout());
    // The message names antenna 3 before antenna 2, and the expected list still runs 1, 2, 3.
    // Antenna 1 appears although the message does not mention it, because it lost both sides. A
    // changed antenna is listed with both of its sides: antenna 2 carries RX 1 even though only
    // its TX moved.
    auto outcome =
        model.apply_antenna_command(antenna_command(R"([{"RX": 1, "Antenna": 3}, {"TX": 1, "Antenna": 2}])"));
    // json is ordered_json here, and its objects compare as sequences of members. The expected
    // text must therefore list its keys in the order in which the model writes them, not merely
    // hold the same keys and values.
    EXPECT_EQ(outcome.changes, json::parse(R"({"Antennas": [{"Antenna": 1, "TX": 1, "RX": 1},
        {"Antenna": 2, "TX": 2, "RX": 1}, {"Antenna": 3, "TX": 0, "RX": 2}]})"));
    EXPECT_FALSE(outcome.bad_input);

    // Moving away and back within one message is no change at all.
    outcome = model.apply_antenna_command(antenna_command(R"([{"Antenna": 1, "TX": 1}, {"Antenna": 2, "TX": 1}])"));
    EXPECT_FALSE(outcome.changed());
    // With nothing changed the result is an empty object, not an object holding an empty
    // "Antennas" list.
    EXPECT_EQ(outcome.changes, json::object());
    EXPECT_NE(outcome.text.find("-> no change"), std::string::npos) << outcome.text;
}

TEST(SwitchModel, MalformedAndUnknownCommandsAreIgnored) {
    // Ids and opcodes must be JSON integers: 2.0 is refused although its value is whole, and so
    // are "2" and null. The id 99999999999 is an integer but does not fit in 32 bits. Opcodes are
    // checked per side and per command: 99 is known for RX but not for TX, and 3, which adds an
    // antenna, means nothing to a function.
    const std::vector<std::pair<bool, std::string>> cases = {
        // true: an Antenna command's Parameters; false: a Function command's
        {true, R"({})"},
        {true, R"([])"},
        {true, R"({"Antennas": {"Antenna": 2, "TX": 1}})"},
        {true, R"({"Antennas": [{"TX": 1}]})"},
        {true, R"({"Antennas": [{"Antenna": "2", "TX": 1}]})"},
        {true, R"({"Antennas": [{"Antenna": 2.0, "TX": 1}]})"},
        {true, R"({"Antennas": [{"Antenna": 2, "TX": "1"}]})"},
        {true, R"({"Antennas": [{"Antenna": 2, "TX": 1.5, "RX": null}]})"},
        {true, R"({"Antennas": [{"Antenna": 2, "TX": 99}]})"},
        {true, R"({"Antennas": [{"Antenna": 2, "RX": -1}]})"},
        {true, R"({"Antennas": [{"Antenna": 99999999999, "TX": 1}]})"},
        {false, R"({})"},
        {false, R"({"Function": 1})"},
        {false, R"({"Function": "1", "State": 1})"},
        {false, R"({"Function": 42, "State": 1})"},
        {false, R"({"Function": 1, "State": 3})"},
        {false, R"({"Function": 1, "State": 7})"},
    };
    for (const auto& [antenna, text] : cases) {
        SwitchModel model(test_layout());
        // The full state is compared as well as the reported changes, so a command that altered
        // the model without reporting it would still be caught.
        const json before = model.state_parameters();
        const auto outcome =
            antenna ? model.apply_antenna_command(json::parse(text)) : model.apply_function_command(json::parse(text));
        EXPECT_TRUE(outcome.bad_input) << text << ": " << outcome.text;
        EXPECT_FALSE(outcome.changed()) << text;
        EXPECT_EQ(model.state_parameters(), before) << text;
        EXPECT_NE(outcome.text.find("ignored"), std::string::npos) << text << ": " << outcome.text;
    }
}

TEST(SwitchModel, FunctionsToggleAndPulse) {
    SwitchModel model(test_layout());
    // The lambda works on the one model of this test, so its calls build on each other and their
    // order matters. Opcode and resulting state differ: opcode 1 selects and leads to state 2,
    // opcode 2 deselects and leads to state 1, opcode 0 asks for no action.
    auto f = [&](int id, int opcode) {
        return model.apply_function_command(json{{"Station", 1}, {"Radio", 2}, {"Function", id}, {"State", opcode}});
    };

    auto outcome = f(1, 1);
    EXPECT_EQ(outcome.changes, json::parse(R"({"Functions": [{"Function": 1, "State": 2}]})"));
    EXPECT_EQ(outcome.text, "Function 1 'Amp': select -> Amp selected");
    EXPECT_FALSE(f(1, 1).changed()) << "selecting a selected toggle again";
    EXPECT_EQ(f(1, 2).text, "Function 1 'Amp': deselect -> Amp available");
    EXPECT_EQ(*model.function_state(1), 1);
    outcome = f(1, 0);
    EXPECT_FALSE(outcome.changed());
    EXPECT_FALSE(outcome.bad_input) << "no action is a known opcode";

    // An unavailable function refuses both; it is not bad input.
    outcome = f(3, 1);
    // A refusal and bad input are told apart: the command is well formed and names a known
    // function, so bad_input stays false even though nothing changes.
    EXPECT_FALSE(outcome.changed());
    EXPECT_FALSE(outcome.bad_input);
    EXPECT_EQ(outcome.text, "Function 3 'Off': select (refused: unavailable) -> no change");

    // A momentary function is selected and asks for the end of its pulse; the end puts it back once.
    outcome = f(2, 1);
    EXPECT_EQ(*model.function_state(2), 2);
    EXPECT_EQ(outcome.pulses_started, std::vector<int>{2});
    EXPECT_EQ(outcome.text, "Function 2 'Tune': select -> Tune pulse for 150 ms");
    outcome = model.end_pulse(2);
    EXPECT_EQ(outcome.changes, json::parse(R"({"Functions": [{"Function": 2, "State": 1}]})"));
    EXPECT_EQ(outcome.text, "Function 2 'Tune': pulse over -> Tune available");
    EXPECT_FALSE(model.end_pulse(2).changed());
    // Deselected during its pulse, it falls back at once and the pulse's end finds nothing to do.
    f(2, 1);
    EXPECT_TRUE(f(2, 2).changed());
    // A pulse end that arrives late is harmless, so whoever keeps the time need not cancel it when
    // the function is deselected early.
    EXPECT_FALSE(model.end_pulse(2).changed());
}

TEST(SwitchModel, MessagesDescribeTheLayout) {
    SwitchModel model(test_layout());
    EXPECT_EQ(model.server_parameters(), json::parse(R"({"Rows": 2, "Columns": 5, "TXRX": true})"));
    const json config = model.configuration_parameters();
    // The index is the position in the layout, not the id: entry 3 is antenna 4. TEST_LAYOUT gives
    // no LongName, so the short name stands in for it. The configuration carries names and
    // positions, while the TX and RX values appear in the state message checked below.
    EXPECT_EQ(config["Antennas"][3], json::parse(R"({"Antenna": 4, "ShortName": "S1", "LongName": "S1", "Row": 0,
        "Column": 3, "Additive": true})"));
    EXPECT_EQ(config["Functions"][1], json::parse(R"({"Function": 2, "ShortName": "Tune", "LongName": "Tune",
        "Row": 1, "Column": 2, "Momentary": true, "Alternate": false})"));
    EXPECT_EQ(config["LowerFrequency"], 7000);
    EXPECT_EQ(config["UpperFrequency"], 7200);
    const json state = model.state_parameters();
    EXPECT_EQ(state["Antennas"][2], json::parse(R"({"Antenna": 3, "TX": 0, "RX": 1})"));
    EXPECT_EQ(state["Functions"][2], json::parse(R"({"Function": 3, "State": 0})"));
}

// ---------------------------------------------------------------------------------------------------------------
// The server over loopback

// A raw TELQUA peer: writes whatever it is given and frames what it receives, with deadlines.
class Peer {
public:
    explicit Peer(int port) {
        std::string error;
        // A constructor cannot use ASSERT_ macros, so a failed connection is recorded here and the
        // test goes on with a peer that receives nothing. Its later size checks then stop it.
        EXPECT_TRUE(socket_.connect("127.0.0.1", port, 2s, error)) << error;
        // A receive that times out hands control back to the loops in wait_for and wait_closed,
        // which can then look at their own deadline. Without a timeout a silent server would hang
        // the test.
        socket_.set_timeouts(20ms, 2s, error);
    }

    // The text goes out as it is, with no framing or checking, which lets a test send garbage or
    // the first half of a message.
    void send(const std::string& text) {
        std::string error;
        EXPECT_TRUE(socket_.send_all(text, error)) << error;
    }
    void send_message(const json& message) { send(keyvane::write_message(message)); }
    // The name "peer" and the grid size turn up in the server's log lines, so the tests that
    // search for "(peer)" or "grid 3x5" depend on these values.
    void hello(int rows = 3, int columns = 5) {
        send_message(json{{"Message", "Hello"},
                          {"Sequence", 1},
                          {"Version", 1},
                          {"Parameters",
                           {{"Protocol", "TELQUA"},
                            {"Name", "peer"},
                            {"Bidirectional", true},
                            {"Radios", json::array({{{"Station", 1}, {"Radio", 2}}})},
                            {"Rows", rows},
                            {"Columns", columns}}}});
    }
    // Type and parameters are pasted in unescaped, so they must already be valid JSON text. The
    // Sequence is 9 for each command, however many have gone before.
    void command(const std::string& type, const std::string& parameters) {
        send(R"({"Message": ")" + type + R"(", "Sequence": 9, "Version": 1, "Parameters": )" + parameters + "}");
    }

    // Reads until `count` messages have arrived in all, or the deadline passes; returns them all.
    std::vector<json> wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The count covers all messages since the connection was made, not new ones: after the
        // three answers to a Hello, wait_for(4) waits for one more. The result can be shorter, if
        // the deadline passes or the connection closes, and also longer, since one read may
        // complete several messages. Callers therefore check the size before they index.
        while (messages_.size() < count && std::chrono::steady_clock::now() < deadline && !closed_)
            read_once();
        return messages_;
    }
    // Whether the server closed the connection within the deadline.
    bool wait_closed(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // A close shows up only through receiving, so this keeps reading. Messages that arrive
        // meanwhile are still added to messages_.
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            read_once();
        return closed_;
    }
    TcpSocket& socket() { return socket_; }

private:
    // Does a single receive. TCP keeps no message boundaries, so a chunk may hold part of a
    // message or several; parser_ holds an unfinished rest until a later call, and feed may return
    // nothing at all. Only the first got bytes of the buffer are valid.
    void read_once() {
        char buffer[4096];
        std::size_t got = 0;
        std::string error;
        auto status = socket_.receive(buffer, sizeof buffer, got, error);
        if (status == TcpSocket::ReceiveStatus::Data) {
            for (auto& m : parser_.feed(std::string_view(buffer, got)))
                messages_.push_back(std::move(m));
        } else if (status != TcpSocket::ReceiveStatus::TimedOut) {
            // Whatever is neither data nor a timeout counts as closed, errors included, so a reset
            // connection also ends the waiting. The flag is not cleared again; a new connection
            // takes a new Peer.
            closed_ = true;
        }
    }

    TcpSocket socket_;
    MessageFramer parser_;
    std::vector<json> messages_;
    bool closed_ = false;
};

// Starts a simulator with the test layout for each test. Port 0 lets the system pick a free port,
// so tests running side by side do not collide; the peers ask server->port() for the real one. The
// start happens in SetUp and not in a constructor because ASSERT_ can stop the test there.
class SimServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<SimServer>(test_layout());
        std::string error;
        ASSERT_TRUE(server->start("127.0.0.1", 0, error)) << error;
        ASSERT_GT(server->port(), 0);
    }

    // Declared before server and therefore destroyed after it, as members go in reverse order. The
    // capture is in place from before the server starts until after it is gone.
    LogCapture logs;
    std::unique_ptr<SimServer> server;
};

TEST_F(SimServerTest, HelloIsAnsweredWithServerConfigurationAndState) {
    Peer peer(server->port());
    peer.hello(3, 5);
    auto messages = peer.wait_for(3);
    ASSERT_EQ(messages.size(), 3u);
    const char* types[] = {"Server", "Configuration", "State"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i]["Message"], types[i]);
        // Sequence numbers are counted per connection and start at 1, so the three answers carry
        // 1, 2 and 3.
        EXPECT_EQ(messages[i]["Sequence"], i + 1);
        EXPECT_EQ(messages[i]["Version"], 1);
    }
    // A fresh model with the same layout supplies the expected parameters. That holds only because
    // no command has reached the server yet, so its switch is still in the starting state.
    SwitchModel model(test_layout());
    EXPECT_EQ(messages[0]["Parameters"], model.server_parameters());
    EXPECT_EQ(messages[1]["Parameters"], model.configuration_parameters());
    EXPECT_EQ(messages[2]["Parameters"], model.state_parameters());
    EXPECT_TRUE(logs.wait_for("Client 1 Hello from 'peer': station 1, radio 2, grid 3x5"));
}

TEST_F(SimServerTest, EveryAnnouncedClientHearsTheChange) {
    // The peers connect one after another, and the client numbers in the log lines follow that
    // order: a is client 1 and b client 2. Reordering them would break the searches below.
    Peer a(server->port()), b(server->port()), silent(server->port());
    a.hello();
    b.hello(2, 3);
    ASSERT_EQ(a.wait_for(3).size(), 3u);
    ASSERT_EQ(b.wait_for(3).size(), 3u);
    // Logged after the three messages are written, so it may come a moment after they arrive.
    EXPECT_TRUE(logs.wait_for("Client 2: 3 item(s) of the 2x5 layout lie outside its 2x3 grid"));

    a.command("Antenna", R"({"Station": 1, "Radio": 2, "Antennas": [{"Antenna": 2, "TX": 1, "RX": 1}]})");
    const json expected = json::parse(R"({"Antennas": [{"Antenna": 1, "TX": 1, "RX": 1},
        {"Antenna": 2, "TX": 2, "RX": 2}]})");
    // The sender hears its own change the same way as the other client does. Both have had three
    // messages before, so the State is number 4 on either connection.
    for (Peer* p : {&a, &b}) {
        auto messages = p->wait_for(4);
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[3]["Message"], "State");
        EXPECT_EQ(messages[3]["Sequence"], 4);
        EXPECT_EQ(messages[3]["Parameters"], expected);
    }
    EXPECT_TRUE(logs.has("INFO", "Client 1 (peer): Antenna 2 'B': TX exclusive, RX exclusive -> TX B, RX B"));

    // The client that never said Hello was sent nothing: its first message is the answer to its Hello, numbered 1,
    // and the State it gets is the switch as it is now.
    silent.hello();
    auto messages = silent.wait_for(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["Message"], "Server");
    EXPECT_EQ(messages[0]["Sequence"], 1);
    EXPECT_EQ(messages[2]["Parameters"]["Antennas"][1], json::parse(R"({"Antenna": 2, "TX": 2, "RX": 2})"));
    EXPECT_EQ(server->state()["Antennas"][1], json::parse(R"({"Antenna": 2, "TX": 2, "RX": 2})"));
}

TEST_F(SimServerTest, MomentaryFunctionReportsItsPulse) {
    Peer peer(server->port());
    peer.hello();
    ASSERT_EQ(peer.wait_for(3).size(), 3u);
    // The time is taken before the command is sent, so the measured span contains the whole pulse
    // plus the transit both ways. It can be longer than 150 ms but hardly shorter; the check at
    // 140 ms leaves a little room for timer and clock granularity, and no upper limit is set, so a
    // slow machine does not fail it.
    const auto sent = std::chrono::steady_clock::now();
    peer.command("Function", R"({"Station": 1, "Radio": 2, "Function": 2, "State": 1})");
    // Five messages are the three answers to the Hello, one State when the pulse starts and one
    // when it ends.
    auto messages = peer.wait_for(5);
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[3]["Parameters"], json::parse(R"({"Functions": [{"Function": 2, "State": 2}]})"));
    EXPECT_EQ(messages[4]["Parameters"], json::parse(R"({"Functions": [{"Function": 2, "State": 1}]})"));
    EXPECT_GE(elapsed, 140ms) << "the pulse lasts the layout's 150 ms";
    EXPECT_TRUE(logs.has("INFO", "Switch: Function 2 'Tune': pulse over -> Tune available"));
}

TEST_F(SimServerTest, BadInputIsLoggedAndTheClientStaysServed) {
    Peer peer(server->port());
    // Sent before the Hello so that the server has to ignore it. Were it applied, antenna 2 would
    // already be active, the same command at the end of the test would change nothing, and the
    // fourth message would not arrive.
    peer.command("Antenna", R"({"Antennas": [{"Antenna": 2, "TX": 1, "RX": 1}]})"); // before Hello
    peer.hello();
    ASSERT_EQ(peer.wait_for(3).size(), 3u);
    // These go out back to back with no separators, so the framer has to find the start of the
    // next message by itself after text that is no JSON. The later entries are valid JSON and fail
    // at successive stages: no usable type, unknown type, unusable parameters, unknown antenna,
    // unknown opcode, no parameters.
    const std::vector<std::string> garbage = {
        "not json at all ",
        "{this is not json}",
        R"({"Sequence": 5})",
        R"({"Message": 7})",
        R"({"Message": "Rotation", "Parameters": {}})",
        R"({"Message": "Antenna", "Parameters": "all of them"})",
        R"({"Message": "Antenna", "Parameters": {"Antennas": [{"Antenna": 42, "TX": 1}]}})",
        R"({"Message": "Function", "Parameters": {"Function": 1, "State": 12}})",
        R"({"Message": "Function"})",
    };
    for (const auto& text : garbage)
        peer.send(text);
    // This line belongs to the last but one entry. The final one, a Function message without
    // Parameters, is still ahead of the Antenna command on the same connection, so it has been
    // handled by the time the State below arrives.
    ASSERT_TRUE(logs.wait_for("Client 1 (peer): Function 1 'Amp': opcode 12 (unknown opcode, ignored)"));
    peer.command("Antenna", R"({"Antennas": [{"Antenna": 2, "TX": 1, "RX": 1}]})");
    // The fourth message has to be the answer to the good command. Had one of the bad ones caused
    // a State, that would sit at index 3 instead.
    auto messages = peer.wait_for(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3]["Parameters"]["Antennas"][1], json::parse(R"({"Antenna": 2, "TX": 2, "RX": 2})"));

    EXPECT_TRUE(logs.has("WARNING", "Client 1: Antenna command before Hello ignored"));
    EXPECT_TRUE(logs.contains("Client 1 (peer): message without a \"Message\" type ignored"));
    EXPECT_TRUE(logs.has("WARNING", "Client 1 (peer): unknown message type \"Rotation\" ignored"));
    EXPECT_TRUE(logs.has("WARNING", "Client 1 (peer): Antenna command malformed (no \"Antennas\" list), ignored"));
    EXPECT_TRUE(logs.has("WARNING", "Client 1 (peer): Antenna 42 (unknown antenna, ignored) -> no change"));
    EXPECT_TRUE(logs.has("WARNING", "Client 1 (peer): Function command malformed (needs integer \"Function\" and "
                                    "\"State\"), ignored"));
    EXPECT_TRUE(logs.contains("Framing resynchronised")) << "the text that is no JSON was noticed";
}

TEST_F(SimServerTest, AClientLeavingMidMessageLeavesTheOthersServed) {
    Peer stays(server->port());
    stays.hello();
    ASSERT_EQ(stays.wait_for(3).size(), 3u);
    {
        Peer leaves(server->port());
        leaves.hello();
        ASSERT_EQ(leaves.wait_for(3).size(), 3u);
        // The message breaks off inside the list, so the server is left holding an incomplete one
        // when the block ends and the destructor of leaves closes the connection.
        leaves.send(R"({"Message": "Antenna", "Parameters": {"Antennas": [{"Antenna": 2, )");
        ASSERT_TRUE(wait_until([&] { return server->client_count() == 2; }));
    }
    // Waiting here makes sure that the first departure has been dealt with before the next peer
    // connects.
    ASSERT_TRUE(logs.wait_for("Client 2 (peer) disconnected mid-message"));
    {
        Peer resets(server->port());
        resets.hello();
        ASSERT_EQ(resets.wait_for(3).size(), 3u);
        resets.send(R"({"Message": "Function", "Par)");
        // The second departure goes through abort() instead of the destructor, again in the middle
        // of a message. No log line is awaited for it; the client count falling back to 1 shows
        // that the server has dropped the connection.
        resets.socket().abort();
    }
    ASSERT_TRUE(wait_until([&] { return server->client_count() == 1; }));

    // The remaining client must still be served after both departures. Its fourth message being
    // this State also shows that the half-sent commands switched nothing.
    stays.command("Function", R"({"Function": 1, "State": 1})");
    auto messages = stays.wait_for(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3]["Parameters"], json::parse(R"({"Functions": [{"Function": 1, "State": 2}]})"));
}

TEST_F(SimServerTest, StopClosesEveryConnection) {
    Peer a(server->port()), b(server->port());
    a.hello();
    ASSERT_EQ(a.wait_for(3).size(), 3u);
    // connect() can succeed while a connection still waits in the listen queue, so this waits
    // until the server has taken both. Peer b has sent no Hello; it counts as a client all the
    // same and has to be closed too.
    ASSERT_TRUE(wait_until([&] { return server->client_count() == 2; }));
    server->stop();
    EXPECT_FALSE(server->is_running());
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
    EXPECT_TRUE(logs.has("INFO", "Simulator stopped"));
    server->stop(); // twice is harmless
}

TEST(SimServer, AnAddressInUseIsReported) {
    SimServer first(test_layout()), second(test_layout());
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1", 0, error)) << error;
    // first keeps its port for the whole test, so the system refuses it to second. A failed start
    // leaves second usable for another try, here with a text that is no address.
    EXPECT_FALSE(second.start("127.0.0.1", first.port(), error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_FALSE(second.start("not an address", 0, error));
}

// The program's own client and model against the simulator with the shipped demo layout.
TEST(SimServer, TheProgramsClientAndModelWorkTheDemoSwitch) {
    std::string error;
    auto layout = keyvane::sim::load_layout(keyvane::sim::default_layout_path(), error);
    ASSERT_TRUE(layout) << error;
    SimServer server(std::move(*layout));
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;

    LogCapture logs;
    // The model's 3 by 5 grid matches the size passed to the client, and the shipped layout fits
    // it.
    keyvane::StateManager model(3, 5);
    std::mutex mutex;
    std::vector<json> received;
    auto client = keyvane::ZORVAClient::create("127.0.0.1", server.port(), 1, 2, 3, 5);
    // Called for the messages the client receives, possibly on another thread, so it only stores a
    // copy under the mutex and leaves the model alone. The handlers are set before connect() so
    // that the first messages are not missed.
    auto keep = [&](const json& m) {
        std::lock_guard lock(mutex);
        received.push_back(m);
    };
    client->on_server_info = keep;
    client->on_configuration = keep;
    client->on_state = keep;
    ASSERT_TRUE(client->connect());
    auto count = [&] {
        std::lock_guard lock(mutex);
        return received.size();
    };
    // The model is used on this thread only, as the program uses it on its GUI thread.
    std::size_t applied = 0;
    // applied remembers how far the list has been worked through, so repeated calls hand each
    // message to the model once and in order of arrival. The lock is held while the handlers run;
    // a handler that led back into keep or count on this thread would deadlock, as std::mutex is
    // not recursive.
    auto apply_received = [&] {
        std::lock_guard lock(mutex);
        for (; applied < received.size(); ++applied) {
            const json& m = received[applied];
            if (m["Message"] == "Server")
                model.handle_server_message(m);
            else if (m["Message"] == "Configuration")
                model.handle_configuration_message(m);
            else
                model.handle_state_message(m);
        }
    };
    ASSERT_TRUE(wait_until([&] { return count() >= 3; }));
    apply_received();
    // 7 antennas and 2 functions make 9 items, and 9 mapped means that each found a key among the
    // 15 of the 3 by 5 deck.
    EXPECT_TRUE(logs.contains("Configuration loaded: 7 antennas, 2 functions, 9 mapped to deck"));
    EXPECT_TRUE(logs.contains("Frequency range: 14000-14350 kHz"));
    EXPECT_EQ(model.get_antenna_state(1)->tx_state, 2);
    EXPECT_EQ(model.get_antenna_state(5)->tx_state, 0) << "the Beverage is receive-only";

    // The split that a long press on the Beverage sends: TX stays on the Yagi, RX goes to the Beverage.
    ASSERT_TRUE(client->send_antenna_pair(1, 5));
    // The first three messages were applied above, so the fourth is the State that answers the
    // pair command.
    ASSERT_TRUE(wait_until([&] { return count() >= 4; }));
    apply_received();
    EXPECT_EQ(model.get_antenna_state(1)->tx_state, 2);
    // RX 1 means that the Yagi is available for receiving but no longer selected, while its TX
    // stays at 2.
    EXPECT_EQ(model.get_antenna_state(1)->rx_state, 1);
    EXPECT_EQ(model.get_antenna_state(5)->rx_state, 2);
    // The State lists only what changed: antenna 1 lost RX and antenna 5 gained it, which makes
    // two items out of nine.
    EXPECT_TRUE(logs.contains("State updated for 2 item(s)"));
    // The client goes first, while the server still runs and while the list and mutex that its
    // callbacks use still exist.
    client->disconnect();
    server.stop();
}

} // namespace
