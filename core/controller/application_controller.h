// The one object that joins the working parts: the server session (client, model, gesture handler), the deck
// manager, the theme and the key renderers. It routes server messages, keys and settings, draws every key on both
// decks, follows the deck that its DeckSupervisor finds or loses, and tells the window what happens through the
// ControllerView. Created by the program after the main window, on the GUI thread, and used only there; it never
// waits for the network or the deck's USB calls (only start waits a moment for a deck's first answer). Other threads
// reach it solely through its queued session events, which carry the session's id so that news from a replaced session
// is recognised and dropped. Observers (the tray icon) attach to its signals.
#pragma once

#include "core/config_manager.h"
#include "core/controller/controller_interface.h"
#include "core/controller/controller_view.h"
#include "core/controller/deck_controls.h"
#include "core/controller/deck_painter.h"
#include "core/controller/deck_supervisor.h"
#include "core/controller/link_status.h"
#include "core/controller/server_session.h"
#include "core/controller/settings_applier.h"
#include "core/deck_info.h"
#include "core/info_summary.h"
#include "core/state_types.h"

#include <QObject>
#include <QSize>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QTimer;

Q_DECLARE_METATYPE(keyvane::SessionEvent)

namespace keyvane {

class ButtonHandler;
class DeckManager;
class ImageRenderer;
class StateManager;
class ThemeManager;
class ZORVAClient;

class ApplicationController : public QObject, public ControllerInterface {
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    static constexpr int DECK_MONITOR_INTERVAL_MS = DeckSupervisor::DECK_MONITOR_INTERVAL_MS;
    static constexpr int DEFAULT_KEY_IMAGE_SIZE = DeckPainter::DEFAULT_KEY_IMAGE_SIZE;

    // Stores both, sets itself as the view's controller and installs the theme. Both must outlive it.
    ApplicationController(ConfigManager& config_manager, ControllerView& view, QObject* parent = nullptr);
    // Stops what still runs and unsets itself in the view.
    ~ApplicationController() override;
    ApplicationController(const ApplicationController&) = delete;
    ApplicationController& operator=(const ApplicationController&) = delete;

    // Deck (its answer is waited for a moment only, DeckSupervisor::START_WAIT), server session (its first attempt
    // starts at once, in the background), deck monitor. Once.
    void start();
    // Deck monitor, server session and deck closed; returns within a second whatever the network or the deck
    // does. Once.
    void stop();

    // ControllerInterface
    void refresh_deck_list(DeckListReceiver receiver) override;
    std::optional<GridSize> state_grid_size() const override;
    std::vector<ItemPosition> item_positions() const override;
    void apply_settings() override;
    void virtual_key_gesture(int key_index, VirtualGesture gesture) override;
    void virtual_key_size_changed(int pixels) override;
    // The on-screen dials and strip, and the lock: carried out by the deck controls.
    void virtual_dial_turned(int dial, int steps) override;
    void virtual_dial_pressed(int dial) override;
    void virtual_strip_tapped(QPoint position) override;
    void set_deck_locked(bool locked) override;
    bool deck_locked() const override;

    // The steps of applying settings, also on their own: the brightness (percent) to the deck in use, if any; the
    // grid for a changed virtual deck model (no effect while a physical deck is in use); the deck in use closed and
    // the selected one opened; the configured theme loaded and every key drawn again.
    void apply_brightness(int brightness);
    void reconfigure_grid_for_virtual_deck();
    void reload_deck_connection();
    void reload_theme();

    // Read-only views of the current parts, for diagnostics (tests). GUI thread.
    const std::shared_ptr<ServerSession>& session() const { return session_; }
    std::shared_ptr<StateManager> state_manager() const;
    std::shared_ptr<ZORVAClient> zorva_client() const;
    std::shared_ptr<ButtonHandler> button_handler() const;
    DeckManager* deck_manager() const { return deck_supervisor_->deck(); }
    DeckSupervisor* deck_supervisor() const { return deck_supervisor_.get(); }
    // The renderer of the physical deck's keys (72 px while there is none) and that of the on-screen keys.
    const std::shared_ptr<ImageRenderer>& image_renderer() const { return painter_->deck_renderer(); }
    const std::shared_ptr<ImageRenderer>& virtual_renderer() const { return painter_->onscreen_renderer(); }
    const std::shared_ptr<ThemeManager>& theme_manager() const { return painter_->theme_manager(); }
    bool is_zorva_connected() const;
    bool is_deck_connected() const;
    QTimer* deck_monitor_timer() const { return deck_supervisor_->monitor_timer(); }
    const InfoSummary& info_summary() const { return painter_->info(); }
    // The station screen, the dials, the sensors, sleep and lock.
    DeckControls* deck_controls() const { return deck_controls_.get(); }

signals:
    void zorva_connected();
    void zorva_disconnected();
    void deck_connected();
    void deck_disconnected();
    // The server link as the window shows it, with the text of the server light's message or notice.
    void link_state_changed(bool connected, const QString& text);
    // The info bar's content changed.
    void info_changed(const keyvane::InfoSummary& summary);

    // The hand-over from the session's and the client's threads, connected queued to the GUI thread.
    void _session_event(const keyvane::SessionEvent& event);

private:
    friend class SettingsApplier;

    // Server session.
    ServerAddress _server_address() const;
    GridSize _wanted_grid() const;
    // Replaces the session by a new one for `address` and `grid`, started at once; the old one is stopped
    // without waiting and joined on a thread of its own. The address is taken by value: it is often the old
    // session's own, which may be gone once the old session is handed to its thread.
    void _replace_session(ServerAddress address, GridSize grid);
    void _retire_session();
    void _on_session_event(const SessionEvent& event);
    void _handle_session_event(const SessionEvent& event);
    void _on_link_up(const SessionEvent& event);
    void _on_link_down(const SessionEvent& event);
    void _on_commands_not_sent(const SessionEvent& event);
    // Starts following connection `connection` of the current session when it is newer than the one followed.
    void _follow_connection(std::uint64_t connection);
    // The switch's first message on the followed connection has been handled: the light goes green.
    void _on_answered();
    void _take_mail();
    // Draws what a batch of messages changed: everything after a new layout or when the look changed as a whole
    // (live or offline), else the keys of the changed items; then the info bar. The handler learns the item changes
    // on the command thread.
    void _draw_changes(const ModelChanges& changes, bool look_changed);
    void _bind_physical_keys();
    void _unbind_physical_keys();

    // Display: the painter draws what the scene shows.
    bool _live() const;
    DeckPainter::Scene _scene() const;
    void _after_configuration();
    using Decks = DeckPainter::Decks;
    void _update_all_displays(Decks decks = Decks::Both);
    void _update_key(int key, Decks decks = Decks::Both);
    void _update_info_bar();

    // The deck, as the supervisor tells it. Every path that opens a deck ends in _take_over_deck.
    void _on_deck_changed(const DeckSupervisor::Change& change);
    void _take_over_deck();
    void _handle_deck_disconnection(const QString& message);
    bool _deck_in_use() const;
    std::string _deck_type() const;
    // After the deck in use changed: the session's grid follows the deck (or the virtual model without one).
    void _follow_grid();

    ConfigManager& config_manager;
    ControllerView& view;

    std::shared_ptr<ServerSession> session_;
    std::uint64_t next_session_id_ = 1;
    std::vector<std::thread> retired_sessions_; // each joins one replaced session; joined at stop
    std::unique_ptr<DeckSupervisor> deck_supervisor_;
    std::unique_ptr<DeckPainter> painter_;
    std::unique_ptr<DeckControls> deck_controls_; // after the painter, which it draws with
    LinkState link_;                              // the current session's newest connection, as the window knows it
    SettingsApplier settings_;
    bool started_ = false;
    bool stopped_ = false;
};

} // namespace keyvane
