// The whole program in one process: the real main window (offscreen), the real controller, the loopback TELQUA
// server and simulated Stream Decks. Every expectation is what the user or the server would see: messages on the
// wire, pictures on the keys, status lights and log lines.
#include "core/controller/application_controller.h"

#include "core/button_handler.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "core/zorva_client.h"
#include "gui/deck_button.h"
#include "gui/deck_widget.h"
#include "gui/info_bar.h"
#include "gui/main_window.h"
#include "gui/settings_dialog.h"
#include "gui/window_view.h"
#include "support/gui_test.h"
#include "support/log_capture.h"
#include "support/process_counts.h"
#include "support/simulated_streamdeck.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/test_switch.h"
#include "support/wait.h"
#include "utils/image_renderer.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

using keyvane::ApplicationController;
using keyvane::ConfigManager;
using keyvane::DeckButton;
using keyvane::ImageRenderer;
using keyvane::MainWindow;
using keyvane::ThemeManager;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimulatedDeck;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t MK2 = 0x0080;  // 3 x 5, 72 px keys
constexpr uint16_t MINI = 0x0063; // 2 x 3, 80 px keys
constexpr uint16_t XL = 0x006C;   // 4 x 8, 96 px keys

// The switch of every test: tests/support/test_switch.h.
using namespace keyvane::test::switch_fixture;

// The first entry of an Antenna message as (antenna, TX, RX); a pair message has two entries.
json entries(const json& message) { return message["Parameters"]["Antennas"]; }
json single(int antenna, int tx, int rx) { return json::array({{{"Antenna", antenna}, {"TX", tx}, {"RX", rx}}}); }
json pair(int tx, int rx) { return json::array({{{"TX", 1}, {"Antenna", tx}}, {{"RX", 1}, {"Antenna", rx}}}); }

// Mean difference per channel of two pictures of the same size (JPEG keys are never exact).
double difference(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return 255.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 3; ++i)
            sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (x.width() * x.height() * 3.0);
}

bool is_black(const QImage& image) {
    if (image.isNull())
        return false;
    const QImage x = image.convertToFormat(QImage::Format_RGB888);
    for (int row = 0; row < x.height(); ++row)
        for (int i = 0; i < x.width() * 3; ++i)
            if (x.constScanLine(row)[i] > 24)
                return false;
    return true;
}

using keyvane::test::thread_count;

class ControllerTest : public ::testing::Test {
protected:
    keyvane::test::QtAppGuard app;
    LogCapture logs;
    TempDir dir;
    fs::path cfg_dir = dir / "cfg";
    ScopedSimulatedDecks sim;
    TelquaTestServer server;
    std::unique_ptr<ConfigManager> cm;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<keyvane::WindowView> view;
    std::unique_ptr<ApplicationController> controller;
    bool stopped = false;

    void SetUp() override {
        fs::create_directories(cfg_dir);
        cm = std::make_unique<ConfigManager>(cfg_dir);
        cm->load();
        cm->set("app", "first_launch", false);
        cm->set("app", "preserve_rx_only", false);
        cm->set("app", "preserve_split_rx", false);
        cm->set("zorva", "host", "127.0.0.1");
        cm->set("zorva", "port", server.port());
        cm->save();
        window = std::make_unique<MainWindow>(*cm);
        window->show();
        view = std::make_unique<keyvane::WindowView>(*window);
    }

    void TearDown() override {
        if (controller && !stopped)
            controller->stop();
        controller.reset();
        EXPECT_EQ(window->app_controller(), nullptr) << "the controller unsets itself in the window";
        window.reset();
    }

    void start() {
        controller = std::make_unique<ApplicationController>(*cm, *view);
        controller->start();
    }

    void stop() {
        controller->stop();
        stopped = true;
    }

    // Messages on the server's current connection; waited for while the GUI thread runs its events.
    std::vector<json> wire() const { return server.messages(); }
    bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return wait_until([&] { return server.messages().size() >= n; }, timeout);
    }
    json hello() const {
        auto messages = server.messages();
        return messages.empty() ? json() : messages.front();
    }

    // Answers the Hello of connection `connection` with the switch and its state (antenna 1 on TX and RX).
    void serve(int connection = 1) {
        ASSERT_TRUE(server.wait_for_client(connection));
        ASSERT_TRUE(wait_messages(1));
        ASSERT_EQ(hello()["Message"], "Hello");
        const int drawn_before = logs.count_containing("InfoBar updated: TX=Dipole");
        const int states_before = logs.count_containing("Received State update from ZORVA");
        server.send_message(server_info());
        server.send_message(configuration());
        server.send_message(state(1, 1));
        // The State taken in, not only an info line: the Server message alone can redraw the info bar when the
        // model is known from an earlier connection, and the keys work only once this connection's State is in.
        ASSERT_TRUE(wait_until([&] {
            return virtual_drawn(0) && logs.count_containing("InfoBar updated: TX=Dipole") > drawn_before &&
                   logs.count_containing("Received State update from ZORVA") > states_before;
        }));
    }

    keyvane::DeckWidget* deck_widget() const { return window->deck_widget(); }
    DeckButton* key(int index) const { return deck_widget()->button(index); }
    bool virtual_drawn(int index) const { return key(index) && !key(index)->icon().isNull(); }
    qint64 virtual_picture(int index) const { return key(index) ? key(index)->icon().cacheKey() : 0; }
    QString deck_light() const { return window->deck_status_label()->text(); }
    QString server_light() const { return window->server_status_label()->text(); }
    QString status() const { return window->statusBar()->currentMessage(); }

    // The keys the switch occupies on a deck of `columns` columns, and `rows` rows.
    static std::vector<int> mapped_keys(int rows, int columns) {
        std::vector<int> keys;
        for (const auto& item : ITEMS)
            if (item.row < rows && item.column < columns)
                keys.push_back(item.row * columns + item.column);
        return keys;
    }

    // Every mapped key shows a picture on the physical deck.
    static bool physical_drawn(const SimulatedDeck& deck) {
        for (int k : mapped_keys(deck.rows(), deck.columns())) {
            const QImage shown = deck.key_image(k);
            if (shown.isNull() || is_black(shown))
                return false;
        }
        return true;
    }

    // The picture an antenna should have, drawn by a renderer of the same size and theme as the controller's.
    QImage expected_antenna(const std::string& name, int tx, int rx) const {
        return controller->image_renderer()->render_antenna_button(name, tx, rx);
    }
};

} // namespace

TEST_F(ControllerTest, StartShowsTheServersSwitchOnBothDecksOnceTheGridIsBuilt) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();

    // The start-up steps in their order.
    std::vector<std::string> steps = {"=== Starting Application ===",
                                      "Connecting to Stream Deck...",
                                      "✓ Stream Deck connected: Stream Deck MK.2",
                                      "✓ Image renderer created: 72x72",
                                      "Creating State Manager...",
                                      "State Manager grid: 3x5 from physical Stream Deck",
                                      "Connecting to ZORVA server...",
                                      "Setting up GUI connections...",
                                      "✓ Button Handler created",
                                      "✓ Physical deck buttons connected to Button Handler",
                                      "✓ GUI connections established",
                                      "Starting Stream Deck monitor (3000ms interval)",
                                      "=== Application Started ==="};
    EXPECT_EQ(logs.count_containing("Creating deck grid: 3x5"), 1) << "the keys are there from the start";
    const auto lines = logs.lines();
    std::size_t at = 0;
    for (const auto& line : lines)
        if (at < steps.size() && line == "application_controller - INFO - " + steps[at])
            ++at;
    EXPECT_EQ(at, steps.size()) << "missing or out of order: " << (at < steps.size() ? steps[at] : "");
    // The connection is made in the background, after the window is up; the light waits for the switch's answer.
    ASSERT_TRUE(wait_until(
        [&] { return logs.has("INFO", "✓ Connected to ZORVA: 127.0.0.1:" + std::to_string(server.port())); }));
    EXPECT_EQ(server_light(), QStringLiteral("\u25CF Disconnected (ZORVA)"));
    EXPECT_EQ(deck_light(), QStringLiteral("\u25CF Deck: Stream Deck MK.2"));
    EXPECT_EQ(deck.brightness(), 70);

    ASSERT_TRUE(server.wait_for_client());
    ASSERT_TRUE(wait_messages(1));
    EXPECT_EQ(hello()["Parameters"]["Rows"], 3);
    EXPECT_EQ(hello()["Parameters"]["Columns"], 5);

    logs.clear();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));
    EXPECT_EQ(server_light(), QStringLiteral("\u25CF Connected (ZORVA)"));

    // The grid is rebuilt before the first key is drawn, and nothing rebuilds it afterwards.
    const auto after = logs.lines();
    auto index_of = [&](const std::string& fragment) {
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i].find(fragment) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    };
    // The grid was built at the start; the server's Configuration for the same grid does not rebuild it.
    EXPECT_GE(index_of("Updating all displays..."), 0);
    EXPECT_EQ(logs.count_containing("Creating deck grid"), 0);

    // Both decks: each item on its key, with its own picture; every other key blank (black on the device).
    ASSERT_EQ(deck_widget()->get_button_count(), 15);
    const auto used = mapped_keys(3, 5);
    for (int k = 0; k < 15; ++k) {
        SCOPED_TRACE(k);
        const bool is_used = std::find(used.begin(), used.end(), k) != used.end();
        EXPECT_EQ(virtual_drawn(k), is_used);
        EXPECT_EQ(is_black(deck.key_image(k)), !is_used);
    }
    EXPECT_LT(difference(deck.key_image(0), expected_antenna("Dipole", 2, 2)), 8.0);
    EXPECT_LT(difference(deck.key_image(1), expected_antenna("Yagi", 1, 1)), 8.0);
    EXPECT_GT(difference(deck.key_image(0), deck.key_image(1)), 8.0) << "an active and an idle antenna differ";
    // The on-screen key shows the same picture, drawn at its own displayed size.
    const QSize shown_size = controller->virtual_renderer()->image_size();
    const QImage virtual_key = key(0)->icon().pixmap(shown_size).toImage();
    EXPECT_LT(difference(virtual_key, controller->virtual_renderer()->render_antenna_button("Dipole", 2, 2)), 1.0);

    const QString info = window->info_bar()->text();
    EXPECT_TRUE(info.contains("Dipole")) << info.toStdString();
    EXPECT_TRUE(info.contains("1.800 - 30.000")) << info.toStdString();
}

TEST_F(ControllerTest, VirtualClicksBecomeKeyEventsOfTheHandler) {
    start();
    serve();

    // A single click on an ordinary antenna: the exclusive command at once, without waiting for a second click
    // (which would only send it again).
    QElapsedTimer clock;
    clock.start();
    keyvane::test::mouse_click(key(1));
    ASSERT_TRUE(wait_messages(2));
    EXPECT_LT(clock.elapsed(), 250);
    EXPECT_EQ(entries(wire()[1]), single(2, 1, 1));

    // A double click on the additive antenna: the toggle of the first click, then the exclusive sequence.
    keyvane::test::mouse_click(key(4));
    keyvane::test::mouse_click(key(4));
    ASSERT_TRUE(wait_messages(6));
    EXPECT_EQ(entries(wire()[2]), single(6, 3, 3));
    EXPECT_EQ(entries(wire()[3]), single(6, 4, 4));
    EXPECT_EQ(entries(wire()[4]), single(6, 3, 3));
    EXPECT_EQ(entries(wire()[5]), single(6, 2, 2));

    // A right click on the function and on an empty key sends nothing; on an antenna, the RX-only pair.
    keyvane::test::mouse_click(key(5), Qt::RightButton);
    keyvane::test::mouse_click(key(9), Qt::RightButton);
    keyvane::test::mouse_click(key(3), Qt::RightButton);
    ASSERT_TRUE(wait_messages(7));
    EXPECT_EQ(entries(wire()[6]), pair(1, 4));

    // Held for the long-press time, an antenna key receives on that antenna only, as on the deck.
    keyvane::test::mouse_event(key(2), QEvent::MouseButtonPress, Qt::LeftButton);
    ASSERT_TRUE(wait_messages(8, 3s));
    EXPECT_EQ(entries(wire()[7]), pair(1, 3));
    keyvane::test::mouse_event(key(2), QEvent::MouseButtonRelease, Qt::LeftButton);

    EXPECT_FALSE(logs.contains("main_window - INFO - Deck button")) << "the window's provisional handlers are gone";
    EXPECT_FALSE(status().startsWith("Button "));
    wait_until([] { return false; }, 400ms);
    EXPECT_EQ(wire().size(), 8u) << "the release after a long press sends nothing";
}

TEST_F(ControllerTest, PhysicalKeysGoStraightToTheHandler) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();

    deck.press(1);
    deck.release(1);
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(2, 1, 1));

    // Held past the long-press time: the pair message while the key is still down, nothing at the release.
    QElapsedTimer clock;
    clock.start();
    deck.press(2);
    ASSERT_TRUE(wait_messages(3));
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_EQ(entries(wire()[2]), pair(1, 3));
    deck.release(2);
    deck.press(5); // the momentary function
    deck.release(5);
    ASSERT_TRUE(wait_messages(4));
    EXPECT_EQ(wire()[3]["Message"], "Function");
    EXPECT_EQ(wire()[3]["Parameters"]["Function"], 11);
    EXPECT_EQ(wire().size(), 4u);
}

TEST_F(ControllerTest, StateRedrawsExactlyTheChangedKeyOnBothDecks) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));

    // Whatever the first drawing still has on its way to the device is written before counting, and the window
    // has settled on its key size (a resize draws every on-screen key again).
    ASSERT_TRUE(controller->deck_manager()->wait_until_written());
    wait_until([] { return false; }, 200ms);
    ASSERT_TRUE(wait_until([&] { return controller->virtual_renderer()->width() == deck_widget()->key_size(); }));
    const int key_size = deck_widget()->key_size();
    std::map<int, qint64> before;
    for (int k = 0; k < 15; ++k)
        before[k] = virtual_picture(k);
    const int shown = deck.images_shown();
    const QString info = window->info_bar()->text();

    // Antenna 2 takes over receiving; antenna 1 stays on TX and RX and so is not a change.
    auto receiving = state(1, 1);
    receiving["Parameters"]["Antennas"][1]["RX"] = 2;
    server.send_message(receiving);
    ASSERT_TRUE(wait_until([&] { return deck.images_shown() == shown + 1 && virtual_picture(1) != before[1]; }))
        << "images " << deck.images_shown() - shown;
    for (int k = 0; k < 15 && deck_widget()->key_size() == key_size; ++k) {
        if (k != 1) {
            EXPECT_EQ(virtual_picture(k), before[k]) << k;
        }
    }
    EXPECT_LT(difference(deck.key_image(1), expected_antenna("Yagi", 1, 2)), 8.0);
    EXPECT_TRUE(window->info_bar()->text().contains("Yagi")) << "the new receiving antenna is named";
    EXPECT_NE(window->info_bar()->text(), info);

    // A function's change redraws its key only and leaves the info bar alone.
    const QString info_now = window->info_bar()->text();
    const qint64 function_before = virtual_picture(5);
    const int shown_now = deck.images_shown();
    auto function_active = receiving;
    function_active["Parameters"]["Functions"][0]["State"] = 2;
    server.send_message(function_active);
    ASSERT_TRUE(wait_until([&] { return virtual_picture(5) != function_before; }));
    ASSERT_TRUE(wait_until([&] { return deck.images_shown() == shown_now + 1; }));
    EXPECT_EQ(window->info_bar()->text(), info_now);
    EXPECT_TRUE(logs.has("DEBUG", "Function 11 state changed - updating display"));
}

TEST_F(ControllerTest, LostServerIsRetriedEveryFiveSecondsUntilItAnswers) {
    start();
    serve();

    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return logs.contains("ZORVA connection lost"); }));
    ASSERT_TRUE(wait_until([&] { return server_light() == QStringLiteral("\u25CF Disconnected (ZORVA)"); }));
    EXPECT_EQ(status(), QStringLiteral("Connection lost"));
    QElapsedTimer clock;
    clock.start();
    // The keys go on showing the last states meanwhile, in the offline look.
    EXPECT_TRUE(virtual_drawn(0));

    ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2; }, 9s));
    EXPECT_GE(clock.elapsed(), 4000);
    ASSERT_TRUE(wait_until([&] { return logs.contains("✓ Reconnected to ZORVA"); }));
    // Green once the switch answers on the new connection.
    EXPECT_EQ(server_light(), QStringLiteral("\u25CF Disconnected (ZORVA)"));
    ASSERT_TRUE(wait_messages(1));
    server.send_message(server_info());
    ASSERT_TRUE(wait_until([&] { return server_light() == QStringLiteral("\u25CF Connected (ZORVA)"); }));
    EXPECT_EQ(status(), QStringLiteral("Reconnected to 127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(logs.count("Starting reconnection timer (5000ms)"), 1);
    EXPECT_EQ(logs.count("Attempting to reconnect to ZORVA..."), 1);

    // The new connection's Configuration rebuilds the display, and the keys work again.
    logs.clear();
    serve(2);
    keyvane::test::mouse_click(key(2));
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(3, 1, 1));
}

// A loss that was still waiting in the queue when the grid change replaced the connection concerns a connection
// that is gone: the new one stays up and no reconnection starts.
TEST_F(ControllerTest, LossOfAReplacedConnectionIsOldNews) {
    start();
    serve();
    const auto old_client = controller->zorva_client();
    server.close_connection();
    // The receiver has seen the end and queued the loss; the GUI thread has not handled it yet. Waited for without
    // handling Qt events (wait_until would handle them, and with them a loss queued while it polls).
    const auto old_receiver = old_client->receiver_thread();
    ASSERT_TRUE(old_receiver && old_receiver->join(5s));
    cm->set("deck", "virtual_deck_model", "mini");
    controller->reconfigure_grid_for_virtual_deck();
    ASSERT_NE(controller->zorva_client(), old_client);
    ASSERT_TRUE(server.wait_for_client(2));
    serve(2);
    EXPECT_FALSE(logs.contains("ZORVA connection lost"));
    EXPECT_TRUE(controller->is_zorva_connected());
    EXPECT_FALSE(logs.contains("Starting reconnection timer"));
    EXPECT_EQ(server_light(), QStringLiteral("\u25CF Connected (ZORVA)"));
}

TEST_F(ControllerTest, UnreachableServerIsRetriedAndStopEndsTheRetries) {
    int dead_port = 0;
    {
        TelquaTestServer gone;
        dead_port = gone.port();
    }
    cm->set("zorva", "port", dead_port);
    start();
    const std::string address = "127.0.0.1:" + std::to_string(dead_port);
    ASSERT_TRUE(wait_until([&] { return logs.has("ERROR", "✗ Failed to connect to ZORVA: " + address); }));
    EXPECT_EQ(server_light(), QStringLiteral("\u25CF Disconnected (ZORVA)"));
    EXPECT_EQ(status().toStdString(), "Connection failed: " + address);

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Reconnection attempt failed, will retry"); }, 8s));
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_EQ(logs.count("Attempting to reconnect to ZORVA..."), 1);

    stop();
    EXPECT_FALSE(controller->deck_monitor_timer()->isActive());
    EXPECT_TRUE(logs.has("INFO", "=== Application Stopped ==="));
}

TEST_F(ControllerTest, UnpluggedDeckIsDroppedAndTakenBackWhenPluggedIn) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    cm->set("deck", "known_decks",
            json::array({{{"serial", "AL12K1A01234"}, {"type", "Stream Deck MK.2"}, {"rows", 3}, {"columns", 5}}}));
    cm->save();
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));
    const std::string saved = read_file(cfg_dir / "config.json");

    deck.unplug();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Stream Deck disconnected"); }, 5s));
    EXPECT_TRUE(logs.has("WARNING", "Stream Deck became unresponsive"));
    EXPECT_EQ(deck_light(), QStringLiteral("\u25CF No Deck"));
    EXPECT_EQ(status(), QStringLiteral("Stream Deck disconnected"));
    EXPECT_FALSE(controller->is_deck_connected());
    // The server connection is untouched and the virtual deck goes on working.
    EXPECT_EQ(server.connection_count(), 1);
    EXPECT_TRUE(controller->is_zorva_connected());
    keyvane::test::mouse_click(key(1));
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(2, 1, 1));

    deck.replug();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Stream Deck connected: Stream Deck MK.2 (3x5)"); }, 5s));
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));
    EXPECT_EQ(status(), QStringLiteral("Stream Deck connected: Stream Deck MK.2"));
    EXPECT_EQ(deck_light(), QStringLiteral("\u25CF Deck: Stream Deck MK.2"));
    EXPECT_EQ(server.connection_count(), 1) << "the same layout keeps the connection";
    EXPECT_EQ(read_file(cfg_dir / "config.json"), saved) << "a known deck is neither added nor saved again";

    deck.press(3);
    deck.release(3);
    ASSERT_TRUE(wait_messages(3));
    EXPECT_EQ(entries(wire()[2]), single(4, 1, 1));
}

TEST_F(ControllerTest, DeckUnpluggedWhileAKeyIsWrittenIsDroppedAtTheNextCheck) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));

    deck.unplug_during(keyvane::test::SimCall::Write);
    server.send_message(state(2, 2)); // antennas 1 and 2 change: two key writes, the first one fails
    ASSERT_TRUE(wait_until([&] { return logs.contains("InfoBar updated: TX=Yagi"); }));
    // The write fails on the deck's writing thread, some time after the State was drawn.
    EXPECT_TRUE(wait_until([&] { return logs.contains("Error setting key"); }));
    ASSERT_TRUE(wait_until([&] { return deck_light() == QStringLiteral("\u25CF No Deck"); }, 5s));
    EXPECT_TRUE(logs.has("WARNING", "Stream Deck disconnected"));

    // The virtual deck goes on working, with the new states.
    EXPECT_NE(virtual_picture(1), 0);
    keyvane::test::mouse_click(key(3));
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(4, 1, 1));
}

TEST_F(ControllerTest, DeckOfAnotherLayoutRebuildsModelConnectionAndHandler) {
    // Three decks seen before; the new one pushes the oldest out.
    json known = json::array();
    for (const char* serial : {"OLD1", "OLD2", "OLD3"})
        known.push_back({{"serial", serial}, {"type", "Stream Deck Original"}, {"rows", 3}, {"columns", 5}});
    cm->set("deck", "known_decks", known);
    start();
    serve();
    EXPECT_EQ(deck_light(), QStringLiteral("\u25CF No Deck"));
    EXPECT_TRUE(logs.has("WARNING", "✗ No Stream Deck found - continuing with GUI only"));
    EXPECT_EQ(controller->image_renderer()->image_size(), QSize(72, 72));

    SimulatedDeck& deck = sim.add_deck(XL, "CL15K2B05678");
    ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2; }, 5s));
    EXPECT_TRUE(logs.has("INFO", "Deck size changed from 3x5 to 4x8"));
    ASSERT_TRUE(wait_messages(1));
    EXPECT_EQ(hello()["Parameters"]["Rows"], 4);
    EXPECT_EQ(hello()["Parameters"]["Columns"], 8);
    EXPECT_EQ(controller->state_grid_size(), std::make_optional(keyvane::GridSize{4, 8}));
    EXPECT_EQ(controller->image_renderer()->image_size(), QSize(96, 96));

    // Nothing is drawn until the server's Configuration for the new grid arrives; then every key, at 96 px.
    serve(2);
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));
    EXPECT_EQ(deck_widget()->get_grid_size(), (keyvane::GridSize{4, 8}));
    EXPECT_EQ(deck.key_image(8).size(), QSize(96, 96));
    EXPECT_LT(difference(deck.key_image(1), expected_antenna("Yagi", 1, 1)), 8.0);

    deck.press(2);
    deck.release(2);
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(3, 1, 1));

    const json stored = ConfigManager(cfg_dir).load()["deck"]["known_decks"];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["serial"], "OLD2");
    EXPECT_EQ(stored[2], json({{"serial", "CL15K2B05678"}, {"type", "Stream Deck XL"}, {"rows", 4}, {"columns", 8}}));
}

TEST_F(ControllerTest, ThemeReloadRedrawsAndFallsBackToTheDefault) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));
    const QImage default_look = deck.key_image(0);
    const int shown = deck.images_shown();

    cm->set("app", "theme_name", "dark");
    controller->reload_theme();
    ASSERT_TRUE(wait_until([&] { return deck.images_shown() >= shown + 15; })) << "every key drawn again";
    EXPECT_GT(difference(deck.key_image(0), default_look), 3.0);
    EXPECT_EQ(status(), QStringLiteral("Theme 'dark' loaded"));
    EXPECT_TRUE(logs.has("INFO", "✓ All button displays refreshed"));

    cm->set("app", "theme_name", "no-such-theme");
    controller->reload_theme();
    EXPECT_TRUE(logs.has("ERROR", "Failed to load theme 'no-such-theme', falling back to default"));
    EXPECT_EQ(controller->theme_manager()->theme_name, "default");
    EXPECT_EQ(status(), QStringLiteral("Theme 'no-such-theme' has errors, keys use the fallback look"));
    ASSERT_TRUE(wait_until([&] { return difference(deck.key_image(0), default_look) < 3.0; }));
}

TEST_F(ControllerTest, ThemeReloadWithoutDeckRedrawsTheVirtualKeysAtOnce) {
    start();
    serve();
    const qint64 before = virtual_picture(0);
    cm->set("app", "theme_name", "dark");
    controller->reload_theme();
    EXPECT_NE(virtual_picture(0), before);
    EXPECT_EQ(status(), QStringLiteral("Theme 'dark' loaded"));

    // A deck of the same grid and key size: drawn with the theme loaded meanwhile.
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }, 5s));
    auto dark = std::make_shared<ThemeManager>(cfg_dir / "themes", "dark");
    ASSERT_TRUE(dark->load_theme());
    const ImageRenderer dark_renderer(QSize(72, 72), dark);
    EXPECT_LT(difference(deck.key_image(0), dark_renderer.render_antenna_button("Dipole", 2, 2)), 8.0);
    EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(ControllerTest, ThemeThatFailsAtStartFallsBackToTheDefaultTheme) {
    cm->set("app", "theme_name", "broken");
    fs::create_directories(cfg_dir / "themes");
    keyvane::test::write_file(cfg_dir / "themes" / "broken.json", "{ not json");
    start();
    EXPECT_TRUE(logs.has("ERROR", "Failed to load theme 'broken', falling back to default"));
    EXPECT_EQ(controller->theme_manager()->theme_name, "default");
    EXPECT_EQ(status(), QStringLiteral("Theme 'broken' has errors, keys use the fallback look"));
    serve();
    EXPECT_TRUE(virtual_drawn(0));
    const QSize size = controller->virtual_renderer()->image_size();
    const QImage shown = key(0)->icon().pixmap(size).toImage();
    auto default_theme = std::make_shared<ThemeManager>(cfg_dir / "themes", "default");
    ASSERT_TRUE(default_theme->load_theme());
    EXPECT_LT(difference(shown, ImageRenderer(size, default_theme).render_antenna_button("Dipole", 2, 2)), 1.0)
        << "the default theme's look";
}

TEST_F(ControllerTest, BrightnessAndDeckListReachTheDevice) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(deck); }));

    controller->apply_brightness(40);
    EXPECT_TRUE(wait_until([&] { return deck.brightness() == 40; }));
    EXPECT_TRUE(logs.has("INFO", "Applying brightness: 40%"));

    // Listing releases the deck for a moment: it goes dark, is listed, and is drawn again.
    const int resets = deck.reset_count();
    std::optional<std::vector<keyvane::DeckInfo>> listed;
    controller->refresh_deck_list([&](std::vector<keyvane::DeckInfo> found) { listed = std::move(found); });
    ASSERT_TRUE(wait_until([&] { return listed.has_value(); })) << "the list comes in the background";
    const auto decks = *listed;
    ASSERT_EQ(decks.size(), 1u);
    EXPECT_EQ(decks[0].serial, "AL12K1A01234");
    EXPECT_EQ(decks[0].type, "Stream Deck MK.2");
    EXPECT_GT(deck.reset_count(), resets);
    EXPECT_TRUE(logs.has("INFO", "✓ Deck reconnected after enumeration"));
    EXPECT_TRUE(wait_until([&] { return physical_drawn(deck); }));
    deck.press(1);
    deck.release(1);
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(2, 1, 1));

    // With a deck in use the virtual model is only saved for later.
    cm->set("deck", "virtual_deck_model", "mini");
    controller->reconfigure_grid_for_virtual_deck();
    EXPECT_EQ(status(), QStringLiteral("Virtual deck setting saved (will apply when no physical deck)"));
    EXPECT_EQ(controller->state_grid_size(), std::make_optional(keyvane::GridSize{3, 5}));
    EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(ControllerTest, VirtualModelChangeWithoutDeckAnnouncesTheNewGrid) {
    start();
    serve();
    controller->apply_brightness(50);
    EXPECT_TRUE(logs.has("DEBUG", "No deck connected, brightness will be applied on next connection"));

    cm->set("deck", "virtual_deck_model", "mini");
    controller->reconfigure_grid_for_virtual_deck();
    EXPECT_TRUE(logs.has("INFO", "Grid size changing from 3x5 to 2x3"));
    ASSERT_TRUE(server.wait_for_client(2));
    ASSERT_TRUE(wait_messages(1));
    EXPECT_EQ(hello()["Parameters"]["Rows"], 2);
    EXPECT_EQ(hello()["Parameters"]["Columns"], 3);
    EXPECT_EQ(deck_widget()->get_grid_size(), (keyvane::GridSize{2, 3}));
    for (int k = 0; k < 6; ++k)
        EXPECT_FALSE(virtual_drawn(k)) << "blank until the server's Configuration";

    serve(2);
    for (int k : mapped_keys(2, 3))
        EXPECT_TRUE(virtual_drawn(k)) << k;
    keyvane::test::mouse_click(key(3), Qt::RightButton); // the function: nothing
    keyvane::test::mouse_click(key(2), Qt::RightButton);
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), pair(1, 3));

    controller->reconfigure_grid_for_virtual_deck();
    EXPECT_TRUE(logs.has("DEBUG", "Virtual deck size unchanged (2x3)"));
    EXPECT_EQ(server.connection_count(), 2);
}

TEST_F(ControllerTest, SwitchingDecksInTheSettings) {
    SimulatedDeck& first = sim.add_deck(MK2, "AAAA00000001");
    SimulatedDeck& second = sim.add_deck(MK2, "BBBB00000002");
    cm->set("deck", "selected_serial", "AAAA00000001");
    start();
    serve();
    ASSERT_TRUE(wait_until([&] { return physical_drawn(first); }));
    EXPECT_TRUE(wait_until([&] { return second.open_handles() == 0; }));

    // Another deck of the same layout: the grid is rebuilt and drawn on it, and its keys work.
    cm->set("deck", "selected_serial", "BBBB00000002");
    controller->reload_deck_connection();
    EXPECT_TRUE(wait_until([&] { return physical_drawn(second); }));
    EXPECT_TRUE(wait_until([&] { return first.open_handles() == 0; }));
    EXPECT_GT(second.open_handles(), 0);
    EXPECT_EQ(server.connection_count(), 1) << "the same layout keeps the connection";
    second.press(1);
    second.release(1);
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(entries(wire()[1]), single(2, 1, 1));

    // A deck that is not attached: the message, and the virtual deck goes on alone.
    cm->set("deck", "selected_serial", "NOTATTACHED1");
    controller->reload_deck_connection();
    // The deck is looked for in the background.
    EXPECT_TRUE(wait_until([&] { return logs.has("WARNING", "Failed to connect to newly selected deck"); }));
    EXPECT_EQ(status(), QStringLiteral("Failed to connect to selected deck"));
    EXPECT_EQ(deck_light(), QStringLiteral("\u25CF No Deck"));
    EXPECT_TRUE(wait_until([&] { return second.open_handles() == 0; }));
    keyvane::test::mouse_click(key(2));
    ASSERT_TRUE(wait_messages(3));
    EXPECT_EQ(entries(wire()[2]), single(3, 1, 1));
}

TEST_F(ControllerTest, StopLeavesNoThreadRunning) {
    const int baseline = thread_count();
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    start();
    serve();
    EXPECT_GT(thread_count(), baseline);
    const auto receiver = controller->zorva_client()->receiver_thread();
    ASSERT_TRUE(receiver && receiver->is_alive());

    deck.press(2); // a long press in progress: its timer must not send after the stop
    ASSERT_TRUE(wait_until([&] { return logs.contains("Long-press timer started"); }));
    stop();
    EXPECT_TRUE(logs.has("INFO", "=== Application Stopped ==="));
    EXPECT_FALSE(receiver->is_alive());
    EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 0; }));
    EXPECT_TRUE(wait_until([&] { return thread_count() <= baseline; }));
    EXPECT_TRUE(server.wait_for_connection_closed());
    EXPECT_EQ(wire().size(), 1u) << "nothing but the Hello";
    deck.release(2);
}

// Replacing components while the other threads are busy: key events from the deck's thread, gesture timers and
// server messages keep arriving while the grid changes size back and forth and the controller finally goes.
TEST_F(ControllerTest, ReplacedComponentsAreNeverReachedOnceGone) {
    SimulatedDeck& big = sim.add_deck(MK2, "AL12K1A01234");
    SimulatedDeck& small = sim.add_deck(MINI, "MINI00000001");
    cm->set("deck", "selected_serial", "AL12K1A01234");
    start();
    serve();

    std::atomic<bool> running{true};
    std::thread presser([&] {
        std::mt19937 random(7);
        while (running) {
            for (SimulatedDeck* deck : {&big, &small}) {
                const int k = static_cast<int>(random() % 3);
                deck->press(k);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
                deck->release(k);
            }
        }
    });

    int connection = 1;
    for (int round = 0; round < 4; ++round) {
        const bool to_small = round % 2 == 0;
        cm->set("deck", "selected_serial", to_small ? "MINI00000001" : "AL12K1A01234");
        controller->reload_deck_connection();
        ++connection;
        // The deck is opened in the background; its answer replaces the session.
        ASSERT_TRUE(wait_until([&] { return server.connection_count() >= connection; }));
        ASSERT_TRUE(wait_messages(1));
        EXPECT_EQ(hello()["Parameters"]["Rows"], to_small ? 2 : 3);
        server.send_message(configuration());
        server.send_message(state(1, 1));
        ASSERT_TRUE(wait_until([&] { return physical_drawn(to_small ? small : big); }));
    }

    // The controller goes while the server talks and keys are pressed.
    std::thread talker([&] {
        for (int i = 0; running && i < 200; ++i)
            server.send_message(state(1 + i % 4, 1 + i % 4));
    });
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Received State update from ZORVA") >= 3; }));
    controller.reset();
    running = false;
    talker.join();
    presser.join();
    EXPECT_EQ(window->app_controller(), nullptr);
    EXPECT_TRUE(wait_until([&] { return big.open_handles() + small.open_handles() == 0; }));
}

// File > Settings with another theme and another virtual model in one OK: both apply, the status bar says both,
// and the window's keys are drawn at their displayed size in the new theme on the new grid.
TEST_F(ControllerTest, ThemeAndVirtualModelChangedInOneOkBothApply) {
    start();
    serve();
    const qint64 before = virtual_picture(0);
    keyvane::test::ModalAnswer answer([](QWidget* modal) {
        auto* dialog = qobject_cast<keyvane::SettingsDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        auto* themes = dialog->findChild<QComboBox*>("theme_combo");
        const int dark = themes->findData(QStringLiteral("dark"));
        themes->setCurrentIndex(dark >= 0 ? dark : themes->findText(QStringLiteral("Dark")));
        dialog->findChild<QComboBox*>("virtual_deck_combo")->setCurrentIndex(0); // Mini, 2 x 3
        dialog->findChild<QDialogButtonBox*>("button_box")->button(QDialogButtonBox::Ok)->click();
    });
    window->findChild<QAction*>("settings_action")->trigger();
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(cm->get("app", "theme_name"), "dark");
    EXPECT_TRUE(status().contains("Theme 'dark' loaded")) << status().toStdString();
    EXPECT_TRUE(status().contains("Virtual deck layout updated")) << status().toStdString();
    EXPECT_EQ(deck_widget()->get_grid_size(), (keyvane::GridSize{2, 3}));
    ASSERT_TRUE(server.wait_for_client(2));
    ASSERT_TRUE(wait_messages(1));
    EXPECT_EQ(hello()["Parameters"]["Columns"], 3);
    serve(2);
    EXPECT_NE(virtual_picture(0), before);
    auto dark = std::make_shared<ThemeManager>(cfg_dir / "themes", "dark");
    ASSERT_TRUE(dark->load_theme());
    const int side = deck_widget()->key_size();
    const QImage shown = key(0)->icon().pixmap(QSize(side, side)).toImage();
    EXPECT_LT(difference(shown, ImageRenderer(QSize(side, side), dark).render_antenna_button("Dipole", 2, 2)), 1.0);
}

// Keys that grow with the window are drawn again at their new size, so they stay sharp.
TEST_F(ControllerTest, ResizedKeysAreDrawnAtTheirDisplayedSize) {
    start();
    serve();
    window->resize(1100, 900);
    ASSERT_TRUE(wait_until([&] { return controller->virtual_renderer()->width() == deck_widget()->key_size(); }));
    const int large = deck_widget()->key_size();
    window->resize(420, 330);
    ASSERT_TRUE(wait_until([&] { return deck_widget()->key_size() < large; }));
    ASSERT_TRUE(wait_until([&] { return controller->virtual_renderer()->width() == deck_widget()->key_size(); }));
    EXPECT_LT(difference(key(0)->icon().pixmap(controller->virtual_renderer()->image_size()).toImage(),
                         controller->virtual_renderer()->render_antenna_button("Dipole", 2, 2)),
              1.0);
}
