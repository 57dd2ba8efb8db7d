// The program without a window, for a machine that has no screen (a small computer in the shack with the deck
// plugged in): the controller with a view that writes to the log, the deck and the switch with every rule of the
// windowed program, ended in order by SIGTERM or SIGINT, and SIGHUP re-reads config.json and applies it the way
// OK in the settings does. Needs no display server: the Qt application runs on the "offscreen" platform (key
// images need a QGuiApplication for their fonts). Widgets are not used.
#pragma once

#include "core/config_manager.h"
#include "core/controller/application_controller.h"
#include "core/controller/log_view.h"

#include <QGuiApplication>

#include <memory>
#include <string>
#include <vector>

namespace keyvane {

// The Qt application of the program without a window, on the "offscreen" platform whatever the environment says.
std::unique_ptr<QGuiApplication> make_headless_application(int& argc, char** argv);

// What to tell the user who runs the program without a window with the default server address (a first start): one
// line each, the commands that set what is missing. Empty once an address is set.
std::vector<std::string> headless_setup_hints(const ConfigManager& config_manager);

class HeadlessRunner {
public:
    // The store stays the caller's and must outlive the runner.
    explicit HeadlessRunner(ConfigManager& config_manager);
    ~HeadlessRunner();
    HeadlessRunner(const HeadlessRunner&) = delete;
    HeadlessRunner& operator=(const HeadlessRunner&) = delete;

    // Logs the hints of a first start, starts the controller (deck, server, deck monitor). Once.
    void start();
    // Stops the controller: the deck is reset and closed, the server connection ends. Once; within a second.
    void stop();
    // Re-reads config.json and applies what changed, as OK in the settings does. A file that is missing, damaged
    // or holds values that break the rules is not applied (the settings in use stay); false then. Logs what it
    // applied.
    bool reload();

    ApplicationController& controller() { return *controller_; }
    LogView& view() { return view_; }

private:
    ConfigManager& config_manager_;
    LogView view_;
    std::unique_ptr<ApplicationController> controller_;
};

// Ends the event loop on SIGTERM and SIGINT, and calls `runner.reload()` on SIGHUP, on the GUI thread (the handler
// itself only writes to a pipe). Once per process; the runner must outlive the event loop.
void install_headless_signals(HeadlessRunner& runner);

// The whole program without a window, after the command line, the store and logging: start, the event loop until a
// signal ends it, stop. Returns the exit status.
int run_headless(ConfigManager& config_manager);

} // namespace keyvane
