// The start-up sequence after the command line, the configuration and logging are set up: the first-launch flow,
// the main window, the application controller, the event loop and the orderly stop. Called by main on the GUI
// thread, with the QApplication in existence; kept here rather than in main so that it can be driven in tests.
#pragma once

#include "core/config_manager.h"

namespace keyvane {

// The welcome box and the first settings. True when the program is to go on, false when the user chose to quit.
bool handle_first_launch(ConfigManager& config_manager);

// The first-launch flow when it is due, then the window, the controller and the event loop; the exit status.
// `lock_problem`, when not empty, says why the configuration directory could not be locked against a second copy;
// the window shows it.
int run_application(ConfigManager& config_manager, const std::string& lock_problem = {});

// SIGINT, SIGTERM and SIGHUP (Ctrl+C and the closing of the console on Windows) close the program in order (as
// quitting from the menu does) instead of killing it; during the first-launch flow they count as quitting it.
void install_quit_on_signals();

// Whether one of those signals has arrived.
bool quit_requested();

} // namespace keyvane
