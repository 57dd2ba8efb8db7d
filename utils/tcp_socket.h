// A small blocking TCP socket over the operating system's sockets (IPv4 only), and a listening socket. One
// implementation per system (utils/platform/tcp_socket_posix.cpp, tcp_socket_windows.cpp on Winsock 2).
// Owned by one object (the server client's connection, a test server); one thread may receive while others send,
// and shutdown() may be called from any thread to wake a blocked receive or send. close() must not race with
// calls on other threads: the owner closes only when no other thread can still use the socket.
// Errors never throw: every operation reports failure through its result and a readable error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

// The system's handle of a socket: a descriptor on POSIX systems, a SOCKET on Windows.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle NO_SOCKET = static_cast<SocketHandle>(-1);

// Why a connection attempt failed.
enum class ConnectFailure {
    None,         // it did not fail
    Refused,      // the host answered that nothing listens on the port
    NoAnswer,     // nothing answered within the time-out (a host that is off, a network that drops the attempt)
    HostNotFound, // the name has no IPv4 address, or its lookup failed or did not end within the time-out
    Unreachable,  // no route to the host or its network
    Cancelled,    // the attempt was cancelled through its token
    Other,        // anything else: an invalid port, no descriptors left, ...
};

// "None", "Refused", "NoAnswer", "HostNotFound", "Unreachable", "Cancelled" or "Other".
const char* connect_failure_name(ConnectFailure failure);

// A failed connection attempt: its kind and the readable text of the cause ("Connection refused", "timed out").
struct ConnectError {
    ConnectFailure kind = ConnectFailure::None;
    std::string text;
};

// A flag that is raised once and wakes every wait that watches it. cancel() may be called from any thread, any
// number of times, and never blocks; waits watch native(), which becomes ready once raised and stays so (an
// eventfd on Linux, an event object on Windows).
class CancelToken {
public:
    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel() noexcept;
    bool is_cancelled() const noexcept { return cancelled_; }
    // -1 when the system had no descriptor to give: waits then look at is_cancelled() every few milliseconds.
    std::intptr_t native() const noexcept { return handle_; }

private:
    std::atomic<bool> cancelled_{false};
    std::intptr_t handle_ = -1;
};

// The outcome of looking up a host name.
struct NameLookup {
    std::vector<std::uint32_t> addresses;          // IPv4 addresses in host byte order, in the order to try
    ConnectFailure failure = ConnectFailure::None; // HostNotFound or Other when there is no address
    std::string error;                             // why there is no address
};

class TcpSocket {
public:
    enum class ReceiveStatus {
        Data,     // at least one byte arrived
        Closed,   // the peer closed its side (or the socket was shut down)
        TimedOut, // the receive time-out passed without data
        Error,    // the connection failed; see the error text
    };

    TcpSocket();
    // Takes ownership of a connected socket (from accept).
    explicit TcpSocket(SocketHandle fd);
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves `host` (dotted IPv4 or a name with an IPv4 address) and connects within `timeout` in total: the
    // name lookup counts against it. On failure the socket stays closed, `error` says why ("Connection refused",
    // "timed out", ...) and last_failure() gives the kind.
    bool connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error);
    // The same, ended early with ConnectFailure::Cancelled ("cancelled") as soon as `cancel` is raised, whether
    // the attempt is looking the name up or waiting for the handshake; at once when it is raised already.
    bool connect(const std::string& host, int port, std::chrono::milliseconds timeout, const CancelToken& cancel,
                 std::string& error);
    // The kind of the last connect()'s failure; None after a success and before the first attempt.
    ConnectFailure last_failure() const { return failure_; }

    // A name that is not a dotted IPv4 address is looked up on a thread of the lookup pool
    // (utils/tcp_socket_lookup.h), so that a lookup that never ends costs the caller no more than its time-out;
    // the pool's thread stays with it until the lookup returns, and the pool runs a bounded number of them.
    // The lookup is the system's resolver unless a replacement is set here (for tests: a resolver that never
    // answers, a name that does not exist); an empty function brings the system's back. The replacement is
    // called on a pool thread, possibly after the attempt that started it has given up: it must not refer
    // to anything that may be gone by then. Any thread.
    using Resolver = std::function<NameLookup(const std::string& host)>;
    static void set_resolver(Resolver resolver);
    // The system's resolver: the IPv4 addresses of `host`. Blocks for as long as the system takes.
    static NameLookup system_resolve(const std::string& host);

    // Time-outs of each later receive and send call; zero means wait without limit.
    bool set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send, std::string& error);

    // TCP keep-alive: probes after `idle` without traffic, every `interval`, dropping the connection after `probes`
    // unanswered ones. Unacknowledged outgoing data is given up after the same total time, so a peer that vanished
    // is noticed whether or not something was sent to it. A living peer answers probes and is never dropped.
    bool enable_keepalive(std::chrono::seconds idle, std::chrono::seconds interval, int probes, std::string& error);

    // One receive of at most `capacity` bytes; `received` holds the count when the status is Data.
    ReceiveStatus receive(char* buffer, std::size_t capacity, std::size_t& received, std::string& error);

    // Writes all of `data` within the send time-out (for the whole write, not per chunk); fails on the time-out
    // ("timed out") or when the connection fails. Never raises SIGPIPE.
    bool send_all(std::string_view data, std::string& error);

    // How many bytes written to this socket the peer has not yet acknowledged (sent and unanswered, or still
    // waiting in the send buffer because the peer's window is closed). False where the system cannot tell.
    bool unacknowledged_bytes(std::size_t& bytes, std::string& error) const;

    // Shuts both directions down: the peer sees the end of the stream, and a receive or send blocked in another
    // thread returns at once. The descriptor stays valid until close().
    bool shutdown(std::string& error);

    // Drops the connection with a reset instead of an orderly close (for tests of a failing peer).
    void abort();

    void close();
    bool is_open() const { return fd_ != NO_SOCKET; }
    SocketHandle fd() const { return fd_; }

    // What a system keeps beside the socket for its waits (Windows: the events that wake a receive).
    struct Waits;

private:
    bool _connect(const std::string& host, int port, std::chrono::milliseconds timeout, const CancelToken* cancel,
                  std::string& error);

    SocketHandle fd_ = NO_SOCKET;
    std::chrono::milliseconds receive_timeout_{0};
    std::chrono::milliseconds send_timeout_{0};
    ConnectFailure failure_ = ConnectFailure::None;
    std::unique_ptr<Waits> waits_;
};

// A listening IPv4 socket. accept() waits with a time-out; shutdown() from another thread wakes a waiting accept.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds `address` (dotted IPv4) and `port`; port 0 picks a free port, see port().
    bool listen(const std::string& address, int port, std::string& error);
    int port() const { return port_; }

    // A connection, or nothing after `timeout` (error empty) or on failure (error set).
    std::optional<TcpSocket> accept(std::chrono::milliseconds timeout, std::string& error);

    void shutdown();
    void close();
    bool is_open() const { return fd_ != NO_SOCKET; }
    SocketHandle fd() const { return fd_; }

private:
    SocketHandle fd_ = NO_SOCKET;
    int port_ = 0;
    std::unique_ptr<TcpSocket::Waits> waits_;
};

} // namespace keyvane
