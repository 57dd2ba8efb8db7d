/*
 * Runs the real main window against a configuration store in a temporary directory and checks it
 * from outside: geometry, status texts, log lines and the saved file. A test usually prepares the
 * store, opens the window, which reads it, then acts through clicks, keys or direct calls. Fake
 * and recording controllers stand in where the window or its view hands work on, and modal boxes
 * are answered by a helper set up before the box opens. Layout results are read after posted
 * events are delivered, and saved values after the store's background writer has finished.
 */
#include "core/button_handler.h"
#include "core/config_manager.h"
#include "gui/deck_button.h"
#include "gui/deck_dial.h"
#include "gui/deck_strip.h"
#include "gui/info_bar.h"
#include "gui/main_window.h"
#include "gui/settings_dialog.h"
#include "gui/tray_icon.h"
#include "gui/window_view.h"
#include "recording_controller.h"
#include "support/fake_controller.h"
#include "support/gui_test.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

using keyvane::ConfigManager;
using keyvane::DeckWidget;
using keyvane::MainWindow;
using keyvane::SettingsDialog;
using keyvane::TrayIcon;
using keyvane::test::FakeController;
using keyvane::test::IntSignalRecorder;
using keyvane::test::LogCapture;
using keyvane::test::ModalAnswer;
using keyvane::test::read_file;
using keyvane::test::RecordingController;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using keyvane::test::write_file;
using json = ConfigManager::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Order matters here: the application comes first because widgets need it, and the window comes
// after the store it reads and saves through, so that it is destroyed before it.
class MainWindowTest : public ::testing::Test {
protected:
    keyvane::test::QtAppGuard app;
    LogCapture logs;
    TempDir dir;
    fs::path cfg_dir = dir / "cfg";
    std::unique_ptr<ConfigManager> cm;
    std::unique_ptr<MainWindow> window;

    void SetUp() override { load_config(); }

    // Without text the file on disk is left as it is, so a second call reads what the last close
    // saved, just as the next start of the program would.
    void load_config(const std::string& file_text = "") {
        fs::create_directories(cfg_dir);
        if (!file_text.empty())
            write_file(cfg_dir / "config.json", file_text);
        cm = std::make_unique<ConfigManager>(cfg_dir);
        cm->load();
    }

    // A second call stands for a restart on the same store: changes made to the store in between
    // are read by the new window. The new window is built before the assignment destroys the one
    // before it.
    MainWindow& open_window(bool show = true) {
        window = std::make_unique<MainWindow>(*cm);
        if (show)
            window->show();
        return *window;
    }

    // The file as the program leaves it: a close hands its save to the store's writer, which the program's end
    // waits for.
    json saved_window() {
        // Without this wait the file could still hold the state before the last save. A file with
        // no window section gives a null value, which then fails the comparison in the test.
        cm->finish_background_saves();
        return json::parse(read_file(cfg_dir / "config.json")).value("window", json());
    }
    QString status() const { return window->statusBar()->currentMessage(); }
    // Finds by object name and gives null when there is no such action, so a renamed action shows
    // up as a failure or a crash in the tests that use it.
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
};

} // namespace

TEST_F(MainWindowTest, FirstStartUsesDefaults) {
    open_window();
    EXPECT_EQ(window->windowTitle(), "Keyvane");
    EXPECT_EQ(window->size(), QSize(800, 600));
    EXPECT_EQ(window->minimumSize(), QSize(300, 267));
    EXPECT_FALSE(window->compact_mode());
    EXPECT_TRUE(window->show_deck_action()->isChecked());
    EXPECT_TRUE(window->deck_widget()->isVisible());
    EXPECT_FALSE(window->deck_widget()->fixed_size_mode()) << "the keys follow the window";
    EXPECT_EQ(window->info_bar()->toggle_button()->text(), QStringLiteral("\u25BC"));
    EXPECT_EQ(window->info_bar()->toggle_button()->toolTip(), "Hide Stream Deck (Ctrl+D)");
    EXPECT_EQ(status(), "Welcome to Keyvane");
    EXPECT_EQ(window->server_status_label()->text(), QStringLiteral("\u25CF Disconnected (ZORVA)"));
    EXPECT_EQ(window->deck_status_label()->text(), QStringLiteral("\u25CF No Deck"));
    EXPECT_EQ(window->deck_status_label()->palette().color(QPalette::WindowText), QColor("#d32f2f"));
    EXPECT_TRUE(logs.has("DEBUG", "No saved window geometry, using defaults"));
    EXPECT_TRUE(logs.has("INFO", "Main window initialized"));

    auto* tool_bar = window->findChild<QToolBar*>("InfoBarToolBar");
    ASSERT_NE(tool_bar, nullptr);
    EXPECT_EQ(tool_bar->windowTitle(), "InfoBar");
    EXPECT_FALSE(tool_bar->isMovable());
    EXPECT_FALSE(tool_bar->isFloatable());
    // Qt's main window offers a context menu for switching tool bars off. This policy stops the
    // request at the bar instead of passing it on to the window.
    EXPECT_EQ(tool_bar->contextMenuPolicy(), Qt::PreventContextMenu);
    EXPECT_EQ(window->info_bar()->parentWidget(), tool_bar);
    EXPECT_EQ(window->toolBarArea(tool_bar), Qt::TopToolBarArea);

    struct Entry {
        const char* name;
        const char* text;
        const char* shortcut;
        const char* tip;
    };
    // The empty shortcut becomes an empty key sequence, so the last entry also checks that the
    // About action has no shortcut at all.
    for (const Entry& e :
         {Entry{"settings_action", "&Settings...", "Ctrl+,", "Open settings dialog"},
          Entry{"quit_action", "&Quit", "Ctrl+Q", "Quit application"},
          Entry{"show_deck_action", "Show &Deck", "Ctrl+D", "Toggle deck visibility (compact mode)"},
          Entry{"fit_action", "&Fit Window to Deck", "Ctrl+F", "Resize window to optimal size for deck"},
          Entry{"about_action", "&About...", "", "About this application"}}) {
        QAction* a = action(e.name);
        ASSERT_NE(a, nullptr) << e.name;
        EXPECT_EQ(a->text(), e.text);
        EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromLatin1(e.shortcut))) << e.name;
        EXPECT_EQ(a->statusTip(), e.tip);
    }
    QStringList menus;
    for (QAction* a : window->menuBar()->actions())
        menus << a->text();
    // The order counts as well: the lock test further down takes the second menu as View.
    EXPECT_EQ(menus, (QStringList{"&File", "&View", "&Help"}));
}

TEST_F(MainWindowTest, RestoresSavedGeometryOnlyWhenComplete) {
    // All four numbers are needed. The next section lacks the height, and the window then falls
    // back to its default size instead of mixing stored and default values.
    cm->set_section("window", {{"x", 40}, {"y", 30}, {"width", 640}, {"height", 480}, {"compact_mode", false}});
    open_window();
    EXPECT_EQ(window->geometry(), QRect(40, 30, 640, 480));
    EXPECT_TRUE(logs.has("DEBUG", "Restored window geometry: 640x480 at (40,30)"));

    cm->set_section("window", {{"x", 40}, {"y", 30}, {"width", 640}});
    open_window();
    EXPECT_EQ(window->size(), QSize(800, 600));

    // Clears the lines of the first two windows. A value of the wrong type has to be reported and
    // must not stop the window from opening.
    logs.clear();
    cm->set_section("window", {{"x", "left"}, {"y", 30}, {"width", 640}, {"height", 480}});
    open_window();
    EXPECT_TRUE(logs.contains("Error restoring geometry: window.x is not an integer: left"));
    EXPECT_EQ(window->size(), QSize(800, 600));
}

TEST_F(MainWindowTest, StartsInCompactModeAtTheStoredOrDefaultPosition) {
    // No position is stored, so the window takes (100, 100).
    cm->set_section("window", {{"compact_mode", true}});
    open_window();
    EXPECT_TRUE(window->compact_mode());
    const QSize compact = window->effective_compact_size();
    EXPECT_EQ(window->geometry(), QRect(QPoint(100, 100), compact));
    EXPECT_EQ(window->minimumSize(), compact);
    EXPECT_FALSE(window->deck_widget()->isVisible());
    EXPECT_FALSE(window->show_deck_action()->isChecked());
    EXPECT_EQ(window->info_bar()->toggle_button()->text(), QStringLiteral("\u25B2"));

    // In compact mode the stored position is used but the stored 900x700 is not, because that size
    // belongs to the normal mode.
    cm->set_section("window", {{"compact_mode", true}, {"x", 250}, {"y", 80}, {"width", 900}, {"height", 700}});
    open_window();
    EXPECT_EQ(window->geometry(), QRect(QPoint(250, 80), compact));
}

TEST_F(MainWindowTest, CompactModeRoundTrip) {
    cm->set_section("window", {{"x", 10}, {"y", 20}, {"width", 700}, {"height", 500}, {"compact_mode", false}});
    open_window();

    // The switch goes through the info bar's button here and through the direct call on the way
    // back, so both routes are covered.
    keyvane::test::mouse_click(window->info_bar()->toggle_button());
    ASSERT_TRUE(window->compact_mode());
    const QSize compact = window->effective_compact_size();
    EXPECT_EQ(window->size(), compact);
    EXPECT_EQ(window->minimumSize(), compact);
    EXPECT_FALSE(window->deck_widget()->isVisible());
    EXPECT_FALSE(window->show_deck_action()->isChecked());
    EXPECT_EQ(window->info_bar()->toggle_button()->text(), QStringLiteral("\u25B2"));
    EXPECT_EQ(status(), "Deck hidden");
    EXPECT_TRUE(logs.has("INFO", "Compact mode enabled (deck hidden) - size: " + std::to_string(compact.width()) + "x" +
                                     std::to_string(compact.height())));
    // Compares the text and so the order of the keys too. The switch saves without waiting for a
    // close: x, y, width and height are still those of the normal window, and normal_width and
    // normal_height keep the size to return to.
    EXPECT_EQ(saved_window().dump(),
              R"({"x":10,"y":20,"width":700,"height":500,"compact_mode":true,"normal_width":700,"normal_height":500})");

    window->toggle_compact_mode();
    EXPECT_FALSE(window->compact_mode());
    EXPECT_EQ(window->size(), QSize(700, 500));
    EXPECT_EQ(window->minimumSize(), QSize(300, 267));
    EXPECT_TRUE(window->deck_widget()->isVisible());
    EXPECT_TRUE(window->show_deck_action()->isChecked());
    EXPECT_EQ(status(), "Deck visible");
    EXPECT_TRUE(logs.has("INFO", "Compact mode disabled (deck visible) - restored to 700x500"));
    // Leaving compact mode saves again, so a crash afterwards would not bring the strip back at
    // the next start.
    EXPECT_EQ(saved_window()["compact_mode"], false);
    EXPECT_EQ(saved_window()["normal_width"], 700);
}

TEST_F(MainWindowTest, LeavingCompactModeWithoutStoredSizeGivesTheDefault) {
    // Nothing but the mode is stored, so there is no size to go back to and the default one has to
    // be used.
    cm->set_section("window", {{"compact_mode", true}});
    open_window();
    window->toggle_compact_mode();
    EXPECT_EQ(window->size(), QSize(800, 600));
    EXPECT_EQ(window->minimumSize(), QSize(300, 267));
}

TEST_F(MainWindowTest, CloseSavesGeometryInBothModes) {
    // The stray normal_width of 1 is there to be dropped: the comparison below is for the whole
    // section, so a key left over from before would fail it.
    cm->set_section("window", {{"x", 60}, {"y", 70}, {"width", 640}, {"height", 480}, {"normal_width", 1}});
    open_window();
    window->resize(720, 520);
    window->close();
    EXPECT_TRUE(logs.has("INFO", "Main window closing"));
    // The position is read back from the window instead of being taken as (60, 70), since the
    // platform may place the window a little differently. The size is the one just asked for.
    const QRect g = window->geometry();
    EXPECT_EQ(saved_window(),
              (json{{"x", g.x()}, {"y", g.y()}, {"width", 720}, {"height", 520}, {"compact_mode", false}}));

    // Closing in compact mode keeps the position of the last close in normal mode.
    open_window();
    window->toggle_compact_mode();
    // Moves only the compact strip. The saved x and y have to stay those of the normal window, or
    // its place would be lost by moving the strip.
    window->move(300, 300);
    window->close();
    const json stored = saved_window();
    EXPECT_EQ(stored["compact_mode"], true);
    EXPECT_EQ(stored["x"], g.x());
    EXPECT_EQ(stored["width"], 720);

    load_config(); // the next start
    open_window();
    EXPECT_TRUE(window->compact_mode());
    EXPECT_EQ(window->geometry().topLeft(), g.topLeft());
}

TEST_F(MainWindowTest, FitWindowToDeck) {
    open_window();
    // With no grid there is nothing to fit to. The call only says so and leaves the window alone.
    window->fit_window_to_deck();
    EXPECT_EQ(status(), "No deck configured");
    EXPECT_TRUE(logs.has("DEBUG", "No deck grid configured"));

    window->configure_deck_grid();
    QCoreApplication::sendPostedEvents();
    // What the window holds besides the deck, as laid out.
    const auto around = [&] { return window->height() - window->deck_widget()->height(); };
    // 300 px is the height of the deck itself with three rows of 80 px keys. The two-row deck
    // below takes 210, so one row more or less changes the height by 90.
    const int height = 300 + around();
    // 480 px of keys, or the typical info line where the font in use makes it wider (Wine's default font: 482 px).
    const int width = std::max(480, window->info_bar()->readable_width());
    window->fit_window_to_deck();
    EXPECT_EQ(window->size(), QSize(width, height));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window->deck_widget()->key_side(), 80);
    const std::string fitted = std::to_string(width) + "x" + std::to_string(height);
    EXPECT_EQ(status().toStdString(), "Window fitted to deck (" + fitted + ")");
    EXPECT_TRUE(logs.has("INFO", "Fitting window to deck: " + fitted));
    // The platform is passed in, so the Windows value can be checked on another system as well.
    EXPECT_EQ(MainWindow::height_offset(MainWindow::Platform::Windows), 23);

    // The minimum size still holds.
    cm->set("deck", "virtual_deck_model", "mini");
    window->configure_deck_grid();
    window->set_minimum_size_custom(350, 300);
    QCoreApplication::sendPostedEvents();
    const int mini_height = 210 + around();
    window->fit_window_to_deck();
    // A 2 x 3 deck is narrower than a typical info line: the window takes the line's width (the configured minimum
    // height leaves the keys room to grow past 80 px here).
    const int readable = window->info_bar()->readable_width();
    EXPECT_GT(readable, 300);
    // In each direction the larger value wins: the width is at least 350 and the height at least
    // 300, even where the smaller deck would need less.
    EXPECT_EQ(window->size(), QSize(std::max(350, readable), std::max(300, mini_height)));
    QCoreApplication::sendPostedEvents();
    EXPECT_GE(window->deck_widget()->key_side(), 80);
    window->update_info_summary({{"Yagi"}, {"Beverage N"}, 14000.0, 14350.0, true});
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window->info_bar()->info_label()->text(), "TX: Yagi  |  RX: Beverage N  |  14.000 - 14.350 MHz")
        << "shown in full, not cut";

    window->toggle_compact_mode();
    // Earlier fits logged their own lines. Clearing them leaves only what the refused fit writes.
    logs.clear();
    window->fit_window_to_deck();
    const QSize compact = window->effective_compact_size();
    EXPECT_EQ(window->size(), compact);
    EXPECT_EQ(status(), "Exit compact mode first");
    EXPECT_TRUE(logs.has("DEBUG", "Cannot fit window in compact mode"));
    // A new minimum set in compact mode is kept but not applied yet. It takes effect on leaving
    // the mode, which the last line checks with 310x280.
    window->set_minimum_size_custom(310, 280);
    EXPECT_EQ(window->minimumSize(), compact); // the compact size stays the minimum
    window->toggle_compact_mode();
    EXPECT_EQ(window->minimumSize(), QSize(310, 280));
}

// The virtual Stream Deck +: its strip shows the controller's picture at the size the controller is told, its dials
// and the strip reach the controller, and the window fits around all of it. A physical deck's copy has keys only.
TEST_F(MainWindowTest, StreamDeckPlusLayoutShowsTheStripAndReachesTheController) {
    // The model has to be in the store before the grid is configured, as that is when it is read.
    cm->set("deck", "virtual_deck_model", "plus");
    open_window();
    keyvane::WindowView view(*window);
    RecordingController controller;
    view.set_controller(&controller);
    // A default QSize is invalid, not zero by zero, so this is the view's way of saying that there
    // is no strip.
    EXPECT_EQ(view.screen_pixel_size(), QSize()) << "no grid yet";
    // No physical grid is given, so the layout comes from the virtual model in the store: two rows
    // of four keys plus the strip and dials.
    view.configure_grid(std::nullopt);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view.grid_size(), (keyvane::GridSize{2, 4}));
    DeckWidget* deck = window->deck_widget();
    ASSERT_NE(deck->strip(), nullptr);
    EXPECT_TRUE(deck->strip()->isVisible());
    EXPECT_TRUE(deck->dial(0)->isVisible() && deck->dial(1)->isVisible());
    EXPECT_FALSE(view.screen_pixel_size().isEmpty());
    EXPECT_EQ(view.screen_pixel_size(), deck->strip()->size());
    // The controller draws the pictures and has to learn their size. The last size it was told
    // must be the one the view reports now.
    ASSERT_FALSE(controller.key_sizes.empty()) << "told to draw the keys and the strip";
    EXPECT_EQ(controller.key_sizes.back(), view.key_pixel_size());

    QImage picture(view.screen_pixel_size(), QImage::Format_RGB32);
    picture.fill(QColor(0x20, 0x80, 0x90));
    view.set_screen_image(picture);
    EXPECT_EQ(deck->strip()->grab().toImage().pixelColor(5, 5), QColor(0x20, 0x80, 0x90));
    // A null image clears the strip, so an old picture does not stay behind.
    view.set_screen_image(QImage());
    EXPECT_TRUE(deck->strip()->image().isNull());

    // Builds a wheel event by hand, aimed at the middle of the target. sendEvent() delivers it
    // before returning, so the recorded turns can be read right after.
    const auto wheel = [](QWidget* target, int angle) {
        const QPointF at = target->rect().center();
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
    };
    wheel(deck->dial(0), 120);
    wheel(deck->dial(1), -240);
    QTest::keyClick(deck->dial(0), Qt::Key_Left);
    // A wheel notch is an angle of 120, so 120 gives one step and -240 gives two steps back. The
    // left arrow key counts as one step back. Each pair is the dial and its signed steps.
    EXPECT_EQ(controller.dial_turns, (std::vector<std::pair<int, int>>{{0, 1}, {1, -2}, {0, -1}}));
    QTest::mouseClick(deck->dial(1), Qt::LeftButton);
    QTest::keyClick(deck->dial(0), Qt::Key_Space);
    // A mouse click and the space key are the same press to the controller. The list keeps their
    // order: dial 1 first, then dial 0.
    EXPECT_EQ(controller.dial_presses, (std::vector<int>{1, 0}));
    const QSize strip = view.screen_pixel_size();
    QTest::mouseClick(deck->strip(), Qt::LeftButton, Qt::NoModifier, QPoint(17, 3));
    // The last pixel of the strip, one less than its width and height, checks that taps are passed
    // on in the strip's own coordinates up to the edge.
    QTest::mouseClick(deck->strip(), Qt::LeftButton, Qt::NoModifier, QPoint(strip.width() - 1, strip.height() - 1));
    EXPECT_EQ(controller.strip_taps, (std::vector<QPoint>{{17, 3}, {strip.width() - 1, strip.height() - 1}}));
    EXPECT_TRUE(controller.gestures.empty()) << "no key was pressed";

    // The fitted window holds the keys at their reference size with the strip and dials under them.
    window->fit_window_to_deck();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(deck->key_side(), DeckWidget::BUTTON_SIZE);
    EXPECT_EQ(deck->height(), deck->layout_size(DeckWidget::BUTTON_SIZE).height());
    EXPECT_EQ(view.screen_pixel_size(), QSize(350, 44));
    EXPECT_TRUE(deck->rect().contains(deck->dial(1)->geometry()));

    // A physical deck in use: its copy has keys only, and the strip's going is told.
    controller.key_sizes.clear();
    // The same two by four grid, but now given as a physical deck. The strip goes although the
    // model in the store still has one, so the number of keys does not decide it.
    view.configure_grid(keyvane::GridSize{2, 4});
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(deck->strip(), nullptr);
    EXPECT_EQ(view.screen_pixel_size(), QSize());
    EXPECT_FALSE(controller.key_sizes.empty());
    // With no strip the picture is simply not shown. A controller that has not caught up with the
    // change must not cause a crash.
    view.set_screen_image(picture); // nothing to show it on
    view.configure_grid(std::nullopt);
    EXPECT_NE(deck->strip(), nullptr);
    // The view and the controller are locals and end before the fixture's window does, so the
    // controller is taken away first.
    view.set_controller(nullptr);
}

TEST_F(MainWindowTest, GridFollowsThePhysicalDeckOrTheVirtualModel) {
    cm->set("deck", "virtual_deck_model", "xl");
    open_window();
    // The first grid wins when it is given. In the next call it is absent, and the result is the
    // 4x8 of the model in the store and not the 2x3 passed as the second grid.
    window->configure_deck_grid(keyvane::GridSize{2, 3}, keyvane::GridSize{4, 8});
    EXPECT_EQ(window->deck_widget()->get_grid_size(), (keyvane::GridSize{2, 3}));
    EXPECT_EQ(status(), "Deck grid configured: 2x3");
    window->configure_deck_grid(std::nullopt, keyvane::GridSize{2, 3});
    EXPECT_EQ(window->deck_widget()->get_grid_size(), (keyvane::GridSize{4, 8}));
    EXPECT_EQ(status(), "Deck grid configured: 4x8");
    EXPECT_EQ(window->size(), QSize(800, 600)); // not resized
}

TEST_F(MainWindowTest, StatusLightsAndInfoLine) {
    open_window();
    struct Case {
        std::function<void()> call;
        QLabel* label;
        QString text;
        const char* color;
        QString message;
    };
    QLabel* server = window->server_status_label();
    QLabel* deck = window->deck_status_label();
    // The calls are stored as functions and run in the loop, one after the other on the same
    // window, so the checks follow each change and not just the last one.
    const Case cases[] = {
        {[&] { window->update_zorva_status(true); }, server, "\u25CF Connected (ZORVA)", "#4caf50",
         "Connected to ZORVA server"},
        {[&] { window->update_zorva_status(true, "Connected to 10.0.0.2:12059"); }, server, "\u25CF Connected (ZORVA)",
         "#4caf50", "Connected to 10.0.0.2:12059"},
        {[&] { window->update_zorva_status(false); }, server, "\u25CF Disconnected (ZORVA)", "#d32f2f",
         "Disconnected from ZORVA server"},
        {[&] { window->update_zorva_status(false, "Connection lost"); }, server, "\u25CF Disconnected (ZORVA)",
         "#d32f2f", "Connection lost"},
        {[&] { window->update_deck_status(true, "Stream Deck XL"); }, deck, "\u25CF Deck: Stream Deck XL", "#4caf50",
         "Stream Deck Stream Deck XL connected"},
        {[&] { window->update_deck_status(true); }, deck, "\u25CF Deck Connected", "#4caf50", "Stream Deck connected"},
        {[&] { window->update_deck_status(false, "Switching deck..."); }, deck, "\u25CF No Deck", "#d32f2f",
         "Stream Deck disconnected"},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(c.label->text(), c.text);
        EXPECT_EQ(c.label->palette().color(QPalette::WindowText), QColor(c.color));
        EXPECT_EQ(status(), c.message);
    }
    // An id of 0 is an antenna like any other and must not be taken for none.
    window->update_info_bar(0, "Dip", 2, "Beam", 14000, 14350);
    EXPECT_EQ(window->info_bar()->text(), "TX: Dip  |  RX: Beam  |  14.000 - 14.350");
    window->show_message("held", 0);
    EXPECT_EQ(status(), "held");
    // Without a tray (the offscreen platform) the window stays; with one (Windows' own) it goes to the tray.
    window->minimize_to_tray();
    if (window->tray_icon()) {
        EXPECT_TRUE(logs.has("INFO", "Window hidden to the tray"));
        EXPECT_FALSE(window->isVisible());
    } else {
        EXPECT_TRUE(logs.has("WARNING", "System tray not available"));
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(MainWindowTest, ProvisionalClickMessagesUntilTheControllerTakesOver) {
    open_window();
    window->configure_deck_grid();
    QWidget* key = window->deck_widget()->button(4);
    keyvane::test::mouse_click(key);
    // A single click can only be told from the first half of a double click once the double-click
    // time has run out, so its message comes late and has to be waited for.
    ASSERT_TRUE(wait_until([&] { return status() == "Button 4: Single-click"; }));
    EXPECT_TRUE(logs.has("INFO", "Deck button 4 single-clicked"));
    keyvane::test::mouse_click(key);
    keyvane::test::mouse_click(key);
    // The second click settles the matter, so nothing needs to be waited for here, and neither
    // does the right click below.
    EXPECT_EQ(status(), "Button 4: Double-click");
    keyvane::test::mouse_click(key, Qt::RightButton);
    EXPECT_EQ(status(), "Button 4: RX-only");
    EXPECT_TRUE(logs.has("INFO", "Deck button 4 right-clicked (RX-only)"));

    // What the controller does when it wires the virtual keys.
    DeckWidget* deck = window->deck_widget();
    // With a null receiver and slot Qt removes whatever is connected to the signal, the window's
    // own handlers included.
    QObject::disconnect(deck, &DeckWidget::button_single_clicked, nullptr, nullptr);
    QObject::disconnect(deck, &DeckWidget::button_double_clicked, nullptr, nullptr);
    QObject::disconnect(deck, &DeckWidget::button_right_clicked, nullptr, nullptr);
    window->show_message("wired", 0);
    keyvane::test::mouse_click(key, Qt::RightButton);
    keyvane::test::mouse_click(key);
    // Waits so that a single click held back for the double-click time would have had its chance
    // to show. A check right after the click would pass too early.
    EXPECT_FALSE(wait_until([&] { return status() != "wired"; }, 450ms));
}

TEST_F(MainWindowTest, KeyboardShortcuts) {
    open_window();
    // Window shortcuts work only in the active window, so the keys would be lost without this.
    ASSERT_TRUE(keyvane::test::activate(window.get()));
    window->configure_deck_grid();

    keyvane::test::key_click(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(window->compact_mode());
    keyvane::test::key_click(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(window->compact_mode());

    keyvane::test::key_click(window.get(), Qt::Key_F, Qt::ControlModifier);
    const int fitted_width = std::max(480, window->info_bar()->readable_width());
    EXPECT_EQ(window->width(), fitted_width);

    {
        // The helper has to exist before the key is pressed: the dialog runs its own event loop,
        // and key_click() returns only after the dialog has been closed.
        ModalAnswer cancel([](QWidget* modal) { modal->close(); });
        keyvane::test::key_click(window.get(), Qt::Key_Comma, Qt::ControlModifier);
        EXPECT_TRUE(cancel.answered());
        EXPECT_TRUE(logs.has("INFO", "Opening settings dialog"));
        EXPECT_TRUE(logs.has("DEBUG", "Settings dialog cancelled"));
    }
    // The dialog had the focus, so the window is made active again before the next shortcut.
    ASSERT_TRUE(keyvane::test::activate(window.get()));

    keyvane::test::key_click(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());
    // Quitting saves the size the window had at that moment, here the fitted width, which may be
    // more than 480 with a wide font.
    EXPECT_EQ(saved_window()["width"], fitted_width);
}

TEST_F(MainWindowTest, AboutBox) {
    open_window();
    QString title, text;
    // Closes any modal window, also one of the wrong kind, so the test cannot hang in it. The
    // title then stays empty and the checks below report it.
    ModalAnswer read([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            title = box->windowTitle();
            text = box->text();
        }
        modal->close();
    });
    action("about_action")->trigger();
    ASSERT_TRUE(read.answered());
    EXPECT_EQ(title, "About Keyvane");
    EXPECT_TRUE(text.startsWith("<h2>Keyvane</h2><p><b>Version:</b> 1.0.1</p><p><b>Protocol:</b> TELQUA</p>"));
    EXPECT_TRUE(text.contains("Control amateur radio antenna switching with Elgato Stream Deck."));
    EXPECT_TRUE(text.contains("Released under the MIT License."));
    for (const char* component : {"Qt 6: GNU LGPL version 3", "hidapi: BSD 3-Clause License", "spdlog: MIT License",
                                  "fmt: MIT License", "libjpeg-turbo: IJG, BSD 3-Clause and zlib licences",
                                  "nlohmann_json: MIT License", "DejaVu Sans font: Bitstream Vera Fonts licence"})
        EXPECT_TRUE(text.contains(component)) << component;
    // The file it names is there (the source tree's copy, for a program run from its build directory).
    const QRegularExpression file(QStringLiteral("The licence texts are in (.*?)\\.</p>"));
    const QRegularExpressionMatch m = file.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    EXPECT_TRUE(QFileInfo(m.captured(1)).isFile()) << m.captured(1).toStdString();
    EXPECT_FALSE(text.contains("PSF"));
}

// ---- the settings flow ------------------------------------------------------------------------------------------

namespace {

using Edit = std::function<void(SettingsDialog*)>;

// Gives null when the child is missing or has another type. The callers use the result directly,
// so the object names in the dialog have to stay as they are written here.
template <typename T>
T* in(SettingsDialog* d, const char* name) {
    return d->findChild<T*>(name);
}
// The standard buttons are looked up by their role in the box and not by their text, which can
// differ between platforms and languages.
QPushButton* box_button(SettingsDialog* d, QDialogButtonBox::StandardButton which) {
    return in<QDialogButtonBox>(d, "button_box")->button(which);
}

} // namespace

// Adds to the window fixture what the settings dialog needs to offer a choice, and the steps to
// open, edit and leave it. The edits are small functions, so a test can pass one alone or combine
// several.
class SettingsFlowTest : public MainWindowTest {
protected:
    FakeController controller;

    void SetUp() override {
        // Has to come first, since it creates the store and the directory that the lines below
        // fill.
        MainWindowTest::SetUp();
        fs::create_directories(cfg_dir / "themes");
        write_file(cfg_dir / "themes" / "default.json", "{}");
        write_file(cfg_dir / "themes" / "dark.json", "{}");
        // Gives the deck list an entry besides its first, so that choosing index 1 is a real
        // change.
        cm->set("deck", "known_decks",
                json::array({{{"serial", "CL22"}, {"type", "Stream Deck Original"}, {"rows", 3}, {"columns", 5}}}));
    }

    // Opens File > Settings..., edits the dialog, then presses OK (or Apply and then Cancel).
    void run(const Edit& edit, bool apply_then_cancel = false) {
        // Set up before the action is triggered, because trigger() does not return until the
        // dialog is closed.
        ModalAnswer answer([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            edit(dialog);
            // Apply leaves the dialog open, so Cancel is needed to end it. Whatever happened by
            // then is the work of Apply alone.
            if (apply_then_cancel) {
                box_button(dialog, QDialogButtonBox::Apply)->click();
                box_button(dialog, QDialogButtonBox::Cancel)->click();
            } else {
                box_button(dialog, QDialogButtonBox::Ok)->click();
            }
        });
        action("settings_action")->trigger();
        ASSERT_TRUE(answer.answered());
    }

    // Chosen by the text shown. The tests then expect the store to hold dark, the name of the
    // theme's file without its extension.
    static void theme(SettingsDialog* d) { in<QComboBox>(d, "theme_combo")->setCurrentText("Dark"); }
    static void deck(SettingsDialog* d) { in<QComboBox>(d, "deck_combo")->setCurrentIndex(1); }
    static void model(SettingsDialog* d) { in<QComboBox>(d, "virtual_deck_combo")->setCurrentIndex(2); }
    static void brightness(SettingsDialog* d) { in<QSlider>(d, "brightness_slider")->setValue(55); }
};

// OK hands every change to the controller at once, which compares and carries them out; the window only fits
// itself to a changed virtual model afterwards.
TEST_F(SettingsFlowTest, OkHandsAllChangesToTheControllerOnce) {
    open_window().set_app_controller(&controller);
    run([](SettingsDialog* d) {
        theme(d);
        deck(d);
        brightness(d);
    });
    EXPECT_EQ(controller.apply_settings_calls, 1);
    // The total leaves out apply_settings, which was called once above. Zero here means that the
    // window asked for nothing else, such as a reconnect of its own.
    EXPECT_EQ(controller.total_calls(), 0) << "nothing is decided by the window";
    EXPECT_TRUE(logs.has("INFO", "Settings saved, configuration updated"));
    // The window only notes what has changed. The lines are in the log although the work itself is
    // left to the controller.
    EXPECT_TRUE(logs.has("INFO", "Theme selection changed - reloading theme"));
    EXPECT_TRUE(logs.has("INFO", "Deck selection changed - reloading deck connection"));
    EXPECT_EQ(cm->get("app", "theme_name"), "dark");
}

TEST_F(SettingsFlowTest, VirtualModelChangeFitsTheWindowLater) {
    open_window().set_app_controller(&controller);
    window->configure_deck_grid();
    run(model);
    EXPECT_EQ(controller.apply_settings_calls, 1);
    EXPECT_TRUE(logs.has("INFO", "Virtual deck model changed - reconfiguring grid"));
    // The fit does not happen while the dialog is closing but later from the event loop, so the
    // test has to let that loop run.
    EXPECT_TRUE(wait_until([&] { return logs.contains("Fitting window to deck"); }));
}

TEST_F(SettingsFlowTest, VirtualModelChangeInCompactModeDoesNotFit) {
    open_window().set_app_controller(&controller);
    window->configure_deck_grid();
    window->toggle_compact_mode();
    run(model);
    EXPECT_EQ(controller.apply_settings_calls, 1);
    // Gives a delayed fit time to show up before its absence is taken as proof.
    EXPECT_FALSE(wait_until([&] { return logs.contains("Fitting window to deck"); }, 400ms));
    // The fit must not even be tried: a refused try would replace the status text with a hint that
    // the user did not ask for.
    EXPECT_FALSE(logs.contains("Cannot fit window in compact mode"));
}

TEST_F(SettingsFlowTest, ApplyActsOnceAndCancelAfterwardsDoesNothingMore) {
    open_window().set_app_controller(&controller);
    // Apply acts on the change. Cancel then closes the dialog without undoing it and without
    // handing it over a second time.
    run(theme, /*apply_then_cancel=*/true);
    EXPECT_EQ(controller.apply_settings_calls, 1);
    EXPECT_TRUE(logs.has("DEBUG", "Settings dialog cancelled"));
    EXPECT_EQ(cm->get("app", "theme_name"), "dark");
}

TEST_F(SettingsFlowTest, WorksWithoutAController) {
    open_window();
    run(brightness);
    EXPECT_EQ(status(), "Settings saved");
    // Read without waiting for the background writer: unlike the save at a close, the save of the
    // settings is on disk by the time the dialog has ended.
    EXPECT_EQ(json::parse(read_file(cfg_dir / "config.json"))["deck"]["brightness"], 55);
    run(theme);
    EXPECT_TRUE(logs.has("INFO", "Theme selection changed - reloading theme"));
}

TEST_F(MainWindowTest, DeckIsCentredAndKeysFollowTheWindowWithoutClipping) {
    open_window();
    window->configure_deck_grid(); // 3 x 5
    DeckWidget* deck = window->deck_widget();
    // Connected before the first resize, so no change of the key size is missed.
    IntSignalRecorder sizes{deck, &DeckWidget::key_size_changed};
    // The smallest rectangle around all the keys, in window coordinates. It starts out null, and
    // uniting a null rectangle with another gives the other one, so the first key needs no special
    // case.
    const auto keys_rect = [&] {
        QRect r;
        for (int i = 0; i < deck->get_button_count(); ++i)
            r |= QRect(deck->button(i)->mapTo(window.get(), QPoint(0, 0)), deck->button(i)->size());
        return r;
    };
    // No key has side 0, so the first size passes the check for a change without a case of its
    // own.
    int last_side = 0;
    for (QSize size : {QSize(800, 600), QSize(1400, 1000), QSize(520, 420)}) {
        window->resize(size);
        QCoreApplication::sendPostedEvents();
        const QRect keys = keys_rect();
        const QRect area(deck->mapTo(window.get(), QPoint(0, 0)), deck->size());
        EXPECT_TRUE(area.contains(keys)) << size.width() << "x" << size.height();
        // An odd number of spare pixels cannot be shared equally, so the two margins may differ by
        // one.
        EXPECT_LE(std::abs((keys.left() - area.left()) - (area.right() - keys.right())), 1) << "centred across";
        EXPECT_LE(std::abs((keys.top() - area.top()) - (area.bottom() - keys.bottom())), 1) << "centred down";
        EXPECT_NE(deck->key_side(), last_side) << size.width() << "x" << size.height();
        EXPECT_GE(deck->key_side(), DeckWidget::MIN_KEY_SIDE);
        EXPECT_LE(deck->key_side(), DeckWidget::MAX_KEY_SIDE);
        last_side = deck->key_side();
    }
    // Three sizes but two signals at least: the window may already have been at 800x600, and then
    // the first resize changes nothing.
    EXPECT_GE(sizes.count(), 2);
    EXPECT_EQ(sizes.hits().back().value, deck->key_size());

    // Made as small as it goes: the minimum size keeps the deck at its smallest keys, nothing cut off.
    window->resize(100, 100);
    QCoreApplication::sendPostedEvents();
    EXPECT_GE(window->width(), deck->layout_size(DeckWidget::MIN_KEY_SIDE).width());
    EXPECT_LT(deck->key_side(), 80);
    EXPECT_TRUE(window->rect().contains(keys_rect()));
    EXPECT_TRUE(QRect(QPoint(0, 0), window->centralWidget()->size())
                    .contains(QRect(deck->mapTo(window->centralWidget(), QPoint(0, 0)), deck->size())));

    // "Fit Window to Deck" gives the 80 px layout.
    window->fit_window_to_deck();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(deck->key_side(), 80);
    // The side of a key and the size of its picture are different numbers: 80 px of side leave 72
    // for the picture. The signal reports the second one.
    EXPECT_EQ(deck->key_size(), 72);
}

TEST_F(MainWindowTest, CompactStripShowsItsButtonAndBothLightsWhole) {
    cm->set_section("window", {{"compact_mode", true}});
    open_window();
    // A long line on purpose: the text has to give way, not the button or the lights.
    window->update_info_summary({{"Yagi", "Stack Hi", "Stack Lo"}, {"Beverage North"}, 14000.0, 14350.0, true});
    QCoreApplication::sendPostedEvents();
    const QRect inside = window->rect();
    // The widgets have different parents, so their own geometries cannot be compared. Mapping them
    // to the window gives them common coordinates.
    const auto in_window = [&](QWidget* w) { return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()); };
    // The platform's compact size is a lower limit. The strip may be wider where the font needs
    // more room for its contents.
    EXPECT_GE(window->width(), MainWindow::compact_size(MainWindow::host_platform()).width());
    const QRect toggle = in_window(window->info_bar()->toggle_button());
    const QRect server = in_window(window->server_status_label());
    const QRect deck = in_window(window->deck_status_label());
    EXPECT_TRUE(window->info_bar()->toggle_button()->isVisible());
    EXPECT_TRUE(inside.contains(toggle));
    EXPECT_TRUE(inside.contains(server));
    EXPECT_TRUE(inside.contains(deck));
    EXPECT_FALSE(server.intersects(deck));
    EXPECT_FALSE(toggle.intersects(server) || toggle.intersects(deck));
    EXPECT_FALSE(toggle.intersects(in_window(window->menuBar())));
    // Each light shows its whole text.
    for (QLabel* light : {window->server_status_label(), window->deck_status_label()})
        EXPECT_GE(light->width(), light->sizeHint().width()) << light->text().toStdString();
}

TEST_F(MainWindowTest, InfoBarStaysAndShowsTheSummary) {
    open_window();
    ASSERT_TRUE(keyvane::test::activate(window.get()));
    // A right click on the menu bar offers no menu that could hide the info bar.
    // (Should a menu open, it is closed again from the event loop so that the test goes on.)
    bool popup_seen = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup_seen = true;
            popup->close();
        }
    });
    closer.start(20);
    // The event carries both positions, in the menu bar and on the screen, as a real right click
    // does. A menu opened for it would appear at the second one.
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(300, 5), window->menuBar()->mapToGlobal(QPoint(300, 5)));
    QApplication::sendEvent(window->menuBar(), &request);
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(popup_seen);
    // The timer catches a menu that runs a loop of its own. One that was merely shown would still
    // be open here.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_TRUE(window->info_bar()->isVisible());

    window->update_info_summary({{"Yagi", "Stack Hi", "Stack Lo"}, {"Beverage N"}, 14000.0, 14350.0, true});
    EXPECT_EQ(window->info_bar()->text(), "TX: Yagi + Stack Hi + Stack Lo  |  RX: Beverage N  |  14.000 - 14.350 MHz");
    window->update_info_summary({{"Yagi"}, {"Beverage N"}, 14000.0, 14350.0, false});
    EXPECT_TRUE(window->info_bar()->text().startsWith("(last known)"));
    EXPECT_FALSE(window->info_bar()->live());
}

TEST_F(MainWindowTest, ConnectionNoticeStaysUntilHiddenAndOpensTheSettings) {
    open_window();
    window->configure_deck_grid();
    EXPECT_FALSE(window->connection_notice_visible());
    window->show_connection_notice("Not connected: no answer from 127.0.0.1:1");
    // A short message is shown and runs out. The notice must not share its place, or it would
    // vanish with it and leave the user without the reason.
    window->show_message("something else", 100);
    EXPECT_TRUE(wait_until([&] { return status().isEmpty(); }));
    EXPECT_TRUE(window->connection_notice()->isVisible()) << "not a status message that goes away";
    EXPECT_EQ(window->connection_notice_text(), "Not connected: no answer from 127.0.0.1:1");
    auto* label = window->findChild<QLabel*>("connection_notice_label");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains("no answer from 127.0.0.1:1"));
    auto* button = window->findChild<QPushButton*>("connection_notice_button");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Settings...");
    {
        // The notice's button leads to the same modal dialog as the menu entry, so the click
        // returns only after the helper has closed it.
        ModalAnswer cancel([](QWidget* modal) { modal->close(); });
        keyvane::test::mouse_click(button);
        EXPECT_TRUE(cancel.answered());
    }
    EXPECT_TRUE(logs.has("INFO", "Opening settings dialog"));
    // The notice and the deck share the window: nothing of either is cut off.
    QCoreApplication::sendPostedEvents();
    const QRect notice(window->connection_notice()->mapTo(window.get(), QPoint(0, 0)),
                       window->connection_notice()->size());
    const QRect deck(window->deck_widget()->mapTo(window.get(), QPoint(0, 0)), window->deck_widget()->size());
    EXPECT_FALSE(notice.intersects(deck));
    // A second notice replaces the text of the one in view, with no need to hide it first.
    window->show_connection_notice("Not connected: connection refused");
    EXPECT_EQ(window->connection_notice_text(), "Not connected: connection refused");
    window->hide_connection_notice();
    EXPECT_FALSE(window->connection_notice_visible());
}

TEST_F(MainWindowTest, DeckCaptionFollowsTheDeckStatus) {
    open_window();
    auto* caption = window->deck_widget()->findChild<QLabel*>("deck_info_label");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "No Stream Deck configured");
    window->update_deck_status(true, "Stream Deck MK.2");
    EXPECT_EQ(caption->text(), "Stream Deck Stream Deck MK.2 connected");
    window->configure_deck_grid();
    // Clearing the grid brings the caption back into use. It has to remember that a deck is
    // connected and not return to the text for none.
    window->deck_widget()->clear_grid(); // a grid rebuilt while the deck stays
    EXPECT_FALSE(caption->text().contains("No Stream Deck"));
    window->update_deck_status(false);
    EXPECT_EQ(caption->text(), "No Stream Deck configured");
}

TEST_F(MainWindowTest, TimingComesFromTheConfiguration) {
    // The times are in the store before the window opens. The keys are created later by the grid
    // and have to take them over from the deck widget.
    cm->set_section("timing", {{"long_press_ms", 1000}, {"double_click_ms", 450}});
    open_window();
    EXPECT_EQ(window->deck_widget()->long_press_ms(), 1000);
    EXPECT_EQ(window->deck_widget()->double_click_ms(), 450);
    window->configure_deck_grid();
    EXPECT_EQ(window->deck_widget()->button(3)->double_click_ms(), 450);

    // What Settings OK leads to; values that are no positive number take the defaults table's.
    cm->set_section("timing", {{"long_press_ms", "soon"}, {"double_click_ms", -3}});
    window->apply_timing_settings();
    EXPECT_EQ(window->deck_widget()->long_press_ms(), ConfigManager::DEFAULT_CONFIG["timing"]["long_press_ms"]);
    EXPECT_EQ(window->deck_widget()->double_click_ms(), ConfigManager::DEFAULT_CONFIG["timing"]["double_click_ms"]);
    cm->set_section("timing", {{"long_press_ms", 600}, {"double_click_ms", 250}});
    // The grid is not rebuilt, so the keys already on screen have to be updated in place.
    window->apply_timing_settings();
    EXPECT_EQ(window->deck_widget()->button(3)->long_press_ms(), 600);
    EXPECT_EQ(window->deck_widget()->button(3)->double_click_ms(), 250);
    // Below the lowest times the settings allow, the on-screen keys take the defaults, as the deck's keys do.
    cm->set_section("timing", {{"long_press_ms", 99}, {"double_click_ms", 49}});
    window->apply_timing_settings();
    EXPECT_EQ(window->deck_widget()->long_press_ms(), ConfigManager::DEFAULT_CONFIG["timing"]["long_press_ms"]);
    EXPECT_EQ(window->deck_widget()->double_click_ms(), ConfigManager::DEFAULT_CONFIG["timing"]["double_click_ms"]);
    // The keys of a physical deck get their time from gesture_delay(). Comparing with it keeps a
    // press on the screen and one on the device the same length.
    EXPECT_EQ(std::chrono::milliseconds(window->deck_widget()->long_press_ms()),
              keyvane::gesture_delay(*cm, "long_press_ms"));
    cm->set_section("timing", {{"long_press_ms", 100}, {"double_click_ms", 50}});
    window->apply_timing_settings();
    EXPECT_EQ(window->deck_widget()->long_press_ms(), 100);
    EXPECT_EQ(window->deck_widget()->double_click_ms(), 50);
}

TEST_F(MainWindowTest, TrayMenuShowsHidesAndQuits) {
    open_window();
    // Only holds where the platform has no tray. With one, the window may have an icon of its own
    // already.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_EQ(window->tray_icon(), nullptr) << "no tray, no icon";
    }
    // Makes the icon even where no tray is available, so the menu and the texts can be tested on a
    // platform without a screen.
    window->create_tray_icon();
    TrayIcon* tray = window->tray_icon();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toggle_window_action()->text(), "Hide Window");
    EXPECT_EQ(tray->quit_action()->text(), "Quit");
    EXPECT_EQ(tray->icon()->contextMenu(), tray->menu());

    window->update_tray_link(true, "Connected to 127.0.0.1:12059");
    window->update_tray_antennas("Yagi + Stack", "Beverage N");
    EXPECT_EQ(tray->icon()->toolTip(), "Keyvane - Connected to 127.0.0.1:12059\nTX: Yagi + Stack\nRX: Beverage N");
    const qint64 connected_icon = tray->icon()->icon().pixmap(32).toImage().cacheKey();
    window->update_tray_link(false, "Not connected: connection refused");
    // Compares the drawn pictures, because two icons built separately are different objects even
    // when they look the same.
    EXPECT_NE(tray->icon()->icon().pixmap(32).toImage(), TrayIcon::link_icon(true).pixmap(32).toImage());
    EXPECT_EQ(tray->icon()->icon().pixmap(32).toImage(), TrayIcon::link_icon(false).pixmap(32).toImage());
    (void)connected_icon;

    // One entry serves for both directions. Its text has to name the next action, so it changes
    // with the window's visibility.
    tray->toggle_window_action()->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(tray->toggle_window_action()->text(), "Show Window");
    tray->toggle_window_action()->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(tray->toggle_window_action()->text(), "Hide Window");

    // Closing with "Close to tray" on keeps the program: the window only hides.
    cm->set("app", "close_to_tray", true);
    // False means that the close was refused. The window is hidden all the same, which is how the
    // program goes on without it.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(logs.has("INFO", "Window closed to the tray; the program keeps running"));
    EXPECT_FALSE(logs.contains("Main window closing"));
    tray->toggle_window_action()->trigger();
    EXPECT_TRUE(window->isVisible());
    // Quit ends it for good, "Close to tray" or not.
    tray->quit_action()->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(logs.has("INFO", "Main window closing"));
}

// Both entries ask the controller for the other state; what they and the info bar show is the controller's answer.
TEST_F(MainWindowTest, LockTheDeckAsksTheControllerAndShowsItsAnswer) {
    open_window();
    keyvane::WindowView view(*window);
    RecordingController controller;
    // With a view the recording controller answers a request by showing the new state there.
    // Without one it only records that it was asked.
    controller.view = &view;
    QAction* entry = action("lock_action");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), "&Lock the deck");
    EXPECT_TRUE(entry->isCheckable());
    EXPECT_TRUE(window->menuBar()->actions()[1]->menu()->actions().contains(entry)) << "in the View menu";
    QWidget* mark = window->info_bar()->lock_mark();
    EXPECT_FALSE(entry->isChecked());
    EXPECT_FALSE(mark->isVisible());

    // Without a controller nothing is asked and nothing changes.
    entry->trigger();
    EXPECT_FALSE(entry->isChecked());

    // The lock kept from the last run, as the controller shows it at its start; a tray made later shows it too.
    view.set_controller(&controller);
    view.show_deck_locked(true);
    EXPECT_TRUE(entry->isChecked());
    EXPECT_TRUE(mark->isVisible());
    // Made after the lock was shown, so the new entry has to take the state from the window and
    // not wait for the next change.
    window->create_tray_icon();
    QAction* tray_entry = window->tray_icon()->lock_action();
    EXPECT_EQ(tray_entry->text(), "Lock the deck");
    EXPECT_TRUE(tray_entry->isCheckable());
    EXPECT_TRUE(tray_entry->isChecked());

    struct Step {
        QAction* chosen;
        bool controller_answers;
        bool asked; // the state asked for
        bool shown; // the check of both entries and the mark afterwards
    };
    // Starts locked. The first three steps are answered, so the state goes to false, true and
    // false. The last two get no answer: both ask for true, because the state shown is still
    // false, and the checks have to go back.
    for (const Step& step :
         {Step{tray_entry, true, false, false}, Step{entry, true, true, true}, Step{entry, true, false, false},
          Step{tray_entry, false, true, false}, Step{entry, false, true, false}}) {
        controller.view = step.controller_answers ? &view : nullptr;
        // Each step must lead to exactly one request, even though showing the answer changes the
        // checks of both entries.
        controller.lock_calls.clear();
        step.chosen->trigger();
        EXPECT_EQ(controller.lock_calls, std::vector<bool>{step.asked}) << step.chosen->objectName().toStdString();
        EXPECT_EQ(entry->isChecked(), step.shown);
        EXPECT_EQ(tray_entry->isChecked(), step.shown);
        EXPECT_EQ(mark->isVisible(), step.shown);
        EXPECT_EQ(window->deck_locked_shown(), step.shown);
    }
    // The controller and the view end with this test while the window lives on in the fixture.
    view.set_controller(nullptr);
}

// The mark is drawn, not a glyph of some font, in the theme's text colour; the line beside it stays whole.
TEST_F(MainWindowTest, LockMarkIsPaintedInTheThemeTextColour) {
    open_window();
    window->update_info_summary({{"Yagi"}, {"Beverage"}, 14000.0, 14350.0, true});
    // Taken before the mark appears, to compare with the line once the mark has used some of the
    // width.
    const QString line = window->info_bar()->info_label()->text();
    window->apply_window_colors(QColor(0x10, 0x20, 0x30), QColor(0xf0, 0xe0, 0x00));
    window->show_deck_locked(true);
    QCoreApplication::sendPostedEvents();
    QWidget* mark = window->info_bar()->lock_mark();
    ASSERT_TRUE(mark->isVisible());
    EXPECT_GE(mark->width(), mark->sizeHint().width());
    EXPECT_EQ(mark->accessibleName(), "Deck locked");
    const QImage picture = mark->grab().toImage();
    // The padlock's body alone (the part left of the word) carries ink.
    const int lock_width = mark->fontMetrics().capHeight() + 3;
    // Counts exact matches of the text colour only. Pixels blended at the edges are left out,
    // which is why the limit is as low as 10.
    int ink = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < std::min(lock_width, picture.width()); ++x)
            if (picture.pixelColor(x, y) == QColor(0xf0, 0xe0, 0x00))
                ++ink;
    EXPECT_GE(ink, 10) << "the padlock is painted in the text colour";
    EXPECT_EQ(window->info_bar()->info_label()->text(), line);
    window->show_deck_locked(false);
    EXPECT_FALSE(mark->isVisible());
    // Absent colours take the theme's pair away again.
    window->apply_window_colors(std::nullopt, std::nullopt);
}

TEST_F(MainWindowTest, WithoutATrayClosingClosesAsBefore) {
    cm->set("app", "close_to_tray", true);
    open_window();
    ASSERT_EQ(window->tray_icon(), nullptr);
    // The setting alone must not keep the window from closing: hidden without a tray icon, there
    // would be no way to bring it back.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(logs.has("INFO", "Main window closing"));
}

// The texts are kept in a plain model, so this test needs neither a window nor a tray. It checks
// that link, antennas and visibility are stored separately: changing the link leaves the TX name
// in place.
TEST(TrayModel, TextsFollowTheState) {
    keyvane::TrayModel model;
    EXPECT_EQ(model.tool_tip(), "Keyvane - Not connected\nTX: none\nRX: none");
    EXPECT_FALSE(model.connected());
    model.set_link_state(true);
    model.set_antennas("Yagi", "");
    EXPECT_EQ(model.tool_tip(), "Keyvane - Connected\nTX: Yagi\nRX: none");
    model.set_link_state(false, "Not connected: host name not found");
    // Given a text, the link state shows it instead of the plain word. Yagi is still there from
    // the call before.
    EXPECT_EQ(model.tool_tip(), "Keyvane - Not connected: host name not found\nTX: Yagi\nRX: none");
    EXPECT_EQ(model.toggle_window_text(), "Hide Window");
    model.set_window_visible(false);
    EXPECT_EQ(model.toggle_window_text(), "Show Window");
}

// The offline notice takes its room inside the window: the window keeps the size the user gave it while the notice
// shows, after it goes, and in what is saved at close; the deck shrinks to make room and is never cut off.
TEST_F(MainWindowTest, WindowKeepsItsSizeWhileTheOfflineNoticeComesAndGoes) {
    open_window();
    window->configure_deck_grid();
    QCoreApplication::sendPostedEvents();
    window->fit_window_to_deck();
    QCoreApplication::sendPostedEvents();
    const QSize fitted = window->size();
    // Long enough to need noticeable room, which the deck has to give up instead of the window
    // growing.
    const QString long_notice =
        "Not connected to the ZORVA server: connection refused by 127.0.0.1:12059. Retrying every 5 s; the keys "
        "show the last known state.";
    // The second round shows that nothing adds up: a pixel gained or lost each time the notice
    // comes and goes would appear here.
    for (int round = 0; round < 2; ++round) {
        window->show_connection_notice(long_notice);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(window->size(), fitted) << "round " << round;
        const QRect notice(window->connection_notice()->mapTo(window.get(), QPoint(0, 0)),
                           window->connection_notice()->size());
        const QRect deck(window->deck_widget()->mapTo(window.get(), QPoint(0, 0)), window->deck_widget()->size());
        EXPECT_FALSE(notice.intersects(deck));
        EXPECT_LE(deck.bottom(), window->statusBar()->mapTo(window.get(), QPoint(0, 0)).y());
        // Works out the height that the present key size needs and compares it with what the deck
        // got, so keys that are too large for the room are noticed.
        EXPECT_LE(window->deck_widget()->layout_size(window->deck_widget()->key_side()).height(), deck.height())
            << "the keys fit the room that is left";
        // A fit while the notice shows fits the deck, not the notice.
        window->fit_window_to_deck();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(window->size(), fitted);
        window->hide_connection_notice();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(window->size(), fitted);
    }
    // Closes with the notice still in view, because the saved size must not include its height.
    window->show_connection_notice(long_notice);
    QCoreApplication::sendPostedEvents();
    window->close();
    EXPECT_EQ(saved_window()["height"], fitted.height());
    EXPECT_EQ(saved_window()["width"], fitted.width());
}

// A failure stays in view: what the window does in its wake (a grid change, a window fit) joins it instead of
// replacing it; the answer to the next action replaces it as any message does.
TEST_F(MainWindowTest, FailureMessageIsJoinedByItsFollowOnsNotReplaced) {
    open_window();
    window->show_message("Failed to connect to selected deck", 5000);
    window->configure_deck_grid();
    // Two messages of the window's own follow the failure. Both are expected behind it in the same
    // line.
    window->fit_window_to_deck();
    const QString shown = status();
    EXPECT_TRUE(shown.startsWith("Failed to connect to selected deck")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Deck grid configured: 3x5")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Window fitted to deck (")) << shown.toStdString();
    // The same follow-on again must not make the line longer, so repeated grid changes cannot push
    // the failure out of view.
    window->configure_deck_grid();
    EXPECT_EQ(status().count("Deck grid configured"), 1) << "said once";
    // Ends the joining: this message comes from an action and not from the window's follow-up
    // work, so it takes the whole line.
    window->show_message("Deck visible", 2000);
    EXPECT_EQ(status(), "Deck visible");
    // Without a failure in view, the window's own messages replace each other as before.
    window->configure_deck_grid();
    EXPECT_EQ(status(), "Deck grid configured: 3x5");
}

TEST_F(MainWindowTest, OrdinaryMessagesReplaceEachOther) {
    open_window();
    window->show_message("Deck hidden", 2000);
    window->show_message("Deck visible", 2000);
    EXPECT_EQ(status(), "Deck visible");
    window->show_message("Connected to ZORVA server", 3000);
    EXPECT_EQ(status(), "Connected to ZORVA server");
}

// Ctrl+D saves the mode; a save that fails is shown in the window, as a failed save of the settings is.
TEST_F(MainWindowTest, FailedSaveAfterCtrlDIsShown) {
    // Setting the value succeeds. It is checked when the store is saved, so the switch of the mode
    // is the first thing to fail.
    cm->set("deck", "brightness", 150); // a value the store refuses to save
    open_window();
    ASSERT_TRUE(keyvane::test::activate(window.get()));
    keyvane::test::key_click(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(window->compact_mode()) << "the window goes on in the mode it switched to";
    // Searched for as a child of the window and not awaited as a modal box: it does not block, and
    // the key press has already returned.
    auto* box = window->findChild<QMessageBox*>("save_error_box");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains("Invalid brightness: 150")) << box->text().toStdString();
    EXPECT_TRUE(status().contains("Invalid brightness: 150")) << status().toStdString();
    // The box took the focus when it opened; the user goes back to the window and presses again.
    ASSERT_TRUE(keyvane::test::activate(window.get()));
    // This save fails as well, for the same reason, while the first box is still open. The mode
    // has to change all the same.
    keyvane::test::key_click(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(window->compact_mode());
    EXPECT_EQ(window->findChildren<QMessageBox*>("save_error_box").size(), 1) << "one box, not one per press";
    box->close();
}

// A close does not wait for the disk: the window goes while the file is still being written, and the program's
// end (which waits for the writer) finds it written. A save that fails at close is reported on standard error
// and in the log, since the window is gone.
TEST_F(MainWindowTest, CloseDoesNotWaitOnTheDiskAndAFailedCloseSaveIsReported) {
    open_window();
    window->resize(640, 420);
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by the mutex. The count of started writes is atomic instead, since the writer raises
    // it without holding the lock.
    bool gate_open = false;
    std::atomic<int> writing{0};
    // Called by the store just before it writes, and held there until the gate opens. The limit of
    // 60 seconds lets the program end even if the test fails before it opens the gate.
    cm->before_write_for_testing = [&] {
        ++writing;
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate_open; });
    };
    const std::string before = read_file(cfg_dir / "config.json");
    window->close(); // returns although the disk has not answered yet
    EXPECT_FALSE(window->isVisible());
    // Makes sure that the writer has really reached the gate. Otherwise the unchanged file below
    // could just mean that it had not started.
    EXPECT_TRUE(wait_until([&] { return writing > 0; }, 60s));
    EXPECT_EQ(read_file(cfg_dir / "config.json"), before);
    {
        // The flag is set under the lock, so the writer cannot check it, miss the change and then
        // sleep through the signal.
        std::lock_guard lock(mutex);
        gate_open = true;
        cv.notify_all();
    }
    EXPECT_TRUE(cm->finish_background_saves());
    EXPECT_EQ(saved_window()["width"], 640);
    EXPECT_EQ(saved_window()["height"], 420);
    // The hook refers to locals of this test, so it is removed once the gate is no longer needed.
    cm->before_write_for_testing = nullptr;

    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    };
    // The second case puts a directory where the store wants to create its temporary file, which
    // makes the write fail on disk. It comes last because the directory stays and would spoil a
    // case after it.
    const Case cases[] = {
        {"a value the store refuses", [&] { cm->set("deck", "brightness", 150); }, "Invalid brightness: 150"},
        {"a file that cannot be written", [&] { fs::create_directory(cfg_dir / "config.json.tmp"); },
         "config.json.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case, so the refused value of the first one does not carry over
        // to the second.
        load_config();
        cm->set("logging", "console", false); // nothing else tells standard error
        c.spoil();
        open_window();
        logs.clear();
        // Starts directly before the close, so the captured text belongs to the close and the
        // report after it.
        testing::internal::CaptureStderr();
        window->close();
        EXPECT_FALSE(window->isVisible());
        // The close itself cannot know the result of a write that is still to come. The failure is
        // learned by waiting for the writer, and only then reported.
        if (cm->finish_background_saves() == false) // as the program's end does
            MainWindow::report_unsaved_window(*cm);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("could not be saved"), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(logs.contains("ERROR - The window's position, size and mode could not be saved to "));
        EXPECT_EQ(window->findChild<QMessageBox*>("save_error_box"), nullptr) << "no box holds up a quit";
    }
}

// A theme's window colours reach the whole window, the info bar's strip included, and go again with the next theme.
TEST_F(MainWindowTest, ThemeWindowColoursDarkenTheWholeWindowAndGoAgain) {
    open_window();
    // Grabs the whole window and reads one pixel inside the info bar, 60 px from its right end and
    // 4 down. The position is scaled because a grab on a high resolution screen has more pixels
    // than the widget has units.
    const auto info_bar_pixel = [&] {
        const QImage shot = window->grab().toImage();
        const QPoint at = window->info_bar()->mapTo(window.get(), QPoint(window->info_bar()->width() - 60, 4));
        return shot.pixelColor(at * shot.devicePixelRatio());
    };
    // Kept from before the theme, so the end of the test can ask for exactly this colour again and
    // not just for a light one.
    const QColor light = info_bar_pixel();
    window->apply_window_colors(QColor("#0b0f14"), QColor("#e5e9f0"));
    QCoreApplication::processEvents();
    const QImage dark = window->grab().toImage();
    // A point near the left edge at half height, outside the info bar, shows that the colour
    // covers the window's own background too.
    EXPECT_LT(dark.pixelColor(5, dark.height() / 2).lightness(), 40) << "around the keys";
    EXPECT_LT(info_bar_pixel().lightness(), 40) << "the info bar's strip";
    EXPECT_EQ(window->info_bar()->info_label()->palette().color(QPalette::WindowText), QColor("#e5e9f0"));
    // With no colours given the window has to return to its earlier look, or the next theme would
    // inherit the dark one.
    window->apply_window_colors(std::nullopt, std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_EQ(info_bar_pixel(), light);
}
