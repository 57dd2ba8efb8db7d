// Sockets on Winsock 2: a SOCKET, closed with closesocket(). Winsock is started here too, since a test may make a
// raw socket before the program's own sockets have started it (WSAStartup counts its callers).
#include "support/raw_sockets.h"

#include <mutex>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace keyvane::test::raw {

namespace {
SOCKET as_socket(SocketHandle h) { return static_cast<SOCKET>(h); }
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}
} // namespace

bool set_receive_buffer(SocketHandle socket, int bytes) {
    return ::setsockopt(as_socket(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes) == 0;
}

bool set_no_delay(SocketHandle socket) {
    const BOOL on = TRUE;
    return ::setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) ==
           0;
}

SocketHandle listen_with_empty_backlog(int& port) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return NO_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 0) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::closesocket(s);
        return NO_SOCKET;
    }
    port = ntohs(addr.sin_port);
    return static_cast<SocketHandle>(s);
}

std::optional<bool> accept_queue_full(SocketHandle) {
    // Winsock does not report a listener's queue.
    return std::nullopt;
}

void close(SocketHandle socket) {
    if (socket != NO_SOCKET)
        ::closesocket(as_socket(socket));
}

std::optional<std::uint32_t> parse_ipv4(const std::string& address) {
    start_winsock();
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

} // namespace keyvane::test::raw
