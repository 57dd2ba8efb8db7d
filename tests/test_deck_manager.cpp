// The deck manager on the simulated deck: connecting (first deck that opens, by serial), listing, images,
// brightness, key events and disconnecting, with the failures of each; a device that stalls or fails for a while,
// one that re-enumerates, and decks that cannot be opened.
#include "core/deck_manager.h"
#include "streamdeck/deck_writer.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using keyvane::DeckInfo;
using keyvane::DeckManager;
using keyvane::DeckOpenProblem;
using keyvane::streamdeck::HidError;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimCall;
using keyvane::test::SimulatedDeck;
using keyvane::test::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t MK2 = 0x0080;
constexpr uint16_t MINI = 0x0063;
constexpr uint16_t XL = 0x006C;

QImage filled(int n, QColor colour) {
    QImage img(n, n, QImage::Format_RGB888);
    img.fill(colour);
    return img;
}

bool is_black(const QImage& img) { return !img.isNull() && img == filled(img.width(), Qt::black); }

class DeckManagerTest : public ::testing::Test {
protected:
    LogCapture logs;
    ScopedSimulatedDecks sim;

    // The writing threads of a test's decks end by themselves after the test has let them go; waiting for them
    // keeps their last lines out of the next test's log.
    ~DeckManagerTest() override {
        sim.backend().unstall_all();
        EXPECT_TRUE(wait_until([] { return keyvane::streamdeck::DeckWriter::running_threads() == 0; }));
    }

    int lines_at(const std::string& level) const {
        int n = 0;
        for (const auto& line : logs.lines())
            n += line.find("deck_manager - " + level + " - ") == 0;
        return n;
    }
};

} // namespace

TEST_F(DeckManagerTest, ConnectTakesTheFirstOfTwoDecks) {
    SimulatedDeck& first = sim.add_deck(XL, "CL26L3A00447");
    SimulatedDeck& second = sim.add_deck(MK2, "AL12K1A01234");
    first.set_firmware("1.05.009");
    DeckManager dm;
    ASSERT_TRUE(dm.connect(40));
    ASSERT_TRUE(dm.deck);
    EXPECT_TRUE(dm.deck->is_open());
    EXPECT_EQ(dm.deck->deck_type(), "Stream Deck XL");
    EXPECT_EQ(dm.rows, 4);
    EXPECT_EQ(dm.columns, 8);
    EXPECT_EQ(dm.key_count, 32);
    EXPECT_EQ(dm.serial(), "CL26L3A00447");
    EXPECT_EQ(dm.deck_type(), "Stream Deck XL");
    EXPECT_EQ(dm.key_image_size(), QSize(96, 96));
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(first.reset_count(), 1);
    EXPECT_EQ(first.brightness(), 40);
    EXPECT_EQ(second.open_count(), 0);
    EXPECT_FALSE(dm.is_lost());
    EXPECT_EQ(first.protocol_errors(), std::vector<std::string>());

    const std::vector<std::string> expected{
        "deck_manager - DEBUG - Searching for Stream Deck devices...",
        "deck_manager - INFO - Found Stream Deck: Stream Deck XL",
        "deck_manager - INFO -   Keys: 32 (4x8)",
        "deck_manager - INFO -   Serial: CL26L3A00447",
        "deck_manager - INFO -   Firmware: 1.05.009",
        "deck_manager - DEBUG - Brightness set to 40%",
    };
    std::vector<std::string> mine;
    for (const auto& line : logs.lines())
        if (line.rfind("deck_manager - ", 0) == 0)
            mine.push_back(line);
    EXPECT_EQ(mine, expected);
}

TEST_F(DeckManagerTest, NoDeckAttached) {
    DeckManager dm;
    EXPECT_FALSE(dm.connect());
    EXPECT_FALSE(dm.connect_by_serial("X"));
    EXPECT_EQ(logs.count("No Stream Deck devices found"), 2);
    EXPECT_TRUE(logs.has("DEBUG", "No Stream Deck devices found"));
    EXPECT_FALSE(dm.deck);
    EXPECT_EQ(dm.rows, 0);
    EXPECT_EQ(dm.columns, 0);
    EXPECT_EQ(dm.key_count, 0);
    EXPECT_EQ(lines_at("ERROR") + lines_at("WARNING") + lines_at("INFO"), 0);
}

TEST_F(DeckManagerTest, ConnectBySerialFindsTheSecondDeck) {
    SimulatedDeck& first = sim.add_deck(MK2, "AL12K1A01234");
    SimulatedDeck& second = sim.add_deck(MINI, "BL22L2B09174");
    DeckManager dm;
    ASSERT_TRUE(dm.connect_by_serial("BL22L2B09174", 80));
    EXPECT_TRUE(logs.has("DEBUG", "Searching for Stream Deck with serial: BL22L2B09174"));
    EXPECT_EQ(first.open_handles(), 0);
    EXPECT_EQ(first.reset_count(), 0);
    EXPECT_EQ(second.open_handles(), 1);
    EXPECT_EQ(second.open_count(), 1) << "the matching deck is kept open, not opened again";
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(second.brightness(), 80);
    EXPECT_EQ(dm.key_count, 6);
    EXPECT_TRUE(logs.has("INFO", "  Serial: BL22L2B09174"));
}

TEST_F(DeckManagerTest, ConnectBySerialIsExactAndClosesEveryDeckItOpened) {
    SimulatedDeck& first = sim.add_deck(MK2, "AL12K1A01234");
    SimulatedDeck& second = sim.add_deck(MINI, "BL22L2B09174");
    DeckManager dm;
    EXPECT_FALSE(dm.connect_by_serial("bl22l2b09174"));
    EXPECT_TRUE(logs.has("DEBUG", "No Stream Deck found with serial: bl22l2b09174"));
    EXPECT_FALSE(dm.deck);
    for (SimulatedDeck* d : {&first, &second}) {
        EXPECT_EQ(d->open_count(), 1);
        EXPECT_EQ(d->open_handles(), 0);
        EXPECT_EQ(d->reset_count(), 0);
    }
}

TEST_F(DeckManagerTest, UnreadableFirstSerialIsSkipped) {
    SimulatedDeck& first = sim.add_deck(MK2, "AL12K1A01234");
    SimulatedDeck& second = sim.add_deck(XL, "CL26L3A00447");
    first.set_serial_unreadable(true);
    DeckManager dm;
    ASSERT_TRUE(dm.connect_by_serial("CL26L3A00447"));
    EXPECT_EQ(first.open_handles(), 0);
    EXPECT_EQ(second.open_handles(), 1);
    EXPECT_EQ(dm.deck->deck_type(), "Stream Deck XL");
    EXPECT_EQ(lines_at("ERROR") + lines_at("WARNING"), 0);
}

// A deck that cannot be opened does not hide the others, with or without a selected serial number.
TEST_F(DeckManagerTest, ADeckThatCannotBeOpenedIsSkipped) {
    struct Case {
        const char* name;
        HidError::Kind kind;
        bool by_serial;
    };
    for (const Case c : {Case{"busy, first available", HidError::Kind::Busy, false},
                         Case{"no permission, first available", HidError::Kind::PermissionDenied, false},
                         Case{"busy, selected serial", HidError::Kind::Busy, true},
                         Case{"no permission, selected serial", HidError::Kind::PermissionDenied, true}}) {
        SCOPED_TRACE(c.name);
        ScopedSimulatedDecks decks;
        SimulatedDeck& first = decks.add_deck(MK2, "AL12K1A01234");
        SimulatedDeck& second = decks.add_deck(XL, "CL26L3A00447");
        first.set_open_failure(c.kind);
        DeckManager dm;
        ASSERT_TRUE(c.by_serial ? dm.connect_by_serial("CL26L3A00447") : dm.connect());
        EXPECT_EQ(dm.serial(), "CL26L3A00447");
        EXPECT_EQ(second.open_handles(), 1);
        EXPECT_FALSE(dm.last_open_problem());
        ASSERT_TRUE(dm.wait_until_written());
        EXPECT_EQ(second.reset_count(), 1);
        EXPECT_EQ(first.reset_count(), 0);
    }
    EXPECT_EQ(lines_at("ERROR"), 0) << "nothing is wrong as long as a deck could be taken";

    // One that opens but does not answer is closed again, and the next one taken.
    ScopedSimulatedDecks decks;
    SimulatedDeck& mute = decks.add_deck(MK2, "AL12K1A01234");
    decks.add_deck(XL, "CL26L3A00447");
    mute.set_serial_unreadable(true);
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    EXPECT_EQ(dm.serial(), "CL26L3A00447");
    EXPECT_EQ(mute.open_handles(), 0);
}

// A deck found but not opened: the window learns why in plain words, the log says it once.
TEST_F(DeckManagerTest, WhyAFoundDeckCannotBeOpened) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    deck.set_open_failure(HidError::Kind::PermissionDenied);
    for (int i = 0; i < 3; ++i) {
        DeckManager dm; // the controller may use a new manager each time
        EXPECT_FALSE(dm.connect());
        EXPECT_FALSE(dm.deck);
        const auto& problem = dm.last_open_problem();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, DeckOpenProblem::Kind::Permission);
        EXPECT_EQ(problem->path, deck.path());
        EXPECT_EQ(problem->type, "Stream Deck MK.2");
        EXPECT_EQ(problem->is_new, i == 0);
        EXPECT_NE(problem->text.find("60-keyvane-streamdeck.rules"), std::string::npos) << problem->text;
        EXPECT_NE(problem->text.find("sudo cp packaging/linux/60-keyvane-streamdeck.rules /etc/udev/rules.d/ && "
                                     "sudo udevadm control --reload-rules && sudo udevadm trigger"),
                  std::string::npos)
            << problem->text;
    }
    EXPECT_EQ(lines_at("ERROR"), 1);
    EXPECT_TRUE(logs.contains("ERROR - Failed to connect to Stream Deck: permission denied on"));
    EXPECT_EQ(logs.count_containing("DEBUG - Failed to connect to Stream Deck: permission denied"), 2);

    // Another reason is news; so is the old reason after the deck was used in between.
    deck.set_open_failure(HidError::Kind::Busy);
    DeckManager busy;
    EXPECT_FALSE(busy.connect());
    ASSERT_TRUE(busy.last_open_problem());
    EXPECT_EQ(busy.last_open_problem()->kind, DeckOpenProblem::Kind::Busy);
    EXPECT_TRUE(busy.last_open_problem()->is_new);
    EXPECT_NE(busy.last_open_problem()->text.find("in use by another program"), std::string::npos);
    EXPECT_EQ(lines_at("ERROR"), 2);
    deck.clear_open_failure();
    DeckManager ok;
    ASSERT_TRUE(ok.connect());
    EXPECT_FALSE(ok.last_open_problem());
    ok.disconnect();
    deck.set_open_failure(HidError::Kind::Busy);
    EXPECT_FALSE(DeckManager().connect());
    EXPECT_EQ(lines_at("ERROR"), 3);

    // With a serial selected, a busy deck of another serial is none of our business; the selected one is.
    SimulatedDeck& other = sim.add_deck(XL, "CL26L3A00447");
    DeckManager selected;
    EXPECT_FALSE(selected.connect_by_serial("CL26L3A00447X"));
    EXPECT_FALSE(selected.last_open_problem());
    other.set_open_failure(HidError::Kind::Busy);
    EXPECT_FALSE(selected.connect_by_serial("CL26L3A00447"));
    ASSERT_TRUE(selected.last_open_problem());
    EXPECT_EQ(selected.last_open_problem()->path, other.path());
    EXPECT_EQ(selected.last_open_problem()->serial, "CL26L3A00447");
}

TEST_F(DeckManagerTest, FailureAfterOpeningReleasesTheDeck) {
    SimulatedDeck& deck = sim.add_deck(MINI, "BL22L2B09174");
    deck.unplug_during(SimCall::GetFeature); // reading the serial for the log lines
    DeckManager dm;
    EXPECT_FALSE(dm.connect());
    EXPECT_TRUE(logs.has("ERROR", "Failed to connect to Stream Deck: device disconnected"));
    EXPECT_FALSE(dm.deck);
    EXPECT_EQ(deck.open_handles(), 0);
    EXPECT_EQ(dm.key_count, 0);
}

TEST_F(DeckManagerTest, EnumerateSkipsADeckHeldElsewhere) {
    SimulatedDeck& held = sim.add_deck(MK2, "AL12K1A01234");
    SimulatedDeck& free_deck = sim.add_deck(MINI, "BL22L2B09174");
    held.set_open_failure(HidError::Kind::Busy);
    const auto decks = DeckManager::enumerate_all_decks();
    ASSERT_EQ(decks.size(), 1u);
    EXPECT_EQ(decks[0].serial, "BL22L2B09174");
    EXPECT_EQ(decks[0].type, "Stream Deck Mini");
    EXPECT_EQ(decks[0].rows, 2);
    EXPECT_EQ(decks[0].columns, 3);
    EXPECT_EQ(decks[0].keys, 6);
    EXPECT_EQ(lines_at("WARNING"), 1);
    EXPECT_TRUE(logs.contains("WARNING - Error reading deck 0 info: the deck is in use by another program"));
    EXPECT_TRUE(logs.has("DEBUG", "Enumerated deck 1: BL22L2B09174 - Stream Deck Mini"));
    EXPECT_TRUE(logs.has("INFO", "Enumeration complete: 1 deck(s) found"));
    EXPECT_EQ(free_deck.open_handles(), 0);
    EXPECT_EQ(free_deck.reset_count(), 0);
}

TEST_F(DeckManagerTest, EnumerateWithNoDecksAndWithAFailingListing) {
    EXPECT_TRUE(DeckManager::enumerate_all_decks().empty());
    EXPECT_TRUE(logs.has("INFO", "Enumeration complete: 0 deck(s) found"));
    sim.add_deck(MK2, "AL12K1A01234");
    sim.backend().set_enumeration_failure("HID listing failed");
    logs.clear();
    EXPECT_TRUE(DeckManager::enumerate_all_decks().empty());
    EXPECT_TRUE(logs.has("ERROR", "Error enumerating decks: HID listing failed"));
    EXPECT_TRUE(logs.has("INFO", "Enumeration complete: 0 deck(s) found"));
}

// Listing while a manager holds its deck leaves that deck alone and working.
TEST_F(DeckManagerTest, EnumerateWhileConnected) {
    SimulatedDeck& deck = sim.add_deck(XL, "CL26L3A00447");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    std::atomic<int> presses{0};
    dm.on_key_press = [&](int, bool) { ++presses; };
    const auto decks = DeckManager::enumerate_all_decks();
    ASSERT_EQ(decks.size(), 1u);
    EXPECT_EQ(decks[0].serial, "CL26L3A00447");
    EXPECT_EQ(deck.open_handles(), 1);
    deck.press(0);
    EXPECT_TRUE(wait_until([&] { return presses == 1; }));
    dm.set_key_image(0, filled(96, Qt::red));
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_FALSE(deck.key_image(0).isNull());
}

TEST_F(DeckManagerTest, KeyImages) {
    SimulatedDeck& deck = sim.add_deck(MINI, "BL22L2B09174");
    DeckManager dm;
    dm.set_key_image(0, filled(80, Qt::red));
    EXPECT_TRUE(logs.has("WARNING", "Cannot set image: deck not connected"));
    ASSERT_TRUE(dm.connect());
    dm.set_key_image(2, filled(80, QColor(0, 0, 255)));
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(deck.key_image(2), filled(80, QColor(0, 0, 255)));
    dm.set_key_image(2, std::nullopt);
    dm.set_key_image(1, QImage());
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_TRUE(is_black(deck.key_image(2)));
    EXPECT_TRUE(is_black(deck.key_image(1)));

    dm.set_key_image(6, filled(80, Qt::red)); // not a key of the Mini: logged only
    EXPECT_TRUE(logs.has("ERROR", "Error setting key 6 image: key index 6 out of range (0..5)"));
    deck.unplug_during(SimCall::Write);
    dm.set_key_image(0, filled(80, Qt::red));
    EXPECT_TRUE(logs.wait_for("ERROR - Error setting key 0 image: device disconnected"));
    EXPECT_TRUE(wait_until([&] { return dm.is_lost(); }));
    EXPECT_EQ(deck.protocol_errors(), std::vector<std::string>());
}

TEST_F(DeckManagerTest, ClearAllKeys) {
    SimulatedDeck& deck = sim.add_deck(MINI, "BL22L2B09174");
    DeckManager never;
    never.clear_all_keys();
    EXPECT_EQ(deck.open_count(), 0);
    EXPECT_TRUE(logs.lines().empty());

    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    for (int k = 0; k < 6; ++k)
        dm.set_key_image(k, filled(80, Qt::green));
    dm.clear_all_keys();
    ASSERT_TRUE(dm.wait_until_written());
    for (int k = 0; k < 6; ++k)
        EXPECT_TRUE(is_black(deck.key_image(k))) << k;

    deck.unplug_during(SimCall::Write, 25); // a Mini image takes 20 reports: this is the second key's
    dm.clear_all_keys();
    EXPECT_TRUE(logs.wait_for("ERROR - Error clearing keys: device disconnected"));
    EXPECT_TRUE(wait_until([&] { return dm.is_lost(); }));
}

TEST_F(DeckManagerTest, Brightness) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    dm.set_brightness(30);
    EXPECT_TRUE(logs.lines().empty());
    ASSERT_TRUE(dm.connect());
    dm.set_brightness(30);
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(deck.brightness(), 30);
    EXPECT_TRUE(logs.has("DEBUG", "Brightness set to 30%"));
    deck.unplug_during(SimCall::SendFeature);
    dm.set_brightness(50);
    EXPECT_TRUE(logs.wait_for("ERROR - Error setting brightness: device disconnected"));
}

TEST_F(DeckManagerTest, KeyEventsWithAndWithoutReceiver) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    EXPECT_FALSE(dm.on_key_press);
    deck.press(3);
    ASSERT_TRUE(logs.wait_for("deck_manager - DEBUG - Key 3 pressed"));

    std::mutex m;
    std::vector<std::pair<int, bool>> got;
    std::thread::id thread;
    dm.on_key_press = [&](int key, bool pressed) {
        std::lock_guard lock(m);
        got.emplace_back(key, pressed);
        thread = std::this_thread::get_id();
    };
    EXPECT_TRUE(dm.on_key_press);
    deck.release(3);
    deck.press(14);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return got.size() == 2;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{3, false}, {14, true}}));
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(logs.has("DEBUG", "Key 3 released"));
}

// Replacing the receiver while events stream in: each event goes to exactly one receiver, nothing breaks.
TEST_F(DeckManagerTest, ReceiverSwappedWhileEventsArrive) {
    SimulatedDeck& deck = sim.add_deck(XL, "CL26L3A00447");
    auto dm = std::make_unique<DeckManager>();
    ASSERT_TRUE(dm->connect());
    std::atomic<int> a{0}, b{0};
    std::thread presser([&] {
        for (int i = 0; i < 300; ++i) {
            deck.press(i % 32);
            deck.release(i % 32);
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (i % 2)
            dm->on_key_press = [&](int, bool) { ++a; };
        else
            dm->on_key_press = [&](int, bool) { ++b; };
    }
    presser.join();
    dm->on_key_press = [&](int, bool) { ++a; };
    deck.press(0);
    ASSERT_TRUE(wait_until([&] { return logs.count("Key 0 pressed") == 11; }));
    EXPECT_LE(a + b, 601);
    // The manager goes while its deck still delivers: the reading thread never reaches a destroyed manager.
    deck.release(0);
    dm.reset();
    EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 0; }));
}

TEST_F(DeckManagerTest, DisconnectOnceAndTwice) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager never;
    never.disconnect();
    EXPECT_TRUE(logs.lines().empty());

    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    dm.on_key_press = [](int, bool) {};
    ASSERT_TRUE(dm.wait_until_written());
    dm.disconnect();
    EXPECT_TRUE(logs.has("INFO", "Disconnecting Stream Deck"));
    EXPECT_FALSE(dm.deck);
    EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 0; }));
    EXPECT_EQ(deck.reset_count(), 2); // at connect and at disconnect
    EXPECT_EQ(dm.rows, 3);            // the rest keeps its values
    EXPECT_EQ(dm.columns, 5);
    EXPECT_EQ(dm.key_count, 15);
    EXPECT_TRUE(dm.on_key_press);
    logs.clear();
    dm.disconnect();
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeckManagerTest, DisconnectOfAnUnpluggedDeck) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    deck.unplug();
    dm.disconnect();
    EXPECT_FALSE(dm.deck);
    EXPECT_TRUE(logs.wait_for("ERROR - Error disconnecting: device disconnected"));
    EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 0; }));
}

TEST_F(DeckManagerTest, KeyCoordinates) {
    DeckManager never;
    EXPECT_EQ(never.key_index_to_coords(7), std::make_pair(0, 0));
    sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    struct Case {
        int key, row, col;
    };
    for (const Case c : {Case{0, 0, 0}, Case{4, 0, 4}, Case{5, 1, 0}, Case{7, 1, 2}, Case{14, 2, 4}}) {
        EXPECT_EQ(dm.key_index_to_coords(c.key), std::make_pair(c.row, c.col)) << c.key;
        EXPECT_EQ(dm.coords_to_key_index(c.row, c.col), c.key);
    }
}

// A device that stops answering writes: the caller never waits for it, and once it answers again the newest image
// of each key is what it shows, each key written once more at most.
TEST_F(DeckManagerTest, StallingDeviceHoldsNoCallerAndTheNewestImageWins) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    ASSERT_TRUE(dm.wait_until_written());
    deck.stall(SimCall::Write);
    dm.set_key_image(0, filled(72, Qt::red));
    ASSERT_TRUE(wait_until([&] { return deck.stalled_calls() == 1; })) << "the writer is inside the stalled write";
    // Each of these would hang here if it waited for the device.
    dm.set_key_image(1, filled(72, Qt::yellow));
    for (QColor colour : {Qt::green, Qt::cyan, Qt::blue})
        dm.set_key_image(0, filled(72, colour));
    dm.set_key_image(2, filled(72, Qt::white));
    dm.set_key_image(1, filled(72, Qt::magenta));
    dm.set_brightness(20);
    EXPECT_TRUE(dm.writes_pending());
    EXPECT_FALSE(dm.is_lost());
    deck.unstall();
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(deck.image_history(), (std::vector<int>{0, 1, 0, 2})) << "key 0 in progress, then in order of asking";
    EXPECT_EQ(deck.brightness(), 20);
    const auto near = [&](int key, QColor colour) {
        const QColor shown = deck.key_image(key).pixelColor(36, 36);
        return std::abs(shown.red() - colour.red()) < 16 && std::abs(shown.green() - colour.green()) < 16 &&
               std::abs(shown.blue() - colour.blue()) < 16;
    };
    EXPECT_TRUE(near(0, Qt::blue));
    EXPECT_TRUE(near(1, Qt::magenta));
    EXPECT_TRUE(near(2, Qt::white));
    EXPECT_EQ(deck.protocol_errors(), std::vector<std::string>());
}

// Reset before brightness before images, whatever order they were asked in while the device was busy.
TEST_F(DeckManagerTest, ResetThenBrightnessThenImages) {
    SimulatedDeck& deck = sim.add_deck(MINI, "BL22L2B09174");
    deck.stall(SimCall::SendFeature); // the reset at connection waits
    DeckManager dm;
    ASSERT_TRUE(dm.connect(70));
    ASSERT_TRUE(wait_until([&] { return deck.stalled_calls() == 1; }));
    dm.set_key_image(4, filled(80, Qt::red));
    dm.set_key_image(3, filled(80, Qt::red));
    dm.set_brightness(30);
    dm.set_brightness(50);
    deck.clear_records();
    deck.unstall();
    ASSERT_TRUE(dm.wait_until_written());
    const auto sent = deck.feature_reports_sent();
    ASSERT_EQ(sent.size(), 2u) << "the reset in progress, then the newest brightness only";
    EXPECT_EQ(sent[1][0], 0x05);
    EXPECT_EQ(sent[1][5], 50);
    EXPECT_EQ(deck.reset_count(), 1);
    EXPECT_EQ(deck.image_history(), (std::vector<int>{4, 3}));
    EXPECT_FALSE(deck.key_image(4).isNull()) << "drawn after the reset, not wiped by it";
}

// Letting a stalled deck go returns at once; its writer resets and closes it when the device answers.
TEST_F(DeckManagerTest, DisconnectAndDestructionDoNotWaitForAStalledDevice) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disconnected");
        auto dm = std::make_unique<DeckManager>();
        ASSERT_TRUE(dm->connect());
        ASSERT_TRUE(dm->wait_until_written());
        const int resets = deck.reset_count();
        deck.stall(SimCall::Write);
        for (int key = 0; key < 15; ++key)
            dm->set_key_image(key, filled(72, Qt::red));
        ASSERT_TRUE(wait_until([&] { return deck.stalled_calls() == 1; }));
        if (destroy)
            dm.reset();
        else
            dm->disconnect();
        EXPECT_EQ(deck.open_handles(), 1) << "still held by the writer";
        deck.unstall();
        EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 0; }));
        EXPECT_EQ(deck.reset_count(), resets + (destroy ? 0 : 1));
        EXPECT_LE(deck.image_history().size(), 2u) << "what still waited was dropped";
        deck.clear_records();
    }
    EXPECT_TRUE(wait_until([] { return keyvane::streamdeck::DeckWriter::running_threads() == 0; }));
}

// Writes fail for a second while the device still answers: the key is drawn once it takes writes again.
TEST_F(DeckManagerTest, WriteFaultThenRedraw) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    dm.set_key_image(5, filled(72, Qt::red));
    ASSERT_TRUE(dm.wait_until_written());
    deck.fail_calls(SimCall::Write, 1000ms);
    dm.set_key_image(5, filled(72, Qt::blue));
    dm.set_key_image(6, filled(72, Qt::blue));
    ASSERT_TRUE(logs.wait_for("ERROR - Error setting key 5 image: simulated fault"));
    ASSERT_TRUE(wait_until([&] { return deck.image_history().size() == 3; }, 5s));
    EXPECT_EQ(deck.image_history(), (std::vector<int>{5, 5, 6}));
    EXPECT_LT(deck.key_image(5).pixelColor(36, 36).red(), 40) << "blue, not the old red";
    EXPECT_FALSE(dm.is_lost());
    EXPECT_EQ(lines_at("ERROR"), 1) << "one failure is reported once, not at every retry";
    EXPECT_GE(deck.failed_calls(), 2);
}

// Reads fail for 1.5 s while the device still answers: key input comes back without a reconnection.
TEST_F(DeckManagerTest, ReadFaultDoesNotEndKeyInput) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    std::atomic<int> presses{0};
    dm.on_key_press = [&](int key, bool pressed) { presses += key == 3 && pressed; };
    deck.fail_calls(SimCall::Read, 1500ms);
    ASSERT_TRUE(logs.wait_for("streamdeck - WARNING - Key reading failed, retrying: simulated fault"));
    ASSERT_TRUE(logs.wait_for("streamdeck - INFO - Key reading resumed", 5s));
    deck.press(3);
    EXPECT_TRUE(wait_until([&] { return presses == 1; }));
    EXPECT_FALSE(dm.is_lost());
    EXPECT_TRUE(dm.deck->is_reading());
    EXPECT_EQ(deck.open_count(), 1);
}

// A USB reset: the open handle dies and the deck comes back at another path. The manager reports the loss, lets
// the stale handle go, and a new connection finds the deck again and opens it afresh.
TEST_F(DeckManagerTest, ReenumeratedDeckIsLostAndFoundAgain) {
    SimulatedDeck& deck = sim.add_deck(XL, "CL26L3A00447");
    auto dm = std::make_unique<DeckManager>();
    ASSERT_TRUE(dm->connect());
    const std::string old_path = dm->deck->path();
    dm->set_key_image(0, filled(96, Qt::red));
    ASSERT_TRUE(dm->wait_until_written());
    deck.reenumerate();
    ASSERT_TRUE(wait_until([&] { return dm->is_lost(); }));
    dm->set_key_image(1, filled(96, Qt::red)); // nothing reaches a lost deck, and nothing waits
    EXPECT_TRUE(dm->wait_until_written());
    dm->disconnect();
    EXPECT_TRUE(wait_until([&] { return deck.open_handles() == 0; })) << "the stale handle is closed";

    dm = std::make_unique<DeckManager>();
    ASSERT_TRUE(dm->connect());
    EXPECT_NE(dm->deck->path(), old_path);
    EXPECT_EQ(dm->serial(), "CL26L3A00447");
    EXPECT_FALSE(dm->is_lost());
    dm->set_key_image(1, filled(96, Qt::green));
    ASSERT_TRUE(dm->wait_until_written());
    EXPECT_FALSE(deck.key_image(1).isNull());
    EXPECT_TRUE(deck.key_image(0).isNull()) << "the re-enumerated deck shows only what was drawn since";
    EXPECT_EQ(deck.open_handles(), 1);
}

// With nothing to write, the deck is still asked now and then: one that stops answering is noticed.
TEST_F(DeckManagerTest, IdleDeckThatStopsAnsweringIsLost) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    ASSERT_TRUE(dm.wait_until_written());
    deck.set_serial_unreadable(true);
    // Its keys are being read, so it is asked only every READING_PROBE_INTERVAL.
    EXPECT_TRUE(wait_until([&] { return dm.is_lost(); }, keyvane::streamdeck::DeckWriter::READING_PROBE_INTERVAL + 5s));
    EXPECT_TRUE(logs.contains("streamdeck - WARNING - Stream Deck MK.2 at " + deck.path() + " is lost: "));
}

// An idle deck that is unplugged is found whether its keys are being read (the reading thread's read fails; the
// writer then asks the deck only now and then) or not (the writer's probe).
TEST_F(DeckManagerTest, IdleDeckThatIsUnpluggedIsLost) {
    for (const bool reading : {true, false}) {
        SimulatedDeck& deck = sim.add_deck(MK2, reading ? "AL12K1A01234" : "AL12K1A05678");
        DeckManager dm;
        ASSERT_TRUE(dm.connect_by_serial(reading ? "AL12K1A01234" : "AL12K1A05678")) << reading;
        if (reading)
            dm.on_key_press = [](int, bool) {};
        ASSERT_TRUE(dm.wait_until_written()) << reading;
        if (reading) {
            ASSERT_TRUE(wait_until([&] { return dm.deck->is_reading(); })) << reading;
        }
        // Idle for longer than the probe while reading waits: nothing is lost by waiting.
        std::this_thread::sleep_for(keyvane::streamdeck::DeckWriter::PROBE_INTERVAL + 500ms);
        EXPECT_FALSE(dm.is_lost()) << reading;
        deck.unplug();
        EXPECT_TRUE(wait_until([&] { return dm.is_lost(); }, 10s)) << reading;
    }
}

// The deck let go while its writer is stuck, and opened again at once (as when the decks are listed): the old
// writer's closing reset comes before anything the new connection does, never after it.
TEST_F(DeckManagerTest, ReopenedDeckIsDrawnAfterTheOldWriterHasClosedIt) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager old_manager;
    ASSERT_TRUE(old_manager.connect());
    ASSERT_TRUE(old_manager.wait_until_written());
    deck.stall(SimCall::Write);
    old_manager.set_key_image(0, filled(72, Qt::red));
    ASSERT_TRUE(wait_until([&] { return deck.stalled_calls() == 1; }));
    old_manager.disconnect();
    deck.clear_records();

    DeckManager dm;
    ASSERT_TRUE(dm.connect(60));
    for (int key = 0; key < 15; ++key)
        dm.set_key_image(key, filled(72, Qt::green));
    deck.unstall();
    ASSERT_TRUE(dm.wait_until_written());
    std::vector<int> sent;
    for (const auto& report : deck.feature_reports_sent())
        sent.push_back(report[1]);
    EXPECT_EQ(sent, (std::vector<int>{0x02, 0x02, 0x08})) << "old reset, then the new reset and brightness";
    for (int key = 0; key < 15; ++key)
        EXPECT_FALSE(deck.key_image(key).isNull()) << key;
    EXPECT_EQ(deck.open_handles(), 1);
}
