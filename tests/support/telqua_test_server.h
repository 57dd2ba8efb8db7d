// Loopback peers for tests of the server link.
// TelquaTestServer: listens on 127.0.0.1 and a free port, accepts one client connection at a time (a new connection
// replaces the current one), records what the current connection receives as raw bytes and as framed messages,
// sends scripted text in chosen chunks, and can close or reset the connection or stop reading it. It sends nothing
// of its own accord: left alone, it is a server that accepts and never answers. One thread of its own reads and
// accepts; every operation may be called from the test's thread.
// NeverAcceptingServer: a loopback port where a connection attempt gets no answer at all.
// FakeResolver: replaces the name lookup of every connection attempt while it lives.
#pragma once

#include "utils/tcp_socket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {
// Failure kinds by name in test messages.
inline void PrintTo(ConnectFailure failure, std::ostream* os) { *os << connect_failure_name(failure); }
} // namespace keyvane

namespace keyvane::test {

class TelquaTestServer {
public:
    using json = nlohmann::ordered_json;
    using ms = std::chrono::milliseconds;
    // The name of the server's own thread.
    static constexpr const char* THREAD_NAME = "test-server";

    // Starts listening at once; the test fails (ADD_FAILURE) if it cannot. A `receive_buffer` above 0 limits the
    // receive buffer of every accepted connection to about that many bytes, so that a client's writes fill it
    // quickly once the server stops reading.
    explicit TelquaTestServer(const std::string& address = "127.0.0.1", int receive_buffer = 0);
    ~TelquaTestServer();
    TelquaTestServer(const TelquaTestServer&) = delete;
    TelquaTestServer& operator=(const TelquaTestServer&) = delete;

    int port() const;

    // Connections accepted so far; waits until `count` have been accepted.
    int connection_count() const;
    bool wait_for_client(int count = 1, ms timeout = std::chrono::seconds(5)) const;
    // Whether the current connection has ended: the client closed or reset it, or it was closed here.
    bool connection_closed() const;
    bool wait_for_connection_closed(ms timeout = std::chrono::seconds(5)) const;

    // What the current connection has received: the bytes, and the messages framed from them.
    std::string received() const;
    std::vector<json> messages() const;
    std::size_t message_count() const;
    bool wait_for_bytes(std::size_t count, ms timeout = std::chrono::seconds(5)) const;
    bool wait_for_messages(std::size_t count, ms timeout = std::chrono::seconds(5)) const;

    // Writes to the current connection: the text in one write; the chunks in separate writes with `pause` between
    // them (so that the client most likely reads them separately); a message in its wire form.
    bool send(std::string_view text);
    bool send_chunks(const std::vector<std::string>& chunks, ms pause = ms(30));
    bool send_message(const json& message);

    // From now on every connection is answered as a switch would: the messages of `greeting` in one write as soon
    // as its Hello has arrived, and each write of the server goes out at once (no Nagle delay). For the benchmarks'
    // end-to-end runs.
    void answer_hello_with(std::vector<json> greeting);
    // Whether the current connection has been answered; waits until it has.
    bool wait_for_greeting(ms timeout = std::chrono::seconds(5)) const;
    // The current connection's message number `index` (0 = first) and when the read that completed it returned;
    // waits for it until the deadline.
    struct Received {
        std::chrono::steady_clock::time_point at;
        json message;
    };
    std::optional<Received> wait_for_message(std::size_t index, ms timeout = std::chrono::seconds(5)) const;

    // Ends the current connection in order (the client reads the end of the stream).
    void close_connection();
    // Ends the current connection with a reset (the client sees "Connection reset by peer").
    void reset_connection();
    // Stops and restarts reading the current connection; while stopped, the client's writes fill the buffers.
    // Returns once the server's thread has taken the change into account.
    void stop_reading();
    void resume_reading();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A listener on 127.0.0.1 whose accept queue is full and that never accepts: the kernel drops every further
// handshake, so a connection attempt to port() gets no answer and runs into its time-out, as with a server that
// is switched off behind a network that drops packets. Ready when constructed (the test fails, ADD_FAILURE, if
// the queue cannot be filled).
class NeverAcceptingServer {
public:
    NeverAcceptingServer();
    ~NeverAcceptingServer();
    NeverAcceptingServer(const NeverAcceptingServer&) = delete;
    NeverAcceptingServer& operator=(const NeverAcceptingServer&) = delete;

    int port() const { return port_; }

private:
    SocketHandle fd_ = NO_SOCKET;
    int port_ = 0;
    std::vector<TcpSocket> fillers_; // the connections that fill the queue
};

// While it lives, every connection attempt looks host names up here instead of asking the system (dotted IPv4
// addresses need no lookup and are not seen). A name answers with the address it was given, hangs (its lookup
// never returns until this object is destroyed), or, by default, is not found. Any thread.
class FakeResolver {
public:
    FakeResolver();
    // Brings the system's resolver back and lets every hung lookup end.
    ~FakeResolver();
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // `name` resolves to the dotted IPv4 `address`.
    void answer(const std::string& name, const std::string& address);
    // Lookups of `name` never answer.
    void hang(const std::string& name);
    // How many lookups of `name` have begun.
    int lookups(const std::string& name) const;

private:
    struct State;
    std::shared_ptr<State> state_; // shared with lookups that may outlive this object
};

} // namespace keyvane::test
