// How the system asks the program to end, turned into one call on the GUI thread: SIGINT, SIGTERM and SIGHUP on
// POSIX systems; Ctrl+C, Ctrl+Break and the closing of its console on Windows (log-off and shut-down come to the
// windows as WM_QUERYENDSESSION and WM_ENDSESSION, which Qt hands to the application). One implementation per
// system (quit_signals_posix.cpp, quit_signals_windows.cpp).
#pragma once

#include <functional>

namespace keyvane::platform {

// Installs the handlers once (later calls do nothing); `on_quit` is called on the thread of the QCoreApplication,
// which must exist, from its event loop, once for each request. GUI thread.
void install_quit_handler(std::function<void()> on_quit);

} // namespace keyvane::platform
