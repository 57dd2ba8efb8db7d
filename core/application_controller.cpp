/*
 * Keeps the deck hardware, the ZORVA client, the state model, the key renderer and the main window
 * matched while decks and connections come and go. Server messages arrive on the client's threads,
 * pass through a relay into queued signals and reach the model on the GUI thread; the model calls
 * back from there and the keys, the grid and the info bar are redrawn. Key events go the other
 * way, from the deck's reading thread or the window's clicks into the button handler, which works
 * on the same model and client. A change of grid size therefore replaces model, client and handler
 * together. Two timers on the GUI thread retry the server and watch for a deck that is lost or
 * plugged in.
 */
#include "core/application_controller.h"

#include "core/button_handler.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "core/zorva_client.h"
#include "gui/deck_widget.h"
#include "gui/main_window.h"
#include "utils/image_renderer.h"
#include "utils/logging.h"

#include <QPixmap>
#include <QTimer>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <type_traits>

namespace keyvane {

namespace {

// The logger is looked up at the first call and then kept. Initialising a function-local static is
// thread-safe in C++, which matters here because client threads and the GUI thread both log.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("application_controller");
    return logger;
}

// How much longer a grid-size change waits for the old receiver after the client's own wait in disconnect().
constexpr std::chrono::milliseconds RECEIVER_EXTRA_WAIT{3000};

std::string size_text(int rows, int columns) { return std::to_string(rows) + "x" + std::to_string(columns); }
// Puts the width first, as is usual for image sizes. Grids go through the other overload with the
// rows first, so 4 rows of 8 columns read "4x8".
std::string size_text(QSize size) { return size_text(size.width(), size.height()); }

template <class T>
std::string or_none(const std::optional<T>& value) {
    if (!value)
        return "None";
    // The choice has to be made at compile time: std::to_string has no overload for a std::string,
    // so an ordinary if would not compile for the text case.
    if constexpr (std::is_same_v<T, std::string>)
        return *value;
    else
        return std::to_string(*value);
}

// A value of the wrong JSON type gives the fallback instead of an exception from get<int>(): both
// "7" in quotes and 7.5 count as not set. The range is not checked here.
int int_setting(const ConfigManager& config, const char* section, const char* key, int fallback) {
    const auto value = config.get(section, key, fallback);
    return value.is_number_integer() ? value.get<int>() : fallback;
}

// Applies the same rule to text. An empty string is still a string and is returned as it stands,
// so a caller that treats empty as unset has to test for it, as selected_serial does.
std::string string_setting(const ConfigManager& config, const char* section, const char* key,
                           const std::string& fallback) {
    const auto value = config.get(section, key, fallback);
    return value.is_string() ? value.get<std::string>() : fallback;
}

// deck.selected_serial, when it names a deck.
std::optional<std::string> selected_serial(const ConfigManager& config) {
    // An absent, non-text or empty value means that no deck has been chosen, and
    // _open_configured_deck then connects without a serial number.
    const auto value = config.get("deck", "selected_serial");
    if (value.is_string() && !value.get<std::string>().empty())
        return value.get<std::string>();
    return std::nullopt;
}

// Start-up and reload_theme() both take the folder from here, so a theme installed by the first is
// found by the second.
std::filesystem::path theme_dir(const ConfigManager& config) { return config.config_dir / "themes"; }

std::string theme_name(const ConfigManager& config) {
    return string_setting(config, "app", "theme_name", ThemeManager::DEFAULT_THEME_NAME);
}

} // namespace

// The only way from a client's threads into the controller. Each client gets its own relay; the controller cuts
// it when the client is replaced, when it stops and when it goes, so a receiver thread that outlives either of
// them reaches nothing. A hand-over runs under the relay's lock, so cutting waits for one in progress; the
// hand-over only emits a queued signal and never waits for the GUI thread.
struct ZorvaRelay {
    explicit ZorvaRelay(ApplicationController* target) : controller(target) {}

    template <class Fn>
    void call(Fn&& fn) {
        // The lock covers the test and the call together, so the controller cannot be cut off
        // between them. The mutex is not recursive: fn must not call cut() or call() on the same
        // relay, or the thread would block on itself.
        std::lock_guard lock(mutex);
        if (controller)
            fn(*controller);
    }

    // Once this returns, no hand-over is running and later ones do nothing. Repeating it changes
    // nothing, so stop() and the destructor can both call it.
    void cut() {
        std::lock_guard lock(mutex);
        controller = nullptr;
    }

    std::mutex mutex;
    // Guarded by the mutex. Nothing sets it again after cut(), so a relay cannot be revived and a
    // new client needs a new one.
    ApplicationController* controller;
};

// ---- construction ----------------------------------------------------------------------------------------------

ApplicationController::ApplicationController(ConfigManager& config_manager_, MainWindow& main_window_, QObject* parent)
    : QObject(parent), config_manager(config_manager_), main_window(main_window_) {
    // The window keeps a pointer back to this controller. Both references are held for the
    // controller's whole life and the destructor still calls the window, so the window and the
    // configuration must outlive it.
    main_window.set_app_controller(this);

    // A queued connection stores copies of the signal's arguments until the event loop delivers
    // them, which needs the JSON type to be known to Qt's meta-type system before the first
    // message arrives.
    qRegisterMetaType<nlohmann::ordered_json>("nlohmann::ordered_json");
    // These signals go from the object to itself, purely to change threads. The slots run later,
    // from the GUI thread's event loop, in the order of emission. A signal that is already queued
    // is still delivered after the relay has been cut, so the slots have to cope with a controller
    // that has moved on.
    connect(this, &ApplicationController::_zorva_server_info_received, this,
            &ApplicationController::_on_zorva_server_info, Qt::QueuedConnection);
    connect(this, &ApplicationController::_zorva_configuration_received, this,
            &ApplicationController::_handle_configuration_in_main_thread, Qt::QueuedConnection);
    connect(this, &ApplicationController::_zorva_state_received, this,
            &ApplicationController::_handle_state_in_main_thread, Qt::QueuedConnection);
    connect(this, &ApplicationController::_zorva_connection_lost, this, &ApplicationController::_on_zorva_disconnect,
            Qt::QueuedConnection);

    log()->info("Application Controller initialized");
    // The theme manager must exist before start(), because _connect_stream_deck builds the
    // renderer from it whether or not a deck is found.
    _install_theme();
}

ApplicationController::~ApplicationController() {
    // Another controller may have registered with the window in the meantime; its registration is
    // left alone.
    if (main_window.app_controller() == this)
        main_window.set_app_controller(nullptr);
    // The relay is cut before anything is torn down, so that no client thread can call into a
    // controller whose parts are already going.
    if (zorva_relay_)
        zorva_relay_->cut();
    if (reconnect_timer_)
        reconnect_timer_->stop();
    if (deck_monitor_timer_)
        deck_monitor_timer_->stop();
    // The deck's reading thread has ended once the manager is gone, so no key event is inside the handler when
    // it goes; the handler's destructor then cancels and joins its timers.
    _drop_deck_manager();
    button_handler_.reset();
    // After stop() there is usually nothing left to close; this covers a controller that is
    // destroyed without having been stopped.
    if (zorva_client_ && (zorva_client_->is_connected() || zorva_client_->is_running()))
        zorva_client_->disconnect();
}

// Copies the bundled themes first and generates a default theme only when default.json is still
// absent afterwards. A theme that fails to load does not stop the program: the manager stays in
// place and start-up goes on.
void ApplicationController::_install_theme() {
    log()->info("Initializing Theme Manager...");
    const auto dir = theme_dir(config_manager);
    theme_manager_ = std::make_shared<ThemeManager>(dir, theme_name(config_manager));
    const int copied = theme_manager_->copy_bundled_themes_if_missing();
    if (copied > 0)
        log()->info("✓ Installed {} bundled theme(s)", copied);
    // With an error code, exists() answers false for a path it cannot examine instead of throwing,
    // and the default theme is then created.
    std::error_code ec;
    if (!std::filesystem::exists(dir / "default.json", ec)) {
        log()->info("Creating default theme...");
        theme_manager_->create_default_theme();
    }
    if (theme_manager_->load_theme())
        log()->info("✓ Theme Manager initialized");
    else
        log()->error("✗ Failed to load theme, renderer will use fallback");
}

// ---- start and stop --------------------------------------------------------------------------------------------

void ApplicationController::start() {
    // Later steps read what earlier ones left. The model takes its size from the deck just opened,
    // the client takes it from the model, and the button handler is built only when model and
    // client both exist. Neither a missing deck nor an unreachable server ends the start: the two
    // timers keep trying.
    log()->info("=== Starting Application ===");
    _connect_stream_deck();
    _create_state_manager();
    _connect_zorva();
    _setup_gui_connections();
    _start_deck_monitor();
    log()->info("=== Application Started ===");
}

void ApplicationController::stop() {
    log()->info("=== Stopping Application ===");
    // Set before anything is closed. A connection loss that was queued earlier can still be
    // delivered after this method, and the flag keeps it from starting the reconnection timer
    // again.
    stopped_ = true;
    if (reconnect_timer_ && reconnect_timer_->isActive())
        reconnect_timer_->stop();
    if (deck_monitor_timer_ && deck_monitor_timer_->isActive())
        deck_monitor_timer_->stop();
    // Nothing from the client reaches the controller any more, no key reaches the handler, and no gesture that
    // is still pending sends anything.
    if (zorva_relay_)
        zorva_relay_->cut();
    _unbind_physical_keys();
    // This is the handler's own reset(), which drops pending gestures and keeps the object. The
    // destructor's button_handler_.reset() is the smart pointer's and lets go of the handler
    // itself.
    if (button_handler_)
        button_handler_->reset();
    if (zorva_client_)
        zorva_client_->disconnect();
    zorva_connected_flag_ = false;
    if (deck_manager_)
        deck_manager_->disconnect();
    log()->info("=== Application Stopped ===");
}

// ---- state model and server connection -------------------------------------------------------------------------

void ApplicationController::_create_state_manager() {
    log()->info("Creating State Manager...");
    int rows = 0;
    int columns = 0;
    std::string source;
    // The flag says whether the manager's rows and columns belong to a connected deck. The manager
    // alone proves nothing, as it stays in place after a failed attempt to connect.
    if (deck_connected_flag_ && deck_manager_) {
        rows = deck_manager_->rows;
        columns = deck_manager_->columns;
        source = "physical Stream Deck";
    } else {
        std::tie(rows, columns) = config_manager.get_virtual_deck_size();
        source = "config (virtual)";
    }
    log()->info("State Manager grid: {}x{} from {}", rows, columns, source);
    _install_state_manager(rows, columns);
    log()->info("✓ State Manager created");
}

void ApplicationController::_install_state_manager(int rows, int columns) {
    // The callbacks are set before the model is published in state_manager_, so no message can
    // reach a model that has nobody to report to. Whoever still holds the previous model, such as
    // the old button handler, keeps it alive until letting go.
    auto model = std::make_shared<StateManager>(rows, columns);
    // The model calls these only from its message handlers, which only this controller calls, on the GUI thread.
    model->on_configuration_updated = [this] { _on_configuration_updated(); };
    model->on_state_changed = [this](const std::string& item_type, int item_id) {
        _on_item_state_changed(item_type, item_id);
    };
    state_manager_ = std::move(model);
}

std::pair<std::string, int> ApplicationController::_server_address() const {
    return {string_setting(config_manager, "zorva", "host", ConfigManager::DEFAULT_ZORVA_HOST),
            int_setting(config_manager, "zorva", "port", ZORVAClient::DEFAULT_PORT)};
}

// Makes a new client for the present grid size. The size is passed when the client is created, so
// a change of grid has to come through here, while a lost connection is retried by
// _attempt_reconnect on the existing client.
void ApplicationController::_connect_zorva() {
    log()->info("Connecting to ZORVA server...");
    const auto [host, port] = _server_address();
    const int station = int_setting(config_manager, "zorva", "station", 1);
    const int radio = int_setting(config_manager, "zorva", "radio", 2);
    int rows = 0;
    int columns = 0;
    if (state_manager_) {
        rows = state_manager_->deck_rows;
        columns = state_manager_->deck_columns;
    } else {
        std::tie(rows, columns) = config_manager.get_virtual_deck_size();
    }

    // The client being replaced says nothing more to this controller, whatever its receiver still does.
    if (zorva_relay_)
        zorva_relay_->cut();
    // The callbacks share ownership of the relay, so it lives as long as the client can still call
    // them, even when the controller has dropped its own reference or is gone. Capturing the
    // controller directly would leave them a dangling pointer.
    auto relay = std::make_shared<ZorvaRelay>(this);
    auto client = ZORVAClient::create(host, port, station, radio, rows, columns, "Keyvane");
    // The callbacks are in place before connect() is called further down, so a message that comes
    // as soon as the connection stands finds its receiver.
    client->on_server_info = [relay](const json& message) {
        relay->call([&](ApplicationController& c) { c._on_zorva_server_message(message); });
    };
    client->on_configuration = [relay](const json& message) {
        relay->call([&](ApplicationController& c) { c._on_zorva_configuration(message); });
    };
    client->on_state = [relay](const json& message) {
        relay->call([&](ApplicationController& c) { c._on_zorva_state(message); });
    };
    client->on_disconnect = [relay] { relay->call([](ApplicationController& c) { c._on_zorva_connection_lost(); }); };
    zorva_relay_ = std::move(relay);
    // The controller lets go of the previous client here, but a button handler made for it holds
    // it until _replace_button_handler is called. On a size change that happens right after this
    // method returns.
    zorva_client_ = std::move(client);

    const QString address = QString::fromStdString(host) + ':' + QString::number(port);
    if (zorva_client_->connect()) {
        zorva_connected_flag_ = true;
        log()->info("✓ Connected to ZORVA: {}:{}", host, port);
        main_window.update_zorva_status(true, QStringLiteral("Connected to ") + address);
        emit zorva_connected();
    } else {
        log()->error("✗ Failed to connect to ZORVA: {}:{}", host, port);
        zorva_connected_flag_ = false;
        main_window.update_zorva_status(false, QStringLiteral("Connection failed: ") + address);
        // The client that failed is kept, callbacks and all, because the timer's attempts call
        // connect() on the same object.
        _start_reconnect_timer();
    }
}

void ApplicationController::_start_reconnect_timer() {
    // A further loss may be reported while retries are already running. Returning leaves the
    // current wait alone; starting the timer again would push the next attempt back by a full
    // interval.
    if (reconnect_timer_ && reconnect_timer_->isActive())
        return;
    log()->info("Starting reconnection timer ({}ms)", ZORVA_RECONNECT_DELAY_MS);
    if (!reconnect_timer_) {
        // Created once and owned by the controller through Qt's parent mechanism, so there is no
        // delete for it. It is not single-shot: it fires at every interval until it is stopped.
        reconnect_timer_ = new QTimer(this);
        reconnect_timer_->setObjectName(QStringLiteral("reconnect_timer"));
        connect(reconnect_timer_, &QTimer::timeout, this, &ApplicationController::_attempt_reconnect);
    }
    reconnect_timer_->start(ZORVA_RECONNECT_DELAY_MS);
}

void ApplicationController::_attempt_reconnect() {
    // The connection may have come back by another way while the timer was running, for instance
    // through _connect_zorva after a change of grid size. This tick then just ends the retries.
    if (zorva_connected_flag_ || stopped_) {
        reconnect_timer_->stop();
        return;
    }
    log()->info("Attempting to reconnect to ZORVA...");
    main_window.show_message(QStringLiteral("Reconnecting to ZORVA..."), 2000);
    // Reusing the client keeps its relay and the button handler valid, so nothing has to be wired
    // again after a successful retry. On failure the timer simply goes on running.
    if (zorva_client_ && zorva_client_->connect()) {
        zorva_connected_flag_ = true;
        log()->info("✓ Reconnected to ZORVA");
        const auto [host, port] = _server_address();
        main_window.update_zorva_status(
            true, QStringLiteral("Reconnected to %1:%2").arg(QString::fromStdString(host), QString::number(port)));
        emit zorva_connected();
        reconnect_timer_->stop();
    } else {
        log()->debug("Reconnection attempt failed, will retry");
    }
}

// Client threads: only log and hand a copy over.

void ApplicationController::_on_zorva_server_message(const json& message) { emit _zorva_server_info_received(message); }

void ApplicationController::_on_zorva_configuration(const json& message) {
    log()->info("Received Configuration from ZORVA");
    emit _zorva_configuration_received(message);
}

void ApplicationController::_on_zorva_state(const json& message) {
    log()->debug("Received State update from ZORVA");
    emit _zorva_state_received(message);
}

void ApplicationController::_on_zorva_connection_lost() { emit _zorva_connection_lost(); }

// GUI thread, on the model current now.

void ApplicationController::_on_zorva_server_info(const json& message) {
    log()->debug("Received Server message");
    // The local copy keeps the model alive until the call has returned, even if something called
    // from inside it were to replace state_manager_. The two handlers below do the same.
    if (auto model = state_manager_)
        model->handle_server_message(message);
}

void ApplicationController::_handle_configuration_in_main_thread(const json& message) {
    // The model's callbacks run inside this call, so the grid, the keys and the info bar have been
    // brought up to date by the time it returns. A message that arrives when there is no model is
    // dropped.
    if (auto model = state_manager_)
        model->handle_configuration_message(message);
}

void ApplicationController::_handle_state_in_main_thread(const json& message) {
    if (auto model = state_manager_)
        model->handle_state_message(message);
}

void ApplicationController::_on_zorva_disconnect() {
    if (stopped_)
        return;
    // A loss queued before the client reconnected, or before it was replaced by one that is connected now,
    // concerns a connection that no longer exists.
    if (zorva_client_ && zorva_client_->is_connected()) {
        log()->debug("Ignoring the loss of an earlier ZORVA connection");
        return;
    }
    log()->warn("ZORVA connection lost");
    // The flag has to be down before the timer starts: _attempt_reconnect takes a raised flag to
    // mean that the connection is back and would stop at its first tick.
    zorva_connected_flag_ = false;
    main_window.update_zorva_status(false, QStringLiteral("Connection lost"));
    emit zorva_disconnected();
    _start_reconnect_timer();
}

// ---- key wiring ------------------------------------------------------------------------------------------------

void ApplicationController::_setup_gui_connections() {
    log()->info("Setting up GUI connections...");
    // The handler needs both the model and the client, so without either of them nothing is wired.
    // It is made before the physical keys are bound, because binding captures a pointer to it.
    if (state_manager_ && zorva_client_) {
        _replace_button_handler(std::make_shared<ButtonHandler>(state_manager_, zorva_client_, config_manager));
        log()->info("✓ Button Handler created");
        if (deck_connected_flag_ && deck_manager_) {
            _bind_physical_keys();
            log()->info("✓ Physical deck buttons connected to Button Handler");
        }
        _connect_gui_buttons();
    }
    log()->info("✓ GUI connections established");
}

void ApplicationController::_connect_gui_buttons() {
    DeckWidget* deck = main_window.deck_widget();
    // Every receiver goes, the window's provisional ones included, so a second call never doubles a connection.
    disconnect(deck, &DeckWidget::button_single_clicked, nullptr, nullptr);
    disconnect(deck, &DeckWidget::button_double_clicked, nullptr, nullptr);
    disconnect(deck, &DeckWidget::button_right_clicked, nullptr, nullptr);
    // The clicks go to the controller's own slots, which look up button_handler_ each time. A
    // click after a change of grid therefore reaches the handler that is current then.
    connect(deck, &DeckWidget::button_single_clicked, this, &ApplicationController::_on_gui_button_single_click);
    connect(deck, &DeckWidget::button_double_clicked, this, &ApplicationController::_on_gui_button_double_click);
    connect(deck, &DeckWidget::button_right_clicked, this, &ApplicationController::_on_gui_button_right_click);
    log()->debug("GUI buttons connected to handlers");
}

// A click is turned into a press followed at once by a release, so that the window's keys go
// through the same gesture handling as the physical ones. The local pointer keeps the handler
// alive for both events.
void ApplicationController::_on_gui_button_single_click(int key_index) {
    if (const auto handler = button_handler_) {
        handler->on_key_event(key_index, true);
        handler->on_key_event(key_index, false);
    }
}

// Sends press, release, press, release for the same key within one call, so the handler sees two
// complete presses with practically no time between them.
void ApplicationController::_on_gui_button_double_click(int key_index) {
    if (const auto handler = button_handler_) {
        handler->on_key_event(key_index, true);
        handler->on_key_event(key_index, false);
        handler->on_key_event(key_index, true);
        handler->on_key_event(key_index, false);
    }
}

// Goes past the gesture handling and sends the RX-only command directly. The id passed on is the
// antenna's, not the key's index: if key 5 operates antenna 12, the command is for 12. Keys with a
// function or with no item do nothing.
void ApplicationController::_on_gui_button_right_click(int key_index) {
    const auto handler = button_handler_;
    const auto model = state_manager_;
    if (!handler || !model)
        return;
    const auto item = model->get_item_by_key(key_index);
    if (item && item->first == ITEM_ANTENNA)
        handler->_send_rx_only_command(item->second);
}

void ApplicationController::_replace_button_handler(std::shared_ptr<ButtonHandler> next) {
    // The new handler is in place before the old one is told to drop its gestures, so from here on
    // the controller's click slots find the new one. Passing a null pointer would leave the
    // controller without a handler.
    auto old = std::exchange(button_handler_, std::move(next));
    if (!old)
        return;
    // Gestures begun on the old grid are dropped. The old handler goes with the last reference: here, or at the
    // end of a key event that had already reached it; its destructor cancels and joins its timers, and it keeps
    // its model and client alive until then.
    old->reset();
}

// The callback lives in the deck manager and points to the present handler, so this must be called
// again whenever either of them is replaced. Without that, a key press would find an expired
// handler or no callback at all.
void ApplicationController::_bind_physical_keys() {
    if (!deck_manager_ || !button_handler_)
        return;
    // Called on the deck's reading thread. The handler is held only for the duration of one event; once the
    // controller has let go of it, events are dropped rather than delivered to a handler on its way out.
    deck_manager_->on_key_press = [handler = std::weak_ptr<ButtonHandler>(button_handler_)](int key, bool pressed) {
        if (const auto current = handler.lock())
            current->on_key_event(key, pressed);
    };
}

// Takes the callback away and nothing more. Gestures the handler has already begun stay pending,
// which is why stop() resets the handler separately.
void ApplicationController::_unbind_physical_keys() {
    if (deck_manager_)
        deck_manager_->on_key_press = nullptr;
}

// ---- display ---------------------------------------------------------------------------------------------------

void ApplicationController::_on_configuration_updated() {
    log()->info("Configuration updated - updating displays");
    std::optional<MainWindow::GridSize> physical;
    // Either size may be missing. The physical one is that of a connected deck, the other is what
    // the model holds as the server's layout; the window receives both and they need not agree.
    if (deck_connected_flag_ && deck_manager_)
        physical = MainWindow::GridSize{deck_manager_->rows, deck_manager_->columns};
    std::optional<MainWindow::GridSize> layout;
    if (state_manager_)
        layout = MainWindow::GridSize{state_manager_->zorva_rows.load(), state_manager_->zorva_columns.load()};
    // The window's grid is set up before anything is drawn, so that the images go to keys of the
    // new layout.
    main_window.configure_deck_grid(physical, layout);
    _clear_unused_deck_keys();
    _update_all_displays();
    _update_info_bar();
}

void ApplicationController::_on_item_state_changed(const std::string& item_type, int item_id) {
    if (button_handler_)
        button_handler_->on_state_changed(item_type, item_id);
    // The info bar shows active antennas and the frequency range, so a change of a function
    // redraws its key and leaves the bar alone.
    if (item_type == ITEM_ANTENNA) {
        log()->debug("Antenna {} state changed - updating display", item_id);
        _update_antenna_display(item_id);
        _update_info_bar();
    } else if (item_type == ITEM_FUNCTION) {
        log()->debug("Function {} state changed - updating display", item_id);
        _update_function_display(item_id);
    } else {
        log()->warn("Unknown item type '{}' with id {}", item_type, item_id);
    }
}

// Draws the keys that belong to an item of the model. Keys without one keep what they show;
// blanking them on the physical deck is the work of _clear_unused_deck_keys.
void ApplicationController::_update_all_displays() {
    log()->info("Updating all displays...");
    if (state_manager_) {
        for (const auto& antenna : state_manager_->get_all_antennas())
            _update_antenna_display(antenna.antenna_id);
        for (const auto& function : state_manager_->get_all_functions())
            _update_function_display(function.function_id);
    }
    log()->info("✓ All displays updated");
}

void ApplicationController::_update_antenna_display(int antenna_id) {
    if (!state_manager_ || !image_renderer_)
        return;
    const auto config = state_manager_->get_antenna_config(antenna_id);
    const auto state = state_manager_->get_antenna_state(antenna_id);
    // An item can be in the model without having a key on the deck; there is then nothing to draw,
    // which is not an error.
    if (!config || !state || !config->deck_key)
        return;
    // A key shared by two items shows the one it operates, also when the other one changes.
    const auto owner = state_manager_->get_item_by_key(*config->deck_key);
    // Suppose antenna 3 and function 2 both have key 5, and the lookup for key 5 gives the
    // function. A change of antenna 3 then ends here and key 5 goes on showing the function.
    if (!owner || owner->first != ITEM_ANTENNA || owner->second != antenna_id)
        return;
    _show_key_image(*config->deck_key,
                    image_renderer_->render_antenna_button(config->short_name, state->tx_state, state->rx_state));
}

void ApplicationController::_update_function_display(int function_id) {
    if (!state_manager_ || !image_renderer_)
        return;
    const auto config = state_manager_->get_function_config(function_id);
    const auto state = state_manager_->get_function_state(function_id);
    if (!config || !state || !config->deck_key)
        return;
    // The same test of ownership as for antennas, so that of two items sharing a key just the one
    // returned by the lookup draws it.
    const auto owner = state_manager_->get_item_by_key(*config->deck_key);
    if (!owner || owner->first != ITEM_FUNCTION || owner->second != function_id)
        return;
    _show_key_image(*config->deck_key, image_renderer_->render_function_button(config->short_name, state->state));
}

// Must run on the GUI thread, since it makes a pixmap and changes a widget. The window's key is
// updated with or without hardware; the physical deck gets the image only while it counts as
// connected.
void ApplicationController::_show_key_image(int deck_key, const QImage& image) {
    // One rendering for both decks: the virtual key scales the pixmap, the device layer converts the image.
    main_window.deck_widget()->set_button_image(deck_key, QPixmap::fromImage(image));
    if (deck_connected_flag_ && deck_manager_)
        deck_manager_->set_key_image(deck_key, image);
}

void ApplicationController::_update_info_bar() {
    if (!state_manager_)
        return;
    std::optional<int> tx_id;
    std::optional<int> rx_id;
    std::optional<std::string> tx_name;
    std::optional<std::string> rx_name;
    // In the model's order; with several active antennas on one side the last one is shown.
    for (const auto& state : state_manager_->get_all_antenna_states()) {
        const auto config = state_manager_->get_antenna_config(state.antenna_id);
        if (!config)
            continue;
        // The value 2 marks an antenna as active on that side, and the same antenna may be active
        // on both. If antennas 1 and 4 both have tx_state 2 and come in that order, 4 overwrites 1
        // and is shown.
        if (state.tx_state == 2) {
            tx_id = state.antenna_id;
            tx_name = config->short_name;
        }
        if (state.rx_state == 2) {
            rx_id = state.antenna_id;
            rx_name = config->short_name;
        }
    }
    const auto [lower, upper] = state_manager_->get_frequency_range();
    auto text = [](const std::optional<std::string>& s) {
        return s ? std::optional<QString>(QString::fromStdString(*s)) : std::nullopt;
    };
    // The model's whole kHz become doubles for the bar. A limit that is not known stays empty
    // instead of turning into 0.
    auto khz = [](const std::optional<int>& f) { return f ? std::optional<double>(*f) : std::nullopt; };
    main_window.update_info_bar(tx_id, text(tx_name), rx_id, text(rx_name), khz(lower), khz(upper));
    log()->debug("InfoBar updated: TX={}, RX={}, Freq={}-{} kHz", or_none(tx_name), or_none(rx_name), or_none(lower),
                 or_none(upper));
}

void ApplicationController::_clear_unused_deck_keys() {
    if (!deck_connected_flag_ || !deck_manager_ || !state_manager_)
        return;
    log()->debug("Clearing unused deck keys...");
    // Collects the keys that have an item, then blanks the others. On a deck of 32 keys with items
    // on 0 to 23, keys 24 to 31 are cleared, 8 in all. An item's key beyond the deck's count does
    // no harm, as the loop stops at key_count.
    std::set<int> used;
    for (const auto& antenna : state_manager_->get_all_antennas())
        if (antenna.deck_key)
            used.insert(*antenna.deck_key);
    for (const auto& function : state_manager_->get_all_functions())
        if (function.deck_key)
            used.insert(*function.deck_key);
    int cleared = 0;
    for (int key = 0; key < deck_manager_->key_count; ++key) {
        if (used.count(key))
            continue;
        deck_manager_->set_key_image(key, std::nullopt);
        ++cleared;
    }
    if (cleared > 0)
        log()->debug("Cleared {} unused deck key(s)", cleared);
}

// Remembers which theme manager the renderer was built with. Comparing that pointer with
// theme_manager_ later shows whether the theme has been reloaded since.
void ApplicationController::_make_renderer(QSize size) {
    image_renderer_ = std::make_shared<ImageRenderer>(size, theme_manager_);
    renderer_theme_ = theme_manager_;
}

void ApplicationController::reload_theme() {
    log()->info("Reloading theme...");
    const std::string name = theme_name(config_manager);
    // A new manager is made instead of loading into the old one. The existing renderer keeps the
    // manager it was given, and the changed pointer reveals that the renderer is out of date.
    theme_manager_ = std::make_shared<ThemeManager>(theme_dir(config_manager), name);
    if (!theme_manager_->load_theme()) {
        log()->error("Failed to load theme '{}', falling back to default", name);
        theme_manager_ = std::make_shared<ThemeManager>(theme_dir(config_manager), ThemeManager::DEFAULT_THEME_NAME);
        theme_manager_->load_theme();
    }
    // An open deck gets a new renderer and fresh images at once. Otherwise the present renderer
    // stays, and _attempt_deck_connection replaces it when it finds that renderer_theme_ differs
    // from theme_manager_.
    if (deck_manager_ && deck_connected_flag_ && deck_manager_->deck && deck_manager_->deck->is_open()) {
        _make_renderer(deck_manager_->deck->key_image_size());
        log()->info("✓ Image renderer updated with new theme");
        _update_all_displays();
        log()->info("✓ All button displays refreshed");
    } else {
        log()->warn("No deck connected, theme will be applied when deck connects");
    }
    main_window.show_message(QStringLiteral("Theme '%1' loaded").arg(QString::fromStdString(name)), 3000);
    log()->info("✓ Theme reload complete: {}", name);
}

// ---- deck supervision ------------------------------------------------------------------------------------------

bool ApplicationController::_deck_in_use() const { return deck_manager_ && deck_manager_->deck; }

std::string ApplicationController::_deck_type() const {
    return _deck_in_use() ? deck_manager_->deck->deck_type() : std::string("Unknown");
}

// A failed read costs no more than the serial number here: the deck stays connected and the caller
// gets an empty value. In _is_deck_responsive the same exception counts as a lost deck.
std::optional<std::string> ApplicationController::_read_deck_serial() const {
    if (!_deck_in_use())
        return std::nullopt;
    try {
        return deck_manager_->deck->get_serial_number();
    } catch (const std::exception& e) {
        log()->debug("Could not read the deck's serial number: {}", e.what());
        return std::nullopt;
    }
}

// Needs an existing deck_manager_, which both callers make sure of. When a serial number is
// configured, this method tries that deck and no other, so a different one that is plugged in is
// not taken instead.
bool ApplicationController::_open_configured_deck() {
    const int brightness = int_setting(config_manager, "deck", "brightness", DEFAULT_BRIGHTNESS);
    if (const auto serial = selected_serial(config_manager))
        return deck_manager_->connect_by_serial(*serial, brightness);
    return deck_manager_->connect(brightness);
}

void ApplicationController::_drop_deck_manager() {
    if (!deck_manager_)
        return;
    deck_manager_->on_key_press = nullptr;
    // Closing joins the deck's reading thread, so the manager never goes while that thread still runs.
    deck_manager_->disconnect();
    deck_manager_.reset();
}

// Starts from a fresh manager and makes a renderer in both outcomes, since the window's keys are
// drawn without hardware too. It neither binds the keys nor compares the grid with the model;
// start() and reload_deck_connection() see to that afterwards.
void ApplicationController::_connect_stream_deck() {
    log()->info("Connecting to Stream Deck...");
    _drop_deck_manager();
    deck_manager_ = std::make_unique<DeckManager>();
    const auto serial = selected_serial(config_manager);
    if (serial)
        log()->info("Attempting to connect to selected deck: {}", *serial);
    else
        log()->info("No specific deck selected, connecting to first found");
    if (_open_configured_deck()) {
        deck_connected_flag_ = true;
        const std::string deck_type = _deck_type();
        // Kept as the deck's identity: the monitor compares it with what the device answers at
        // later ticks.
        last_deck_serial_ = _read_deck_serial();
        log()->info("✓ Stream Deck connected: {}", deck_type);
        const QSize size = deck_manager_->deck ? deck_manager_->deck->key_image_size()
                                               : QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE);
        _make_renderer(size);
        log()->info("✓ Image renderer created: {}", size_text(size));
        main_window.update_deck_status(true, QString::fromStdString(deck_type));
        emit deck_connected();
    } else {
        log()->warn("✗ No Stream Deck found - continuing with GUI only");
        deck_connected_flag_ = false;
        _make_renderer(QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE));
        log()->info("✓ Image renderer created (default size for GUI)");
        main_window.update_deck_status(false);
    }
}

void ApplicationController::_start_deck_monitor() {
    log()->info("Starting Stream Deck monitor ({}ms interval)", DECK_MONITOR_INTERVAL_MS);
    if (!deck_monitor_timer_) {
        deck_monitor_timer_ = new QTimer(this);
        deck_monitor_timer_->setObjectName(QStringLiteral("deck_monitor_timer"));
        connect(deck_monitor_timer_, &QTimer::timeout, this, &ApplicationController::_check_deck_connection);
    }
    deck_monitor_timer_->start(DECK_MONITOR_INTERVAL_MS);
}

// A tick does one of two things, so a deck found missing is not looked for until the next tick,
// one interval later. Everything here runs on the GUI thread, between its other events.
void ApplicationController::_check_deck_connection() {
    if (deck_connected_flag_) {
        if (!_is_deck_responsive()) {
            log()->warn("Stream Deck became unresponsive");
            _handle_deck_disconnection();
        }
    } else {
        _attempt_deck_connection();
    }
}

bool ApplicationController::_is_deck_responsive() {
    if (!_deck_in_use())
        return false;
    try {
        // Asking for the serial number is the probe. A device that is gone is expected to throw;
        // one that answers with another number counts as lost as well, so a swapped deck goes
        // through a full disconnection and a new connection.
        return deck_manager_->deck->get_serial_number() == last_deck_serial_;
    } catch (const std::exception& e) {
        log()->debug("Deck responsiveness check failed: {}", e.what());
        return false;
    }
}

void ApplicationController::_handle_deck_disconnection() {
    log()->warn("Stream Deck disconnected");
    // Lowered before the manager goes, so that no drawing is directed at a closing deck. Model,
    // client and handler stay, the window goes on working with the same grid, and a deck of the
    // same size can come back without touching the server connection.
    deck_connected_flag_ = false;
    last_deck_serial_.reset();
    _drop_deck_manager();
    main_window.update_deck_status(false);
    main_window.show_message(QStringLiteral("Stream Deck disconnected"), 3000);
    emit deck_disconnected();
}

void ApplicationController::_attempt_deck_connection() {
    log()->debug("Checking for Stream Deck...");
    // A failed attempt leaves the manager in place for the next tick, so a new one is needed only
    // after the old one has been dropped.
    if (!deck_manager_)
        deck_manager_ = std::make_unique<DeckManager>();
    if (!_open_configured_deck()) {
        log()->debug("No Stream Deck found");
        return;
    }
    const std::string deck_type = _deck_type();
    last_deck_serial_ = _read_deck_serial();
    const int rows = deck_manager_->rows;
    const int columns = deck_manager_->columns;
    log()->info("✓ Stream Deck connected: {} ({}x{})", deck_type, rows, columns);
    json description = json::object();
    description["serial"] = last_deck_serial_.value_or("");
    description["type"] = deck_type;
    description["rows"] = rows;
    description["columns"] = columns;

    // The deck is compared with the model's grid, not with the deck before it. A 3x5 deck on a 4x8
    // model needs a new model and a new client; another 4x8 deck keeps the server connection as it
    // is.
    const bool size_changed =
        !state_manager_ || state_manager_->deck_rows != rows || state_manager_->deck_columns != columns;
    if (size_changed) {
        const auto [old_rows, old_columns] = state_grid_size().value_or(std::pair{0, 0});
        log()->info("Deck size changed from {} to {}", size_text(old_rows, old_columns), size_text(rows, columns));
        log()->info("Reconnecting to ZORVA with new dimensions...");
        _reconnect_zorva_with_new_size(rows, columns);
    }
    // Raised after a change of size has been dealt with and before anything is drawn below,
    // because _show_key_image passes over the physical deck while the flag is down.
    deck_connected_flag_ = true;

    if (_deck_in_use()) {
        const QSize size = deck_manager_->deck->key_image_size();
        // A new renderer is made when the key size differs, say 72 pixels after 96, or when the
        // theme was reloaded while no deck was connected. Otherwise the old one is reused.
        if (!image_renderer_ || image_renderer_->image_size() != size || renderer_theme_ != theme_manager_) {
            _make_renderer(size);
            log()->debug("Image renderer updated: {}", size_text(size));
        }
    }
    // Comes after the possible change of size, which replaces the handler. The manager may also be
    // a new object without a callback, so the keys are bound even when the size stayed the same.
    if (button_handler_) {
        _bind_physical_keys();
        log()->debug("Physical deck buttons reconnected");
    }
    main_window.update_deck_status(true, QString::fromStdString(deck_type));
    main_window.show_message(QStringLiteral("Stream Deck connected: %1").arg(QString::fromStdString(deck_type)), 3000);
    emit deck_connected();
    // After a size change the grid is rebuilt and drawn when the server's Configuration for it arrives.
    if (!size_changed)
        _update_all_displays();
    _update_known_decks(description);
    log()->debug("Deck connection complete");
}

void ApplicationController::_update_known_decks(const json& deck_description) {
    // Anything but an array in the configuration is replaced by an empty list, so that push_back
    // below works on a value of the right type.
    json known = config_manager.get("deck", "known_decks", json::array());
    if (!known.is_array())
        known = json::array();
    // A deck already listed under this serial number ends the method at once: its entry is not
    // refreshed, its place in the list stays, and the configuration is not saved for nothing.
    for (const auto& entry : known)
        if (entry.is_object() && entry.value("serial", json()) == deck_description["serial"])
            return;
    known.push_back(deck_description);
    // The newest entry stands at the end and the oldest goes first. With A, B and C in the list,
    // adding D leaves B, C and D.
    while (known.size() > 3)
        known.erase(known.begin());
    config_manager.set("deck", "known_decks", known);
    config_manager.save();
    log()->debug("Added deck {} to known_decks", ConfigManager::value_text(deck_description["serial"]));
}

void ApplicationController::_reconnect_zorva_with_new_size(int rows, int columns) {
    // Physical keys reach no handler until the caller binds the new one.
    _unbind_physical_keys();
    if (zorva_client_ && zorva_connected_flag_) {
        log()->info("Disconnecting from ZORVA...");
        zorva_client_->disconnect();
        zorva_connected_flag_ = false;
        const auto receiver = zorva_client_->receiver_thread();
        if (receiver && receiver->is_alive()) {
            log()->debug("Waiting for ZORVA receiver thread to stop...");
            // The wait has a limit of 3 seconds because it runs on the GUI thread, which stands
            // still meanwhile. When the time is up, the change goes on without the old receiver
            // having ended.
            if (!receiver->join(RECEIVER_EXTRA_WAIT))
                log()->warn("ZORVA receiver thread did not stop cleanly");
        }
        // A receiver that still runs holds its client alive; its relay is cut by _connect_zorva below.
    }
    log()->info("Recreating State Manager with {}x{}", rows, columns);
    // The model has to come before the client, because _connect_zorva takes the size it passes on
    // from state_manager_.
    _install_state_manager(rows, columns);
    log()->info("Reconnecting to ZORVA with new size: {}x{}", rows, columns);
    _connect_zorva();
    if (zorva_client_) {
        log()->info("Recreating Button Handler");
        // Done even when the connection has just failed: the client object exists all the same,
        // later retries connect that very object, and the handler therefore stays valid. Keeping
        // the old handler would leave the keys working on the replaced model and client.
        _replace_button_handler(std::make_shared<ButtonHandler>(state_manager_, zorva_client_, config_manager));
        _connect_gui_buttons();
    }
    log()->info("✓ ZORVA reconnection with new size complete");
}

// ---- settings at run time --------------------------------------------------------------------------------------

std::optional<std::pair<int, int>> ApplicationController::state_grid_size() const {
    // Empty until start() has made the first model. Callers that need numbers use 0x0 instead,
    // which differs from the size of a real grid.
    if (!state_manager_)
        return std::nullopt;
    return std::pair{state_manager_->deck_rows, state_manager_->deck_columns};
}

std::vector<DeckInfo> ApplicationController::refresh_deck_list() {
    log()->info("Refreshing deck list (temporarily releasing current deck)...");
    // Both are noted before the deck is released, since they decide further down whether one is
    // opened again and which.
    const auto current_serial = last_deck_serial_;
    const bool was_connected = deck_connected_flag_;
    if (_deck_in_use()) {
        try {
            // Closes the deck but keeps the manager, which is used again for the reconnection
            // below.
            deck_manager_->disconnect();
            log()->debug("Temporarily disconnected deck for enumeration");
        } catch (const std::exception& e) {
            log()->warn("Error disconnecting deck: {}", e.what());
        }
    }

    std::vector<DeckInfo> decks;
    try {
        decks = DeckManager::enumerate_all_decks();
        log()->info("Enumeration found {} deck(s)", decks.size());
    } catch (const std::exception& e) {
        log()->error("Error enumerating decks: {}", e.what());
        // A failed enumeration gives an empty list, not an exception for the caller, and the deck
        // released above is still reopened.
        decks.clear();
    }

    if (was_connected && current_serial) {
        try {
            log()->debug("Reconnecting to deck {}...", *current_serial);
            if (!deck_manager_)
                deck_manager_ = std::make_unique<DeckManager>();
            const int brightness = int_setting(config_manager, "deck", "brightness", DEFAULT_BRIGHTNESS);
            const std::string serial = selected_serial(config_manager).value_or(*current_serial);
            if (deck_manager_->connect_by_serial(serial, brightness)) {
                deck_connected_flag_ = true;
                last_deck_serial_ = serial;
                if (button_handler_)
                    _bind_physical_keys();
                _update_all_displays();
                log()->info("✓ Deck reconnected after enumeration");
            } else {
                log()->warn("Could not reconnect to deck after enumeration");
                // With the flag down, the monitor takes over and tries to open a deck at its next
                // ticks.
                deck_connected_flag_ = false;
            }
        } catch (const std::exception& e) {
            log()->error("Error reconnecting deck: {}", e.what());
            deck_connected_flag_ = false;
        }
    }
    return decks;
}

// Acts on the open deck and stores nothing. Connecting reads the brightness from the
// configuration, so a value that is to last must be saved there by the caller.
void ApplicationController::apply_brightness(int brightness) {
    if (_deck_in_use()) {
        log()->info("Applying brightness: {}%", brightness);
        deck_manager_->set_brightness(brightness);
    } else {
        log()->debug("No deck connected, brightness will be applied on next connection");
    }
}

void ApplicationController::reconfigure_grid_for_virtual_deck() {
    log()->info("Reconfiguring for virtual deck model change...");
    const auto [new_rows, new_columns] = config_manager.get_virtual_deck_size();
    const auto [cur_rows, cur_columns] = state_grid_size().value_or(std::pair{0, 0});
    // A connected deck decides the grid, so the virtual size merely stays in the configuration.
    if (deck_connected_flag_) {
        log()->info("Physical deck connected - virtual deck setting saved for later use");
        main_window.show_message(QStringLiteral("Virtual deck setting saved (will apply when no physical deck)"), 3000);
        return;
    }
    if (new_rows != cur_rows || new_columns != cur_columns) {
        log()->info("Grid size changing from {} to {}", size_text(cur_rows, cur_columns),
                    size_text(new_rows, new_columns));
        _reconnect_zorva_with_new_size(new_rows, new_columns);
        // No size is given for either side: there is no physical deck, and the new connection's
        // Configuration has yet to be handled. When it is, _on_configuration_updated sets up the
        // grid again.
        main_window.configure_deck_grid(std::nullopt, std::nullopt);
        _update_all_displays();
        log()->info("✓ Virtual deck reconfigured successfully");
    } else {
        log()->debug("Virtual deck size unchanged ({})", size_text(cur_rows, cur_columns));
    }
}

void ApplicationController::reload_deck_connection() {
    log()->info("Reloading deck connection after settings change...");
    if (_deck_in_use()) {
        log()->info("Disconnecting current deck...");
        // The keys are unbound before the deck is closed, so that presses on the old deck do not
        // reach the handler during the switch.
        _unbind_physical_keys();
        deck_manager_->disconnect();
        deck_connected_flag_ = false;
        last_deck_serial_.reset();
    }
    main_window.update_deck_status(false, QStringLiteral("Switching deck..."));
    log()->info("Connecting to newly selected deck...");
    _connect_stream_deck();
    if (_deck_in_use()) {
        const int rows = deck_manager_->rows;
        const int columns = deck_manager_->columns;
        const auto [cur_rows, cur_columns] = state_grid_size().value_or(std::pair{0, 0});
        // With the size unchanged, model, client and handler stay and the keys are redrawn at once
        // from what the model knows. With another size, drawing waits for the server's
        // Configuration.
        if (rows != cur_rows || columns != cur_columns) {
            log()->info("Deck size changed from {} to {}", size_text(cur_rows, cur_columns), size_text(rows, columns));
            log()->info("Reconnecting to ZORVA with new dimensions...");
            _reconnect_zorva_with_new_size(rows, columns);
        } else {
            log()->info("Deck size unchanged, refreshing displays...");
            main_window.configure_deck_grid(MainWindow::GridSize{rows, columns}, std::nullopt);
            _update_all_displays();
        }
        // Needed on both paths: _connect_stream_deck has made a new manager without a callback,
        // and after a change of size the handler is new as well.
        _bind_physical_keys();
    } else {
        // Nothing is undone here. The connected flag is down, so a running monitor goes on looking
        // for the configured deck.
        log()->warn("Failed to connect to newly selected deck");
        main_window.show_message(QStringLiteral("Failed to connect to selected deck"), 5000);
    }
    log()->info("✓ Deck connection reload complete");
}

} // namespace keyvane
