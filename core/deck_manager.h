// The program's only contact with Stream Deck hardware: finds the attached decks, opens the first one or the one
// with a given serial number, sets brightness, writes key images and forwards key events to one receiver.
// Owned by the application controller, which replaces it whole when the deck changes. Every operation runs on the
// GUI thread (enumerate_all_decks on any thread); key events arrive on the deck's reading thread. No operation
// lets an error out: failures are logged, and the two connect operations answer false.
#pragma once

#include "core/deck_info.h"
#include "streamdeck/stream_deck.h"

#include <QImage>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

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

    DeckManager() = default;
    ~DeckManager() = default; // drops the deck, which closes it if nobody else holds it
    DeckManager(const DeckManager&) = delete;
    DeckManager& operator=(const DeckManager&) = delete;

    // Opens the first attached deck, resets it, sets the brightness and registers the key callback.
    bool connect(int brightness = 70);
    // The same with the deck whose serial number equals `serial_number`; every other deck opened to compare is
    // closed again. A deck that cannot be opened ends the search.
    bool connect_by_serial(const std::string& serial_number, int brightness = 70);
    // Lists every attached deck; never fails (an error gives a shorter list). Touches no manager's deck. Any thread.
    static std::vector<DeckInfo> enumerate_all_decks();
    // Resets and closes the deck; `deck` is absent afterwards, the other fields keep their values.
    void disconnect();

    // nullopt (or a null image) makes the key black. Failures are logged only.
    void set_key_image(int key_index, const std::optional<QImage>& image);
    void clear_all_keys();
    void set_brightness(int percent);

    std::pair<int, int> key_index_to_coords(int key_index) const; // (row, column); (0, 0) before any connection
    int coords_to_key_index(int row, int col) const;

    std::shared_ptr<streamdeck::StreamDeck> deck; // the open deck, or null
    int rows = 0;
    int columns = 0;
    int key_count = 0;
    KeyReceiverSlot on_key_press;

private:
    void _finish_connection(int brightness);
    void _abandon_connection(const std::string& reason);
    static void _key_callback(const std::shared_ptr<KeyReceiverSlot::State>& receiver, int key, bool pressed);
};

} // namespace keyvane
