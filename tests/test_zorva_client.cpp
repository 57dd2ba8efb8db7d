#include "core/zorva_client.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/telqua_test_server.h"
#include "support/wait.h"
#include "utils/message_writer.h"
#include "utils/tcp_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

using keyvane::ConnectFailure;
using keyvane::ZORVAClient;
using keyvane::test::FakeResolver;
using keyvane::test::LogCapture;
using keyvane::test::NeverAcceptingServer;
using keyvane::test::TelquaTestServer;
using keyvane::test::wait_until;
using json = ZORVAClient::json;
using namespace std::chrono_literals;

namespace {

const std::string HELLO_1 =
    R"({"Message": "Hello", "Sequence": 1, "Version": 1, "Parameters": {"Protocol": "TELQUA", "Name": "Keyvane", )"
    R"("Bidirectional": true, "Radios": [{"Station": 1, "Radio": 2}], "Rows": 3, "Columns": 5}})";

// What the callbacks saw, from whichever thread they ran on.
struct Recorder {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, json>> messages;
    int disconnects = 0;
    std::thread::id disconnect_thread;

    void add(const std::string& kind, const json& m) {
        std::lock_guard lock(mutex);
        messages.emplace_back(kind, m);
    }
    std::size_t count() const {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    std::pair<std::string, json> at(std::size_t i) const {
        std::lock_guard lock(mutex);
        return messages.at(i);
    }
    int disconnect_count() const {
        std::lock_guard lock(mutex);
        return disconnects;
    }
    std::thread::id disconnect_thread_id() const {
        std::lock_guard lock(mutex);
        return disconnect_thread;
    }
    bool wait_count(std::size_t n) const {
        return wait_until([&] { return count() >= n; });
    }
};

void wire(ZORVAClient& client, Recorder& rec) {
    client.on_server_info = [&rec](const json& m) { rec.add("server", m); };
    client.on_configuration = [&rec](const json& m) { rec.add("configuration", m); };
    client.on_state = [&rec](const json& m) { rec.add("state", m); };
    client.on_disconnect = [&rec] {
        std::lock_guard lock(rec.mutex);
        ++rec.disconnects;
        rec.disconnect_thread = std::this_thread::get_id();
    };
}

// The position of the first log line containing `fragment`, or -1.
long line_index(const LogCapture& logs, const std::string& fragment) {
    const auto lines = logs.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(fragment) != std::string::npos)
            return static_cast<long>(i);
    return -1;
}

// The most a prompt answer may take under sanitizers on a loaded machine, where one that waits for its time-out
// takes 3 s (a write) or 5 s (a connection attempt).
constexpr auto PROMPT_BOUND = 1500ms;

int closed_port() {
    keyvane::TcpListener l;
    std::string error;
    EXPECT_TRUE(l.listen("127.0.0.1", 0, error));
    return l.port();
}

class ZORVAClientTest : public ::testing::Test {
protected:
    void SetUp() override { wire(*client, rec); }
    void TearDown() override {
        if (client)
            client->disconnect();
    }

    // Connects and waits until the server has the Hello of connection number `n`.
    void connect(int n = 1) {
        ASSERT_TRUE(client->connect());
        ASSERT_TRUE(server.wait_for_client(n));
        ASSERT_TRUE(server.wait_for_messages(1));
    }

    LogCapture logs;
    TelquaTestServer server;
    Recorder rec;
    std::shared_ptr<ZORVAClient> client = ZORVAClient::create("127.0.0.1", server.port(), 1, 2, 3, 5);
};

} // namespace

TEST(MessageWriter, WritesTheWireForm) {
    struct Case {
        json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {json::parse(R"({"b": 1, "a": [true, false, null], "c": {}, "d": []})"),
         R"({"b": 1, "a": [true, false, null], "c": {}, "d": []})"},
        {json::parse(R"({"Name": "a, b: c", "Q": "say \"x\", y: z"})"),
         R"({"Name": "a, b: c", "Q": "say \"x\", y: z"})"},
        {json{{"Name", "K\xC3\xA9yvane \xF0\x9F\x98\x80"}}, R"({"Name": "K\u00e9yvane \ud83d\ude00"})"},
        {json{{"Bad", std::string("a\xFFz")}}, R"({"Bad": "a\ufffdz"})"},
        {json::array({1, -2, json::object({{"x", 1.5}})}), R"([1, -2, {"x": 1.5}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyvane::write_message(c.value), c.text);
}

TEST_F(ZORVAClientTest, HelloAndCommandsGoOutByteForByte) {
    connect();
    client->send_antenna_command(7, 1, 1);
    client->send_antenna_command(8, 3);
    client->send_antenna_command(9, std::nullopt, 4);
    client->send_function_command(4, 2);
    EXPECT_TRUE(client->send_antenna_pair(1, 3));
    const std::string envelope = R"({"Message": "Antenna", "Sequence": )";
    const std::string params = R"(, "Version": 1, "Parameters": {"Station": 1, "Radio": 2, "Antennas": )";
    const std::string expected =
        HELLO_1 + envelope + "2" + params + R"([{"Antenna": 7, "TX": 1, "RX": 1}]}})" + envelope + "3" + params +
        R"([{"Antenna": 8, "TX": 3}]}})" + envelope + "4" + params + R"([{"Antenna": 9, "RX": 4}]}})" +
        R"({"Message": "Function", "Sequence": 5, "Version": 1, "Parameters": {"Station": 1, "Radio": 2, )"
        R"("Function": 4, "State": 2}})" +
        envelope + "6" + params + R"([{"TX": 1, "Antenna": 1}, {"RX": 1, "Antenna": 3}]}})";
    ASSERT_TRUE(server.wait_for_bytes(expected.size()));
    EXPECT_EQ(server.received(), expected);
    EXPECT_EQ(client->sequence(), 6);

    EXPECT_TRUE(logs.has("INFO", "Connecting to ZORVA server 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_TRUE(logs.has("INFO", "Connected to ZORVA server"));
    EXPECT_TRUE(logs.has("INFO", "Sent Hello message (Station=1, Radio=2)"));
    EXPECT_TRUE(logs.has("DEBUG", "Sent Antenna command: id=7, TX=1, RX=1"));
    EXPECT_TRUE(logs.has("DEBUG", "Sent Antenna command: id=8, TX=3, RX=None"));
    EXPECT_TRUE(logs.has("DEBUG", "Sent Function command: id=4, opcode=2"));
    EXPECT_TRUE(wait_until([&] { return logs.has("INFO", "Receiver thread started"); }));
}

TEST_F(ZORVAClientTest, SequenceRunsOnAcrossALostConnectionAndRefusedCommands) {
    connect();
    EXPECT_EQ(server.messages()[0]["Sequence"], 1);
    server.close_connection();
    ASSERT_TRUE(wait_until([&] { return rec.disconnect_count() == 1; }));

    client->send_antenna_command(1, 1, 1);
    client->send_function_command(2, 1);
    EXPECT_EQ(logs.count("Cannot send message: not connected"), 2);
    EXPECT_FALSE(logs.contains("Sent Antenna command"));
    EXPECT_FALSE(logs.contains("Sent Function command"));

    connect(2);
    EXPECT_EQ(server.messages()[0]["Message"], "Hello");
    EXPECT_EQ(server.messages()[0]["Sequence"], 4);
}

TEST_F(ZORVAClientTest, CommandsWhileNotConnectedOnlyWarn) {
    const std::vector<std::function<void()>> commands = {
        [&] { client->send_antenna_command(1, 1, 1); },
        [&] { client->send_function_command(3, 1); },
        [&] { EXPECT_FALSE(client->send_antenna_pair(1, 2)); },
    };
    int sequence = 0;
    for (const auto& command : commands) {
        logs.clear();
        command();
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{"zorva_client - WARNING - Cannot send message: not connected"});
        EXPECT_EQ(client->sequence(), ++sequence); // the number is used all the same
    }
}

TEST_F(ZORVAClientTest, FailedConnectionsSayWhyAtOnce) {
    FakeResolver resolver; // every name is unknown
    struct Case {
        std::string host;
        int port;
        ConnectFailure kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", closed_port(), ConnectFailure::Refused, "Connection refused"},
        {"zorva.invalid", 12059, ConnectFailure::HostNotFound, "Name or service not known"},
    };
    for (const auto& c : cases) {
        auto failing = ZORVAClient::create(c.host, c.port);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(failing->connect());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, PROMPT_BOUND) << "not the 5 s of the time-out";
        EXPECT_TRUE(logs.has("ERROR", "Connection failed: " + c.text));
        EXPECT_EQ(failing->last_failure().kind, c.kind) << c.text;
        EXPECT_EQ(failing->last_failure().text, c.text);
        EXPECT_FALSE(failing->is_connected());
        EXPECT_FALSE(failing->is_running());
        EXPECT_EQ(failing->receiver_thread(), nullptr);
        EXPECT_EQ(failing->sequence(), 0);
    }
    connect();
    EXPECT_EQ(client->last_failure().kind, ConnectFailure::None);
}

TEST_F(ZORVAClientTest, AnUnansweredConnectGivesUpAfterFiveSeconds) {
    NeverAcceptingServer silent;
    auto unanswered = ZORVAClient::create("127.0.0.1", silent.port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(unanswered->connect());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_EQ(unanswered->last_failure().kind, ConnectFailure::NoAnswer);
    EXPECT_TRUE(logs.has("ERROR", "Connection failed: timed out"));
}

TEST_F(ZORVAClientTest, ShutdownCallsOffAConnectInProgressAndEveryLaterOne) {
    NeverAcceptingServer silent;
    FakeResolver resolver;
    resolver.hang("blackhole.test");
    // Waiting for the handshake, and waiting for the name lookup.
    const std::vector<std::pair<std::string, int>> targets = {{"127.0.0.1", silent.port()},
                                                              {"blackhole.test", server.port()}};
    for (const auto& [host, port] : targets) {
        logs.clear();
        auto waiting = ZORVAClient::create(host, port);
        wire(*waiting, rec);
        auto attempt = std::async(std::launch::async, [waiting] { return waiting->connect(); });
        ASSERT_TRUE(logs.wait_for("Connecting to ZORVA server " + host)) << host;
        EXPECT_EQ(attempt.wait_for(100ms), std::future_status::timeout) << host;
        const auto t0 = std::chrono::steady_clock::now();
        waiting->shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, PROMPT_BOUND) << host;
        waiting.reset(); // the owner may let go at once
        // Called off, not left to its 5 s time-out.
        ASSERT_EQ(attempt.wait_for(PROMPT_BOUND), std::future_status::ready) << host;
        EXPECT_FALSE(attempt.get());
        EXPECT_TRUE(logs.has("INFO", "Connection failed: cancelled")) << host;
        EXPECT_FALSE(logs.contains("ERROR")) << host;
    }
    // After shutdown() a connect() fails at once, without trying.
    auto ended = ZORVAClient::create("127.0.0.1", server.port());
    ended->shutdown();
    logs.clear();
    EXPECT_FALSE(ended->connect());
    EXPECT_EQ(ended->last_failure().kind, ConnectFailure::Cancelled);
    EXPECT_TRUE(ended->is_shut_down());
    EXPECT_FALSE(logs.contains("Connecting to ZORVA server"));
    EXPECT_EQ(server.connection_count(), 0);
    EXPECT_EQ(rec.disconnect_count(), 0);
}

TEST_F(ZORVAClientTest, ShutdownEndsASilentConnectionWithoutNotice) {
    connect();
    EXPECT_EQ(server.messages().size(), 1u); // the Hello, and the server says nothing
    auto receiver = client->receiver_thread();
    std::weak_ptr<ZORVAClient> weak = client;
    const auto t0 = std::chrono::steady_clock::now();
    client->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, PROMPT_BOUND);
    EXPECT_FALSE(client->is_connected());
    client->send_function_command(3, 1);
    EXPECT_TRUE(logs.has("WARNING", "Cannot send message: not connected"));
    EXPECT_FALSE(client->connect());
    EXPECT_EQ(client->last_failure().kind, ConnectFailure::Cancelled);
    client.reset();

    EXPECT_TRUE(receiver->join(5s));
    EXPECT_TRUE(server.wait_for_connection_closed());
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
    EXPECT_EQ(rec.disconnect_count(), 0);
    EXPECT_FALSE(logs.contains("Disconnected from ZORVA server"));
    EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(ZORVAClientTest, ShutdownWakesASenderBlockedInAFullBuffer) {
    TelquaTestServer slow("127.0.0.1", 4096);
    auto sending = ZORVAClient::create("127.0.0.1", slow.port());
    wire(*sending, rec);
    ASSERT_TRUE(sending->connect());
    ASSERT_TRUE(slow.wait_for_messages(1));
    slow.stop_reading();
    // Commands until one cannot be written: the buffers of both ends are full and the write waits for room.
    std::atomic<bool> returned{false};
    std::atomic<std::chrono::steady_clock::time_point> last_written{std::chrono::steady_clock::now()};
    std::thread sender([&] {
        int before = sending->sequence();
        while (sending->is_connected()) {
            sending->send_function_command(3, 1);
            if (sending->sequence() != before)
                last_written = std::chrono::steady_clock::now();
            before = sending->sequence();
        }
        returned = true;
    });
    // Blocked: no command has gone out for a while although the sender never stops. Under an emulator every write
    // is a round trip through it, and filling both ends' buffers takes minutes on a busy machine.
    const bool blocked = wait_until([&] { return std::chrono::steady_clock::now() - last_written.load() > 200ms; },
                                    keyvane::test::under_emulator() ? 300s : 30s);
    if (!blocked || returned) {
        sending->shutdown();
        sender.join();
    }
    ASSERT_TRUE(blocked);
    ASSERT_FALSE(returned.load());
    const auto t0 = std::chrono::steady_clock::now();
    sending->shutdown();
    // Left alone, the write would end only at its own time-out, SEND_TIMEOUT after it began.
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ZORVAClient::SEND_TIMEOUT / 2);
    sender.join();
    EXPECT_TRUE(logs.has("WARNING", "Cannot send message: not connected"));
    EXPECT_FALSE(logs.contains("Send error"));
    EXPECT_EQ(rec.disconnect_count(), 0);
}

TEST_F(ZORVAClientTest, FramesTheIncomingStream) {
    connect();
    const std::string server_msg = R"({"Message": "Server", "Parameters": {"Rows": 3, "Columns": 5, "TXRX": true}})";
    const std::string config = R"({"Message": "Configuration", "Parameters": {"Antennas": [{"Antenna": 1, )"
                               R"("ShortName": "a{b}c}", "LongName": "say \"}\" now"}]}})";
    const std::string state = R"({"Message": "State", "Parameters": {"Antennas": [{"Antenna": 1, "TX": 2, "RX": 2}]}})";

    // Two messages in one read.
    ASSERT_TRUE(server.send(server_msg + config));
    ASSERT_TRUE(rec.wait_count(2));
    EXPECT_EQ(rec.at(0), std::make_pair(std::string("server"), json::parse(server_msg)));
    EXPECT_EQ(rec.at(1).first, "configuration");
    EXPECT_EQ(rec.at(1).second["Parameters"]["Antennas"][0]["ShortName"], "a{b}c}");
    EXPECT_EQ(rec.at(1).second["Parameters"]["Antennas"][0]["LongName"], "say \"}\" now");

    // One message over three reads, with whitespace and line breaks around it.
    ASSERT_TRUE(server.send_chunks({"\r\n  " + state.substr(0, 20), state.substr(20, 30), state.substr(50) + "\n\t "}));
    ASSERT_TRUE(rec.wait_count(3));
    EXPECT_EQ(rec.at(2), std::make_pair(std::string("state"), json::parse(state)));

    // A stray closing brace between two messages costs nothing.
    ASSERT_TRUE(server.send(server_msg + "}" + state));
    ASSERT_TRUE(rec.wait_count(5));
    EXPECT_EQ(rec.at(3).first, "server");
    EXPECT_EQ(rec.at(4).first, "state");
    ASSERT_TRUE(server.send(config));
    ASSERT_TRUE(rec.wait_count(6));
    EXPECT_EQ(rec.at(5).first, "configuration");
    EXPECT_EQ(rec.count(), 6u);
    EXPECT_TRUE(client->is_connected());
}

TEST_F(ZORVAClientTest, OddMessagesAreLoggedAndTheConnectionStays) {
    connect();
    ASSERT_TRUE(server.send(R"({"Message": "Rotators"}{"Message": "Rotation"}{"Message": "Foo"})"
                            R"({"Parameters": {}}{"Message": 5}{"Message": broken}{"Message": "State"})"));
    ASSERT_TRUE(rec.wait_count(1));
    EXPECT_EQ(rec.at(0).first, "state");
    const std::string notice = "Rotator messages detected (feature not implemented - directional antennas)";
    EXPECT_EQ(logs.count(notice), 1);
    EXPECT_TRUE(logs.has("DEBUG", "Received message: Rotators"));
    // Unknown types are rate-limited: the first is written, the next two within the second are only counted.
    EXPECT_TRUE(logs.has("WARNING", "Unknown message type: Foo"));
    EXPECT_EQ(logs.count_containing("Unknown message type: "), 1);
    EXPECT_TRUE(logs.has("DEBUG", "Received message: None"));
    EXPECT_TRUE(logs.has("DEBUG", "Received message: 5"));
    EXPECT_TRUE(logs.contains("json_parser - ERROR - JSON parse error: "));
    EXPECT_TRUE(client->is_connected());

    // The notice is given once per client object, across its connections.
    client->disconnect();
    connect(2);
    ASSERT_TRUE(server.send(R"({"Message": "Rotators"}{"Message": "State"})"));
    ASSERT_TRUE(rec.wait_count(2));
    EXPECT_EQ(logs.count(notice), 1);

    auto other = ZORVAClient::create("127.0.0.1", server.port());
    ASSERT_TRUE(other->connect());
    ASSERT_TRUE(server.wait_for_client(3));
    ASSERT_TRUE(server.send(R"({"Message": "Rotation"})"));
    EXPECT_TRUE(wait_until([&] { return logs.count(notice) == 2; }));
    other->disconnect();
}

TEST_F(ZORVAClientTest, LossByTheServerNotifiesOnceAndStopsTheReceiver) {
    struct Case {
        const char* name;
        std::function<void(TelquaTestServer&)> end;
        std::string level, line;
    };
    const std::vector<Case> cases = {
        {"close", [](TelquaTestServer& s) { s.close_connection(); }, "WARNING", "Server closed connection"},
        {"reset", [](TelquaTestServer& s) { s.reset_connection(); }, "ERROR",
         "Receive error: Connection reset by peer"},
    };
    int n = 0;
    for (const auto& c : cases) {
        logs.clear();
        connect(++n);
        auto receiver = client->receiver_thread();
        c.end(server);
        ASSERT_TRUE(receiver->join(5s)) << c.name;
        EXPECT_EQ(rec.disconnect_count(), n) << c.name;
        EXPECT_NE(rec.disconnect_thread_id(), std::this_thread::get_id());
        const long loss = line_index(logs, c.level + " - " + c.line);
        const long gone = line_index(logs, "WARNING - Disconnected from ZORVA server");
        const long stopped = line_index(logs, "INFO - Receiver thread stopped");
        EXPECT_TRUE(loss >= 0 && loss < gone && gone < stopped)
            << c.name << ": " << loss << " " << gone << " " << stopped;
        EXPECT_FALSE(client->is_connected());
        EXPECT_FALSE(client->is_running());
        client->disconnect(); // a lost connection closed later is not a second loss
        EXPECT_EQ(rec.disconnect_count(), n) << c.name;
    }
}

TEST_F(ZORVAClientTest, DisconnectWakesTheReceiverAndTheNextConnectionFramesAfresh) {
    connect();
    // Leave half an object in the framer: it arrives in the same read as a whole one, which shows it was read.
    ASSERT_TRUE(server.send(R"({"Message": "Server"}{"Message": "State", "Parameters": {"Antennas": [)"));
    ASSERT_TRUE(rec.wait_count(1));
    auto receiver = client->receiver_thread();

    const auto t0 = std::chrono::steady_clock::now();
    client->disconnect();
    // Ended at once (the socket is shut down under it), well within the 2 s that disconnect() waits for it.
    EXPECT_TRUE(receiver->join(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, PROMPT_BOUND);
    EXPECT_TRUE(server.wait_for_connection_closed());
    EXPECT_EQ(rec.disconnect_count(), 0);
    EXPECT_TRUE(logs.has("INFO", "Disconnecting from ZORVA server"));
    EXPECT_TRUE(logs.has("INFO", "Receiver thread stopped"));
    EXPECT_FALSE(logs.contains("Server closed connection"));
    EXPECT_FALSE(logs.contains("Disconnected from ZORVA server"));
    EXPECT_FALSE(client->is_connected());

    connect(2);
    ASSERT_TRUE(server.send(R"({"Message": "State", "Parameters": {}})"));
    ASSERT_TRUE(rec.wait_count(2));
    EXPECT_EQ(rec.at(1),
              std::make_pair(std::string("state"), json::parse(R"({"Message": "State", "Parameters": {}})")));
}

TEST_F(ZORVAClientTest, ConnectingAgainRetiresTheOldConnectionQuietly) {
    connect();
    auto first = client->receiver_thread();
    connect(2);
    EXPECT_TRUE(first->join(5s));
    EXPECT_NE(client->receiver_thread(), first);
    EXPECT_EQ(rec.disconnect_count(), 0);
    EXPECT_TRUE(client->is_connected());
    EXPECT_TRUE(client->is_running());
    ASSERT_TRUE(server.send(R"({"Message": "State"})"));
    EXPECT_TRUE(rec.wait_count(1));
    EXPECT_EQ(server.messages()[0]["Sequence"], 2);
}

TEST_F(ZORVAClientTest, FailingCallbackEndsTheConnectionCleanly) {
    client->on_state = [](const json&) { throw std::runtime_error("boom"); };
    connect();
    ASSERT_TRUE(server.send(R"({"Message": "State"})"));
    ASSERT_TRUE(wait_until([&] { return rec.disconnect_count() == 1; }));
    EXPECT_TRUE(logs.has("ERROR", "Unexpected error in receiver: boom"));
    EXPECT_TRUE(logs.wait_for("Receiver thread stopped"));
    EXPECT_TRUE(server.wait_for_connection_closed());
}

TEST_F(ZORVAClientTest, FailedWriteEndsTheConnectionOnTheSendingThread) {
    connect();
    server.stop_reading();
    // Fill the buffers until a write blocks longer than the 5 s send time-out.
    std::thread::id sender_id;
    std::thread sender([&] {
        sender_id = std::this_thread::get_id();
        for (int i = 0; i < 2000000 && client->is_connected(); ++i)
            client->send_antenna_command(1, 1, 1);
    });
    EXPECT_TRUE(wait_until([&] { return rec.disconnect_count() == 1; }, 60s));
    sender.join();
    EXPECT_TRUE(logs.has("ERROR", "Send error: timed out"));
    EXPECT_EQ(rec.disconnect_thread_id(), sender_id);
    EXPECT_TRUE(logs.wait_for("Receiver thread stopped"));
    EXPECT_FALSE(logs.contains("Server closed connection"));
    EXPECT_EQ(rec.disconnect_count(), 1);

    logs.clear();
    client->send_antenna_command(2, 1, 1);
    EXPECT_TRUE(logs.has("WARNING", "Cannot send message: not connected"));
}

// A switch that stops reading: what it takes nothing of for SEND_TIMEOUT gives the link up, whether the commands
// still fit the buffers or a write finds no room. Every command written either reached the switch or is counted,
// and what was counted never reaches it later: the connection is reset, not closed behind the commands.
TEST_F(ZORVAClientTest, CommandsTheSwitchDoesNotTakeAreCountedAndTheLinkIsGivenUp) {
    struct Case {
        const char* name;
        int commands; // at most this many, fewer once the link is given up
    };
    const std::vector<Case> cases = {{"a few presses, held in the buffers", 300}, {"a flood, a write blocks", 2000000}};
    for (const auto& c : cases) {
        TelquaTestServer deaf("127.0.0.1", 4096);
        auto sending = ZORVAClient::create("127.0.0.1", deaf.port());
        Recorder losses;
        wire(*sending, losses);
        std::atomic<std::size_t> counted{0};
        std::atomic<int> reports{0};
        sending->on_commands_not_sent = [&](std::size_t n) {
            counted = n;
            ++reports;
        };
        ASSERT_TRUE(sending->connect()) << c.name;
        ASSERT_TRUE(deaf.wait_for_messages(1)) << c.name;
        deaf.stop_reading();
        logs.clear();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < c.commands && sending->is_connected(); ++i)
            sending->send_antenna_command(1, 1, 1);
        ASSERT_TRUE(wait_until([&] { return losses.disconnect_count() == 1; }, 30s)) << c.name;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, ZORVAClient::SEND_TIMEOUT - 100ms) << c.name << ": not before the switch had its time";
        if (c.commands < 1000) {
            EXPECT_LT(took, 15s) << c.name << ": within seconds, not at the system's 25 s";
        }
        EXPECT_TRUE(logs.contains("The switch is not reading: ")) << c.name;
        EXPECT_GT(counted.load(), 0u) << c.name;
        EXPECT_EQ(reports.load(), 1) << c.name << ": counted once, before the loss";

        // Numbers taken by commands refused once the link was down do not count as written.
        const auto written =
            static_cast<std::size_t>(sending->sequence() - 1 - logs.count("Cannot send message: not connected"));
        deaf.resume_reading();
        ASSERT_TRUE(deaf.wait_for_connection_closed(10s)) << c.name;
        const std::size_t reached = deaf.messages().size() - 1; // after the Hello
        // Nothing is lost uncounted. Of a write cut off by its time-out, the part that went out cannot be told
        // from the commands before it, so one command that reached the switch may be counted as well.
        EXPECT_GE(reached + counted, written) << c.name;
        EXPECT_LE(reached + counted, written + 1) << c.name;
        EXPECT_FALSE(deaf.received().empty());
        sending->disconnect();
    }
}

// With nothing unacknowledged the receiver waits without a time-out; a command after a long quiet time resumes its
// looks, so a switch that stopped reading meanwhile is still found within the send time-out.
TEST_F(ZORVAClientTest, ASwitchThatStoppedReadingIsFoundAfterALongQuietTime) {
    TelquaTestServer deaf("127.0.0.1", 4096);
    auto sending = ZORVAClient::create("127.0.0.1", deaf.port());
    Recorder losses;
    wire(*sending, losses);
    std::atomic<std::size_t> counted{0};
    sending->on_commands_not_sent = [&](std::size_t n) { counted = n; };
    ASSERT_TRUE(sending->connect());
    ASSERT_TRUE(deaf.wait_for_messages(1));
    deaf.stop_reading();
    // Several receive time-outs without traffic: the receiver has settled into its wait.
    std::this_thread::sleep_for(3 * ZORVAClient::RECEIVE_WAKE);
    ASSERT_TRUE(sending->is_connected());
    logs.clear();
    const auto t0 = std::chrono::steady_clock::now();
    // More than the switch's receive buffer holds, less than the client's send buffer: nothing blocks.
    for (int i = 0; i < 300 && sending->is_connected(); ++i)
        sending->send_antenna_command(1, 1, 1);
    ASSERT_TRUE(wait_until([&] { return losses.disconnect_count() == 1; }, 30s));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, ZORVAClient::SEND_TIMEOUT - 100ms);
    EXPECT_LT(took, ZORVAClient::SEND_TIMEOUT + ZORVAClient::RECEIVE_WAKE + PROMPT_BOUND);
    EXPECT_TRUE(logs.contains("The switch is not reading: "));
    EXPECT_GT(counted.load(), 0u);
    sending->disconnect();
}

// A switch that reads every command but has nothing to answer acknowledges late; with a command every 25 ms as
// many bytes are pending at every look, yet it takes them all: the link stays.
TEST_F(ZORVAClientTest, ASwitchThatReadsASteadyStreamWithoutAnsweringKeepsTheLink) {
    connect();
    std::atomic<int> reports{0};
    client->on_commands_not_sent = [&](std::size_t) { ++reports; };
    const int commands = static_cast<int>((ZORVAClient::SEND_TIMEOUT + 1500ms) / 25ms);
    for (int i = 0; i < commands && client->is_connected(); ++i) {
        client->send_antenna_command(1, 1, 1);
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(rec.disconnect_count(), 0);
    EXPECT_EQ(reports.load(), 0);
    EXPECT_FALSE(logs.contains("The switch is not reading: "));
    EXPECT_TRUE(server.wait_for_messages(static_cast<std::size_t>(commands) + 1)) << "every command arrived";
}

// A write turn is had only where a command's write cannot wait: the lock free, the link up, next to nothing left
// unacknowledged. The holder's commands go out under it; another thread's command waits for it and goes after them.
TEST_F(ZORVAClientTest, AWriteTurnIsHadOnlyWhenAWriteCannotWait) {
    EXPECT_FALSE(client->try_write_turn()) << "not connected";
    connect();
    {
        auto turn = client->try_write_turn();
        ASSERT_TRUE(turn);
        std::thread other_turn([&] { EXPECT_FALSE(client->try_write_turn()) << "one turn at a time"; });
        other_turn.join();
        client->send_function_command(1, 1);
        std::thread other([&] { client->send_function_command(2, 1); });
        client->send_function_command(3, 1);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(client->sequence(), 3) << "the other thread's command waits for the turn";
        { [[maybe_unused]] const auto gone = std::move(turn); }
        other.join();
    }
    ASSERT_TRUE(server.wait_for_messages(4));
    const auto messages = server.messages();
    EXPECT_EQ(messages[1]["Parameters"]["Function"], 1);
    EXPECT_EQ(messages[2]["Parameters"]["Function"], 3);
    EXPECT_EQ(messages[3]["Parameters"]["Function"], 2);
    EXPECT_TRUE(client->try_write_turn()) << "free again";

    // A switch that stopped reading: what is written stays unacknowledged, and a write may soon wait for room.
    TelquaTestServer deaf("127.0.0.1", 4096);
    auto sending = ZORVAClient::create("127.0.0.1", deaf.port());
    Recorder losses;
    wire(*sending, losses);
    ASSERT_TRUE(sending->connect());
    ASSERT_TRUE(deaf.wait_for_messages(1));
    deaf.stop_reading();
    for (int i = 0; i < 300 && sending->is_connected(); ++i)
        sending->send_antenna_command(1, 1, 1);
    ASSERT_TRUE(sending->is_connected());
    EXPECT_FALSE(sending->try_write_turn());
    sending->disconnect();
}

TEST_F(ZORVAClientTest, SilentServerIsNeverDisconnected) {
    connect();
    // Longer than one receive time-out: the receiver wakes, finds nothing wrong and waits again.
    EXPECT_FALSE(wait_until([&] { return rec.disconnect_count() > 0 || !client->is_connected(); }, 6500ms));
    ASSERT_TRUE(server.send(R"({"Message": "State"})"));
    EXPECT_TRUE(rec.wait_count(1));
}

TEST_F(ZORVAClientTest, ReplacedClientLivesUntilItsReceiverEnds) {
    connect();
    std::weak_ptr<ZORVAClient> weak = client;
    client.reset(); // the owner lets go while the connection is up
    EXPECT_FALSE(weak.expired());
    server.close_connection();
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
    EXPECT_EQ(rec.disconnect_count(), 1);
    EXPECT_TRUE(logs.has("INFO", "Receiver thread stopped"));
}

TEST(ZORVAClientRace, TheHelloIsTheFirstMessageOfEveryConnection) {
    // No log capture here: the refused commands would fill it.
    TelquaTestServer server;
    auto client = ZORVAClient::create("127.0.0.1", server.port());
    std::atomic<bool> hammering{true};
    std::thread hammer([&] {
        while (hammering)
            client->send_function_command(1, keyvane::function_opcode::SELECT);
    });
    int sent_before_hello = 0;
    for (int i = 1; i <= 200; ++i) {
        ASSERT_TRUE(client->connect()) << "connection " << i;
        ASSERT_TRUE(server.wait_for_client(i)) << "connection " << i;
        ASSERT_TRUE(server.wait_for_messages(1)) << "connection " << i;
        if (server.messages()[0]["Message"] != "Hello")
            ++sent_before_hello;
        client->disconnect();
    }
    hammering = false;
    hammer.join();
    EXPECT_EQ(sent_before_hello, 0);
    EXPECT_GT(client->sequence(), 200); // the commands went on throughout
}

TEST(ZORVAClientRace, ShutdownAtAnyMomentOfAConnectEndsItCleanly) {
    TelquaTestServer server;
    std::mt19937 random(12059);
    int connected = 0, cancelled = 0;
    for (int i = 0; i < 200; ++i) {
        auto client = ZORVAClient::create("127.0.0.1", server.port());
        std::atomic<int> losses{0};
        client->on_disconnect = [&losses] { ++losses; };
        std::weak_ptr<ZORVAClient> weak = client;
        auto attempt = std::async(std::launch::async, [client] {
            const bool ok = client->connect();
            return std::make_pair(ok, client->last_failure().kind);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300)); // where the shutdown falls
        client->shutdown();
        client.reset();
        ASSERT_EQ(attempt.wait_for(2s), std::future_status::ready) << "attempt " << i;
        // Success only when the connection was made before the shutdown; a failure is a cancellation.
        const auto [ok, failure] = attempt.get();
        if (ok)
            ++connected;
        else if (failure == ConnectFailure::Cancelled)
            ++cancelled;
        EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 2s)) << "attempt " << i;
        EXPECT_EQ(losses, 0) << "attempt " << i;
    }
    EXPECT_EQ(connected + cancelled, 200);
}
