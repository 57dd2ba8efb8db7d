/*
 * Turns console control events, which arrive on a thread of the system's own, into an event object
 * that the waiting thread checks with a time-out.
 */
#include "utils/platform/stop_requests.h"

#include <atomic>

#include <windows.h>

namespace keyvane::platform {

namespace {

HANDLE stop_event = nullptr;
std::atomic<const char*> stop_name{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    const char* name = event == CTRL_C_EVENT ? "Ctrl+C" : event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "console closed";
    const char* none = nullptr;
    // The exchange succeeds while stop_name is still null, so the first request keeps its name.
    stop_name.compare_exchange_strong(none, name);
    ::SetEvent(stop_event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(5000); // the process is ended when this returns: let the main thread stop the server first
    return TRUE;
}

} // namespace

void catch_stop_requests() {
    if (stop_event)
        return;
    // Manual reset: once raised, later waits return at once too.
    stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::string wait_for_stop_request(std::chrono::milliseconds timeout) {
    // Without an event the time-out is still slept through, so a polling caller does not spin.
    if (!stop_event) {
        ::Sleep(static_cast<DWORD>(timeout.count()));
        return {};
    }
    if (::WaitForSingleObject(stop_event, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return {};
    const char* name = stop_name.load();
    return name ? name : "a stop request";
}

} // namespace keyvane::platform
