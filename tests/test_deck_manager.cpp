// The deck manager on the simulated deck: connecting (first deck, by serial), listing, images, brightness, key
// events and disconnecting, with the failures of each.
#include "core/deck_manager.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>

using keyvane::DeckInfo;
using keyvane::DeckManager;
using keyvane::streamdeck::HidError;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimCall;
using keyvane::test::SimulatedDeck;
using keyvane::test::wait_until;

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
    EXPECT_EQ(first.reset_count(), 1);
    EXPECT_EQ(first.brightness(), 40);
    EXPECT_EQ(second.open_count(), 0);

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

TEST_F(DeckManagerTest, FirstDeckThatCannotBeOpenedEndsTheSearch) {
    SimulatedDeck& first = sim.add_deck(MK2, "AL12K1A01234");
    SimulatedDeck& second = sim.add_deck(XL, "CL26L3A00447");
    first.set_open_failure(HidError::Kind::Busy);
    DeckManager dm;
    EXPECT_FALSE(dm.connect_by_serial("CL26L3A00447"));
    EXPECT_TRUE(logs.has("ERROR", "Failed to connect to Stream Deck: the deck is busy: another program holds it (" +
                                      first.path() + ")"));
    EXPECT_EQ(second.open_count(), 0);
    EXPECT_FALSE(dm.deck);
}

// The controller retries every 3 seconds: a deck that stays unusable for the same reason is reported once.
TEST_F(DeckManagerTest, SameConnectFailureIsReportedOnce) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    deck.set_open_failure(HidError::Kind::PermissionDenied);
    for (int i = 0; i < 3; ++i) {
        DeckManager dm; // the controller may use a new manager each time
        EXPECT_FALSE(dm.connect());
        EXPECT_FALSE(dm.deck);
    }
    EXPECT_EQ(lines_at("ERROR"), 1);
    EXPECT_TRUE(logs.contains("ERROR - Failed to connect to Stream Deck: permission denied on"));
    EXPECT_TRUE(logs.contains("60-keyvane-streamdeck.rules"));
    EXPECT_EQ(logs.count_containing("DEBUG - Failed to connect to Stream Deck: permission denied"), 2);

    // Another reason is news; so is the old reason after the deck was used in between.
    deck.set_open_failure(HidError::Kind::Busy);
    EXPECT_FALSE(DeckManager().connect());
    EXPECT_EQ(lines_at("ERROR"), 2);
    deck.clear_open_failure();
    DeckManager ok;
    ASSERT_TRUE(ok.connect());
    ok.disconnect();
    deck.set_open_failure(HidError::Kind::Busy);
    EXPECT_FALSE(DeckManager().connect());
    EXPECT_EQ(lines_at("ERROR"), 3);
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
    EXPECT_TRUE(logs.contains("WARNING - Error reading deck 0 info: the deck is busy"));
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
    EXPECT_FALSE(deck.key_image(0).isNull());
}

TEST_F(DeckManagerTest, KeyImages) {
    SimulatedDeck& deck = sim.add_deck(MINI, "BL22L2B09174");
    DeckManager dm;
    dm.set_key_image(0, filled(80, Qt::red));
    EXPECT_TRUE(logs.has("WARNING", "Cannot set image: deck not connected"));
    ASSERT_TRUE(dm.connect());
    dm.set_key_image(2, filled(80, QColor(0, 0, 255)));
    EXPECT_EQ(deck.key_image(2), filled(80, QColor(0, 0, 255)));
    dm.set_key_image(2, std::nullopt);
    EXPECT_TRUE(is_black(deck.key_image(2)));
    dm.set_key_image(1, QImage());
    EXPECT_TRUE(is_black(deck.key_image(1)));

    dm.set_key_image(6, filled(80, Qt::red)); // not a key of the Mini: the device layer's error, logged only
    EXPECT_TRUE(logs.contains("ERROR - Error setting key 6 image: key index 6 out of range"));
    deck.unplug();
    dm.set_key_image(0, filled(80, Qt::red));
    EXPECT_TRUE(logs.has("ERROR", "Error setting key 0 image: device disconnected"));
    EXPECT_EQ(deck.protocol_errors(), std::vector<std::string>());
}

TEST_F(DeckManagerTest, ClearAllKeysStopsAtTheFirstError) {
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
    for (int k = 0; k < 6; ++k)
        EXPECT_TRUE(is_black(deck.key_image(k))) << k;

    for (int k = 0; k < 6; ++k)
        dm.set_key_image(k, filled(80, Qt::green));
    deck.unplug_during(SimCall::Write, 25); // a Mini image takes 20 reports: this is the second key's
    dm.clear_all_keys();
    EXPECT_TRUE(logs.has("ERROR", "Error clearing keys: device disconnected"));
    EXPECT_TRUE(is_black(deck.key_image(0)));
    for (int k = 1; k < 6; ++k)
        EXPECT_EQ(deck.key_image(k), filled(80, Qt::green)) << k;
}

TEST_F(DeckManagerTest, Brightness) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    dm.set_brightness(30);
    EXPECT_TRUE(logs.lines().empty());
    ASSERT_TRUE(dm.connect());
    dm.set_brightness(30);
    EXPECT_EQ(deck.brightness(), 30);
    EXPECT_TRUE(logs.has("DEBUG", "Brightness set to 30%"));
    deck.unplug();
    dm.set_brightness(50);
    EXPECT_TRUE(logs.has("ERROR", "Error setting brightness: device disconnected"));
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
    EXPECT_EQ(deck.open_handles(), 0);
}

TEST_F(DeckManagerTest, DisconnectOnceAndTwice) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager never;
    never.disconnect();
    EXPECT_TRUE(logs.lines().empty());

    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    dm.on_key_press = [](int, bool) {};
    dm.disconnect();
    EXPECT_TRUE(logs.has("INFO", "Disconnecting Stream Deck"));
    EXPECT_EQ(deck.reset_count(), 2); // at connect and at disconnect
    EXPECT_EQ(deck.open_handles(), 0);
    EXPECT_FALSE(dm.deck);
    EXPECT_EQ(dm.rows, 3); // the rest keeps its values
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
    EXPECT_TRUE(logs.has("ERROR", "Error disconnecting: device disconnected"));
    EXPECT_FALSE(dm.deck);
    EXPECT_EQ(deck.open_handles(), 0);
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
