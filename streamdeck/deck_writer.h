// The writing thread of one open deck: reset, brightness, sensor lights, key images and the screen's picture are
// handed to it and return at once, and it carries them out in that order. Owned by the deck manager, one per
// connection; the thread holds the deck and its own state by shared_ptr, so that the owner never waits for the device,
// not even when it lets the writer go (its thread then goes to the retired threads' owner, and the end of the process
// does not wait for a stalled write). The calls below are made from one thread (the owner's); events are reported on
// the writing thread.
//
// While writes queue up (a slow or stalled device), the newest image of a key replaces the one still waiting, and
// keys keep the order in which they were first asked for. A write that fails leaves its key waiting: the writer
// pauses, asks the device for its serial number, and writes the key again once the device answers. When the device
// has been idle for PROBE_INTERVAL it is asked as well, so a deck that is gone is noticed (StreamDeck::is_lost);
// while its keys are being read the reading thread notices an unplug through its read, and an idle deck is asked
// only every READING_PROBE_INTERVAL.
// On the screen besides the keys the newest picture wins over one still waiting; after every reset the last picture
// (black until one came), and the last colour of each sensor light, are written again, since the deck keeps none of
// them.
#pragma once

#include "streamdeck/retired_threads.h"
#include "streamdeck/stream_deck.h"

#include <QColor>
#include <QImage>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace keyvane::streamdeck {

class DeckWriter {
public:
    // What the writing thread did, for the owner's log.
    struct Event {
        enum class Kind {
            BrightnessSet,    // percent
            BrightnessFailed, // percent, error
            ResetFailed,      // error (the reset asked for with reset())
            KeyFailed,        // key, error, clearing: the image came from clear_all_keys
            ScreenFailed,     // error
            SensorFailed,     // key: the sensor, error
            CloseFailed,      // error (the reset before the close)
        };
        Kind kind;
        int key = -1;
        int percent = 0;
        bool clearing = false;
        bool repeated = false; // the same job failed before, with no success in between
        std::string error;
    };
    // Called on the writing thread. It must not call back into this writer.
    using EventSink = std::function<void(const Event& event)>;

    static constexpr std::chrono::milliseconds RETRY_PAUSE{250};
    static constexpr std::chrono::milliseconds PROBE_INTERVAL{2000};
    static constexpr std::chrono::milliseconds READING_PROBE_INTERVAL{5000};

    // Starts the thread; `deck` is open.
    DeckWriter(std::shared_ptr<StreamDeck> deck, EventSink events);
    // Ends like finish(false) unless finish was called; does not wait for the thread.
    ~DeckWriter();
    DeckWriter(const DeckWriter&) = delete;
    DeckWriter& operator=(const DeckWriter&) = delete;

    void reset();
    void set_brightness(int percent);
    // A null image makes the key black. `key` must be a key of the deck.
    void set_key_image(int key, QImage image, bool clearing = false);
    // A null image makes the screen black. Nothing for a deck without a screen.
    void set_screen_image(QImage image);
    // `sensor` must be a touch sensor of the deck.
    void set_sensor_color(int sensor, QColor color);

    // Drops what is still waiting, resets the deck when `reset_first` (the key images go), closes it and ends the
    // thread, all on the writing thread. Returns at once; later calls are ignored.
    void finish(bool reset_first);

    // Nothing waiting and nothing being written (or the deck is lost, so nothing will be). Never blocks.
    bool idle() const;
    // For tests and benchmarks (it blocks): waits until idle(); false when the time ran out.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // Writing threads of the process that have not ended yet (those let go of included).
    static int running_threads();

    struct State; // shared by the owner's calls and the writing thread

private:
    static void run(std::shared_ptr<State> state, std::shared_ptr<State> previous, std::shared_ptr<ThreadEnd> end);

    std::shared_ptr<State> state_;
    std::shared_ptr<ThreadEnd> end_;
    std::thread thread_; // handed to the retired threads' owner when the writer goes (retired_threads.h)
};

} // namespace keyvane::streamdeck
