// The signal handler only writes the signal's number to a pipe that the GUI thread watches.
#include "utils/platform/headless_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace keyvane::platform {

namespace {

// Both stay -1 until the pipe exists, so the read end also marks whether the handlers are
// installed.
int signal_pipe[2] = {-1, -1};

// Async-signal-safe: only a write of the signal's number to the pipe.
void on_signal(int number) {
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
}

} // namespace

void install_headless_handlers(std::function<void()> on_quit, std::function<void()> on_reload) {
    if (signal_pipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe(signal_pipe) != 0)
        return;
    // Non-blocking, so that the reading loop below stops at an empty pipe instead of holding up
    // the GUI thread, and a write to a full pipe cannot hang the signal handler.
    for (int fd : signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated,
                     [on_quit = std::move(on_quit), on_reload = std::move(on_reload)] {
                         char buffer[16];
                         bool quit = false;
                         bool reload = false;
                         ssize_t n = 0;
                         // Empties the pipe, so signals that came together give one call: SIGHUP
                         // followed by SIGTERM sets both flags, and only on_quit runs.
                         while ((n = ::read(signal_pipe[0], buffer, sizeof buffer)) > 0)
                             for (ssize_t i = 0; i < n; ++i)
                                 (buffer[i] == SIGHUP ? reload : quit) = true;
                         if (quit)
                             on_quit();
                         else if (reload)
                             on_reload();
                     });
    // The handlers go in last: from here a signal may arrive at any moment, and needs the pipe to
    // write to.
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Lets many system calls that a signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

} // namespace keyvane::platform
