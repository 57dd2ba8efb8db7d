// How the system asks a program without a window to end or to apply its changed settings, turned into calls on
// the GUI thread: SIGINT and SIGTERM end it and SIGHUP reloads on POSIX systems; on Windows, Ctrl+C, Ctrl+Break
// and the closing of its console end it, and there is no reload request (a window-less program there applies
// its settings at its next start). One implementation per system (headless_signals_posix.cpp,
// headless_signals_windows.cpp).
#pragma once

#include <functional>

namespace keyvane::platform {

// Installs the handlers once (later calls do nothing); the callbacks run on the thread of the QCoreApplication,
// which must exist, from its event loop, once for each request (a quit wins over a reload that came with it).
// GUI thread.
void install_headless_handlers(std::function<void()> on_quit, std::function<void()> on_reload);

} // namespace keyvane::platform
