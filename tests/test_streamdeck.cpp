// The device class against the simulated deck of every model: what the keys show, the reading thread, feature
// reports, unplugging and plugging back in; and the udev rule against the model table.
#include "streamdeck/retired_threads.h"
#include "streamdeck/stream_deck.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace keyvane::streamdeck;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimCall;
using keyvane::test::SimulatedDeck;
using keyvane::test::wait_until;

namespace {

// Four colours in four quadrants: each turn or flip of the picture puts them elsewhere.
QImage quadrants(int n) {
    QImage img(n, n, QImage::Format_RGB888);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const bool right = x >= n / 2, bottom = y >= n / 2;
            img.setPixelColor(x, y,
                              !bottom ? (right ? QColor(0, 200, 0) : QColor(220, 0, 0))
                                      : (right ? QColor(255, 255, 255) : QColor(0, 0, 230)));
        }
    return img;
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

void expect_same_quadrants(const QImage& shown, const QImage& sent) {
    ASSERT_FALSE(shown.isNull());
    ASSERT_EQ(shown.size(), sent.size());
    const int n = sent.width();
    for (int qy : {n / 4, 3 * n / 4})
        for (int qx : {n / 4, 3 * n / 4})
            EXPECT_TRUE(near(shown.pixelColor(qx, qy), sent.pixelColor(qx, qy)))
                << "at " << qx << "," << qy << " shown " << shown.pixelColor(qx, qy).name().toStdString();
}

QImage gradient(int n) {
    QImage img(n, n, QImage::Format_RGB888);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            img.setPixelColor(x, y, QColor(3 * x % 256, 3 * y % 256, (x * y) % 256));
    return img;
}

std::shared_ptr<StreamDeck> open_first() {
    auto decks = StreamDeck::enumerate();
    if (decks.empty())
        throw std::runtime_error("no deck");
    decks.front()->open();
    return decks.front();
}

struct Events {
    struct Event {
        int key;
        bool pressed;
        std::thread::id thread;
    };
    mutable std::mutex mutex;
    std::vector<Event> list;

    StreamDeck::KeyCallback callback() {
        return [this](StreamDeck&, int key, bool pressed) {
            std::lock_guard lock(mutex);
            list.push_back({key, pressed, std::this_thread::get_id()});
        };
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return list.size();
    }
    std::vector<std::pair<int, bool>> pairs() const {
        std::lock_guard lock(mutex);
        std::vector<std::pair<int, bool>> out;
        for (const auto& e : list)
            out.emplace_back(e.key, e.pressed);
        return out;
    }
};

class DeckOfEveryModel : public ::testing::TestWithParam<uint16_t> {};

} // namespace

// The picture arrives the right way up on every model, on the first and the last key.
TEST_P(DeckOfEveryModel, KeyShowsThePictureTheRightWayUp) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(GetParam(), "SIM000000001");
    auto deck = open_first();
    EXPECT_EQ(deck->key_count(), device.key_count());
    EXPECT_EQ(deck->key_layout(), std::make_pair(device.rows(), device.columns()));
    EXPECT_EQ(deck->key_image_size(), device.key_image_size());

    const int n = deck->key_image_size().width();
    const int last = deck->key_count() - 1;
    const QImage picture = quadrants(n);
    deck->set_key_image(0, deck->to_native_key_format(picture));
    deck->set_key_image(last, deck->to_native_key_format(gradient(n)));
    expect_same_quadrants(device.key_image(0), picture);
    if (!deck->model().uses_jpeg())
        EXPECT_EQ(device.key_image(last), gradient(n)); // BMP is lossless: every pixel in its place
    else
        EXPECT_FALSE(device.key_image(last).isNull());
    EXPECT_TRUE(device.key_image(1).isNull());
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

// Reset, brightness, serial and firmware go through every family's feature reports at the right lengths.
TEST_P(DeckOfEveryModel, FeatureReports) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(GetParam(), "SIM00000000042");
    device.set_firmware("3.00.001");
    auto deck = open_first();
    deck->set_key_image(0, std::nullopt);
    deck->reset();
    EXPECT_EQ(device.reset_count(), 1);
    EXPECT_TRUE(device.key_image(0).isNull()) << "reset drops what the keys showed";
    deck->set_brightness(55);
    EXPECT_EQ(device.brightness(), 55);
    EXPECT_EQ(deck->get_serial_number(), "SIM00000000042");
    EXPECT_EQ(deck->get_firmware_version(), "3.00.001");
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

// A key change is reported once, on the reading thread, in the user's key order.
TEST_P(DeckOfEveryModel, KeyChangesOnTheReadingThread) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(GetParam(), "SIM000000001");
    auto deck = open_first();
    Events events;
    deck->set_key_callback(events.callback());
    EXPECT_TRUE(deck->is_reading());
    const int last = deck->key_count() - 1;
    device.press(0);
    device.press(last); // the report carries key 0 again, still pressed: not reported twice
    device.release(0);
    device.release(last);
    ASSERT_TRUE(wait_until([&] { return events.size() >= 4; }));
    EXPECT_EQ(events.pairs(), (std::vector<std::pair<int, bool>>{{0, true}, {last, true}, {0, false}, {last, false}}));
    EXPECT_NE(events.list[0].thread, std::this_thread::get_id());
    deck->close();
    EXPECT_FALSE(deck->is_reading());
}

INSTANTIATE_TEST_SUITE_P(AllModels, DeckOfEveryModel, ::testing::ValuesIn(keyvane::test::simulated_deck_product_ids()),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "pid%04X", info.param);
                             return std::string(name);
                         });

TEST(StreamDeck, EnumerateListsOnlyDecksWithLcdKeys) {
    ScopedSimulatedDecks sim;
    sim.backend().add_device(0x0FD9, 0x0086, "PEDAL0000001"); // the Pedal
    sim.add_deck(0x0063, "MINI00000001");
    sim.backend().add_device(0x1234, 0x0080, "OTHERVENDOR1");
    sim.add_deck(0x006C, "XL0000000001");
    const auto decks = StreamDeck::enumerate();
    ASSERT_EQ(decks.size(), 2u);
    EXPECT_EQ(decks[0]->deck_type(), "Stream Deck Mini");
    EXPECT_EQ(decks[1]->deck_type(), "Stream Deck XL");
    EXPECT_FALSE(decks[0]->is_open());
}

// The Original counts each row from the right on the wire; the user's key 0 is still the top-left key.
TEST(StreamDeck, OriginalMirroredOrderOnTheWire) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x0060, "ORIG00000001");
    auto deck = open_first();
    Events events;
    deck->set_key_callback(events.callback());
    std::vector<uint8_t> raw(17, 0);
    raw[0] = 0x01;
    raw[1] = 1; // the device's first key byte: top right
    device.send_input_report(raw);
    ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }));
    EXPECT_EQ(events.pairs()[0], std::make_pair(4, true));
    deck->set_key_image(5, deck->to_native_key_format(QImage()));
    EXPECT_EQ(device.output_reports()[0][5], 9 + 1) << "row 1, column 0 is the device's key 9, sent one-based";
}

TEST(StreamDeck, NeoSensorsAndPlusDialsAreNoKeys) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& neo = sim.add_deck(0x009A, "NEO000000001");
    SimulatedDeck& plus = sim.add_deck(0x0084, "PLUS00000001");
    auto decks = StreamDeck::enumerate();
    Events neo_events, plus_events;
    decks[0]->open();
    decks[1]->open();
    decks[0]->set_key_callback(neo_events.callback());
    decks[1]->set_key_callback(plus_events.callback());
    neo.set_sensor(0, true);
    neo.set_sensor(1, true);
    plus.send_non_key_report(0x03);
    plus.send_non_key_report(0x02);
    neo.press(7);
    plus.press(2);
    ASSERT_TRUE(wait_until([&] { return neo_events.size() >= 1 && plus_events.size() >= 1; }));
    decks[0]->close();
    decks[1]->close();
    EXPECT_EQ(neo_events.pairs(), (std::vector<std::pair<int, bool>>{{7, true}}));
    EXPECT_EQ(plus_events.pairs(), (std::vector<std::pair<int, bool>>{{2, true}}));
}

TEST(StreamDeck, AbsentImageMakesTheKeyBlack) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x0090, "MINI00000001");
    auto deck = open_first();
    deck->set_key_image(3, deck->to_native_key_format(quadrants(80)));
    deck->set_key_image(3, std::nullopt);
    QImage black(80, 80, QImage::Format_RGB888);
    black.fill(Qt::black);
    EXPECT_EQ(device.key_image(3), black);
}

TEST(StreamDeck, JpegEncodingNeedsNoApplicationObject) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    const Model& mk2 = *find_model(0x0080);
    const auto jpeg = reports::to_native_format(mk2, quadrants(72));
    EXPECT_FALSE(QImage::fromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG").isNull());
}

TEST(StreamDeck, LaterMiniFirmwareAndSerialFallbacks) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& module6 = sim.add_deck(0x00B8, "MOD600000001"); // answers 0xA1
    SimulatedDeck& mini = sim.add_deck(0x0090, "MINI00000002");
    module6.set_firmware("1.01.000");
    mini.set_firmware("2.01.002");
    mini.set_firmware_reports({0xA1});    // a unit that answers only the other report id
    mini.set_max_feature_read_length(17); // and refuses 32-byte reads
    auto decks = StreamDeck::enumerate();
    decks[0]->open();
    decks[1]->open();
    EXPECT_EQ(decks[0]->get_firmware_version(), "1.01.000");
    EXPECT_EQ(decks[1]->get_firmware_version(), "2.01.002");
    EXPECT_EQ(decks[1]->get_serial_number(), "MINI00000002");
}

// Unplugging ends the reading thread with a warning, and every later call fails cleanly; a replugged deck is
// listed anew and can be opened again.
TEST(StreamDeck, UnplugStopsReadingAndCallsFailUntilReplugged) {
    LogCapture logs;
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x006D, "V20000000001");
    auto deck = open_first();
    Events events;
    deck->set_key_callback(events.callback());
    device.unplug();
    ASSERT_TRUE(wait_until([&] { return !deck->is_reading(); }));
    EXPECT_TRUE(logs.contains("streamdeck - WARNING - Key reading stopped: "));
    EXPECT_THROW(deck->get_serial_number(), std::runtime_error);
    EXPECT_THROW(deck->set_key_image(0, std::nullopt), std::runtime_error);
    EXPECT_THROW(deck->reset(), std::runtime_error);
    EXPECT_TRUE(StreamDeck::enumerate().empty());
    deck->close();
    EXPECT_EQ(device.open_handles(), 0);

    device.replug();
    EXPECT_THROW(deck->get_serial_number(), std::runtime_error) << "closed";
    auto again = open_first();
    again->set_key_callback(events.callback());
    device.press(1);
    ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }));
    EXPECT_EQ(again->get_serial_number(), "V20000000001");
}

TEST(StreamDeck, UnplugInTheMiddleOfAnyCall) {
    struct Case {
        SimCall call;
        int skip;
        std::function<void(StreamDeck&)> action;
    };
    const std::vector<Case> cases{
        {SimCall::Write, 2, [](StreamDeck& d) { d.set_key_image(0, std::nullopt); }}, // third page of the image
        {SimCall::SendFeature, 0, [](StreamDeck& d) { d.set_brightness(10); }},
        {SimCall::SendFeature, 0, [](StreamDeck& d) { d.reset(); }},
        {SimCall::GetFeature, 0, [](StreamDeck& d) { d.get_serial_number(); }},
        {SimCall::GetFeature, 0, [](StreamDeck& d) { d.get_firmware_version(); }},
        {SimCall::Open, 0, [](StreamDeck& d) { d.open(); }},
    };
    for (const auto& c : cases) {
        ScopedSimulatedDecks sim;
        SimulatedDeck& device = sim.add_deck(0x0063, "MINI00000001");
        auto deck = StreamDeck::enumerate().front();
        if (c.call != SimCall::Open)
            deck->open();
        device.unplug_during(c.call, c.skip);
        EXPECT_THROW(c.action(*deck), std::runtime_error);
        EXPECT_FALSE(device.plugged());
        EXPECT_THROW(deck->get_serial_number(), std::runtime_error);
        deck->close();
        EXPECT_EQ(device.open_handles(), 0);
    }
}

TEST(StreamDeck, UnplugDuringTheReadingThreadsRead) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x0080, "MK2000000001");
    auto deck = open_first();
    Events events;
    deck->set_key_callback(events.callback());
    device.unplug_during(SimCall::Read);
    ASSERT_TRUE(wait_until([&] { return !deck->is_reading(); }));
    deck.reset(); // the destructor closes; nothing hangs
    EXPECT_EQ(device.open_handles(), 0);
}

// Key images written from this thread while the reading thread delivers a stream of key events: every event
// arrives, every image arrives, and the handle is never used by two calls at once besides the read.
TEST(StreamDeck, WritesWhileKeysAreRead) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x006C, "XL0000000001");
    auto deck = open_first();
    Events events;
    deck->set_key_callback(events.callback());
    std::thread presser([&] {
        for (int i = 0; i < 200; ++i) {
            device.press(i % 32);
            device.release(i % 32);
        }
    });
    const auto image = deck->to_native_key_format(quadrants(96));
    for (int i = 0; i < 64; ++i)
        deck->set_key_image(i % 32, image);
    presser.join();
    ASSERT_TRUE(wait_until([&] { return events.size() >= 400; }));
    EXPECT_EQ(device.images_shown(), 64);
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

// The key callback may close its own deck (and drop the last reference to it) without hanging.
TEST(StreamDeck, CloseFromTheKeyCallback) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x0080, "MK2000000001");
    struct State {
        std::mutex mutex;
        std::shared_ptr<StreamDeck> holder;
        std::atomic<bool> called{false};
    };
    auto state = std::make_shared<State>(); // the callback outlives this test's stack frame by a moment
    state->holder = open_first();
    state->holder->set_key_callback([state](StreamDeck& d, int, bool) {
        d.close();
        std::shared_ptr<StreamDeck> last;
        {
            std::lock_guard lock(state->mutex);
            last = std::move(state->holder);
        }
        last.reset();
        state->called = true;
    });
    device.press(0);
    ASSERT_TRUE(wait_until([&] { return state->called.load(); }));
    EXPECT_EQ(device.open_handles(), 0);
    // The reader, which could not join itself, has an owner that joins it once it has returned.
    EXPECT_EQ(keyvane::streamdeck::end_retired_threads(std::chrono::seconds(5)), 0);
}

TEST(StreamDeck, NoCallbacksAfterClose) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x0080, "MK2000000001");
    auto deck = open_first();
    Events events;
    deck->set_key_callback(events.callback());
    device.press(0);
    ASSERT_TRUE(wait_until([&] { return events.size() == 1; }));
    deck->close();
    device.release(0);
    device.press(1);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_THROW(deck->set_brightness(10), StreamDeckError);
}

TEST(HidapiBackend, OpenFailureSaysWhy) {
    auto backend = make_hidapi_backend();
    EXPECT_NO_THROW(backend->enumerate(ELGATO_VENDOR_ID));
    HidDeviceInfo missing{"/nonexistent/hidraw99", ELGATO_VENDOR_ID, 0x0080, ""};
    try {
        backend->open(missing);
        FAIL() << "opened a missing device";
    } catch (const HidError& e) {
        EXPECT_EQ(e.kind(), HidError::Kind::Disconnected);
    }
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens any file; the permission case cannot be shown";
    keyvane::test::TempDir dir;
    const auto node = dir / "hidraw0";
    keyvane::test::write_file(node, "");
    ::chmod(node.c_str(), 0);
    try {
        backend->open({node.string(), ELGATO_VENDOR_ID, 0x0080, ""});
        FAIL() << "opened a node without permission";
    } catch (const HidError& e) {
        EXPECT_EQ(e.kind(), HidError::Kind::PermissionDenied);
        EXPECT_NE(std::string(e.what()).find("60-keyvane-streamdeck.rules"), std::string::npos);
    }
}

// Both udev rules grant access to exactly the models of the table, on both subsystems: the one of the local
// session (uaccess) and the one of the group "keyvane" (the system service, machines without a seat).
TEST(UdevRule, ListsEveryProductIdOfTheModelTable) {
    std::set<uint16_t> table;
    for (const Model& m : all_models())
        table.insert(m.product_id);
    const std::regex product(R"re(ATTRS?\{idProduct\}=="([0-9a-f]{4})")re");
    const std::regex subsystem(R"re(SUBSYSTEMS?=="(usb|hidraw)")re");
    for (const auto& [file, grant] :
         {std::pair{"60-keyvane-streamdeck.rules", R"(MODE="0660", TAG+="uaccess")"},
          std::pair{"62-keyvane-streamdeck-service.rules", R"(GROUP="keyvane", MODE="0660")"}}) {
        SCOPED_TRACE(file);
        std::ifstream in(std::string(KEYVANE_SOURCE_DIR "/packaging/linux/") + file);
        ASSERT_TRUE(in) << "rule file missing";
        std::map<std::string, std::set<uint16_t>> rules;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::smatch p, s;
            ASSERT_TRUE(std::regex_search(line, p, product)) << line;
            ASSERT_TRUE(std::regex_search(line, s, subsystem)) << line;
            EXPECT_NE(line.find(R"(ATTRS{idVendor}=="0fd9")"), std::string::npos) << line;
            EXPECT_NE(line.find(grant), std::string::npos) << line;
            rules[s[1]].insert(static_cast<uint16_t>(std::stoi(p[1], nullptr, 16)));
        }
        EXPECT_EQ(rules["usb"], table);
        EXPECT_EQ(rules["hidraw"], table);
    }
}

// Some devices drop a feature report that follows another too closely: the simulated deck counts reports less
// than 1 ms apart as a fault, and the device layer leaves that much room after each one, sent or read.
TEST(StreamDeck, FeatureReportsAreSpacedByAMillisecond) {
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(0x0080, "MK2000000001");
    {
        auto raw = sim.backend().open(device.info());
        const auto report = reports::brightness_report(*find_model(0x0080), 10);
        raw->send_feature_report(report.data(), report.size());
        raw->send_feature_report(report.data(), report.size());
        // Emulated, two calls are never within a millisecond of each other.
        if (!keyvane::test::under_emulator()) {
            ASSERT_EQ(device.protocol_errors().size(), 1u) << "the check itself";
            EXPECT_NE(device.protocol_errors()[0].find("after the previous one"), std::string::npos);
        }
    }
    SimulatedDeck& other = sim.add_deck(0x0090, "MINI00000002"); // tries 32-byte reads, then 17
    other.set_max_feature_read_length(17);
    const auto decks = StreamDeck::enumerate();
    ASSERT_EQ(decks.size(), 2u);
    for (std::size_t i = 0; i < decks.size(); ++i) {
        SimulatedDeck* d = i == 0 ? &device : &other;
        const auto& deck = decks[i];
        deck->open();
        const std::size_t errors_before = d->protocol_errors().size();
        for (int round = 0; round < 5; ++round) {
            deck->reset();
            deck->set_brightness(10 * round);
            deck->get_serial_number();
            deck->get_firmware_version();
            EXPECT_TRUE(deck->probe());
        }
        EXPECT_EQ(d->protocol_errors().size(), errors_before) << d->protocol_errors().back();
    }
}
