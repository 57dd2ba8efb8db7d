// The program's only contact with Stream Deck hardware: finds the attached decks, opens the first one that can be
// opened or the one with a given serial number, sets brightness, writes key images, the screen's picture and the
// sensor lights, and forwards key events to one receiver and dial, strip and sensor events to another. Owned by the
// application controller, which replaces it whole when the deck changes.
// Threads: the manager is used from one thread at a time; enumerate_all_decks from any thread. connect,
// connect_by_serial and enumerate_all_decks talk to the devices while they run (opening, serial number, firmware),
// so the deck supervisor calls them on its worker thread and hands a connected manager to the GUI thread, which
// uses it from then on. Everything else returns at once: reset, brightness, key images, the screen and the sensor
// lights are carried out by the open deck's writing thread, and the queries below only read what the connection
// learnt. Key and other input events arrive on the deck's reading thread. No operation lets an error out: failures
// are logged, and the two connect operations answer false.
#pragma once

#include "core/deck_info.h"
#include "core/deck_input.h"
#include "streamdeck/stream_deck.h"

#include <QColor>
#include <QImage>
#include <QSize>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

namespace streamdeck {
class DeckWriter;
}

class DeckManager {
public:
    // Called on the deck's reading thread: (key index, pressed).
    using KeyReceiver = std::function<void(int key_index, bool pressed)>;

    // The one receiver of key events. Assigning replaces it atomically while the reading thread may be calling
    // the previous one; an event that has already picked up the previous receiver still goes there.
    class KeyReceiverSlot {
    public:
        KeyReceiverSlot();
        KeyReceiverSlot(const KeyReceiverSlot&) = delete;
        KeyReceiverSlot& operator=(const KeyReceiverSlot&) = delete;
        KeyReceiverSlot& operator=(KeyReceiver receiver); // an empty function clears it
        KeyReceiverSlot& operator=(std::nullptr_t);
        explicit operator bool() const;
        // Calls the receiver on the calling thread; false when there is none.
        bool operator()(int key_index, bool pressed) const;

    private:
        friend class DeckManager;
        struct State;
        std::shared_ptr<State> state_; // shared with the deck's key callback, which outlives nothing else
    };

    // Called on the deck's reading thread for each dial, strip or sensor event (never for keys).
    using InputReceiver = std::function<void(const DeckInput& input)>;
    // The one receiver of those events, replaced like the key receiver.
    class InputReceiverSlot {
    public:
        InputReceiverSlot();
        InputReceiverSlot(const InputReceiverSlot&) = delete;
        InputReceiverSlot& operator=(const InputReceiverSlot&) = delete;
        InputReceiverSlot& operator=(InputReceiver receiver); // an empty function clears it
        InputReceiverSlot& operator=(std::nullptr_t);
        explicit operator bool() const;
        // Calls the receiver on the calling thread; false when there is none.
        bool operator()(const DeckInput& input) const;

    private:
        friend class DeckManager;
        struct State;
        std::shared_ptr<State> state_;
    };

    DeckManager();
    // Lets the deck go without a reset: its writing thread closes it once the write in progress is done. Does not
    // wait for the device.
    ~DeckManager();
    DeckManager(const DeckManager&) = delete;
    DeckManager& operator=(const DeckManager&) = delete;

    // The brightness of the settings table (deck.brightness).
    static int default_brightness();
    // Tries the attached decks in turn and takes the first that opens: reset, brightness, key callback. A deck that
    // cannot be opened (busy, no permission) is skipped; last_open_problem says why when none could be.
    bool connect(int brightness = default_brightness());
    // The same with the deck whose serial number equals `serial_number`; every other deck opened to compare is
    // closed again, and decks that cannot be opened are skipped. Only that deck is ever taken.
    bool connect_by_serial(const std::string& serial_number, int brightness = default_brightness());
    // Lists every attached deck; never fails (an error gives a shorter list). Touches no manager's deck. Any thread.
    static std::vector<DeckInfo> enumerate_all_decks();
    // Stops key events at once and lets the deck go: its writing thread drops what still waits, resets the deck
    // and closes it, after the write in progress. `deck` is absent afterwards, the other fields keep their values.
    // Never waits for the device; a deck that is lost (re-enumerated, unplugged) is released the same way.
    void disconnect();

    // nullopt (or a null image) makes the key black. Returns at once; the newest image of a key wins over one that
    // still waits. A key whose write fails is written again once the device answers. Failures are logged only.
    void set_key_image(int key_index, const std::optional<QImage>& image);
    void clear_all_keys();
    void set_brightness(int percent);

    // The deck's screen besides its keys: the touch strip of the + (800 x 100) and + XL (1200 x 100), the info bar
    // of the Neo (248 x 58), as the operator sees it; empty for a deck without one (and before any connection).
    QSize screen_size() const;
    // A picture for that screen, scaled to screen_size; a null image makes it black. Returns at once; the newest
    // picture wins over one that still waits, and the screen is drawn again after the deck was reset. Nothing for
    // a deck without a screen.
    void set_screen_image(const QImage& image);
    // Dials (the + has 4, the + XL 6) and touch sensors (the Neo has 2, each with a light), 0 for none.
    int dial_count() const;
    int sensor_count() const;
    // The light of touch sensor `sensor` (0: left, 1: right); black turns it off. Returns at once.
    void set_sensor_color(int sensor, const QColor& color);

    // True once the open deck is known to be gone (unplugged, re-enumerated, no longer answering): from then on
    // nothing reaches it, and the owner disconnects and connects afresh. Never blocks; false without a deck.
    bool is_lost() const;
    // Facts of the deck learnt at the last successful connection; kept after disconnect like rows and columns.
    const std::string& serial() const { return serial_; }
    const std::string& deck_type() const { return deck_type_; }
    QSize key_image_size() const { return key_image_size_; }
    // Why the last connect or connect_by_serial found a deck but could not use it; nothing after a success or when
    // no deck was attached.
    const std::optional<DeckOpenProblem>& last_open_problem() const { return open_problem_; }
    // Whether reset, brightness or key images still wait for the device. Never blocks.
    bool writes_pending() const;
    // For tests and benchmarks only (it blocks): waits until nothing waits for the device; false on time-out.
    bool wait_until_written(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    std::pair<int, int> key_index_to_coords(int key_index) const; // (row, column); (0, 0) before any connection
    int coords_to_key_index(int row, int col) const;

    std::shared_ptr<streamdeck::StreamDeck> deck; // the open deck, or null
    int rows = 0;
    int columns = 0;
    int key_count = 0;
    KeyReceiverSlot on_key_press;
    InputReceiverSlot on_input;

private:
    struct Failure {
        std::string message;
        std::optional<DeckOpenProblem> problem; // set when the deck was found but could not be opened
    };

    static bool _try_open(const std::shared_ptr<streamdeck::StreamDeck>& candidate, std::vector<Failure>& failures,
                          bool counts);
    bool _take_over(const std::shared_ptr<streamdeck::StreamDeck>& candidate, int brightness,
                    std::vector<Failure>& failures);
    void _report_failures(const std::vector<Failure>& failures);
    static void _key_callback(const std::shared_ptr<KeyReceiverSlot::State>& receiver, int key, bool pressed);
    static void _input_callback(const std::shared_ptr<InputReceiverSlot::State>& receiver,
                                const streamdeck::reports::InputEvent& event);

    std::unique_ptr<streamdeck::DeckWriter> writer_; // the open deck's writing thread
    std::string serial_;
    std::string deck_type_;
    QSize key_image_size_;
    QSize screen_size_; // these three kept after disconnect, as rows and columns
    int dial_count_ = 0;
    int sensor_count_ = 0;
    std::optional<DeckOpenProblem> open_problem_;
};

} // namespace keyvane
