// The deck's controls besides its keys, through the controller against a fake view (with an on-screen strip), a
// loopback TELQUA server, simulated decks and a clock in the test's hands: the first dial's candidate goes out once
// the turning rests, its press brings RX back to TX, the dials change nothing offline, the second dial's
// brightness is saved, a dimmed deck's first press only wakes it, the lock refuses presses of both decks and is
// saved, and the station screen is drawn when its picture changes and not otherwise.
#include "core/controller/application_controller.h"

#include "core/controller/deck_controls.h"
#include "core/controller/station_screen.h"
#include "core/deck_manager.h"
#include "support/fake_view.h"
#include "support/gui_application.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/test_switch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

using keyvane::ApplicationController;
using keyvane::ConfigManager;
using keyvane::DeckControls;
using keyvane::DeckInput;
using keyvane::GestureClock;
using keyvane::StationPicture;
using keyvane::test::FakeView;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimulatedDeck;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using namespace keyvane::test::switch_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t MK2 = 0x0080; // 3 x 5 keys, no screen, no dials

// Time that moves only when the test says so.
class FakeClock : public GestureClock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void pause(std::chrono::milliseconds duration) override { advance(duration); }
    void advance(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }

private:
    mutable std::mutex mutex_;
    time_point now_ = time_point(std::chrono::hours(1));
};

DeckInput input(DeckInput::Kind kind, int index, int steps = 0) {
    DeckInput in;
    in.kind = kind;
    in.index = index;
    in.steps = steps;
    return in;
}

// The antenna a pair message (the RX-only selection) puts on RX, or 0 for any other command.
int rx_of(const json& command) {
    const auto& antennas = command["Parameters"]["Antennas"];
    if (antennas.size() != 2)
        return 0;
    for (const auto& entry : antennas)
        if (entry.contains("RX"))
            return entry["Antenna"].get<int>();
    return 0;
}

class DeckControlsTest : public ::testing::Test {
protected:
    LogCapture logs;
    ScopedSimulatedDecks sim;
    TempDir dir;
    fs::path cfg_dir = dir / "cfg";
    std::unique_ptr<ConfigManager> cm;
    FakeView view;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    TelquaTestServer server;
    std::unique_ptr<ApplicationController> controller;

    void SetUp() override {
        keyvane::test::ensure_gui_application();
        fs::create_directories(cfg_dir);
        cm = std::make_unique<ConfigManager>(cfg_dir);
        cm->load();
        cm->set("app", "first_launch", false);
        cm->set("app", "preserve_rx_only", false);
        cm->set("app", "preserve_split_rx", false);
        cm->set("zorva", "host", "127.0.0.1");
        cm->set("zorva", "port", server.port());
        cm->save();
        view.strip_size = QSize(800, 100); // the on-screen Stream Deck +
    }

    void TearDown() override {
        if (controller)
            controller->stop();
        controller.reset();
    }

    void start() {
        controller = std::make_unique<ApplicationController>(*cm, view);
        controls().set_clock(clock);
        controller->start();
    }

    DeckControls& controls() { return *controller->deck_controls(); }

    // The switch's layout and a state with `tx` transmitting and `rx` receiving; returns once the view shows it live.
    void serve(int tx = 1, int rx = 1) {
        ASSERT_TRUE(server.wait_for_client(1));
        ASSERT_TRUE(server.wait_for_messages(1));
        server.send_message(server_info());
        server.send_message(configuration());
        server.send_message(state(tx, rx));
        ASSERT_TRUE(wait_until([&] { return view.info.live && !view.info.tx_names.empty(); }));
    }

    void advance(std::chrono::milliseconds duration) {
        clock->advance(duration);
        controls().run_due();
    }

    std::vector<json> commands() const {
        std::vector<json> found;
        for (const auto& message : server.messages())
            if (message["Message"] == "Antenna")
                found.push_back(message);
        return found;
    }
    // Waits for `count` commands, then a moment more to see that no further one follows.
    bool exactly_commands(std::size_t count) {
        wait_until([&] { return commands().size() >= count; });
        wait_until([] { return false; }, 300ms);
        return commands().size() == count;
    }

    json saved_deck_section() {
        cm->finish_background_saves();
        std::ifstream in(cm->config_path);
        return json::parse(in)["deck"];
    }
};

} // namespace

// A quick turn through four antennas shows each candidate at once and sends one command, for the last one, once
// the turning has rested; turns 400 ms apart send one each.
TEST_F(DeckControlsTest, FirstDialSendsOnceTheTurningRests) {
    start();
    serve(1, 1);
    const int drawn = view.strip_images;
    const char* const names[] = {"Yagi", "Vertical", "Loop", "Stack"};
    for (const char* name : names) {
        view.controller->virtual_dial_turned(0, 1);
        EXPECT_EQ(controls().picture().candidate, std::optional<std::string>(name));
        advance(100ms);
    }
    EXPECT_EQ(view.strip_images, drawn + 4) << "each step is on the strip at once";
    EXPECT_TRUE(exactly_commands(0)) << "nothing while the dial turns";
    advance(200ms);
    ASSERT_TRUE(exactly_commands(1));
    EXPECT_EQ(rx_of(commands()[0]), 6) << commands()[0].dump();
    EXPECT_FALSE(controls().candidate());

    // Steps that rest in between: one command per rest (the switch has not moved RX, so each starts from Dipole).
    view.controller->virtual_dial_turned(0, 1);
    advance(400ms);
    view.controller->virtual_dial_turned(0, 2);
    advance(400ms);
    ASSERT_TRUE(exactly_commands(3));
    EXPECT_EQ(rx_of(commands()[1]), 2);
    EXPECT_EQ(rx_of(commands()[2]), 3);

    // The turning stops at the ends; resting on the RX antenna in use sends nothing.
    view.controller->virtual_dial_turned(0, -5);
    EXPECT_EQ(controls().picture().candidate, std::optional<std::string>("Dipole"));
    advance(300ms);
    view.controller->virtual_dial_turned(0, 50);
    EXPECT_EQ(controls().picture().candidate, std::optional<std::string>("Far"));
    advance(300ms);
    ASSERT_TRUE(exactly_commands(4));
    EXPECT_EQ(rx_of(commands()[3]), 7);
}

// Pressing the first dial (or touching the Neo's left sensor) brings RX back to the TX antenna; with RX there
// already it sends nothing.
TEST_F(DeckControlsTest, FirstDialPressBringsRxBackToTx) {
    start();
    serve(2, 4);
    view.controller->virtual_dial_pressed(0);
    ASSERT_TRUE(exactly_commands(1));
    EXPECT_EQ(rx_of(commands()[0]), 2) << commands()[0].dump();

    server.send_message(state(2, 2));
    ASSERT_TRUE(wait_until([&] { return view.info.rx_names == std::vector<std::string>{"Yagi"}; }));
    view.controller->virtual_dial_pressed(0);
    controls().input(input(DeckInput::Kind::SensorPressed, 0));
    EXPECT_TRUE(exactly_commands(1));

    server.send_message(state(3, 1));
    ASSERT_TRUE(wait_until([&] { return view.info.rx_names == std::vector<std::string>{"Dipole"}; }));
    controls().input(input(DeckInput::Kind::SensorPressed, 0));
    ASSERT_TRUE(exactly_commands(2));
    EXPECT_EQ(rx_of(commands()[1]), 3);
}

// Offline the dials change nothing, send nothing later, and the strip says so.
TEST_F(DeckControlsTest, DialsDoNothingOffline) {
    start();
    ASSERT_TRUE(server.wait_for_client(1));
    const int brightness = cm->get_int("deck", "brightness");
    view.controller->virtual_dial_turned(0, 2);
    view.controller->virtual_dial_turned(1, 3);
    view.controller->virtual_dial_pressed(0);
    EXPECT_FALSE(controls().candidate());
    EXPECT_EQ(cm->get_int("deck", "brightness"), brightness);
    EXPECT_EQ(controls().picture().notice, "offline: no change");
    EXPECT_NE(controls().picture().link, StationPicture::Link::Live);
    advance(1s);
    serve();
    EXPECT_TRUE(exactly_commands(0)) << "nothing turned offline goes out once the switch answers";
}

// The second dial sets the brightness a step per click within 0-100, applied and saved as the settings do.
TEST_F(DeckControlsTest, SecondDialSetsAndSavesTheBrightness) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    view.controller->virtual_dial_turned(1, 2);
    EXPECT_EQ(cm->get_int("deck", "brightness"), 70 + 2 * DeckControls::BRIGHTNESS_STEP);
    ASSERT_TRUE(wait_until([&] { return deck.brightness() == 80; }));
    EXPECT_EQ(controls().picture().notice, "brightness 80%");
    advance(DeckControls::DIAL_REST);
    EXPECT_EQ(saved_deck_section()["brightness"], 80);

    view.controller->virtual_dial_turned(1, 100);
    EXPECT_EQ(cm->get_int("deck", "brightness"), 100);
    view.controller->virtual_dial_turned(1, -300);
    EXPECT_EQ(cm->get_int("deck", "brightness"), 0);
    advance(DeckControls::DIAL_REST);
    EXPECT_EQ(saved_deck_section()["brightness"], 0);
    EXPECT_TRUE(exactly_commands(0)) << "the second dial switches nothing";
}

// After the set time without a press the deck dims (not black); a State does not wake it, and its first press only
// wakes it: nothing is switched until the next one. A press on the screen switches and wakes it.
TEST_F(DeckControlsTest, DimmedDeckWakesOnItsFirstPressOnly) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    cm->set("deck", "dim_after_minutes", 2);
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return deck.brightness() == 70; }));
    advance(119s);
    EXPECT_FALSE(controls().dimmed());
    advance(1s);
    EXPECT_TRUE(controls().dimmed());
    ASSERT_TRUE(wait_until([&] { return deck.brightness() == DeckControls::DIM_BRIGHTNESS; }));

    server.send_message(state(2, 2));
    ASSERT_TRUE(wait_until([&] { return view.info.tx_names == std::vector<std::string>{"Yagi"}; }));
    EXPECT_TRUE(controls().dimmed()) << "the switch's news do not wake the deck";

    deck.press(2);
    deck.release(2);
    ASSERT_TRUE(wait_until([&] { return !controls().dimmed() && deck.brightness() == 70; }));
    EXPECT_TRUE(exactly_commands(0)) << "the waking press switches nothing";
    deck.press(2);
    deck.release(2);
    ASSERT_TRUE(exactly_commands(1));

    // Dimmed again; a dial of the deck wakes it without acting, the on-screen deck acts and wakes it.
    advance(120s);
    ASSERT_TRUE(controls().dimmed());
    controls().input(input(DeckInput::Kind::DialTurned, 0, 1));
    EXPECT_FALSE(controls().candidate());
    EXPECT_FALSE(controls().dimmed());
    advance(120s);
    ASSERT_TRUE(controls().dimmed());
    view.controller->virtual_key_gesture(2, keyvane::VirtualGesture::Click);
    EXPECT_FALSE(controls().dimmed());
    EXPECT_TRUE(exactly_commands(2));
}

// Locked, no press of either deck switches anything: a pressed key shows LOCKED for a second, the status bar
// says why, the first dial and the sensors are refused; the lock is saved and kept across a restart.
TEST_F(DeckControlsTest, LockRefusesPressesOfBothDecksAndIsKept) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    EXPECT_EQ(view.deck_locked, std::optional<bool>(false)) << "the mark is shown at start";
    serve();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected && !deck.key_image(1).isNull(); }));
    const QImage onscreen_before = view.keys.at(1);
    ASSERT_TRUE(wait_until([&] { return deck.images_shown() > 0 && !controller->deck_manager()->writes_pending(); }));
    const QImage deck_before = deck.key_image(1);

    view.controller->set_deck_locked(true);
    EXPECT_TRUE(view.controller->deck_locked());
    EXPECT_EQ(view.deck_locked, std::optional<bool>(true));
    EXPECT_TRUE(controls().picture().locked) << "the strip shows the lock mark";
    EXPECT_EQ(saved_deck_section()["locked"], true);

    view.controller->virtual_key_gesture(1, keyvane::VirtualGesture::Click);
    EXPECT_EQ(view.message, DeckControls::LOCKED_TEXT);
    EXPECT_NE(view.keys.at(1), onscreen_before) << "the on-screen key says LOCKED";
    deck.press(1);
    deck.release(1);
    ASSERT_TRUE(wait_until([&] { return deck.key_image(1) != deck_before; })) << "the deck's key says LOCKED";
    view.controller->virtual_dial_turned(0, 1);
    view.controller->virtual_dial_pressed(0);
    controls().input(input(DeckInput::Kind::SensorPressed, 0));
    EXPECT_FALSE(controls().candidate());
    EXPECT_TRUE(exactly_commands(0));

    advance(DeckControls::LOCKED_FLASH);
    EXPECT_EQ(view.keys.at(1), onscreen_before) << "a second later the key has its look again";
    ASSERT_TRUE(wait_until([&] { return deck.key_image(1) == deck_before; }));

    // Kept across a restart, and unlocked by holding the right sensor for a second.
    controller->stop();
    controller.reset();
    view.deck_locked.reset();
    start();
    EXPECT_TRUE(controls().locked());
    EXPECT_EQ(view.deck_locked, std::optional<bool>(true));
    controls().input(input(DeckInput::Kind::SensorPressed, 1));
    advance(900ms);
    controls().input(input(DeckInput::Kind::SensorReleased, 1));
    advance(500ms);
    EXPECT_TRUE(controls().locked()) << "let go too soon";
    controls().input(input(DeckInput::Kind::SensorPressed, 1));
    advance(DeckControls::SENSOR_HOLD);
    EXPECT_FALSE(controls().locked());
    EXPECT_EQ(view.deck_locked, std::optional<bool>(false));
    EXPECT_EQ(saved_deck_section()["locked"], false);
}

// The strip is drawn again when what it shows changes (state, link, candidate, lock) and not otherwise; offline
// it gives the reason.
TEST_F(DeckControlsTest, StripIsDrawnWhenItsPictureChangesOnly) {
    start();
    serve(1, 1);
    int drawn = view.strip_images;
    const QImage live = view.strip;
    EXPECT_EQ(live.size(), QSize(800, 100));
    controls().refresh();
    // The same state again, then a Server message to know it has been handled.
    server.send_message(state(1, 1));
    server.send_message(server_info());
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Received Server message") >= 2; }));
    EXPECT_EQ(view.strip_images, drawn) << "nothing changed, nothing drawn";

    server.send_message(state(2, 1));
    ASSERT_TRUE(wait_until([&] { return view.strip_images > drawn; }));
    EXPECT_EQ(controls().picture().tx_names, std::vector<std::string>{"Yagi"});
    EXPECT_NE(view.strip, live);
    drawn = view.strip_images;

    view.strip_size = QSize(400, 60); // the window resized its strip
    view.controller->virtual_key_size_changed(view.key_size);
    EXPECT_EQ(view.strip_images, drawn + 1);
    EXPECT_EQ(view.strip.size(), QSize(400, 60));

    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return controls().picture().reason == "connection lost"; }));
    EXPECT_EQ(controls().picture().link, StationPicture::Link::Offline);
    EXPECT_FALSE(view.info.live);
    EXPECT_EQ(view.strip.size(), QSize(400, 60));
}

// ---- with a simulated Stream Deck + and Neo ----------------------------------------------------------------------

namespace {
constexpr uint16_t PLUS = 0x0084; // 2 x 4 keys, 4 dials, an 800 x 100 strip
constexpr uint16_t NEO = 0x009A;  // 2 x 4 keys, a 248 x 58 info bar, two touch sensors with lights
} // namespace

// The + deck's strip shows the station and follows its changes only; its dial and strip reports act as the
// on-screen ones do: a turn sends once it rests, a tap wakes a dimmed deck.
TEST_F(DeckControlsTest, StreamDeckPlusStripAndDials) {
    SimulatedDeck& deck = sim.add_deck(PLUS, "A00PLUS0001");
    cm->set("deck", "dim_after_minutes", 1);
    view.strip_size = QSize();
    start();
    serve(1, 1);
    ASSERT_TRUE(wait_until([&] { return view.deck_connected && !deck.screen_image().isNull(); }));
    EXPECT_EQ(deck.screen_image().size(), QSize(800, 100));
    ASSERT_TRUE(wait_until([&] { return !controller->deck_manager()->writes_pending(); }));
    const int shown = deck.screen_images_shown();

    // Unchanged news draw nothing; a change draws the strip once.
    server.send_message(state(1, 1));
    server.send_message(server_info());
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Received Server message") >= 2; }));
    ASSERT_TRUE(wait_until([&] { return !controller->deck_manager()->writes_pending(); }));
    EXPECT_EQ(deck.screen_images_shown(), shown);
    server.send_message(state(2, 1));
    ASSERT_TRUE(wait_until([&] { return deck.screen_images_shown() == shown + 1; }));

    // Three clicks of the first dial in one report, then a rest: one command for Loop.
    deck.turn_dial(0, 3);
    ASSERT_TRUE(wait_until([&] { return controls().candidate() == std::optional<int>(4); }));
    ASSERT_TRUE(wait_until([&] { return deck.screen_images_shown() == shown + 2; })) << "the candidate is shown";
    advance(DeckControls::DIAL_REST);
    ASSERT_TRUE(exactly_commands(1));
    EXPECT_EQ(rx_of(commands()[0]), 4);

    // Pressing the first dial: RX back to TX (Yagi).
    deck.press_dial(0);
    deck.release_dial(0);
    ASSERT_TRUE(exactly_commands(2));
    EXPECT_EQ(rx_of(commands()[1]), 2);

    // Dimmed after a minute; a tap on the strip wakes it and does nothing else.
    advance(60s);
    ASSERT_TRUE(controls().dimmed());
    ASSERT_TRUE(wait_until([&] { return deck.brightness() == DeckControls::DIM_BRIGHTNESS; }));
    deck.tap_strip(QPoint(412, 57));
    ASSERT_TRUE(wait_until([&] { return !controls().dimmed() && deck.brightness() == 70; }));
    EXPECT_TRUE(exactly_commands(2));

    // Replugged: the strip is drawn in full again.
    deck.unplug();
    ASSERT_TRUE(wait_until([&] { return !view.deck_connected; }, 5s));
    deck.replug();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected && !deck.screen_image().isNull(); }, 5s));
}

// The Neo's sensor lights follow the link (green, red, off while dimmed); its info bar shows the lock mark; its
// right sensor held for a second locks, and a locked deck's key press shows LOCKED and sends nothing.
TEST_F(DeckControlsTest, StreamDeckNeoSensorsAndLights) {
    SimulatedDeck& deck = sim.add_deck(NEO, "A00NEO00001");
    cm->set("deck", "dim_after_minutes", 1);
    view.strip_size = QSize();
    start();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    ASSERT_TRUE(wait_until([&] { return deck.sensor_color(0) == QColor(255, 0, 0); })) << "red before it answers";
    serve();
    ASSERT_TRUE(wait_until(
        [&] { return deck.sensor_color(0) == QColor(0, 255, 0) && deck.sensor_color(1) == QColor(0, 255, 0); }));
    ASSERT_TRUE(wait_until([&] { return deck.screen_image().size() == QSize(248, 58); }));

    advance(60s);
    ASSERT_TRUE(wait_until([&] { return deck.sensor_color(0) == QColor(0, 0, 0); })) << "off while dimmed";
    deck.set_sensor(0, true); // wakes only
    deck.set_sensor(0, false);
    ASSERT_TRUE(wait_until([&] { return deck.sensor_color(0) == QColor(0, 255, 0); }));

    const QImage unlocked = deck.screen_image();
    deck.set_sensor(1, true);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Right sensor touched"); }));
    advance(DeckControls::SENSOR_HOLD);
    EXPECT_TRUE(controls().locked());
    deck.set_sensor(1, false);
    ASSERT_TRUE(wait_until([&] {
        return !controller->deck_manager()->writes_pending() && deck.screen_image() != unlocked;
    })) << "the info bar shows the lock";
    deck.press(1);
    deck.release(1);
    ASSERT_TRUE(wait_until([&] { return view.message == DeckControls::LOCKED_TEXT; }));
    EXPECT_TRUE(exactly_commands(0));

    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return deck.sensor_color(1) == QColor(255, 0, 0); })) << "red offline";
}
