/*
 * Runs the controller without a window, with the log taking the place of messages on screen and
 * process signals the place of a settings dialog. run_headless holds the whole course: it builds
 * the runner, installs the signal handlers, starts the controller, stays in the Qt event loop
 * until quit is called, then stops the controller. The application object must exist before that,
 * because the event loop belongs to it. A reload reads the settings into a second store, compares
 * both trees, and changes the shared store and the controller only when the new settings are
 * accepted and differ.
 */
#include "core/controller/headless_runner.h"

#include "utils/logging.h"
#include "utils/platform/headless_signals.h"

#include <QCoreApplication>

#include <filesystem>

namespace keyvane {

namespace {

using json = ConfigManager::json;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("headless");
    return logger;
}

// Each setting whose value differs between the two trees, as "section.key = value" (a setting gone from the file
// keeps its value in use, and is not listed).
std::vector<std::string> changed_settings(const json& before, const json& after) {
    // Example: with deck.brightness 50 before and 70 after, the list holds "deck.brightness = 70";
    // an equal value adds nothing.
    std::vector<std::string> changes;
    for (auto section = after.begin(); section != after.end(); ++section) {
        if (!section->is_object())
            continue;
        for (auto key = section->begin(); key != section->end(); ++key) {
            const auto old_section = before.find(section.key());
            // The order of these tests matters: indexing a const json object with a key it lacks
            // is undefined, so the section and key are proved to exist first. A section or key
            // that is new therefore counts as changed.
            const bool same = old_section != before.end() && old_section->is_object() &&
                              old_section->contains(key.key()) && (*old_section)[key.key()] == *key;
            if (!same)
                changes.push_back(section.key() + "." + key.key() + " = " +
                                  logging::printable(ConfigManager::value_text(*key), 200));
        }
    }
    return changes;
}

} // namespace

std::unique_ptr<QGuiApplication> make_headless_application(int& argc, char** argv) {
    // No X or Wayland server is needed, or looked for: the platform is chosen before the application exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps the reference to argc and the argv pointer, so both must stay valid as long as the
    // application object lives.
    return std::make_unique<QGuiApplication>(argc, argv);
}

std::vector<std::string> headless_setup_hints(const ConfigManager& config_manager) {
    std::vector<std::string> hints;
    const std::string dir = config_manager.config_dir.string();
    const std::string host = config_manager.get_string("zorva", "host");
    // The test is on the value alone, so an address set by hand to the default still brings the
    // hints; with another address the list stays empty.
    if (host == ConfigManager::DEFAULT_ZORVA_HOST) {
        hints.push_back("The switch server address is the default, " + host + ".");
        hints.push_back("Set the switch address with: keyvane --config-dir " + dir + " --set zorva.host=ADDRESS");
        hints.push_back("Set station and radio with: keyvane --config-dir " + dir +
                        " --set zorva.station=N --set zorva.radio=N");
        hints.push_back("List the attached decks with: keyvane --list-decks; choose one with: keyvane --config-dir " +
                        dir + " --set deck.selected_serial=SERIAL");
        hints.push_back("Then apply the settings with SIGHUP (systemctl reload, or kill -HUP) or restart Keyvane.");
    }
    return hints;
}

HeadlessRunner::HeadlessRunner(ConfigManager& config_manager)
    : config_manager_(config_manager), view_(config_manager) {}

HeadlessRunner::~HeadlessRunner() = default;

void HeadlessRunner::start() {
    log()->info("Running without a window: messages go to the log");
    // The first-launch flag stays as it is: it belongs to the window's welcome, which a later start with a screen
    // should still show. The hints come again at every start until a server address is set.
    const auto hints = headless_setup_hints(config_manager_);
    // On a first launch with a server address already set there are no hints, and this warning is
    // left out too.
    if (config_manager_.is_first_launch() && !hints.empty())
        log()->warn("First launch without a window: the default settings are in use");
    for (const auto& hint : hints)
        log()->warn("{}", hint);
    if (const std::string notice = config_manager_.startup_notice(); !notice.empty())
        log()->warn("{}", logging::printable(notice));

    log()->info("Creating Application Controller...");
    controller_ = std::make_unique<ApplicationController>(config_manager_, view_);
    log()->info("Starting application components...");
    controller_->start();
    log()->info("");
    log()->info("Application ready");
}

// Does nothing when start has not created the controller yet.
void HeadlessRunner::stop() {
    if (controller_)
        controller_->stop();
}

// Returns false when the file is missing or is not applied, and true when the settings were
// applied or nothing differed.
bool HeadlessRunner::reload() {
    log()->info("Re-reading {}", config_manager_.config_path.string());
    std::error_code ec;
    // With the error code this call does not throw; a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(config_manager_.config_path, ec)) {
        log()->error("{} is missing: the settings in use stay", config_manager_.config_path.string());
        return false;
    }
    // A store of its own reads the file, so that a damaged file never replaces the settings in use by defaults.
    ConfigManager fresh(config_manager_.config_dir);
    fresh.load();
    if (const std::string notice = fresh.startup_notice(); !notice.empty()) {
        log()->error("{} not applied: {}", config_manager_.config_path.string(), logging::printable(notice));
        return false;
    }
    // Both trees are copied before the first set_section, so the comparison still sees the old
    // values.
    const json before = config_manager_.snapshot();
    const json after = fresh.snapshot();
    const auto changes = changed_settings(before, after);
    if (changes.empty()) {
        log()->info("Settings unchanged");
        return true;
    }
    for (auto section = after.begin(); section != after.end(); ++section)
        config_manager_.set_section(section.key(), *section);
    for (const auto& change : changes)
        log()->info("Applying {}", change);
    if (!after.contains("logging") || before.value("logging", json()) != after["logging"])
        log()->info("The logging settings take effect at the next start");
    // Without a controller the new values just stay in the store, which start later hands to the
    // controller.
    if (controller_)
        controller_->apply_settings();
    log()->info("✓ Settings applied");
    return true;
}

// The reload handler keeps a reference to the runner, so the runner must outlive any signal
// delivery.
void install_headless_signals(HeadlessRunner& runner) {
    platform::install_headless_handlers(
        [] {
            log()->info("Termination signal received, closing");
            // Only ends the event loop; the controller is stopped afterwards by run_headless.
            QCoreApplication::quit();
        },
        [&runner] {
            log()->info("SIGHUP received, applying config.json");
            runner.reload();
        });
}

int run_headless(ConfigManager& config_manager) {
    HeadlessRunner runner(config_manager);
    install_headless_signals(runner);
    runner.start();
    log()->info("=== Entering event loop ===");
    log()->info("");
    const int exit_code = QCoreApplication::exec();
    log()->info("");
    log()->info("=== Application Exiting ===");
    log()->info("Stopping application components...");
    runner.stop();
    log()->info("Exit code: {}", exit_code);
    return exit_code;
}

} // namespace keyvane
