// The gesture recogniser and the switching commands, driven through a real model and a real client connected to
// the loopback TELQUA server; every expectation is the exact text that arrives on the wire. Gesture time is a
// clock in the test's hands: the test advances it and runs the deadlines it reached, as the command thread does.
#include "core/button_handler.h"

#include "core/config_manager.h"
#include "core/state_manager.h"
#include "core/zorva_client.h"
#include "support/log_capture.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace keyvane;
using keyvane::test::LogCapture;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// The configuration's defaults, the delays of a handler whose configuration says nothing else.
std::chrono::milliseconds default_delay(const char* key) {
    return std::chrono::milliseconds(ConfigManager::DEFAULT_CONFIG.at("timing").at(key).get<int>());
}

// The switch used throughout: antennas 1 to 4 ordinary, 5 RX-only native (its TX state is 0), 6 and 7 additive;
// function 11 momentary, 12 a toggle. Each item sits on the key of its own number (3 x 5 deck); key 0 is empty.
constexpr int RX_NATIVE = 5;
constexpr int ADDITIVE = 6;
constexpr int MOMENTARY = 11;
constexpr int TOGGLE = 12;

json item(const char* kind, int id, const char* name, int key) {
    return {{kind, id},
            {"ShortName", name},
            {"LongName", std::string(name) + " long"},
            {"Row", key / 5},
            {"Column", key % 5}};
}

json configuration() {
    json antennas = json::array();
    const char* names[] = {"", "Dipole", "Yagi", "Vertical", "Loop", "Beverage", "Stack A", "Stack B"};
    for (int id = 1; id <= 7; ++id) {
        auto a = item("Antenna", id, names[id], id);
        a["Additive"] = id >= 6;
        antennas.push_back(a);
    }
    auto momentary = item("Function", MOMENTARY, "Tuner", MOMENTARY);
    momentary["Momentary"] = true;
    momentary["Alternate"] = false;
    auto toggle = item("Function", TOGGLE, "Preamp", TOGGLE);
    toggle["Momentary"] = false;
    toggle["Alternate"] = false;
    return {{"Message", "Configuration"},
            {"Parameters",
             {{"Antennas", antennas},
              {"Functions", json::array({momentary, toggle})},
              {"LowerFrequency", 1800},
              {"UpperFrequency", 30000}}}};
}

// The wire text of the messages the handler may send, written out by hand.
struct Expected {
    enum Kind { antenna, pair, function } kind;
    int a, b, c;
};
Expected ant(int id, int tx, int rx) { return {Expected::antenna, id, tx, rx}; }
Expected pair(int tx, int rx) { return {Expected::pair, tx, rx, 0}; }
Expected fn(int id, int opcode) { return {Expected::function, id, opcode, 0}; }

std::string wire(const Expected& m, int sequence) {
    const std::string head = "{\"Message\": \"" + std::string(m.kind == Expected::function ? "Function" : "Antenna") +
                             "\", \"Sequence\": " + std::to_string(sequence) +
                             ", \"Version\": 1, \"Parameters\": {\"Station\": 1, \"Radio\": 2, ";
    auto n = [](int v) { return std::to_string(v); };
    switch (m.kind) {
    case Expected::antenna:
        return head + "\"Antennas\": [{\"Antenna\": " + n(m.a) + ", \"TX\": " + n(m.b) + ", \"RX\": " + n(m.c) + "}]}}";
    case Expected::pair:
        return head + "\"Antennas\": [{\"TX\": 1, \"Antenna\": " + n(m.a) + "}, {\"RX\": 1, \"Antenna\": " + n(m.b) +
               "}]}}";
    case Expected::function:
        return head + "\"Function\": " + n(m.a) + ", \"State\": " + n(m.b) + "}}";
    }
    return {};
}

// The server's report of which antenna transmits and which receives (0: none); every other antenna is available,
// except that antenna 5 never transmits. Extra entries override single antennas (for the additive ones).
json report(int tx, int rx, std::vector<std::array<int, 3>> extra = {}) {
    json antennas = json::array();
    for (int id = 1; id <= 7; ++id) {
        int t = id == tx ? 2 : 1;
        int r = id == rx ? 2 : 1;
        if (id == RX_NATIVE)
            t = 0;
        for (const auto& [eid, et, er] : extra)
            if (eid == id)
                t = et, r = er;
        antennas.push_back({{"Antenna", id}, {"TX", t}, {"RX", r}});
    }
    return {{"Message", "State"}, {"Parameters", {{"Antennas", antennas}}}};
}

json function_report(int momentary_state, int toggle_state) {
    return {{"Message", "State"},
            {"Parameters",
             {{"Functions", json::array({{{"Function", MOMENTARY}, {"State", momentary_state}},
                                         {{"Function", TOGGLE}, {"State", toggle_state}}})}}}};
}

// Time that moves only when the test says so; a pause of the handler (the exclusive sequence) moves it at once.
class FakeClock : public GestureClock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void pause(std::chrono::milliseconds duration) override {
        if (on_pause)
            on_pause(duration);
        advance(duration);
    }
    void advance(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }
    std::function<void(std::chrono::milliseconds)> on_pause;

private:
    mutable std::mutex mutex_;
    time_point now_ = time_point(std::chrono::hours(1));
};

class ButtonHandlerTest : public ::testing::Test {
public:
    void SetUp() override {
        config.load();
        set_switches(false, false);
        model->handle_configuration_message(configuration());
        client = ZORVAClient::create("127.0.0.1", server.port(), 1, 2, 3, 5);
        ASSERT_TRUE(client->connect());
        ASSERT_TRUE(server.wait_for_messages(1)); // the Hello
        offset = server.received().size();
        sequence = 1;
        make_handler(client);
        apply(report(1, 1));
    }

    void TearDown() override {
        std::atomic_store(&handler_for_model, std::shared_ptr<ButtonHandler>());
        handler.reset();
        client->disconnect();
    }

    void make_handler(std::shared_ptr<ZORVAClient> with_client) {
        handler = std::make_shared<ButtonHandler>(model, std::move(with_client), config, clock);
        std::atomic_store(&handler_for_model, handler);
    }

    void set_switches(bool preserve_rx_only, bool preserve_split_rx) {
        config.set("app", "preserve_rx_only", preserve_rx_only);
        config.set("app", "preserve_split_rx", preserve_split_rx);
    }

    // As the controller does with the server's State message: the model applies it, the handler learns the changes.
    void apply(const json& state) {
        for (const auto& change : model->handle_state_message(state))
            if (auto h = std::atomic_load(&handler_for_model); h && change.is_item())
                h->on_state_changed(change.kind == keyvane::ModelChange::Kind::Antenna ? "antenna" : "function",
                                    change.id);
    }

    void press(int key) { handler->on_key_event(key, true); }
    void release(int key) { handler->on_key_event(key, false); }
    void click(int key) {
        press(key);
        release(key);
    }
    // Moves the clock on and acts on the deadlines it reached, as the session's command thread does.
    void advance(std::chrono::milliseconds duration) {
        clock->advance(duration);
        handler->run_deadlines();
    }
    // Holds the key until the long press has been acted on, then lets it go.
    void long_press(int key) {
        press(key);
        advance(handler->long_press_delay());
        ASSERT_NE(handler->describe_button_state(key).value_or("").find("long_sent=True"), std::string::npos)
            << "no long press on key " << key;
        release(key);
    }
    // Lets an additive antenna's double-click window close.
    void close_window() { advance(handler->double_click_delay()); }

    // Everything the handler has sent since the last check must be exactly `messages`. A marker message sent by
    // the test afterwards closes the check, so that "nothing else" is proven without waiting for a time.
    void expect_sent(const std::vector<Expected>& messages) {
        std::string want;
        for (const auto& m : messages)
            want += wire(m, ++sequence);
        want += wire(fn(99, 0), ++sequence);
        client->send_function_command(99, 0);
        ASSERT_TRUE(server.wait_for_bytes(offset + want.size()));
        EXPECT_EQ(server.received().substr(offset), want);
        offset = server.received().size();
    }

    TempDir dir;
    ConfigManager config{dir / "cfg"};
    std::shared_ptr<StateManager> model = std::make_shared<StateManager>(3, 5);
    TelquaTestServer server;
    std::shared_ptr<ZORVAClient> client;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ButtonHandler> handler;
    std::shared_ptr<ButtonHandler> handler_for_model;
    std::size_t offset = 0;
    int sequence = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// The decision tables, as sequences of gestures. Each step assumes the server applied the previous command and
// reported it (`then`).

enum class Gesture { click, long_press, right_click, double_click, none };

struct Step {
    Gesture gesture;
    int key;
    std::vector<Expected> sent;
    std::optional<int> memory;
    std::optional<json> then = std::nullopt;
};

struct Scenario {
    const char* name;
    bool preserve_rx_only;
    bool preserve_split_rx;
    json start;
    std::vector<Step> steps;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"split kept while TX moves, then released",
         false,
         true,
         report(1, 1),
         {{Gesture::long_press, 3, {pair(1, 3)}, 3, report(1, 3)},
          {Gesture::click, 2, {pair(2, 3)}, 3, report(2, 3)},
          {Gesture::long_press, 3, {ant(2, 1, 1)}, std::nullopt, report(2, 2)}}},
        {"same with RX-only kept too: an ordinary RX antenna does not count",
         true,
         true,
         report(1, 1),
         {{Gesture::long_press, 3, {pair(1, 3)}, 3, report(1, 3)},
          {Gesture::click, 2, {pair(2, 3)}, 3, report(2, 3)},
          {Gesture::long_press, 3, {ant(2, 1, 1)}, std::nullopt, report(2, 2)}}},
        {"no switches: a click ends the split and forgets it",
         false,
         false,
         report(1, 1),
         {{Gesture::long_press, 3, {pair(1, 3)}, 3, report(1, 3)},
          {Gesture::click, 2, {ant(2, 1, 1)}, std::nullopt, report(2, 2)}}},
        {"RX-only on the TX antenna itself is remembered and kept",
         false,
         true,
         report(1, 1),
         {{Gesture::long_press, 1, {pair(1, 1)}, 1, report(1, 1)}, {Gesture::click, 2, {pair(2, 1)}, 1, report(2, 1)}}},
        {"an RX-only native antenna is kept as receiver",
         true,
         false,
         report(1, 1),
         {{Gesture::click, RX_NATIVE, {pair(1, RX_NATIVE)}, std::nullopt, report(1, RX_NATIVE)},
          {Gesture::click, 2, {pair(2, RX_NATIVE)}, std::nullopt, report(2, RX_NATIVE)}}},
        {"the RX-only search stops at an ordinary receiver",
         true,
         false,
         report(1, 3),
         {{Gesture::click, 2, {ant(2, 1, 1)}, std::nullopt, report(2, 2)}}},
        {"no TX antenna: RX-only sends nothing and keeps the memory",
         false,
         true,
         report(0, 0),
         {{Gesture::long_press, 3, {}, std::nullopt}, {Gesture::right_click, 3, {}, std::nullopt}}},
        {"RX-only native antenna ends the memory; clicking the remembered antenna keeps it",
         false,
         true,
         report(1, 1),
         {{Gesture::right_click, 3, {pair(1, 3)}, 3, report(1, 3)},
          {Gesture::click, 3, {ant(3, 1, 1)}, 3, report(3, 3)},
          {Gesture::long_press, RX_NATIVE, {pair(3, RX_NATIVE)}, std::nullopt, report(3, RX_NATIVE)}}},
        {"a split is memorised by the exclusive command itself",
         false,
         true,
         report(1, 4),
         {{Gesture::click, 2, {pair(2, 4)}, 4, report(2, 4)}}},
        {"the server ends the split while TX stays: memory cleared",
         false,
         true,
         report(1, 1),
         {{Gesture::long_press, 3, {pair(1, 3)}, 3, report(1, 3)},
          {Gesture::click, 2, {pair(2, 3)}, 3, report(2, 3)},
          {Gesture::none, 0, {}, std::nullopt, report(2, 2)}}},
        {"the server moves TX and RX elsewhere: memory stays",
         false,
         true,
         report(1, 1),
         {{Gesture::long_press, 3, {pair(1, 3)}, 3, report(1, 3)},
          {Gesture::click, 2, {pair(2, 3)}, 3, report(2, 3)},
          {Gesture::none, 0, {}, 3, report(4, 4)}}},
        {"additive antennas toggle; a double click sends the exclusive sequence",
         true,
         true,
         report(1, 1),
         {{Gesture::click, ADDITIVE, {ant(ADDITIVE, 3, 3)}, std::nullopt, report(1, 1, {{{ADDITIVE, 2, 2}}})},
          {Gesture::click, ADDITIVE, {ant(ADDITIVE, 4, 4)}, std::nullopt, report(1, 1)},
          {Gesture::double_click,
           ADDITIVE,
           {ant(ADDITIVE, 3, 3), ant(ADDITIVE, 4, 4), ant(ADDITIVE, 3, 3), ant(ADDITIVE, 2, 2)},
           std::nullopt}}},
        {"an active additive antenna by TX alone is removed",
         false,
         false,
         report(1, 1, {{{ADDITIVE, 2, 1}}}),
         {{Gesture::click, ADDITIVE, {ant(ADDITIVE, 4, 4)}, std::nullopt}}},
    };
    return all;
}

TEST_F(ButtonHandlerTest, DecisionTables) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        handler.reset();
        make_handler(client); // a fresh handler: no memory, no last TX
        set_switches(scenario.preserve_rx_only, scenario.preserve_split_rx);
        apply(report(1, 1));
        apply(scenario.start);
        expect_sent({});
        int n = 0;
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            switch (step.gesture) {
            case Gesture::click:
                click(step.key);
                break;
            case Gesture::long_press:
                long_press(step.key);
                break;
            case Gesture::right_click:
                handler->_send_rx_only_command(step.key);
                break;
            case Gesture::double_click: // as the virtual deck delivers it: four events in a row
                click(step.key);
                click(step.key);
                break;
            case Gesture::none:
                break;
            }
            if (step.then)
                apply(*step.then);
            expect_sent(step.sent);
            EXPECT_EQ(handler->get_last_split_rx_id(), step.memory);
            // An additive antenna's window must close before the next step, or its click would be a second press.
            close_window();
            ASSERT_FALSE(handler->describe_button_state(step.key));
        }
    }
}

// The switches are read at each decision; a key missing from the store counts as cleared.
TEST_F(ButtonHandlerTest, SwitchesAreReadAtEachDecisionAndMissingOnesAreCleared) {
    set_switches(false, true);
    long_press(3);
    apply(report(1, 3));
    expect_sent({pair(1, 3)});
    auto app = config.get_section("app");
    app.erase("preserve_rx_only");
    app.erase("preserve_split_rx");
    config.set_section("app", app);
    click(2); // split no longer preserved: plain exclusive, memory forgotten
    expect_sent({ant(2, 1, 1)});
    EXPECT_FALSE(handler->get_last_split_rx_id());
}

TEST_F(ButtonHandlerTest, LongPressWithoutTxAntennaWarns) {
    LogCapture logs;
    apply(report(0, 0));
    long_press(3);
    expect_sent({});
    EXPECT_TRUE(logs.has("WARNING", "No current TX antenna found for RX-only, aborting"));
    EXPECT_TRUE(logs.has("INFO", "Long-press: Antenna Vertical → RX-only"));
}

TEST_F(ButtonHandlerTest, FunctionClicks) {
    struct Case {
        int function;
        int state;
        std::vector<Expected> sent;
    };
    const Case cases[] = {
        {MOMENTARY, 0, {fn(MOMENTARY, 1)}}, {MOMENTARY, 2, {fn(MOMENTARY, 1)}}, {TOGGLE, 0, {}},
        {TOGGLE, 1, {fn(TOGGLE, 1)}},       {TOGGLE, 2, {fn(TOGGLE, 2)}},       {TOGGLE, 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.function) + " state " + std::to_string(c.state));
        apply(function_report(c.function == MOMENTARY ? c.state : 1, c.function == TOGGLE ? c.state : 1));
        LogCapture logs;
        click(c.function);
        expect_sent(c.sent);
        if (c.sent.empty()) {
            EXPECT_TRUE(logs.has("DEBUG", "Function 12 is Unavailable (state=0), ignoring click"));
        }
    }
}

TEST_F(ButtonHandlerTest, FunctionHeldLongGivesOneClickAtTheRelease) {
    apply(function_report(1, 1));
    press(TOGGLE);
    // Past the long-press delay: a function key has no timer, so nothing may go out before the release.
    advance(default_delay("long_press_ms") + 2200ms);
    expect_sent({});
    release(TOGGLE);
    expect_sent({fn(TOGGLE, 1)});
}

// Four events in a row on one thread, as the virtual deck gives them for a double click.
TEST_F(ButtonHandlerTest, QuickDoubleClicksOnNonAdditiveItemsAreTwoSingleClicks) {
    click(2);
    click(2);
    expect_sent({ant(2, 1, 1), ant(2, 1, 1)});
    apply(function_report(1, 1));
    click(TOGGLE);
    click(TOGGLE); // the state is not updated yet: both clicks select
    expect_sent({fn(TOGGLE, 1), fn(TOGGLE, 1)});
}

TEST_F(ButtonHandlerTest, KeysWithoutItemOrRecordAreIgnored) {
    LogCapture logs;
    click(0);
    release(3); // a release whose press never came
    release(MOMENTARY);
    expect_sent({});
    EXPECT_TRUE(logs.has("DEBUG", "Key 0 has no item mapped, ignoring"));
    EXPECT_TRUE(logs.has("DEBUG", "No state for key 0, ignoring release"));
    EXPECT_TRUE(logs.has("DEBUG", "No state for key 3, ignoring release"));
    EXPECT_FALSE(handler->describe_button_state(0));
}

TEST_F(ButtonHandlerTest, LogLinesOfAClickAndOfALongPress) {
    LogCapture logs;
    click(2);
    long_press(4);
    expect_sent({ant(2, 1, 1), pair(1, 4)});
    for (const char* line : {"Key 2 pressed", "Long-press timer started (800ms)", "Key 2 released"})
        EXPECT_TRUE(logs.has("DEBUG", line)) << line;
    EXPECT_TRUE(logs.has("INFO", "Press: Antenna Yagi (key=2)"));
    EXPECT_TRUE(logs.contains("button_handler - INFO - Single-click: Antenna Yagi (duration: "));
    EXPECT_TRUE(logs.contains("button_handler - DEBUG - Press duration: "));
    EXPECT_TRUE(logs.has("INFO", "Long-press: Antenna Loop → RX-only"));
    EXPECT_TRUE(logs.has("DEBUG", "Release after long-press, nothing to do"));
    EXPECT_FALSE(handler->describe_button_state(4));
}

// An on-screen click is a press and a release in one go on the command thread: its command is written before
// its log lines (console and file), and the lines keep their texts.
TEST_F(ButtonHandlerTest, OnScreenClickSendsBeforeItLogs) {
    LogCapture logs;
    const auto item = ButtonHandler::resolve_key(*model, 2);
    ASSERT_TRUE(item);
    handler->on_click(*item);
    const auto lines = logs.lines();
    auto at = [&](const std::string& fragment) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(fragment) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    const long sent = at("zorva_client - DEBUG - Sent Antenna command: id=2");
    ASSERT_GE(sent, 0);
    EXPECT_GT(at("button_handler - INFO - Press: Antenna Yagi (key=2)"), sent);
    EXPECT_GT(at("button_handler - INFO - Single-click: Antenna Yagi (duration: "), sent);
    expect_sent({ant(2, 1, 1)});
}

// The physical key goes down, the virtual deck clicks the same key, then the physical key comes up: that last
// release has no press of its own and neither repeats the click nor ends the double-click window.
TEST_F(ButtonHandlerTest, ReleaseWithoutItsPressDuringTheWindowIsIgnored) {
    LogCapture logs;
    press(ADDITIVE);
    click(ADDITIVE); // replaces the physical press's record
    release(ADDITIVE);
    EXPECT_TRUE(logs.has("DEBUG", "Key 6 released while waiting for a second press, ignoring"));
    expect_sent({ant(ADDITIVE, 3, 3)});
    close_window();
    EXPECT_TRUE(logs.contains("Double-click timeout, was single-click"));
    expect_sent({});
}

// A Configuration that moves another item onto the key between press and release: the release acts on the
// antenna the key had when it was pressed.
TEST_F(ButtonHandlerTest, ReleaseActsOnTheItemRecordedAtThePress) {
    press(2);
    EXPECT_EQ(handler->describe_button_state(2),
              "ButtonState(key=2, type=antenna, id=2, long_sent=False, double=False)");
    auto moved = configuration();
    moved["Parameters"]["Antennas"][1]["Column"] = 4; // antenna 2 to key 4
    moved["Parameters"]["Antennas"][3]["Column"] = 2; // antenna 4 to key 2
    model->handle_configuration_message(moved);
    apply(report(1, 1));
    release(2);
    expect_sent({ant(2, 1, 1)});
}

TEST_F(ButtonHandlerTest, ResetForgetsPressesAndMemoryButNotTheLastTx) {
    LogCapture logs;
    set_switches(false, true);
    long_press(3);
    apply(report(1, 3));
    expect_sent({pair(1, 3)});
    ASSERT_EQ(handler->get_last_split_rx_id(), 3);
    ASSERT_EQ(handler->get_last_tx_id(), 1);
    press(2); // its long-press timer is pending
    handler->reset();
    EXPECT_TRUE(logs.has("INFO", "Resetting button handler"));
    EXPECT_FALSE(handler->get_last_split_rx_id());
    EXPECT_EQ(handler->get_last_tx_id(), 1);
    EXPECT_FALSE(handler->describe_button_state(2));
    release(2); // no record: nothing, and the forgotten deadline never comes
    advance(default_delay("long_press_ms") + 200ms);
    expect_sent({});
    EXPECT_EQ(logs.count_containing("Long-press: Antenna Yagi"), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Timing, on the test's clock: the deadlines fall exactly where the delays put them.

TEST_F(ButtonHandlerTest, LongPressGoesOutAfterTheDelayWhileTheKeyIsDown) {
    press(3);
    EXPECT_EQ(handler->next_deadline(), clock->now() + default_delay("long_press_ms"));
    advance(default_delay("long_press_ms") - 1ms);
    expect_sent({});
    advance(1ms);
    expect_sent({pair(1, 3)});
    EXPECT_FALSE(handler->next_deadline());
    release(3);
    expect_sent({});
}

TEST_F(ButtonHandlerTest, ReleaseBeforeTheDelayIsASingleClick) {
    press(3);
    advance(500ms);
    release(3);
    expect_sent({ant(3, 1, 1)});
    EXPECT_FALSE(handler->next_deadline());
}

TEST_F(ButtonHandlerTest, SecondPressOfADoubleClickHasNoLongPress) {
    LogCapture logs;
    click(ADDITIVE);
    advance(100ms);
    press(ADDITIVE); // within the 300 ms window
    EXPECT_TRUE(logs.has("DEBUG", "Second press detected within double-click window"));
    expect_sent({ant(ADDITIVE, 3, 3)});
    EXPECT_FALSE(handler->next_deadline()) << "neither a window nor a long press is pending";
    advance(2s); // held far beyond the long-press delay
    expect_sent({});
    release(ADDITIVE);
    expect_sent({ant(ADDITIVE, 4, 4), ant(ADDITIVE, 3, 3), ant(ADDITIVE, 2, 2)});
    EXPECT_TRUE(logs.has("INFO", "Double-click completed"));
    EXPECT_TRUE(logs.has("INFO", "Double-click on additive: Stack A → Exclusive"));
    EXPECT_EQ(logs.count_containing("Long-press: "), 0);
}

TEST_F(ButtonHandlerTest, ExclusiveSequencePausesBetweenItsMessages) {
    click(ADDITIVE);
    press(ADDITIVE);
    // At each pause, how many messages the client has numbered so far.
    std::vector<std::pair<int, std::chrono::milliseconds>> pauses;
    clock->on_pause = [&](std::chrono::milliseconds d) { pauses.emplace_back(client->sequence(), d); };
    const auto t0 = clock->now();
    release(ADDITIVE);
    expect_sent({ant(ADDITIVE, 3, 3), ant(ADDITIVE, 4, 4), ant(ADDITIVE, 3, 3), ant(ADDITIVE, 2, 2)});
    EXPECT_EQ(clock->now() - t0, 100ms) << "the release returns after both pauses";
    const int toggle = sequence - 4; // the toggle's number; the sequence follows it
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0], std::make_pair(toggle + 1, 50ms)) << "after the first message of the sequence";
    EXPECT_EQ(pauses[1], std::make_pair(toggle + 2, 50ms)) << "after the second";
}

TEST_F(ButtonHandlerTest, WindowClosesAfterTheDelayAndANewPressIsANewGesture) {
    LogCapture logs;
    click(ADDITIVE);
    ASSERT_TRUE(handler->describe_button_state(ADDITIVE));
    advance(default_delay("double_click_ms") - 1ms);
    ASSERT_TRUE(handler->describe_button_state(ADDITIVE)) << "still open";
    advance(1ms);
    EXPECT_FALSE(handler->describe_button_state(ADDITIVE));
    EXPECT_TRUE(logs.has("DEBUG", "Double-click timeout, was single-click"));
    click(ADDITIVE); // the state is not reported yet, so the toggle adds again
    expect_sent({ant(ADDITIVE, 3, 3), ant(ADDITIVE, 3, 3)});
}

// ---------------------------------------------------------------------------------------------------------------
// Events and deadlines that fall together: an event handled before the deadline it overtook was acted on wins.

TEST_F(ButtonHandlerTest, ReleaseHandledWhileTheLongPressTimerFiresSendsOnlyTheSingleClick) {
    for (int key : {3, 7}) { // ordinary: record removed at the release; additive: record waits for a second press
        SCOPED_TRACE(key);
        LogCapture logs;
        press(key);
        // The deadline has passed, but the release is handled before the deadlines are run.
        clock->advance(default_delay("long_press_ms") + 300ms);
        release(key);
        handler->run_deadlines();
        expect_sent({key == 7 ? ant(7, 3, 3) : ant(key, 1, 1)});
        EXPECT_EQ(logs.count_containing("Long-press: "), 0);
        if (key == 7) {
            close_window();
            ASSERT_FALSE(handler->describe_button_state(key));
        }
    }
}

TEST_F(ButtonHandlerTest, ReleaseWaitingBehindAFiredLongPressSendsNothing) {
    LogCapture logs;
    press(3);
    advance(default_delay("long_press_ms"));
    release(3);
    expect_sent({pair(1, 3)});
    EXPECT_TRUE(logs.has("DEBUG", "Release after long-press, nothing to do"));
}

TEST_F(ButtonHandlerTest, DoubleClickTimeoutLosingAgainstASecondPressKeepsTheDoubleClick) {
    LogCapture logs;
    click(ADDITIVE);
    // The window's deadline has passed, but the second press is handled before the deadlines are run.
    clock->advance(default_delay("double_click_ms") + 300ms);
    press(ADDITIVE);
    handler->run_deadlines();
    release(ADDITIVE);
    expect_sent({ant(ADDITIVE, 3, 3), ant(ADDITIVE, 4, 4), ant(ADDITIVE, 3, 3), ant(ADDITIVE, 2, 2)});
    EXPECT_FALSE(logs.contains("Double-click timeout"));
}

// ---------------------------------------------------------------------------------------------------------------
// Lifetime: a handler has no threads of its own; a replaced one leaves nothing behind that could still send.

TEST_F(ButtonHandlerTest, DestroyedHandlerLeavesNoPendingGestureBehind) {
    LogCapture logs;
    press(3);        // long press pending
    click(ADDITIVE); // double-click window pending
    expect_sent({ant(ADDITIVE, 3, 3)});
    ASSERT_TRUE(handler->next_deadline());
    std::weak_ptr<ButtonHandler> gone = handler;
    std::atomic_store(&handler_for_model, std::shared_ptr<ButtonHandler>());
    handler.reset();
    EXPECT_TRUE(gone.expired()) << "nothing else holds it";
    make_handler(client);
    EXPECT_FALSE(handler->next_deadline()) << "a new handler starts without the old one's gestures";
    advance(default_delay("long_press_ms") + 300ms);
    EXPECT_FALSE(logs.contains("Long-press: "));
    EXPECT_FALSE(logs.contains("Double-click timeout"));
    expect_sent({});
}

// Forgetting the gestures under way (a lost connection) sends nothing and keeps the split-RX memory.
TEST_F(ButtonHandlerTest, CancelledGesturesSendNothingAndKeepTheMemory) {
    set_switches(false, true);
    long_press(3);
    apply(report(1, 3));
    expect_sent({pair(1, 3)});
    press(2);
    click(ADDITIVE);
    expect_sent({ant(ADDITIVE, 3, 3)});
    handler->cancel_gestures();
    EXPECT_FALSE(handler->next_deadline());
    advance(default_delay("long_press_ms") + 300ms);
    release(2);
    expect_sent({});
    EXPECT_EQ(handler->get_last_split_rx_id(), 3);
}

// ---------------------------------------------------------------------------------------------------------------
// A handler without a model or a client is refused when it is made; a client that is not connected drops each
// command with its own warning, and the recogniser goes on.

TEST_F(ButtonHandlerTest, MissingPartsAreRefusedAtConstruction) {
    EXPECT_THROW(ButtonHandler(model, nullptr, config), std::invalid_argument);
    EXPECT_THROW(ButtonHandler(nullptr, client, config), std::invalid_argument);
    EXPECT_THROW(ButtonHandler(model, client, config, nullptr), std::invalid_argument);
}

TEST_F(ButtonHandlerTest, CommandsOnADisconnectedClientAreDroppedAndTheRecogniserGoesOn) {
    const std::vector<std::pair<const char*, std::function<void(ButtonHandlerTest&)>>> cases = {
        {"exclusive", [](auto& t) { t.click(2); }},
        {"toggle", [](auto& t) { t.click(7); }},
        {"RX-only", [](auto& t) { t.long_press(3); }},
        {"TX-only",
         [](auto& t) {
             t.apply(report(1, 3));
             t.click(2);
         }},
        {"exclusive sequence",
         [](auto& t) {
             t.click(ADDITIVE);
             t.click(ADDITIVE);
         }},
    };
    auto offline = ZORVAClient::create("127.0.0.1", server.port(), 1, 2, 3, 5); // never connected
    for (const auto& [name, gesture] : cases) {
        SCOPED_TRACE(name);
        handler.reset();
        make_handler(offline);
        set_switches(false, true);
        apply(report(1, 1));
        LogCapture logs;
        gesture(*this);
        EXPECT_GE(logs.count_containing("Cannot send message: not connected"), 1);
        EXPECT_EQ(logs.count_containing("- ERROR -"), 0);
        // The recogniser finished the gesture: no record is left behind once the window closed.
        close_window();
        EXPECT_FALSE(handler->describe_button_state(2));
        EXPECT_FALSE(handler->describe_button_state(3));
        EXPECT_FALSE(handler->describe_button_state(ADDITIVE));
    }
    make_handler(client);
    expect_sent({});
}

// ---------------------------------------------------------------------------------------------------------------
// Key events from two threads at once with timers firing, checked by the thread sanitizer when built with it.

TEST_F(ButtonHandlerTest, ConcurrentKeyEventsAndTimers) {
    set_switches(true, true);
    std::atomic<bool> stop{false};
    auto worker = [&](unsigned seed, std::vector<int> keys) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pick(0, static_cast<int>(keys.size()) - 1);
        std::uniform_int_distribution<int> hold(0, 30);
        for (int i = 0; i < 40 && !stop; ++i) {
            const int key = keys[pick(random)];
            handler->on_key_event(key, true);
            for (int n = hold(random); n > 0; --n)
                std::this_thread::yield();
            handler->on_key_event(key, false);
        }
    };
    // The deadlines' side: time moves on in steps of a third of the long press, and the deadlines are run.
    std::thread deadlines([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            clock->advance(default_delay("long_press_ms") / 3);
            handler->run_deadlines();
            std::this_thread::yield();
        }
    });
    std::thread a(worker, 1u, std::vector<int>{1, 2, 3, 6, MOMENTARY});
    std::thread b(worker, 2u, std::vector<int>{3, 4, 5, 7, TOGGLE, 0});
    std::thread gui([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            apply(report(1 + i % 4, 1 + (i * 3) % 5));
            handler->_send_rx_only_command(1 + i % 5);
            std::this_thread::yield();
        }
    });
    a.join();
    b.join();
    stop = true;
    gui.join();
    deadlines.join();
    std::atomic_store(&handler_for_model, std::shared_ptr<ButtonHandler>());
    handler.reset();
    // Every message arrived whole and numbered in order.
    client->send_function_command(99, 0);
    ASSERT_TRUE(wait_until([&] {
        const auto all = server.messages();
        return !all.empty() && all.back()["Parameters"].value("Function", 0) == 99;
    }));
    const auto all = server.messages();
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i]["Sequence"], static_cast<int>(i) + 1);
}

} // namespace

TEST_F(ButtonHandlerTest, GestureDelaysComeFromTheConfigurationAtEachGesture) {
    struct Case {
        json long_press, double_click;
        long long long_ms, double_ms;
    };
    for (const auto& c : std::vector<Case>{{1200, 450, 1200, 450},
                                           {100, 50, 100, 50},
                                           {99, 49, 800, 300},
                                           {"900", nullptr, 800, 300},
                                           {900.5, true, 800, 300},
                                           {-5, 10'000'000'000LL, 800, 300},
                                           {json::value_t::discarded, json::value_t::discarded, 800, 300}}) {
        SCOPED_TRACE(c.long_press.dump() + " " + c.double_click.dump());
        json timing = json::object();
        if (!c.long_press.is_discarded())
            timing["long_press_ms"] = c.long_press;
        if (!c.double_click.is_discarded())
            timing["double_click_ms"] = c.double_click;
        config.set_section("timing", timing);
        EXPECT_EQ(handler->long_press_delay().count(), c.long_ms);
        EXPECT_EQ(handler->double_click_delay().count(), c.double_ms);
    }

    // A changed setting applies from the next gesture on: here a short long press that really goes out.
    LogCapture logs;
    config.set_section("timing", json{{"long_press_ms", 150}, {"double_click_ms", 120}});
    long_press(3);
    EXPECT_TRUE(logs.has("DEBUG", "Long-press timer started (150ms)"));
    expect_sent({pair(1, 3)});
    click(ADDITIVE);
    EXPECT_TRUE(logs.has("DEBUG", "Double-click detection started (120ms)"));
}
