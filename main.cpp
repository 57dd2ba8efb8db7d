// The entry point: command line, Qt application, configuration and logging, then the program itself
// (first launch, window, controller, event loop: gui/startup).

#include "core/config_commands.h"
#include "core/config_manager.h"
#include "core/controller/headless_runner.h"
#include "core/logging_setup.h"
#include "gui/font_configuration.h"
#include "gui/startup.h"
#include "utils/logging.h"
#include "utils/platform/instance_lock.h"
#include "utils/platform/process.h"
#include "utils/platform/thread_name.h"
#include "utils/resources.h"
#include "version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QMessageBox>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using keyvane::ConfigManager;

struct Arguments {
    std::optional<std::string> config_dir;
    std::optional<std::string> deck_serial;
    bool headless = false;
    keyvane::ConfigCommands commands;
};

std::string program_name(int argc, char** argv) {
    if (argc < 1 || !argv[0] || !*argv[0])
        return "keyvane";
    return std::filesystem::path(argv[0]).filename().string();
}

std::string usage_line(const std::string& prog) {
    return "usage: " + prog +
           " [-h] [--config-dir PATH] [--deck-serial SERIAL] [--headless] [--set KEY=VALUE] [--get KEY] "
           "[--show-config] [--list-decks] [--version]\n";
}

std::string help_text(const std::string& prog) {
    return usage_line(prog) +
           "\n"
           "Keyvane - Control antenna switching via Stream Deck\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --config-dir PATH     Custom configuration directory (default: ~/.keyvane)\n"
           "  --deck-serial SERIAL  Stream Deck serial number to use (saved to config)\n"
           "  --headless            Run without a window, tray or dialogs (no display needed); messages go to\n"
           "                        the log; SIGHUP applies a changed config.json, SIGTERM ends it\n"
           "  --set KEY=VALUE       Change a setting (section.key, repeatable), checked as the settings are,\n"
           "                        save it and exit\n"
           "  --get KEY             Print the value of a setting (section.key) and exit\n"
           "  --show-config         Print the whole configuration and exit\n"
           "  --list-decks          List the attached Stream Decks (serial number, model, whether they can be\n"
           "                        opened) and exit\n"
           "  --version             show program's version number and exit\n"
           "\n"
           "Examples:\n"
           "  # Default configuration directory (~/.keyvane)\n"
           "  " +
           prog +
           "\n"
           "\n"
           "  # Use custom configuration directory\n"
           "  " +
           prog +
           " --config-dir ~/.stream-deck-1\n"
           "\n"
           "  # Specify Stream Deck by serial number\n"
           "  " +
           prog +
           " --deck-serial AL12K1A01234\n"
           "\n"
           "  # Multiple instances for different Stream Decks\n"
           "  " +
           prog +
           " --config-dir ~/.stream-deck-mini --deck-serial AL12K1A01234\n"
           "  " +
           prog +
           " --config-dir ~/.stream-deck-xl --deck-serial CL15K2B05678\n"
           "\n"
           "  # Without a screen: set the switch address, then run without a window\n"
           "  " +
           prog +
           " --set zorva.host=10.0.0.5 --set zorva.station=2\n"
           "  " +
           prog + " --headless\n";
}

[[noreturn]] void usage_error(const std::string& prog, const std::string& message) {
    std::fputs(usage_line(prog).c_str(), stderr);
    std::fprintf(stderr, "%s: error: %s\n", prog.c_str(), message.c_str());
    std::exit(2);
}

// Refused before the parser sees them: a single-dash word (only -h is a short option; "-version" is no spelling of
// --version), and an option that needs a value followed by another option instead ("--config-dir --version" names
// no directory "--version"; a value that begins with a dash can still be given as --config-dir=-x).
void check_raw_arguments(const std::string& prog, const QStringList& args) {
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--"))
            return;
        if (arg.startsWith('-') && !arg.startsWith(QLatin1String("--")) && arg.size() > 2)
            usage_error(prog, "unrecognized arguments: " + arg.toStdString());
        const bool takes_value = arg == QLatin1String("--config-dir") || arg == QLatin1String("--deck-serial") ||
                                 arg == QLatin1String("--set") || arg == QLatin1String("--get");
        if (takes_value && i + 1 < args.size() && args[i + 1].startsWith('-') && args[i + 1].size() > 1)
            usage_error(prog, "argument " + arg.toStdString() + ": expected one argument");
    }
}

// Help, version and usage errors end the program here, before the Qt application exists.
Arguments parse_arguments(int argc, char** argv) {
    const std::string prog = program_name(argc, argv);
    const QStringList args = keyvane::platform::command_line(argc, argv);
    check_raw_arguments(prog, args);
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QCommandLineOption help_option(QStringList{"h", "help"});
    QCommandLineOption version_option("version");
    QCommandLineOption config_dir_option("config-dir", "", "PATH");
    QCommandLineOption deck_serial_option("deck-serial", "", "SERIAL");
    QCommandLineOption headless_option("headless");
    QCommandLineOption set_option("set", "", "KEY=VALUE");
    QCommandLineOption get_option("get", "", "KEY");
    QCommandLineOption show_config_option("show-config");
    QCommandLineOption list_decks_option("list-decks");
    parser.addOptions({help_option, version_option, config_dir_option, deck_serial_option, headless_option, set_option,
                       get_option, show_config_option, list_decks_option});
    if (!parser.parse(args))
        usage_error(prog, parser.errorText().toStdString());
    if (!parser.positionalArguments().isEmpty())
        usage_error(prog, "unrecognized arguments: " + parser.positionalArguments().join(' ').toStdString());
    if (parser.isSet(help_option)) {
        std::fputs(help_text(prog).c_str(), stdout);
        std::exit(0);
    }
    if (parser.isSet(version_option)) {
        std::printf("Keyvane v%s\n", keyvane::APP_VERSION);
        std::exit(0);
    }
    Arguments result;
    if (parser.isSet(config_dir_option))
        result.config_dir = parser.value(config_dir_option).toStdString();
    if (parser.isSet(deck_serial_option))
        result.deck_serial = parser.value(deck_serial_option).toStdString();
    result.headless = parser.isSet(headless_option);
    for (const QString& value : parser.values(set_option))
        result.commands.set.push_back(value.toStdString());
    for (const QString& value : parser.values(get_option))
        result.commands.get.push_back(value.toStdString());
    result.commands.show_config = parser.isSet(show_config_option);
    result.commands.list_decks = parser.isSet(list_decks_option);
    if (result.commands.any() && (result.headless || result.deck_serial))
        usage_error(prog, "--set, --get, --show-config and --list-decks cannot be combined with --headless or "
                          "--deck-serial");
    return result;
}

// A leading "~" becomes the home directory; the result is absolute, with every symbolic link of the part that
// exists resolved (the rest, created later by the configuration store, is normalised as written).
std::filesystem::path expand_config_dir(const std::string& given) {
    namespace fs = std::filesystem;
    QString text = QString::fromStdString(given);
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/")) ||
        (QDir::separator() != '/' && text.startsWith(QStringLiteral("~") + QDir::separator())))
        text = QDir::homePath() + text.mid(1);
    const fs::path path = keyvane::platform::path_from(text);
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return path.lexically_normal();
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec)
        resolved = absolute.lexically_normal();
    if (!resolved.has_filename() && resolved.has_relative_path())
        resolved = resolved.parent_path(); // "~/x/" names the directory x
    return resolved;
}

// One copy of the program per configuration directory (see platform::InstanceLock). False (after telling the
// user on standard error, and in a box when there is a screen) when another copy holds the lock. A lock that
// cannot be made at all does not stop the program, but is not passed over either: `problem` says why, for the
// log and the window.
// `before_box` runs before that box is shown.
bool lock_config_dir(keyvane::platform::InstanceLock& lock, const std::filesystem::path& dir, std::string& problem,
                     const std::function<void()>& before_box) {
    using Result = keyvane::platform::InstanceLock::Result;
    const Result result = lock.acquire();
    if (result == Result::Acquired)
        return true;
    if (result == Result::Failed) {
        problem = "The lock file " + keyvane::platform::path_text(lock.path()).toStdString() + " " + lock.error() +
                  ". A second copy of Keyvane started with this configuration directory would not be stopped.";
        keyvane::logging::get("main")->warn("{}", problem);
        return true;
    }
    const std::string& holder = lock.holder();
    const std::string message = "Keyvane is already running with the configuration directory " +
                                keyvane::platform::path_text(dir).toStdString() +
                                (holder.empty() ? std::string() : " (process " + holder + ")") +
                                ". Close it first, or start this copy with another --config-dir.";
    std::fprintf(stderr, "%s\n", message.c_str());
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        before_box();
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Keyvane"), QString::fromStdString(message),
                        QMessageBox::Ok);
        box.setObjectName(QStringLiteral("already_running_box"));
        box.exec();
    }
    return false;
}

// What the first window needs from the system and can be had off the GUI thread, fetched while the GUI thread makes
// the Qt application and reads the configuration. One thread sets fontconfig up (its configuration files and font
// caches, otherwise read when the window measures its first text) and then, once the application exists, fills Qt's
// font database and looks up the fallback fonts of the application's font; another reads the application icon
// through Qt's image plugins (which the menu bar's icons use too). Fontconfig, Qt's font database and image reading
// may be used from any thread. The owner is main: it hands over the application once made, waits for the font
// database before the first window measures text and takes the icon before the first box or once the main window has
// been drawn; the destructor waits for the threads.
class StartupPreload {
public:
    StartupPreload() : fonts_([this] { _set_up_fonts(); }) {}
    ~StartupPreload() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        wake_.notify_all();
        _join();
    }
    StartupPreload(const StartupPreload&) = delete;
    StartupPreload& operator=(const StartupPreload&) = delete;

    // The Qt application exists: the font database may be filled now, and the icon at `icon_path` (if any) read.
    void application_made(const std::optional<std::filesystem::path>& icon_path) {
        {
            std::lock_guard lock(mutex_);
            application_made_ = true;
        }
        wake_.notify_all();
        if (icon_path)
            icon_reader_ = std::thread([this, file = QString::fromStdString(icon_path->string())] {
                keyvane::platform::name_this_thread("startup-icon");
                icon_ = QImage(file);
            });
    }

    // Waits until the font database is filled: from then on text may be measured on the GUI thread.
    void wait_for_fonts() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return fonts_ready_; });
    }

    // Waits until the font database is filled and the icon read; the icon as read (null when there was none or it
    // could not be read).
    QImage take_icon() {
        wait_for_fonts();
        if (icon_reader_.joinable())
            icon_reader_.join();
        return std::move(icon_);
    }

private:
    void _set_up_fonts() {
        keyvane::platform::name_this_thread("startup-fonts");
        keyvane::load_font_configuration();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return application_made_ || cancelled_; });
        if (!application_made_) {
            fonts_ready_ = true; // there is nothing to wait for
            wake_.notify_all();
            return;
        }
        lock.unlock();
        (void)QFontDatabase::families();
        lock.lock();
        fonts_ready_ = true;
        lock.unlock();
        wake_.notify_all();
        // The fallback fonts of the application's font family: looked up once for the whole program and kept by
        // Qt's font database, where the GUI thread finds them when it lays out its first text. The font engine
        // made for the lookup is this thread's own.
        (void)QFontMetrics(QGuiApplication::font()).horizontalAdvance(QLatin1Char('x'));
    }

    void _join() {
        if (fonts_.joinable())
            fonts_.join();
        if (icon_reader_.joinable())
            icon_reader_.join();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool application_made_ = false;
    bool cancelled_ = false;
    bool fonts_ready_ = false;
    QImage icon_; // written by the icon reader, read by take_icon() after the join
    std::thread fonts_;
    std::thread icon_reader_;
};

} // namespace

int main(int argc, char** argv) {
    keyvane::platform::attach_parent_console();
    keyvane::logging::init_startup();
    auto log = keyvane::logging::get("main");
    const Arguments args = parse_arguments(argc, argv);

    // The settings commands need no Qt application and no display: only the store, and the deck listing.
    if (args.commands.any()) {
        keyvane::logging::set_threshold(spdlog::level::warn);
        return keyvane::run_config_commands(args.config_dir ? std::optional(expand_config_dir(*args.config_dir))
                                                            : std::nullopt,
                                            args.commands, std::cout, std::cerr);
    }

    log->info("=== Keyvane Starting ===");
    log->info("");

    std::optional<std::filesystem::path> config_dir;
    if (args.config_dir) {
        config_dir = expand_config_dir(*args.config_dir);
        log->info("Using custom config directory: {}", keyvane::platform::path_text(*config_dir).toStdString());
    } else {
        log->info("Using default config directory: ~/.keyvane");
    }

    // Without a window the application has no widgets and runs on the offscreen platform. The preload's thread is
    // through before the application goes.
    std::unique_ptr<QGuiApplication> app;
    StartupPreload preload;
    app = args.headless ? keyvane::make_headless_application(argc, argv) : std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(keyvane::APP_NAME);
    QApplication::setOrganizationName(keyvane::ORGANIZATION_NAME);
    QApplication::setOrganizationDomain(keyvane::ORGANIZATION_DOMAIN);
    QApplication::setApplicationVersion(keyvane::APP_VERSION);
    // Lets desktop shells match the window to the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName("keyvane");

    // Read on the preload's thread, set before the first window.
    const auto icon_path = keyvane::resource_path(keyvane::app_icon_relative_path());
    std::error_code icon_ec;
    const bool have_icon = std::filesystem::is_regular_file(icon_path, icon_ec);
    preload.application_made(have_icon ? std::optional(icon_path) : std::nullopt);
    if (have_icon)
        log->info("Application icon set: {}", icon_path.string());
    else
        log->warn("Application icon not found: {}", icon_path.string());

    log->info("Qt Application initialized");
    log->info("Loading configuration...");
    ConfigManager config_manager(config_dir);
    keyvane::platform::InstanceLock instance_lock(config_manager.config_dir);
    std::string lock_problem;
    const auto set_icon = [&preload] {
        if (const QImage icon = preload.take_icon(); !icon.isNull())
            QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    };
    if (!lock_config_dir(instance_lock, config_manager.config_dir, lock_problem, set_icon))
        return 1;
    config_manager.load();
    log->info("Configuration loaded from: {}", config_manager.config_path.string());

    if (args.deck_serial) {
        log->info("Applying --deck-serial argument: {}", keyvane::logging::printable(*args.deck_serial));
        config_manager.set("deck", "selected_serial", *args.deck_serial);
        if (config_manager.save())
            log->info("Deck serial saved to configuration");
        else
            log->error("Deck serial could not be saved: {}", config_manager.last_save_error());
    }

    keyvane::setup_logging(config_manager);

    if (args.headless) {
        set_icon();
        return keyvane::run_headless(config_manager);
    }

    keyvane::install_quit_on_signals();
    // The window's icon is set once the window has been drawn, unless a box comes first.
    return keyvane::run_application(config_manager, lock_problem, set_icon, [&preload] { preload.wait_for_fonts(); });
}
