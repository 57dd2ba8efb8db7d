#include "core/zorva_client.h"

#include "core/config_manager.h"
#include "utils/log_limiter.h"
#include "utils/logging.h"
#include "utils/message_writer.h"
#include "utils/platform/thread_name.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace keyvane {
namespace {

using json = ZORVAClient::json;

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("zorva_client");
    return logger;
}

// The message type as it appears in log lines: a string bare, a missing or null value as None, else its JSON.
std::string type_text(const json& message) {
    auto it = message.find("Message");
    if (it == message.end() || it->is_null())
        return "None";
    if (it->is_string())
        return it->get<std::string>();
    return write_message(*it);
}

// The send error of a write that ran into its time-out.
const std::string TIMED_OUT = "timed out";

std::string opcode_text(std::optional<int> opcode) { return opcode ? std::to_string(*opcode) : "None"; }

json envelope(const char* type, int sequence, json parameters) {
    json message = json::object();
    message["Message"] = type;
    message["Sequence"] = sequence;
    message["Version"] = 1;
    message["Parameters"] = std::move(parameters);
    return message;
}

} // namespace

void SendLock::lock() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !held_; });
    held_ = true;
}

bool SendLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_)
        return false;
    held_ = true;
    return true;
}

bool SendLock::try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!released_.wait_for(lock, timeout, [this] { return !held_; }))
        return false;
    held_ = true;
    return true;
}

void SendLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

bool ReceiverThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return !done_;
}

bool ReceiverThread::join(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
}

std::thread::id ReceiverThread::id() const {
    std::lock_guard lock(mutex_);
    return id_;
}

void ReceiverThread::_set_id(std::thread::id id) {
    std::lock_guard lock(mutex_);
    id_ = id;
}

void ReceiverThread::_finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

int ZORVAClient::default_port() { return ConfigManager::default_value("zorva", "port").get<int>(); }

std::shared_ptr<ZORVAClient> ZORVAClient::create(std::string host, int port, int station, int radio, int rows,
                                                 int columns, std::string client_name) {
    return std::make_shared<ZORVAClient>(Private{}, std::move(host), port, station, radio, rows, columns,
                                         std::move(client_name));
}

ZORVAClient::ZORVAClient(Private, std::string host_, int port_, int station_, int radio_, int rows_, int columns_,
                         std::string client_name_)
    : host(std::move(host_)), port(port_), station(station_), radio(radio_), rows(rows_), columns(columns_),
      client_name(std::move(client_name_)) {}

ZORVAClient::~ZORVAClient() {
    // No receiver holds the client any more; a connection left from a loss is closed with it.
    if (connection_) {
        connection_->open = false;
        std::string ignored;
        connection_->socket.shutdown(ignored);
    }
    _join_receivers(true);
}

void ZORVAClient::_join_receivers(bool all) {
    std::vector<Receiver> ended;
    {
        std::lock_guard lock(state_mutex_);
        for (auto it = receivers_.begin(); it != receivers_.end();) {
            if (all || !it->state->is_alive()) {
                ended.push_back(std::move(*it));
                it = receivers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A receiver that has finished only returns: joining it waits for nothing.
    for (auto& receiver : ended) {
        if (receiver.thread.get_id() == std::this_thread::get_id())
            streamdeck::retire_thread(std::move(receiver.thread), std::move(receiver.end));
        else if (receiver.thread.joinable())
            receiver.thread.join();
    }
}

bool ZORVAClient::connect() {
    // Held for the whole attempt, so that an owner that shuts the client down and lets go of it at once does
    // not pull it from under this call.
    auto self = shared_from_this();
    if (cancel_.is_cancelled()) {
        std::lock_guard lock(state_mutex_);
        last_failure_ = {ConnectFailure::Cancelled, "cancelled"};
        return false;
    }
    log()->info("Connecting to ZORVA server {}:{}", host, port);
    _join_receivers(false);
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lock(state_mutex_);
        old = std::move(connection_);
        connected_ = false;
    }
    if (old)
        _close(old);

    // Each connection has its own framer, so it starts empty.
    auto connection = std::make_shared<Connection>();
    std::string error;
    if (!connection->socket.connect(host, port, SOCKET_TIMEOUT, cancel_, error))
        return _connect_failed(connection->socket.last_failure(), error);
    if (!connection->socket.set_timeouts(RECEIVE_WAKE, SEND_TIMEOUT, error))
        return _connect_failed(ConnectFailure::Other, error);
    if (!connection->socket.enable_keepalive(KEEPALIVE_IDLE, KEEPALIVE_INTERVAL, KEEPALIVE_PROBES, error))
        log()->warn("Could not enable TCP keep-alive: {}", error);
    if (!connection->socket.enable_receive_wake(error))
        log()->warn("Could not make the receiver's wake-up, it looks every {} ms: {}", RECEIVE_WAKE.count(), error);
    {
        std::lock_guard lock(state_mutex_);
        // shutdown() raises the token under this lock: either it is seen here, or shutdown() finds and closes
        // this connection.
        if (cancel_.is_cancelled())
            connection->open = false;
        else
            connection_ = connection;
    }
    if (!connection->open)
        return _connect_failed(ConnectFailure::Cancelled, "cancelled");
    log()->info("Connected to ZORVA server");

    if (!_send_hello(connection, error)) {
        if (cancel_.is_cancelled())
            return _connect_failed(ConnectFailure::Cancelled, "cancelled");
        // The send error and the loss are logged already.
        std::lock_guard lock(state_mutex_);
        last_failure_ = {ConnectFailure::Other, error};
        return false;
    }

    auto receiver = std::make_shared<ReceiverThread>();
    auto end = std::make_shared<streamdeck::ThreadEnd>();
    {
        std::lock_guard lock(state_mutex_);
        if (connection_ != connection || !connected_) {
            // Shut down, closed or lost between the Hello and here.
            const bool cancelled = cancel_.is_cancelled();
            last_failure_ = {cancelled ? ConnectFailure::Cancelled : ConnectFailure::Other,
                             cancelled ? "cancelled" : "connection closed while connecting"};
            return false;
        }
        running_ = true;
        receiver_thread_ = receiver;
    }
    try {
        // The thread shares the client and its connection, so neither can vanish under it; it lets go of both
        // before it reports its end.
        std::lock_guard lock(state_mutex_);
        receivers_.reserve(receivers_.size() + 1); // so that keeping the thread cannot fail once it runs
        std::thread thread([self, connection, receiver, end]() mutable {
            receiver->_set_id(std::this_thread::get_id());
            platform::name_this_thread("zorva-receiver");
            self->_receiver_loop(connection);
            connection.reset();
            self.reset(); // may end the client here: it then hands this thread on (_join_receivers)
            receiver->_finish();
            end->mark();
        });
        receiver->_set_id(thread.get_id());
        receivers_.push_back({std::move(thread), receiver, end});
    } catch (const std::exception& e) {
        receiver->_finish();
        {
            std::lock_guard lock(state_mutex_);
            if (connection_ == connection) {
                connection_.reset();
                running_ = false;
                connected_ = false;
            }
        }
        _close(connection);
        return _connect_failed(ConnectFailure::Other, e.what());
    }
    {
        std::lock_guard lock(state_mutex_);
        if (!cancel_.is_cancelled()) {
            last_failure_ = {};
            return true;
        }
    }
    // Shut down while the receiver was being started: it finds its connection closed and ends by itself.
    return _connect_failed(ConnectFailure::Cancelled, "cancelled");
}

bool ZORVAClient::_connect_failed(ConnectFailure kind, const std::string& text) {
    {
        std::lock_guard lock(state_mutex_);
        last_failure_ = {kind, text};
    }
    // An attempt its owner called off is no fault.
    if (kind == ConnectFailure::Cancelled)
        log()->info("Connection failed: {}", text);
    else
        log()->error("Connection failed: {}", text);
    return false;
}

void ZORVAClient::disconnect() {
    log()->info("Disconnecting from ZORVA server");
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ReceiverThread> receiver;
    {
        std::lock_guard lock(state_mutex_);
        running_ = false;
        connected_ = false;
        connection = std::move(connection_);
        receiver = receiver_thread_;
        if (connection)
            connection->open = false;
    }
    if (connection) {
        // Shutting down wakes the receiver blocked in its read; the descriptor is closed when the receiver and
        // any sender in the middle of a write have let go of the connection.
        std::string error;
        if (!connection->socket.shutdown(error))
            log()->debug("Error closing socket: {}", error);
        connection.reset();
    }
    if (receiver && receiver->id() != std::this_thread::get_id())
        receiver->join(RECEIVER_STOP_WAIT);
    _join_receivers(false);
}

void ZORVAClient::shutdown() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(state_mutex_);
        if (cancel_.is_cancelled())
            return;
        cancel_.cancel();
        running_ = false;
        connected_ = false;
        connection = std::move(connection_);
        if (connection)
            connection->open = false;
    }
    log()->info("Shutting down ZORVA client");
    if (connection) {
        // Wakes the receiver and a sender blocked in a write; whoever lets go of the connection last closes it.
        std::string error;
        if (!connection->socket.shutdown(error))
            log()->debug("Error closing socket: {}", error);
    }
}

ConnectError ZORVAClient::last_failure() const {
    std::lock_guard lock(state_mutex_);
    return last_failure_;
}

void ZORVAClient::send_antenna_command(int antenna_id, std::optional<int> tx_opcode, std::optional<int> rx_opcode) {
    bool sent = _send_numbered([&](int sequence) {
        json entry = json::object();
        entry["Antenna"] = antenna_id;
        if (tx_opcode)
            entry["TX"] = *tx_opcode;
        if (rx_opcode)
            entry["RX"] = *rx_opcode;
        json parameters = json::object();
        parameters["Station"] = station;
        parameters["Radio"] = radio;
        parameters["Antennas"] = json::array({entry});
        return envelope("Antenna", sequence, std::move(parameters));
    });
    if (sent)
        log()->debug("Sent Antenna command: id={}, TX={}, RX={}", antenna_id, opcode_text(tx_opcode),
                     opcode_text(rx_opcode));
}

void ZORVAClient::send_function_command(int function_id, int opcode) {
    bool sent = _send_numbered([&](int sequence) {
        json parameters = json::object();
        parameters["Station"] = station;
        parameters["Radio"] = radio;
        parameters["Function"] = function_id;
        parameters["State"] = opcode;
        return envelope("Function", sequence, std::move(parameters));
    });
    if (sent)
        log()->debug("Sent Function command: id={}, opcode={}", function_id, opcode);
}

bool ZORVAClient::send_antenna_pair(int tx_antenna_id, int rx_antenna_id) {
    bool sent = _send_numbered([&](int sequence) {
        json tx_entry = json::object();
        tx_entry["TX"] = antenna_opcode::EXCLUSIVE;
        tx_entry["Antenna"] = tx_antenna_id;
        json rx_entry = json::object();
        rx_entry["RX"] = antenna_opcode::EXCLUSIVE;
        rx_entry["Antenna"] = rx_antenna_id;
        json parameters = json::object();
        parameters["Station"] = station;
        parameters["Radio"] = radio;
        parameters["Antennas"] = json::array({tx_entry, rx_entry});
        return envelope("Antenna", sequence, std::move(parameters));
    });
    if (sent)
        log()->debug("Sent Antenna pair: TX={}, RX={}", tx_antenna_id, rx_antenna_id);
    return sent;
}

bool ZORVAClient::_send_message(const json& message) {
    return _send_numbered([&](int) { return message; }, false);
}

int ZORVAClient::sequence() const { return sequence_; }

std::shared_ptr<const ReceiverThread> ZORVAClient::receiver_thread() const {
    std::lock_guard lock(state_mutex_);
    return receiver_thread_;
}

bool ZORVAClient::_send_hello(const std::shared_ptr<Connection>& connection, std::string& error) {
    bool sent = _send_numbered(
        [&](int sequence) {
            json radios = json::object();
            radios["Station"] = station;
            radios["Radio"] = radio;
            json parameters = json::object();
            parameters["Protocol"] = "TELQUA";
            parameters["Name"] = client_name;
            parameters["Bidirectional"] = true;
            parameters["Radios"] = json::array({radios});
            parameters["Rows"] = rows;
            parameters["Columns"] = columns;
            return envelope("Hello", sequence, std::move(parameters));
        },
        true, connection, &error);
    if (sent)
        log()->info("Sent Hello message (Station={}, Radio={})", station, radio);
    return sent;
}

ZORVAClient::WriteTurn ZORVAClient::try_write_turn() {
    if (!connected_ || !send_mutex_.try_lock())
        return WriteTurn();
    const auto connection = _current();
    std::size_t pending = 0;
    std::string error;
    if (!connected_ || !connection || !connection->open || !connection->socket.unacknowledged_bytes(pending, error) ||
        pending > INSTANT_WRITE_PENDING) {
        send_mutex_.unlock();
        return WriteTurn();
    }
    turn_holder_ = std::this_thread::get_id();
    return WriteTurn(this);
}

ZORVAClient::WriteTurn::~WriteTurn() {
    if (!client_)
        return;
    client_->turn_holder_ = std::thread::id();
    client_->send_mutex_.unlock();
}

bool ZORVAClient::_send_numbered(const std::function<json(int sequence)>& compose, bool numbered,
                                 const std::shared_ptr<Connection>& hello_for, std::string* error) {
    std::shared_ptr<Connection> failed;
    std::shared_ptr<Connection> not_taken;
    std::size_t not_taken_count = 0;
    bool sent = false;
    std::string why;
    {
        std::unique_lock lock(send_mutex_, std::defer_lock);
        if (!hello_for && turn_holder_.load() == std::this_thread::get_id()) {
            // Under this thread's write turn, which holds the lock.
        } else if (hello_for) {
            lock.lock();
        } else if (!lock.try_lock_for(BLOCKED_WRITE_WAIT)) {
            // Another write has been waiting for room in the send buffer all this time: the switch is not reading.
            // The command is not written (it would only wait too) and takes no number.
            auto connection = _current();
            if (connected_ && connection && connection->open) {
                static auto* blocked = new logging::LogLimiter(log()); // never destroyed, like the receiver's
                blocked->log(spdlog::level::err, "Command not sent", "Command not sent: the switch is not reading");
                if (error)
                    *error = "the switch is not reading";
                _count_not_sent(connection);
                return false;
            }
            // The link went meanwhile; the lock is free soon.
            lock.lock();
        }
        // The number is used even when the message cannot go out.
        const int sequence = numbered ? ++sequence_ : sequence_.load();
        try {
            sent = _write_locked(compose(sequence), hello_for, failed, why);
        } catch (const std::exception& e) {
            why = e.what();
            log()->error("Send error: {}", why);
        }
        if (failed && !hello_for && why == TIMED_OUT) {
            // The write ran into its time-out: the switch stopped taking data. What is still in the send buffer
            // is dropped with the connection, not delivered whenever the switch takes it up again.
            failed->reset_on_close = true;
            not_taken = failed;
            not_taken_count = 1 + _unacknowledged_commands_locked(*failed);
        }
    }
    if (error)
        *error = why;
    // Both notifications run without the send lock, so their receivers may send. The count comes first: it says
    // why the connection is lost.
    if (not_taken) {
        log()->error("The switch is not reading: {} command(s) not taken", not_taken_count);
        _count_not_sent(not_taken, not_taken_count);
    }
    if (failed)
        _handle_disconnect(failed);
    return sent;
}

void ZORVAClient::_count_not_sent(const std::shared_ptr<Connection>& connection, std::size_t count_now) {
    const std::size_t count = connection->not_sent += count_now;
    if (!on_commands_not_sent)
        return;
    try {
        on_commands_not_sent(count);
    } catch (const std::exception& e) {
        log()->error("Unexpected error in not-sent handler: {}", e.what());
    } catch (...) {
        log()->error("Unexpected error in not-sent handler: {}", "unknown exception");
    }
}

bool ZORVAClient::_write_locked(const json& message, const std::shared_ptr<Connection>& hello_for,
                                std::shared_ptr<Connection>& failed, std::string& error) {
    auto connection = _current();
    // A Hello goes to the connection it was made for, before the client counts as connected; everything else
    // only once the Hello is out.
    const bool usable = hello_for ? connection == hello_for && !connected_ : connected_ && connection != nullptr;
    if (!usable || !connection->open) {
        log()->warn("Cannot send message: not connected");
        error = "not connected";
        return false;
    }
    const std::string text = write_message(message);
    if (connection->socket.send_all(text, error)) {
        connection->written += text.size();
        connection->ends.emplace_back(connection->written, hello_for == nullptr);
        if (connection->ends.size() > MAX_TRACKED_WRITES)
            connection->ends.pop_front();
        if (!connection->watching.exchange(true))
            connection->socket.wake_receive(); // its looks resume
        if (hello_for) {
            std::lock_guard lock(state_mutex_);
            // Under the send lock, so no command can slip in between the Hello and this.
            if (connection_ == connection && connection->open && !connection->lost)
                connected_ = true;
        }
        return true;
    }
    if (!connection->open) {
        // disconnect() or shutdown() shut the socket down while this write waited.
        log()->warn("Cannot send message: not connected");
        error = "not connected";
        return false;
    }
    log()->error("Send error: {}", error);
    failed = connection;
    return false;
}

std::size_t ZORVAClient::_unacknowledged_commands_locked(Connection& connection) {
    std::size_t pending = 0;
    std::string error;
    if (!connection.socket.unacknowledged_bytes(pending, error))
        return 0; // the system cannot tell
    const std::uint64_t acknowledged = connection.written - std::min<std::uint64_t>(pending, connection.written);
    while (!connection.ends.empty() && connection.ends.front().first <= acknowledged)
        connection.ends.pop_front();
    std::size_t commands = 0;
    for (const auto& [end, command] : connection.ends)
        commands += command ? 1 : 0;
    connection.ends.clear(); // counted once
    return commands;
}

bool ZORVAClient::_switch_stopped_reading(const std::shared_ptr<Connection>& connection, std::size_t& count) {
    // A write in progress has its own time-out.
    std::unique_lock lock(send_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || connection->reset_on_close)
        return false; // a write in progress, or one that gave the connection up and counted already
    std::size_t pending = 0;
    std::string error;
    if (!connection->socket.unacknowledged_bytes(pending, error)) {
        connection->watching = false; // nothing to look at
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (pending == 0) {
        connection->stalled_since.reset();
        connection->ends.clear();
        connection->watching = false; // until the next write
        return false;
    }
    // Anything taken since the last look is progress: a slow switch is not a deaf one. What is pending alone does
    // not tell: commands written at a steady pace to a switch that reads them keep about as many bytes pending
    // (its acknowledgements come late when it has nothing to answer), while what it acknowledged grows.
    const std::uint64_t acknowledged = connection->written - std::min<std::uint64_t>(pending, connection->written);
    if (!connection->stalled_since || acknowledged > connection->last_acknowledged) {
        connection->stalled_since = now;
        connection->last_acknowledged = acknowledged;
        return false;
    }
    if (now - *connection->stalled_since < SEND_TIMEOUT)
        return false;
    count = _unacknowledged_commands_locked(*connection);
    // Dropped with the connection, not delivered whenever the switch takes it up again.
    connection->reset_on_close = true;
    return true;
}

void ZORVAClient::_receiver_loop(const std::shared_ptr<Connection>& connection) {
    log()->info("Receiver thread started");
    // disconnect() and a newer connection end this one through `open`; the flags are the client's.
    auto wanted = [&] { return running_ && connected_ && connection->open; };
    try {
        char buffer[RECEIVE_SIZE];
        while (wanted()) {
            if (!connection->socket.is_open())
                break;
            std::size_t received = 0;
            std::string error;
            // With nothing unacknowledged, no time-out: an idle link costs no wake-ups.
            auto status =
                connection->socket.receive_or_wake(buffer, sizeof buffer, received, connection->watching, error);
            if (!wanted())
                break; // asked to stop while waiting: nothing to report
            if (status == TcpSocket::ReceiveStatus::Data || status == TcpSocket::ReceiveStatus::TimedOut) {
                std::size_t not_taken = 0;
                if (_switch_stopped_reading(connection, not_taken)) {
                    log()->error("The switch is not reading: {} command(s) not taken in {} ms", not_taken,
                                 SEND_TIMEOUT.count());
                    if (not_taken > 0)
                        _count_not_sent(connection, not_taken);
                    break;
                }
            }
            if (status == TcpSocket::ReceiveStatus::TimedOut)
                continue;
            if (status == TcpSocket::ReceiveStatus::Closed) {
                log()->warn("Server closed connection");
                break;
            }
            if (status == TcpSocket::ReceiveStatus::Error) {
                log()->error("Receive error: {}", error);
                break;
            }
            for (const auto& message : connection->framer.feed(std::string_view(buffer, received))) {
                if (!connection->open)
                    break;
                _handle_message(message);
            }
        }
    } catch (const std::exception& e) {
        log()->error("Unexpected error in receiver: {}", e.what());
    } catch (...) {
        log()->error("Unexpected error in receiver: {}", "unknown exception");
    }
    _handle_disconnect(connection);
    {
        std::lock_guard lock(state_mutex_);
        if (connection_ == connection || !connection_)
            running_ = false;
    }
    log()->info("Receiver thread stopped");
}

void ZORVAClient::_handle_message(const json& message) {
    const std::string type = logging::printable(type_text(message), 80); // server text: one short line
    log()->debug("Received message: {}", type);
    auto it = message.find("Message");
    const bool named = it != message.end() && it->is_string();
    if (named && type == "Server") {
        if (on_server_info)
            on_server_info(message);
    } else if (named && type == "Configuration") {
        if (on_configuration)
            on_configuration(message);
    } else if (named && type == "State") {
        if (on_state)
            on_state(message);
    } else if (named && (type == "Rotators" || type == "Rotation")) {
        if (!rotator_warning_shown_.exchange(true))
            log()->info("Rotator messages detected (feature not implemented - directional antennas)");
    } else {
        // A flood of unknown messages writes one line a second and then a count. Never destroyed: a receiver
        // thread may still get here at exit.
        static auto* unknown_types = new logging::LogLimiter(log());
        unknown_types->log(spdlog::level::warn, "Unknown message type", "Unknown message type: {}", type);
    }
}

void ZORVAClient::_handle_disconnect(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard lock(state_mutex_);
        // Only the current connection's loss is news, and only once. A connection whose Hello could not be
        // written is lost too, though the client never counted as connected on it.
        if (connection_ != connection || connection->lost)
            return;
        connection->lost = true;
        connected_ = false;
        // Given up on a switch that stopped reading: the client lets go of it at once, so that it is reset as
        // soon as the receiver and the sender have returned, before the switch can take up what was left.
        if (connection->reset_on_close)
            connection_.reset();
    }
    // A loss seen by a sender also ends the receiver at once.
    connection->open = false;
    std::string ignored;
    connection->socket.shutdown(ignored);
    log()->warn("Disconnected from ZORVA server");
    if (!on_disconnect)
        return;
    try {
        on_disconnect();
    } catch (const std::exception& e) {
        log()->error("Unexpected error in disconnect handler: {}", e.what());
    } catch (...) {
        log()->error("Unexpected error in disconnect handler: {}", "unknown exception");
    }
}

std::shared_ptr<ZORVAClient::Connection> ZORVAClient::_current() const {
    std::lock_guard lock(state_mutex_);
    return connection_;
}

void ZORVAClient::_close(const std::shared_ptr<Connection>& connection) {
    connection->open = false;
    std::string error;
    if (!connection->socket.shutdown(error))
        log()->debug("Error closing socket: {}", error);
}

} // namespace keyvane
