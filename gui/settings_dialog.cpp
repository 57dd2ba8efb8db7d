/*
 * Shows the program's settings in a tabbed dialog and writes them back to the shared
 * configuration. Construction builds the widgets, fills them from the configuration and then
 * connects the signals; after that, values travel back on OK or Apply, through one save step that
 * both share. A reset replaces the configuration in memory straight away and keeps a snapshot, so
 * Cancel can put the old tree back and a successful save drops it. Two generations of reference
 * values let the owner ask, after a save, which settings that save changed. Deck lists may arrive
 * late from the controller and connection tests run on a thread of their own, so both carry a
 * running number by which an outdated answer is recognised.
 */
#include "gui/settings_dialog.h"

#include "core/controller/controller_interface.h"
#include "core/deck_manager.h"
#include "core/logging_setup.h"
#include "utils/logging.h"
#include "utils/platform/thread_name.h"
#include "utils/tcp_socket.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

namespace keyvane {
namespace fs = std::filesystem;
using json = SettingsDialog::json;

namespace {

// The logger is fetched on the first call and kept in a function-local static, so nothing is
// looked up while the program's globals are still being constructed.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("settings_dialog");
    return logger;
}

// The virtual deck combo's entries, by position.
const char* const MODEL_NAMES[] = {"mini", "original", "xl", "plus"};
// Follows the array, but the combo's texts in _build_deck_tab are a separate list: a model added
// to MODEL_NAMES needs its text at the same position there, because the combo index is what picks
// the stored name on save.
constexpr int MODEL_COUNT = static_cast<int>(std::size(MODEL_NAMES));
constexpr int ORIGINAL_MODEL_INDEX = 1;
// The maximum log size combo's entries (MB), by position.
constexpr int LOG_SIZES_MB[] = {2, 5, 10, 20, 50};
// An index into LOG_SIZES_MB, not a size. The loops and bounds that use that array in
// _load_settings and _save_settings have the literal 5 as its length, so an added size means
// changing them too.
constexpr int DEFAULT_LOG_SIZE_INDEX = 1; // 5 MB
// These texts serve both as the combo's entries and as the stored logging.level, and loading
// compares them with case, so a stored "info" does not match "INFO".
const char* const LOG_LEVELS[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
// The longest gesture times the dialog offers (the settings table has no upper limit for them).
constexpr int LONGEST_LONG_PRESS_MS = 5000;
constexpr int LONGEST_DOUBLE_CLICK_MS = 1000;

// A setting's default from the settings table.
int default_int(const char* section, const char* key) { return ConfigManager::default_value(section, key).get<int>(); }

// The lowest value the settings table allows for a setting.
int lowest_allowed(const char* section, const char* key) {
    return static_cast<int>(ConfigManager::allowed_range(section, key).first);
}

// The range the settings table allows for a setting.
void set_table_range(QSpinBox* spin, const char* section, const char* key) {
    const auto [lo, hi] = ConfigManager::allowed_range(section, key);
    spin->setRange(static_cast<int>(lo), static_cast<int>(hi));
}

// A stored number shown in a field with a range: out-of-range values are clamped to the nearest bound.
int clamped_int(const json& v, int lo, int hi, const char* key) {
    // Unsigned values come first because the JSON library also reports them as integers; read as
    // int64, 18446744073709551615 would turn into -1 and land on the lower bound instead of the
    // upper. The comparison with hi is made before the cast to int, so the cast cannot overflow.
    // With the range 1 to 99, 150 gives 99 and 0 gives 1. hi must not be negative, or its cast to
    // unsigned becomes a huge limit.
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        return x > static_cast<std::uint64_t>(hi) ? hi : std::max(lo, static_cast<int>(x));
    }
    // Negative numbers arrive here. The clamp runs in 64 bits and the result is narrowed
    // afterwards, so with the range 1 to 99 a stored -5 becomes 1.
    if (v.is_number_integer()) {
        const auto x = v.get<std::int64_t>();
        return static_cast<int>(std::clamp<std::int64_t>(x, lo, hi));
    }
    // Clamping before the cast matters, since converting a double outside the int range is
    // undefined; an infinity ends at a bound this way. The fraction is cut off, so 2.9 becomes 2.
    // NaN would pass through std::clamp unchanged, which is why it is sent on to the exception.
    if (v.is_number_float() && !std::isnan(v.get<double>()))
        return static_cast<int>(std::clamp(v.get<double>(), static_cast<double>(lo), static_cast<double>(hi)));
    // Text, null, booleans and NaN end here. In _load_settings the exception stops the loading at
    // this field; the message carries the key and the stored value so that the log shows which one
    // it was.
    throw std::runtime_error(std::string(key) + " is not a number: " + ConfigManager::value_text(v));
}

bool bool_value(const json& v, const char* key) {
    // Numbers are not taken as truth values: a stored 0 or 1 throws just as text does, and the
    // caller decides what a bad value means.
    if (!v.is_boolean())
        throw std::runtime_error(std::string(key) + " is not a boolean: " + ConfigManager::value_text(v));
    return v.get<bool>();
}

QString string_value(const json& v, const char* key) {
    // Throws instead of converting, so a number stored as the host is reported in the log and not
    // shown as text.
    if (!v.is_string())
        throw std::runtime_error(std::string(key) + " is not a string: " + ConfigManager::value_text(v));
    return QString::fromStdString(v.get<std::string>());
}

// The stored deck.known_decks as records of serial, type, rows and columns. The key is not checked on save, so a
// hand-edited file may hold anything: a non-list counts as empty, and entries without a text serial are skipped.
std::vector<json> known_deck_records(const json& stored) {
    // Every record that comes out has all four keys with the expected types. _show_deck_list and
    // _collect_known_decks rely on that and read the fields without checking them again.
    std::vector<json> records;
    if (!stored.is_array())
        return records;
    for (const json& entry : stored) {
        if (!entry.is_object())
            continue;
        auto serial = entry.find("serial");
        if (serial == entry.end() || !serial->is_string())
            continue;
        auto type = entry.find("type");
        auto rows = entry.find("rows");
        auto columns = entry.find("columns");
        json record = json::object();
        record["serial"] = *serial;
        // A missing or wrongly typed detail is replaced and the deck kept, since the serial alone
        // identifies it. A size stored as 3.0 is not an integer to the JSON library and becomes 0,
        // so such a deck is listed with a 0 in its size.
        record["type"] = (type != entry.end() && type->is_string()) ? *type : json("");
        record["rows"] = (rows != entry.end() && rows->is_number_integer()) ? *rows : json(0);
        record["columns"] = (columns != entry.end() && columns->is_number_integer()) ? *columns : json(0);
        records.push_back(std::move(record));
    }
    return records;
}

json deck_record(const DeckInfo& deck) {
    // Uses the same four keys as known_deck_records, so that _collect_known_decks can append fresh
    // decks to stored ones and get a uniform list.
    json record = json::object();
    record["serial"] = deck.serial;
    record["type"] = deck.type;
    record["rows"] = deck.rows;
    record["columns"] = deck.columns;
    return record;
}

GridSize model_size(const json& model) {
    // Accepts the raw stored value, which may be of another type or name an unknown model; both
    // give 3 rows by 5 columns, the size of the combo's "original" entry.
    if (model.is_string()) {
        auto it = ConfigManager::DECK_MODELS.find(model.get<std::string>());
        if (it != ConfigManager::DECK_MODELS.end())
            return it->second;
    }
    return {3, 5};
}

// The shipped themes by file name; any other file is named after its file name, dashes and underscores as spaces
// and the first letter capitalised.
QString theme_display_name(const std::string& stem) {
    static const std::map<std::string, const char*> names = {
        {"default", "Default"},
        {"dark", "Dark"},
        {"forest", "Forest"},
        {"high-constrast", "High contrast"},
        {"monochrome", "Monochrome"},
        {"sunset", "Sunset"},
        {"clear", "Clear (high legibility)"},
    };
    // A listed stem takes its fixed name. Otherwise the name is made from the file's, so
    // "my_blue-sky" is shown as "My blue sky". The stem itself stays the stored value; this text
    // is for display.
    auto it = names.find(stem);
    if (it != names.end())
        return QString::fromLatin1(it->second);
    QString name = QString::fromStdString(stem);
    name.replace(QLatin1Char('-'), QLatin1Char(' ')).replace(QLatin1Char('_'), QLatin1Char(' '));
    // An empty name has no first character to index, so the capitalising is skipped for it.
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return name;
}

std::string size_text(GridSize size) { return fmt::format("{}x{}", size.rows, size.columns); }

QLabel* small_note(const QString& text, const char* colour) {
    // Created without a parent; the layout the caller adds it to hands it to the tab's widget,
    // which then owns it. The colour goes into a style sheet as it is and must be valid there,
    // such as "gray" or "#888".
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 9pt;").arg(QLatin1String(colour)));
    return label;
}

} // namespace

// An empty deck enumerator is replaced by DeckManager's own, so enumerate_decks_ can be called
// without a check. The configuration and the controller are borrowed, not owned: the configuration
// must outlive the dialog, while the controller may be null, which the methods using it test for.
SettingsDialog::SettingsDialog(ConfigManager& config_manager_, ControllerInterface* app_controller_, QWidget* parent,
                               DeckEnumerator enumerate_decks)
    : QDialog(parent), config_manager(config_manager_), app_controller(app_controller_),
      enumerate_decks_(enumerate_decks ? std::move(enumerate_decks)
                                       : DeckEnumerator(&DeckManager::enumerate_all_decks)) {
    // The order counts. The references are read before anything can change the configuration, the
    // widgets must exist before they are loaded, and the signals are connected last so that
    // loading does not fire the slots. That is why the virtual deck warning needs a call of its
    // own at the end. Both references start equal, so a theme or deck selection does not count as
    // changed after mere opening.
    reference_ = _read_references();
    previous_reference_ = reference_;
    _build_ui();
    _load_settings();
    _connect_signals();
    _update_virtual_deck_warning();
}

// The test thread uses `this`, and destroying a std::thread that is still joinable ends the
// program, so the test is cancelled and joined before the members go.
SettingsDialog::~SettingsDialog() { _stop_connection_test(); }

SettingsDialog::References SettingsDialog::_read_references() const {
    // The fallbacks must stay the same as those in theme_selection_changed, deck_selection_changed
    // and virtual_deck_changed. With different ones, a key missing from the configuration would
    // look like a change.
    return References{config_manager.get("deck", "selected_serial", nullptr),
                      config_manager.get("deck", "virtual_deck_model", "original"),
                      config_manager.get("app", "theme_name", "default")};
}

// ---- construction ----------------------------------------------------------------------------------------------

void SettingsDialog::_build_ui() {
    // Widgets are made without parents and taken over by the layouts they are added to. The values
    // the tab builders set are starting values; _load_settings overwrites them, and they remain in
    // the fields it does not reach when a stored value stops it.
    setObjectName(QStringLiteral("settings_dialog"));
    setWindowTitle(QStringLiteral("Settings - Keyvane"));
    setMinimumWidth(500);

    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("settings_tabs"));
    tabs_->addTab(_build_connection_tab(), QStringLiteral("Connection"));
    tabs_->addTab(_build_zorva_tab(), QStringLiteral("Switching"));
    tabs_->addTab(_build_deck_tab(), QStringLiteral("Deck"));
    tabs_->addTab(_build_advanced_tab(), QStringLiteral("Advanced"));
    tabs_->setCurrentIndex(0);
    layout->addWidget(tabs_);

    auto* path_label = small_note(
        QStringLiteral("Configuration file: ") + QString::fromStdString(config_manager.config_path.string()), "gray");
    path_label->setObjectName(QStringLiteral("config_path_label"));
    path_label->setWordWrap(true);
    layout->addWidget(path_label);

    auto* buttons_row = new QHBoxLayout;
    reset_button_ = new QPushButton(QStringLiteral("Reset to Defaults"));
    reset_button_->setObjectName(QStringLiteral("reset_button"));
    // Qt makes push buttons in a dialog auto-default, which lets a focused one take the Enter key.
    // Switched off here and on the test and refresh buttons, Enter is left to the button box.
    reset_button_->setAutoDefault(false);
    buttons_row->addWidget(reset_button_);
    buttons_row->addStretch();
    button_box_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
    button_box_->setObjectName(QStringLiteral("button_box"));
    buttons_row->addWidget(button_box_);
    layout->addLayout(buttons_row);
}

QWidget* SettingsDialog::_build_connection_tab() {
    // Builds the server's address and the station and radio numbers. The fields describe what will
    // be saved or tested; editing them does not touch the running connection.
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("ZORVA Server"));
    auto* form = new QFormLayout(group);

    host_edit_ = new QLineEdit;
    host_edit_->setObjectName(QStringLiteral("host_edit"));
    host_edit_->setPlaceholderText(QStringLiteral("e.g., ") + QLatin1String(ConfigManager::DEFAULT_ZORVA_HOST));
    host_edit_->setText(QLatin1String(ConfigManager::DEFAULT_ZORVA_HOST));
    form->addRow(QStringLiteral("Host:"), host_edit_);

    port_spin_ = new QSpinBox;
    port_spin_->setObjectName(QStringLiteral("port_spin"));
    // The range has to be set before the value: a QSpinBox starts with 0 to 99 and would cut a
    // larger port to 99 without a word.
    set_table_range(port_spin_, "zorva", "port");
    port_spin_->setValue(default_int("zorva", "port"));
    form->addRow(QStringLiteral("Port:"), port_spin_);

    station_spin_ = new QSpinBox;
    station_spin_->setObjectName(QStringLiteral("station_spin"));
    // The bounds 1 and 99 are repeated as literals in _load_settings, for the station and the
    // radio alike, and must be changed in both places.
    station_spin_->setRange(1, 99);
    station_spin_->setValue(1);
    form->addRow(QStringLiteral("Station:"), station_spin_);
    auto* station_help =
        small_note(QStringLiteral("The number of this operating position on the switching server."), "#888");
    station_help->setObjectName(QStringLiteral("station_help"));
    form->addRow(QString(), station_help);

    radio_spin_ = new QSpinBox;
    radio_spin_->setObjectName(QStringLiteral("radio_spin"));
    radio_spin_->setRange(1, 99);
    radio_spin_->setValue(2);
    form->addRow(QStringLiteral("Radio:"), radio_spin_);
    auto* radio_help = small_note(QStringLiteral("The radio of this station whose antennas the keys switch."), "#888");
    radio_help->setObjectName(QStringLiteral("radio_help"));
    form->addRow(QString(), radio_help);

    // Tries the address in the fields, in the background: the dialog stays usable while it waits.
    auto* test_row = new QHBoxLayout;
    test_connection_button_ = new QPushButton(QStringLiteral("Test connection"));
    test_connection_button_->setObjectName(QStringLiteral("test_connection_button"));
    test_connection_button_->setAutoDefault(false);
    test_row->addWidget(test_connection_button_);
    connection_test_label_ = new QLabel;
    connection_test_label_->setObjectName(QStringLiteral("connection_test_label"));
    // The label shows the typed host and the system's error text. As plain text, characters such
    // as "<" in them appear as they are instead of being read as markup.
    connection_test_label_->setTextFormat(Qt::PlainText);
    connection_test_label_->setWordWrap(true);
    test_row->addWidget(connection_test_label_, 1);
    form->addRow(QString(), test_row);

    layout->addWidget(group);
    layout->addStretch();
    return tab;
}

QWidget* SettingsDialog::_build_zorva_tab() {
    // The two boxes are independent of each other. They are stored in the `app` section, not in
    // `zorva`, so _save_settings writes them separately from the server's address.
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("Antenna Behavior"));
    auto* box = new QVBoxLayout(group);
    box->addWidget(small_note(QStringLiteral("What a change of the TX antenna does to the RX antenna."), "#888"));

    preserve_rx_only_check_ = new QCheckBox(QStringLiteral("Preserve RX-only antenna when changing TX"));
    preserve_rx_only_check_->setObjectName(QStringLiteral("preserve_rx_only_check"));
    box->addWidget(preserve_rx_only_check_);
    preserve_split_rx_check_ = new QCheckBox(QStringLiteral("Preserve split RX antenna when changing TX"));
    preserve_split_rx_check_->setObjectName(QStringLiteral("preserve_split_rx_check"));
    box->addWidget(preserve_split_rx_check_);

    layout->addWidget(group);
    layout->addStretch();
    return tab;
}

QWidget* SettingsDialog::_build_deck_tab() {
    // The device and theme combos are left empty here. Their contents depend on the configuration,
    // the attached hardware and the theme folder, so _refresh_deck_list and _refresh_theme_list
    // fill them during loading.
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);

    auto* deck_group = new QGroupBox(QStringLiteral("Stream Deck"));
    auto* deck_form = new QFormLayout(deck_group);

    auto* device_row = new QHBoxLayout;
    deck_combo_ = new QComboBox;
    deck_combo_->setObjectName(QStringLiteral("deck_combo"));
    device_row->addWidget(deck_combo_, 1);
    deck_refresh_button_ = new QPushButton(QStringLiteral("Refresh List"));
    deck_refresh_button_->setObjectName(QStringLiteral("deck_refresh_button"));
    deck_refresh_button_->setAutoDefault(false);
    device_row->addWidget(deck_refresh_button_);
    deck_form->addRow(QStringLiteral("Device:"), device_row);

    virtual_deck_combo_ = new QComboBox;
    virtual_deck_combo_->setObjectName(QStringLiteral("virtual_deck_combo"));
    // The entries stand in the order of MODEL_NAMES, because the selected position is all that
    // links the two: position 2 is the 4x8 text here and "xl" there.
    virtual_deck_combo_->addItems(
        {QStringLiteral("Stream Deck Mini (2\u00D73)"), QStringLiteral("Stream Deck Original MK.2 (3\u00D75)"),
         QStringLiteral("Stream Deck XL (4\u00D78)"), QStringLiteral("Stream Deck + (2\u00D74, strip and dials)")});
    virtual_deck_combo_->setCurrentIndex(ORIGINAL_MODEL_INDEX);
    deck_form->addRow(QStringLiteral("Virtual Deck:"), virtual_deck_combo_);
    deck_form->addRow(QString(), small_note(QStringLiteral("(Used when no physical deck connected)"), "#888"));
    virtual_deck_warning_ = new QLabel;
    virtual_deck_warning_->setObjectName(QStringLiteral("virtual_deck_warning"));
    virtual_deck_warning_->setTextFormat(Qt::PlainText);
    virtual_deck_warning_->setWordWrap(true);
    virtual_deck_warning_->setStyleSheet(QStringLiteral("color: #b26a00; font-weight: bold;"));
    virtual_deck_warning_->hide();
    deck_form->addRow(QString(), virtual_deck_warning_);

    auto* brightness_row = new QHBoxLayout;
    brightness_slider_ = new QSlider(Qt::Horizontal);
    brightness_slider_->setObjectName(QStringLiteral("brightness_slider"));
    const auto [lowest_brightness, highest_brightness] = ConfigManager::allowed_range("deck", "brightness");
    brightness_slider_->setRange(static_cast<int>(lowest_brightness), static_cast<int>(highest_brightness));
    brightness_slider_->setValue(default_int("deck", "brightness"));
    brightness_row->addWidget(brightness_slider_, 1);
    // In "%1%" the first two characters are replaced and the last percent sign stays, so 80 is
    // shown as "80%".
    brightness_label_ = new QLabel(QStringLiteral("%1%").arg(default_int("deck", "brightness")));
    brightness_label_->setObjectName(QStringLiteral("brightness_label"));
    brightness_row->addWidget(brightness_label_);
    deck_form->addRow(QStringLiteral("Brightness:"), brightness_row);

    // Off, or dimmed after a number of minutes without a press.
    auto* dim_row = new QHBoxLayout;
    dim_check_ = new QCheckBox(QStringLiteral("Dim the deck after"));
    dim_check_->setObjectName(QStringLiteral("dim_check"));
    dim_check_->setToolTip(QStringLiteral("A dimmed deck keeps showing the station at a low brightness; the first "
                                          "press on it only wakes it and switches nothing."));
    dim_row->addWidget(dim_check_);
    const auto [dim_low, dim_high] = dim_after_range();
    dim_minutes_spin_ = new QSpinBox;
    dim_minutes_spin_->setObjectName(QStringLiteral("dim_minutes_spin"));
    // The spin box starts at 1 because 0 is the stored form of "off" and belongs to the check box.
    // dim_after_range returns an upper bound of at least 1, which keeps this range from turning
    // upside down.
    dim_minutes_spin_->setRange(std::max(1, dim_low), dim_high);
    dim_minutes_spin_->setValue(std::clamp(DIM_AFTER_SUGGESTED_MINUTES, dim_minutes_spin_->minimum(), dim_high));
    dim_minutes_spin_->setAccessibleName(QStringLiteral("Minutes without a press before the deck dims"));
    // Matches the unticked check box. The toggled signal that links the two fires on a change, so
    // the starting state has to be set by hand.
    dim_minutes_spin_->setEnabled(false);
    dim_row->addWidget(dim_minutes_spin_);
    auto* dim_unit = new QLabel(QStringLiteral("minutes without a press"));
    dim_unit->setBuddy(dim_minutes_spin_);
    dim_row->addWidget(dim_unit);
    dim_row->addStretch();
    deck_form->addRow(QStringLiteral("Sleep:"), dim_row);
    layout->addWidget(deck_group);

    auto* theme_group = new QGroupBox(QStringLiteral("Theme"));
    auto* theme_form = new QFormLayout(theme_group);
    auto* theme_row = new QHBoxLayout;
    theme_combo_ = new QComboBox;
    theme_combo_->setObjectName(QStringLiteral("theme_combo"));
    theme_row->addWidget(theme_combo_, 1);
    theme_refresh_button_ = new QPushButton(QStringLiteral("Refresh List"));
    theme_refresh_button_->setObjectName(QStringLiteral("theme_refresh_button"));
    theme_refresh_button_->setAutoDefault(false);
    theme_row->addWidget(theme_refresh_button_);
    theme_form->addRow(QStringLiteral("Theme:"), theme_row);
    layout->addWidget(theme_group);

    layout->addStretch();
    return tab;
}

QWidget* SettingsDialog::_build_advanced_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);

    auto* timing_group = new QGroupBox(QStringLiteral("Button Timing"));
    auto* timing_form = new QFormLayout(timing_group);
    long_press_spin_ = new QSpinBox;
    long_press_spin_->setObjectName(QStringLiteral("long_press_spin"));
    // The lower bound comes from the settings table, the upper one from the constants above. A
    // longer stored time is shown, and after a save stored, as the dialog's longest: 8000 ms for a
    // long press becomes 5000.
    long_press_spin_->setRange(lowest_allowed("timing", "long_press_ms"), LONGEST_LONG_PRESS_MS);
    // The step applies to the arrows and the mouse wheel; a value between two steps can still be
    // typed.
    long_press_spin_->setSingleStep(50);
    long_press_spin_->setSuffix(QStringLiteral(" ms"));
    long_press_spin_->setValue(default_int("timing", "long_press_ms"));
    timing_form->addRow(QStringLiteral("Long Press:"), long_press_spin_);
    double_click_spin_ = new QSpinBox;
    double_click_spin_->setObjectName(QStringLiteral("double_click_spin"));
    double_click_spin_->setRange(lowest_allowed("timing", "double_click_ms"), LONGEST_DOUBLE_CLICK_MS);
    double_click_spin_->setSingleStep(50);
    double_click_spin_->setSuffix(QStringLiteral(" ms"));
    double_click_spin_->setValue(default_int("timing", "double_click_ms"));
    timing_form->addRow(QStringLiteral("Double Click:"), double_click_spin_);
    layout->addWidget(timing_group);

    auto* logging_group = new QGroupBox(QStringLiteral("Logging"));
    auto* logging_form = new QFormLayout(logging_group);
    log_level_combo_ = new QComboBox;
    log_level_combo_->setObjectName(QStringLiteral("log_level_combo"));
    for (const char* level : LOG_LEVELS)
        log_level_combo_->addItem(QLatin1String(level));
    logging_form->addRow(QStringLiteral("Level:"), log_level_combo_);
    console_check_ = new QCheckBox(QStringLiteral("Console output"));
    console_check_->setObjectName(QStringLiteral("console_check"));
    console_check_->setChecked(true);
    logging_form->addRow(QString(), console_check_);
    file_check_ = new QCheckBox(QStringLiteral("File output"));
    file_check_->setObjectName(QStringLiteral("file_check"));
    file_check_->setChecked(true);
    logging_form->addRow(QString(), file_check_);
    max_log_size_combo_ = new QComboBox;
    max_log_size_combo_->setObjectName(QStringLiteral("max_log_size_combo"));
    for (int size : LOG_SIZES_MB)
        max_log_size_combo_->addItem(QStringLiteral("%1 MB").arg(size));
    max_log_size_combo_->setCurrentIndex(DEFAULT_LOG_SIZE_INDEX);
    logging_form->addRow(QStringLiteral("Max File Size:"), max_log_size_combo_);
    layout->addWidget(logging_group);

    auto* window_group = new QGroupBox(QStringLiteral("Window"));
    auto* window_box = new QVBoxLayout(window_group);
    close_to_tray_check_ = new QCheckBox(QStringLiteral("Close to tray"));
    close_to_tray_check_->setObjectName(QStringLiteral("close_to_tray_check"));
    close_to_tray_check_->setToolTip(
        QStringLiteral("Closing the window keeps the program running in the system tray (where the desktop has one)"));
    window_box->addWidget(close_to_tray_check_);
    layout->addWidget(window_group);

    layout->addStretch();
    return tab;
}

void SettingsDialog::_connect_signals() {
    connect(button_box_, &QDialogButtonBox::accepted, this, &SettingsDialog::_on_ok);
    // Goes to the dialog's own reject(), which also undoes a pending reset. QDialog calls the same
    // virtual method for the Escape key, so that way out restores the settings too.
    connect(button_box_, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    // The button box emits neither accepted nor rejected for its Apply button, so the button is
    // connected directly.
    connect(button_box_->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &SettingsDialog::_on_apply);
    connect(reset_button_, &QPushButton::clicked, this, &SettingsDialog::_reset_to_defaults);
    connect(deck_refresh_button_, &QPushButton::clicked, this, &SettingsDialog::_on_deck_refresh_clicked);
    connect(theme_refresh_button_, &QPushButton::clicked, this, &SettingsDialog::_on_theme_refresh_clicked);
    connect(brightness_slider_, &QSlider::valueChanged, this, &SettingsDialog::_on_brightness_changed);
    connect(dim_check_, &QCheckBox::toggled, dim_minutes_spin_, &QSpinBox::setEnabled);
    connect(virtual_deck_combo_, &QComboBox::currentIndexChanged, this, &SettingsDialog::_update_virtual_deck_warning);
    connect(test_connection_button_, &QPushButton::clicked, this, &SettingsDialog::test_connection);
}

// ---- loading ---------------------------------------------------------------------------------------------------

void SettingsDialog::_load_settings() {
    // All fields share one try block: the first value of a wrong type ends the loading, and the
    // fields after it keep what they held. The order of the statements therefore decides what is
    // still filled in. Runs at construction and again after a reset, the second time with the
    // signals connected.
    try {
        host_edit_->setText(
            string_value(config_manager.get("zorva", "host", ConfigManager::DEFAULT_ZORVA_HOST), "zorva.host"));
        port_spin_->setValue(clamped_int(config_manager.get("zorva", "port", default_int("zorva", "port")),
                                         port_spin_->minimum(), port_spin_->maximum(), "zorva.port"));
        station_spin_->setValue(clamped_int(config_manager.get("zorva", "station", 1), 1, 99, "zorva.station"));
        radio_spin_->setValue(clamped_int(config_manager.get("zorva", "radio", 2), 1, 99, "zorva.radio"));

        const int brightness =
            clamped_int(config_manager.get("deck", "brightness", default_int("deck", "brightness")),
                        brightness_slider_->minimum(), brightness_slider_->maximum(), "deck.brightness");
        brightness_slider_->setValue(brightness);
        // Set directly as well, because the slider's signal is not connected yet at construction,
        // and a slider set to the value it already has emits nothing.
        brightness_label_->setText(QStringLiteral("%1%").arg(brightness));

        // A value that is no number counts as the default; one out of range is shown at the nearest bound.
        const auto [dim_low, dim_high] = dim_after_range();
        const json& dim_default = ConfigManager::default_value("deck", "dim_after_minutes");
        const int dim_fallback = dim_default.is_number_integer() ? dim_default.get<int>() : 0;
        const json dim = config_manager.get("deck", "dim_after_minutes", dim_fallback);
        // The lower bound is pulled down to 0 so that a stored 0 stays "off" even when the table's
        // minimum is higher. A stored -5 also becomes 0 and reads as off, while 12.7 becomes 12
        // minutes.
        const int minutes =
            dim.is_number() ? clamped_int(dim, std::min(0, dim_low), dim_high, "deck.dim_after_minutes") : dim_fallback;
        dim_check_->setChecked(minutes > 0);
        // With dimming off, the spin box keeps its number, so ticking the box offers a usable time
        // instead of the minimum.
        if (minutes > 0)
            dim_minutes_spin_->setValue(minutes);
        dim_minutes_spin_->setEnabled(minutes > 0);

        const json model = config_manager.get("deck", "virtual_deck_model", "original");
        // Stays at the original model unless the stored text equals one of the names exactly; a
        // value that is no string is passed over without an exception.
        int model_index = ORIGINAL_MODEL_INDEX;
        for (int i = 0; i < MODEL_COUNT; ++i)
            if (model.is_string() && model.get<std::string>() == MODEL_NAMES[i])
                model_index = i;
        virtual_deck_combo_->setCurrentIndex(model_index);

        _refresh_deck_list();
        _refresh_theme_list();

        long_press_spin_->setValue(
            clamped_int(config_manager.get("timing", "long_press_ms", default_int("timing", "long_press_ms")),
                        long_press_spin_->minimum(), long_press_spin_->maximum(), "timing.long_press_ms"));
        double_click_spin_->setValue(
            clamped_int(config_manager.get("timing", "double_click_ms", default_int("timing", "double_click_ms")),
                        double_click_spin_->minimum(), double_click_spin_->maximum(), "timing.double_click_ms"));

        // A level that is not exactly one of the entries leaves the selection as it was.
        const json level = config_manager.get("logging", "level", "INFO");
        if (level.is_string()) {
            const int index = log_level_combo_->findText(QString::fromStdString(level.get<std::string>()),
                                                         Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (index >= 0)
                log_level_combo_->setCurrentIndex(index);
        }
        console_check_->setChecked(bool_value(config_manager.get("logging", "console", true), "logging.console"));
        file_check_->setChecked(bool_value(config_manager.get("logging", "file", true), "logging.file"));
        const json size = config_manager.get("logging", "max_log_size_mb", 5);
        int size_index = DEFAULT_LOG_SIZE_INDEX;
        // Sizes outside the list have no entry of their own: a stored 7 shows as 5 MB, and the
        // next save stores 5.
        for (int i = 0; i < 5; ++i)
            if (size.is_number_integer() && size.get<std::int64_t>() == LOG_SIZES_MB[i])
                size_index = i;
        max_log_size_combo_->setCurrentIndex(size_index);

        preserve_rx_only_check_->setChecked(
            bool_value(config_manager.get("app", "preserve_rx_only", false), "app.preserve_rx_only"));
        preserve_split_rx_check_->setChecked(
            bool_value(config_manager.get("app", "preserve_split_rx", false), "app.preserve_split_rx"));
        close_to_tray_check_->setChecked(
            bool_value(config_manager.get("app", "close_to_tray", false), "app.close_to_tray"));
        log()->debug("Settings loaded from config");
    } catch (const std::exception& e) {
        // The error is logged and not passed on, so the dialog still opens and the user can
        // correct the values in it.
        log()->error("Error loading settings: {}", e.what());
    }
}

void SettingsDialog::_refresh_deck_list() {
    log()->info("Refreshing deck list");
    // Without a controller the decks are enumerated right here, and the call returns with the
    // finished list. With one, the list is filled twice: now from the known decks and again when
    // the answer arrives.
    if (!app_controller) {
        _show_deck_list(enumerate_decks_(), true);
        log()->info("Deck list refreshed");
        return;
    }
    // The controller lists the decks in the background: the known decks are shown until its answer comes, and an
    // answer to an older request (or for a dialog that has gone) is dropped.
    const std::uint64_t request = ++deck_list_request_;
    // Comes before the request, so that deck_list_waiting_ and waiting_choice_ are set by the time
    // an answer is handled. The pointer made next turns null when the dialog is destroyed, which
    // the callback tests before it touches anything. The callback changes widgets and so has to
    // run on the GUI thread.
    _show_deck_list({}, false);
    QPointer<SettingsDialog> self(this);
    app_controller->refresh_deck_list([self, request](std::vector<DeckInfo> decks) {
        if (!self || request != self->deck_list_request_)
            return;
        // A later answer no longer runs inside the try blocks of _load_settings or
        // _on_deck_refresh_clicked, so it needs one of its own to keep an exception out of the
        // caller.
        try {
            self->_show_deck_list(decks, true);
            log()->info("Deck list refreshed");
        } catch (const std::exception& e) {
            log()->error("Error refreshing deck list: {}", e.what());
        }
    });
}

void SettingsDialog::_show_deck_list(const std::vector<DeckInfo>& connected, bool answered) {
    // A choice the user made while the list was being looked for stays chosen.
    const bool user_chose = answered && deck_list_waiting_ && deck_combo_->currentData() != waiting_choice_;
    // Read before clear(), which empties the combo and its data. Suppose the waiting list opened
    // on "Auto" and the user picked deck B: the data differs from waiting_choice_, so B is
    // selected again in the final list. If the user touched nothing, the stored serial is looked
    // up afresh and may be found now that all decks are listed.
    const QVariant user_choice = deck_combo_->currentData();
    deck_combo_->clear();
    // The entry for "Auto" has an invalid QVariant as its data; _save_settings turns that into a
    // JSON null, the stored form of "no particular deck".
    deck_combo_->addItem(QStringLiteral("Auto (first available)"), QVariant());

    const json selected = config_manager.get("deck", "selected_serial", nullptr);
    // Null or any value that is no text becomes an empty string, which from here on means that no
    // deck is selected.
    const std::string selected_serial = selected.is_string() ? selected.get<std::string>() : std::string();

    struct Entry {
        std::string serial;
        std::string type;
        int rows;
        int columns;
        bool connected;
    };
    // Known decks come first, in stored order, and count as not connected until the enumeration
    // names them. Attached decks that are not stored yet follow behind.
    std::vector<Entry> entries;
    for (const json& record : known_deck_records(config_manager.get("deck", "known_decks", json::array())))
        entries.push_back({record["serial"].get<std::string>(), record["type"].get<std::string>(),
                           record["rows"].get<int>(), record["columns"].get<int>(), false});

    for (const DeckInfo& deck : connected) {
        auto known =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.serial == deck.serial; });
        if (known != entries.end())
            known->connected = true;
        else
            entries.push_back({deck.serial, deck.type, deck.rows, deck.columns, true});
    }

    for (const Entry& e : entries) {
        // The star marks the serial in the configuration, not the combo's present choice. A stored
        // deck that is unplugged reads, for example, "* AB12 - Mini (2x3) (not detected)". While
        // the answer is pending the state is still unknown, so each deck says that it is being
        // looked for.
        const std::string star = (!selected_serial.empty() && e.serial == selected_serial) ? "* " : "  ";
        const char* status = !answered ? " (looking for decks...)" : e.connected ? "" : " (not detected)";
        const std::string text = fmt::format("{}{} - {} ({}x{}){}", star, e.serial, e.type, e.rows, e.columns, status);
        deck_combo_->addItem(QString::fromStdString(text), QString::fromStdString(e.serial));
    }

    int index = 0;
    if (user_chose) {
        // findData returns -1 when the chosen deck is no longer listed, and the maximum with 0
        // then falls back to "Auto".
        index = std::max(0, deck_combo_->findData(user_choice));
    } else if (!selected_serial.empty()) {
        const int found = deck_combo_->findData(QString::fromStdString(selected_serial));
        if (found >= 0)
            index = found;
    }
    deck_combo_->setCurrentIndex(index);
    // Remembers what was selected by the program itself. The answer that ends the waiting compares
    // the combo with this to tell whether the user has changed it in between.
    deck_list_waiting_ = !answered;
    waiting_choice_ = deck_combo_->currentData();
}

void SettingsDialog::_refresh_theme_list() {
    log()->info("Refreshing theme list");
    theme_combo_->clear();

    const fs::path theme_dir = config_manager.config_dir / "themes";
    std::error_code ec;
    // The error-code form does not throw, so a missing or unreadable folder leads to the single
    // "default" entry. The combo must not stay empty, since _save_settings stores the data of its
    // current entry as the theme.
    if (!fs::is_directory(theme_dir, ec)) {
        log()->warn("Themes directory not found: {}", theme_dir.string());
        theme_combo_->addItem(theme_display_name("default"), QStringLiteral("default"));
        theme_combo_->setCurrentIndex(0);
        return;
    }

    std::vector<fs::path> files;
    // Errors end the loop instead of throwing: if the folder cannot be read further, the themes
    // found up to then are used. Each file's own check has a separate error code, so one bad entry
    // does not stop the walk.
    for (fs::directory_iterator it(theme_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code file_ec;
        if (path.extension() == ".json" && path.stem() != "" && fs::is_regular_file(path, file_ec))
            files.push_back(path);
    }
    // A directory iterator gives no particular order. Sorting goes by file name and not by the
    // name shown, and it also decides which theme stands first as the fallback below.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        log()->warn("No theme files found");
        theme_combo_->addItem(theme_display_name("default"), QStringLiteral("default"));
        theme_combo_->setCurrentIndex(0);
        return;
    }

    const json configured = config_manager.get("app", "theme_name", "default");
    const QString theme_name =
        QString::fromStdString(configured.is_string() ? configured.get<std::string>() : std::string("default"));
    for (const fs::path& file : files) {
        const std::string stem = file.stem().string();
        theme_combo_->addItem(theme_display_name(stem), QString::fromStdString(stem));
    }
    // Looks for the stem stored as data, not for the displayed name. With the files "clear" and
    // "dark" and a configured "sunset", nothing is found and the first entry, "clear", is
    // selected.
    const int index = theme_combo_->findData(theme_name, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    theme_combo_->setCurrentIndex(index >= 0 ? index : 0);
    log()->info("Found {} theme file(s)", files.size());
}

// ---- saving ----------------------------------------------------------------------------------------------------

json SettingsDialog::_collect_known_decks() const {
    // Starts from the stored list and appends attached decks whose serial is not in it, so the
    // newest stand at the end. The enumeration runs on the calling thread at every save, with or
    // without a controller.
    std::vector<json> records = known_deck_records(config_manager.get("deck", "known_decks", json::array()));
    for (const DeckInfo& deck : enumerate_decks_()) {
        const bool known = std::any_of(records.begin(), records.end(),
                                       [&](const json& r) { return r["serial"].get<std::string>() == deck.serial; });
        if (!known)
            records.push_back(deck_record(deck));
    }
    json list = json::array();
    // Cuts from the front, where the decks stored longest ago stand: two records too many make
    // `first` 2 and drop those two. The size is compared before subtracting because the unsigned
    // difference would wrap around for a short list.
    const std::size_t first = records.size() > MAX_KNOWN_DECKS ? records.size() - MAX_KNOWN_DECKS : 0;
    for (std::size_t i = first; i < records.size(); ++i)
        list.push_back(records[i]);
    return list;
}

bool SettingsDialog::_save_settings() {
    // Fills the configuration section by section in memory and then writes the file once. On
    // failure it returns false with the references and before_reset_ untouched, so the user can
    // try again or, after a reset, cancel back to the old settings.
    try {
        json zorva = json::object();
        zorva["host"] = host_edit_->text().trimmed().toStdString();
        zorva["port"] = port_spin_->value();
        zorva["station"] = station_spin_->value();
        zorva["radio"] = radio_spin_->value();
        config_manager.set_section("zorva", zorva);

        const QVariant serial = deck_combo_->currentData();
        // The section in the defaults table's order. The deck settings that are no field of the dialog (the
        // lock, which View > Lock the deck sets) stay as they are, also through a "Reset to Defaults"; keys
        // outside the table go.
        const json& deck_defaults = ConfigManager::DEFAULT_CONFIG.at("deck");
        // After a reset the configuration already holds the defaults, so the settings without a
        // field have to come from the snapshot; otherwise the current section has them.
        const json kept =
            before_reset_ ? before_reset_->value("deck", json::object()) : config_manager.get_section("deck");
        json deck = json::object();
        // Looking up a key with a fallback throws on JSON that is no object, hence the test. A key
        // missing from the old section takes the table's default.
        for (const auto& [key, value] : deck_defaults.items())
            deck[key] = kept.is_object() ? kept.value(key, value) : value;
        deck["brightness"] = brightness_slider_->value();
        // An unticked box is stored as 0. A ticked one cannot be, as the spin box starts at 1.
        deck["dim_after_minutes"] = dim_check_->isChecked() ? dim_minutes_spin_->value() : 0;
        deck["selected_serial"] = serial.isNull() ? json(nullptr) : json(serial.toString().toStdString());
        const int model_index = virtual_deck_combo_->currentIndex();
        // An index outside the table, such as the -1 of an empty selection, is stored as
        // "original", entry 1.
        deck["virtual_deck_model"] = MODEL_NAMES[model_index >= 0 && model_index < MODEL_COUNT ? model_index : 1];
        deck["known_decks"] = _collect_known_decks();
        // Covers a defaults table without a `locked` key: the loop above copies only the table's
        // keys, and the lock would be lost by saving the dialog.
        if (!deck.contains("locked") && kept.is_object() && kept.contains("locked"))
            deck["locked"] = kept["locked"];
        config_manager.set_section("deck", deck);

        // These keys are set one at a time because `app` also holds settings without a field here,
        // such as first_launch.
        config_manager.set("app", "theme_name", theme_combo_->currentData().toString().toStdString());
        config_manager.set("app", "preserve_rx_only", preserve_rx_only_check_->isChecked());
        config_manager.set("app", "preserve_split_rx", preserve_split_rx_check_->isChecked());
        config_manager.set("app", "close_to_tray", close_to_tray_check_->isChecked());

        json timing = json::object();
        timing["long_press_ms"] = long_press_spin_->value();
        timing["double_click_ms"] = double_click_spin_->value();
        config_manager.set_section("timing", timing);

        // Taken before the section is replaced, as it is needed after the save to see whether the
        // logging settings differ.
        const json logging_before = config_manager.get_section("logging");
        json logging_section = json::object();
        logging_section["level"] = log_level_combo_->currentText().toStdString();
        logging_section["console"] = console_check_->isChecked();
        logging_section["file"] = file_check_->isChecked();
        const int size_index = max_log_size_combo_->currentIndex();
        logging_section["max_log_size_mb"] = LOG_SIZES_MB[size_index >= 0 && size_index < 5 ? size_index : 1];
        config_manager.set_section("logging", logging_section);

        // Settings saved from the running program (one tried with the simulator from the welcome) are the set-up
        // the welcome asks for; only "Reset to Defaults" brings the welcome back.
        if (app_controller && !before_reset_ && config_manager.is_first_launch())
            config_manager.set("app", "first_launch", false);
        // Everything before this has changed the configuration in memory; the steps after it, from
        // the logging to the references, wait until the save has succeeded.
        if (!config_manager.save()) {
            log()->error("Failed to save settings");
            return false;
        }
        log()->info("Settings saved successfully");
        // The log outputs follow at once: level, console, file and its size.
        if (logging_section != logging_before) {
            log()->info("Applying the new logging settings");
            setup_logging(config_manager);
        }
        // From here on the reset is final: a later Cancel finds no snapshot and leaves the saved
        // settings alone.
        before_reset_.reset();
        // The older generation takes the state before this save and the newer one what was just
        // stored. Changing the theme from "dark" to "forest" leaves "dark" in previous_reference_,
        // so theme_selection_changed() reports true. A second Apply without edits moves "forest"
        // there and the answer becomes false.
        previous_reference_ = reference_;
        reference_ = _read_references();
        return true;
    } catch (const std::exception& e) {
        log()->error("Error saving settings: {}", e.what());
        return false;
    }
}

// ---- change checks ---------------------------------------------------------------------------------------------

bool SettingsDialog::theme_selection_changed() const {
    // Compares the configuration with the state before the latest save, so it is meant to be asked
    // after a successful save and before the next one, which moves the references on.
    return config_manager.get("app", "theme_name", "default") != previous_reference_.theme_name;
}

bool SettingsDialog::deck_selection_changed() const {
    // A null stands for "Auto", so going from "Auto" to a certain deck, or back, counts as a
    // change as well.
    return config_manager.get("deck", "selected_serial", nullptr) != previous_reference_.selected_serial;
}

bool SettingsDialog::virtual_deck_changed() const {
    const json model = config_manager.get("deck", "virtual_deck_model", "original");
    const GridSize new_size = config_manager.get_virtual_deck_size();
    // The old model's size is the fallback. When the controller reports the size of the grid in
    // use, that one is compared instead, so the result can be true although the model's name is
    // the same: a configured 3x5 against a reported 4x8 is a change.
    GridSize current_size = model_size(previous_reference_.virtual_deck_model);
    if (app_controller) {
        if (auto state_size = app_controller->state_grid_size())
            current_size = *state_size;
    }
    const bool changed = model != previous_reference_.virtual_deck_model || new_size != current_size;
    if (changed)
        log()->debug("Virtual deck changed: model {} -> {}, size {} -> {}",
                     ConfigManager::value_text(previous_reference_.virtual_deck_model),
                     ConfigManager::value_text(model), size_text(current_size), size_text(new_size));
    return changed;
}

json SettingsDialog::get_config() const { return config_manager.snapshot(); }

// ---- buttons ---------------------------------------------------------------------------------------------------

namespace {

// A save that failed keeps the dialog open, with the reason in a box over it; the box does not block, so the
// user can correct the values and press OK or Apply again.
void tell_save_failed(QWidget* dialog, const ConfigManager& config_manager) {
    std::string reason = config_manager.last_save_error();
    // The user is pointed to the log when there is no stored reason, for instance after an
    // exception in _save_settings came before the file was written.
    if (reason.empty())
        reason = "see the log for details";
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings not saved"),
                        QStringLiteral("The settings could not be saved:\n%1").arg(QString::fromStdString(reason)),
                        QMessageBox::Ok, dialog);
    box->setObjectName(QStringLiteral("save_error_box"));
    // The reason may contain paths or other text with markup characters; plain text shows them as
    // they are.
    box->setTextFormat(Qt::PlainText);
    // No member keeps the box, so it deletes itself when closed; until then the dialog is its
    // parent and owns it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace

void SettingsDialog::_on_ok() {
    // The dialog closes after a successful save and not otherwise, so an accepted result tells the
    // owner that the new settings are in the configuration.
    if (_save_settings())
        accept();
    else
        tell_save_failed(this, config_manager);
}

void SettingsDialog::_on_apply() {
    // The dialog stays open here, so the signal is what tells the owner to act. Its handler can
    // use the change checks, since the references have just been moved on.
    if (_save_settings())
        emit settingsApplied();
    else
        tell_save_failed(this, config_manager);
}

void SettingsDialog::_reset_to_defaults() {
    log()->info("Resetting to default values");
    // The snapshot is taken on the first press only. A second press would otherwise record the
    // defaults as the old settings, and Cancel could no longer bring back the real ones.
    if (!before_reset_)
        before_reset_ = config_manager.snapshot();
    config_manager.reset_to_defaults();
    // Fills the fields from the defaults now in memory. This method does not call save() itself;
    // that is left to OK or Apply.
    _load_settings();
}

void SettingsDialog::reject() {
    if (before_reset_) {
        // The reset tree holds only the default sections, so writing every section back in its old order
        // rebuilds the old tree exactly (extra sections such as "window" follow the defaults, as before).
        for (const auto& [section, values] : before_reset_->items())
            config_manager.set_section(section, values);
        // Restoring comes before QDialog::reject(), which hides the dialog and ends a modal run,
        // so the caller already finds the old settings.
        before_reset_.reset();
        log()->info("Reset cancelled, previous settings restored");
    }
    QDialog::reject();
}

void SettingsDialog::_on_deck_refresh_clicked() {
    // Runs as a slot, and an exception must not escape from there into Qt's event handling, so it
    // ends in the log.
    try {
        _refresh_deck_list();
    } catch (const std::exception& e) {
        log()->error("Error refreshing deck list: {}", e.what());
    }
}

void SettingsDialog::_on_theme_refresh_clicked() {
    try {
        _refresh_theme_list();
    } catch (const std::exception& e) {
        log()->error("Error refreshing theme list: {}", e.what());
    }
}

void SettingsDialog::_update_virtual_deck_warning() {
    // The items come from the controller; without one there is nothing to compare with the deck,
    // and the line stays hidden.
    if (!app_controller) {
        virtual_deck_warning_->hide();
        return;
    }
    const int index = virtual_deck_combo_->currentIndex();
    // Uses the model chosen in the combo, saved or not, so the warning follows the selection at
    // once. Positions count from 0: on a deck of 2 rows and 4 columns an item in row 2 has no key,
    // while one in row 1, column 3 has the last one. Negative positions count as having none.
    const auto [rows, columns] =
        model_size(json(MODEL_NAMES[index >= 0 && index < MODEL_COUNT ? index : ORIGINAL_MODEL_INDEX]));
    QStringList hidden;
    for (const ItemPosition& item : app_controller->item_positions())
        if (item.row < 0 || item.column < 0 || item.row >= rows || item.column >= columns)
            hidden << QString::fromStdString(item.name);
    if (hidden.isEmpty()) {
        virtual_deck_warning_->hide();
        return;
    }
    constexpr int SHOWN_NAMES = 6;
    // Names at most six items, followed by dots when there are more; the count in the text still
    // covers all of them, so eight hidden items give six names and the number 8.
    QString names = QStringList(hidden.mid(0, SHOWN_NAMES)).join(QStringLiteral(", "));
    if (hidden.size() > SHOWN_NAMES)
        names += QStringLiteral(", ...");
    // The names are filled in last on purpose: each arg() call searches the whole text, so an item
    // name containing "%1" would be replaced by a later argument.
    virtual_deck_warning_->setText(QStringLiteral("\u26A0 On this %1x%2 deck %3 item(s) of the switch have no key: %4")
                                       .arg(rows)
                                       .arg(columns)
                                       .arg(hidden.size())
                                       .arg(names));
    virtual_deck_warning_->show();
}

// ---- connection test -------------------------------------------------------------------------------------------

namespace {

QString connection_test_text(const std::string& host, int port, bool reached, ConnectFailure failure,
                             const std::string& error) {
    const QString where = QStringLiteral("%1:%2").arg(QString::fromStdString(host)).arg(port);
    if (reached)
        return QStringLiteral("\u2713 %1 answered: a server is listening there.").arg(where);
    switch (failure) {
    case ConnectFailure::Refused:
        return QStringLiteral("\u2717 %1 refused the connection: nothing listens on that port. Is the server "
                              "running, and is the port right?")
            .arg(where);
    // The limit shown is worked out from the timeout constant with an integer division by 1000, so
    // a part of a second is dropped from the text.
    case ConnectFailure::NoAnswer:
        return QStringLiteral("\u2717 No answer from %1 within %2 s. Is the address right and the server on?")
            .arg(where)
            .arg(SettingsDialog::CONNECTION_TEST_TIMEOUT.count() / 1000);
    // Names the host without the port, because the lookup fails before a port plays any part.
    case ConnectFailure::HostNotFound:
        return QStringLiteral("\u2717 Host name not found: %1").arg(QString::fromStdString(host));
    case ConnectFailure::Unreachable:
        return QStringLiteral("\u2717 %1 cannot be reached from here (no route to it).").arg(where);
    default:
        // The two-argument form replaces both markers in one pass, so a "%2" inside the host is
        // not mistaken for the place of the error text.
        return QStringLiteral("\u2717 Could not connect to %1: %2").arg(where, QString::fromStdString(error));
    }
}

} // namespace

void SettingsDialog::test_connection() {
    // Takes the address from the fields as they stand, trimmed in the same way as on saving, so an
    // address can be tried before it is stored.
    const std::string host = host_edit_->text().trimmed().toStdString();
    const int port = port_spin_->value();
    if (host.empty()) {
        connection_test_label_->setText(QStringLiteral("Enter the server's address first."));
        return;
    }
    // Needed even when the earlier test has finished: its thread stays joinable until joined, and
    // assigning a new one to test_thread_ before that would end the program.
    _stop_connection_test();
    // An answer of the earlier test may still wait in the event queue although its thread has been
    // joined. The raised number makes _show_connection_test drop it.
    const int serial = ++test_serial_;
    test_running_ = true;
    test_connection_button_->setEnabled(false);
    connection_test_label_->setText(QStringLiteral("Trying %1:%2 ...").arg(QString::fromStdString(host)).arg(port));
    log()->info("Testing the connection to {}:{}", host, port);
    // The token is shared with the thread, which holds its own copy of the pointer, so it lives on
    // when test_cancel_ is reset. Host and port are copied as well, because the thread must not
    // read the widgets.
    auto cancel = std::make_shared<CancelToken>();
    test_cancel_ = cancel;
    // Runs on the test thread; the answer goes back to the GUI thread as a queued call, dropped if the dialog is
    // gone by then (the destructor joins this thread first, so `this` is valid while it runs).
    test_thread_ = std::thread([this, host, port, serial, cancel] {
        platform::name_this_thread("connection-test");
        TcpSocket socket;
        std::string error;
        const bool reached = socket.connect(host, port, CONNECTION_TEST_TIMEOUT, *cancel, error);
        const ConnectFailure failure = socket.last_failure();
        socket.close();
        // A cancelled test reports nothing; _stop_connection_test has taken over resetting the
        // button.
        if (failure == ConnectFailure::Cancelled)
            return;
        const QString text = connection_test_text(host, port, reached, failure, error);
        // Naming the dialog as the context makes the call run on its thread, where the widgets may
        // be changed, and lets Qt discard it if the dialog is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, serial, text, reached] { _show_connection_test(serial, text, reached); },
            Qt::QueuedConnection);
    });
}

void SettingsDialog::_show_connection_test(int serial, const QString& text, bool reached) {
    if (serial != test_serial_)
        return; // an earlier test, overtaken
    // Clears the running state but does not join the thread; that is left to the next test or the
    // destructor, through _stop_connection_test.
    test_running_ = false;
    test_connection_button_->setEnabled(true);
    connection_test_label_->setText(text);
    connection_test_label_->setStyleSheet(reached ? QStringLiteral("color: #2e7d32;")
                                                  : QStringLiteral("color: #c62828;"));
    log()->info("Connection test: {}", text.toStdString());
}

void SettingsDialog::_stop_connection_test() {
    // Cancelling has to come before joining, or the GUI thread could be held up until the
    // connection attempt ran into its timeout.
    if (test_cancel_)
        test_cancel_->cancel();
    // Cancelled, the attempt returns at once, also in the middle of a name lookup.
    if (test_thread_.joinable())
        test_thread_.join();
    test_cancel_.reset();
    // A cancelled test sends no result, so the button would stay disabled without this. The button
    // still exists when the destructor calls this, as child widgets are deleted later, by the base
    // class.
    if (test_running_) {
        test_running_ = false;
        test_connection_button_->setEnabled(true);
    }
}

std::pair<int, int> SettingsDialog::dim_after_range() {
    const auto [low, high] = ConfigManager::allowed_range("deck", "dim_after_minutes");
    // A setting without a rule of its own is given the whole int range.
    if (low <= std::numeric_limits<int>::min() && high >= std::numeric_limits<int>::max())
        return {0, DIM_AFTER_MAX_MINUTES};
    // Narrows the table's bounds to what the dialog can use, in 64 bits before the cast. A range
    // of -10 to 0 becomes 0 to 1: minutes are not negative, and the upper bound stays at 1 or more
    // for the spin box that starts there.
    return {static_cast<int>(std::clamp<std::int64_t>(low, 0, std::numeric_limits<int>::max())),
            static_cast<int>(std::clamp<std::int64_t>(high, 1, std::numeric_limits<int>::max()))};
}

void SettingsDialog::_on_brightness_changed(int value) { brightness_label_->setText(QStringLiteral("%1%").arg(value)); }

} // namespace keyvane
