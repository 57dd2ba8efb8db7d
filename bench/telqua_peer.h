// The loopback TELQUA server of the end-to-end benchmarks: the tests' server (tests/support/telqua_test_server),
// answering each Hello with a scripted greeting (Server, Configuration, State) and time-stamping every message it
// receives at the moment its last byte was read.
#pragma once

#include "support/telqua_test_server.h"
#include "utils/message_writer.h" // the benchmarks write their messages with it

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace keyvane::bench {

class TelquaPeer {
public:
    using json = nlohmann::ordered_json;
    using clock = std::chrono::steady_clock;
    using Received = test::TelquaTestServer::Received;

    explicit TelquaPeer(std::vector<json> greeting) { server_.answer_hello_with(std::move(greeting)); }

    int port() const { return server_.port(); }

    // Waits until the greeting has been sent to a client.
    bool wait_for_greeting(std::chrono::milliseconds timeout) { return server_.wait_for_greeting(timeout); }

    // Writes `text` to the current client in one write; the time just before the write.
    std::optional<clock::time_point> send(std::string_view text) {
        const auto at = clock::now();
        if (!server_.send(text))
            return std::nullopt;
        return at;
    }

    std::size_t received_count() const { return server_.message_count(); }

    // The message with this index (0 = first received), waiting for it until the deadline.
    std::optional<Received> wait_for_message(std::size_t index, std::chrono::milliseconds timeout) {
        return server_.wait_for_message(index, timeout);
    }

private:
    test::TelquaTestServer server_;
};

} // namespace keyvane::bench
