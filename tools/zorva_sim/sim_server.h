// The simulator's TELQUA server: listens on one IPv4 address, serves several clients at once, answers each Hello
// with Server, Configuration and the full State, applies every Antenna and Function command to the switch model and
// sends the changed items as a State message to every client that has said Hello. One thread of its own does all
// the network work and the momentary pulses; start(), stop() and the queries may be called from any other thread.
#pragma once

#include "tools/zorva_sim/switch_model.h"
#include "utils/message_framer.h"
#include "utils/platform/socket_wait.h"
#include "utils/tcp_socket.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::sim {

class SimServer {
public:
    using json = nlohmann::ordered_json;

    static constexpr std::size_t MAX_CLIENTS = 32;                // more are accepted and closed at once
    static constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024; // a larger unfinished message is dropped
    static constexpr std::size_t RECEIVE_SIZE = 4096;
    static constexpr std::chrono::milliseconds SEND_TIMEOUT{2000}; // a client that takes no data is dropped

    explicit SimServer(Layout layout);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds `address` (dotted IPv4) and `port` (0: a free port, see port()) and starts serving. False with `error`
    // when the address cannot be used or the server was started before.
    bool start(const std::string& address, int port, std::string& error);
    // Closes every connection and the listening socket and waits for the server's thread. Safe to call twice.
    void stop();

    int port() const { return port_; }
    bool is_running() const { return running_; }
    // Clients connected now, whether or not they have said Hello.
    int client_count() const { return client_count_; }
    // The full State Parameters as they are now.
    json state() const;

private:
    struct Client {
        int number = 0;
        std::string peer;
        std::string name = "?"; // from its Hello
        TcpSocket socket;
        MessageFramer parser{MAX_MESSAGE_BYTES};
        bool announced = false; // has said Hello, so it gets the State messages
        bool dead = false;
        int sequence = 0;
    };

    void _run();
    void _accept();
    void _read(Client& client);
    void _handle(Client& client, const json& message);
    void _handle_hello(Client& client, const json& parameters);
    void _handle_command(Client& client, const std::string& type, const json& parameters);
    void _end_due_pulses();
    void _report(const SwitchModel::Outcome& outcome, const std::string& who);
    // The message's wire text with the next sequence number of that client.
    std::string _compose(Client& client, const char* type, json parameters);
    bool _write(Client& client, const std::string& bytes);
    void _drop_dead_clients();
    std::optional<std::chrono::steady_clock::time_point> _next_pulse_deadline() const;

    mutable std::mutex model_mutex_; // guards model_; taken by the server's thread and by state()
    SwitchModel model_;

    // The server's thread only.
    TcpListener listener_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::map<int, std::chrono::steady_clock::time_point> pulse_deadlines_; // function id -> end of its pulse
    int next_client_number_ = 1;

    // Wakes the server's thread from its wait on the sockets.
    std::unique_ptr<platform::SocketWaiter> waiter_ = std::make_unique<platform::SocketWaiter>();
    std::thread thread_;
    std::mutex lifecycle_mutex_; // serialises start() and stop()
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> client_count_{0};
    std::atomic<int> port_{0};
};

} // namespace keyvane::sim
