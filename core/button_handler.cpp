/*
 * Turns key presses and releases into antenna and function commands for the ZORVA client. A press
 * stores a copy of the item the key showed; the release, a second press or a deadline then decides
 * between single click, double click and long press. Before a gesture sends anything, its copy is
 * compared with the state model, so a layout changed meanwhile stops the command. Deadlines pass
 * only when the owner asks for next_deadline and calls run_deadlines. Gestures, split memory and
 * queued log lines share one recursive lock, and log output and notices leave after its outermost
 * release.
 */
#include "core/button_handler.h"

#include "core/config_manager.h"
#include "core/state_manager.h"
#include "core/zorva_client.h"
#include "utils/logging.h"

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("button_handler");
    return logger;
}

constexpr int OP_EXCLUSIVE = antenna_opcode::EXCLUSIVE;
constexpr int OP_EXCLUSIVE_ALL = antenna_opcode::EXCLUSIVE_ALL;
constexpr int OP_ADD = antenna_opcode::ADD;
constexpr int OP_REMOVE = antenna_opcode::REMOVE;
constexpr int FUNCTION_SELECT = function_opcode::SELECT;
constexpr int FUNCTION_DESELECT = function_opcode::DESELECT;

const char* bool_text(bool value) { return value ? "True" : "False"; }

std::string id_text(const std::optional<int>& id) { return id ? std::to_string(*id) : "None"; }

// Item names go into log lines and not-sent notices through this function, so both show the same
// printable form.
std::string name_text(const KeyItem& item) { return logging::printable(item.short_name, 80); }

// Deadlines rest on the steady clock, so setting the system time neither fires nor delays a
// gesture. pause blocks the calling thread; a test can pass another GestureClock to the
// constructor.
class SteadyClock : public GestureClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

std::shared_ptr<GestureClock> GestureClock::steady() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

std::string ButtonState::to_string() const {
    return "ButtonState(key=" + std::to_string(key_index) + ", type=" + item.item_type +
           ", id=" + std::to_string(item.item_id) + ", long_sent=" + bool_text(long_press_sent) +
           ", double=" + bool_text(is_double_click) + ")";
}

// Scope guard for calls that may log or send. It holds the handler's lock and counts nesting,
// because one entry can open inside another: on_rx_only opens one and _send_rx_only_command a
// second. Only the outermost entry delivers what was collected.
class ButtonHandler::Entry {
public:
    // The lock is taken in the initialiser list, before the body touches depth_, which has no
    // other protection.
    explicit Entry(ButtonHandler& handler) : handler_(handler), lock_(handler.lock_) { ++handler_.depth_; }
    // With the lock taken already by the caller.
    Entry(ButtonHandler& handler, std::unique_lock<std::recursive_mutex> held)
        : handler_(handler), lock_(std::move(held)) {
        ++handler_.depth_;
    }
    // The queues are swapped out while the lock is held and delivered after it is free, so
    // on_command_not_sent may call back into the handler without holding up another thread. An
    // inner entry finds the depth above zero, leaves the queues alone and its unlock merely lowers
    // the recursive count. The callback must not throw: an exception leaving a destructor ends the
    // program.
    ~Entry() {
        std::vector<std::string> texts;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
        if (--handler_.depth_ == 0) {
            texts.swap(handler_.not_sent_);
            lines.swap(handler_.log_lines_);
        }
        lock_.unlock();
        // The commands are out by now: the log lines (console and file) come after them, not before.
        for (const auto& [level, line] : lines)
            log()->log(level, "{}", line);
        for (const auto& text : texts)
            if (handler_.on_command_not_sent)
                handler_.on_command_not_sent(text);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    ButtonHandler& handler_;
    std::unique_lock<std::recursive_mutex> lock_;
};

ButtonHandler::ButtonHandler(std::shared_ptr<StateManager> state_manager, std::shared_ptr<ZORVAClient> zorva_client,
                             ConfigManager& config_manager, std::shared_ptr<GestureClock> clock)
    : state_manager_(std::move(state_manager)), zorva_client_(std::move(zorva_client)), config_manager_(config_manager),
      clock_(std::move(clock)) {
    // The members are tested, not the parameters, which are empty once moved from.
    if (!state_manager_ || !zorva_client_ || !clock_)
        throw std::invalid_argument("ButtonHandler needs a state model, a ZORVA client and a clock");
    log()->info("ButtonHandler initialized");
}

// Formats at once but only queues the line; the outermost Entry writes it. Arguments may therefore
// refer to a record that is erased right afterwards. Call it only inside an Entry, since
// log_lines_ is guarded by the handler's lock.
template <typename... Args>
void ButtonHandler::_log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    if (!log()->should_log(level))
        return;
    log_lines_.emplace_back(level, fmt::format(format, std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------------------------------------------
// Recogniser

std::optional<KeyItem> ButtonHandler::resolve_key(const StateManager& model, int key_index) {
    // Two queries: a layout applied between them shows as a configuration that names another key; asked again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // An unmapped key ends the search at once; only a disagreement between the two queries is
        // retried. Example: key 5 yields antenna 3, but a new layout has just put antenna 3 on key
        // 7, so deck_key 7 differs from 5 and key 5 is looked up again.
        const auto ref = model.get_item_by_key(key_index);
        if (!ref)
            return std::nullopt;
        KeyItem item;
        item.key_index = key_index;
        item.item_type = ref->first;
        item.item_id = ref->second;
        if (item.is_antenna()) {
            const auto config = model.get_antenna_config(item.item_id);
            if (!config || config->deck_key != key_index)
                continue;
            item.short_name = config->short_name;
            item.additive = config->additive;
        } else {
            const auto config = model.get_function_config(item.item_id);
            if (!config || config->deck_key != key_index)
                continue;
            item.short_name = config->short_name;
            item.momentary = config->momentary;
        }
        return item;
    }
    // After three disagreeing answers the key counts as empty, and _handle_press ignores the
    // press.
    return std::nullopt;
}

// The item is looked up at the press only, before the handler's lock is taken. The release works
// with the copy in the record, so a gesture keeps the meaning the key had when it was pressed.
void ButtonHandler::on_key_event(int key_index, bool pressed) {
    if (pressed)
        on_press(key_index, resolve_key(*state_manager_, key_index));
    else
        on_release(key_index);
}

void ButtonHandler::on_press(int key_index, const std::optional<KeyItem>& item) {
    Entry entry(*this);
    _handle_press(key_index, item);
}

void ButtonHandler::on_release(int key_index) {
    Entry entry(*this);
    _handle_release(key_index);
}

// One entry spans press and release, so no event from another thread can come between them. For an
// additive antenna the double-click window is open afterwards, and a second on_click within it
// completes a double click.
void ButtonHandler::on_click(const KeyItem& item) {
    Entry entry(*this);
    _handle_press(item.key_index, item);
    _handle_release(item.key_index);
}

// For an additive antenna with no gesture pending, the first round sends the toggle and opens the
// window, and the second runs the exclusive sequence. A function or a non-additive antenna opens
// no window, so it simply gets two single clicks.
void ButtonHandler::on_double_click(const KeyItem& item) {
    Entry entry(*this);
    for (int n = 0; n < 2; ++n) {
        _handle_press(item.key_index, item);
        _handle_release(item.key_index);
    }
}

// Handles the release only if that needs no waiting for the handler's lock, the client's write
// turn or the pauses of a double click. False means that nothing was handled and the record is as
// it was, so the release is still due.
bool ButtonHandler::try_release_now(int key_index) {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    if (const auto found = button_states_.find(key_index);
        found != button_states_.end() && found->second.is_double_click)
        return false; // ends a double click: its sequence pauses
    // The held lock moves into the entry, which from here on releases it and delivers the queued
    // lines.
    Entry entry(*this, std::move(lock));
    // Let go of before the entry ends: the lines logged come after the lock is free.
    const auto turn = zorva_client_->try_write_turn();
    if (!turn)
        return false;
    _handle_release(key_index);
    return true;
}

// The counterpart of try_release_now for a whole click. All refusals come before _handle_press, so
// false leaves no half-finished gesture behind.
bool ButtonHandler::try_click_now(const KeyItem& item) {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    if (const auto found = button_states_.find(item.key_index);
        found != button_states_.end() && found->second.waiting_double_click)
        return false; // the second click of a double click: its sequence pauses
    Entry entry(*this, std::move(lock));
    const auto turn = zorva_client_->try_write_turn();
    if (!turn)
        return false;
    _handle_press(item.key_index, item);
    _handle_release(item.key_index);
    return true;
}

// Sends what a long press would send, without a gesture: no record is read or changed. Functions
// are ignored.
void ButtonHandler::on_rx_only(const KeyItem& item) {
    Entry entry(*this);
    if (!item.is_antenna() || !_still_shown(item))
        return;
    _send_rx_only_command(item.item_id);
}

// Compares the copy taken at the press with the current layout by name and by the additive or
// momentary flag, since an id alone may now stand for something else. Example: id 2 was pressed as
// "A" and is now "B", so nothing is sent. The key is not compared, so an item that merely moved to
// another key still passes. A refusal queues a notice, so call it inside an Entry.
bool ButtonHandler::_still_shown(const KeyItem& item) {
    std::optional<std::string> name;
    bool same = false;
    if (item.is_antenna()) {
        if (const auto config = state_manager_->get_antenna_config(item.item_id)) {
            name = config->short_name;
            same = config->short_name == item.short_name && config->additive == item.additive;
        }
    } else if (const auto config = state_manager_->get_function_config(item.item_id)) {
        name = config->short_name;
        same = config->short_name == item.short_name && config->momentary == item.momentary;
    }
    if (same)
        return true;
    const char* kind = item.is_antenna() ? "Antenna" : "Function";
    const std::string shown = name_text(item);
    if (!name) {
        _log(spdlog::level::warn, "{} {} (id {}) of key {} is no longer in the layout, nothing sent", kind, shown,
             item.item_id, item.key_index);
        not_sent_.push_back("Nothing sent: " + shown + " is no longer on the switch");
    } else {
        _log(spdlog::level::warn, "{} {} (id {}) of key {} was changed in the layout, nothing sent", kind, shown,
             item.item_id, item.key_index);
        not_sent_.push_back("Nothing sent: " + shown + " was changed on the switch");
    }
    return false;
}

void ButtonHandler::_handle_press(int key_index, const std::optional<KeyItem>& item) {
    _log(spdlog::level::debug, "Key {} pressed", key_index);
    if (!item) {
        _log(spdlog::level::debug, "Key {} has no item mapped, ignoring", key_index);
        return;
    }
    const bool is_antenna = item->is_antenna();
    _log(spdlog::level::info, "Press: {} {} (key={})", is_antenna ? "Antenna" : "Function", name_text(*item),
         key_index);

    // The flag decides here, not the clock: until run_deadlines has removed the record, a press
    // still counts as the second one even if its deadline has passed. The record keeps the item of
    // the first press.
    if (auto found = button_states_.find(key_index);
        found != button_states_.end() && found->second.waiting_double_click) {
        // The second press of a double click: it has no long press of its own, however long it is held.
        auto& state = found->second;
        _log(spdlog::level::debug, "Second press detected within double-click window");
        state.is_double_click = true;
        state.double_click_deadline.reset();
        state.waiting_double_click = false;
        return;
    }

    // A new press replaces whatever record the key still had.
    ButtonState state;
    state.key_index = key_index;
    state.item = *item;
    state.press_time = clock_->now();
    // Both delays are read now and kept in the record, so a changed setting takes effect with the
    // next new press and not in the middle of a gesture.
    state.long_press_delay = long_press_delay();
    state.double_click_delay = double_click_delay();
    // Only antennas get a long-press deadline. A function held for any length of time acts once,
    // at its release.
    if (is_antenna) {
        state.long_press_deadline = state.press_time + state.long_press_delay;
        _log(spdlog::level::debug, "Long-press timer started ({}ms)", state.long_press_delay.count());
    }
    button_states_[key_index] = std::move(state);
}

void ButtonHandler::_handle_release(int key_index) {
    _log(spdlog::level::debug, "Key {} released", key_index);
    const auto found = button_states_.find(key_index);
    if (found == button_states_.end()) {
        _log(spdlog::level::debug, "No state for key {}, ignoring release", key_index);
        return;
    }
    auto& state = found->second;
    if (state.waiting_double_click) {
        // The press of this record was released already and no second press came: a release without a press
        // (the physical key let go after the virtual deck clicked the same key) must not repeat the single click.
        _log(spdlog::level::debug, "Key {} released while waiting for a second press, ignoring", key_index);
        return;
    }

    const auto duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - state.press_time).count();
    _log(spdlog::level::debug, "Press duration: {}ms", duration_ms);

    // A copy, because the record is erased below while the item is still needed.
    const KeyItem item = state.item;
    if (state.is_double_click) {
        _log(spdlog::level::info, "Double-click completed");
        button_states_.erase(found);
        _handle_double_click(item);
        return;
    }

    if (item.is_antenna() && !state.long_press_sent) {
        // Released before the long press: its deadline decides, not the measured duration. A deadline reached but
        // not yet acted on is dropped here.
        state.long_press_deadline.reset();
        _log(spdlog::level::info, "Single-click: Antenna {} (duration: {}ms)", name_text(item), duration_ms);
        // The click goes out at the release without waiting for the double-click window. A double
        // click therefore sends the toggle first and the exclusive sequence after it.
        _handle_single_click(item);
        // The double-click window belongs to what the key showed: an additive antenna.
        if (item.additive) {
            state.waiting_double_click = true;
            // The window starts after the command was sent, from a fresh clock reading. With a
            // delay of 300 ms and the send finished at 1000 ms, it ends at 1300 ms.
            state.double_click_deadline = clock_->now() + state.double_click_delay;
            _log(spdlog::level::debug, "Double-click detection started ({}ms)", state.double_click_delay.count());
            return;
        }
        button_states_.erase(found);
        return;
    }

    // A function (never timed), or an antenna whose long press has been acted on.
    button_states_.erase(found);
    if (item.is_antenna())
        _log(spdlog::level::debug, "Release after long-press, nothing to do");
    else
        _handle_single_click(item);
}

// The earliest deadline of all records, or empty when nothing is timed. Each press, release or run
// can change it, so the caller has to ask again after each of them.
std::optional<GestureClock::time_point> ButtonHandler::next_deadline() const {
    std::lock_guard lock(lock_);
    std::optional<GestureClock::time_point> next;
    for (const auto& [key, state] : button_states_)
        for (const auto& deadline : {state.long_press_deadline, state.double_click_deadline})
            if (deadline && (!next || *deadline < *next))
                next = deadline;
    return next;
}

// One clock reading serves the whole pass, and a deadline equal to it counts as reached. A record
// whose long press fired stays in the map until the key is released, so that the release is
// recognised as its end.
void ButtonHandler::run_deadlines() {
    Entry entry(*this);
    const auto now = clock_->now();
    for (auto it = button_states_.begin(); it != button_states_.end();) {
        auto& state = it->second;
        if (state.long_press_deadline && *state.long_press_deadline <= now) {
            state.long_press_deadline.reset();
            _on_long_press(state);
        }
        if (state.double_click_deadline && *state.double_click_deadline <= now && state.waiting_double_click) {
            _log(spdlog::level::debug, "Double-click timeout, was single-click");
            it = button_states_.erase(it); // nothing is sent: the single click went out at the release
            continue;
        }
        ++it;
    }
}

void ButtonHandler::_on_long_press(ButtonState& state) {
    // Only while the press that set the deadline is still held.
    if (state.waiting_double_click || state.is_double_click || state.long_press_sent || !state.item.is_antenna())
        return;
    // Set before the layout check, so a long press that is refused still uses up the gesture and
    // the release does not send a single click instead.
    state.long_press_sent = true;
    _log(spdlog::level::info, "Long-press: Antenna {} → RX-only", name_text(state.item));
    if (_still_shown(state.item))
        _send_rx_only_command(state.item.item_id);
}

void ButtonHandler::_handle_single_click(const KeyItem& item) {
    if (!_still_shown(item))
        return;
    if (item.is_antenna())
        _handle_antenna_single_click(item.item_id);
    else
        _handle_function_single_click(item.item_id);
}

// Forgets the gestures and the remembered split antenna; last_tx_id_ is kept. A key still held at
// this moment has no record any more, so its release is ignored.
void ButtonHandler::reset() {
    Entry entry(*this);
    _log(spdlog::level::info, "Resetting button handler");
    button_states_.clear();
    last_split_rx_id_.reset();
}

// Unlike reset, this keeps the split memory.
void ButtonHandler::cancel_gestures() {
    Entry entry(*this);
    if (!button_states_.empty())
        _log(spdlog::level::debug, "Forgetting {} gestures under way", button_states_.size());
    button_states_.clear();
}

std::optional<int> ButtonHandler::get_last_split_rx_id() const {
    std::lock_guard lock(lock_);
    return last_split_rx_id_;
}

std::optional<int> ButtonHandler::get_last_tx_id() const {
    std::lock_guard lock(lock_);
    return last_tx_id_;
}

std::optional<std::string> ButtonHandler::describe_button_state(int key_index) const {
    std::lock_guard lock(lock_);
    const auto found = button_states_.find(key_index);
    if (found == button_states_.end())
        return std::nullopt;
    return found->second.to_string();
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

bool ButtonHandler::_switch(const char* key) const {
    // Anything but a real boolean counts as off, for example 1 or "true". The type test comes
    // first because get<bool> throws on other types.
    const auto value = config_manager_.get("app", key, false);
    return value.is_boolean() && value.get<bool>();
}

// A value that is missing, not an integer or out of range gives the default; it is not clamped to
// the nearest limit. A text or 400.0 is refused too. Unsigned values are compared as unsigned,
// because one above the signed 64-bit range would turn negative when read as signed. That
// comparison relies on a minimum that is not negative.
std::chrono::milliseconds gesture_delay(const ConfigManager& config, const char* key) {
    const auto fallback = ConfigManager::default_value("timing", key).get<std::int64_t>();
    const auto value = config.get("timing", key, fallback);
    const std::int64_t minimum = ConfigManager::allowed_range("timing", key).first;
    constexpr std::int64_t MAXIMUM = GESTURE_DELAY_MAX.count();
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= minimum &&
        value.get<std::int64_t>() <= MAXIMUM)
        return std::chrono::milliseconds(value.get<std::int64_t>());
    if (value.is_number_unsigned() && value.get<std::uint64_t>() >= static_cast<std::uint64_t>(minimum) &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAXIMUM))
        return std::chrono::milliseconds(value.get<std::int64_t>());
    return std::chrono::milliseconds(fallback);
}

std::chrono::milliseconds ButtonHandler::long_press_delay() const {
    return gesture_delay(config_manager_, "long_press_ms");
}

std::chrono::milliseconds ButtonHandler::double_click_delay() const {
    return gesture_delay(config_manager_, "double_click_ms");
}

void ButtonHandler::_send_antenna(int antenna_id, int tx_opcode, int rx_opcode) {
    _log(spdlog::level::debug, "Sending antenna command ({}, {}, {})", antenna_id, tx_opcode, rx_opcode);
    zorva_client_->send_antenna_command(antenna_id, tx_opcode, rx_opcode);
}

void ButtonHandler::_send_pair(int tx_antenna_id, int rx_antenna_id) {
    _log(spdlog::level::debug, "Sending pair message TX={}, RX={}", tx_antenna_id, rx_antenna_id);
    // The client numbers it from its own counter under its send lock; a dropped message (not connected) has
    // been reported by the client, and the command goes on as if it had been sent.
    zorva_client_->send_antenna_pair(tx_antenna_id, rx_antenna_id);
}

// The order of the tests matters: an RX-only native antenna is selected for RX even if it is
// additive, and only then does additive choose between toggle and exclusive. Without a known state
// the antenna is treated as not native. The layout can change after _still_shown, hence the second
// look at the configuration.
void ButtonHandler::_handle_antenna_single_click(int antenna_id) {
    const auto config = state_manager_->get_antenna_config(antenna_id);
    if (!config)
        return;
    const auto state = state_manager_->get_antenna_state(antenna_id);
    if (state && state->is_rx_only_native()) {
        _log(spdlog::level::debug, "Antenna {} is RX-only native, selecting it for RX", antenna_id);
        _send_rx_only_command(antenna_id);
    } else if (config->additive) {
        _send_toggle_command(antenna_id);
    } else {
        _send_exclusive_command(antenna_id);
    }
}

// A momentary function gets a select on each click, whatever its state. A toggle function follows
// the state in the model, which nothing here updates after sending: two clicks before the model
// changes send the same command twice. No state at all is treated like unavailable.
void ButtonHandler::_handle_function_single_click(int function_id) {
    const auto config = state_manager_->get_function_config(function_id);
    if (!config)
        return;
    if (config->momentary) {
        _log(spdlog::level::debug, "Momentary function {}: select", function_id);
        zorva_client_->send_function_command(function_id, FUNCTION_SELECT);
        return;
    }
    const auto state = state_manager_->get_function_state(function_id);
    if (state && state->is_selected()) {
        _log(spdlog::level::debug, "Toggle function {} is selected: deselect", function_id);
        zorva_client_->send_function_command(function_id, FUNCTION_DESELECT);
    } else if (state && state->is_available()) {
        _log(spdlog::level::debug, "Toggle function {} is available: select", function_id);
        zorva_client_->send_function_command(function_id, FUNCTION_SELECT);
    } else {
        _log(spdlog::level::debug, "Function {} is Unavailable (state=0), ignoring click", function_id);
    }
}

void ButtonHandler::_handle_double_click(const KeyItem& item) {
    if (!item.is_antenna() || !item.additive || !_still_shown(item))
        return;
    _log(spdlog::level::info, "Double-click on additive: {} → Exclusive", name_text(item));
    _send_exclusive_sequence(item.item_id);
}

// Active on either side means remove on both: an antenna that only receives is taken off the
// stack, not added for TX. Without a state the direction is unknown and nothing is sent.
void ButtonHandler::_send_toggle_command(int antenna_id) {
    const auto state = state_manager_->get_antenna_state(antenna_id);
    if (!state) {
        _log(spdlog::level::warn, "No state for antenna {}", antenna_id);
        return;
    }
    if (state->is_tx_active() || state->is_rx_active()) {
        _log(spdlog::level::debug, "Antenna {} is active: remove from stack", antenna_id);
        _send_antenna(antenna_id, OP_REMOVE, OP_REMOVE);
    } else {
        _log(spdlog::level::debug, "Antenna {} is inactive: add to stack", antenna_id);
        _send_antenna(antenna_id, OP_ADD, OP_ADD);
    }
}

// Begins with a removal whichever way the first click's toggle went. The calling thread is blocked
// for two pauses with the handler's lock held, which is why try_release_now and try_click_now
// refuse a click that would end here.
void ButtonHandler::_send_exclusive_sequence(int antenna_id) {
    // Under the lock throughout, so no other command gets between the three messages.
    _send_antenna(antenna_id, OP_REMOVE, OP_REMOVE);
    clock_->pause(EXCLUSIVE_SEQUENCE_PAUSE);
    _send_antenna(antenna_id, OP_ADD, OP_ADD);
    clock_->pause(EXCLUSIVE_SEQUENCE_PAUSE);
    _send_antenna(antenna_id, OP_EXCLUSIVE_ALL, OP_EXCLUSIVE_ALL);
}

// Tries three outcomes in order: keep a native RX-only antenna, restore the remembered split, or
// move TX and RX together. Example with preserve_split_rx on and TX=1, RX=4: a click on 2
// memorises 4 and sends the pair TX=2, RX=4. A click on 4 itself cannot form a split, so 4 becomes
// exclusive and the memory stays.
void ButtonHandler::_send_exclusive_command(int antenna_id) {
    const auto current = state_manager_->get_current_antennas();
    const bool preserve_rx_only = _switch("preserve_rx_only");
    const bool preserve_split_rx = _switch("preserve_split_rx");
    _log(spdlog::level::debug, "Exclusive {}: TX={}, RX={}, preserve_rx_only={}, preserve_split_rx={}, memory={}",
         antenna_id, id_text(current.tx), id_text(current.rx), preserve_rx_only, preserve_split_rx,
         id_text(last_split_rx_id_));

    if (preserve_split_rx && current.tx && current.rx && *current.tx != *current.rx) {
        last_split_rx_id_ = current.rx;
        _log(spdlog::level::debug, "Split TX={} RX={} memorised", *current.tx, *current.rx);
    }

    if (preserve_rx_only) {
        // The first antenna receiving without transmitting; only an RX-only native one is kept.
        for (const auto& state : state_manager_->get_all_antenna_states()) {
            if (state.is_rx_active() && !state.is_tx_active()) {
                if (state.is_rx_only_native()) {
                    _log(spdlog::level::debug, "Keeping RX-only native antenna {} for RX", state.antenna_id);
                    _send_tx_only_command(antenna_id, state.antenna_id);
                    return;
                }
                // The search ends at the first antenna that only receives. If it is not native it
                // is an ordinary split, which the memory below deals with.
                break;
            }
        }
    }

    if (preserve_split_rx && last_split_rx_id_ && *last_split_rx_id_ != antenna_id) {
        _log(spdlog::level::debug, "Restoring split RX antenna {}", *last_split_rx_id_);
        _send_tx_only_command(antenna_id, *last_split_rx_id_);
        return;
    }

    _send_antenna(antenna_id, OP_EXCLUSIVE, OP_EXCLUSIVE);
    // With the switch off, a plain exclusive also drops what an RX-only command had memorised, so
    // turning the switch on later does not bring back an old split.
    if (!preserve_split_rx)
        last_split_rx_id_.reset();
}

void ButtonHandler::_send_tx_only_command(int tx_antenna_id, int rx_antenna_id) {
    _send_pair(tx_antenna_id, rx_antenna_id);
}

void ButtonHandler::_send_rx_only_command(int antenna_id) {
    Entry entry(*this);
    const auto current = state_manager_->get_current_antennas();
    // The pair message names both antennas, so without a TX antenna there is nothing to pair with.
    if (!current.tx) {
        _log(spdlog::level::warn, "No current TX antenna found for RX-only, aborting");
        return;
    }
    const auto state = state_manager_->get_antenna_state(antenna_id);
    const bool rx_only_native = state && state->is_rx_only_native();

    // A repeated RX-only acts as a toggle. Example: with TX=1, RX=1 a long press on 4 sends the
    // pair 1, 4 and memorises 4; once the model shows RX=4, another one makes 1 exclusive and
    // clears the memory. A native antenna is exempt, as it is simply paired again.
    if (current.rx == antenna_id && current.tx != current.rx && !rx_only_native) {
        _log(spdlog::level::debug, "RX-only on split RX antenna {}: releasing split, back to TX {}", antenna_id,
             *current.tx);
        last_split_rx_id_.reset();
        _send_antenna(*current.tx, OP_EXCLUSIVE, OP_EXCLUSIVE);
        return;
    }

    // A native antenna is not remembered as a split; _send_exclusive_command finds it through the
    // antenna states instead.
    if (rx_only_native)
        last_split_rx_id_.reset();
    else
        last_split_rx_id_ = antenna_id;
    _log(spdlog::level::debug, "RX-only: TX stays on {}, RX to {}, memory={}", *current.tx, antenna_id,
         id_text(last_split_rx_id_));
    _send_pair(*current.tx, antenna_id);
}

// Call it after the model has taken the change, since it reads the new antennas from there. Only a
// change to a transmitting antenna counts, and with preserve_split_rx off last_tx_id_ is not
// followed either.
void ButtonHandler::on_state_changed(const std::string& item_type, int item_id) {
    Entry entry(*this);
    if (item_type != ITEM_ANTENNA || !_switch("preserve_split_rx"))
        return;
    const auto current = state_manager_->get_current_antennas();
    const auto state = state_manager_->get_antenna_state(item_id);
    if (!state || !state->is_tx_active())
        return;
    // The same TX with RX back on it means that the split has ended. With last TX=1 and memory 4,
    // TX=1, RX=1 clears the memory, whereas TX=2, RX=2 is a change of antenna and keeps it. The
    // first test stops two empty values from passing as equal.
    if (current.tx && current.tx == current.rx && current.tx == last_tx_id_ && last_split_rx_id_) {
        _log(spdlog::level::debug,
             "Server cancelled split (TX={} unchanged, RX back to TX), clearing split memory (was {})", *current.tx,
             *last_split_rx_id_);
        last_split_rx_id_.reset();
    }
    // Updated only after the comparison above; set earlier, each change of TX would look like an
    // unchanged one and clear the memory.
    if (current.tx)
        last_tx_id_ = current.tx;
}

} // namespace keyvane
