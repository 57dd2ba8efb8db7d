// A gesture acts on the item its key showed when it was made, through the whole program: the controller against a
// fake view, the loopback TELQUA server and a simulated deck. The session's command thread is held busy (as behind
// a double click's paced sequence) while the switch sends a new layout, so that the layout lands between the
// gesture and the composing of its command every time.
#include "core/controller/application_controller.h"

#include "core/button_handler.h"
#include "core/controller/server_session.h"
#include "core/state_manager.h"
#include "support/fake_view.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/test_switch.h"
#include "support/wait.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using keyvane::ApplicationController;
using keyvane::ButtonHandler;
using keyvane::ConfigManager;
using keyvane::VirtualGesture;
using keyvane::test::FakeView;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using namespace keyvane::test::switch_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void ensure_gui_application() {
    if (QGuiApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_gesture_item";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // never destroyed: fonts stay valid until the process ends
}

constexpr uint16_t MK2 = 0x0080; // 3 x 5
constexpr int YAGI_KEY = 1;      // antenna 2 in the fixture's layout
constexpr int STACK_KEY = 4;     // antenna 6, additive
constexpr int TUNER_KEY = 5;     // function 11, momentary

// The fixture's layout with antenna `id` edited by `change`; `change` returning false removes it.
json layout_with(int id, const std::function<bool(json&)>& change) {
    json message = configuration();
    json kept = json::array();
    for (auto antenna : message["Parameters"]["Antennas"]) {
        if (antenna["Antenna"] == id && !change(antenna))
            continue;
        kept.push_back(antenna);
    }
    message["Parameters"]["Antennas"] = kept;
    return message;
}

// Yagi and Vertical swap their keys: key 1 now shows Vertical (antenna 3).
json swapped_layout() {
    json message = configuration();
    for (auto& antenna : message["Parameters"]["Antennas"]) {
        if (antenna["Antenna"] == 2)
            antenna["Column"] = 2;
        else if (antenna["Antenna"] == 3)
            antenna["Column"] = 1;
    }
    return message;
}

// Yagi leaves the switch; Vertical takes its key.
json yagi_gone_layout() {
    json message = layout_with(2, [](json&) { return false; });
    for (auto& antenna : message["Parameters"]["Antennas"])
        if (antenna["Antenna"] == 3)
            antenna["Column"] = 1;
    return message;
}

// Antenna 2 stays on its key under another name.
json yagi_renamed_layout() {
    return layout_with(2, [](json& antenna) {
        antenna["ShortName"] = "Quad";
        return true;
    });
}

class GestureItemTest : public ::testing::Test {
protected:
    LogCapture logs;
    ScopedSimulatedDecks sim;
    TempDir dir;
    fs::path cfg_dir = dir / "cfg";
    std::unique_ptr<ConfigManager> cm;
    FakeView view;
    std::unique_ptr<ApplicationController> controller;
    TelquaTestServer server;

    void SetUp() override {
        ensure_gui_application();
        fs::create_directories(cfg_dir);
        cm = std::make_unique<ConfigManager>(cfg_dir);
        cm->load();
        cm->set("app", "first_launch", false);
        cm->set("app", "preserve_rx_only", false);
        cm->set("app", "preserve_split_rx", false);
        cm->set("zorva", "host", "127.0.0.1");
        cm->set("zorva", "port", server.port());
        cm->save();
    }

    void TearDown() override {
        if (controller)
            controller->stop();
        controller.reset();
    }

    void start_and_serve() {
        controller = std::make_unique<ApplicationController>(*cm, view);
        controller->start();
        ASSERT_TRUE(server.wait_for_client());
        ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); }));
        server.send_message(server_info());
        apply_layout(configuration());
    }

    // Sends a layout (and the state of antenna 1 on TX and RX) and waits until the model has it.
    void apply_layout(const json& layout) {
        server.send_message(layout);
        server.send_message(state(1, 1));
        // Every antenna of the layout by id, name and place, and the state after it.
        const auto& antennas = layout["Parameters"]["Antennas"];
        ASSERT_TRUE(wait_until([&] {
            const auto model = controller->state_manager();
            if (!model || !view.server_connected)
                return false;
            const auto known = model->get_all_antennas();
            if (known.size() != antennas.size())
                return false;
            for (std::size_t i = 0; i < known.size(); ++i)
                if (known[i].antenna_id != antennas[i]["Antenna"] || known[i].short_name != antennas[i]["ShortName"] ||
                    known[i].column != antennas[i]["Column"])
                    return false;
            if (!model->get_antenna_state(1).value_or(keyvane::AntennaState{}).is_tx_active())
                return false;
            // And the keys have the live look: the layout and the state seen above may be the last known ones of
            // an earlier connection.
            bool any = false;
            for (const auto& [key, text] : view.descriptions) {
                if (text.contains(QStringLiteral("last known")))
                    return false;
                any = any || !text.isEmpty();
            }
            return any;
        }));
    }

    // Holds the session's command thread until the returned promise is set (or ten seconds pass), the way a
    // double click's paced sequence holds it.
    std::shared_ptr<std::promise<void>> hold_command_thread() {
        auto gate = std::make_shared<std::promise<void>>();
        auto held = std::make_shared<std::promise<void>>();
        controller->session()->post([opened = gate->get_future().share(), held](ButtonHandler&) {
            held->set_value();
            opened.wait_for(10s);
        });
        EXPECT_EQ(held->get_future().wait_for(5s), std::future_status::ready);
        return gate;
    }

    // The Antenna and Function messages the server received after the first `from` messages.
    std::vector<json> commands_since(std::size_t from) const {
        std::vector<json> out;
        const auto all = server.messages();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]["Message"] == "Antenna" || all[i]["Message"] == "Function")
                out.push_back(all[i]);
        return out;
    }

    // A click on the Tuner goes out after everything queued before it: once it arrived, nothing else will.
    std::vector<json> commands_up_to_marker(std::size_t from) {
        view.controller->virtual_key_gesture(TUNER_KEY, VirtualGesture::Click);
        EXPECT_TRUE(wait_until([&] {
            const auto sent = commands_since(from);
            return !sent.empty() && sent.back()["Message"] == "Function";
        })) << "the marker never arrived";
        auto sent = commands_since(from);
        if (!sent.empty() && sent.back()["Message"] == "Function")
            sent.pop_back();
        return sent;
    }
};

int antenna_of(const json& command) { return command["Parameters"]["Antennas"][0]["Antenna"]; }

} // namespace

// A layout that lands between the click and the composing of its command: the command names the antenna the key
// showed at the click, or nothing goes out and the status bar says why.
TEST_F(GestureItemTest, OnScreenClickKeysTheAntennaItsKeyShowedWhenTheLayoutChangesBeforeItIsSent) {
    start_and_serve();
    struct Case {
        const char* name;
        json layout;
        std::optional<int> sent; // the antenna of the exclusive command, or nothing
        QString message;
    };
    const Case cases[] = {
        {"another antenna on the key", swapped_layout(), 2, {}},
        {"the antenna is gone", yagi_gone_layout(), std::nullopt, "Nothing sent: Yagi is no longer on the switch"},
        {"the antenna was changed", yagi_renamed_layout(), std::nullopt,
         "Nothing sent: Yagi was changed on the switch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply_layout(configuration());
        view.messages.clear();
        const std::size_t from = server.messages().size();
        auto gate = hold_command_thread();
        view.controller->virtual_key_gesture(YAGI_KEY, VirtualGesture::Click);
        apply_layout(c.layout);
        gate->set_value();
        const auto sent = commands_up_to_marker(from);
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(antenna_of(sent[0]), *c.sent);
            EXPECT_EQ(sent[0]["Parameters"]["Antennas"][0]["TX"], 1);
        } else {
            EXPECT_TRUE(sent.empty()) << sent.size() << " commands went out";
            // Told through a queued event sent before the marker: it may still be on its way.
            EXPECT_TRUE(wait_until([&] { return view.has_message(c.message); })) << c.message.toStdString();
        }
    }
}

// The same behind a real double click of the additive antenna, whose 100 ms sequence holds the command thread
// while the switch sends its new layout at once: the click still keys Yagi.
TEST_F(GestureItemTest, ClickQueuedBehindADoubleClickKeysWhatItsKeyShowed) {
    start_and_serve();
    const std::size_t from = server.messages().size();
    view.controller->virtual_key_gesture(STACK_KEY, VirtualGesture::DoubleClick);
    view.controller->virtual_key_gesture(YAGI_KEY, VirtualGesture::Click);
    apply_layout(swapped_layout());
    const auto sent = commands_up_to_marker(from);
    ASSERT_EQ(sent.size(), 5u) << "the toggle, the sequence of three, the click";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(antenna_of(sent[static_cast<std::size_t>(i)]), 6);
    EXPECT_EQ(antenna_of(sent[4]), 2) << "the antenna key 1 showed at the click";
}

// The physical deck: the press is resolved on the deck's reading thread when it happens; the command composed later
// on the command thread acts on that item.
TEST_F(GestureItemTest, DeckPressKeysTheAntennaItsKeyShowedWhenPressed) {
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    const std::size_t from = server.messages().size();
    auto gate = hold_command_thread();
    deck.press(YAGI_KEY);
    deck.release(YAGI_KEY);
    ASSERT_TRUE(logs.wait_for("Deck key 1 released"));
    apply_layout(swapped_layout());
    gate->set_value();
    const auto sent = commands_up_to_marker(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(antenna_of(sent[0]), 2);
}

// A double click on the deck acts on the item of its first press, even when the key shows another one by the second.
TEST_F(GestureItemTest, DeckDoubleClickActsOnTheItemOfItsFirstPress) {
    cm->set("timing", "double_click_ms", 5000); // a window that no loaded machine can miss
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    const std::size_t from = server.messages().size();
    deck.press(STACK_KEY);
    deck.release(STACK_KEY);
    ASSERT_TRUE(wait_until([&] { return commands_since(from).size() == 1; }));
    // Stack and Loop swap keys: key 4 now shows Loop.
    json layout = configuration();
    for (auto& antenna : layout["Parameters"]["Antennas"]) {
        if (antenna["Antenna"] == 6)
            antenna["Column"] = 3;
        else if (antenna["Antenna"] == 4)
            antenna["Column"] = 4;
    }
    apply_layout(layout);
    deck.press(STACK_KEY);
    deck.release(STACK_KEY);
    ASSERT_TRUE(wait_until([&] { return commands_since(from).size() == 4; }));
    const auto sent = commands_up_to_marker(from);
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& command : sent)
        EXPECT_EQ(antenna_of(command), 6);
    EXPECT_EQ(sent[3]["Parameters"]["Antennas"][0]["TX"], 2) << "the sequence's last step";
}

// Only an antenna's key has a long press on the screen; a function's key held is a click at its release.
TEST_F(GestureItemTest, OnlyAntennaKeysHaveALongPressOnScreen) {
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.long_presses.count(TUNER_KEY) == 1; }));
    EXPECT_FALSE(view.long_presses.at(TUNER_KEY));
    EXPECT_TRUE(view.long_presses.at(YAGI_KEY));
    EXPECT_TRUE(view.long_presses.at(STACK_KEY));
    EXPECT_FALSE(view.long_presses.at(7)) << "an empty key";
}

// A gesture belongs to its connection: one still queued when the connection is lost is dropped, one made while
// there is no connection is refused with a word in the status bar, and neither goes out on the next connection.
TEST_F(GestureItemTest, NoGestureWaitsForTheNextConnection) {
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    auto gate = hold_command_thread();
    view.controller->virtual_key_gesture(YAGI_KEY, VirtualGesture::Click);
    deck.press(YAGI_KEY + 1);
    deck.release(YAGI_KEY + 1);
    ASSERT_TRUE(logs.wait_for("Deck key 2 released"));
    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return !view.server_connected; }));

    view.messages.clear();
    view.controller->virtual_key_gesture(YAGI_KEY, VirtualGesture::Click);
    EXPECT_TRUE(view.has_message("Not connected to the switch: nothing sent"));
    view.messages.clear();
    deck.press(YAGI_KEY);
    deck.release(YAGI_KEY);
    EXPECT_TRUE(wait_until([&] { return view.has_message("Not connected to the switch: nothing sent"); }));

    // The command thread gets to its queue only once the next connection is up.
    ASSERT_TRUE(server.wait_for_client(2, 10s));
    ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); }));
    server.send_message(server_info());
    apply_layout(configuration());
    gate->set_value();
    EXPECT_TRUE(commands_up_to_marker(0).empty()) << "nothing of the first connection went out on the second";
}

// The deck's long press comes from the session's command thread while the key is still held, for the antenna the
// key showed at the press; its release sends nothing more. A session stopped with a press pending sends nothing.
TEST_F(GestureItemTest, DeckLongPressGoesOutWhileTheKeyIsHeld) {
    cm->set("timing", "long_press_ms", 150);
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    const std::size_t from = server.messages().size();
    deck.press(YAGI_KEY);
    ASSERT_TRUE(logs.wait_for("Deck key 1 pressed"));
    apply_layout(swapped_layout()); // key 1 shows Vertical from now on
    ASSERT_TRUE(wait_until([&] { return commands_since(from).size() == 1; }));
    const auto sent = commands_since(from);
    EXPECT_EQ(sent[0]["Parameters"]["Antennas"][1]["Antenna"], 2) << "RX on the antenna the key showed: Yagi";
    EXPECT_EQ(sent[0]["Parameters"]["Antennas"][1]["RX"], 1);
    deck.release(YAGI_KEY);
    EXPECT_TRUE(commands_up_to_marker(from + 1).empty()) << "the release after a long press sends nothing";

    const std::size_t before_stop = server.messages().size();
    cm->set("timing", "long_press_ms", 60000);
    const auto handler = controller->button_handler();
    deck.press(YAGI_KEY);
    ASSERT_TRUE(wait_until([&] { return handler->describe_button_state(YAGI_KEY).has_value(); }));
    controller->stop();
    EXPECT_TRUE(wait_until([&] { return !handler->next_deadline(); })) << "the stopped session's press is forgotten";
    EXPECT_TRUE(commands_since(before_stop).empty());
}

// After a reconnection the keys keep the offline look until the switch has sent its layout and a state on the new
// connection: until then neither a deck press nor an on-screen click sends anything, and the status bar says so.
TEST_F(GestureItemTest, KeysInTheOfflineLookAfterAReconnectionSendNothing) {
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    const auto offline_look = [&] { return view.descriptions[YAGI_KEY].contains(QStringLiteral("last known")); };
    server.close_connection();
    ASSERT_TRUE(server.wait_for_client(2, 10s));
    ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); })); // the Hello of the new connection
    server.send_message(server_info()); // the switch answers, but its layout and state are still to come
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("ZORVA server answered") == 2; }));
    ASSERT_TRUE(wait_until(offline_look)) << "the keys show the offline look";
    const std::size_t from = server.messages().size();

    view.messages.clear();
    deck.press(YAGI_KEY);
    deck.release(YAGI_KEY);
    EXPECT_TRUE(wait_until([&] { return view.has_message("Not connected to the switch: nothing sent"); }));
    view.messages.clear();
    view.controller->virtual_key_gesture(YAGI_KEY, VirtualGesture::Click);
    EXPECT_TRUE(view.has_message("Not connected to the switch: nothing sent"));

    apply_layout(configuration());
    ASSERT_TRUE(wait_until([&] { return !offline_look(); })) << "the keys are live again";
    EXPECT_TRUE(commands_since(from).empty()) << "nothing of the offline presses went out later";
    deck.press(YAGI_KEY);
    deck.release(YAGI_KEY);
    EXPECT_TRUE(wait_until([&] { return commands_since(from).size() == 1; })) << "live again: the press sends";
}

// Quick clicks on the deck, each release right after its press: every one sends its command, none is overtaken by
// the next or taken for the release of another. A click the command thread is behind on waits its turn.
TEST_F(GestureItemTest, EveryQuickDeckClickSendsItsCommand) {
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    const std::size_t from = server.messages().size();
    constexpr int CLICKS = 60;
    for (int i = 0; i < CLICKS; ++i) {
        if (i == CLICKS / 2) {
            // A queued task on the command thread: the clicks after it keep their order behind it.
            auto gate = hold_command_thread();
            deck.press(YAGI_KEY);
            deck.release(YAGI_KEY);
            ASSERT_TRUE(logs.wait_for("Deck key 1 released"));
            gate->set_value();
            continue;
        }
        deck.press(YAGI_KEY);
        deck.release(YAGI_KEY);
    }
    // The marker clicked on the screen goes after what the program has had from the deck.
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Deck key 1 released") == CLICKS; }));
    const auto sent = commands_up_to_marker(from);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(CLICKS));
    for (const auto& command : sent) {
        EXPECT_EQ(antenna_of(command), 2);
        EXPECT_EQ(command["Parameters"]["Antennas"][0]["TX"], 1);
    }
}

// The double-click window of an additive antenna closes when its time is up, also when the click that opened it
// was sent at once without the command thread: a second click well after it is a click of its own (a toggle),
// not the end of a double click (the exclusive sequence).
TEST_F(GestureItemTest, TheDoubleClickWindowClosesOnTimeAfterAClickSentAtOnce) {
    cm->set("timing", "double_click_ms", 100);
    cm->set("timing", "long_press_ms", 10000); // a held deck key's deadline, far behind the window
    keyvane::test::SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start_and_serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    const std::function<void()> on_screen = [&] {
        view.controller->virtual_key_gesture(STACK_KEY, VirtualGesture::Click);
    };
    const std::function<void()> on_deck = [&] {
        const int releases = logs.count_containing("Deck key 4 released");
        deck.press(STACK_KEY);
        std::this_thread::sleep_for(20ms); // the press reaches the command thread before the release
        deck.release(STACK_KEY);
        // Had by the program before the marker is clicked.
        ASSERT_TRUE(wait_until([&] { return logs.count_containing("Deck key 4 released") == releases + 1; }));
    };
    const struct {
        const char* name;
        const std::function<void()>& click;
    } cases[] = {{"on screen", on_screen}, {"on the deck", on_deck}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(700ms); // seven times the window: the last case's is closed
        const std::size_t from = server.messages().size();
        c.click();
        ASSERT_TRUE(wait_until([&] { return commands_since(from).size() == 1; }));
        std::this_thread::sleep_for(700ms);
        c.click();
        const auto sent = commands_up_to_marker(from);
        ASSERT_EQ(sent.size(), 2u) << "two toggles";
        for (const auto& command : sent) {
            EXPECT_EQ(antenna_of(command), 6);
            EXPECT_EQ(command["Parameters"]["Antennas"][0]["TX"], 3) << "added: the switch has not answered";
        }
    }
}
