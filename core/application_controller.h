// The one object that owns and joins the working parts: the server client, the state model, the gesture handler,
// the deck manager, the theme and the key renderer. It wires server messages, keys and the window together, draws
// every key on both decks, watches the deck and carries out the changes made in the settings.
// Created by main after the main window, on the GUI thread, and used only there. Other threads reach it solely
// through its queued signals, via a relay the controller cuts before a client or the controller itself goes.
#pragma once

#include "core/config_manager.h"
#include "core/deck_info.h"
#include "gui/controller_interface.h"

#include <QObject>
#include <QSize>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTimer;

Q_DECLARE_METATYPE(nlohmann::ordered_json)

namespace keyvane {

class ButtonHandler;
class DeckManager;
class ImageRenderer;
class MainWindow;
class StateManager;
class ThemeManager;
class ZORVAClient;
struct ZorvaRelay;

class ApplicationController : public QObject, public ControllerInterface {
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    static constexpr int ZORVA_RECONNECT_DELAY_MS = 5000;
    static constexpr int DECK_MONITOR_INTERVAL_MS = 3000;
    static constexpr int DEFAULT_KEY_IMAGE_SIZE = 72; // px, the renderer's size while no deck is connected
    static constexpr int DEFAULT_BRIGHTNESS = 70;

    // Stores both, sets itself as the window's controller and installs the theme. Both must outlive it.
    ApplicationController(ConfigManager& config_manager, MainWindow& main_window, QObject* parent = nullptr);
    // Closes what is still open, cuts every path from other threads into it and unsets itself in the window.
    ~ApplicationController() override;
    ApplicationController(const ApplicationController&) = delete;
    ApplicationController& operator=(const ApplicationController&) = delete;

    // Deck, state model, server connection, key wiring, deck monitor. Once, before the event loop.
    void start();
    // Timers, server connection and deck closed. Once, after the event loop.
    void stop();

    std::vector<DeckInfo> refresh_deck_list() override;
    void apply_brightness(int brightness) override;
    void reconfigure_grid_for_virtual_deck() override;
    void reload_deck_connection() override;
    void reload_theme() override;
    std::optional<std::pair<int, int>> state_grid_size() const override;

    // Read-only views of the current components, for the window and for diagnostics (tests). GUI thread.
    const std::shared_ptr<ZORVAClient>& zorva_client() const { return zorva_client_; }
    const std::shared_ptr<StateManager>& state_manager() const { return state_manager_; }
    const std::shared_ptr<ButtonHandler>& button_handler() const { return button_handler_; }
    DeckManager* deck_manager() const { return deck_manager_.get(); }
    const std::shared_ptr<ImageRenderer>& image_renderer() const { return image_renderer_; }
    const std::shared_ptr<ThemeManager>& theme_manager() const { return theme_manager_; }
    bool zorva_connected_flag() const { return zorva_connected_flag_; }
    bool deck_connected_flag() const { return deck_connected_flag_; }
    const std::optional<std::string>& last_deck_serial() const { return last_deck_serial_; }
    QTimer* reconnect_timer() const { return reconnect_timer_; }
    QTimer* deck_monitor_timer() const { return deck_monitor_timer_; }

signals:
    void zorva_connected();
    void zorva_disconnected();
    void deck_connected();
    void deck_disconnected();

    // The hand-over from the client's threads; each is connected queued to its receiver on the GUI thread and
    // carries its own copy of the message.
    void _zorva_server_info_received(const nlohmann::ordered_json& message);
    void _zorva_configuration_received(const nlohmann::ordered_json& message);
    void _zorva_state_received(const nlohmann::ordered_json& message);
    void _zorva_connection_lost();

private:
    // Server connection and key wiring.
    void _create_state_manager();
    void _install_state_manager(int rows, int columns);
    void _connect_zorva();
    void _start_reconnect_timer();
    void _attempt_reconnect();
    // Client callbacks: called on the client's receiver thread, or (a loss) on whichever thread was sending.
    void _on_zorva_server_message(const json& message);
    void _on_zorva_configuration(const json& message);
    void _on_zorva_state(const json& message);
    void _on_zorva_connection_lost();
    // Receivers of the internal signals, GUI thread.
    void _on_zorva_server_info(const json& message);
    void _handle_configuration_in_main_thread(const json& message);
    void _handle_state_in_main_thread(const json& message);
    void _on_zorva_disconnect();
    void _setup_gui_connections();
    void _connect_gui_buttons();
    void _on_gui_button_single_click(int key_index);
    void _on_gui_button_double_click(int key_index);
    void _on_gui_button_right_click(int key_index);
    void _replace_button_handler(std::shared_ptr<ButtonHandler> next);
    void _bind_physical_keys();
    void _unbind_physical_keys();

    // Display.
    void _install_theme();
    void _on_configuration_updated();
    void _on_item_state_changed(const std::string& item_type, int item_id);
    void _update_all_displays();
    void _update_antenna_display(int antenna_id);
    void _update_function_display(int function_id);
    void _show_key_image(int deck_key, const QImage& image);
    void _update_info_bar();
    void _clear_unused_deck_keys();
    void _make_renderer(QSize size);

    // Deck supervision and grid size.
    void _connect_stream_deck();
    void _start_deck_monitor();
    void _check_deck_connection();
    bool _is_deck_responsive();
    void _handle_deck_disconnection();
    void _attempt_deck_connection();
    void _update_known_decks(const json& deck_description);
    void _reconnect_zorva_with_new_size(int rows, int columns);
    void _drop_deck_manager();
    bool _deck_in_use() const;
    // Opens the selected deck, or the first one without a selection, on the current deck manager.
    bool _open_configured_deck();
    std::string _deck_type() const;
    std::optional<std::string> _read_deck_serial() const;
    std::pair<std::string, int> _server_address() const;

    ConfigManager& config_manager;
    MainWindow& main_window;

    std::shared_ptr<ZORVAClient> zorva_client_;
    std::shared_ptr<ZorvaRelay> zorva_relay_; // the current client's way in; cut when the client is replaced
    std::unique_ptr<DeckManager> deck_manager_;
    std::shared_ptr<StateManager> state_manager_;
    std::shared_ptr<ButtonHandler> button_handler_;
    std::shared_ptr<ImageRenderer> image_renderer_;
    std::shared_ptr<ThemeManager> theme_manager_;
    std::shared_ptr<ThemeManager> renderer_theme_; // the theme image_renderer_ was made with
    bool zorva_connected_flag_ = false;
    bool deck_connected_flag_ = false;
    bool stopped_ = false;                 // after stop(): queued news from the server is no reason to reconnect
    QTimer* reconnect_timer_ = nullptr;    // child of this controller
    QTimer* deck_monitor_timer_ = nullptr; // child of this controller
    std::optional<std::string> last_deck_serial_;
};

} // namespace keyvane
