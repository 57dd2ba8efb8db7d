#include "core/button_handler.h"

#include "core/config_manager.h"
#include "core/state_manager.h"
#include "core/zorva_client.h"
#include "utils/logging.h"

#include <exception>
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

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* bool_text(bool value) { return value ? "True" : "False"; }

std::string id_text(const std::optional<int>& id) { return id ? std::to_string(*id) : "None"; }

} // namespace

std::string ButtonState::to_string() const {
    return "ButtonState(key=" + std::to_string(key_index) + ", type=" + item.item_type +
           ", id=" + std::to_string(item.item_id) + ", long_sent=" + bool_text(long_press_sent) +
           ", double=" + bool_text(is_double_click) + ")";
}

ButtonHandler::ButtonHandler(std::shared_ptr<StateManager> state_manager_, std::shared_ptr<ZORVAClient> zorva_client_,
                             ConfigManager& config_manager_)
    : state_manager(std::move(state_manager_)), zorva_client(std::move(zorva_client_)),
      config_manager(config_manager_) {
    log()->info("ButtonHandler initialized");
}

ButtonHandler::~ButtonHandler() {
    std::vector<std::unique_ptr<OneShotTimer>> timers;
    {
        std::lock_guard lock(_lock);
        _closing = true;
        for (auto& [key, state] : _button_states) {
            for (auto* timer : {&state->long_press_timer, &state->double_click_timer}) {
                if (*timer) {
                    (*timer)->cancel();
                    timers.push_back(std::move(*timer));
                }
            }
        }
        _button_states.clear();
        for (auto& timer : _retired_timers)
            timers.push_back(std::move(timer));
        _retired_timers.clear();
    }
    // Joined without the lock: a callback that already fired and waits for the lock gets it, finds no record
    // and returns.
    timers.clear();
}

class ButtonHandler::Entry {
public:
    explicit Entry(ButtonHandler& handler) : handler_(handler), lock_(handler._lock) { ++handler_._depth; }
    ~Entry() {
        std::vector<std::string> texts;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
        if (--handler_._depth == 0) {
            texts.swap(handler_._not_sent);
            lines.swap(handler_._log_lines);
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

template <typename... Args>
void ButtonHandler::_log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    if (!log()->should_log(level))
        return;
    _log_lines.emplace_back(level, fmt::format(format, std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------------------------------------------
// Recogniser

std::optional<KeyItem> ButtonHandler::resolve_key(const StateManager& model, int key_index) {
    // Two queries: a layout applied between them shows as a configuration that names another key; asked again.
    for (int attempt = 0; attempt < 3; ++attempt) {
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
    return std::nullopt;
}

void ButtonHandler::on_key_event(int key_index, bool pressed) {
    if (pressed)
        on_press(key_index, resolve_key(*state_manager, key_index));
    else
        on_release(key_index);
}

void ButtonHandler::on_press(int key_index, const std::optional<KeyItem>& item) {
    Entry entry(*this);
    _reap_finished_timers();
    _handle_press(key_index, item);
}

void ButtonHandler::on_release(int key_index) {
    Entry entry(*this);
    _reap_finished_timers();
    _handle_release(key_index);
}

void ButtonHandler::on_click(const KeyItem& item) {
    Entry entry(*this);
    _reap_finished_timers();
    _handle_press(item.key_index, item);
    _handle_release(item.key_index);
}

void ButtonHandler::on_double_click(const KeyItem& item) {
    Entry entry(*this);
    _reap_finished_timers();
    for (int n = 0; n < 2; ++n) {
        _handle_press(item.key_index, item);
        _handle_release(item.key_index);
    }
}

void ButtonHandler::on_rx_only(const KeyItem& item) {
    Entry entry(*this);
    if (!item.is_antenna() || !_still_shown(item))
        return;
    _send_rx_only_command(item.item_id);
}

bool ButtonHandler::_still_shown(const KeyItem& item) {
    std::optional<std::string> name;
    bool same = false;
    if (item.is_antenna()) {
        if (const auto config = state_manager->get_antenna_config(item.item_id)) {
            name = config->short_name;
            same = config->short_name == item.short_name && config->additive == item.additive;
        }
    } else if (const auto config = state_manager->get_function_config(item.item_id)) {
        name = config->short_name;
        same = config->short_name == item.short_name && config->momentary == item.momentary;
    }
    if (same)
        return true;
    const std::string kind = item.is_antenna() ? "Antenna" : "Function";
    const std::string shown = logging::printable(item.short_name, 80);
    std::string text;
    if (!name) {
        _log(spdlog::level::warn, "{} {} (id {}) of key {} is no longer in the layout, nothing sent", kind, shown,
             item.item_id, item.key_index);
        text = "Nothing sent: " + shown + " is no longer on the switch";
    } else {
        _log(spdlog::level::warn, "{} {} (id {}) of key {} was changed in the layout, nothing sent", kind, shown,
             item.item_id, item.key_index);
        text = "Nothing sent: " + shown + " was changed on the switch";
    }
    _not_sent.push_back(std::move(text));
    return false;
}

void ButtonHandler::_handle_press(int key_index, const std::optional<KeyItem>& item) {
    _log(spdlog::level::debug, "Key {} pressed", key_index);
    if (!item) {
        _log(spdlog::level::debug, "Key {} has no item mapped, ignoring", key_index);
        return;
    }
    const bool is_antenna = item->is_antenna();
    if (is_antenna)
        _log(spdlog::level::info, "Press: Antenna {} (key={})", logging::printable(item->short_name, 80), key_index);
    else
        _log(spdlog::level::info, "Press: Function {} (key={})", logging::printable(item->short_name, 80), key_index);

    if (auto found = _button_states.find(key_index);
        found != _button_states.end() && found->second->waiting_double_click) {
        // The second press of a double click: it has no long press of its own, however long it is held.
        auto& state = *found->second;
        _log(spdlog::level::debug, "Second press detected within double-click window");
        state.is_double_click = true;
        _retire(std::move(state.double_click_timer));
        state.waiting_double_click = false;
        return;
    }

    auto state = std::make_unique<ButtonState>();
    state->key_index = key_index;
    state->item = *item;
    state->press_time = monotonic_seconds();
    state->press_serial = _next_press_serial++;
    state->long_press_delay = long_press_delay();
    state->double_click_delay = double_click_delay();
    if (auto old = _button_states.find(key_index); old != _button_states.end())
        _retire_record(*old->second);
    auto& stored = *(_button_states[key_index] = std::move(state));

    if (is_antenna) {
        stored.long_press_timer =
            _start_timer(stored.long_press_delay, &ButtonHandler::_on_long_press_timer, key_index, stored.press_serial);
        if (stored.long_press_timer)
            _log(spdlog::level::debug, "Long-press timer started ({}ms)", stored.long_press_delay.count());
    }
}

void ButtonHandler::_handle_release(int key_index) {
    _log(spdlog::level::debug, "Key {} released", key_index);
    const auto found = _button_states.find(key_index);
    if (found == _button_states.end()) {
        _log(spdlog::level::debug, "No state for key {}, ignoring release", key_index);
        return;
    }
    auto& state = *found->second;
    if (state.waiting_double_click) {
        // The press of this record was released already and no second press came: a release without a press
        // (the physical key let go after the virtual deck clicked the same key) must not repeat the single click.
        _log(spdlog::level::debug, "Key {} released while waiting for a second press, ignoring", key_index);
        return;
    }

    const auto duration_ms = static_cast<long long>((monotonic_seconds() - state.press_time) * 1000.0);
    _log(spdlog::level::debug, "Press duration: {}ms", duration_ms);

    const KeyItem item = state.item;
    const bool is_antenna = item.is_antenna();

    if (state.is_double_click) {
        _log(spdlog::level::info, "Double-click completed");
        _retire_record(state);
        _button_states.erase(found);
        _handle_double_click(item);
        return;
    }

    if (is_antenna && !state.long_press_sent) {
        // Released before the long press: the timer decides, not the measured duration. A timer that fired at
        // this very moment finds the record gone or waiting and sends nothing.
        _retire(std::move(state.long_press_timer));
        _log(spdlog::level::info, "Single-click: Antenna {} (duration: {}ms)", logging::printable(item.short_name, 80),
             duration_ms);
        _handle_single_click(item);

        // The double-click window belongs to what the key showed: an additive antenna.
        if (item.additive) {
            state.waiting_double_click = true;
            state.double_click_timer = _start_timer(state.double_click_delay, &ButtonHandler::_on_double_click_timeout,
                                                    key_index, state.press_serial);
            if (state.double_click_timer) {
                _log(spdlog::level::debug, "Double-click detection started ({}ms)", state.double_click_delay.count());
                return;
            }
        }
        _retire_record(state);
        _button_states.erase(found);
        return;
    }

    // A function (never timed), or an antenna whose long press has been acted on.
    _retire_record(state);
    _button_states.erase(found);
    if (is_antenna)
        _log(spdlog::level::debug, "Release after long-press, nothing to do");
    else
        _handle_single_click(item);
}

void ButtonHandler::_on_long_press_timer(int key_index, std::uint64_t press_serial) {
    Entry entry(*this);
    try {
        const auto found = _button_states.find(key_index);
        if (_closing || found == _button_states.end())
            return;
        auto& state = *found->second;
        // Only the press that started this timer, and only while it is still held.
        if (state.press_serial != press_serial || state.waiting_double_click || state.is_double_click ||
            state.long_press_sent)
            return;
        if (!state.item.is_antenna())
            return;
        state.long_press_sent = true;
        _log(spdlog::level::info, "Long-press: Antenna {} → RX-only", logging::printable(state.item.short_name, 80));
        if (_still_shown(state.item))
            _send_rx_only_command(state.item.item_id);
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error handling long press of key {}: {}", key_index, e.what());
    }
}

void ButtonHandler::_on_double_click_timeout(int key_index, std::uint64_t press_serial) {
    Entry entry(*this);
    try {
        const auto found = _button_states.find(key_index);
        if (_closing || found == _button_states.end())
            return;
        auto& state = *found->second;
        if (state.press_serial != press_serial || !state.waiting_double_click)
            return;
        _log(spdlog::level::debug, "Double-click timeout, was single-click");
        _retire_record(state); // includes this very timer, which is reaped once its thread has ended
        _button_states.erase(found);
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error handling double-click timeout of key {}: {}", key_index, e.what());
    }
}

void ButtonHandler::_handle_single_click(const KeyItem& item) {
    if (!_still_shown(item))
        return;
    if (item.is_antenna())
        _handle_antenna_single_click(item.item_id);
    else
        _handle_function_single_click(item.item_id);
}

void ButtonHandler::reset() {
    Entry entry(*this);
    _log(spdlog::level::info, "Resetting button handler");
    for (auto& [key, state] : _button_states)
        _retire_record(*state);
    _button_states.clear();
    last_split_rx_id.reset();
    _reap_finished_timers();
}

void ButtonHandler::cancel_gestures() {
    Entry entry(*this);
    if (!_button_states.empty())
        _log(spdlog::level::debug, "Forgetting {} gestures under way", _button_states.size());
    for (auto& [key, state] : _button_states)
        _retire_record(*state);
    _button_states.clear();
    _reap_finished_timers();
}

std::optional<int> ButtonHandler::get_last_split_rx_id() const {
    std::lock_guard lock(_lock);
    return last_split_rx_id;
}

std::optional<int> ButtonHandler::get_last_tx_id() const {
    std::lock_guard lock(_lock);
    return last_tx_id;
}

std::optional<std::string> ButtonHandler::describe_button_state(int key_index) const {
    std::lock_guard lock(_lock);
    const auto found = _button_states.find(key_index);
    if (found == _button_states.end())
        return std::nullopt;
    return found->second->to_string();
}

// ---------------------------------------------------------------------------------------------------------------
// Timers

std::unique_ptr<OneShotTimer> ButtonHandler::_start_timer(std::chrono::milliseconds delay,
                                                          void (ButtonHandler::*callback)(int, std::uint64_t),
                                                          int key_index, std::uint64_t press_serial) {
    if (_closing)
        return nullptr;
    // The callback may capture `this`: the destructor joins every timer before the handler goes away.
    auto timer = std::make_unique<OneShotTimer>(
        delay, [this, callback, key_index, press_serial] { (this->*callback)(key_index, press_serial); });
    if (!timer->start())
        return nullptr;
    return timer;
}

void ButtonHandler::_retire(std::unique_ptr<OneShotTimer> timer) {
    if (!timer)
        return;
    timer->cancel();
    if (!timer->finished())
        _retired_timers.push_back(std::move(timer));
    // A finished timer is destroyed here; its thread has nothing left to do, so this does not wait.
}

void ButtonHandler::_retire_record(ButtonState& state) {
    _retire(std::move(state.long_press_timer));
    _retire(std::move(state.double_click_timer));
}

void ButtonHandler::_reap_finished_timers() {
    std::erase_if(_retired_timers, [](const std::unique_ptr<OneShotTimer>& timer) { return timer->finished(); });
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

ZORVAClient& ButtonHandler::_client() const {
    if (!zorva_client)
        throw std::runtime_error("no ZORVA client");
    return *zorva_client;
}

bool ButtonHandler::_switch(const char* key) const {
    const auto value = config_manager.get("app", key, false);
    return value.is_boolean() && value.get<bool>();
}

CurrentAntennas ButtonHandler::_find_current_antennas() const {
    // The model keeps them up to date; the last active antenna in table order wins.
    return state_manager ? state_manager->get_current_antennas() : CurrentAntennas{};
}

namespace {

std::chrono::milliseconds configured_delay(const ConfigManager& config, const char* key, std::int64_t minimum) {
    const auto fallback = ConfigManager::DEFAULT_CONFIG.at("timing").at(key).get<std::int64_t>();
    const auto value = config.get("timing", key, fallback);
    constexpr std::int64_t MAXIMUM = 60'000;
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= minimum &&
        value.get<std::int64_t>() <= MAXIMUM)
        return std::chrono::milliseconds(value.get<std::int64_t>());
    if (value.is_number_unsigned() && value.get<std::uint64_t>() >= static_cast<std::uint64_t>(minimum) &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAXIMUM))
        return std::chrono::milliseconds(value.get<std::int64_t>());
    return std::chrono::milliseconds(fallback);
}

} // namespace

std::chrono::milliseconds ButtonHandler::long_press_delay() const {
    return configured_delay(config_manager, "long_press_ms", 100);
}

std::chrono::milliseconds ButtonHandler::double_click_delay() const {
    return configured_delay(config_manager, "double_click_ms", 50);
}

void ButtonHandler::_send_antenna(int antenna_id, int tx_opcode, int rx_opcode) {
    _log(spdlog::level::debug, "Sending antenna command ({}, {}, {})", antenna_id, tx_opcode, rx_opcode);
    _client().send_antenna_command(antenna_id, tx_opcode, rx_opcode);
}

void ButtonHandler::_send_pair(int tx_antenna_id, int rx_antenna_id) {
    _log(spdlog::level::debug, "Sending pair message TX={}, RX={}", tx_antenna_id, rx_antenna_id);
    // The client numbers it from its own counter under its send lock; a dropped message (not connected) has
    // been reported by the client, and the command goes on as if it had been sent.
    _client().send_antenna_pair(tx_antenna_id, rx_antenna_id);
}

void ButtonHandler::_handle_antenna_single_click(int antenna_id) {
    const auto config = state_manager ? state_manager->get_antenna_config(antenna_id) : std::nullopt;
    if (!config)
        return;
    const auto state = state_manager->get_antenna_state(antenna_id);
    if (state && state->tx_state == 0) {
        _log(spdlog::level::debug, "Antenna {} is RX-only native, selecting it for RX", antenna_id);
        _send_rx_only_command(antenna_id);
    } else if (config->additive) {
        _send_toggle_command(antenna_id);
    } else {
        _send_exclusive_command(antenna_id);
    }
}

void ButtonHandler::_handle_function_single_click(int function_id) {
    const auto config = state_manager ? state_manager->get_function_config(function_id) : std::nullopt;
    if (!config)
        return;
    if (config->momentary) {
        _log(spdlog::level::debug, "Momentary function {}: select", function_id);
        _client().send_function_command(function_id, FUNCTION_SELECT);
        return;
    }
    const auto state = state_manager->get_function_state(function_id);
    if (state && state->state == 2) {
        _log(spdlog::level::debug, "Toggle function {} is selected: deselect", function_id);
        _client().send_function_command(function_id, FUNCTION_DESELECT);
    } else if (state && state->state == 1) {
        _log(spdlog::level::debug, "Toggle function {} is available: select", function_id);
        _client().send_function_command(function_id, FUNCTION_SELECT);
    } else {
        _log(spdlog::level::debug, "Function {} is Unavailable (state=0), ignoring click", function_id);
    }
}

void ButtonHandler::_handle_double_click(const KeyItem& item) {
    if (!item.is_antenna() || !item.additive || !_still_shown(item))
        return;
    _log(spdlog::level::info, "Double-click on additive: {} → Exclusive", logging::printable(item.short_name, 80));
    _send_exclusive_sequence(item.item_id);
}

void ButtonHandler::_send_toggle_command(int antenna_id) {
    Entry entry(*this);
    try {
        const auto state = state_manager->get_antenna_state(antenna_id);
        if (!state) {
            _log(spdlog::level::warn, "No state for antenna {}", antenna_id);
            return;
        }
        if (state->tx_state == 2 || state->rx_state == 2) {
            _log(spdlog::level::debug, "Antenna {} is active: remove from stack", antenna_id);
            _send_antenna(antenna_id, OP_REMOVE, OP_REMOVE);
        } else {
            _log(spdlog::level::debug, "Antenna {} is inactive: add to stack", antenna_id);
            _send_antenna(antenna_id, OP_ADD, OP_ADD);
        }
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error sending toggle command: {}", e.what());
    }
}

void ButtonHandler::_send_exclusive_sequence(int antenna_id) {
    Entry entry(*this);
    try {
        // Held under the lock throughout, so no other command gets between the three messages.
        _send_antenna(antenna_id, OP_REMOVE, OP_REMOVE);
        std::this_thread::sleep_for(EXCLUSIVE_SEQUENCE_PAUSE);
        _send_antenna(antenna_id, OP_ADD, OP_ADD);
        std::this_thread::sleep_for(EXCLUSIVE_SEQUENCE_PAUSE);
        _send_antenna(antenna_id, OP_EXCLUSIVE_ALL, OP_EXCLUSIVE_ALL);
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error sending exclusive sequence: {}", e.what());
    }
}

void ButtonHandler::_send_exclusive_command(int antenna_id) {
    Entry entry(*this);
    try {
        const auto current = _find_current_antennas();
        const bool preserve_rx_only = _switch("preserve_rx_only");
        const bool preserve_split_rx = _switch("preserve_split_rx");
        _log(spdlog::level::debug, "Exclusive {}: TX={}, RX={}, preserve_rx_only={}, preserve_split_rx={}, memory={}",
             antenna_id, id_text(current.tx), id_text(current.rx), preserve_rx_only, preserve_split_rx,
             id_text(last_split_rx_id));

        if (preserve_split_rx && current.tx && current.rx && *current.tx != *current.rx) {
            last_split_rx_id = current.rx;
            _log(spdlog::level::debug, "Split TX={} RX={} memorised", *current.tx, *current.rx);
        }

        if (preserve_rx_only) {
            // The first antenna receiving without transmitting; only an RX-only native one is kept.
            for (const auto& state : state_manager->get_all_antenna_states()) {
                if (state.rx_state == 2 && state.tx_state != 2) {
                    if (state.tx_state == 0) {
                        _log(spdlog::level::debug, "Keeping RX-only native antenna {} for RX", state.antenna_id);
                        _send_tx_only_command(antenna_id, state.antenna_id);
                        return;
                    }
                    break;
                }
            }
        }

        if (preserve_split_rx && last_split_rx_id && *last_split_rx_id != antenna_id) {
            _log(spdlog::level::debug, "Restoring split RX antenna {}", *last_split_rx_id);
            _send_tx_only_command(antenna_id, *last_split_rx_id);
            return;
        }

        _send_antenna(antenna_id, OP_EXCLUSIVE, OP_EXCLUSIVE);
        if (!preserve_split_rx)
            last_split_rx_id.reset();
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error sending exclusive command: {}", e.what());
    }
}

void ButtonHandler::_send_tx_only_command(int tx_antenna_id, int rx_antenna_id) {
    Entry entry(*this);
    try {
        _send_pair(tx_antenna_id, rx_antenna_id);
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error sending TX-only command: {}", e.what());
        throw; // only ever sent on behalf of the exclusive command, which reports it too
    }
}

void ButtonHandler::_send_rx_only_command(int antenna_id) {
    Entry entry(*this);
    try {
        const auto current = _find_current_antennas();
        if (!current.tx) {
            _log(spdlog::level::warn, "No current TX antenna found for RX-only, aborting");
            return;
        }
        const auto state = state_manager->get_antenna_state(antenna_id);
        const bool rx_only_native = state && state->tx_state == 0;

        if (current.rx == antenna_id && current.tx != current.rx && !rx_only_native) {
            _log(spdlog::level::debug, "RX-only on split RX antenna {}: releasing split, back to TX {}", antenna_id,
                 *current.tx);
            last_split_rx_id.reset();
            _send_antenna(*current.tx, OP_EXCLUSIVE, OP_EXCLUSIVE);
            return;
        }

        if (rx_only_native)
            last_split_rx_id.reset();
        else
            last_split_rx_id = antenna_id;
        _log(spdlog::level::debug, "RX-only: TX stays on {}, RX to {}, memory={}", *current.tx, antenna_id,
             id_text(last_split_rx_id));
        _send_pair(*current.tx, antenna_id);
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error sending RX-only command: {}", e.what());
    }
}

void ButtonHandler::on_state_changed(const std::string& item_type, int item_id) {
    Entry entry(*this);
    try {
        _reap_finished_timers();
        if (item_type != ITEM_ANTENNA || !_switch("preserve_split_rx") || !state_manager)
            return;
        const auto current = _find_current_antennas();
        const auto state = state_manager->get_antenna_state(item_id);
        if (!state || state->tx_state != 2)
            return;
        if (current.tx && current.tx == current.rx && current.tx == last_tx_id && last_split_rx_id) {
            _log(spdlog::level::debug,
                 "Server cancelled split (TX={} unchanged, RX back to TX), clearing split memory (was {})", *current.tx,
                 *last_split_rx_id);
            last_split_rx_id.reset();
        }
        if (current.tx)
            last_tx_id = current.tx;
    } catch (const std::exception& e) {
        _log(spdlog::level::err, "Error handling state change of {} {}: {}", item_type, item_id, e.what());
    }
}

} // namespace keyvane
