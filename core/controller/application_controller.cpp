#include "core/controller/application_controller.h"

#include "core/button_handler.h"
#include "core/controller/key_look.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "core/zorva_client.h"
#include "utils/gui_thread.h"
#include "utils/image_renderer.h"
#include "utils/logging.h"

#include <QTimer>

#include <exception>
#include <filesystem>
#include <set>

namespace keyvane {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("application_controller");
    return logger;
}

std::string size_text(int rows, int columns) { return std::to_string(rows) + "x" + std::to_string(columns); }
std::string size_text(GridSize grid) { return size_text(grid.rows, grid.columns); }
std::string size_text(QSize size) { return size_text(size.width(), size.height()); }

// Server text in a log line: control characters cannot start a line of their own.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string or_none(const std::optional<int>& value) { return value ? std::to_string(*value) : "None"; }

std::string names_text(const std::vector<std::string>& names) {
    if (names.empty())
        return "None";
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : " + ") + name;
    return text;
}

// A setting of the configuration, or its default when it is missing or of another type than the default.
ConfigManager::json setting(const ConfigManager& config, const char* section, const char* key) {
    const auto& fallback = ConfigManager::DEFAULT_CONFIG.at(section).at(key);
    const auto value = config.get(section, key, fallback);
    if (value.type() == fallback.type() || (fallback.is_number_integer() && value.is_number_integer()))
        return value;
    return fallback;
}

int int_setting(const ConfigManager& config, const char* section, const char* key) {
    return setting(config, section, key).get<int>();
}

std::string string_setting(const ConfigManager& config, const char* section, const char* key) {
    return setting(config, section, key).get<std::string>();
}

// deck.selected_serial, when it names a deck.
std::optional<std::string> selected_serial(const ConfigManager& config) {
    const auto value = config.get("deck", "selected_serial");
    if (value.is_string() && !value.get<std::string>().empty())
        return value.get<std::string>();
    return std::nullopt;
}

std::filesystem::path theme_dir(const ConfigManager& config) { return config.config_dir / "themes"; }

std::string theme_name(const ConfigManager& config) { return string_setting(config, "app", "theme_name"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Why the server cannot be reached, in plain words.
QString problem_text(const SessionEvent& event, const ServerAddress& address) {
    const QString where = qtext(address.text());
    switch (event.problem) {
    case LinkProblem::NoAnswer:
        return QStringLiteral("no answer from %1").arg(where);
    case LinkProblem::Refused:
        return QStringLiteral("connection refused by %1").arg(where);
    case LinkProblem::HostNotFound:
        return QStringLiteral("host name not found: %1").arg(qtext(address.host));
    case LinkProblem::Unreachable:
        return QStringLiteral("network unreachable for %1").arg(where);
    case LinkProblem::Lost:
        return QStringLiteral("the connection to %1 was lost").arg(where);
    default:
        return event.detail.empty() ? QStringLiteral("cannot connect to %1").arg(where)
                                    : QStringLiteral("cannot connect to %1 (%2)").arg(where, qtext(event.detail));
    }
}

// "3 commands could not be sent: the switch is not reading".
QString not_sent_text(std::size_t count) {
    return QStringLiteral("%1 %2 could not be sent: the switch is not reading")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("command") : QStringLiteral("commands"));
}

const QString NO_ANSWER_YET = QStringLiteral("Connecting... no answer yet");

QString notice_text(const QString& problem, bool anything_known) {
    return QStringLiteral("Not connected to the ZORVA server: %1. Retrying every %2 s; %3")
        .arg(problem)
        .arg(ServerSession::RECONNECT_DELAY.count() / 1000)
        .arg(anything_known ? QStringLiteral("the keys show the last known state.")
                            : QStringLiteral("nothing is known of the switch yet."));
}

} // namespace

// ---- construction ----------------------------------------------------------------------------------------------

ApplicationController::ApplicationController(ConfigManager& config_manager_, ControllerView& view_, QObject* parent)
    : QObject(parent), config_manager(config_manager_), view(view_) {
    qRegisterMetaType<keyvane::SessionEvent>("keyvane::SessionEvent");
    connect(this, &ApplicationController::_session_event, this, &ApplicationController::_on_session_event,
            Qt::QueuedConnection);
    view.set_controller(this);
    log()->info("Application Controller initialized");
    log()->info("Initializing Theme Manager...");
    _load_theme();
    if (theme_ok_)
        log()->info("✓ Theme Manager initialized");
}

ApplicationController::~ApplicationController() {
    if (!stopped_) {
        stopped_ = true;
        if (deck_monitor_timer_)
            deck_monitor_timer_->stop();
        _unbind_physical_keys();
        _retire_session();
        for (auto& thread : retired_sessions_)
            thread.join();
        if (deck_manager_)
            deck_manager_->disconnect();
    }
    view.set_controller(nullptr);
}

void ApplicationController::_load_theme() {
    const auto dir = theme_dir(config_manager);
    const std::string name = theme_name(config_manager);
    auto theme = std::make_shared<ThemeManager>(dir, name);
    const int copied = theme->copy_bundled_themes_if_missing();
    if (copied > 0)
        log()->info("✓ Installed {} bundled theme(s)", copied);
    std::error_code ec;
    if (!std::filesystem::exists(dir / "default.json", ec)) {
        log()->info("Creating default theme...");
        theme->create_default_theme();
    }
    theme_ok_ = theme->load_theme();
    if (theme_ok_) {
        const auto unusable = unusable_theme_styles(theme);
        if (!unusable.empty()) {
            std::string list;
            for (const auto& entry : unusable)
                list += (list.empty() ? "" : ", ") + entry;
            log()->warn("Theme '{}' has styles that cannot be drawn ({}); those keys use the fallback look",
                        printable(name), list);
            theme_ok_ = false;
        }
    } else {
        log()->error("Failed to load theme '{}', falling back to default", printable(name));
        theme = std::make_shared<ThemeManager>(dir, ThemeManager::DEFAULT_THEME_NAME);
        if (!theme->load_theme())
            log()->error("✗ Failed to load theme, renderer will use fallback");
    }
    theme_manager_ = std::move(theme);
}

// ---- start and stop --------------------------------------------------------------------------------------------

void ApplicationController::start() {
    assert_gui_thread();
    if (started_ || stopped_)
        return;
    log()->info("=== Starting Application ===");
    log()->info("Connecting to Stream Deck...");
    if (const auto serial = selected_serial(config_manager))
        log()->info("Attempting to connect to selected deck: {}", *serial);
    else
        log()->info("No specific deck selected, connecting to first found");
    _make_virtual_renderer();
    if (_open_configured_deck()) {
        _take_over_deck();
    } else {
        log()->warn("✗ No Stream Deck found - continuing with GUI only");
        _make_physical_renderer(QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE));
        log()->info("✓ Image renderer created (default size for GUI)");
        view.show_deck_status(false, QString());
    }

    log()->info("Creating State Manager...");
    const GridSize grid = _wanted_grid();
    log()->info("State Manager grid: {} from {}", size_text(grid),
                _deck_in_use() ? "physical Stream Deck" : "config (virtual)");
    log()->info("Connecting to ZORVA server...");
    const ServerAddress address = _server_address();
    view.show_connection_notice(QStringLiteral("Connecting to the ZORVA server at %1...").arg(qtext(address.text())));
    log()->info("Setting up GUI connections...");
    _replace_session(address, grid);
    log()->info("✓ Button Handler created");
    if (_deck_in_use())
        log()->info("✓ Physical deck buttons connected to Button Handler");
    log()->info("✓ GUI connections established");
    // The keys are there from the start, blank until the switch has described itself.
    view.configure_grid(_deck_in_use() ? std::optional<GridSize>(grid) : std::nullopt);
    _update_all_displays();
    _update_info_bar();

    log()->info("Starting Stream Deck monitor ({}ms interval)", DECK_MONITOR_INTERVAL_MS);
    deck_monitor_timer_ = new QTimer(this);
    deck_monitor_timer_->setObjectName(QStringLiteral("deck_monitor_timer"));
    connect(deck_monitor_timer_, &QTimer::timeout, this, &ApplicationController::_check_deck_connection);
    deck_monitor_timer_->start(DECK_MONITOR_INTERVAL_MS);
    if (!theme_ok_)
        view.show_message(
            QStringLiteral("Theme '%1' has errors, keys use the fallback look").arg(qtext(theme_name(config_manager))),
            5000);
    started_ = true;
    log()->info("=== Application Started ===");
}

void ApplicationController::stop() {
    assert_gui_thread();
    if (stopped_)
        return;
    log()->info("=== Stopping Application ===");
    stopped_ = true;
    if (deck_monitor_timer_)
        deck_monitor_timer_->stop();
    // No key reaches the handler, nothing from the server reaches this controller, no pending gesture sends.
    _unbind_physical_keys();
    if (session_) {
        session_->stop();
        // The session's threads end at once now: the attempt in progress and the connection were cut.
        session_.reset();
    }
    for (auto& thread : retired_sessions_)
        thread.join();
    retired_sessions_.clear();
    if (deck_manager_)
        deck_manager_->disconnect();
    log()->info("=== Application Stopped ===");
}

// ---- the server session ----------------------------------------------------------------------------------------

ServerAddress ApplicationController::_server_address() const {
    return {string_setting(config_manager, "zorva", "host"), int_setting(config_manager, "zorva", "port"),
            int_setting(config_manager, "zorva", "station"), int_setting(config_manager, "zorva", "radio")};
}

GridSize ApplicationController::_wanted_grid() const {
    if (_deck_in_use())
        return {deck_manager_->rows, deck_manager_->columns};
    const auto [rows, columns] = config_manager.get_virtual_deck_size();
    return {rows, columns};
}

std::shared_ptr<StateManager> ApplicationController::state_manager() const {
    return session_ ? session_->model() : nullptr;
}

std::shared_ptr<ZORVAClient> ApplicationController::zorva_client() const {
    return session_ ? session_->client() : nullptr;
}

std::shared_ptr<ButtonHandler> ApplicationController::button_handler() const {
    return session_ ? session_->handler() : nullptr;
}

bool ApplicationController::is_zorva_connected() const { return session_ && session_->is_connected(); }

void ApplicationController::_replace_session(ServerAddress address, GridSize grid) {
    assert_gui_thread();
    _unbind_physical_keys();
    _retire_session();
    // Called on the session's and the client's threads: only a queued hand-over to the GUI thread.
    auto sink = [this](const SessionEvent& event) { emit _session_event(event); };
    session_ =
        std::make_shared<ServerSession>(next_session_id_++, std::move(address), grid, config_manager, std::move(sink));
    // The model calls these from its message handlers, which only _take_mail calls, on the GUI thread.
    session_->model()->on_configuration_updated = [this] { layout_changed_ = true; };
    session_->model()->on_state_changed = [this](const std::string& item_type, int item_id) {
        changed_items_.emplace_back(item_type == ITEM_ANTENNA, item_id);
    };
    layout_changed_ = false;
    changed_items_.clear();
    unfit_report_.clear();
    link_ = LinkState{};
    _bind_physical_keys();
    session_->start();
}

void ApplicationController::_retire_session() {
    if (!session_)
        return;
    session_->stop();
    // Joining its threads takes a moment; the GUI thread does not wait for it.
    retired_sessions_.emplace_back([old = std::move(session_)]() mutable { old.reset(); });
    session_.reset();
}

void ApplicationController::_on_session_event(const SessionEvent& event) {
    assert_gui_thread();
    if (stopped_ || !session_ || event.session != session_->id())
        return; // news of a session that has been replaced
    if (event.kind != SessionEvent::Kind::MessagesWaiting && event.connection < link_.connection)
        return; // news of a connection that a newer one has replaced
    switch (event.kind) {
    case SessionEvent::Kind::AttemptStarted:
        _follow_connection(event.connection);
        if (!event.first_attempt) {
            log()->info("Attempting to reconnect to ZORVA...");
            view.show_message(QStringLiteral("Reconnecting to ZORVA..."), 2000);
        }
        break;
    case SessionEvent::Kind::Connected:
        _on_link_up(event);
        break;
    case SessionEvent::Kind::ConnectFailed:
    case SessionEvent::Kind::ConnectionLost:
        _on_link_down(event);
        break;
    case SessionEvent::Kind::MessagesWaiting:
        _take_mail();
        break;
    case SessionEvent::Kind::CommandsNotSent:
        _on_commands_not_sent(event);
        break;
    }
}

void ApplicationController::_follow_connection(std::uint64_t connection) {
    if (connection <= link_.connection)
        return;
    const bool was_live = _live();
    link_ = LinkState{};
    link_.connection = connection;
    if (was_live) {
        _update_all_displays();
        _update_info_bar();
    }
}

// The connection is made and the Hello written; the switch is shown as connected only once it answers.
void ApplicationController::_on_link_up(const SessionEvent& event) {
    if (!session_->is_connected())
        return; // lost again already; its loss is on its way
    _follow_connection(event.connection);
    if (event.first_attempt)
        log()->info("✓ Connected to ZORVA: {}", session_->address().text());
    else
        log()->info("✓ Reconnected to ZORVA");
    const bool answered = link_.answered; // its first message may have been handled already
    link_.up = true;
    if (answered)
        return;
    log()->info("Waiting for the ZORVA server to answer");
    view.show_server_status(false, NO_ANSWER_YET);
    view.show_connection_notice(
        QStringLiteral("%1 from the ZORVA server at %2: the connection is made, the switch has not spoken.")
            .arg(NO_ANSWER_YET, qtext(session_->address().text())));
    emit link_state_changed(false, NO_ANSWER_YET);
}

void ApplicationController::_on_answered() {
    const QString address = qtext(session_->address().text());
    const QString message =
        (link_.connection > 1 ? QStringLiteral("Reconnected to ") : QStringLiteral("Connected to ")) + address;
    log()->info("✓ ZORVA server answered: {}", session_->address().text());
    view.show_server_status(true, message);
    view.hide_connection_notice();
    emit zorva_connected();
    emit link_state_changed(true, message);
}

void ApplicationController::_on_commands_not_sent(const SessionEvent& event) {
    if (event.connection != link_.connection || event.count <= link_.not_sent)
        return;
    link_.not_sent = event.count;
    const QString text = not_sent_text(event.count);
    log()->warn("{}", text.toStdString());
    view.show_message(text, 5000);
}

void ApplicationController::_on_link_down(const SessionEvent& event) {
    const ServerAddress& address = session_->address();
    if (event.kind == SessionEvent::Kind::ConnectionLost) {
        if (session_->is_connected()) {
            log()->debug("Ignoring the loss of an earlier ZORVA connection");
            return;
        }
        log()->warn("ZORVA connection lost");
        link_.up = false;
        link_.answered = link_.configuration = link_.state = false;
        view.show_server_status(false, QStringLiteral("Connection lost"));
        emit zorva_disconnected();
        log()->info("Starting reconnection timer ({}ms)", ServerSession::RECONNECT_DELAY.count());
    } else if (event.first_attempt) {
        log()->error("✗ Failed to connect to ZORVA: {}", address.text());
        view.show_server_status(false, QStringLiteral("Connection failed: ") + qtext(address.text()));
        log()->info("Starting reconnection timer ({}ms)", ServerSession::RECONNECT_DELAY.count());
    } else {
        log()->debug("Reconnection attempt failed, will retry");
    }
    QString problem = problem_text(event, address);
    if (event.kind == SessionEvent::Kind::ConnectionLost && link_.not_sent > 0)
        problem = QStringLiteral("the switch at %1 stopped reading; %2")
                      .arg(qtext(address.text()), not_sent_text(link_.not_sent));
    const bool anything_known =
        !session_->model()->get_all_antennas().empty() || !session_->model()->get_all_functions().empty();
    view.show_connection_notice(notice_text(problem, anything_known));
    emit link_state_changed(false, QStringLiteral("Not connected: ") + problem);
    if (event.kind == SessionEvent::Kind::ConnectionLost || event.first_attempt) {
        _update_all_displays();
        _update_info_bar();
    }
}

void ApplicationController::_take_mail() {
    if (!session_)
        return;
    SessionMail mail = session_->take_mail();
    const auto model = session_->model();
    const bool was_live = _live();
    // Messages of an earlier connection still count as the last known state; those of the followed one (or a
    // newer one, whose events are still on their way) also say that the switch answers.
    bool newly_answered = false;
    if (mail.connection != 0 && mail.connection >= link_.connection) {
        _follow_connection(mail.connection);
        newly_answered = !link_.answered;
        link_.answered = true;
        link_.up = true;
    }
    if (mail.server) {
        log()->debug("Received Server message");
        model->handle_server_message(*mail.server);
    }
    if (mail.configuration) {
        log()->info("Received Configuration from ZORVA");
        model->handle_configuration_message(*mail.configuration);
    }
    for (const auto& state : mail.states) {
        log()->debug("Received State update from ZORVA");
        model->handle_state_message(state);
    }
    if (mail.configuration && mail.configuration_connection == link_.connection)
        link_.configuration = true;
    // A State counts once the layout it belongs to is there (a waiting Configuration drops the States before it).
    if (!mail.states.empty() && mail.states_connection == link_.connection && link_.configuration)
        link_.state = true;
    if (newly_answered)
        _on_answered();
    // When the keys change their look as a whole (live now, after the reconnection's layout and state), every key
    // is drawn again.
    const bool look_changed = _live() != was_live;
    if (!layout_changed_ && changed_items_.empty() && !look_changed) {
        if (mail.server)
            _update_info_bar();
        return;
    }

    std::vector<std::pair<std::string, int>> changes;
    changes.reserve(changed_items_.size());
    for (const auto& [antenna, id] : changed_items_)
        changes.emplace_back(antenna ? std::string(ITEM_ANTENNA) : std::string(ITEM_FUNCTION), id);
    if (layout_changed_) {
        layout_changed_ = false;
        changed_items_.clear();
        _after_configuration();
    } else if (look_changed) {
        changed_items_.clear();
        _update_all_displays();
    } else {
        std::set<int> keys;
        for (const auto& [antenna, id] : changed_items_) {
            std::optional<int> key;
            if (antenna) {
                log()->debug("Antenna {} state changed - updating display", id);
                if (const auto config = model->get_antenna_config(id))
                    key = config->deck_key;
            } else {
                log()->debug("Function {} state changed - updating display", id);
                if (const auto config = model->get_function_config(id))
                    key = config->deck_key;
            }
            if (key)
                keys.insert(*key);
        }
        changed_items_.clear();
        for (int key : keys)
            _update_key(key);
    }
    // The handler learns the changes in order with the gestures it sends, on the session's command thread.
    if (!changes.empty())
        session_->post([changes = std::move(changes)](ButtonHandler& handler) {
            for (const auto& [type, id] : changes)
                handler.on_state_changed(type, id);
        });
    _update_info_bar();
}

void ApplicationController::_bind_physical_keys() {
    if (!deck_manager_ || !session_)
        return;
    // Called on the deck's reading thread. The handler is held only for the duration of one event; once the
    // session has let go of it, events are dropped rather than delivered to a handler on its way out.
    deck_manager_->on_key_press = [handler = std::weak_ptr<ButtonHandler>(session_->handler())](int key, bool pressed) {
        if (const auto current = handler.lock())
            current->on_key_event(key, pressed);
    };
}

void ApplicationController::_unbind_physical_keys() {
    if (deck_manager_)
        deck_manager_->on_key_press = nullptr;
}

void ApplicationController::virtual_key_gesture(int key_index, VirtualGesture gesture) {
    assert_gui_thread();
    if (!session_ || stopped_)
        return;
    switch (gesture) {
    case VirtualGesture::Click:
        session_->post([key_index](ButtonHandler& handler) {
            handler.on_key_event(key_index, true);
            handler.on_key_event(key_index, false);
        });
        break;
    case VirtualGesture::DoubleClick:
        session_->post([key_index](ButtonHandler& handler) {
            handler.on_key_event(key_index, true);
            handler.on_key_event(key_index, false);
            handler.on_key_event(key_index, true);
            handler.on_key_event(key_index, false);
        });
        break;
    case VirtualGesture::RxOnly: {
        const auto item = session_->model()->get_item_by_key(key_index);
        if (!item || item->first != ITEM_ANTENNA) {
            log()->debug("RX-only gesture on key {} without an antenna, ignoring", key_index);
            return;
        }
        session_->post([id = item->second](ButtonHandler& handler) { handler._send_rx_only_command(id); });
        break;
    }
    }
}

// ---- display ---------------------------------------------------------------------------------------------------

// Live: the switch answers on the current connection and its layout and state have arrived on it since it was
// made; until then the keys show what was last known, in the offline look.
bool ApplicationController::_live() const {
    return link_.up && link_.answered && link_.configuration && link_.state && is_zorva_connected();
}

void ApplicationController::_make_physical_renderer(QSize size) {
    physical_renderer_ = std::make_shared<ImageRenderer>(size, theme_manager_);
}

void ApplicationController::_make_virtual_renderer() {
    const int px = view.key_pixel_size() > 0 ? view.key_pixel_size() : DEFAULT_KEY_IMAGE_SIZE;
    virtual_renderer_ = std::make_shared<ImageRenderer>(QSize(px, px), theme_manager_);
}

void ApplicationController::virtual_key_size_changed(int pixels) {
    if (pixels <= 0 || (virtual_renderer_ && virtual_renderer_->width() == pixels))
        return;
    _make_virtual_renderer();
    if (started_ && !stopped_)
        _update_all_displays(Decks::OnScreen);
}

void ApplicationController::_after_configuration() {
    log()->info("Configuration updated - updating displays");
    const GridSize grid = session_->grid();
    // An unchanged grid keeps its keys; only a new size rebuilds it.
    if (view.grid_size() != grid)
        view.configure_grid(_deck_in_use() ? std::optional<GridSize>(grid) : std::nullopt);
    _update_all_displays();
    _report_items_that_do_not_fit();
}

void ApplicationController::_report_items_that_do_not_fit() {
    const auto model = session_->model();
    std::vector<std::string> outside;
    for (const auto& antenna : model->get_all_antennas())
        if (!antenna.deck_key)
            outside.push_back(antenna.short_name);
    for (const auto& function : model->get_all_functions())
        if (!function.deck_key)
            outside.push_back(function.short_name);
    if (outside.empty()) {
        unfit_report_.clear();
        return;
    }
    std::string list;
    for (std::size_t i = 0; i < outside.size() && i < 8; ++i)
        list += (i ? ", " : "") + printable(outside[i]);
    if (outside.size() > 8)
        list += ", ...";
    const std::string report = std::to_string(outside.size()) + " item(s) of the switch do not fit the " +
                               size_text(session_->grid()) + " grid: " + list;
    if (report == unfit_report_)
        return; // said already for this layout and grid
    unfit_report_ = report;
    log()->warn("{}", report);
    view.show_message(qtext(report), 5000);
}

void ApplicationController::_update_all_displays(Decks decks) {
    log()->info("Updating all displays...");
    const GridSize grid = view.grid_size();
    int keys = grid.rows * grid.columns;
    if (_deck_in_use() && decks == Decks::Both)
        keys = std::max(keys, deck_manager_->key_count);
    for (int key = 0; key < keys; ++key)
        _update_key(key, decks);
    log()->info("✓ All displays updated");
}

// Both decks' picture of one key: the item it operates, or blank. Only keys that exist on a deck are drawn there.
void ApplicationController::_update_key(int key, Decks decks) {
    assert_gui_thread();
    const bool on_physical = decks == Decks::Both && _deck_in_use() && key < deck_manager_->key_count;
    const GridSize grid = view.grid_size();
    const bool on_virtual = key < grid.rows * grid.columns;
    if (!on_physical && !on_virtual)
        return;
    const bool live = _live();
    QImage physical;
    QImage onscreen;
    QString description;
    KeyClickMode mode = KeyClickMode::WaitForDouble;
    const auto model = session_ ? session_->model() : nullptr;
    const auto item = model ? model->get_item_by_key(key) : std::nullopt;
    if (item && item->first == ITEM_ANTENNA) {
        const auto config = model->get_antenna_config(item->second);
        const auto state = model->get_antenna_state(item->second);
        if (config && state) {
            if (on_physical)
                physical = antenna_image(*physical_renderer_, *config, *state, live);
            if (on_virtual)
                onscreen = physical_renderer_->image_size() == virtual_renderer_->image_size() && on_physical
                               ? physical
                               : antenna_image(*virtual_renderer_, *config, *state, live);
            description = antenna_description(*config, *state, live);
            mode = antenna_click_mode(*config);
        }
    } else if (item && item->first == ITEM_FUNCTION) {
        const auto config = model->get_function_config(item->second);
        const auto state = model->get_function_state(item->second);
        if (config && state) {
            if (on_physical)
                physical = function_image(*physical_renderer_, *config, *state, live);
            if (on_virtual)
                onscreen = physical_renderer_->image_size() == virtual_renderer_->image_size() && on_physical
                               ? physical
                               : function_image(*virtual_renderer_, *config, *state, live);
            description = function_description(*config, *state, live);
            mode = function_click_mode(*config);
        }
    }
    if (on_physical)
        deck_manager_->set_key_image(key, physical.isNull() ? std::nullopt : std::optional<QImage>(physical));
    if (on_virtual) {
        view.set_key_image(key, onscreen);
        view.set_key_description(key, description);
        view.set_key_click_mode(key, mode);
    }
}

void ApplicationController::_update_info_bar() {
    InfoSummary summary;
    if (const auto model = state_manager()) {
        const auto configs = model->get_all_antennas();
        const auto states = model->get_all_antenna_states();
        for (std::size_t i = 0; i < configs.size() && i < states.size(); ++i) {
            if (states[i].is_tx_active())
                summary.tx_names.push_back(configs[i].short_name);
            if (states[i].is_rx_active())
                summary.rx_names.push_back(configs[i].short_name);
        }
        const auto [lower, upper] = model->get_frequency_range();
        if (lower)
            summary.lower_khz = *lower;
        if (upper)
            summary.upper_khz = *upper;
    }
    summary.live = _live();
    const auto khz = [](const std::optional<double>& f) {
        return f ? std::optional<int>(static_cast<int>(*f)) : std::nullopt;
    };
    log()->debug("InfoBar updated: TX={}, RX={}, Freq={}-{} kHz", printable(names_text(summary.tx_names)),
                 printable(names_text(summary.rx_names)), or_none(khz(summary.lower_khz)),
                 or_none(khz(summary.upper_khz)));
    const bool same = summary.tx_names == info_.tx_names && summary.rx_names == info_.rx_names &&
                      summary.lower_khz == info_.lower_khz && summary.upper_khz == info_.upper_khz &&
                      summary.live == info_.live;
    info_ = std::move(summary);
    view.show_info(info_);
    if (!same)
        emit info_changed(info_);
}

void ApplicationController::reload_theme() {
    log()->info("Reloading theme...");
    const std::string name = theme_name(config_manager);
    _load_theme();
    _make_physical_renderer(physical_renderer_ ? physical_renderer_->image_size()
                                               : QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE));
    _make_virtual_renderer();
    log()->info("✓ Image renderer updated with new theme");
    if (started_ && !stopped_) {
        _update_all_displays();
        log()->info("✓ All button displays refreshed");
    }
    if (theme_ok_)
        view.show_message(QStringLiteral("Theme '%1' loaded").arg(qtext(name)), 3000);
    else
        view.show_message(QStringLiteral("Theme '%1' has errors, keys use the fallback look").arg(qtext(name)), 5000);
    log()->info("✓ Theme reload complete: {}", printable(name));
}

// ---- deck supervision ------------------------------------------------------------------------------------------

bool ApplicationController::_deck_in_use() const { return deck_manager_ && deck_manager_->deck; }

bool ApplicationController::is_deck_connected() const { return _deck_in_use(); }

std::string ApplicationController::_deck_type() const {
    return _deck_in_use() ? deck_manager_->deck_type() : std::string("Unknown");
}

bool ApplicationController::_open_configured_deck() {
    if (!deck_manager_)
        deck_manager_ = std::make_unique<DeckManager>();
    const int brightness = int_setting(config_manager, "deck", "brightness");
    const auto serial = selected_serial(config_manager);
    const bool opened =
        serial ? deck_manager_->connect_by_serial(*serial, brightness) : deck_manager_->connect(brightness);
    // A deck that is there but cannot be opened: the window says why, once for each new reason.
    if (const auto& problem = deck_manager_->last_open_problem(); !opened && problem && problem->is_new)
        view.show_message(QString::fromStdString(problem->text), 15000);
    return opened;
}

// Everything a newly opened deck needs, whichever path opened it: the renderer of its key size, the lights, the
// grid of its layout (a new session when it differs), its keys bound to the handler, every key drawn.
void ApplicationController::_take_over_deck() {
    deck_serial_ = deck_manager_->serial().empty() ? std::nullopt : std::optional(deck_manager_->serial());
    const std::string deck_type = _deck_type();
    if (started_)
        log()->info("✓ Stream Deck connected: {} ({})", deck_type,
                    size_text(deck_manager_->rows, deck_manager_->columns));
    else
        log()->info("✓ Stream Deck connected: {}", deck_type);
    const QSize size = deck_manager_->key_image_size();
    _make_physical_renderer(size);
    log()->info("✓ Image renderer created: {}", size_text(size));
    view.show_deck_status(true, qtext(deck_type));
    if (started_)
        view.show_message(QStringLiteral("Stream Deck connected: %1").arg(qtext(deck_type)), 3000);
    emit deck_connected();
    if (session_) {
        _follow_grid();
        _bind_physical_keys();
        // A deck comes up showing its own logo: every key gets its item's picture or the blank key.
        _update_all_displays();
    }
    _update_known_decks();
}

void ApplicationController::_follow_grid() {
    if (!session_)
        return;
    const GridSize wanted = _wanted_grid();
    const GridSize current = session_->grid();
    if (wanted == current)
        return;
    log()->info("Deck size changed from {} to {}", size_text(current), size_text(wanted));
    log()->info("Reconnecting to ZORVA with new dimensions...");
    log()->info("Recreating State Manager with {}", size_text(wanted));
    _replace_session(session_->address(), wanted);
    view.configure_grid(_deck_in_use() ? std::optional<GridSize>(wanted) : std::nullopt);
    _update_all_displays();
    _update_info_bar();
    log()->info("✓ ZORVA reconnection with new size complete");
}

void ApplicationController::_check_deck_connection() {
    if (stopped_)
        return;
    if (_deck_in_use()) {
        // The deck's own threads find out that it is gone (unplugged, re-enumerated, no longer answering).
        if (deck_manager_->is_lost()) {
            log()->warn("Stream Deck became unresponsive");
            _handle_deck_disconnection(QStringLiteral("Stream Deck disconnected"));
        }
        return;
    }
    log()->debug("Checking for Stream Deck...");
    if (_open_configured_deck())
        _take_over_deck();
    else
        log()->debug("No Stream Deck found");
}

void ApplicationController::_drop_deck() {
    _unbind_physical_keys();
    if (deck_manager_) {
        deck_manager_->on_key_press = nullptr;
        // Closing joins the deck's reading thread, so the manager never goes while that thread still runs.
        deck_manager_->disconnect();
        deck_manager_.reset();
    }
    deck_serial_.reset();
}

void ApplicationController::_handle_deck_disconnection(const QString& message) {
    log()->warn("Stream Deck disconnected");
    _drop_deck();
    view.show_deck_status(false, QString());
    view.show_message(message, 3000);
    emit deck_disconnected();
    // Without the deck the grid is the virtual model's again.
    _follow_grid();
}

void ApplicationController::_update_known_decks() {
    json description = json::object();
    description["serial"] = deck_serial_.value_or("");
    description["type"] = _deck_type();
    description["rows"] = deck_manager_->rows;
    description["columns"] = deck_manager_->columns;
    json known = config_manager.get("deck", "known_decks", json::array());
    if (!known.is_array())
        known = json::array();
    for (const auto& entry : known)
        if (entry.is_object() && entry.value("serial", json()) == description["serial"])
            return;
    known.push_back(description);
    while (known.size() > 3)
        known.erase(known.begin());
    config_manager.set("deck", "known_decks", known);
    config_manager.save();
    log()->debug("Added deck {} to known_decks", ConfigManager::value_text(description["serial"]));
}

// ---- settings at run time --------------------------------------------------------------------------------------

std::optional<std::pair<int, int>> ApplicationController::state_grid_size() const {
    if (!session_)
        return std::nullopt;
    return std::pair{session_->grid().rows, session_->grid().columns};
}

std::vector<DeckInfo> ApplicationController::refresh_deck_list() {
    log()->info("Refreshing deck list (temporarily releasing current deck)...");
    const bool had_deck = _deck_in_use();
    const auto serial = selected_serial(config_manager) ? selected_serial(config_manager) : deck_serial_;
    if (had_deck) {
        _unbind_physical_keys();
        deck_manager_->disconnect();
        log()->debug("Temporarily disconnected deck for enumeration");
    }
    std::vector<DeckInfo> decks = DeckManager::enumerate_all_decks();
    log()->info("Enumeration found {} deck(s)", decks.size());
    if (had_deck) {
        log()->debug("Reconnecting to deck {}...", serial.value_or("(first found)"));
        const int brightness = int_setting(config_manager, "deck", "brightness");
        const bool reopened =
            serial ? deck_manager_->connect_by_serial(*serial, brightness) : deck_manager_->connect(brightness);
        if (reopened) {
            _take_over_deck();
            log()->info("✓ Deck reconnected after enumeration");
        } else {
            log()->warn("Could not reconnect to deck after enumeration");
            _handle_deck_disconnection(QStringLiteral("Stream Deck could not be opened again"));
        }
    }
    return decks;
}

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
    if (_deck_in_use()) {
        log()->info("Physical deck connected - virtual deck setting saved for later use");
        view.show_message(QStringLiteral("Virtual deck setting saved (will apply when no physical deck)"), 3000);
        return;
    }
    const GridSize wanted = _wanted_grid();
    const GridSize current = session_ ? session_->grid() : GridSize{};
    if (wanted == current && view.grid_size() == wanted) {
        log()->debug("Virtual deck size unchanged ({})", size_text(current));
        return;
    }
    log()->info("Grid size changing from {} to {}", size_text(current), size_text(wanted));
    if (session_ && wanted != current)
        _replace_session(session_->address(), wanted);
    view.configure_grid(std::nullopt);
    _update_all_displays();
    _update_info_bar();
    view.show_message(QStringLiteral("Virtual deck layout updated"), 3000);
    log()->info("✓ Virtual deck reconfigured successfully");
}

void ApplicationController::reload_deck_connection() {
    log()->info("Reloading deck connection after settings change...");
    if (_deck_in_use()) {
        log()->info("Disconnecting current deck...");
        _drop_deck();
    }
    view.show_deck_status(false, QStringLiteral("Switching deck..."));
    log()->info("Connecting to newly selected deck...");
    if (_open_configured_deck()) {
        _take_over_deck();
    } else {
        log()->warn("Failed to connect to newly selected deck");
        view.show_deck_status(false, QString());
        emit deck_disconnected();
        _follow_grid();
        view.show_message(QStringLiteral("Failed to connect to selected deck"), 5000);
    }
    log()->info("✓ Deck connection reload complete");
}

void ApplicationController::apply_settings() {
    assert_gui_thread();
    QStringList done;
    // The theme.
    if (theme_name(config_manager) != theme_manager_->theme_name || !theme_ok_) {
        reload_theme();
        done << (theme_ok_ ? QStringLiteral("Theme '%1' loaded")
                           : QStringLiteral("Theme '%1' has errors, keys "
                                            "use the fallback look"))
                    .arg(qtext(theme_name(config_manager)));
    }
    // The deck: another one selected than the one in use, or one selected while none is in use.
    const auto wanted_serial = selected_serial(config_manager);
    bool deck_failed = false;
    if (wanted_serial ? wanted_serial != deck_serial_ || !_deck_in_use() : false) {
        reload_deck_connection();
        deck_failed = !_deck_in_use();
        done << (deck_failed ? QStringLiteral("Failed to connect to selected deck")
                             : QStringLiteral("Stream Deck connected: %1").arg(qtext(_deck_type())));
    }
    // The virtual model: applies at once without a deck, and is kept for later with one.
    const GridSize virtual_grid = [&] {
        const auto [rows, columns] = config_manager.get_virtual_deck_size();
        return GridSize{rows, columns};
    }();
    if (_deck_in_use()) {
        if (view.grid_size() != virtual_grid && !deck_failed && session_ && session_->grid() != virtual_grid)
            done << QStringLiteral("Virtual deck setting saved (will apply when no physical deck)");
    } else if (session_ && (session_->grid() != virtual_grid || view.grid_size() != virtual_grid)) {
        reconfigure_grid_for_virtual_deck();
        done << QStringLiteral("Virtual deck layout updated");
    }
    // The brightness goes to whatever deck is in use.
    apply_brightness(int_setting(config_manager, "deck", "brightness"));
    // The server: a new address, station or radio is a new session on the same grid.
    const ServerAddress address = _server_address();
    if (session_ && address != session_->address()) {
        log()->info("Server settings changed, connecting to {}", address.text());
        _replace_session(address, session_->grid());
        view.show_server_status(false, QStringLiteral("Connecting to ") + qtext(address.text()));
        view.show_connection_notice(
            QStringLiteral("Connecting to the ZORVA server at %1...").arg(qtext(address.text())));
        emit link_state_changed(false, QStringLiteral("Connecting to ") + qtext(address.text()));
        _update_all_displays();
        _update_info_bar();
        done << QStringLiteral("Connecting to the new server address %1").arg(qtext(address.text()));
    }
    view.apply_timing_settings();
    if (done.isEmpty())
        view.show_message(QStringLiteral("Settings saved"), 2000);
    else
        view.show_message(done.join(QStringLiteral("; ")), deck_failed ? 8000 : 5000);
}

} // namespace keyvane
