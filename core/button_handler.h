// Turns the press and release events of deck keys into gestures (single click, long press, double click) and
// sends each gesture's switching commands to the server, keeping the split-RX memory between gestures.
// Owned by the server session (std::shared_ptr), one per StateManager; replaced together with the model and client.
// Entered from the session's command thread, which also runs its long-press and double-click deadlines
// (next_deadline, run_deadlines) against the handler's clock; the getters are read from any thread. One reentrant
// lock serialises everything. Lock order: this handler's lock, then the model's lock, then the client's send lock.
#pragma once

#include "core/state_types.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

class ConfigManager;
class StateManager;
class ZORVAClient;

// The time the handler's gestures are measured in, and the pause of a paced command sequence. The program uses
// the monotonic clock and real sleeps; tests put a clock in their own hands in its place. Any thread.
class GestureClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~GestureClock() = default;
    virtual time_point now() const = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // The monotonic clock, shared by every handler that is given no other.
    static std::shared_ptr<GestureClock> steady();
};

// What a key showed at the moment of a gesture: resolved on the thread that saw the gesture and handed over with
// it, so that the gesture acts on this item whatever the layout says when its command is composed.
struct KeyItem {
    int key_index = 0;
    std::string item_type; // "antenna" or "function"
    int item_id = 0;
    std::string short_name;
    bool additive = false;  // antenna: a click adds to / removes from the selection
    bool momentary = false; // function: a push button rather than a toggle

    bool is_antenna() const { return item_type == ITEM_ANTENNA; }
    bool operator==(const KeyItem&) const = default;
};

// The record of one key's press, from the press until its gesture is complete. Guarded by the handler's lock.
struct ButtonState {
    int key_index = 0;
    KeyItem item;                                                // what the key showed when it was pressed
    GestureClock::time_point press_time;                         // only for the logged press duration
    std::optional<GestureClock::time_point> long_press_deadline; // an antenna's press, until released or acted on
    bool long_press_sent = false;
    std::optional<GestureClock::time_point> double_click_deadline; // while the window for a second press is open
    bool waiting_double_click = false;
    bool is_double_click = false;
    // The delays of this gesture, taken from the configuration at its first press.
    std::chrono::milliseconds long_press_delay{0};
    std::chrono::milliseconds double_click_delay{0};

    std::string to_string() const;
};

// The longest long-press time or double-click window taken from the settings.
inline constexpr std::chrono::milliseconds GESTURE_DELAY_MAX{60'000};

// A gesture delay of the settings (key "long_press_ms" or "double_click_ms" of "timing"), the same for the deck's
// keys and the on-screen ones: the stored value when it is an integer within the table's allowed range and at most
// GESTURE_DELAY_MAX, else the table's default. Any thread.
std::chrono::milliseconds gesture_delay(const ConfigManager& config, const char* key);

class ButtonHandler {
public:
    // The pause between the messages of the exclusive sequence of an additive antenna's double click.
    static constexpr std::chrono::milliseconds EXCLUSIVE_SEQUENCE_PAUSE{50};

    // GUI thread. The model and the client are shared so that they outlive any event still running in here, and
    // both are required (std::invalid_argument otherwise); the configuration store lives for the whole program.
    ButtonHandler(std::shared_ptr<StateManager> state_manager, std::shared_ptr<ZORVAClient> zorva_client,
                  ConfigManager& config_manager, std::shared_ptr<GestureClock> clock = GestureClock::steady());
    ButtonHandler(const ButtonHandler&) = delete;
    ButtonHandler& operator=(const ButtonHandler&) = delete;

    // The item a key shows in `model` now, or absent when it shows nothing. Any thread; takes the model's lock.
    static std::optional<KeyItem> resolve_key(const StateManager& model, int key_index);

    // A key went down, showing `item` at that moment (absent: it showed nothing), or came up. Any command the
    // gesture completes is sent before this returns. Called on the session's command thread.
    void on_press(int key_index, const std::optional<KeyItem>& item);
    void on_release(int key_index);
    // Both, with the item the key shows in the model now (tests and direct callers). Command thread.
    void on_key_event(int key_index, bool pressed);
    // The on-screen deck's gestures, with the item the key showed when it was clicked: a click is a press and a
    // release in a row, a double click two of them. Command thread.
    void on_click(const KeyItem& item);
    void on_double_click(const KeyItem& item);
    // The RX-only selection of the antenna a key showed (the on-screen deck's right click). Command thread.
    void on_rx_only(const KeyItem& item);

    // on_release and on_click on the calling thread, done only when nothing in them can wait: the handler's lock
    // and the client's write turn (ZORVAClient::try_write_turn) are free at once, and the gesture is not the end
    // of a double click, whose sequence pauses between its messages. False when nothing was done: the caller hands
    // the gesture to the command thread as before. Any thread, in the order the command thread keeps (the owner
    // runs no task there meanwhile). After a gesture done here, next_deadline() may be earlier than before.
    bool try_release_now(int key_index);
    bool try_click_now(const KeyItem& item);

    // The earliest long-press or double-click deadline still pending, on the handler's clock; absent when none
    // is. The owner calls run_deadlines() once the clock has reached it. Command thread.
    std::optional<GestureClock::time_point> next_deadline() const;
    // Acts on every deadline the clock has reached: a long press goes out, a double-click window closes.
    void run_deadlines();

    // Told when a gesture's item is gone from the layout or was changed before its command could be composed, with
    // the text for the user; nothing was sent. Called on the thread of the gesture, without the handler's lock.
    // Installed by the owner right after construction.
    std::function<void(const std::string& text)> on_command_not_sent;

    // The model reported a changed item, before the item's key is redrawn. Command thread.
    void on_state_changed(const std::string& item_type, int item_id);

    // The RX-only selection of an antenna: the long press, and the right click of an on-screen key. Command thread.
    void _send_rx_only_command(int antenna_id);

    // Forgets every press and the split-RX memory (the last TX antenna stays). Command thread.
    void reset();
    // Forgets every press and pending window, sending nothing; the split-RX memory stays (a lost connection).
    void cancel_gestures();

    // The gesture delays as configured now (gesture_delay). Read at the start of each gesture. Any thread.
    std::chrono::milliseconds long_press_delay() const;
    std::chrono::milliseconds double_click_delay() const;

    // The split-RX memory and the TX antenna seen at the last state notification, for display and diagnostics.
    // Any thread.
    std::optional<int> get_last_split_rx_id() const;
    std::optional<int> get_last_tx_id() const;
    // The text form of a key's press record, or absent when the key has none. Any thread.
    std::optional<std::string> describe_button_state(int key_index) const;

private:
    // One entry into the handler: holds the lock, and once the outermost entry has released it writes the lines
    // it logged and tells what it collected for the owner.
    class Entry;
    friend class Entry;

    // Logs through the handler's logger once the outermost entry has ended. With the lock held.
    template <typename... Args>
    void _log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args);

    // Recogniser; all with the lock held.
    void _handle_press(int key_index, const std::optional<KeyItem>& item);
    void _handle_release(int key_index);
    void _on_long_press(ButtonState& state);
    void _handle_single_click(const KeyItem& item);
    // True when the item is still in the layout as the key showed it; otherwise says why nothing is sent.
    bool _still_shown(const KeyItem& item);

    // Commands; all with the lock held.
    void _handle_antenna_single_click(int antenna_id);
    void _handle_function_single_click(int function_id);
    void _handle_double_click(const KeyItem& item);
    void _send_toggle_command(int antenna_id);
    void _send_exclusive_command(int antenna_id);
    void _send_exclusive_sequence(int antenna_id);
    void _send_tx_only_command(int tx_antenna_id, int rx_antenna_id);

    bool _switch(const char* key) const;
    void _send_antenna(int antenna_id, int tx_opcode, int rx_opcode);
    void _send_pair(int tx_antenna_id, int rx_antenna_id);

    const std::shared_ptr<StateManager> state_manager_;
    const std::shared_ptr<ZORVAClient> zorva_client_;
    ConfigManager& config_manager_;
    const std::shared_ptr<GestureClock> clock_;

    mutable std::recursive_mutex lock_;
    std::map<int, ButtonState> button_states_;
    std::optional<int> last_split_rx_id_;
    std::optional<int> last_tx_id_;
    std::vector<std::string> not_sent_; // texts for on_command_not_sent, told once the lock is released
    int depth_ = 0;                     // nested entries on the thread that holds the lock
    // Lines logged during an entry, written once it has sent its commands and released the lock.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> log_lines_;
};

} // namespace keyvane
