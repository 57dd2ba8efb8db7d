// The few socket calls the loopback test peers make beside TcpSocket and TcpListener, one implementation per
// system (raw_sockets_posix.cpp, raw_sockets_windows.cpp on Winsock 2), chosen by the build.
#pragma once

#include "utils/tcp_socket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace keyvane::test::raw {

// Limits the receive buffer of `socket` (a listener passes it on to the connections it accepts).
bool set_receive_buffer(SocketHandle socket, int bytes);
// Sends each write at once (TCP_NODELAY), as a switch answering a message does.
bool set_no_delay(SocketHandle socket);

// A socket listening on 127.0.0.1 at a free port with the smallest accept queue the system gives (a backlog of 0),
// or NO_SOCKET; `port` is the port it got.
SocketHandle listen_with_empty_backlog(int& port);

// Whether the accept queue of the listener is full (more connections wait in it than it takes), where the system
// reports it (Linux: TCP_INFO of a listener); nothing where it cannot tell.
std::optional<bool> accept_queue_full(SocketHandle listener);

void close(SocketHandle socket);

// The dotted IPv4 `address` in host byte order, or nothing.
std::optional<std::uint32_t> parse_ipv4(const std::string& address);

} // namespace keyvane::test::raw
