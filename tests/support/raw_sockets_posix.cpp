/*
 * Makes the raw socket calls of the test peers directly on POSIX descriptors. Failures come back
 * as false, NO_SOCKET or an empty optional, never as exceptions.
 */
#include "support/raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keyvane::test::raw {

bool set_receive_buffer(SocketHandle socket, int bytes) {
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool set_no_delay(SocketHandle socket) {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

SocketHandle listen_with_empty_backlog(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NO_SOCKET;
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // then overwrites `addr` with the real port. `port` is written only on success.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return NO_SOCKET;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::optional<bool> accept_queue_full(SocketHandle listener) {
    // For a listener the kernel reports its accept queue: the connections waiting in it, and the most it takes.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return std::nullopt;
    // Strictly greater: with a backlog of 0, an empty queue gives 0 > 0, not full, and one waiting
    // connection gives 1 > 0, full.
    return info.tcpi_unacked > info.tcpi_sacked;
}

void close(SocketHandle socket) {
    if (socket != NO_SOCKET)
        ::close(socket);
}

std::optional<std::uint32_t> parse_ipv4(const std::string& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

} // namespace keyvane::test::raw
