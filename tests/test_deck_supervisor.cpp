// The deck supervision against simulated decks that answer slowly or stall: the window's thread never waits for
// the deck's USB calls (at start, on a monitor tick, for the settings' deck list), the answers still arrive and are
// used, and neither stopping nor the end of the process waits for a stalled write. Also the idle deck: its reading
// thread sleeps until a report comes instead of polling, while a key press still arrives at once.
#include "core/controller/deck_supervisor.h"

#include "core/deck_manager.h"
#include "streamdeck/retired_threads.h"
#include "support/emulation.h"
#include "support/fake_view.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

using keyvane::DeckInfo;
using keyvane::DeckManager;
using keyvane::DeckSupervisor;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimCall;
using keyvane::test::SimulatedDeck;
using keyvane::test::wait_until;
using Cause = DeckSupervisor::Cause;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t MK2 = 0x0080; // 3 x 5, 72 px keys

void ensure_gui_application() {
    if (QGuiApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_deck_supervisor";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // never destroyed: fonts stay valid until the process ends
}

// The longest time between two ticks of a 10 ms timer on the GUI thread while the test waits for events.
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max(longest_, clock_.restart()); });
        clock_.start();
        timer_.start();
    }
    qint64 longest_ms() const { return std::max(longest_, clock_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// A stall of the GUI thread this long is one that waited for the device; a prompt one stays far below, also
// under the sanitizers on a loaded machine (taking a deck up saves the configuration: a disk write). The slow
// devices below take 2 s or more for each feature report, and an opening makes two of them.
qint64 stall_bound_ms() { return keyvane::test::under_emulator() ? 3000 : 1500; }

class DeckSupervisorTest : public ::testing::Test {
protected:
    keyvane::test::LogCapture logs;
    ScopedSimulatedDecks sim;
    keyvane::test::TempDir dir;
    std::unique_ptr<keyvane::ConfigManager> cm;
    keyvane::test::FakeView view;
    std::unique_ptr<DeckSupervisor> supervisor;
    std::vector<DeckSupervisor::Change> changes;

    void SetUp() override {
        ensure_gui_application();
        fs::create_directories(dir / "cfg");
        cm = std::make_unique<keyvane::ConfigManager>(dir / "cfg");
        cm->load();
        supervisor = std::make_unique<DeckSupervisor>(*cm, view);
        supervisor->on_deck_changed = [this](const DeckSupervisor::Change& change) { changes.push_back(change); };
    }

    void TearDown() override {
        if (supervisor)
            supervisor->stop();
    }

    bool told(Cause cause, bool with_deck) const {
        for (const auto& change : changes)
            if (change.cause == cause && (change.deck != nullptr) == with_deck)
                return true;
        return false;
    }

    // Milliseconds that `call` took.
    template <class Call>
    static qint64 timed(Call&& call) {
        QElapsedTimer clock;
        clock.start();
        call();
        return clock.elapsed();
    }
};

} // namespace

// A deck whose feature reports take seconds each (the serial number and firmware reads of an opening): start goes
// on without it after a moment, and the deck is taken up once it has answered.
TEST_F(DeckSupervisorTest, SlowDeckAtStartHoldsUpTheStartOnlyForAMoment) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    deck.set_call_delay(SimCall::GetFeature, 3000ms);
    const qint64 took = timed([&] { supervisor->start(); });
    EXPECT_LT(took, DeckSupervisor::START_WAIT.count() + stall_bound_ms()) << "an opening takes 6 s here";
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].cause, Cause::Start);
    EXPECT_TRUE(changes[0].still_opening);
    EXPECT_TRUE(logs.contains("Stream Deck has not answered within 1000 ms"));

    StallMeter meter;
    ASSERT_TRUE(wait_until([&] { return told(Cause::Appeared, true); }, 20s)) << "the late answer is used";
    EXPECT_LT(meter.longest_ms(), stall_bound_ms());
    EXPECT_EQ(supervisor->deck()->rows, 3);
    EXPECT_EQ(supervisor->serial(), std::optional<std::string>("AL12K1A01234"));
}

// No deck at start; one that answers slowly is plugged in. The monitor's look at it runs beside the window.
TEST_F(DeckSupervisorTest, SlowDeckFoundByTheMonitorNeverStallsTheWindow) {
    supervisor->start();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].failed);
    EXPECT_FALSE(changes[0].still_opening);
    supervisor->start_monitor();

    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    deck.set_call_delay(SimCall::GetFeature, 2000ms);
    StallMeter meter;
    ASSERT_TRUE(wait_until([&] { return told(Cause::Appeared, true); }, 20s));
    EXPECT_LT(meter.longest_ms(), stall_bound_ms()) << "the opening takes 4 s";
    EXPECT_EQ(cm->get("deck", "known_decks").size(), 1u) << "a new deck is recorded";
}

// A deck whose serial number read fails only after seconds, on every look: the window keeps running, and the
// monitor does not stack a second look on top of one still under way.
TEST_F(DeckSupervisorTest, DeckThatFailsSlowlyOnEveryLookNeverStallsTheWindow) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    deck.set_serial_unreadable(true);
    deck.set_call_delay(SimCall::GetFeature, 3000ms);
    supervisor->start();
    supervisor->start_monitor();
    StallMeter meter;
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Checking for Stream Deck...") >= 2; }, 30s));
    EXPECT_LT(meter.longest_ms(), stall_bound_ms()) << "each look takes 3 s";
    EXPECT_EQ(supervisor->deck(), nullptr);
    EXPECT_LE(deck.open_handles(), 1) << "one look at a time";
}

// The settings' deck list with a deck in use that has turned slow: the list comes in the background, the deck is
// listed and taken back.
TEST_F(DeckSupervisorTest, DeckListFromASlowDeckComesWhileTheWindowRuns) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    supervisor->start();
    ASSERT_TRUE(told(Cause::Start, true));
    deck.set_call_delay(SimCall::GetFeature, 2000ms);

    std::optional<std::vector<DeckInfo>> listed;
    StallMeter meter;
    const qint64 asking =
        timed([&] { supervisor->list_decks([&](std::vector<DeckInfo> decks) { listed = std::move(decks); }); });
    EXPECT_FALSE(listed) << "never before the call has returned";
    ASSERT_TRUE(wait_until([&] { return listed.has_value() && told(Cause::Relisted, true); }, 20s));
    EXPECT_LT(std::max(asking, meter.longest_ms()), stall_bound_ms()) << "listing and taking back take 6 s";
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].serial, "AL12K1A01234");
    EXPECT_NE(supervisor->deck(), nullptr);
}

// Stopping while the worker is caught in a stalled call, and while the deck's writer is caught in a stalled
// write: stop returns at once, and the answers that come afterwards go nowhere.
TEST_F(DeckSupervisorTest, StopIsPromptWhateverTheDeckIsStuckIn) {
    SimulatedDeck& deck = sim.add_deck(MK2, "AL12K1A01234");
    supervisor->start();
    ASSERT_TRUE(told(Cause::Start, true));
    DeckManager* manager = supervisor->deck();
    deck.stall(SimCall::Write);
    manager->set_key_image(0, QImage(72, 72, QImage::Format_RGB888));
    ASSERT_TRUE(wait_until([&] { return deck.stalled_calls() > 0; }));
    deck.stall(SimCall::GetFeature);
    std::optional<std::vector<DeckInfo>> listed;
    supervisor->list_decks([&](std::vector<DeckInfo> decks) { listed = std::move(decks); });
    ASSERT_TRUE(wait_until([&] { return deck.stalled_calls() > 1; })) << "the listing is stuck as well";

    const qint64 took = timed([&] { supervisor->stop(); });
    EXPECT_LT(took, 1000) << "stop waited for the device";
    deck.unstall();
    EXPECT_TRUE(wait_until([&] { return keyvane::streamdeck::retired_threads_running() == 0; }));
    EXPECT_FALSE(listed) << "a stopped supervisor answers nothing";
    QCoreApplication::processEvents();
    EXPECT_FALSE(listed);
}

// The end of the process waits a moment for the deck's writer, not for the write it is caught in (3 s here). The
// exit handler registered first runs last, after everything the program's own end does.
TEST(DeckExit, EndOfProcessDoesNotWaitForAStalledWrite) {
    // The death test runs its case in a program of its own, which a user-mode emulator cannot start.
    if (keyvane::test::under_emulator())
        GTEST_SKIP() << "a user-mode emulator cannot start another program";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<std::int64_t> exit_began{0};
            std::atexit([] {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() - exit_began;
                ::_exit(ms < 1000 ? 0 : 3);
            });
            ensure_gui_application();
            auto* sim = new ScopedSimulatedDecks; // left to the end of the process, with its stall
            SimulatedDeck& deck = sim->add_deck(MK2, "AL12K1A01234");
            auto manager = std::make_unique<DeckManager>();
            if (!manager->connect() || !manager->wait_until_written())
                ::_exit(4);
            deck.set_call_delay(SimCall::Write, 3000ms);
            manager->set_key_image(0, QImage(72, 72, QImage::Format_RGB888));
            if (!wait_until([&] { return deck.stalled_calls() > 0; }))
                ::_exit(5);
            manager->disconnect();
            manager.reset();
            exit_began = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An idle deck's reading thread sleeps in its read until a report comes: a deck whose reads cannot be woken (and
// so are read with a short time-out, as before) shows what polling costs meanwhile. A press still arrives at once,
// and closing wakes the sleeping read.
TEST(IdleDeck, ReadsOnlyWhenAReportComes) {
    keyvane::test::LogCapture logs;
    ScopedSimulatedDecks sim;
    SimulatedDeck& sleeping = sim.add_deck(MK2, "AL12K1A00001");
    SimulatedDeck& polling = sim.add_deck(MK2, "AL12K1A00002");
    polling.set_reads_wakeable(false);
    DeckManager first;
    DeckManager second;
    ASSERT_TRUE(first.connect_by_serial("AL12K1A00001"));
    ASSERT_TRUE(second.connect_by_serial("AL12K1A00002"));
    std::atomic<int> presses{0};
    first.on_key_press = [&](int key, bool pressed) { presses += key == 4 && pressed; };
    second.on_key_press = [](int, bool) {};
    ASSERT_TRUE(wait_until([&] { return sleeping.read_calls() >= 1; }));

    const int polls_before = polling.read_calls();
    const int reads_before = sleeping.read_calls();
    ASSERT_TRUE(wait_until([&] { return polling.read_calls() >= polls_before + 30; }, 20s)); // 1.5 s of polling
    EXPECT_LE(sleeping.read_calls() - reads_before, 1);

    sleeping.press(4);
    EXPECT_TRUE(wait_until([&] { return presses == 1; }));

    auto deck = first.deck;
    QElapsedTimer clock;
    clock.start();
    deck->close(); // what the writing thread does at a disconnect
    EXPECT_LT(clock.elapsed(), 1000) << "the sleeping read was not woken";
    EXPECT_FALSE(deck->is_reading());
    first.disconnect();
}
