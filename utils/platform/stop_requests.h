// The requests to end a program without an event loop (the simulator), taken in by its main thread: SIGINT, SIGTERM
// and SIGHUP on POSIX systems; Ctrl+C, Ctrl+Break and the closing of the console on Windows. One implementation per
// system (stop_requests_posix.cpp, stop_requests_windows.cpp).
#pragma once

#include <chrono>
#include <string>

namespace keyvane::platform {

// Call on the main thread before any other thread starts (POSIX: the signals are blocked so that every thread
// inherits the mask and only wait_for_stop_request() takes them).
void catch_stop_requests();

// The name of the request that arrived ("SIGTERM", "Ctrl+C", ...) within `timeout`, or an empty text.
std::string wait_for_stop_request(std::chrono::milliseconds timeout);

} // namespace keyvane::platform
