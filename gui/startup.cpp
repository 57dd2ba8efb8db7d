#include "gui/startup.h"

#include "core/controller/application_controller.h"
#include "gui/main_window.h"
#include "gui/settings_dialog.h"
#include "gui/window_view.h"
#include "utils/logging.h"
#include "utils/platform/quit_signals.h"
#include "utils/text_safety.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSessionManager>
#include <QStandardPaths>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace keyvane {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("main");
    return logger;
}

std::atomic<bool> quit_signalled{false};

constexpr int FIRST_PAINT_WAIT_MS = 500;

// Sees the main window's first paint through, then lets the saves held back during the start go to the disk (and
// stops watching). A window that never paints (closed before it was drawn) leaves them to the end of the run.
class FirstPaintWatcher : public QObject {
public:
    FirstPaintWatcher(QWidget& window, ConfigManager& config_manager)
        : QObject(&window), config_manager_(config_manager) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            watched->removeEventFilter(this);
            // After this paint has reached the screen.
            QTimer::singleShot(0, this, [this] {
                log()->info("Main window drawn");
                drawn_ = true;
                config_manager_.release_saves();
            });
        }
        return false;
    }

    bool drawn() const { return drawn_; }

private:
    ConfigManager& config_manager_;
    bool painted_ = false;
    bool drawn_ = false;
};

// Runs the events of the start (the window's first expose and paint) until the window has been drawn, before the
// event loop proper; at most `limit`, for a platform that never shows the window. No user input is taken yet, and
// no socket is read: a quit signal is seen in the event loop, where quitting ends it.
void wait_until_drawn(const FirstPaintWatcher& watcher, int limit_ms) {
    QElapsedTimer waited;
    waited.start();
    QTimer wake; // makes sure the wait below ends by the limit
    wake.start(limit_ms);
    while (!watcher.drawn() && !quit_signalled && waited.elapsed() < limit_ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::ExcludeSocketNotifiers);
}

constexpr const char* WELCOME_TEXT = "<h2>Welcome to Keyvane!</h2>"
                                     "<p>This is your first time running the application.</p>"
                                     "<br>"
                                     "<p>Please configure your <b>ZORVA server</b> settings to get started.</p>"
                                     "<p>You can change these settings later via <i>File > Settings</i>.</p>";

constexpr const char* SIMULATOR_OFFER_TEXT =
    "<p>No server at hand? <b>Try it with the simulator</b>: a simulated antenna switch on this computer.</p>";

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

void tell(QMessageBox::Icon icon, const char* object_name, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    box.setObjectName(QLatin1String(object_name));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Starts the simulator and points this configuration at it, saying so. False when it could not be started (the
// user then enters an address).
bool try_with_simulator(ConfigManager& config_manager, LocalSimulator& simulator) {
    const auto program = LocalSimulator::find_program();
    std::string error = "it is not installed";
    const std::optional<int> port = program ? simulator.start(*program, error) : std::nullopt;
    if (!port) {
        log()->error("✗ The switch simulator could not be started: {}", error);
        tell(QMessageBox::Warning, "simulator_failed_box", QStringLiteral("Simulator not started"),
             QStringLiteral("The switch simulator could not be started: %1\n\nPlease enter your server's address "
                            "instead.")
                 .arg(QString::fromStdString(error)));
        return false;
    }
    config_manager.set("zorva", "host", "127.0.0.1");
    config_manager.set("zorva", "port", *port);
    const bool saved = config_manager.save();
    log()->info("✓ Switch simulator started on 127.0.0.1:{}; the configuration points at it", *port);
    const QString path = QString::fromStdString(config_manager.config_path.string());
    QString text = QStringLiteral("The switch simulator runs on 127.0.0.1:%1 for as long as Keyvane does.\n\n"
                                  "This configuration now points at it: server 127.0.0.1, port %1 (%2).\n\n"
                                  "When your own server is ready, enter its address in File > Settings; \"Test "
                                  "connection\" there tries it. Until you save settings there, the welcome comes "
                                  "back at each start, so you can start the simulator again.")
                       .arg(*port)
                       .arg(path);
    if (!saved)
        text += QStringLiteral("\n\nThe configuration file could not be written (%1): the address holds for this "
                               "session only.")
                    .arg(QString::fromStdString(config_manager.last_save_error()));
    tell(QMessageBox::Information, "simulator_started_box", QStringLiteral("Trying Keyvane with the simulator"), text);
    return true;
}

std::mutex simulator_program_mutex;
std::optional<std::filesystem::path> simulator_program_override;

} // namespace

// ---- the simulator ---------------------------------------------------------------------------------------------

LocalSimulator::LocalSimulator() = default;

LocalSimulator::~LocalSimulator() { stop(); }

std::optional<std::filesystem::path> LocalSimulator::find_program() {
    {
        std::lock_guard lock(simulator_program_mutex);
        if (simulator_program_override)
            return simulator_program_override->empty() ? std::nullopt : simulator_program_override;
    }
    const QString beside =
        QStandardPaths::findExecutable(QLatin1String(PROGRAM_NAME), {QCoreApplication::applicationDirPath()});
    const QString found = beside.isEmpty() ? QStandardPaths::findExecutable(QLatin1String(PROGRAM_NAME)) : beside;
    if (found.isEmpty())
        return std::nullopt;
    return std::filesystem::path(found.toStdString());
}

void LocalSimulator::set_program(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(simulator_program_mutex);
    simulator_program_override = std::move(program);
}

std::optional<int> LocalSimulator::start(const std::filesystem::path& program, std::string& error) {
    stop();
    if (auto port = _start_on(program, PREFERRED_PORT, error))
        return port;
    log()->info("The simulator could not listen on 127.0.0.1:{} ({}); trying a free port", PREFERRED_PORT, error);
    return _start_on(program, 0, error);
}

std::optional<int> LocalSimulator::_start_on(const std::filesystem::path& program, int port, std::string& error) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // Loopback only: the simulator is for this computer.
    process_->start(QString::fromStdString(program.string()),
                    {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)});
    if (!process_->waitForStarted(3000)) {
        error = process_->errorString().toStdString();
        process_.reset();
        return std::nullopt;
    }
    // It says "Listening on 127.0.0.1:PORT" as soon as it listens; a child process on this computer, so the
    // wait is short (and bounded).
    static const QRegularExpression listening(QStringLiteral("Listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray output;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        if (process_->state() == QProcess::NotRunning && process_->bytesAvailable() == 0)
            break;
        process_->waitForReadyRead(100);
        output += process_->readAll();
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch())
            return match.captured(1).toInt();
    }
    const QString last = QString::fromUtf8(output).trimmed().section(QLatin1Char('\n'), -1);
    error = last.isEmpty() ? std::string("it did not say where it listens") : last.toStdString();
    stop();
    return std::nullopt;
}

bool LocalSimulator::running() const { return process_ && process_->state() != QProcess::NotRunning; }

void LocalSimulator::stop() {
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
        log()->info("Switch simulator stopped");
    }
    process_.reset();
}

// ---- first launch ----------------------------------------------------------------------------------------------

bool handle_first_launch(ConfigManager& config_manager, LocalSimulator* simulator) {
    log()->info("First launch detected");
    KeepRunningWhenBoxesClose keep_running;

    const bool offer_simulator = simulator && LocalSimulator::find_program();
    QString text = QString::fromUtf8(WELCOME_TEXT);
    if (offer_simulator)
        text += QString::fromUtf8(SIMULATOR_OFFER_TEXT);
    QMessageBox welcome(QMessageBox::Information, QStringLiteral("Welcome"), text, QMessageBox::NoButton);
    welcome.setObjectName(QStringLiteral("welcome_box"));
    welcome.setTextFormat(Qt::RichText);
    QPushButton* try_simulator = nullptr;
    if (offer_simulator) {
        QPushButton* enter = welcome.addButton(QStringLiteral("Enter server address..."), QMessageBox::AcceptRole);
        enter->setObjectName(QStringLiteral("enter_address_button"));
        try_simulator = welcome.addButton(QStringLiteral("Try it with the simulator"), QMessageBox::ActionRole);
        try_simulator->setObjectName(QStringLiteral("try_simulator_button"));
        welcome.setDefaultButton(enter);
        welcome.setEscapeButton(enter);
    } else {
        welcome.setStandardButtons(QMessageBox::Ok);
    }
    welcome.exec();
    if (quit_requested())
        return cancelled();
    if (try_simulator && welcome.clickedButton() == try_simulator) {
        log()->info("Trying the program with the switch simulator");
        if (try_with_simulator(config_manager, *simulator))
            return true;
        if (quit_requested())
            return cancelled();
    }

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

int run_application(ConfigManager& config_manager, const std::string& lock_problem,
                    const std::function<void()>& before_first_window, const std::function<void()>& before_window_text) {
    bool prepared = false;
    const auto prepare = [&] {
        if (!prepared && before_first_window)
            before_first_window();
        prepared = true;
    };
    // Lives as long as the program: a simulator started from the welcome stops with it.
    LocalSimulator simulator;
    // A damaged file falls back to the defaults, which say "first launch"; this user has been here before. The
    // damaged file is kept beside and the defaults written now, and the box below says so.
    const bool damaged = !config_manager.startup_notice().empty();
    if (config_manager.is_first_launch())
        prepare();
    if (config_manager.is_first_launch() && damaged) {
        log()->info("Configuration file damaged: starting with the defaults, not as a first launch");
        mark_configured_or_tell(config_manager);
    } else if (config_manager.is_first_launch() && !handle_first_launch(config_manager, &simulator)) {
        log()->info("Application startup cancelled by user");
        return 0;
    }

    // Nothing is written to the disk before the window has been drawn once.
    config_manager.hold_saves();
    log()->info("Creating Main Window...");
    // Without a box before it, the window waits only for what its text needs; the rest comes once it is drawn.
    const std::function<void()> before_text =
        prepared || !before_window_text ? std::function<void()>(prepare) : before_window_text;
    MainWindow window(config_manager, std::nullopt, std::nullopt, false, nullptr, before_text);
    auto* first_paint = new FirstPaintWatcher(window, config_manager);
    window.show();
    // A damaged configuration file: where it is kept and that defaults are in use (the log has said it already).
    // It stays until the user closes it, without holding up the program.
    if (const std::string notice = config_manager.startup_notice(); !notice.empty()) {
        const QString text =
            QString::fromStdString(notice) +
            QStringLiteral(".\n\nIn use now: server %1, port %2. Open File > Settings to enter your settings "
                           "again; the kept file shows what they were.")
                .arg(QString::fromStdString(ConfigManager::value_text(config_manager.get("zorva", "host", ""))),
                     QString::fromStdString(ConfigManager::value_text(config_manager.get("zorva", "port", ""))));
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Configuration file damaged"), text,
                                    QMessageBox::Ok, &window);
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
    // On the screen before the controller starts: the keys come a moment later.
    wait_until_drawn(*first_paint, FIRST_PAINT_WAIT_MS);
    prepare();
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
                list << isolated_name(QString::fromStdString(name));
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
        config_manager.release_saves(); // a window closed before it was ever drawn
        log()->info("");
        log()->info("=== Application Exiting ===");
        log()->info("Stopping application components...");
        controller.stop();
        // The window's last save was handed to the store's writer at close; it is on disk before the program ends.
        if (!config_manager.finish_background_saves())
            MainWindow::report_unsaved_window(config_manager);
        simulator.stop();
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
