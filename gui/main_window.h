// The program's only window: menu bar, the info bar in a fixed tool bar, the virtual deck as the central area and a
// status bar with the server and deck lights. Owns the compact mode (deck hidden, window shrunk to a strip), keeps
// its position, size and mode in the configuration's `window` section, fits itself to the deck grid, runs the
// settings dialog and turns its results into controller calls, and shows the About box. No switching logic.
// Created by main before the controller exists; the controller then sets itself with set_app_controller, drives the
// lights, info bar and grid through the operations below and draws straight into deck_widget(). GUI thread only:
// callers on other threads hand over to the GUI thread first.
#pragma once

#include "core/config_manager.h"
#include "core/info_summary.h"
#include "gui/deck_widget.h"

#include <QColor>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPalette>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QAction;
class QFrame;
class QLabel;
class QMessageBox;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace keyvane {

class ControllerInterface;
class InfoBar;
class SettingsDialog;
class TrayIcon;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    using json = ConfigManager::json;

    enum class Platform { MacOS, Windows, Linux };

    static constexpr int COMPACT_WIDTH_MACOS = 320;
    static constexpr int COMPACT_HEIGHT_MACOS = 60;
    static constexpr int COMPACT_WIDTH_WINDOWS = 360;
    static constexpr int COMPACT_HEIGHT_WINDOWS = 90;
    static constexpr int COMPACT_WIDTH_LINUX = 400;
    static constexpr int COMPACT_HEIGHT_LINUX = 60;
    static constexpr int MIN_NORMAL_WIDTH = 300;
    static constexpr int MIN_NORMAL_HEIGHT = 267;
    static constexpr int HEIGHT_OFFSET_MACOS = 45;
    static constexpr int HEIGHT_OFFSET_WINDOWS = 23;
    static constexpr int HEIGHT_OFFSET_LINUX = 0;
    static constexpr int DEFAULT_WIDTH = 800;
    static constexpr int DEFAULT_HEIGHT = 600;
    // A message shown at least this long (ms), or until the next one, is one not to be missed (a failure): what
    // the window does in its wake within MESSAGE_JOIN_MS (a grid change, a window fit) joins it instead of
    // replacing it.
    static constexpr int LASTING_MESSAGE_MS = 5000;
    static constexpr int MESSAGE_JOIN_MS = 2000;
    static constexpr int MAX_JOINED_MESSAGES = 4;
    static constexpr const char* MESSAGE_JOINER = "; ";
    // The virtual model (deck.virtual_deck_model) whose on-screen deck has the strip and dials.
    static constexpr const char* STATION_MODEL = "plus";

    // macOS and Windows by the system built for; every other system takes the Linux values.
    static Platform host_platform();
    static QSize compact_size(Platform platform);
    static int height_offset(Platform platform);

    // `before_text`, when given, runs once the parts that measure no text (the menu bar, the info bar, the central
    // area) have been made, before the status bar and the sizes, which do: the start lets the fonts finish loading
    // there, on another thread, while the rest is built.
    explicit MainWindow(ConfigManager& config_manager, std::optional<int> min_width = std::nullopt,
                        std::optional<int> min_height = std::nullopt, bool floating = false, QWidget* parent = nullptr,
                        const std::function<void()>& before_text = {});

    // An empty message shows the standard text; the message stays 3000 ms.
    void update_zorva_status(bool connected, const QString& message = QString());
    // Not connected ignores deck_model.
    void update_deck_status(bool connected, const QString& deck_model = QString());
    // Passed unchanged to InfoBar::show_summary.
    void update_info_summary(const InfoSummary& summary);
    // Passed unchanged to InfoBar::update_info.
    void update_info_bar(std::optional<int> tx_id = std::nullopt, std::optional<QString> tx_name = std::nullopt,
                         std::optional<int> rx_id = std::nullopt, std::optional<QString> rx_name = std::nullopt,
                         std::optional<double> lower_freq_khz = std::nullopt,
                         std::optional<double> upper_freq_khz = std::nullopt);
    // A temporary status bar message; duration 0 keeps it until the next one.
    void show_message(const QString& message, int duration = 3000);
    // Rebuilds the virtual grid: the physical deck's size when given, else the configured virtual model's (with
    // the strip and dials for the Stream Deck +). The server layout never decides the size. The window is not
    // resized.
    void configure_deck_grid(std::optional<GridSize> physical_deck_size = std::nullopt,
                             std::optional<GridSize> zorva_layout = std::nullopt);
    // The normal-mode minimum size.
    void set_minimum_size_custom(int width, int height);
    void toggle_compact_mode();
    void fit_window_to_deck();
    // Hides the window into the tray icon; without a tray only logs a warning.
    void minimize_to_tray();
    // Reads timing.long_press_ms and timing.double_click_ms (the defaults table's values when missing or not a
    // positive integer) and hands them to the virtual deck; used from the next gesture on.
    void apply_timing_settings();
    // A bar above the deck with `text` and a "Settings..." button (File > Settings), shown until hidden.
    void show_connection_notice(const QString& text);
    void hide_connection_notice();
    bool connection_notice_visible() const;
    QString connection_notice_text() const;
    QFrame* connection_notice() const { return notice_bar_; }
    // A line above the deck naming the switch's items that have no key on the `rows` x `columns` grid; an empty
    // list hides it.
    void show_unplaced_items(const QStringList& names, int rows, int columns);
    QLabel* unplaced_notice() const { return unplaced_label_; }
    // The window around the keys in a theme's background and text colours; nothing gives the desktop's palette
    // back.
    void apply_window_colors(const std::optional<QColor>& background, const std::optional<QColor>& text);
    // The lock as the controller has it: the check of View > Lock the deck and of the tray menu's entry, and the
    // info bar's lock mark. Choosing either entry asks the controller for the other state and changes nothing
    // itself.
    void show_deck_locked(bool locked);
    bool deck_locked_shown() const { return deck_locked_; }
    QAction* lock_action() const { return lock_action_; }
    // The tray icon's link state and antennas (no effect without a tray).
    void update_tray_link(bool connected, const QString& text);
    void update_tray_antennas(const QString& tx, const QString& rx);
    // File > Quit, the tray's Quit: closes the window for good, also when "Close to tray" is on.
    void request_quit();
    // The tray icon, or nullptr where the desktop has no system tray.
    TrayIcon* tray_icon() const { return tray_icon_; }
    // Creates the tray icon even where no system tray is reported (tests on the offscreen platform); does
    // nothing when it exists already.
    void create_tray_icon();
    // File > Settings...: runs the settings dialog modally and applies what a successful OK or Apply changed.
    void open_settings();
    // Help > About...
    void show_about();
    // Stores the window's position, size and mode as a close does (the session is ending). GUI thread.
    void save_window_state() { _save_geometry(true); }

    DeckWidget* deck_widget() const { return deck_widget_; }
    InfoBar* info_bar() const { return info_bar_; }
    // Set by the controller at its construction; it must set nullptr again before it is destroyed.
    void set_app_controller(ControllerInterface* controller) { app_controller_ = controller; }
    ControllerInterface* app_controller() const { return app_controller_; }

    bool compact_mode() const { return compact_mode_; }
    bool floating() const { return floating_; }
    int min_width() const { return min_width_; }
    int min_height() const { return min_height_; }
    QAction* show_deck_action() const { return show_deck_action_; }
    QLabel* server_status_label() const { return server_status_label_; }
    QLabel* deck_status_label() const { return deck_status_label_; }

    // A save of the window's section that failed at close: in the log and, when the console log is off, on
    // standard error (the window is gone by then). Called by the close itself and by the program's end, which
    // waits for the file to be written.
    static void report_unsaved_window(const ConfigManager& config_manager);

    // The size the window takes in compact mode: the platform's compact size, grown to what the strip's
    // controls need.
    QSize effective_compact_size() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    // No menu of tool bars to hide: the info bar always stays.
    QMenu* createPopupMenu() override { return nullptr; }

private:
    void _build_menu_bar();
    void _build_info_bar();
    void _build_central_area();
    void _build_status_bar();
    void _build_connection_notice(QVBoxLayout* layout);
    void _update_minimum_size();
    bool _close_to_tray() const;
    void _restore_geometry();
    // At close the file is written without waiting for the disk; otherwise a failed save is shown.
    void _save_geometry(bool at_close);
    // Sets single keys of the `window` section, keeping the others, and saves the file.
    void _set_window_keys(const json& values, bool at_close = false);
    void _save(bool at_close);
    // A message of the window's own that follows from an action (a grid change, a fit): joins a lasting message
    // shown less than MESSAGE_JOIN_MS ago instead of replacing it.
    void _show_follow_on(const QString& message, int duration);
    void _apply_settings_changes(SettingsDialog& dialog);

    void _on_deck_button_single_clicked(int key_index);
    void _on_deck_button_double_clicked(int key_index);
    void _on_deck_button_right_clicked(int key_index);
    // View > Lock the deck or the tray's entry: `locked` is the state asked for.
    void _request_deck_lock(bool locked);

    ConfigManager& config_manager;
    bool compact_mode_ = false;
    int min_width_;
    int min_height_;
    bool floating_;
    ControllerInterface* app_controller_ = nullptr;
    const Platform platform_;

    InfoBar* info_bar_ = nullptr;
    DeckWidget* deck_widget_ = nullptr;
    QAction* show_deck_action_ = nullptr;
    QAction* lock_action_ = nullptr;
    bool deck_locked_ = false;
    QLabel* server_status_label_ = nullptr;
    QLabel* deck_status_label_ = nullptr;
    QFrame* notice_bar_ = nullptr;
    QLabel* notice_label_ = nullptr;
    QPushButton* notice_button_ = nullptr;
    QLabel* unplaced_label_ = nullptr;
    std::optional<QPalette> desktop_palette_; // the program's palette before a theme coloured the window
    TrayIcon* tray_icon_ = nullptr;
    QPointer<QMessageBox> save_error_box_;
    bool quitting_ = false;
    // The size the window had before a notice made it grow (only a window at its minimum grows), and the size it
    // grew to: given back when the notice goes, and saved in its place.
    std::optional<QSize> size_before_notice_;
    QSize size_with_notice_;
    // The lasting message in view and what has joined it.
    struct LastingMessage {
        QStringList parts;
        int duration_ms; // 0: until the next message
        QElapsedTimer since;
    };
    std::optional<LastingMessage> lasting_message_;
};

} // namespace keyvane
