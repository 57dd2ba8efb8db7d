#include "gui/startup.h"

#include "core/controller/application_controller.h"
#include "gui/main_window.h"
#include "gui/settings_dialog.h"
#include "gui/window_view.h"
#include "utils/logging.h"
#include "utils/platform/quit_signals.h"

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>

#include <atomic>

namespace keyvane {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("main");
    return logger;
}

std::atomic<bool> quit_signalled{false};

constexpr const char* WELCOME_TEXT = "<h2>Welcome to Keyvane!</h2>"
                                     "<p>This is your first time running the application.</p>"
                                     "<br>"
                                     "<p>Please configure your <b>ZORVA server</b> settings to get started.</p>"
                                     "<p>You can change these settings later via <i>File > Settings</i>.</p>";

constexpr const char* CONTINUE_TEXT = "Settings not configured.\n"
                                      "\n"
                                      "Do you want to continue anyway?\n"
                                      "(You can configure settings later via File > Settings)";

// The flow's boxes are windows of their own; closing one must not end the application as its last window.
class KeepRunningWhenBoxesClose {
public:
    KeepRunningWhenBoxesClose() : previous_(QApplication::quitOnLastWindowClosed()) {
        QApplication::setQuitOnLastWindowClosed(false);
    }
    ~KeepRunningWhenBoxesClose() { QApplication::setQuitOnLastWindowClosed(previous_); }
    KeepRunningWhenBoxesClose(const KeepRunningWhenBoxesClose&) = delete;
    KeepRunningWhenBoxesClose& operator=(const KeepRunningWhenBoxesClose&) = delete;

private:
    const bool previous_;
};

// A first launch whose settings could not be written would silently begin again at the next start: say so, and
// why, while the user is still there.
void mark_configured_or_tell(ConfigManager& config_manager) {
    if (config_manager.mark_configured())
        return;
    const QString text = QStringLiteral("Your settings could not be written to %1:\n%2\n\nThe program goes on with "
                                        "them now, but the welcome will show again at the next start.")
                             .arg(QString::fromStdString(config_manager.config_path.string()),
                                  QString::fromStdString(config_manager.last_save_error()));
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Settings not saved"), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("save_failed_box"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool cancelled() {
    log()->info("First launch cancelled, exiting application");
    return false;
}

} // namespace

bool handle_first_launch(ConfigManager& config_manager) {
    log()->info("First launch detected");
    KeepRunningWhenBoxesClose keep_running;

    QMessageBox welcome(QMessageBox::Information, QStringLiteral("Welcome"), QString::fromUtf8(WELCOME_TEXT),
                        QMessageBox::Ok);
    welcome.setObjectName(QStringLiteral("welcome_box"));
    welcome.setTextFormat(Qt::RichText);
    welcome.exec();
    if (quit_requested())
        return cancelled();

    log()->info("Opening Settings Dialog for first-time configuration");
    SettingsDialog dialog(config_manager, nullptr, nullptr);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (quit_requested())
        return cancelled();
    if (accepted) {
        mark_configured_or_tell(config_manager);
        log()->info("First-time configuration completed");
        return true;
    }

    QMessageBox question(QMessageBox::Question, QStringLiteral("Continue?"), QString::fromUtf8(CONTINUE_TEXT),
                         QMessageBox::Yes | QMessageBox::No);
    question.setObjectName(QStringLiteral("continue_box"));
    question.setTextFormat(Qt::PlainText);
    question.setDefaultButton(QMessageBox::No);
    const int answer = question.exec();
    if (answer == QMessageBox::Yes && !quit_requested()) {
        mark_configured_or_tell(config_manager);
        log()->info("First launch cancelled, continuing with defaults");
        return true;
    }
    return cancelled();
}

int run_application(ConfigManager& config_manager, const std::string& lock_problem) {
    if (config_manager.is_first_launch() && !handle_first_launch(config_manager)) {
        log()->info("Application startup cancelled by user");
        return 0;
    }

    log()->info("Creating Main Window...");
    MainWindow window(config_manager, std::nullopt, std::nullopt, false);
    window.show();
    // A damaged configuration file: where it is kept and that defaults are in use (the log has said it already).
    // It stays until the user closes it, without holding up the program.
    if (const std::string notice = config_manager.startup_notice(); !notice.empty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Configuration file"),
                                    QString::fromStdString(notice), QMessageBox::Ok, &window);
        box->setObjectName(QStringLiteral("startup_notice_box"));
        box->setTextFormat(Qt::PlainText);
        box->setModal(false);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    if (!lock_problem.empty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Configuration directory not locked"),
                                    QString::fromStdString(lock_problem), QMessageBox::Ok, &window);
        box->setObjectName(QStringLiteral("lock_notice_box"));
        box->setTextFormat(Qt::PlainText);
        box->setModal(false);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    log()->info("Main Window displayed");
    log()->info("");

    log()->info("Creating Application Controller...");
    WindowView view(window);
    ApplicationController controller(config_manager, view);
    // The tray icon, where there is one, follows the link and the antennas.
    QObject::connect(&controller, &ApplicationController::link_state_changed, &window, &MainWindow::update_tray_link);
    QObject::connect(&controller, &ApplicationController::info_changed, &window, [&window](const InfoSummary& info) {
        auto join = [](const std::vector<std::string>& names) {
            QStringList list;
            for (const auto& name : names)
                list << QString::fromStdString(name);
            return list.isEmpty() ? QStringLiteral("-") : list.join(QStringLiteral(" + "));
        };
        window.update_tray_antennas(join(info.tx_names), join(info.rx_names));
    });
    log()->info("Starting application components...");
    controller.start();
    log()->info("");
    log()->info("Application ready");
    log()->info("=== Entering event loop ===");
    log()->info("");

    bool finished = false;
    auto finish = [&](int exit_code) {
        if (finished)
            return;
        finished = true;
        log()->info("");
        log()->info("=== Application Exiting ===");
        log()->info("Stopping application components...");
        controller.stop();
        log()->info("Exit code: {}", exit_code);
    };
    // The end of the user's session (log-off, shut-down): the system first asks (the window's state is saved then,
    // in case the session does end), then ends it, and may end the process as soon as the application has been
    // told: the orderly stop (the deck reset) happens right there, without waiting for the event loop to return.
    bool session_ending = false;
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &window, [&](QSessionManager&) {
        log()->info("The session is ending: saving the configuration");
        session_ending = true;
        window.save_window_state();
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window, [&] {
        if (session_ending)
            finish(0);
    });

    // Ends when the last window, the main window, has been closed.
    const int exit_code = QApplication::exec();
    finish(exit_code);
    return exit_code;
}

bool quit_requested() { return quit_signalled; }

void install_quit_on_signals() {
    platform::install_quit_handler([] {
        log()->info("Termination signal received, closing");
        quit_signalled = true;
        // Closing the boxes of the first-launch flow ends it; closing the main window ends the event loop.
        QApplication::closeAllWindows();
        // A window hidden in the tray is not closed by that; the event loop ends all the same.
        QCoreApplication::quit();
    });
}

} // namespace keyvane
