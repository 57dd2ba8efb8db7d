#include "core/controller/application_controller.h"

#include "core/button_handler.h"
#include "core/controller/key_look.h"
#include "core/controller/link_status.h"
#include "core/controller/mail_intake.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "core/zorva_client.h"
#include "utils/gui_thread.h"
#include "utils/logging.h"
#include "utils/platform/thread_name.h"

#include <QTimer>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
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

std::string theme_name(const ConfigManager& config) { return config.get_string("app", "theme_name"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

} // namespace

// ---- construction ----------------------------------------------------------------------------------------------

ApplicationController::ApplicationController(ConfigManager& config_manager_, ControllerView& view_, QObject* parent)
    : QObject(parent), config_manager(config_manager_), view(view_), settings_(*this) {
    qRegisterMetaType<keyvane::SessionEvent>("keyvane::SessionEvent");
    connect(this, &ApplicationController::_session_event, this, &ApplicationController::_on_session_event,
            Qt::QueuedConnection);
    deck_supervisor_ = std::make_unique<DeckSupervisor>(config_manager, view);
    deck_supervisor_->on_deck_changed = [this](const DeckSupervisor::Change& change) { _on_deck_changed(change); };
    view.set_controller(this);
    log()->info("Application Controller initialized");
    log()->info("Initializing Theme Manager...");
    painter_ = std::make_unique<DeckPainter>(config_manager, view);
    if (painter_->theme_ok())
        log()->info("✓ Theme Manager initialized");

    // The station screen, dials, sensors, sleep and lock.
    DeckControls::Host host;
    host.scene = [this] {
        return DeckControls::Scene{session_.get(), _deck_in_use() ? deck_manager() : nullptr, _live()};
    };
    host.repaint_key = [this](int key) {
        if (started_ && !stopped_)
            _update_key(key);
    };
    deck_controls_ = std::make_unique<DeckControls>(config_manager, view, *painter_, std::move(host));
}

ApplicationController::~ApplicationController() {
    if (!stopped_) {
        stopped_ = true;
        _unbind_physical_keys();
        deck_supervisor_->stop();
        _retire_session();
        for (auto& thread : retired_sessions_)
            thread.join();
    }
    deck_supervisor_->on_deck_changed = nullptr;
    view.set_controller(nullptr);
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
    painter_->set_onscreen_key_size(view.key_pixel_size());
    // Told before this returns unless the deck is slow to answer: then the program starts without it and takes
    // it up once it answers, as a deck plugged in.
    deck_supervisor_->start();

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

    deck_supervisor_->start_monitor();
    if (!painter_->theme_ok())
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
    // No key reaches the handler, nothing from the server reaches this controller, no pending gesture sends.
    _unbind_physical_keys();
    // The deck monitor and the deck's worker stop; the deck is reset and closed by its writing thread.
    deck_supervisor_->stop();
    if (session_) {
        session_->stop();
        // The session's threads end at once now: the attempt in progress and the connection were cut.
        session_.reset();
    }
    for (auto& thread : retired_sessions_)
        thread.join();
    retired_sessions_.clear();
    log()->info("=== Application Stopped ===");
}

// ---- the server session ----------------------------------------------------------------------------------------

ServerAddress ApplicationController::_server_address() const {
    return {config_manager.get_string("zorva", "host"), config_manager.get_int("zorva", "port"),
            config_manager.get_int("zorva", "station"), config_manager.get_int("zorva", "radio")};
}

GridSize ApplicationController::_wanted_grid() const {
    if (_deck_in_use())
        return {deck_manager()->rows, deck_manager()->columns};
    return config_manager.get_virtual_deck_size();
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
    painter_->forget_unfit_report();
    link_ = LinkState{};
    deck_controls_->set_link_problem(ConnectFailure::None);
    _bind_physical_keys();
    session_->start();
}

void ApplicationController::_retire_session() {
    if (!session_)
        return;
    session_->stop();
    // Joining its threads takes a moment; the GUI thread does not wait for it.
    retired_sessions_.emplace_back([old = std::move(session_)]() mutable {
        platform::name_this_thread("session-retire");
        old.reset();
    });
    session_.reset();
}

void ApplicationController::_on_session_event(const SessionEvent& event) {
    _handle_session_event(event);
    if (session_)
        session_->set_keys_live(_live());
    deck_controls_->refresh(); // the link on the deck's screen and sensor lights
}

void ApplicationController::_handle_session_event(const SessionEvent& event) {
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
    case SessionEvent::Kind::CommandNotSent:
        view.show_message(qtext(event.detail), 3000);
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
    view.show_server_status(false, link_text::no_answer_yet());
    view.show_connection_notice(link_text::waiting_for_answer(session_->address()));
    emit link_state_changed(false, link_text::no_answer_yet());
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
    const QString text = link_text::not_sent(event.count);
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
        link_.lose();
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
    deck_controls_->set_link_problem(event.problem, event.kind == SessionEvent::Kind::ConnectionLost);
    QString problem = link_text::problem(event, address);
    if (event.kind == SessionEvent::Kind::ConnectionLost && link_.not_sent > 0)
        problem = QStringLiteral("the switch at %1 stopped reading; %2")
                      .arg(qtext(address.text()), link_text::not_sent(link_.not_sent));
    const bool anything_known =
        !session_->model()->get_all_antennas().empty() || !session_->model()->get_all_functions().empty();
    view.show_connection_notice(link_text::notice(problem, anything_known));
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
    const ModelChanges changes = hand_to_model(mail, *model);
    if (mail.configuration && mail.configuration_connection == link_.connection)
        link_.configuration = true;
    // A State counts once the layout it belongs to is there (a waiting Configuration drops the States before it).
    if (!mail.states.empty() && mail.states_connection == link_.connection && link_.configuration)
        link_.state = true;
    if (newly_answered)
        _on_answered();
    // When the keys change their look as a whole (live now, after the reconnection's layout and state), every key
    // is drawn again.
    _draw_changes(changes, _live() != was_live);
}

void ApplicationController::_draw_changes(const ModelChanges& changes, bool look_changed) {
    Redraw redraw = what_to_redraw(changes, look_changed);
    if (redraw.layout)
        _after_configuration();
    else if (redraw.all_keys)
        _update_all_displays();
    for (int key : redraw.keys)
        _update_key(key);
    // The handler learns the changes in order with the gestures it sends, on the session's command thread.
    if (!redraw.items.empty())
        session_->post([items = std::move(redraw.items)](ButtonHandler& handler) {
            for (const auto& [type, id] : items)
                handler.on_state_changed(type, id);
        });
    if (redraw.info_bar)
        _update_info_bar();
}

void ApplicationController::_bind_physical_keys() {
    DeckManager* deck = deck_manager();
    if (!deck || !session_)
        return;
    // Called on the deck's reading thread, which resolves a press to the item its key shows now, once the deck
    // controls' gate has let it through (a dimmed or locked deck). The session is held only for the duration of
    // one event; once it has been let go, events are dropped. The dials, strip and sensors go to the controls.
    deck_controls_->bind(*deck, session_);
}

void ApplicationController::_unbind_physical_keys() {
    if (DeckManager* deck = deck_manager()) {
        deck->on_key_press = nullptr;
        deck->on_input = nullptr;
    }
}

void ApplicationController::virtual_key_gesture(int key_index, VirtualGesture gesture) {
    assert_gui_thread();
    if (!session_ || stopped_)
        return;
    // What the key shows now is what the gesture acts on, however late the command thread gets to it.
    auto item = ButtonHandler::resolve_key(*session_->model(), key_index);
    if (!item) {
        log()->debug("Key {} has no item mapped, ignoring", key_index);
        return;
    }
    if (gesture == VirtualGesture::RxOnly && !item->is_antenna()) {
        log()->debug("RX-only gesture on key {} without an antenna, ignoring", key_index);
        return;
    }
    if (!deck_controls_->admit_onscreen_press(key_index))
        return; // locked: the key says so for a moment
    // A key with the offline look sends nothing, not even later: the gesture is not queued.
    bool queued = false;
    const bool live = _live();
    if (live) {
        switch (gesture) {
        case VirtualGesture::Click:
            queued = session_->click(*item);
            break;
        case VirtualGesture::DoubleClick:
            queued = session_->post_gesture([item = *item](ButtonHandler& handler) { handler.on_double_click(item); });
            break;
        case VirtualGesture::RxOnly:
            queued = session_->post_gesture([item = *item](ButtonHandler& handler) { handler.on_rx_only(item); });
            break;
        }
    }
    if (!queued && (!live || !session_->is_connected())) {
        log()->info("Key {} used while not connected, nothing sent", key_index);
        view.show_message(QString::fromUtf8(ServerSession::NOT_CONNECTED_TEXT), 3000);
    }
}

// ---- display ---------------------------------------------------------------------------------------------------

// Live: the switch answers on the current connection and its layout and state have arrived on it since it was
// made; until then the keys show what was last known, in the offline look.
bool ApplicationController::_live() const { return link_.live(is_zorva_connected()); }

DeckPainter::Scene ApplicationController::_scene() const {
    return {session_ ? session_->model().get() : nullptr, _deck_in_use() ? deck_manager() : nullptr, _live()};
}

void ApplicationController::virtual_key_size_changed(int pixels) {
    if (started_ && !stopped_)
        deck_controls_->refresh(); // the on-screen strip may have come, gone or changed size
    if (pixels <= 0 || !painter_->set_onscreen_key_size(pixels))
        return;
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
    painter_->report_items_that_do_not_fit(*session_->model(), grid);
}

void ApplicationController::_update_all_displays(Decks decks) { painter_->paint_all(_scene(), decks); }

void ApplicationController::_update_key(int key, Decks decks) { painter_->paint_key(_scene(), key, decks); }

void ApplicationController::_update_info_bar() {
    if (painter_->paint_info_bar(_scene()))
        emit info_changed(painter_->info());
    deck_controls_->refresh(); // the deck's screen shows what the info bar shows
}

// ---- the deck's controls besides its keys ----------------------------------------------------------------------

void ApplicationController::virtual_dial_turned(int dial, int steps) {
    if (started_ && !stopped_)
        deck_controls_->onscreen_dial_turned(dial, steps);
}

void ApplicationController::virtual_dial_pressed(int dial) {
    if (started_ && !stopped_)
        deck_controls_->onscreen_dial_pressed(dial);
}

void ApplicationController::virtual_strip_tapped(QPoint) {
    if (started_ && !stopped_)
        deck_controls_->onscreen_strip_tapped();
}

void ApplicationController::set_deck_locked(bool locked) { deck_controls_->set_locked(locked); }

bool ApplicationController::deck_locked() const { return deck_controls_->locked(); }

void ApplicationController::reload_theme() {
    log()->info("Reloading theme...");
    const std::string name = theme_name(config_manager);
    painter_->load_theme();
    deck_controls_->theme_changed();
    log()->info("✓ Image renderer updated with new theme");
    if (started_ && !stopped_) {
        _update_all_displays();
        log()->info("✓ All button displays refreshed");
    }
    if (painter_->theme_ok())
        view.show_message(QStringLiteral("Theme '%1' loaded").arg(qtext(name)), 3000);
    else
        view.show_message(QStringLiteral("Theme '%1' has errors, keys use the fallback look").arg(qtext(name)), 5000);
    log()->info("✓ Theme reload complete: {}", logging::printable(name));
}

// ---- deck supervision ------------------------------------------------------------------------------------------

bool ApplicationController::_deck_in_use() const { return deck_manager() && deck_manager()->deck; }

bool ApplicationController::is_deck_connected() const { return _deck_in_use(); }

std::string ApplicationController::_deck_type() const {
    return _deck_in_use() ? deck_manager()->deck_type() : std::string("Unknown");
}

void ApplicationController::_on_deck_changed(const DeckSupervisor::Change& change) {
    assert_gui_thread();
    using Cause = DeckSupervisor::Cause;
    switch (change.cause) {
    case Cause::Start:
        if (change.deck) {
            _take_over_deck();
            break;
        }
        if (!change.still_opening)
            log()->warn("✗ No Stream Deck found - continuing with GUI only");
        painter_->set_deck_key_size(QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE));
        log()->info("✓ Image renderer created (default size for GUI)");
        view.show_deck_status(false, QString());
        break;
    case Cause::Appeared:
        if (change.deck)
            _take_over_deck();
        break;
    case Cause::Lost:
        _handle_deck_disconnection(change.message);
        break;
    case Cause::Relisted:
        if (change.deck)
            _take_over_deck();
        else
            _handle_deck_disconnection(change.message);
        break;
    case Cause::Reselected:
        if (change.deck) {
            _take_over_deck();
        } else {
            log()->warn("Failed to connect to newly selected deck");
            view.show_deck_status(false, QString());
            emit deck_disconnected();
            _follow_grid();
            view.show_message(QStringLiteral("Failed to connect to selected deck"), 5000);
        }
        log()->info("✓ Deck connection reload complete");
        settings_.deck_answered();
        break;
    }
}

// Everything a newly opened deck needs, whichever path opened it: the renderer of its key size, the lights, the
// grid of its layout (a new session when it differs), its keys bound to the handler, every key drawn.
void ApplicationController::_take_over_deck() {
    DeckManager* deck = deck_manager();
    const std::string deck_type = _deck_type();
    if (started_)
        log()->info("✓ Stream Deck connected: {} ({})", deck_type, size_text(deck->rows, deck->columns));
    else
        log()->info("✓ Stream Deck connected: {}", deck_type);
    const QSize size = deck->key_image_size();
    painter_->set_deck_key_size(size);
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
    deck_controls_->deck_changed(); // its screen and sensor lights in full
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

void ApplicationController::_handle_deck_disconnection(const QString& message) {
    view.show_deck_status(false, QString());
    view.show_message(message, 3000);
    emit deck_disconnected();
    // Without the deck the grid is the virtual model's again.
    _follow_grid();
}

// ---- settings at run time --------------------------------------------------------------------------------------

std::optional<GridSize> ApplicationController::state_grid_size() const {
    if (!session_)
        return std::nullopt;
    return session_->grid();
}

std::vector<ItemPosition> ApplicationController::item_positions() const {
    std::vector<ItemPosition> items;
    if (!session_)
        return items;
    const auto model = session_->model();
    for (const auto& antenna : model->get_all_antennas())
        items.push_back({antenna.short_name, antenna.row, antenna.column});
    for (const auto& function : model->get_all_functions())
        items.push_back({function.short_name, function.row, function.column});
    return items;
}

void ApplicationController::refresh_deck_list(DeckListReceiver receiver) {
    assert_gui_thread();
    if (stopped_)
        return;
    // The deck in use is released on the supervisor's worker for the listing and taken back (told as Relisted).
    deck_supervisor_->list_decks(std::move(receiver));
}

void ApplicationController::apply_brightness(int brightness) { settings_.apply_brightness(brightness); }

void ApplicationController::reconfigure_grid_for_virtual_deck() { settings_.reconfigure_grid_for_virtual_deck(); }

void ApplicationController::reload_deck_connection() { settings_.reload_deck_connection(); }

void ApplicationController::apply_settings() { settings_.apply(); }

} // namespace keyvane
