// The simulated deck unplugged and plugged back in fifty times while key images are being written and its keys are
// being pressed, through the deck manager as the controller uses it: a new manager per connection, every key drawn
// again, the old manager disconnected once it reports the loss. Nothing throws or crashes, each loss is reported
// and ends the reading thread, each new connection delivers key events, and no thread or device handle is left
// behind (the writing threads end by themselves after the disconnect).
#include "core/deck_manager.h"
#include "streamdeck/deck_writer.h"
#include "streamdeck/retired_threads.h"
#include "support/log_capture.h"
#include "support/process_counts.h"
#include "support/simulated_streamdeck.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using keyvane::DeckManager;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimCall;
using keyvane::test::SimulatedDeck;
using keyvane::test::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t MK2 = 0x0080; // 15 keys, 72 x 72 JPEG

QImage key_picture(int round, int key) {
    QImage image(72, 72, QImage::Format_RGB888);
    image.fill(QColor::fromHsv((round * 37 + key * 11) % 360, 200, 200));
    return image;
}

} // namespace

TEST(DeckFaults, UnpluggedAndPluggedBackFiftyTimesWhileKeysAreDrawnAndPressed) {
    LogCapture logs;
    ScopedSimulatedDecks sim;
    SimulatedDeck& device = sim.add_deck(MK2, "AL12K1A01234");
    keyvane::test::settle_runtime_threads();
    [[maybe_unused]] const int threads_before = keyvane::test::thread_count();

    // The operator's hand: presses and releases keys all the time, plugged in or not.
    std::atomic<bool> stop{false};
    std::thread hand([&] {
        std::mt19937 random(15);
        while (!stop) {
            const int key = static_cast<int>(random() % 15);
            device.press(key);
            device.release(key);
            std::this_thread::sleep_for(1ms); // the pace of the presses, not a wait for anything
        }
    });

    std::atomic<int> presses{0};
    std::atomic<int> bad_keys{0};
    std::mt19937 random(50);
    for (int round = 1; round <= 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DeckManager manager;
        manager.on_key_press = [&](int key, bool pressed) {
            if (key < 0 || key >= 15)
                ++bad_keys;
            if (pressed)
                ++presses;
        };
        ASSERT_TRUE(manager.connect());
        const int presses_before = presses;
        for (int key = 0; key < manager.key_count; ++key)
            manager.set_key_image(key, key_picture(round, key));
        EXPECT_TRUE(manager.wait_until_written());
        for (int key = 0; key < manager.key_count; ++key)
            EXPECT_FALSE(device.key_image(key).isNull()) << "key " << key << " not drawn";
        EXPECT_TRUE(wait_until([&] { return presses > presses_before; })) << "no key event on this connection";

        // Gone between two calls, or in the middle of writing one of the next key images.
        if (round % 2 == 0)
            device.unplug();
        else
            device.unplug_during(SimCall::Write, static_cast<int>(random() % 24));
        for (int key = 0; key < manager.key_count; ++key)
            manager.set_key_image(key, key_picture(round + 1, key));
        device.unplug();
        EXPECT_TRUE(wait_until([&] { return manager.is_lost(); })) << "the loss was not noticed";
        EXPECT_TRUE(wait_until([&] { return !manager.deck->is_reading(); })) << "the reading thread did not end";
        manager.disconnect();
        EXPECT_FALSE(manager.deck);
        device.replug();
    }
    stop = true;
    hand.join();

    EXPECT_EQ(bad_keys, 0);
    EXPECT_TRUE(wait_until([&] { return device.open_handles() == 0; }));
    EXPECT_EQ(logs.count_containing(" is lost: "), 50) << "one loss per round";
    // Every writing thread has ended, none is left with the retired threads' owner (the reading threads are joined
    // at the disconnect).
    EXPECT_TRUE(wait_until([] { return keyvane::streamdeck::DeckWriter::running_threads() == 0; }))
        << keyvane::streamdeck::DeckWriter::running_threads() << " writing threads left";
    EXPECT_TRUE(wait_until([] { return keyvane::streamdeck::retired_threads_running() == 0; }));
#if !defined(_WIN32)
    // And nothing else either. Windows' own thread pool adds and ends workers of its own at any time, so the
    // process's count says nothing about ours there.
    EXPECT_TRUE(wait_until([&] { return keyvane::test::thread_count() == threads_before; }))
        << keyvane::test::thread_count() << " threads instead of " << threads_before;
#endif
}
