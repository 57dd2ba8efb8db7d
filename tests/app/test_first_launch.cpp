// The start-up sequence in process: the first-launch boxes answered as a user would, the main window, the
// controller against the loopback server, the event loop ended by closing the window, and the orderly stop.
#include "gui/startup.h"

#include "gui/main_window.h"
#include "gui/settings_dialog.h"
#include "support/emulation.h"
#include "support/gui_test.h"
#include "support/log_capture.h"
#include "support/loopback_only.h"
#include "support/simulated_streamdeck.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

using keyvane::ConfigManager;
using keyvane::MainWindow;
using keyvane::SettingsDialog;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ConfigManager::json;
namespace fs = std::filesystem;

namespace {

const char* const WELCOME =
    "<h2>Welcome to Keyvane!</h2><p>This is your first time running the application.</p><br><p>Please configure "
    "your <b>ZORVA server</b> settings to get started.</p><p>You can change these settings later via <i>File > "
    "Settings</i>.</p>";
const char* const CONTINUE = "Settings not configured.\n\nDo you want to continue anyway?\n(You can configure "
                             "settings later via File > Settings)";

// Answers the modal boxes in the order they open, one step per box, and closes the main window once the event
// loop runs. Whatever is left open when the script has no step for it is closed, so nothing can hang.
class UserScript {
public:
    using Step = std::function<void(QWidget* modal)>;

    UserScript(const LogCapture& logs, std::deque<Step> steps) : logs_(logs), steps_(std::move(steps)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }

    int boxes_seen() const { return boxes_seen_; }
    int windows_closed() const { return windows_closed_; }

private:
    void poll() {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++boxes_seen_;
            if (steps_.empty()) {
                ADD_FAILURE() << "unexpected box: " << modal->windowTitle().toStdString();
                modal->close();
                return;
            }
            Step step = std::move(steps_.front());
            steps_.pop_front();
            step(modal);
            return;
        }
        // The window is closed once the program runs and its connection attempt, made in the background, is over.
        if (!logs_.contains("=== Entering event loop ===") ||
            !(logs_.contains("✓ Connected to ZORVA") || logs_.contains("✗ Failed to connect to ZORVA")))
            return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<MainWindow*>(widget); window && window->isVisible()) {
                ++windows_closed_;
                window->close();
            }
        }
    }

    const LogCapture& logs_;
    std::deque<Step> steps_;
    QTimer timer_;
    int boxes_seen_ = 0;
    int windows_closed_ = 0;
};

void press(QWidget* modal, QMessageBox::StandardButton which) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr) << modal->metaObject()->className();
    box->button(which)->click();
}

void settings(QWidget* modal, QDialogButtonBox::StandardButton which) {
    auto* dialog = qobject_cast<SettingsDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
    dialog->findChild<QDialogButtonBox*>("button_box")->button(which)->click();
}

void check_welcome(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Welcome"));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->textFormat(), Qt::RichText);
    EXPECT_EQ(box->text().toStdString(), WELCOME);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->parentWidget(), nullptr);
}

void check_question(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Continue?"));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), CONTINUE);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
}

class StartupTest : public ::testing::Test {
protected:
    keyvane::test::QtAppGuard app;
    LogCapture logs;
    TempDir dir;
    fs::path cfg_dir = dir / "cfg";
    ScopedSimulatedDecks sim;
    TelquaTestServer server;

    void SetUp() override {
        // No simulator to offer unless a test brings it.
        keyvane::LocalSimulator::set_program(std::filesystem::path());
        // The file a first start finds: the defaults, pointed at the loopback server.
        ConfigManager cm(cfg_dir);
        cm.load();
        cm.set("zorva", "host", "127.0.0.1");
        cm.set("zorva", "port", server.port());
        cm.save();
    }

    int run(std::deque<UserScript::Step> steps, const std::string& lock_problem = {}) {
        ConfigManager cm(cfg_dir);
        cm.load();
        UserScript script(logs, std::move(steps));
        const int status = keyvane::run_application(cm, lock_problem);
        boxes = script.boxes_seen();
        return status;
    }

    json saved() const { return json::parse(read_file(cfg_dir / "config.json")); }

    // The lines of the "main" and "application_controller" loggers, without the logger and level.
    std::vector<std::string> sequence() const {
        std::vector<std::string> result;
        for (const auto& line : logs.lines()) {
            for (const char* prefix : {"main - INFO - ", "application_controller - INFO - "}) {
                if (line.rfind(prefix, 0) == 0)
                    result.push_back(line.substr(std::string(prefix).size()));
            }
        }
        return result;
    }

    // Whether `expected` appears in `sequence()` in this order (other lines may come between).
    ::testing::AssertionResult in_order(const std::vector<std::string>& expected) const {
        const auto lines = sequence();
        std::size_t at = 0;
        for (const auto& line : lines)
            if (at < expected.size() && line == expected[at])
                ++at;
        if (at == expected.size())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "missing or out of order: \"" << expected[at] << "\"";
    }

    void TearDown() override { keyvane::LocalSimulator::set_program(std::nullopt); }

    int boxes = 0;
};

} // namespace

TEST_F(StartupTest, FirstStartConfirmedRunsTheProgramAndIsNotRepeated) {
    const int status = run({[](QWidget* m) {
                                check_welcome(m);
                                press(m, QMessageBox::Ok);
                            },
                            [](QWidget* m) { settings(m, QDialogButtonBox::Ok); }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes, 2);
    EXPECT_EQ(saved()["app"]["first_launch"], false);
    EXPECT_EQ(server.connection_count(), 1);
    EXPECT_TRUE(in_order({"First launch detected",
                          "Opening Settings Dialog for first-time configuration",
                          "First-time configuration completed",
                          "Creating Main Window...",
                          "Main Window displayed",
                          "",
                          "Creating Application Controller...",
                          "Application Controller initialized",
                          "Starting application components...",
                          "=== Starting Application ===",
                          "=== Application Started ===",
                          "",
                          "Application ready",
                          "=== Entering event loop ===",
                          "",
                          "",
                          "=== Application Exiting ===",
                          "Stopping application components...",
                          "=== Stopping Application ===",
                          "=== Application Stopped ===",
                          "Exit code: 0"}));

    // The next start goes straight to the window.
    logs.clear();
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(boxes, 0);
    EXPECT_FALSE(logs.contains("First launch detected"));
    EXPECT_TRUE(in_order({"Creating Main Window...", "=== Entering event loop ===", "Exit code: 0"}));
    EXPECT_EQ(server.connection_count(), 2);
}

TEST_F(StartupTest, SettingsCancelledAndYesGoesOnWithTheDefaults) {
    const int status =
        run({[](QWidget* m) { press(m, QMessageBox::Ok); }, [](QWidget* m) { settings(m, QDialogButtonBox::Cancel); },
             [](QWidget* m) {
                 check_question(m);
                 press(m, QMessageBox::Yes);
             }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes, 3);
    EXPECT_EQ(saved()["app"]["first_launch"], false);
    EXPECT_TRUE(in_order({"First launch detected", "First launch cancelled, continuing with defaults",
                          "Creating Main Window...", "Application ready", "Exit code: 0"}));
    EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(StartupTest, QuittingTheFirstLaunchEndsBeforeAnyWindowOrConnection) {
    const std::string before = read_file(cfg_dir / "config.json");
    struct Case {
        const char* name;
        UserScript::Step answer;
    };
    const Case cases[] = {
        {"No", [](QWidget* m) { press(m, QMessageBox::No); }},
        {"closed without an answer", [](QWidget* m) { m->close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const int status = run({[](QWidget* m) { press(m, QMessageBox::Ok); },
                                [](QWidget* m) { settings(m, QDialogButtonBox::Cancel); }, c.answer});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(boxes, 3);
        EXPECT_TRUE(in_order({"First launch detected", "First launch cancelled, exiting application",
                              "Application startup cancelled by user"}));
        EXPECT_FALSE(logs.contains("Creating Main Window..."));
        EXPECT_FALSE(logs.contains("application_controller"));
        EXPECT_EQ(server.connection_count(), 0);
        EXPECT_EQ(read_file(cfg_dir / "config.json"), before) << "the next start shows the welcome again";
    }
}

TEST_F(StartupTest, AFirstLaunchWhoseSaveFailsSaysSoAndWhy) {
    // The save cannot write its temporary file: a directory has taken its name.
    fs::create_directory(cfg_dir / "config.json.tmp");
    const int status =
        run({[](QWidget* m) { press(m, QMessageBox::Ok); }, [](QWidget* m) { settings(m, QDialogButtonBox::Cancel); },
             [](QWidget* m) { press(m, QMessageBox::Yes); },
             [](QWidget* m) {
                 auto* box = qobject_cast<QMessageBox*>(m);
                 ASSERT_NE(box, nullptr);
                 EXPECT_EQ(box->objectName(), QStringLiteral("save_failed_box"));
                 EXPECT_EQ(box->icon(), QMessageBox::Warning);
                 EXPECT_TRUE(box->text().contains(QStringLiteral("could not be written")));
                 EXPECT_TRUE(box->text().contains(QStringLiteral("config.json.tmp"))) << box->text().toStdString();
                 press(m, QMessageBox::Ok);
             }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes, 4);
    EXPECT_FALSE(logs.contains("Application marked as configured"));
    EXPECT_TRUE(logs.contains("Application could not be marked as configured: "));
    EXPECT_EQ(saved()["app"]["first_launch"], true);
}

TEST_F(StartupTest, SettingsWhoseSaveFailsStayOpenWithTheReason) {
    fs::create_directory(cfg_dir / "config.json.tmp");
    const int status =
        run({[](QWidget* m) { press(m, QMessageBox::Ok); }, [](QWidget* m) { settings(m, QDialogButtonBox::Ok); },
             [](QWidget* m) {
                 // Over the dialog, which is still open behind it.
                 auto* box = qobject_cast<QMessageBox*>(m);
                 ASSERT_NE(box, nullptr) << m->metaObject()->className();
                 EXPECT_EQ(box->objectName(), QStringLiteral("save_error_box"));
                 EXPECT_NE(qobject_cast<SettingsDialog*>(box->parentWidget()), nullptr);
                 EXPECT_TRUE(box->parentWidget()->isVisible());
                 EXPECT_TRUE(box->text().contains(QStringLiteral("config.json.tmp"))) << box->text().toStdString();
                 press(m, QMessageBox::Ok);
             },
             [](QWidget* m) { settings(m, QDialogButtonBox::Cancel); }, [](QWidget* m) { press(m, QMessageBox::No); }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes, 5);
    EXPECT_TRUE(logs.contains("Failed to save settings"));
    EXPECT_FALSE(logs.contains("Settings saved successfully"));
}

// ThreadSanitizer of clang 14 aborts inside QProcess, whose vfork-style clone its fork handling does not expect (a
// CHECK of the runtime, not a report about our code): the tests that start the simulator skip themselves there.
#if defined(__SANITIZE_THREAD__)
#define STARTS_NO_PROCESS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STARTS_NO_PROCESS 1
#endif
#endif
// Under a user-mode emulator a test cannot start another program either (the emulator refuses QProcess's clone).
#ifdef STARTS_NO_PROCESS
#define SKIP_WITHOUT_PROCESSES() GTEST_SKIP() << "ThreadSanitizer cannot follow QProcess"
#else
#define SKIP_WITHOUT_PROCESSES()                                                                                       \
    if (keyvane::test::under_emulator())                                                                               \
    GTEST_SKIP() << "a user-mode emulator cannot start another program"
#endif

TEST_F(StartupTest, TheWelcomeOffersTheSimulatorAndPointsThisConfigurationAtIt) {
    SKIP_WITHOUT_PROCESSES();
    keyvane::LocalSimulator::set_program(fs::path(KEYVANE_BINARY_DIR) / "zorva-sim");
    QString started_text;
    const int status = run({[](QWidget* m) {
                                auto* box = qobject_cast<QMessageBox*>(m);
                                ASSERT_NE(box, nullptr);
                                EXPECT_TRUE(box->text().startsWith(QString::fromUtf8(WELCOME)));
                                EXPECT_TRUE(box->text().contains(QStringLiteral("Try it with the simulator")));
                                auto* enter = box->findChild<QPushButton*>("enter_address_button");
                                ASSERT_NE(enter, nullptr);
                                EXPECT_EQ(box->defaultButton(), enter);
                                box->findChild<QPushButton*>("try_simulator_button")->click();
                            },
                            [&](QWidget* m) {
                                auto* box = qobject_cast<QMessageBox*>(m);
                                ASSERT_NE(box, nullptr);
                                EXPECT_EQ(box->objectName(), QStringLiteral("simulator_started_box"));
                                started_text = box->text();
                                press(m, QMessageBox::Ok);
                            }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes, 2) << "no settings dialog on this way";
    const json file = saved();
    EXPECT_EQ(file["zorva"]["host"], "127.0.0.1");
    const int port = file["zorva"]["port"].get<int>();
    EXPECT_TRUE(started_text.contains(QStringLiteral("127.0.0.1:%1").arg(port))) << started_text.toStdString();
    EXPECT_TRUE(started_text.contains(QString::fromStdString((cfg_dir / "config.json").string())));
    EXPECT_EQ(file["app"]["first_launch"], true) << "the welcome comes back until a server of one's own is set";
    EXPECT_TRUE(logs.contains("✓ Connected to ZORVA")) << "the program talked to the simulator";
    EXPECT_EQ(server.connection_count(), 0);
    EXPECT_TRUE(
        in_order({"Trying the program with the switch simulator", "Creating Main Window...", "Application ready",
                  "Stopping application components...", "Switch simulator stopped", "Exit code: 0"}));
}

TEST_F(StartupTest, ASimulatorThatCannotStartLeadsToTheAddress) {
    SKIP_WITHOUT_PROCESSES();
    keyvane::LocalSimulator::set_program(dir / "no-such-simulator");
    write_file(dir / "no-such-simulator", "#!/bin/sh\necho 'cannot listen: address in use'\nexit 1\n");
    fs::permissions(dir / "no-such-simulator", fs::perms::owner_all);
    const int status = run({[](QWidget* m) { m->findChild<QPushButton*>("try_simulator_button")->click(); },
                            [](QWidget* m) {
                                auto* box = qobject_cast<QMessageBox*>(m);
                                ASSERT_NE(box, nullptr);
                                EXPECT_EQ(box->objectName(), QStringLiteral("simulator_failed_box"));
                                EXPECT_TRUE(box->text().contains(QStringLiteral("cannot listen: address in use")))
                                    << box->text().toStdString();
                                press(m, QMessageBox::Ok);
                            },
                            [](QWidget* m) { settings(m, QDialogButtonBox::Ok); }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes, 3);
    EXPECT_EQ(saved()["app"]["first_launch"], false);
    EXPECT_EQ(server.connection_count(), 1);
}

// A damaged file falls back to the defaults, which would say "first launch": this user has been here before. The
// box says what happened to the file and what is in use instead.
TEST_F(StartupTest, ADamagedConfigurationIsNotGreetedAsAFirstLaunch) {
    // The defaults it falls back to name the LAN address of a switch, which the program then tries to reach.
    if (!keyvane::test::network_is_loopback_only())
        GTEST_SKIP() << "runs only where the network is loopback alone (scripts/test's namespace)";
    const std::string damaged = "{\"zorva\": {\"host\": \"127.0.0.1\",}";
    write_file(cfg_dir / "config.json", damaged);
    QString notice;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::allWidgets())
            if (w->objectName() == QStringLiteral("startup_notice_box"))
                notice = qobject_cast<QMessageBox*>(w)->text();
    });
    watch.start(5);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(boxes, 0) << "neither the welcome nor the settings";
    EXPECT_FALSE(logs.contains("First launch detected"));
    EXPECT_EQ(read_file(cfg_dir / "config.json.damaged"), damaged);
    EXPECT_EQ(saved()["app"]["first_launch"], false);
    const std::string text = notice.toStdString();
    EXPECT_NE(text.find("is damaged (not valid JSON)"), std::string::npos) << text;
    EXPECT_NE(text.find("the file is kept as " + (cfg_dir / "config.json.damaged").string()), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("In use now: server ") + ConfigManager::DEFAULT_ZORVA_HOST + ", port 12059"),
              std::string::npos)
        << text;
}

// A configuration directory that could not be locked against a second copy: the window says so, and the program
// runs on.
TEST_F(StartupTest, ALockThatCannotBeMadeIsShownInTheWindow) {
    {
        ConfigManager cm(cfg_dir);
        cm.load();
        cm.set("app", "first_launch", false);
        ASSERT_TRUE(cm.save());
    }
    const std::string problem = "The lock file /x/keyvane.lock cannot lock: No locks available. A second copy of "
                                "Keyvane started with this configuration directory would not be stopped.";
    std::string shown;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = widget->findChild<QMessageBox*>("lock_notice_box"); box && box->isVisible())
                shown = box->text().toStdString();
    });
    look.start(10);
    EXPECT_EQ(run({}, problem), 0);
    EXPECT_EQ(shown, problem);
    EXPECT_TRUE(logs.contains("Application ready"));
}
