// Waiting on several sockets at once (a server's listener and its clients) with a wake-up from another thread, and
// the peer address of a connected socket for a log line. One implementation per system (socket_wait_posix.cpp:
// poll and a pipe; socket_wait_windows.cpp: select and an event). The owner's thread waits; wake() from any thread.
#pragma once

#include "utils/tcp_socket.h"

#include <string>
#include <vector>

namespace keyvane::platform {

class SocketWaiter {
public:
    SocketWaiter();
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // False when the system had nothing to wake with; `error` says why.
    bool ok(std::string& error) const;
    // Ends the current or next wait early. Any thread, never blocks.
    void wake() noexcept;
    // Waits up to `timeout_ms` until one of `sockets` has something to read (data, the peer's end, a connection
    // waiting to be accepted, a failure) or wake() was called; `readable` tells which. False (with `error`) when
    // the wait itself failed. A wake-up is used up by the wait it ends.
    bool wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& readable,
              std::string& error);

private:
    long long wake_read_ = -1; // POSIX: the pipe's ends; Windows: the event (in wake_read_)
    long long wake_write_ = -1;
};

// "address:port" of the peer of a connected socket, or "?".
std::string peer_address(SocketHandle socket);

} // namespace keyvane::platform
