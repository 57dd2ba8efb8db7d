/*
 * Drives the settings dialog through its own widgets, found by object name, and checks both what
 * the fields show and what ends up in config.json. A typical test calls load() to read a
 * configuration from a temporary directory and open() to build the dialog on it, then edits
 * fields, clicks a button and reads the file back with saved(). load() has to come before open(),
 * because the dialog is built on the manager that load() creates. Decks come from the fixture's
 * `attached` list or from a fake controller, so no hardware is needed. Captured log messages show
 * steps that the widgets alone would not reveal.
 */
#include "core/config_manager.h"
#include "gui/settings_dialog.h"
#include "support/fake_controller.h"
#include "support/gui_test.h"
#include "support/log_capture.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/logging.h"
#include "utils/tcp_socket.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

using keyvane::ConfigManager;
using keyvane::DeckInfo;
using keyvane::SettingsDialog;
using keyvane::test::FakeController;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ConfigManager::json;
namespace fs = std::filesystem;

namespace {

// The last number is the key count, rows times columns: 2 x 3 = 6 here. The serials differ between
// all four decks, so a test can follow one deck through the list and the file.
const DeckInfo MINI{"AL11", "Stream Deck Mini", 2, 3, 6};
const DeckInfo ORIGINAL{"CL22", "Stream Deck Original", 3, 5, 15};
const DeckInfo XL{"XL33", "Stream Deck XL", 4, 8, 32};
// Has the same 3x5 grid as ORIGINAL, so only serial and type tell the two apart. This is not the
// 2x4 Stream Deck + that the virtual model list offers.
const DeckInfo PLUS{"PL44", "Stream Deck MK.2", 3, 5, 15};

// Builds the entry expected in known_decks for a deck. The key count is left out, since rows and
// columns already give it.
json known(const DeckInfo& d) {
    return {{"serial", d.serial}, {"type", d.type}, {"rows", d.rows}, {"columns", d.columns}};
}

// The member order matters, because members are destroyed in reverse. The dialog goes first, then
// the deck list its callback reads and the manager it was built on, and the Qt application guard
// goes last, after every widget.
class SettingsDialogTest : public ::testing::Test {
protected:
    keyvane::test::QtAppGuard app;
    LogCapture logs;
    TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    fs::path cfg_dir = dir / "cfg";
    std::unique_ptr<ConfigManager> cm;
    std::vector<DeckInfo> attached; // what direct enumeration finds
    // Replaced by each open(). Widget pointers taken from an earlier dialog are dangling after
    // that and must be fetched again with field().
    std::unique_ptr<SettingsDialog> dialog;

    // Loads the configuration from `file_text` (or creates the default file when empty).
    void load(const std::string& file_text = "") {
        fs::create_directories(cfg_dir);
        // With an empty text, a config.json already in the directory is left alone, so a second
        // load() in the same test reads what an earlier save wrote. Creating the directory again
        // above does no harm.
        if (!file_text.empty())
            write_file(cfg_dir / "config.json", file_text);
        // A second load() replaces the manager while an earlier dialog may still refer to the old
        // one, so open() must follow before the dialog is used again.
        cm = std::make_unique<ConfigManager>(cfg_dir);
        cm->load();
    }

    SettingsDialog& open(FakeController* controller = nullptr) {
        // The callback reads `attached` when the dialog enumerates, not when it is built, so a
        // test sets the list before open() and could still change it before a save. Without a
        // controller this callback is the only source of attached decks.
        dialog = std::make_unique<SettingsDialog>(*cm, controller, nullptr, [this] { return attached; });
        return *dialog;
    }

    // The content is a bare "{}" because the tests using this look only at file names, never at
    // the theme inside.
    void add_themes(std::initializer_list<const char*> names) {
        fs::create_directories(cfg_dir / "themes");
        for (const char* name : names)
            write_file(cfg_dir / "themes" / name, "{}");
    }

    // EXPECT is used because ASSERT cannot leave a function that returns a value. A wrong name or
    // widget type therefore prints the name and still returns null, and the caller then
    // dereferences it.
    template <typename T>
    T* field(const char* name) {
        T* w = dialog->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Covers only the buttons that belong to the button box. "Reset to Defaults" is found by its
    // own object name, "reset_button".
    QPushButton* box_button(QDialogButtonBox::StandardButton which) {
        return field<QDialogButtonBox>("button_box")->button(which);
    }
    // click() runs the connected slots before it returns, so result(), the file and the flags can
    // be checked on the next line. It does nothing on a disabled button.
    void ok() { box_button(QDialogButtonBox::Ok)->click(); }
    void apply() { box_button(QDialogButtonBox::Apply)->click(); }
    // Reads the file from disk on every call, so it shows what was really written and not what the
    // manager holds in memory. Text that is not valid JSON throws and fails the test.
    json saved() { return json::parse(read_file(cfg_dir / "config.json")); }
    // Each deck entry starts with two characters: "* " marks the serial stored in the
    // configuration, two spaces mark the others. The mark follows the stored serial, not the entry
    // currently chosen in the combo box.
    QStringList deck_entries() {
        QStringList texts;
        auto* combo = field<QComboBox>("deck_combo");
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }
};

} // namespace

TEST_F(SettingsDialogTest, LayoutAndTitles) {
    load();
    open();
    EXPECT_EQ(dialog->windowTitle(), "Settings - Keyvane");
    EXPECT_EQ(dialog->minimumWidth(), 500);
    auto* tabs = field<QTabWidget>("settings_tabs");
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0), "Connection");
    EXPECT_EQ(tabs->tabText(1), "Switching");
    EXPECT_EQ(tabs->tabText(2), "Deck");
    EXPECT_EQ(tabs->tabText(3), "Advanced");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(field<QLabel>("config_path_label")->text().toStdString(),
              "Configuration file: " + (cfg_dir / "config.json").string());
    EXPECT_EQ(field<QLineEdit>("host_edit")->placeholderText(), "e.g., 192.168.1.100");
    // This message marks a load that reached its end; LoadErrorStopsLoadingThere checks that it is
    // missing when a value stops the load halfway.
    EXPECT_TRUE(logs.has("DEBUG", "Settings loaded from config"));
}

TEST_F(SettingsDialogTest, MissingKeysShowTheirDefaults) {
    load();
    // The sections are emptied in memory after load(), so the fields have no stored value to show
    // and must fall back on their defaults.
    for (const char* section : {"app", "zorva", "deck", "timing", "logging"})
        cm->set_section(section, json::object());
    open();
    EXPECT_EQ(field<QLineEdit>("host_edit")->text(), "192.168.1.100");
    EXPECT_EQ(field<QSpinBox>("port_spin")->value(), 12059);
    EXPECT_EQ(field<QSpinBox>("station_spin")->value(), 1);
    EXPECT_EQ(field<QSpinBox>("radio_spin")->value(), 2);
    // A missing key shows as unchecked, although the default configuration turns this option on,
    // as ResetThenOkWritesTheDefaults shows. The fallback for a missing key and the shipped
    // default are two different things here.
    EXPECT_FALSE(field<QCheckBox>("preserve_rx_only_check")->isChecked());
    EXPECT_FALSE(field<QCheckBox>("preserve_split_rx_check")->isChecked());
    EXPECT_EQ(field<QComboBox>("deck_combo")->currentText(), "Auto (first available)");
    EXPECT_EQ(field<QComboBox>("virtual_deck_combo")->currentIndex(), 1);
    EXPECT_EQ(field<QSlider>("brightness_slider")->value(), 70);
    EXPECT_EQ(field<QLabel>("brightness_label")->text(), "70%");
    EXPECT_EQ(field<QComboBox>("theme_combo")->currentText(), "Default");
    EXPECT_EQ(field<QSpinBox>("long_press_spin")->value(), 800);
    EXPECT_EQ(field<QSpinBox>("double_click_spin")->value(), 300);
    EXPECT_EQ(field<QComboBox>("log_level_combo")->currentText(), "INFO");
    EXPECT_TRUE(field<QCheckBox>("console_check")->isChecked());
    EXPECT_TRUE(field<QCheckBox>("file_check")->isChecked());
    EXPECT_EQ(field<QComboBox>("max_log_size_combo")->currentText(), "5 MB");
}

TEST_F(SettingsDialogTest, OutOfRangeValuesAreShownClampedAndSavedSo) {
    // Each number lies outside its field's range, some above and some below: port 70000 becomes
    // 65535, station 0 becomes 1, radio 500 becomes 99, long press 10 becomes 100 and double click
    // 5000 becomes 1000.
    load(R"({"zorva": {"port": 70000, "station": 0, "radio": 500},
             "deck": {"brightness": 150, "virtual_deck_model": "XL"},
             "timing": {"long_press_ms": 10, "double_click_ms": 5000},
             "logging": {"level": "info", "max_log_size_mb": 3}})");
    open();
    EXPECT_EQ(field<QSpinBox>("port_spin")->value(), 65535);
    EXPECT_EQ(field<QSpinBox>("station_spin")->value(), 1);
    EXPECT_EQ(field<QSpinBox>("radio_spin")->value(), 99);
    EXPECT_EQ(field<QSlider>("brightness_slider")->value(), 100);
    // Model names are matched exactly: the stored name is "xl", so "XL" is unknown and falls back
    // to the 3x5 Original.
    EXPECT_EQ(field<QComboBox>("virtual_deck_combo")->currentText(),
              QStringLiteral("Stream Deck Original MK.2 (3\u00D75)"));
    EXPECT_EQ(field<QSpinBox>("long_press_spin")->value(), 100);
    EXPECT_EQ(field<QSpinBox>("double_click_spin")->value(), 1000);
    EXPECT_EQ(field<QComboBox>("log_level_combo")->currentText(), "DEBUG"); // not exactly a level: left as built
    EXPECT_EQ(field<QComboBox>("max_log_size_combo")->currentText(), "5 MB");

    // Nothing has been edited, yet OK rewrites the file with the values the widgets show. Values
    // that were out of range or unknown are thereby replaced on the first save.
    ok();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const json file = saved();
    EXPECT_EQ(file["zorva"]["port"], 65535);
    EXPECT_EQ(file["deck"]["brightness"], 100);
    EXPECT_EQ(file["deck"]["virtual_deck_model"], "original");
    EXPECT_EQ(file["logging"]["max_log_size_mb"], 5);
    EXPECT_EQ(file["logging"]["level"], "DEBUG");
}

TEST_F(SettingsDialogTest, OkWritesExactlyTheFieldsSections) {
    // Each section carries one key the dialog has no field for. "extra" in app and the whole
    // window section must survive the save, while "stale" in deck and "rotate" in logging must go.
    load(R"({"app": {"first_launch": false, "theme_name": "b", "extra": 1},
             "deck": {"brightness": 40, "selected_serial": null, "stale": "x"},
             "logging": {"level": "WARNING", "rotate": true},
             "window": {"x": 5}})");
    // The theme files must exist before open(), because the list is read when the dialog is built
    // and afterwards only on a refresh.
    add_themes({"a.json", "b.json"});
    open();
    field<QLineEdit>("host_edit")->setText("  10.0.0.5 \t");
    field<QSpinBox>("station_spin")->setValue(7);
    field<QCheckBox>("preserve_rx_only_check")->setChecked(true);
    field<QComboBox>("virtual_deck_combo")->setCurrentIndex(2);
    field<QSlider>("brightness_slider")->setValue(55);
    // This picks the entry by its shown name, "A", while the file gets the theme's file name, "a".
    // On a combo box that is not editable, a text without a match would leave the choice as it
    // was.
    field<QComboBox>("theme_combo")->setCurrentText("A");
    field<QSpinBox>("long_press_spin")->setValue(1000);
    field<QComboBox>("log_level_combo")->setCurrentText("ERROR");
    field<QCheckBox>("file_check")->setChecked(false);
    field<QComboBox>("max_log_size_combo")->setCurrentIndex(4);
    ok();
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(logs.has("INFO", "Settings saved successfully"));

    const json file = saved();
    // The whole section is compared, so a leftover or missing key fails too. The spaces and the
    // tab around the typed host are gone, and the untouched port and radio are written with their
    // defaults.
    EXPECT_EQ(file["zorva"], json::parse(R"({"host": "10.0.0.5", "port": 12059, "station": 7, "radio": 2})"));
    const json& deck = file["deck"];
    EXPECT_EQ(deck["brightness"], 55);
    EXPECT_EQ(deck["dim_after_minutes"], 0);
    EXPECT_EQ(deck["selected_serial"], nullptr);
    EXPECT_EQ(deck["virtual_deck_model"], "xl");
    EXPECT_EQ(deck["known_decks"], json::array());
    // Nothing but the deck's settings: a key the program does not know goes.
    for (const auto& [key, value] : deck.items())
        EXPECT_TRUE(ConfigManager::DEFAULT_CONFIG["deck"].contains(key) || key == "known_decks" ||
                    key == "dim_after_minutes")
            << key;
    // Comparing the dumped text also fixes the order of the keys: the known ones first, then the
    // unknown "extra" at the end.
    EXPECT_EQ(file["app"].dump(),
              R"({"first_launch":false,"theme_name":"a","preserve_rx_only":true,"preserve_split_rx":true,)"
              R"("close_to_tray":false,"extra":1})");
    EXPECT_EQ(file["timing"].dump(), R"({"long_press_ms":1000,"double_click_ms":300})");
    // The entry at index 4 of the size list is stored as the number 50, not as its text. "rotate"
    // is gone.
    EXPECT_EQ(file["logging"].dump(), R"({"level":"ERROR","console":true,"file":false,"max_log_size_mb":50})");
    EXPECT_EQ(file["window"].dump(), R"({"x":5})");
    EXPECT_EQ(dialog->get_config(), cm->snapshot());
}

TEST_F(SettingsDialogTest, EmptyHostIsSavedAndCancelSavesNothing) {
    load();
    open();
    field<QLineEdit>("host_edit")->setText("   ");
    ok();
    EXPECT_EQ(saved()["zorva"]["host"], "");

    // The reference text is taken after the first save, so only the second dialog could make it
    // differ.
    const std::string before = read_file(cfg_dir / "config.json");
    open();
    field<QSpinBox>("port_spin")->setValue(2000);
    field<QSlider>("brightness_slider")->setValue(20);
    EXPECT_EQ(field<QLabel>("brightness_label")->text(), "20%");
    box_button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(read_file(cfg_dir / "config.json"), before);
    // The manager's memory is checked as well as the file: the slider moved to 20 and its label
    // followed, but the configuration must still hold 70.
    EXPECT_EQ(cm->get("deck", "brightness"), 70);
}

TEST_F(SettingsDialogTest, DeckListShowsKnownAndAttachedDecks) {
    load();
    cm->set("deck", "known_decks", json::array({known(MINI), known(ORIGINAL)}));
    cm->set("deck", "selected_serial", ORIGINAL.serial);
    // ORIGINAL is both known and attached, MINI is only known and XL is only attached. Together
    // they cover the three ways a deck can get into the list.
    attached = {ORIGINAL, XL};
    open();
    // Known decks come first in their stored order, then attached ones not yet known. A deck in
    // both lists appears once, and a known deck that is not attached is marked "(not detected)".
    EXPECT_EQ(deck_entries(), (QStringList{"Auto (first available)", "  AL11 - Stream Deck Mini (2x3) (not detected)",
                                           "* CL22 - Stream Deck Original (3x5)", "  XL33 - Stream Deck XL (4x8)"}));
    auto* combo = field<QComboBox>("deck_combo");
    EXPECT_EQ(combo->currentIndex(), 2);
    // The Auto entry carries null data and each deck entry its serial. That data is what a save
    // writes to selected_serial, so Auto is stored as null.
    EXPECT_TRUE(combo->itemData(0).isNull());
    EXPECT_EQ(combo->itemData(3).toString(), "XL33");
    EXPECT_TRUE(logs.has("INFO", "Refreshing deck list"));
    EXPECT_TRUE(logs.has("INFO", "Deck list refreshed"));

    // The newly attached deck joins the known decks on save.
    combo->setCurrentIndex(3);
    ok();
    const json deck = saved()["deck"];
    EXPECT_EQ(deck["selected_serial"], "XL33");
    EXPECT_EQ(deck["known_decks"], json::array({known(MINI), known(ORIGINAL), known(XL)}));
}

TEST_F(SettingsDialogTest, KnownDecksKeepOnlyTheLastThree) {
    load();
    cm->set("deck", "known_decks", json::array({known(MINI), known(ORIGINAL), known(XL)}));
    // XL is already known and must not be added twice. PLUS is new and makes four, so the oldest
    // entry, MINI, drops out and ORIGINAL, XL and PLUS remain in that order.
    attached = {XL, PLUS};
    open();
    ok();
    EXPECT_EQ(saved()["deck"]["known_decks"], json::array({known(ORIGINAL), known(XL), known(PLUS)}));
}

TEST_F(SettingsDialogTest, UnlistedSelectionFallsBackToAutoAndSavesNull) {
    load();
    // This serial is neither known nor attached, so no entry can stand for it. Pressing OK then
    // replaces it with null, even though the user has changed nothing.
    cm->set("deck", "selected_serial", "GONE99");
    open();
    EXPECT_EQ(deck_entries(), QStringList{"Auto (first available)"});
    EXPECT_EQ(field<QComboBox>("deck_combo")->currentIndex(), 0);
    ok();
    EXPECT_TRUE(saved()["deck"]["selected_serial"].is_null());
}

TEST_F(SettingsDialogTest, WithAControllerTheListComesFromItAndSavingEnumeratesDirectly) {
    load();
    FakeController controller;
    controller.decks = {ORIGINAL};
    // The two sources differ on purpose: only direct enumeration finds XL. XL missing from the
    // list but present in the saved known_decks shows which source each step used.
    attached = {ORIGINAL, XL};
    open(&controller);
    EXPECT_EQ(controller.refresh_deck_list_calls, 1);
    EXPECT_EQ(deck_entries(), (QStringList{"Auto (first available)", "  CL22 - Stream Deck Original (3x5)"}));
    field<QPushButton>("deck_refresh_button")->click();
    EXPECT_EQ(controller.refresh_deck_list_calls, 2);
    ok();
    EXPECT_EQ(saved()["deck"]["known_decks"], json::array({known(ORIGINAL), known(XL)}));
    // The count stays 0 although the list was requested twice, so total_calls() does not include
    // the refresh requests.
    EXPECT_EQ(controller.total_calls(), 0); // the dialog applies nothing itself
}

TEST_F(SettingsDialogTest, MalformedKnownDecksAreSkipped) {
    load();
    // Only the first entry can be used. The others are a number, an object without a serial and an
    // object whose serial is not text; each is skipped without losing the good one.
    cm->set("deck", "known_decks", json::parse(R"([{"serial": "AL11", "type": "Mini", "rows": 2, "columns": 3},
                                                    7, {"type": "no serial"}, {"serial": 5}])"));
    open();
    EXPECT_EQ(deck_entries(), (QStringList{"Auto (first available)", "  AL11 - Mini (2x3) (not detected)"}));
    // A value that is not even a list counts as no known decks. The list is rebuilt from the
    // manager on refresh, so the change shows without opening a new dialog.
    cm->set("deck", "known_decks", "not a list");
    field<QPushButton>("deck_refresh_button")->click();
    EXPECT_EQ(deck_entries(), QStringList{"Auto (first available)"});
}

TEST_F(SettingsDialogTest, ThemeList) {
    load();
    const std::string themes = (cfg_dir / "themes").string();
    open();
    // Without a themes directory the combo box still holds one entry, "Default", so there is
    // always something to show and save.
    EXPECT_EQ(field<QComboBox>("theme_combo")->count(), 1);
    EXPECT_EQ(field<QComboBox>("theme_combo")->currentText(), "Default");
    EXPECT_TRUE(logs.has("WARNING", "Themes directory not found: " + themes));

    // Neither file may be listed: one lacks the .json extension, the other lies in a subdirectory.
    // The directory now exists, so a different warning is expected than before.
    fs::create_directories(cfg_dir / "themes" / "sub");
    write_file(cfg_dir / "themes" / "notes.txt", "");
    write_file(cfg_dir / "themes" / "sub" / "c.json", "{}");
    field<QPushButton>("theme_refresh_button")->click();
    EXPECT_TRUE(logs.has("WARNING", "No theme files found"));
    EXPECT_EQ(field<QComboBox>("theme_combo")->currentText(), "Default");

    // Created out of alphabetical order, so that the sorted list expected below cannot come from
    // the order of creation.
    add_themes({"dark.json", "blue.json", "classic.json"});
    cm->set("app", "theme_name", "classic");
    field<QPushButton>("theme_refresh_button")->click();
    auto* combo = field<QComboBox>("theme_combo");
    ASSERT_EQ(combo->count(), 3);
    // Readable names on screen, file names kept as the entries' data.
    EXPECT_EQ(combo->itemText(0), "Blue");
    EXPECT_EQ(combo->itemText(1), "Classic");
    EXPECT_EQ(combo->itemText(2), "Dark");
    EXPECT_EQ(combo->itemData(2).toString(), "dark");
    EXPECT_EQ(combo->currentText(), "Classic");
    EXPECT_TRUE(logs.contains("Found 3 theme file(s)"));

    // A refresh selects what the configuration holds, dropping an unsaved choice; an unknown name takes the first.
    combo->setCurrentIndex(2);
    field<QPushButton>("theme_refresh_button")->click();
    EXPECT_EQ(combo->currentText(), "Classic");
    cm->set("app", "theme_name", "missing");
    field<QPushButton>("theme_refresh_button")->click();
    EXPECT_EQ(combo->currentText(), "Blue");
}

// Follows the change checks over several saves in one dialog. After each save they compare it with
// the state before that save, not with the state when the dialog was opened.
TEST_F(SettingsDialogTest, ChangeChecksCountEachSaveOnce) {
    load();
    add_themes({"a.json", "b.json"});
    cm->set("app", "theme_name", "a");
    attached = {XL};
    open();
    EXPECT_FALSE(dialog->theme_selection_changed());
    EXPECT_FALSE(dialog->deck_selection_changed());
    EXPECT_FALSE(dialog->virtual_deck_changed());

    int applied = 0;
    // The connection belongs to this dialog object. The open() near the end builds another one,
    // whose saves are not counted here.
    QObject::connect(dialog.get(), &SettingsDialog::settingsApplied, [&] { ++applied; });
    field<QComboBox>("theme_combo")->setCurrentText("B");
    apply();
    EXPECT_EQ(applied, 1);
    // Apply saves and emits the signal but leaves the dialog unaccepted; only OK sets the accepted
    // result.
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(dialog->theme_selection_changed());
    EXPECT_FALSE(dialog->deck_selection_changed());

    field<QComboBox>("deck_combo")->setCurrentIndex(1); // XL33
    field<QComboBox>("virtual_deck_combo")->setCurrentIndex(0);
    apply();
    EXPECT_EQ(applied, 2);
    // False again: theme B was already stored by the first Apply, and this save changed only the
    // two deck choices.
    EXPECT_FALSE(dialog->theme_selection_changed());
    EXPECT_TRUE(dialog->deck_selection_changed());
    EXPECT_TRUE(dialog->virtual_deck_changed());

    // An OK with nothing new to save leaves the signal count at 2, and all three checks return to
    // false.
    ok(); // nothing more changed
    EXPECT_EQ(applied, 2);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->theme_selection_changed());
    EXPECT_FALSE(dialog->deck_selection_changed());
    EXPECT_FALSE(dialog->virtual_deck_changed());

    // Back to Auto: a serial and null differ.
    open();
    field<QComboBox>("deck_combo")->setCurrentIndex(0);
    ok();
    EXPECT_TRUE(dialog->deck_selection_changed());
}

TEST_F(SettingsDialogTest, VirtualDeckCheckUsesTheStateModelsSize) {
    load();
    struct Case {
        std::optional<keyvane::GridSize> state_size;
        bool changed;
    };
    // The configured model is the default 3x5 Original. A controller state of 4x8 therefore counts
    // as changed, 3x5 does not, and a state without a size counts as no change.
    for (const Case& c :
         {Case{keyvane::GridSize{4, 8}, true}, Case{keyvane::GridSize{3, 5}, false}, Case{std::nullopt, false}}) {
        FakeController controller;
        controller.state_size = c.state_size;
        open(&controller);
        apply();
        // The fake's state size never follows the save, so a difference is reported again after
        // the OK below. With a controller, the comparison is with the state in use and not with
        // the last save.
        EXPECT_EQ(dialog->virtual_deck_changed(), c.changed);
        ok();
        EXPECT_EQ(dialog->virtual_deck_changed(), c.changed) << "after every save";
    }
    // Without a controller the model's own size is the current one; a model not in the table counts as 3 x 5.
    cm->set("deck", "virtual_deck_model", "XL");
    open();
    EXPECT_FALSE(dialog->virtual_deck_changed());
}

TEST_F(SettingsDialogTest, FailedSaveKeepsTheDialogOpenAndEmitsNothing) {
    load();
    // The configuration directory cannot be created: a file stands in its place.
    const fs::path blocked = dir / "blocked";
    // A plain file in the path makes creating "blocked/cfg" fail whatever rights the tests run
    // with, which a read-only directory would not guarantee.
    write_file(blocked, "");
    ConfigManager broken(blocked / "cfg");
    // This manager never calls load(), so its values are filled in memory here, before the dialog
    // reads them.
    broken.reset_to_defaults();
    dialog = std::make_unique<SettingsDialog>(broken, nullptr, nullptr, [] { return std::vector<DeckInfo>{}; });
    int applied = 0;
    QObject::connect(dialog.get(), &SettingsDialog::settingsApplied, [&] { ++applied; });
    // A dialog that was never shown reports isVisible() as false, which would make the check after
    // OK fail for the wrong reason.
    dialog->show();
    field<QComboBox>("virtual_deck_combo")->setCurrentIndex(2);
    apply();
    EXPECT_EQ(applied, 0);
    ok();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    // One message for Apply and one for OK: the second attempt is made and fails just like the
    // first.
    EXPECT_EQ(logs.count("Failed to save settings"), 2);
    // The values stay in memory; the reference is still the one read at construction.
    EXPECT_EQ(broken.get("deck", "virtual_deck_model"), "xl");
    EXPECT_TRUE(dialog->virtual_deck_changed());
}

TEST_F(SettingsDialogTest, LoadErrorStopsLoadingThere) {
    // The station is text where a number is expected. The port before it is valid; the radio and
    // the brightness after it are valid too, but must not reach their fields.
    load(R"({"zorva": {"port": 12059, "station": "five", "radio": 9}, "deck": {"brightness": 10}})");
    open();
    EXPECT_TRUE(logs.contains("Error loading settings: zorva.station is not a number"));
    EXPECT_EQ(field<QSpinBox>("radio_spin")->value(), 2);        // not reached
    EXPECT_EQ(field<QSlider>("brightness_slider")->value(), 70); // not reached
    EXPECT_FALSE(logs.contains("Settings loaded from config"));
}

TEST_F(SettingsDialogTest, ResetThenOkWritesTheDefaults) {
    load(R"({"app": {"first_launch": false, "theme_name": "b"}, "zorva": {"host": "10.1.1.1", "port": 2000},
             "deck": {"brightness": 10, "selected_serial": "CL22", "known_decks": [{"serial": "CL22", "type": "T",
             "rows": 3, "columns": 5}]}, "window": {"x": 1, "y": 2, "width": 300, "height": 300}})");
    open();
    field<QPushButton>("reset_button")->click();
    EXPECT_TRUE(logs.has("INFO", "Resetting to default values"));
    EXPECT_EQ(field<QLineEdit>("host_edit")->text(), "192.168.1.100");
    EXPECT_EQ(field<QSpinBox>("port_spin")->value(), 12059);
    EXPECT_EQ(field<QSlider>("brightness_slider")->value(), 70);
    EXPECT_EQ(field<QLabel>("brightness_label")->text(), "70%");
    // The reset also clears the known decks, and nothing is attached in this test, so CL22
    // disappears from the list and only Auto is left.
    EXPECT_EQ(deck_entries(), QStringList{"Auto (first available)"});
    EXPECT_TRUE(field<QCheckBox>("preserve_rx_only_check")->isChecked());
    // Nothing written yet.
    EXPECT_EQ(json::parse(read_file(cfg_dir / "config.json"))["zorva"]["port"], 2000);

    ok();
    json expected = json::parse(read_file(KEYVANE_TEST_DATA_DIR "/default_config.json"));
    // The reference file may lack this key, but a save writes it with 0, so it is added to the
    // expected value. known_decks is likewise always written, here as an empty list.
    if (!expected["deck"].contains("dim_after_minutes"))
        expected["deck"]["dim_after_minutes"] = 0;
    expected["deck"]["known_decks"] = json::array();
    // Compares the complete text of the file, so key order and formatting count as well as the
    // values.
    EXPECT_EQ(read_file(cfg_dir / "config.json"), ConfigManager::serialize(expected));
    // Measured against the configuration from before the reset: theme "b" gave way to the default
    // one, and serial CL22 to null.
    EXPECT_TRUE(dialog->theme_selection_changed());
    EXPECT_TRUE(dialog->deck_selection_changed());
}

TEST_F(SettingsDialogTest, CancelAfterResetPutsTheConfigurationBack) {
    load(
        R"({"app": {"first_launch": false}, "zorva": {"host": "10.1.1.1"}, "window": {"x": 1, "compact_mode": true}})");
    const json before = cm->snapshot();
    const std::string file_before = read_file(cfg_dir / "config.json");
    open();
    field<QPushButton>("reset_button")->click();
    // The second reset runs on values that are already defaults. Cancel must still restore the
    // state from before the first one, so the copy kept for it may not be overwritten here.
    field<QPushButton>("reset_button")->click();
    // The reset changes the manager's memory at once, before any save. That is why Cancel has
    // something to put back.
    EXPECT_EQ(cm->get("app", "first_launch"), true);
    box_button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(cm->snapshot().dump(), before.dump());
    EXPECT_EQ(read_file(cfg_dir / "config.json"), file_before);

    // Once a save has followed the reset, Cancel keeps what was saved.
    open();
    field<QPushButton>("reset_button")->click();
    apply();
    box_button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(cm->get("app", "first_launch"), true);
    EXPECT_EQ(cm->get("zorva", "host"), "192.168.1.100");
    // The window section emptied by the reset stays empty, because the Apply made the reset final.
    EXPECT_TRUE(cm->get_section("window").empty());
}

TEST_F(SettingsDialogTest, FieldsExplainThemselves) {
    load();
    add_themes({"default.json", "high-constrast.json", "clear.json", "my_night-look.json"});
    cm->set("app", "theme_name", "high-constrast");
    open();
    EXPECT_FALSE(field<QLabel>("station_help")->text().isEmpty());
    EXPECT_FALSE(field<QLabel>("radio_help")->text().isEmpty());
    // Sharing a parent widget shows that the help text sits in the same container as its field.
    EXPECT_EQ(field<QLabel>("station_help")->parentWidget(), field<QSpinBox>("station_spin")->parentWidget());

    // The port field takes digits only.
    auto* port = field<QSpinBox>("port_spin");
    EXPECT_EQ(port->minimum(), 1);
    EXPECT_EQ(port->maximum(), 65535);
    // A spin box edits its text in a child line edit, so the key events below are sent to that
    // child.
    auto* port_text = port->findChild<QLineEdit*>();
    ASSERT_NE(port_text, nullptr);
    // Selecting the text lets the first accepted digit replace 12059. Otherwise "8" would be added
    // to it and go past the maximum of 65535.
    port_text->selectAll();
    // "x" is no digit and "-" cannot start a number of at least 1, so both are refused. "8" and
    // "0" are kept and give 80.
    for (const QString& typed : {QStringLiteral("x"), QStringLiteral("-"), QStringLiteral("8"), QStringLiteral("0")}) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, typed);
        QApplication::sendEvent(port_text, &press);
    }
    EXPECT_EQ(port->text(), "80");

    auto* combo = field<QComboBox>("theme_combo");
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i)
        shown << combo->itemText(i);
    // Entries are sorted by the shown name. Two files have names of their own, such as "clear"
    // shown as "Clear (high legibility)"; "my_night-look" only gets spaces for its separators and
    // a capital first letter.
    EXPECT_EQ(shown, (QStringList{"Clear (high legibility)", "Default", "High contrast", "My night look"}));
    EXPECT_EQ(combo->currentText(), "High contrast");

    // Saved by file name; "Close to tray" off by default and saved as set.
    EXPECT_FALSE(field<QCheckBox>("close_to_tray_check")->isChecked());
    combo->setCurrentIndex(combo->findText("Clear (high legibility)"));
    field<QCheckBox>("close_to_tray_check")->setChecked(true);
    ok();
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(saved()["app"]["theme_name"], "clear");
    EXPECT_EQ(saved()["app"]["close_to_tray"], true);
    open();
    EXPECT_TRUE(field<QCheckBox>("close_to_tray_check")->isChecked());
    EXPECT_EQ(field<QComboBox>("theme_combo")->currentText(), "Clear (high legibility)");
}

// The controller lists the decks in the background: the known decks show until its answer comes, a choice made
// meanwhile stays, an older answer is dropped, and an answer for a dialog that has gone is harmless.
TEST_F(SettingsDialogTest, DeckListFillsInWhenTheControllersAnswerComes) {
    load();
    cm->set("deck", "known_decks", json::array({known(MINI), known(ORIGINAL)}));
    cm->set("deck", "selected_serial", MINI.serial);
    FakeController controller;
    // The fake now keeps each answer callback in held_deck_lists instead of calling it, so the
    // test decides when, and in which order, the answers arrive.
    controller.hold_deck_lists = true;
    open(&controller);
    ASSERT_EQ(controller.held_deck_lists.size(), 1u);
    EXPECT_EQ(deck_entries(),
              (QStringList{"Auto (first available)", "* AL11 - Stream Deck Mini (2x3) (looking for decks...)",
                           "  CL22 - Stream Deck Original (3x5) (looking for decks...)"}));
    EXPECT_EQ(field<QComboBox>("deck_combo")->currentIndex(), 1);
    // The message belongs to the answer, not to the request, so it must not appear while the
    // callback is still held.
    EXPECT_FALSE(logs.has("INFO", "Deck list refreshed"));

    field<QComboBox>("deck_combo")->setCurrentIndex(2); // the user picks the Original meanwhile
    controller.held_deck_lists[0]({ORIGINAL, XL});
    // The star stays with MINI, whose serial is stored, while the current choice is the Original
    // that the user picked. The two are kept apart until a save.
    EXPECT_EQ(deck_entries(), (QStringList{"Auto (first available)", "* AL11 - Stream Deck Mini (2x3) (not detected)",
                                           "  CL22 - Stream Deck Original (3x5)", "  XL33 - Stream Deck XL (4x8)"}));
    EXPECT_EQ(field<QComboBox>("deck_combo")->currentData().toString(), "CL22");
    EXPECT_TRUE(logs.has("INFO", "Deck list refreshed"));

    // Two refreshes: only the newer answer counts.
    field<QPushButton>("deck_refresh_button")->click();
    field<QPushButton>("deck_refresh_button")->click();
    ASSERT_EQ(controller.held_deck_lists.size(), 3u);
    // The answers are given in reverse. If the older one were not dropped, it would bring ORIGINAL
    // back as attached and the "(not detected)" mark would be missing.
    controller.held_deck_lists[2]({XL});
    controller.held_deck_lists[1]({ORIGINAL, XL});
    EXPECT_TRUE(deck_entries().contains("  CL22 - Stream Deck Original (3x5) (not detected)"));

    field<QPushButton>("deck_refresh_button")->click();
    // Copied out of the list, so that it can still be called after the dialog has been destroyed.
    auto late = controller.held_deck_lists.back();
    dialog.reset();
    late({XL}); // the dialog is gone
}

namespace {

// A port on which nothing listens: a loopback listener's, after it has closed.
int closed_port() {
    keyvane::test::TelquaTestServer server;
    return server.port();
}

} // namespace

TEST_F(SettingsDialogTest, TestConnectionSaysWhatHappenedWithoutHoldingUpTheDialog) {
    load();
    open();
    auto* host = field<QLineEdit>("host_edit");
    auto* port = field<QSpinBox>("port_spin");
    auto* button = field<QPushButton>("test_connection_button");
    auto* answer = field<QLabel>("connection_test_label");
    const auto answered = [&] { return !dialog->connection_test_running(); };

    keyvane::test::TelquaTestServer server;
    // The spaces around the address must be trimmed, as the "Trying" text expected below shows.
    host->setText(QStringLiteral(" 127.0.0.1 "));
    port->setValue(server.port());
    button->click();
    EXPECT_TRUE(answer->text().startsWith(QStringLiteral("Trying 127.0.0.1:")));
    EXPECT_FALSE(button->isEnabled()) << "one test at a time";
    // The answer arrives later, so the test waits up to 20 seconds for the running flag to clear.
    // ASSERT ends the test there, since the checks on the answer text would mean nothing without
    // one.
    ASSERT_TRUE(keyvane::test::wait_until(answered, std::chrono::seconds(20)));
    EXPECT_TRUE(answer->text().contains(QStringLiteral("a server is listening there"))) << answer->text().toStdString();
    EXPECT_TRUE(button->isEnabled());

    port->setValue(closed_port());
    button->click();
    ASSERT_TRUE(keyvane::test::wait_until(answered, std::chrono::seconds(20)));
    EXPECT_TRUE(answer->text().contains(QStringLiteral("refused the connection"))) << answer->text().toStdString();

    host->setText(QString());
    button->click();
    // An empty host is answered within the click itself, so there is no wait here.
    EXPECT_EQ(answer->text(), QStringLiteral("Enter the server's address first."));
    EXPECT_EQ(cm->get("zorva", "host", ""), ConfigManager::DEFAULT_ZORVA_HOST) << "a test saves nothing";
}

TEST_F(SettingsDialogTest, AConnectionTestThatNeverEndsHoldsUpNeitherTheDialogNorItsClosing) {
    // A name lookup that does not return until the test lets it.
    auto release = std::make_shared<std::promise<void>>();
    // The resolver copies this shared future, which keeps the promise's state alive for a lookup
    // still waiting on another thread.
    std::shared_future<void> released = release->get_future().share();
    // The resolver is set on the class and not on one socket, so it applies to every lookup until
    // it is cleared at the end of the test.
    keyvane::TcpSocket::set_resolver([released](const std::string&) {
        released.wait();
        keyvane::NameLookup none;
        none.failure = keyvane::ConnectFailure::HostNotFound;
        none.error = "released";
        return none;
    });
    load();
    open();
    field<QLineEdit>("host_edit")->setText(QStringLiteral("switch.example"));
    field<QPushButton>("test_connection_button")->click();
    // The click has returned while the lookup hangs: the dialog answers and can be closed.
    EXPECT_TRUE(dialog->connection_test_running());
    EXPECT_TRUE(field<QLabel>("connection_test_label")->text().startsWith(QStringLiteral("Trying switch.example:")));
    // The lookup is released only after the dialog is gone. If closing or destroying it waited for
    // the lookup, the test would hang here.
    dialog->reject();
    dialog.reset();
    // Lets the waiting lookup return, now without a dialog to report to. The resolver is cleared
    // afterwards so that later tests do not use it.
    release->set_value();
    keyvane::TcpSocket::set_resolver({});
}

TEST_F(SettingsDialogTest, AVirtualModelThatHidesItemsIsNamedBeforeItIsChosen) {
    load();
    FakeController controller;
    // The two numbers are row and column, counted from 0. Beverage at 2, 4 sits on the last key of
    // a 3x5 deck, and Far at 9, 9 fits none of the models.
    controller.items = {{"Dipole", 0, 0}, {"Loop", 0, 3}, {"Beverage", 2, 4}, {"Far", 9, 9}};
    open(&controller);
    auto* combo = field<QComboBox>("virtual_deck_combo");
    auto* warning = field<QLabel>("virtual_deck_warning");
    struct Case {
        int index;
        const char* text; // empty: no warning
    };
    // An item has a key only if its row and column are both below the deck's size. On 2x3, Loop
    // fails by column 3, Beverage by row 2 and column 4, and Far by both; on 2x4, Loop fits again.
    for (const Case& c : std::vector<Case>{
             {0, "On this 2x3 deck 3 item(s) of the switch have no key: Loop, Beverage, Far"},
             {1, "On this 3x5 deck 1 item(s) of the switch have no key: Far"},
             {2, "On this 4x8 deck 1 item(s) of the switch have no key: Far"},
             {3, "On this 2x4 deck 2 item(s) of the switch have no key: Beverage, Far"},
         }) {
        combo->setCurrentIndex(c.index);
        // The dialog is never shown in this test, so isVisible() would be false in any case.
        // isHidden() tells whether the label itself was hidden.
        EXPECT_FALSE(warning->isHidden()) << c.index;
        EXPECT_TRUE(warning->text().endsWith(QLatin1String(c.text))) << warning->text().toStdString();
    }
    controller.items = {{"Dipole", 0, 0}};
    // The combo box still stands at index 3, so this is a real change and the warning is worked
    // out again from the new items.
    combo->setCurrentIndex(0);
    EXPECT_TRUE(warning->isHidden());

    // Without a controller (the first start) nothing is known of the switch.
    open();
    field<QComboBox>("virtual_deck_combo")->setCurrentIndex(0);
    EXPECT_TRUE(field<QLabel>("virtual_deck_warning")->isHidden());
}

TEST_F(SettingsDialogTest, LoggingSettingsTakeEffectAtOnce) {
    load();
    open();
    field<QComboBox>("log_level_combo")->setCurrentText(QStringLiteral("WARNING"));
    field<QCheckBox>("console_check")->setChecked(false);
    apply();
    EXPECT_EQ(keyvane::logging::threshold(), spdlog::level::warn);
    EXPECT_TRUE(logs.has("INFO", "Applying the new logging settings"));
    // A save that leaves the logging alone leaves the outputs alone.
    logs.clear();
    // The threshold is moved behind the dialog's back. The next Apply stores the same logging
    // values as before, so it must not set the threshold back to WARNING.
    keyvane::logging::set_threshold(spdlog::level::debug);
    apply();
    EXPECT_EQ(keyvane::logging::threshold(), spdlog::level::debug);
    EXPECT_FALSE(logs.contains("Applying the new logging settings"));
}

// The welcome is for a program not yet set up: settings saved from the running program (after trying it with the
// simulator) set it up; "Reset to Defaults" brings the welcome back.
TEST_F(SettingsDialogTest, SettingsSavedFromTheRunningProgramEndTheWelcome) {
    load();
    ASSERT_TRUE(cm->is_first_launch());
    open();
    ok();
    EXPECT_EQ(saved()["app"]["first_launch"], true) << "the first-launch flow marks it itself";
    // Only the presence of a controller differs from the first dialog: without one, saving leaves
    // first_launch true; with one, it becomes false.
    FakeController controller;
    open(&controller);
    apply();
    EXPECT_EQ(saved()["app"]["first_launch"], false);
    // The reset wins over the running controller: the OK that follows writes first_launch as true,
    // although this same dialog wrote false a moment ago.
    field<QPushButton>("reset_button")->click();
    ok();
    EXPECT_EQ(saved()["app"]["first_launch"], true);
}

// "Dim the deck after ... minutes without a press": off (0) or 1 to 120 minutes; what is stored is shown at the
// nearest bound, and what is saved always lies within them.
TEST_F(SettingsDialogTest, DimAfterMinutesLoadsAndSavesWithinItsBounds) {
    EXPECT_EQ(SettingsDialog::dim_after_range(), (std::pair<int, int>{0, 120}));
    struct Case {
        const char* stored; // the deck section's value; empty: the key is missing
        bool on;
        int shown; // the minutes in the field
        int saved;
    };
    // Stored 121 is shown and saved as 120, while -5 and a text count as off. When it is off the
    // field suggests 10 minutes, but 0 is saved. Unlike the station value in
    // LoadErrorStopsLoadingThere, a text here does not stop the load.
    for (const Case& c : std::vector<Case>{{"", false, 10, 0},
                                           {"0", false, 10, 0},
                                           {"1", true, 1, 1},
                                           {"45", true, 45, 45},
                                           {"120", true, 120, 120},
                                           {"121", true, 120, 120},
                                           {"-5", false, 10, 0},
                                           {"\"ten\"", false, 10, 0}}) {
        // An empty string leaves the key out altogether; "45" adds `, "dim_after_minutes": 45`
        // after the brightness.
        const std::string dim = *c.stored ? std::string(R"(, "dim_after_minutes": )") + c.stored : "";
        load(R"({"deck": {"brightness": 35)" + dim + R"(}, "timing": {"long_press_ms": 900}})");
        open();
        EXPECT_EQ(field<QCheckBox>("dim_check")->isChecked(), c.on) << c.stored;
        EXPECT_EQ(field<QSpinBox>("dim_minutes_spin")->isEnabled(), c.on) << c.stored;
        EXPECT_EQ(field<QSpinBox>("dim_minutes_spin")->value(), c.shown) << c.stored;
        // A value the dialog cannot use leaves the other fields loaded.
        EXPECT_EQ(field<QSlider>("brightness_slider")->value(), 35) << c.stored;
        EXPECT_EQ(field<QSpinBox>("long_press_spin")->value(), 900) << c.stored;
        ok();
        ASSERT_EQ(dialog->result(), QDialog::Accepted) << c.stored;
        EXPECT_EQ(saved()["deck"]["dim_after_minutes"], c.saved) << c.stored;
    }

    // No text is given, so this reads the file saved by the last round, in which dimming is off.
    load();
    open();
    auto* check = field<QCheckBox>("dim_check");
    auto* minutes = field<QSpinBox>("dim_minutes_spin");
    EXPECT_EQ(check->text(), "Dim the deck after");
    check->setChecked(true);
    EXPECT_TRUE(minutes->isEnabled());
    // With the box checked, the spin box allows 1 to 120: a 0 becomes 1 and 121 becomes 120. Only
    // unchecking the box can store 0.
    for (const auto& [typed, kept] : std::vector<std::pair<int, int>>{{0, 1}, {121, 120}, {30, 30}}) {
        minutes->setValue(typed);
        apply();
        EXPECT_EQ(saved()["deck"]["dim_after_minutes"], kept) << typed;
        EXPECT_EQ(cm->get("deck", "dim_after_minutes"), kept) << typed;
    }
    // Off saves 0 whatever the field shows, and the next opening shows it off with the minutes suggested.
    check->setChecked(false);
    EXPECT_FALSE(minutes->isEnabled());
    ok();
    EXPECT_EQ(saved()["deck"]["dim_after_minutes"], 0);
    open();
    EXPECT_FALSE(field<QCheckBox>("dim_check")->isChecked());
}

// The lock is set from the View menu and the tray, not here: a save keeps it, also after "Reset to Defaults".
TEST_F(SettingsDialogTest, SavingKeepsTheDeckLock) {
    load(R"({"deck": {"brightness": 40, "locked": true}})");
    open();
    apply();
    EXPECT_EQ(saved()["deck"]["locked"], true);
    field<QPushButton>("reset_button")->click();
    ok();
    EXPECT_EQ(saved()["deck"]["locked"], true);
    // Brightness going back to 70 shows that the reset did take effect, so the lock was kept on
    // purpose and not because nothing was reset.
    EXPECT_EQ(saved()["deck"]["brightness"], 70);
    // Where nothing was ever locked, the deck stays unlocked.
    load(R"({"deck": {"brightness": 40}})");
    open();
    ok();
    // value() supplies false when the key is missing, so the check holds whether the save writes
    // the key or leaves it out.
    EXPECT_FALSE(saved()["deck"].value("locked", false));
}

// The Stream Deck + is offered as a virtual model, stored as "plus".
TEST_F(SettingsDialogTest, StreamDeckPlusIsAVirtualModel) {
    load(R"({"deck": {"virtual_deck_model": "plus"}})");
    open();
    auto* combo = field<QComboBox>("virtual_deck_combo");
    EXPECT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->currentText(), QStringLiteral("Stream Deck + (2\u00D74, strip and dials)"));
    combo->setCurrentIndex(2);
    apply();
    EXPECT_EQ(saved()["deck"]["virtual_deck_model"], "xl");
    combo->setCurrentIndex(3);
    ok();
    EXPECT_EQ(saved()["deck"]["virtual_deck_model"], "plus");
    EXPECT_EQ(cm->get_virtual_deck_size(), (keyvane::GridSize{2, 4}));
    // The previous save in this dialog stored the 4x8 "xl", so going back to "plus" counts as a
    // change, although the dialog was opened with "plus".
    EXPECT_TRUE(dialog->virtual_deck_changed());
}
