// Faults of the server link, on loopback: a server that accepts and closes a hundred times in a row, one that sends
// 20 MiB of an object that never closes, one that sends 10 MiB of random bytes, and one that nests a message a
// million levels deep. The client survives each, logs what the framer made of it, gives back every descriptor and
// thread, and the same connection carries messages both ways afterwards.
#include "core/zorva_client.h"
#include "support/log_capture.h"
#include "support/process_counts.h"
#include "support/telqua_test_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <utility>

using keyvane::MessageFramer;
using keyvane::ZORVAClient;
using keyvane::test::LogCapture;
using keyvane::test::TelquaTestServer;
using keyvane::test::wait_until;
using json = ZORVAClient::json;
using namespace std::chrono_literals;

namespace {

const json SERVER_MESSAGE = json::parse(R"({"Message": "Server", "Parameters": {"Rows": 3, "Columns": 5}})");

// A server that misbehaves, and a connected client that records the Server messages it is handed.
class ServerFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        client->on_server_info = [this](const json& m) {
            std::lock_guard lock(mutex);
            server_infos.push_back(m);
        };
        ASSERT_TRUE(client->connect());
        ASSERT_TRUE(server.wait_for_messages(1)); // the Hello
    }

    // Ends the connection without a loss, so that no late line of this test's receiver reaches the next test.
    void TearDown() override { client->disconnect(); }

    std::size_t server_info_count() const {
        std::lock_guard lock(mutex);
        return server_infos.size();
    }

    // The connection carries a message in each direction: the server's Server message reaches the callback, and
    // a command reaches the server.
    void expect_connection_usable() {
        const std::size_t before = server_info_count();
        ASSERT_TRUE(server.send_message(SERVER_MESSAGE));
        ASSERT_TRUE(wait_until([&] { return server_info_count() > before; }, 30s));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(server_infos.back(), SERVER_MESSAGE);
        }
        EXPECT_TRUE(client->is_connected());
        const std::size_t sent = server.messages().size();
        client->send_function_command(3, keyvane::function_opcode::SELECT);
        ASSERT_TRUE(server.wait_for_messages(sent + 1));
        EXPECT_EQ(server.messages().back()["Message"], "Function");
    }

    // Writes `text` in pieces, so that the test holds no second copy of a large stream.
    void send_in_pieces(const std::string& text, std::size_t piece = 64 * 1024) {
        for (std::size_t pos = 0; pos < text.size(); pos += piece)
            ASSERT_TRUE(server.send(std::string_view(text).substr(pos, piece)));
    }

    LogCapture logs;
    TelquaTestServer server;
    std::shared_ptr<ZORVAClient> client = ZORVAClient::create("127.0.0.1", server.port());
    mutable std::mutex mutex;
    std::vector<json> server_infos;
};

// Random bytes, except that a '}', '"' or '\' outside every object becomes a space: what those do to the framer
// depends on where the stream happens to be cut into reads, and the test has to know the framer's state at the end
// to close what the noise left open. Returns the noise and the bytes that close it.
std::pair<std::string, std::string> make_noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string noise(size, '\0');
    long depth = 0;
    bool in_string = false;
    bool escape = false;
    for (char& c : noise) {
        c = static_cast<char>(random() & 0xFF);
        if (escape) {
            escape = false;
            continue;
        }
        if (depth == 0 && (c == '}' || c == '"' || c == '\\'))
            c = ' ';
        if (c == '\\')
            escape = true;
        else if (c == '"')
            in_string = !in_string;
        else if (!in_string && c == '{')
            ++depth;
        else if (!in_string && c == '}')
            --depth;
    }
    std::string close = escape ? "x" : "";
    if (in_string)
        close += '"';
    close.append(static_cast<std::size_t>(depth), '}');
    return {std::move(noise), std::move(close)};
}

} // namespace

TEST(ServerFaults, AcceptAndCloseAHundredTimesLeavesNoDescriptorOrThreadBehind) {
    LogCapture logs;
    const int fds_before = keyvane::test::open_fd_count();
    keyvane::test::settle_runtime_threads();
    const int threads_before = keyvane::test::thread_count();
    {
        TelquaTestServer server;
        auto client = ZORVAClient::create("127.0.0.1", server.port());
        std::atomic<int> losses{0};
        client->on_disconnect = [&losses] { ++losses; };
        int fds_in_loop = 0, threads_in_loop = 0;
        for (int i = 1; i <= 100; ++i) {
            ASSERT_TRUE(client->connect()) << "connection " << i;
            ASSERT_TRUE(server.wait_for_client(i)) << "connection " << i;
            server.close_connection();
            ASSERT_TRUE(wait_until([&] { return losses == i; })) << "connection " << i;
            const auto receiver = client->receiver_thread();
            ASSERT_TRUE(receiver && receiver->join(5s)) << "connection " << i;
            if (i == 1) {
                // The server's thread and its connection, and the client's lost connection, stay until the next one.
                ASSERT_TRUE(wait_until([&] { return keyvane::test::thread_count() == threads_before + 1; }));
                fds_in_loop = keyvane::test::open_fd_count();
                threads_in_loop = keyvane::test::thread_count();
            }
        }
        EXPECT_TRUE(wait_until([&] { return keyvane::test::thread_count() == threads_in_loop; }))
            << keyvane::test::thread_count() << " threads instead of " << threads_in_loop;
        EXPECT_EQ(keyvane::test::open_fd_count(), fds_in_loop);
        EXPECT_EQ(logs.count("Server closed connection"), 100);
        EXPECT_EQ(logs.count("Disconnected from ZORVA server"), 100);
        EXPECT_EQ(logs.count("Receiver thread stopped"), 100);
        EXPECT_EQ(client->sequence(), 100); // one Hello per connection
    }
    EXPECT_TRUE(wait_until([&] { return keyvane::test::thread_count() == threads_before; }))
        << keyvane::test::thread_count() << " threads instead of " << threads_before;
    EXPECT_EQ(keyvane::test::open_fd_count(), fds_before);
}

TEST_F(ServerFaultTest, TwentyMebibytesWithoutAClosingBraceAreDroppedAtTheFramersLimit) {
    const bool measure = !keyvane::test::memory_is_instrumented() && keyvane::test::reset_peak_rss();
    const long rss_before = keyvane::test::status_kib("VmRSS");

    ASSERT_TRUE(server.send(R"({"Message": "State", "Parameters": {"Antennas": [)"));
    std::string entries;
    while (entries.size() < 1024 * 1024)
        entries += R"({"Antenna": 1, "TX": 2, "RX": 1}, )";
    for (std::size_t sent = 0; sent < 20 * 1024 * 1024; sent += entries.size())
        ASSERT_TRUE(server.send(entries));
    EXPECT_TRUE(logs.wait_for("JSON object exceeds 16777216 bytes, dropped", 30s));
    // The oversized object ends; framing goes on right after it.
    ASSERT_TRUE(server.send("]}}"));
    expect_connection_usable();
    EXPECT_EQ(logs.count_containing("JSON object exceeds"), 1);

    if (measure) {
        // A guard against growth beyond the framer's limit (copies per read, failed texts kept): resident memory
        // cannot tell 16 MiB kept from 20 MiB, the log line above shows the limit at work.
        const long grown_kib = keyvane::test::status_kib("VmHWM") - rss_before;
        EXPECT_LT(grown_kib, 2 * static_cast<long>(MessageFramer::MAX_PENDING_BYTES / 1024) + 16 * 1024);
    }
}

TEST_F(ServerFaultTest, TenMebibytesOfRandomBytesAreSkippedAndTheConnectionStays) {
    const auto [noise, close] = make_noise(10 * 1024 * 1024, 12059);
    send_in_pieces(noise);
    ASSERT_TRUE(server.send(close));
    expect_connection_usable();
    // The framer noticed the noise and resynchronised (logged); nothing else failed.
    EXPECT_GT(logs.count_containing("json_parser - WARNING - Framing resynchronised: "), 0);
    EXPECT_EQ(logs.count_containing("Unexpected error"), 0);
    EXPECT_EQ(logs.count_containing("Disconnected"), 0);
}

TEST_F(ServerFaultTest, AMessageNestedAMillionLevelsDeepIsRefusedBeforeItIsParsed) {
    // Parsed, or copied on its way to the GUI thread, this would overflow the receiver's stack.
    const std::size_t levels = 1000 * 1000;
    std::string deep = R"({"Message": "Server", "Parameters": {"Rows": )";
    deep += std::string(levels, '[') + std::string(levels, ']') + "}}";
    send_in_pieces(deep);
    EXPECT_TRUE(logs.wait_for("JSON parse error: nesting deeper than 512 levels", 30s));
    expect_connection_usable();
    EXPECT_EQ(server_info_count(), 1u);
}
