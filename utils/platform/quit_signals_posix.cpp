// Quit requests on POSIX systems: the signal handler only writes to a pipe that the GUI thread watches.
#include "utils/platform/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace keyvane::platform {

namespace {

int signal_pipe[2] = {-1, -1};

// Async-signal-safe: only a write to the pipe.
void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
}

} // namespace

void install_quit_handler(std::function<void()> on_quit) {
    if (signal_pipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe(signal_pipe) != 0)
        return;
    for (int fd : signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [on_quit = std::move(on_quit)] {
        char buffer[16];
        while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
        }
        on_quit();
    });
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGHUP: the terminal the program was started from went away, or a service manager asks it to end.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

} // namespace keyvane::platform
