// Quit requests on Windows: the console's control handler runs on a thread of its own and hands the request to
// the GUI thread's event loop.
#include "utils/platform/quit_signals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace keyvane::platform {

namespace {

std::function<void()>* quit_callback = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    auto* app = QCoreApplication::instance();
    if (!app || !quit_callback)
        return FALSE;
    QMetaObject::invokeMethod(
        app, [] { (*quit_callback)(); }, Qt::QueuedConnection);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns: give the orderly end its time. The process ends
        // from main when that is done, and this thread with it.
        ::Sleep(10000);
    }
    return TRUE;
}

} // namespace

void install_quit_handler(std::function<void()> on_quit) {
    if (quit_callback || !QCoreApplication::instance())
        return;
    quit_callback = new std::function<void()>(std::move(on_quit)); // lives as long as the process
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace keyvane::platform
