/*
 * Waits with poll() on the caller's sockets plus the read end of a private pipe, so that a byte
 * from wake() ends the wait as incoming data would. The constructor makes the pipe, and ok() tells
 * whether that worked. When the pipe has woken it, wait() empties it before returning, so several
 * wake-ups can end a single wait.
 */
#include "utils/platform/socket_wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keyvane::platform {

SocketWaiter::SocketWaiter() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
}

SocketWaiter::~SocketWaiter() {
    if (wake_read_ >= 0)
        ::close(static_cast<int>(wake_read_));
    if (wake_write_ >= 0)
        ::close(static_cast<int>(wake_write_));
}

bool SocketWaiter::ok(std::string& error) const {
    if (wake_read_ >= 0)
        return true;
    error = "cannot create a wake-up pipe";
    return false;
}

void SocketWaiter::wake() noexcept {
    const char c = 1;
    // A full pipe makes this fail at once, which loses nothing: the bytes already there end the
    // next wait.
    [[maybe_unused]] auto n = ::write(static_cast<int>(wake_write_), &c, 1);
}

bool SocketWaiter::wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& readable,
                        std::string& error) {
    std::vector<pollfd> fds;
    fds.push_back({static_cast<int>(wake_read_), POLLIN, 0});
    for (SocketHandle s : sockets)
        fds.push_back({s, POLLIN, 0});
    readable.assign(sockets.size(), false);
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
        // A signal cut the wait short: it looks like a timeout, with no socket marked readable.
        if (errno == EINTR)
            return true;
        error = std::strerror(errno);
        return false;
    }
    if (fds[0].revents) {
        char drain[64];
        while (::read(static_cast<int>(wake_read_), drain, sizeof drain) > 0) {
        }
    }
    // Entry 0 is the pipe, so socket i is at i + 1; poll() also reports errors and hang-ups, which
    // count as readable.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        readable[i] = fds[i + 1].revents != 0;
    return true;
}

std::string peer_address(SocketHandle socket) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return "?";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

} // namespace keyvane::platform
