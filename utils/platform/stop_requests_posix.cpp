/*
 * Blocks SIGINT, SIGTERM and SIGHUP so that they stay pending, then takes one per wait with
 * sigtimedwait() and returns its name.
 */
#include "utils/platform/stop_requests.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace keyvane::platform {

namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
} // namespace

void catch_stop_requests() {
    const sigset_t set = stop_signals();
    // New threads inherit this mask, so call it before starting them; an unblocked thread would
    // take the signal's default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string wait_for_stop_request(std::chrono::milliseconds timeout) {
    const sigset_t set = stop_signals();
    const timespec wait{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<long>(timeout.count() % 1000) * 1000000};
    switch (sigtimedwait(&set, nullptr, &wait)) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return {};
    }
}

} // namespace keyvane::platform
