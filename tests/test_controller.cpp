// The controller against a fake view, a loopback TELQUA server and servers that never answer: the window's
// thread never waits for the network, the reconnection keeps its cadence, a new server address is used at once,
// the keys and the info bar never pretend to be live, and a flood of messages stays bounded.
#include "core/controller/application_controller.h"

#include "core/controller/server_session.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "core/zorva_client.h"
#include "support/emulation.h"
#include "support/fake_view.h"
#include "support/gui_application.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/test_switch.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

using keyvane::ApplicationController;
using keyvane::ConfigManager;
using keyvane::test::FakeView;
using keyvane::test::LogCapture;
using keyvane::test::NeverAcceptingServer;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimulatedDeck;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using namespace keyvane::test::switch_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using keyvane::test::ensure_gui_application;

namespace {

// The longest time between two ticks of a 10 ms timer on the GUI thread while `run` waits for events.
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max(longest_, clock_.restart()); });
        clock_.start();
        timer_.start();
    }
    qint64 longest_ms() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

constexpr uint16_t MK2 = 0x0080; // 3 x 5, 72 px keys
constexpr uint16_t XL = 0x006C;  // 4 x 8, 96 px keys

class ControllerCoreTest : public ::testing::Test {
protected:
    LogCapture logs;
    ScopedSimulatedDecks sim;
    TempDir dir;
    fs::path cfg_dir = dir / "cfg";
    std::unique_ptr<ConfigManager> cm;
    FakeView view;
    std::unique_ptr<ApplicationController> controller;

    void SetUp() override {
        ensure_gui_application();
        fs::create_directories(cfg_dir);
        cm = std::make_unique<ConfigManager>(cfg_dir);
        cm->load();
        cm->set("app", "first_launch", false);
        cm->set("app", "preserve_rx_only", false);
        cm->set("app", "preserve_split_rx", false);
        cm->set("zorva", "host", "127.0.0.1");
        cm->set("zorva", "port", 1); // every test sets its own server
        cm->save();
    }

    void TearDown() override {
        if (controller)
            controller->stop();
        controller.reset();
        EXPECT_EQ(view.controller, nullptr) << "the controller unsets itself in the view";
    }

    void start(int port) {
        cm->set("zorva", "port", port);
        controller = std::make_unique<ApplicationController>(*cm, view);
        controller->start();
    }

    // Answers the Hello of connection `connection` with the switch and its state (antenna 1 on TX and RX).
    void serve(TelquaTestServer& server, int connection = 1) {
        ASSERT_TRUE(server.wait_for_client(connection));
        ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); }));
        ASSERT_EQ(server.messages().front()["Message"], "Hello");
        server.send_message(server_info());
        server.send_message(configuration());
        server.send_message(state(1, 1));
        ASSERT_TRUE(
            wait_until([&] { return view.keys.count(0) && view.info.tx_names == std::vector<std::string>{"Dipole"}; }));
    }

    qint64 timed_stop() {
        QElapsedTimer clock;
        clock.start();
        controller->stop();
        return clock.elapsed();
    }
};

// "3 commands could not be sent", as the window words it.
QString not_sent_words(int count) {
    return QStringLiteral("%1 %2 could not be sent").arg(count).arg(count == 1 ? "command" : "commands");
}

// Mean brightness of a picture, 0..255.
double brightness(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int i = 0; i < rgb.width() * 3; ++i)
            sum += rgb.constScanLine(y)[i];
    return sum / (rgb.width() * rgb.height() * 3.0);
}

} // namespace

// A server that never answers: the window keeps running, attempts start every 5 s and never two at once, the
// notice says why in plain words, and stop is quick although an attempt is in progress.
TEST_F(ControllerCoreTest, UnansweringServerNeverStallsTheWindow) {
    NeverAcceptingServer port;
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    start(port.port());
    const qint64 start_took = clock.elapsed();
    EXPECT_LT(start_took, keyvane::test::under_emulator() ? 3000 : 500)
        << "the first attempt does not delay the window";
    ASSERT_TRUE(view.notice.has_value());
    EXPECT_TRUE(view.notice->contains("Connecting")) << view.notice->toStdString();
    EXPECT_EQ(view.grid, (keyvane::GridSize{3, 5})) << "the keys are there from the start, not an empty window";

    const std::string address = "127.0.0.1:" + std::to_string(port.port());
    ASSERT_TRUE(wait_until([&] { return logs.contains("Attempting to reconnect to ZORVA..."); }, 8s));
    const qint64 retry_at = clock.elapsed();
    EXPECT_GE(retry_at, 4500) << "the retry waits 5 s from the start of the first attempt";
    ASSERT_TRUE(view.notice.has_value());
    EXPECT_TRUE(view.notice->contains(QString::fromStdString("no answer from " + address)))
        << view.notice->toStdString();
    EXPECT_TRUE(view.notice->contains("nothing is known of the switch yet")) << view.notice->toStdString();
    EXPECT_FALSE(view.server_connected);
    EXPECT_EQ(logs.count_containing("zorva_client - INFO - Connecting to ZORVA server"), 2) << "one attempt at a time";
    // A blocking attempt would stall it for the whole 5 s time-out; emulated, everything is slower.
    EXPECT_LT(meter.longest_ms(), keyvane::test::under_emulator() ? 2000 : 300) << "the GUI thread never waited";

    // The second attempt is still waiting for an answer.
    EXPECT_LT(timed_stop(), 1000);
    EXPECT_TRUE(logs.has("INFO", "=== Application Stopped ==="));
}

// A server that takes the connection and never says a word: not shown as connected (the switch has not
// answered), the keys stay in the offline look, nothing waits, stop is quick. Its first word turns the light green.
TEST_F(ControllerCoreTest, SilentServerIsNotShownAsConnectedAndStopIsQuick) {
    TelquaTestServer server;
    StallMeter meter;
    start(server.port());
    ASSERT_TRUE(wait_until([&] { return server.messages().size() == 1; }));
    EXPECT_EQ(server.messages()[0]["Message"], "Hello");
    ASSERT_TRUE(wait_until([&] { return view.server_message == "Connecting... no answer yet"; }));
    EXPECT_FALSE(view.server_connected);
    ASSERT_TRUE(view.notice.has_value());
    EXPECT_TRUE(view.notice->contains("no answer yet")) << view.notice->toStdString();
    EXPECT_FALSE(view.info.live);
    EXPECT_FALSE(wait_until([&] { return view.server_connected; }, 1s)) << "silence is never green";

    server.send_message(server_info());
    ASSERT_TRUE(wait_until([&] { return view.server_connected; }));
    EXPECT_EQ(view.server_message, QString::fromStdString("Connected to 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_FALSE(view.notice.has_value());
    EXPECT_FALSE(view.info.live) << "nothing is known of the switch's layout yet";

    server.stop_reading();
    wait_until([] { return false; }, 300ms);
    EXPECT_LT(meter.longest_ms(), keyvane::test::under_emulator() ? 2000 : 300);
    EXPECT_LT(timed_stop(), 1000);
    server.resume_reading();
    EXPECT_TRUE(server.wait_for_connection_closed());
}

// New server settings are used at once: the old connection closes and the new address receives the Hello.
TEST_F(ControllerCoreTest, ServerSettingsChangeConnectsToTheNewAddress) {
    TelquaTestServer first;
    TelquaTestServer second;
    start(first.port());
    serve(first);

    cm->set("zorva", "port", second.port());
    cm->set("zorva", "station", 3);
    controller->apply_settings();
    ASSERT_TRUE(second.wait_for_client());
    ASSERT_TRUE(wait_until([&] { return !second.messages().empty(); }));
    const auto hello = second.messages().front();
    EXPECT_EQ(hello["Message"], "Hello");
    EXPECT_EQ(hello["Parameters"]["Radios"][0]["Station"], 3);
    EXPECT_EQ(hello["Parameters"]["Rows"], 3) << "the same grid";
    EXPECT_TRUE(first.wait_for_connection_closed());
    EXPECT_TRUE(view.has_message(
        QString::fromStdString("Connecting to the new server address 127.0.0.1:" + std::to_string(second.port()))));

    // The new switch's state is shown, and a click goes to it.
    serve(second);
    view.controller->virtual_key_gesture(1, keyvane::VirtualGesture::Click);
    ASSERT_TRUE(wait_until([&] { return second.messages().size() == 2; }));
    EXPECT_EQ(second.messages()[1]["Message"], "Antenna");
    EXPECT_EQ(first.messages().size(), 1u) << "nothing more went to the old address";

    // Unchanged settings leave the connection alone.
    controller->apply_settings();
    EXPECT_EQ(second.connection_count(), 1);
    EXPECT_TRUE(view.has_message("Settings saved"));
}

// After a loss every key is drawn in the offline look and the info bar is marked as last known; the
// reconnection brings the live look back.
TEST_F(ControllerCoreTest, KeysAndInfoBarNeverPretendToBeLive) {
    TelquaTestServer server;
    start(server.port());
    serve(server);
    const QImage live = view.keys.at(0);
    ASSERT_TRUE(view.info.live);
    EXPECT_EQ(view.descriptions.at(0), "Dipole long - antenna - TX and RX");
    EXPECT_EQ(view.click_modes.at(0), keyvane::KeyClickMode::Instant);
    EXPECT_EQ(view.click_modes.at(4), keyvane::KeyClickMode::WaitForDouble) << "the additive antenna waits";

    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return !view.info.live; }));
    EXPECT_EQ(view.info.tx_names, std::vector<std::string>{"Dipole"}) << "the last known values stay";
    ASSERT_TRUE(view.keys.count(0));
    const QImage offline = view.keys.at(0);
    EXPECT_NE(offline, live);
    EXPECT_LT(brightness(offline), brightness(live)) << "dimmed";
    EXPECT_TRUE(view.descriptions.at(0).contains("last known"));
    for (int key : {1, 2, 3, 4, 5})
        EXPECT_NE(view.keys.at(key), QImage()) << key;
    ASSERT_TRUE(view.notice.has_value());
    EXPECT_TRUE(view.notice->contains("was lost")) << view.notice->toStdString();

    ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2; }, 8s));
    serve(server, 2);
    ASSERT_TRUE(wait_until([&] { return view.info.live && view.keys.at(0) == live; }));
    EXPECT_FALSE(view.notice.has_value());
    EXPECT_FALSE(view.descriptions.at(0).contains("last known"));
}

// Messages that arrive faster than the GUI thread takes them: a newer Configuration replaces the queued one with
// the States before it, and queued States are merged beyond a bound, the newest value of each item winning.
TEST_F(ControllerCoreTest, FloodOfMessagesIsMergedWhileTheWindowIsBusy) {
    TelquaTestServer server;
    start(server.port());
    serve(server);
    const auto session = controller->session();

    // The GUI thread handles no events while the server floods.
    for (int i = 0; i < 3; ++i)
        server.send_message(configuration());
    for (int i = 0; i < 500; ++i)
        server.send_message(state(1 + i % 4, 1 + i % 4));
    server.send_message(state(2, 3));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    keyvane::SessionMail mail;
    while (std::chrono::steady_clock::now() < deadline) {
        mail = session->peek_mail();
        if (!mail.states.empty()) {
            const auto& last = mail.states.back()["Parameters"]["Antennas"];
            const bool done = std::any_of(last.begin(), last.end(),
                                          [](const auto& entry) { return entry["Antenna"] == 3 && entry["RX"] == 2; });
            if (done)
                break;
        }
        ASSERT_LE(mail.states.size(), keyvane::ServerSession::MAX_QUEUED_STATES + 1);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(mail.configuration.has_value()) << "the newest Configuration waits, once";
    EXPECT_LE(mail.states.size(), keyvane::ServerSession::MAX_QUEUED_STATES + 1);

    ASSERT_TRUE(wait_until([&] {
        return view.info.tx_names == std::vector<std::string>{"Yagi"} &&
               view.info.rx_names == std::vector<std::string>{"Vertical"};
    }));
    EXPECT_EQ(view.grids_built, 1) << "an unchanged grid is not rebuilt";
    EXPECT_LT(logs.count_containing("Received State update from ZORVA"), 200);
}

// A grid change while a connection is up replaces the session as a whole: a new Hello with the new grid, and
// nothing from the old session reaches the window any more.
TEST_F(ControllerCoreTest, VirtualModelChangeReplacesTheSession) {
    TelquaTestServer server;
    start(server.port());
    serve(server);
    const auto old_session = controller->session();
    view.virtual_model = {2, 3};
    cm->set("deck", "virtual_deck_model", "mini");
    controller->apply_settings();
    ASSERT_NE(controller->session(), old_session);
    ASSERT_TRUE(server.wait_for_client(2));
    ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); }));
    EXPECT_EQ(server.messages().front()["Parameters"]["Rows"], 2);
    EXPECT_EQ(view.grid, (keyvane::GridSize{2, 3}));
    EXPECT_TRUE(view.has_message("Virtual deck layout updated"));
    serve(server, 2);
    // Antenna 7 and the stack lie outside a 2 x 3 grid: said once, not per message.
    server.send_message(configuration());
    server.send_message(state(1, 1));
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Received Configuration from ZORVA") >= 3; }));
    EXPECT_EQ(logs.count_containing("item(s) of the switch do not fit the 2x3 grid"), 1);
}

// Every key of a deck shows something the program drew: a deck comes up (and back from a reset) with its own logo,
// which must not survive on keys that have no item.
bool every_key_drawn(const SimulatedDeck& deck) {
    for (int k = 0; k < deck.key_count(); ++k)
        if (deck.key_image(k).isNull())
            return false;
    return true;
}

TEST_F(ControllerCoreTest, EveryKeyIsSetAfterEveryConnectionOfTheDeck) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    TelquaTestServer server;
    start(server.port());
    serve(server);
    ASSERT_TRUE(wait_until([&] { return every_key_drawn(deck); }));

    deck.unplug();
    ASSERT_TRUE(wait_until([&] { return !view.deck_connected; }, 5s));
    deck.replug();
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }, 5s));
    ASSERT_TRUE(wait_until([&] { return every_key_drawn(deck); })) << "items and blank keys alike";
    EXPECT_EQ(server.connection_count(), 1) << "the same layout keeps the connection";
}

// An XL while the virtual model is 3 x 5: when it goes, model, Hello and window go back to 3 x 5 and every item of
// the switch is reachable again.
TEST_F(ControllerCoreTest, DeckOfAnotherLayoutAndBack) {
    SimulatedDeck& xl = sim.add_deck(XL, "CL15K2B05678");
    TelquaTestServer server;
    start(server.port());
    ASSERT_TRUE(server.wait_for_client());
    ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); }));
    EXPECT_EQ(server.messages().front()["Parameters"]["Columns"], 8);
    serve(server);
    EXPECT_EQ(view.grid, (keyvane::GridSize{4, 8}));

    xl.unplug();
    ASSERT_TRUE(wait_until([&] { return server.connection_count() >= 2; }, 8s));
    ASSERT_TRUE(wait_until([&] { return !server.messages().empty(); }));
    EXPECT_EQ(server.messages().front()["Parameters"]["Rows"], 3);
    EXPECT_EQ(server.messages().front()["Parameters"]["Columns"], 5);
    EXPECT_EQ(view.grid, (keyvane::GridSize{3, 5}));
    EXPECT_EQ(controller->state_grid_size(), std::make_optional(keyvane::GridSize{3, 5}));
    serve(server, 2);
    // The function below the first antenna is key 5 on 3 x 5, and it works.
    ASSERT_TRUE(view.keys.count(5));
    view.controller->virtual_key_gesture(5, keyvane::VirtualGesture::Click);
    ASSERT_TRUE(wait_until([&] { return server.messages().size() == 2; }));
    EXPECT_EQ(server.messages()[1]["Message"], "Function");
    EXPECT_FALSE(logs.contains("Invalid key_index"));
}

// Settings: the brightness reaches a deck whatever its layout, and a selected deck that is missing says so.
TEST_F(ControllerCoreTest, SettingsReachTheDeckAndSayWhatHappened) {
    SimulatedDeck& xl = sim.add_deck(XL, "CL15K2B05678");
    TelquaTestServer server;
    start(server.port());
    serve(server);
    cm->set("deck", "brightness", 33);
    controller->apply_settings();
    EXPECT_TRUE(wait_until([&] { return xl.brightness() == 33; }));

    cm->set("deck", "selected_serial", "NOTATTACHED1");
    controller->apply_settings();
    // The deck is looked for in the background; the message comes with its answer.
    EXPECT_TRUE(wait_until([&] { return view.message.contains("Failed to connect to selected deck"); }))
        << view.message.toStdString();
    EXPECT_FALSE(view.deck_connected);
    EXPECT_TRUE(wait_until([&] { return xl.open_handles() == 0; }));
}

// A theme whose file loads but one of whose styles cannot be drawn is reported as such, not as "loaded", at the
// start and when chosen in the settings; a theme that does not load at all falls back to the default theme.
TEST_F(ControllerCoreTest, ThemeWithErrorsIsReportedAtStartAndWhenChosen) {
    fs::create_directories(cfg_dir / "themes");
    auto theme = keyvane::ThemeManager::default_theme();
    theme["styles"][0]["background"]["colors"] = nlohmann::ordered_json::array({"#2ac100"}); // one colour
    keyvane::test::write_file(cfg_dir / "themes" / "faulty.json", theme.dump(2));
    cm->set("app", "theme_name", "faulty");
    TelquaTestServer server;
    start(server.port());
    EXPECT_TRUE(view.has_message("Theme 'faulty' has errors, keys use the fallback look"));
    EXPECT_TRUE(logs.contains("Theme 'faulty' has styles that cannot be drawn (antenna TX=2 RX=2)"));
    EXPECT_EQ(controller->theme_manager()->theme_name, "faulty") << "the styles that work are kept";

    cm->set("app", "theme_name", "dark");
    controller->apply_settings();
    EXPECT_TRUE(view.has_message("Theme 'dark' loaded"));
    cm->set("app", "theme_name", "faulty");
    view.messages.clear();
    controller->apply_settings();
    EXPECT_TRUE(view.has_message("Theme 'faulty' has errors, keys use the fallback look"));
    EXPECT_FALSE(view.has_message("Theme 'faulty' loaded"));
}

// A deck that re-enumerates (USB reset, resume from suspend) is a replug: lost, found again at its new path within
// the monitor period, every key drawn, no stale handle left open.
TEST_F(ControllerCoreTest, ReenumeratedDeckIsTakenBackAndDrawnInFull) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    TelquaTestServer server;
    start(server.port());
    serve(server);
    ASSERT_TRUE(wait_until([&] { return every_key_drawn(deck); }));
    const int drawn = deck.images_shown();
    deck.reenumerate();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Stream Deck became unresponsive"); }, 8s));
    ASSERT_TRUE(wait_until([&] { return view.deck_connected && deck.images_shown() >= drawn + 15; }, 8s));
    EXPECT_TRUE(wait_until([&] { return every_key_drawn(deck); }));
    EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 1; })) << "the stale handle is closed";
    EXPECT_EQ(server.connection_count(), 1);
}

// A deck that is there but cannot be opened (no permission, another program holds it) does not hide the next one,
// and the window says why in plain words once, not at every look of the deck monitor.
TEST_F(ControllerCoreTest, DeckThatCannotBeOpenedIsExplainedOnceAndPassedOver) {
    SimulatedDeck& locked = sim.add_deck(MK2, "AL12K1A00001");
    locked.set_open_failure(keyvane::streamdeck::HidError::Kind::PermissionDenied);
    TelquaTestServer server;
    start(server.port());
    EXPECT_FALSE(view.deck_connected);
    auto said = [&] {
        return std::count_if(view.messages.begin(), view.messages.end(),
                             [](const QString& m) { return m.contains("60-keyvane-streamdeck.rules"); });
    };
    EXPECT_EQ(said(), 1);
    // Two more looks of the monitor: the same problem is not said again.
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Checking for Stream Deck...") >= 2; }, 8s));
    EXPECT_EQ(said(), 1);

    // A second deck that opens is taken, the locked one notwithstanding.
    SimulatedDeck& usable = sim.add_deck(MK2, "AL12K1A00002");
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }, 5s));
    EXPECT_GT(usable.open_handles(), 0);
}

// Items that a grid cannot show are said in the window, by name, for as long as they are missing: a smaller grid
// names more of them, a switch whose items all fit takes the word back.
TEST_F(ControllerCoreTest, ItemsNotOnTheDeckAreNamedInTheWindowWhileTheyAreMissing) {
    TelquaTestServer server;
    start(server.port());
    serve(server);
    EXPECT_EQ(view.unplaced, QStringList{"Far"}) << "antenna 7 sits where no deck has a key";

    view.virtual_model = {2, 3};
    cm->set("deck", "virtual_deck_model", "mini");
    controller->apply_settings();
    serve(server, 2);
    ASSERT_TRUE(wait_until([&] { return view.unplaced.size() == 3; }));
    EXPECT_EQ(view.unplaced, (QStringList{"Loop", "Stack", "Far"}));

    auto fitting = configuration();
    auto& antennas = fitting["Parameters"]["Antennas"];
    antennas.erase(antennas.end() - 1); // antenna 7
    for (auto& antenna : antennas)
        antenna["Column"] = std::min(antenna["Column"].get<int>(), 2);
    server.send_message(fitting);
    ASSERT_TRUE(wait_until([&] { return view.unplaced.isEmpty(); }));
}

// A theme may colour the window around the keys; the next theme without such an entry gives the desktop's back.
TEST_F(ControllerCoreTest, TheDarkThemeDarkensTheWindowAndOtherThemesGiveItBack) {
    cm->set("app", "theme_name", "dark");
    TelquaTestServer server;
    start(server.port());
    ASSERT_TRUE(view.window_colors);
    EXPECT_EQ(view.window_colors->background, QColor("#0b0f14"));
    EXPECT_EQ(view.window_colors->text, QColor("#e5e9f0"));
    cm->set("app", "theme_name", "default");
    controller->apply_settings();
    EXPECT_FALSE(view.window_colors);
}

// After a reconnection the keys keep the offline look until the new connection has brought the switch's layout
// and a State after it; the light turns green at the switch's first word, not at the connection.
TEST_F(ControllerCoreTest, KeysStayOfflineAfterAReconnectionUntilConfigurationAndStateArrive) {
    TelquaTestServer server;
    start(server.port());
    serve(server);
    const QImage live = view.keys.at(0);
    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return !view.info.live; }));
    const QImage offline = view.keys.at(0);
    ASSERT_NE(offline, live);

    ASSERT_TRUE(server.wait_for_client(2, 10s));
    ASSERT_TRUE(server.wait_for_messages(1)); // the Hello of the new connection
    ASSERT_TRUE(wait_until([&] { return view.server_message == "Connecting... no answer yet"; }));
    EXPECT_FALSE(view.server_connected);
    ASSERT_TRUE(view.notice.has_value());
    EXPECT_TRUE(view.notice->contains("no answer yet")) << view.notice->toStdString();

    // Each step is a message; the keys are looked at once the window has handled it.
    struct Step {
        const char* name;
        TelquaTestServer::json message;
        std::string handled; // the log line that says the window handled it
        bool live;
    };
    const std::vector<Step> steps = {
        {"Server", server_info(), "✓ ZORVA server answered", false},
        {"Configuration", configuration(), "Received Configuration from ZORVA", false},
        {"State", state(1, 1), "Received State update from ZORVA", true},
    };
    for (const auto& step : steps) {
        const int before = logs.count_containing(step.handled);
        server.send_message(step.message);
        ASSERT_TRUE(wait_until([&] { return logs.count_containing(step.handled) > before; })) << step.name;
        EXPECT_TRUE(view.server_connected) << step.name;
        EXPECT_EQ(view.info.live, step.live) << step.name;
        ASSERT_TRUE(view.keys.count(0)) << step.name;
        if (step.live)
            EXPECT_EQ(view.keys.at(0), live) << step.name;
        else
            EXPECT_LT(brightness(view.keys.at(0)), brightness(live)) << step.name << ": dimmed";
        EXPECT_EQ(view.descriptions.at(0).contains("last known"), !step.live) << step.name;
    }
    EXPECT_EQ(view.server_message, QString::fromStdString("Reconnected to 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_FALSE(view.notice.has_value());
}

// A switch that stops reading: the link is given up within seconds (not at the system's 25 s), what could not be
// written is counted and shown, never dropped in silence, and the next connection works.
TEST_F(ControllerCoreTest, ASwitchThatStopsReadingIsGivenUpAndWhatWasNotSentIsShown) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    TelquaTestServer server("127.0.0.1", 4096); // a small buffer, filled soon
    start(server.port());
    serve(server);
    ASSERT_TRUE(wait_until([&] { return view.deck_connected; }));
    server.stop_reading();

    // Presses on the deck (its reading thread sends) and clicks on the screen (the command thread sends) at once.
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> lost{false};
    std::thread presser([&] {
        for (int i = 0; i < 2000 && !lost; ++i) {
            deck.press(1);
            deck.release(1);
        }
    });
    const bool given_up = wait_until(
        [&] {
            view.controller->virtual_key_gesture(2, keyvane::VirtualGesture::Click);
            return logs.contains("ZORVA connection lost");
        },
        30s);
    const qint64 took = clock.elapsed();
    lost = true;
    presser.join();
    ASSERT_TRUE(given_up);
    EXPECT_LT(took, 15000) << "given up within seconds, not after the system's time-out";

    const QRegularExpression said("^(\\d+) commands? could not be sent: the switch is not reading$");
    int count = 0;
    for (const auto& m : view.messages)
        if (const auto match = said.match(m); match.hasMatch())
            count = std::max(count, match.captured(1).toInt());
    EXPECT_GE(count, 2) << "the write that ran into its time-out and those that found it blocked";
    ASSERT_TRUE(view.notice.has_value());
    EXPECT_TRUE(view.notice->contains("stopped reading")) << view.notice->toStdString();
    EXPECT_TRUE(view.notice->contains(not_sent_words(count))) << view.notice->toStdString();
    EXPECT_TRUE(logs.contains("The switch is not reading: "));
    EXPECT_FALSE(view.info.live);

    // Reconnected, and the new connection carries commands.
    ASSERT_TRUE(server.wait_for_client(2, 10s));
    serve(server, 2);
    ASSERT_TRUE(wait_until([&] { return view.server_connected && view.info.live; }));
    view.controller->virtual_key_gesture(2, keyvane::VirtualGesture::Click);
    ASSERT_TRUE(server.wait_for_messages(2));
    EXPECT_EQ(server.messages()[1]["Message"], "Antenna");
}
