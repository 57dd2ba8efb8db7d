// A small blocking TCP socket over the operating system's sockets (IPv4 only), and a listening socket.
// Owned by one object (the server client's connection, a test server); one thread may receive while others send,
// and shutdown() may be called from any thread to wake a blocked receive or send. close() must not race with
// calls on other threads: the owner closes only when no other thread can still use the socket.
// Errors never throw: every operation reports failure through its result and a readable error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

class TcpSocket {
public:
    enum class ReceiveStatus {
        Data,     // at least one byte arrived
        Closed,   // the peer closed its side (or the socket was shut down)
        TimedOut, // the receive time-out passed without data
        Error,    // the connection failed; see the error text
    };

    TcpSocket() = default;
    // Takes ownership of a connected descriptor (from accept).
    explicit TcpSocket(int fd) : fd_(fd) {}
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves `host` (dotted IPv4 or a name with an IPv4 address) and connects within `timeout` in total.
    // On failure the socket stays closed and `error` says why ("Connection refused", "timed out", ...).
    bool connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error);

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

    // Shuts both directions down: the peer sees the end of the stream, and a receive or send blocked in another
    // thread returns at once. The descriptor stays valid until close().
    bool shutdown(std::string& error);

    // Drops the connection with a reset instead of an orderly close (for tests of a failing peer).
    void abort();

    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::chrono::milliseconds send_timeout_{0};
};

// A listening IPv4 socket. accept() waits with a time-out; shutdown() from another thread wakes a waiting accept.
class TcpListener {
public:
    TcpListener() = default;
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
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace keyvane
