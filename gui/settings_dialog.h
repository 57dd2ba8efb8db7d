// The settings dialog: edits the ZORVA server connection, the antenna switching behaviour, the deck selection, the
// virtual deck model, brightness, dimming of an idle deck, theme (shown by display name, stored by file name), button
// timing, logging and closing to the tray; saves them into the configuration store and its file. It applies nothing
// itself: after OK or Apply the main window asks the three change checks and has the controller act. Opened modally
// from the main window (with the controller) or at first launch (without one). GUI thread only; one object per opening.
#pragma once

#include "core/config_manager.h"
#include "core/deck_info.h"

#include <QDialog>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;

namespace keyvane {

class CancelToken;
class ControllerInterface;

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    using json = ConfigManager::json;
    // Lists the attached decks without opening them; DeckManager::enumerate_all_decks unless a test gives another.
    using DeckEnumerator = std::function<std::vector<DeckInfo>()>;

    static constexpr int MAX_KNOWN_DECKS = 3;
    // deck.dim_after_minutes: 0 (off) or 1 to this many minutes, where the configuration has no range of its own
    // for it.
    static constexpr int DIM_AFTER_MAX_MINUTES = 120;
    // The minutes the field offers when dimming is turned on from off.
    static constexpr int DIM_AFTER_SUGGESTED_MINUTES = 10;
    // The range of deck.dim_after_minutes, 0 being off: the configuration's rule when it has one.
    static std::pair<int, int> dim_after_range();
    // "Test connection" gives up after this, as the program's own connection attempts do.
    static constexpr std::chrono::milliseconds CONNECTION_TEST_TIMEOUT{5000};

    SettingsDialog(ConfigManager& config_manager, ControllerInterface* app_controller = nullptr,
                   QWidget* parent = nullptr, DeckEnumerator enumerate_decks = {});
    // Ends a connection test still under way (it is cancelled, so this does not wait for the network).
    ~SettingsDialog() override;

    // Tries the host and port in the fields on a thread of its own; the answer appears beside the button.
    void test_connection();
    // Whether a connection test is under way.
    bool connection_test_running() const { return test_running_; }

    // Each compares the configuration now with the value in force just before this dialog's latest successful
    // save (before any save: the value read at construction).
    bool theme_selection_changed() const;
    bool deck_selection_changed() const;
    bool virtual_deck_changed() const;

    // A copy of the store's whole configuration tree.
    json get_config() const;

    // Cancel, Escape and closing the window. Also puts back the configuration that "Reset to Defaults" replaced,
    // unless a save has happened since.
    void reject() override;

signals:
    // After a successful Apply.
    void settingsApplied();

private:
    struct References {
        json selected_serial;    // string or null
        json virtual_deck_model; // "original" when absent
        json theme_name;         // "default" when absent
    };

    void _build_ui();
    QWidget* _build_connection_tab();
    QWidget* _build_zorva_tab();
    QWidget* _build_deck_tab();
    QWidget* _build_advanced_tab();
    void _connect_signals();

    References _read_references() const;
    void _load_settings();
    void _refresh_deck_list();
    // Fills the deck list: the known decks, and the attached ones once `answered`.
    void _show_deck_list(const std::vector<DeckInfo>& connected, bool answered);
    void _refresh_theme_list();
    bool _save_settings();
    json _collect_known_decks() const;

    void _on_ok();
    void _on_apply();
    void _reset_to_defaults();
    void _on_deck_refresh_clicked();
    void _on_theme_refresh_clicked();
    void _on_brightness_changed(int value);
    void _update_virtual_deck_warning();
    // Called on the GUI thread with the outcome of the test numbered `serial`.
    void _show_connection_test(int serial, const QString& text, bool reached);
    void _stop_connection_test();

    ConfigManager& config_manager;
    ControllerInterface* app_controller;
    DeckEnumerator enumerate_decks_;
    References reference_;                // the values saved last (or read at construction)
    References previous_reference_;       // the values in force just before the latest successful save
    std::optional<json> before_reset_;    // the whole tree as it was before an unsaved "Reset to Defaults"
    std::uint64_t deck_list_request_ = 0; // the latest deck list asked of the controller
    bool deck_list_waiting_ = false;      // its answer has not come yet
    QVariant waiting_choice_;             // the entry chosen while it was awaited

    QTabWidget* tabs_ = nullptr;
    QLineEdit* host_edit_ = nullptr;
    QSpinBox* port_spin_ = nullptr;
    QSpinBox* station_spin_ = nullptr;
    QSpinBox* radio_spin_ = nullptr;
    QCheckBox* preserve_rx_only_check_ = nullptr;
    QCheckBox* preserve_split_rx_check_ = nullptr;
    QCheckBox* close_to_tray_check_ = nullptr;
    QComboBox* deck_combo_ = nullptr;
    QPushButton* deck_refresh_button_ = nullptr;
    QComboBox* virtual_deck_combo_ = nullptr;
    QSlider* brightness_slider_ = nullptr;
    QLabel* brightness_label_ = nullptr;
    QCheckBox* dim_check_ = nullptr;
    QSpinBox* dim_minutes_spin_ = nullptr;
    QComboBox* theme_combo_ = nullptr;
    QPushButton* theme_refresh_button_ = nullptr;
    QSpinBox* long_press_spin_ = nullptr;
    QSpinBox* double_click_spin_ = nullptr;
    QComboBox* log_level_combo_ = nullptr;
    QCheckBox* console_check_ = nullptr;
    QCheckBox* file_check_ = nullptr;
    QComboBox* max_log_size_combo_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QPushButton* test_connection_button_ = nullptr;
    QLabel* connection_test_label_ = nullptr;
    QLabel* virtual_deck_warning_ = nullptr;
    // The connection test's thread, joined by the next test and by the destructor after cancelling it.
    std::thread test_thread_;
    std::shared_ptr<CancelToken> test_cancel_;
    int test_serial_ = 0;
    bool test_running_ = false;
    QDialogButtonBox* button_box_ = nullptr;
};

} // namespace keyvane
