// On Windows select() waits on sockets only, so the wake-up is an event looked at between short slices of the
// wait: a wake-up is noticed within a few milliseconds, and a socket that becomes readable at once.
#define FD_SETSIZE 256
#include "utils/platform/socket_wait.h"

#include "utils/platform/win32_text.h"

#include <algorithm>
#include <chrono>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace keyvane::platform {

namespace {
// The longest a wake-up can go unnoticed while select() or Sleep() is running.
constexpr int SLICE_MS = 20;
HANDLE event_of(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
} // namespace

SocketWaiter::SocketWaiter() {
    // An auto-reset event, unset at first: the wait that sees it clears it, and several wake()
    // calls before that count as one.
    if (HANDLE e = ::CreateEventW(nullptr, FALSE, FALSE, nullptr))
        wake_read_ = reinterpret_cast<intptr_t>(e);
}

SocketWaiter::~SocketWaiter() {
    if (wake_read_ != -1)
        ::CloseHandle(event_of(wake_read_));
}

bool SocketWaiter::ok(std::string& error) const {
    if (wake_read_ != -1)
        return true;
    error = "cannot create a wake-up event: " + win32::error_text(::GetLastError());
    return false;
}

void SocketWaiter::wake() noexcept { ::SetEvent(event_of(wake_read_)); }

bool SocketWaiter::wait(const std::vector<SocketHandle>& sockets, int timeout_ms, std::vector<bool>& readable,
                        std::string& error) {
    readable.assign(sockets.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A timeout of 0 only looks at the event. After a wake-up `readable` stays all false, even
        // if a socket has data; the next wait reports that.
        if (::WaitForSingleObject(event_of(wake_read_), 0) == WAIT_OBJECT_0)
            return true;
        // Filled anew in each round, because select() overwrites the sets with the sockets that
        // are ready.
        fd_set readfds, exceptfds;
        FD_ZERO(&readfds);
        FD_ZERO(&exceptfds);
        for (SocketHandle s : sockets) {
            FD_SET(static_cast<SOCKET>(s), &readfds);
            // Some conditions, such as a failed connect, show up only in this set.
            FD_SET(static_cast<SOCKET>(s), &exceptfds);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // With a timeout of 50 ms the slices are about 20, 20 and 10 ms; once the deadline has
        // passed, the negative rest becomes 0 and select() just polls.
        const long slice = static_cast<long>(std::clamp<long long>(left, 0, SLICE_MS));
        // The second field is in microseconds: 20 ms gives 20000, well below a full second.
        timeval tv{0, slice * 1000};
        int ready = 0;
        // Winsock's select() fails when it is given no sockets at all, so the slice is slept
        // instead.
        if (sockets.empty())
            ::Sleep(static_cast<DWORD>(slice));
        else
            ready = ::select(0, &readfds, nullptr, &exceptfds, &tv);
        if (ready == SOCKET_ERROR) {
            error = win32::error_text(static_cast<unsigned long>(::WSAGetLastError()));
            return false;
        }
        if (ready > 0) {
            for (std::size_t i = 0; i < sockets.size(); ++i)
                readable[i] = FD_ISSET(static_cast<SOCKET>(sockets[i]), &readfds) ||
                              FD_ISSET(static_cast<SOCKET>(sockets[i]), &exceptfds);
            return true;
        }
        // `left` was measured before the slice, so the sockets get one last look at or after the
        // deadline, and a timeout of 0 still checks them once.
        if (left <= 0)
            return true;
    }
}

std::string peer_address(SocketHandle socket) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return "?";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    // The port comes in network byte order: without ntohs(), 8080 would print as 36895 on a
    // little-endian machine.
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

} // namespace keyvane::platform
