// Turns the press and release events of deck keys into gestures (single click, long press, double click) and
// sends each gesture's switching commands to the server, keeping the split-RX memory between gestures.
// Owned by the controller (std::shared_ptr), one per StateManager; replaced together with the model and client.
// Entered from the deck's reading thread, the GUI thread and its own timer threads; one reentrant lock serialises
// everything. Lock order: this handler's lock, then the model's lock, then the client's send lock.
#pragma once

#include "core/state_types.h"
#include "utils/one_shot_timer.h"

#include <chrono>
#include <cstdint>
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

// The record of one key's press, from the press until its gesture is complete. Guarded by the handler's lock.
struct ButtonState {
    int key_index = 0;
    std::string item_type; // "antenna" or "function": what the key operated when it was pressed
    int item_id = 0;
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

    // A key went down (pressed) or up. Called on the deck's reading thread (physical keys) and on the GUI thread
    // (virtual deck). Any command the gesture completes is sent before this returns.
    void on_key_event(int key_index, bool pressed);

    // The model reported a changed item. GUI thread, before the item's key is redrawn.
    void on_state_changed(const std::string& item_type, int item_id);

    // The RX-only selection of an antenna: the long press, and the controller's right click on a virtual key.
    // Any thread.
    void _send_rx_only_command(int antenna_id);

    // Cancels all timers, forgets every press and the split-RX memory (the last TX antenna stays). Any thread.
    void reset();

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
    // Recogniser; all with the lock held.
    void _handle_press(int key_index);
    void _handle_release(int key_index);
    // Timer threads; the serial names the press that started the timer.
    void _on_long_press_timer(int key_index, std::uint64_t press_serial);
    void _on_double_click_timeout(int key_index, std::uint64_t press_serial);
    void _handle_single_click(const std::string& item_type, int item_id);

    // Commands; all with the lock held.
    void _handle_antenna_single_click(int antenna_id);
    void _handle_function_single_click(int function_id);
    void _handle_double_click(const std::string& item_type, int item_id);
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
};

} // namespace keyvane
