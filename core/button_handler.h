// Turns the press and release events of deck keys into gestures (single click, long press, double click) and
// sends each gesture's switching commands to the server, keeping the split-RX memory between gestures.
// Owned by the controller (std::shared_ptr), one per StateManager; replaced together with the model and client.
// Entered from the deck's reading thread, the GUI thread and its own timer threads; one reentrant lock serialises
// everything. Lock order: this handler's lock, then the model's lock, then the client's send lock.
#pragma once

#include "core/state_types.h"
#include "utils/one_shot_timer.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keyvane {

class ConfigManager;
class StateManager;
class ZORVAClient;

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
    KeyItem item;            // what the key showed when it was pressed
    double press_time = 0.0; // seconds on a monotonic clock; only for the logged press duration
    std::unique_ptr<OneShotTimer> long_press_timer;
    bool long_press_sent = false;
    std::unique_ptr<OneShotTimer> double_click_timer;
    bool waiting_double_click = false;
    bool is_double_click = false;
    // The delays of this gesture, taken from the configuration at its first press.
    std::chrono::milliseconds long_press_delay{0};
    std::chrono::milliseconds double_click_delay{0};
    // Unique per press: a timer acts only on the record of the press that started it.
    std::uint64_t press_serial = 0;

    std::string to_string() const;
};

class ButtonHandler {
public:
    // The pause between the messages of the exclusive sequence of an additive antenna's double click.
    static constexpr std::chrono::milliseconds EXCLUSIVE_SEQUENCE_PAUSE{50};

    // GUI thread. The model and the client are shared so that they outlive any event still running in here; the
    // configuration store lives for the whole program.
    ButtonHandler(std::shared_ptr<StateManager> state_manager, std::shared_ptr<ZORVAClient> zorva_client,
                  ConfigManager& config_manager);
    // Cancels every timer and waits for any callback already running to return: no timer fires into a destroyed
    // handler. Must not run while a key event is inside the handler (the owner's shared_ptr guarantees that).
    ~ButtonHandler();
    ButtonHandler(const ButtonHandler&) = delete;
    ButtonHandler& operator=(const ButtonHandler&) = delete;

    // The item a key shows in `model` now, or absent when it shows nothing. Any thread; takes the model's lock.
    static std::optional<KeyItem> resolve_key(const StateManager& model, int key_index);

    // A key went down, showing `item` at that moment (absent: it showed nothing), or came up. Any command the
    // gesture completes is sent before this returns. Called on the session's command thread.
    void on_press(int key_index, const std::optional<KeyItem>& item);
    void on_release(int key_index);
    // Both, with the item the key shows in the model now (tests and direct callers). Any thread.
    void on_key_event(int key_index, bool pressed);
    // The on-screen deck's gestures, with the item the key showed when it was clicked: a click is a press and a
    // release in a row, a double click two of them. Called on the session's command thread.
    void on_click(const KeyItem& item);
    void on_double_click(const KeyItem& item);
    // The RX-only selection of the antenna a key showed (the on-screen deck's right click). Command thread.
    void on_rx_only(const KeyItem& item);

    // Told when a gesture's item is gone from the layout or was changed before its command could be composed, with
    // the text for the user; nothing was sent. Called on the thread of the gesture, without the handler's lock.
    // Installed by the owner right after construction.
    std::function<void(const std::string& text)> on_command_not_sent;

    // The model reported a changed item. GUI thread, before the item's key is redrawn.
    void on_state_changed(const std::string& item_type, int item_id);

    // The RX-only selection of an antenna: the long press, and the controller's right click on a virtual key.
    // Any thread.
    void _send_rx_only_command(int antenna_id);

    // Cancels all timers, forgets every press and the split-RX memory (the last TX antenna stays). Any thread.
    void reset();
    // Forgets every press and pending window, sending nothing; the split-RX memory stays (a lost connection).
    void cancel_gestures();

    // The gesture delays as configured now (timing.long_press_ms, timing.double_click_ms); a missing or invalid
    // value (no integer, below the configuration's minimum of 100 or 50 ms, above a minute) gives the
    // configuration's default. Read at the start of each gesture. Any thread.
    std::chrono::milliseconds long_press_delay() const;
    std::chrono::milliseconds double_click_delay() const;

    // The split-RX memory and the TX antenna seen at the last state notification, for display and diagnostics.
    std::optional<int> get_last_split_rx_id() const;
    std::optional<int> get_last_tx_id() const;
    // The text form of a key's press record, or absent when the key has none.
    std::optional<std::string> describe_button_state(int key_index) const;

private:
    // One entry into the handler: holds the lock, and once the outermost entry has released it tells what it
    // collected for the owner.
    class Entry;
    friend class Entry;

    // Recogniser; all with the lock held.
    // Logs through the handler's logger once the outermost entry has ended. With the lock held.
    template <typename... Args>
    void _log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args);

    void _handle_press(int key_index, const std::optional<KeyItem>& item);
    void _handle_release(int key_index);
    // Timer threads; the serial names the press that started the timer.
    void _on_long_press_timer(int key_index, std::uint64_t press_serial);
    void _on_double_click_timeout(int key_index, std::uint64_t press_serial);
    void _handle_single_click(const KeyItem& item);
    // True when the item is still in the layout as the key showed it; otherwise says why nothing is sent.
    bool _still_shown(const KeyItem& item);
    void _notify_not_sent();

    // Commands; all with the lock held.
    void _handle_antenna_single_click(int antenna_id);
    void _handle_function_single_click(int function_id);
    void _handle_double_click(const KeyItem& item);
    void _send_toggle_command(int antenna_id);
    void _send_exclusive_command(int antenna_id);
    void _send_exclusive_sequence(int antenna_id);
    void _send_tx_only_command(int tx_antenna_id, int rx_antenna_id);

    CurrentAntennas _find_current_antennas() const;
    bool _switch(const char* key) const;
    ZORVAClient& _client() const;
    void _send_antenna(int antenna_id, int tx_opcode, int rx_opcode);
    void _send_pair(int tx_antenna_id, int rx_antenna_id);

    std::unique_ptr<OneShotTimer> _start_timer(std::chrono::milliseconds delay,
                                               void (ButtonHandler::*callback)(int, std::uint64_t), int key_index,
                                               std::uint64_t press_serial);
    // Cancels a timer that is no longer wanted. A timer whose callback may still be running (perhaps waiting for
    // this lock) cannot be joined here; it is kept until it has finished.
    void _retire(std::unique_ptr<OneShotTimer> timer);
    void _retire_record(ButtonState& state);
    void _reap_finished_timers();

    const std::shared_ptr<StateManager> state_manager;
    const std::shared_ptr<ZORVAClient> zorva_client;
    ConfigManager& config_manager;

    mutable std::recursive_mutex _lock;
    std::map<int, std::unique_ptr<ButtonState>> _button_states;
    std::optional<int> last_split_rx_id;
    std::optional<int> last_tx_id;

    std::vector<std::unique_ptr<OneShotTimer>> _retired_timers;
    std::uint64_t _next_press_serial = 1;
    bool _closing = false;
    std::vector<std::string> _not_sent; // texts for on_command_not_sent, told once the lock is released
    int _depth = 0;                     // nested entries on the thread that holds the lock
    // Lines logged during an entry, written once it has sent its commands and released the lock.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> _log_lines;
};

} // namespace keyvane
