// A loopback TELQUA peer for tests: listens on 127.0.0.1 and a free port, accepts one client connection at a time
// (a new connection replaces the current one), records what the current connection receives as raw bytes and as
// framed messages, sends scripted text in chosen chunks, and can close or reset the connection or stop reading it.
// One thread of its own reads and accepts; every operation may be called from the test's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane::test {

class TelquaTestServer {
public:
    using json = nlohmann::ordered_json;
    using ms = std::chrono::milliseconds;

    // Starts listening at once; the test fails (ADD_FAILURE) if it cannot.
    explicit TelquaTestServer(const std::string& address = "127.0.0.1");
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
    bool wait_for_bytes(std::size_t count, ms timeout = std::chrono::seconds(5)) const;
    bool wait_for_messages(std::size_t count, ms timeout = std::chrono::seconds(5)) const;

    // Writes to the current connection: the text in one write; the chunks in separate writes with `pause` between
    // them (so that the client most likely reads them separately); a message in its wire form.
    bool send(std::string_view text);
    bool send_chunks(const std::vector<std::string>& chunks, ms pause = ms(30));
    bool send_message(const json& message);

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

} // namespace keyvane::test
