/*
 * Runs one loop that waits on the listening socket and the client sockets together, then reads,
 * accepts, ends pulses and removes dead clients, in that order. Received bytes go through the
 * client's own parser to _handle, which answers a Hello itself and passes a command to the switch
 * model; the resulting Outcome goes to _report, which logs it and sends the changes out. A failed
 * send or receive just marks the client dead, and the end of the pass removes it. The client list
 * and the pulse deadlines belong to the loop's thread and need no lock, while model_ is shared
 * with state() and is used there under model_mutex_.
 */
#include "tools/zorva_sim/sim_server.h"

#include "utils/logging.h"
#include "utils/message_writer.h"
#include "utils/platform/socket_wait.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace keyvane::sim {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() {
    // The logger is looked up on the first call and then kept; initialising a static local is
    // thread-safe, which matters because start() and the server's thread both log.
    static auto logger = logging::get("zorva_sim");
    return logger;
}

std::string peer_of(SocketHandle fd) { return platform::peer_address(fd); }

// Gives nothing for a non-object, a missing key, a text such as "3" or a fraction such as 3.5. The
// value is read as long long first, so 3000000000 is rejected by the range check instead of being
// cut down to some other int.
std::optional<int> int_member(const json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    const auto value = it->get<long long>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::string text_of(const std::optional<int>& value) { return value ? std::to_string(*value) : std::string("?"); }

// A client's text for the log: printable ASCII only, cut short.
std::string printable(const std::string& text, std::size_t limit = 300) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

} // namespace

SimServer::SimServer(Layout layout) : model_(std::move(layout)) {}

// A std::thread that is still joinable when destroyed ends the program, so the thread is joined
// here first.
SimServer::~SimServer() { stop(); }

bool SimServer::start(const std::string& address, int port, std::string& error) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    // stopping_ is not reset after a stop, so an object serves one run at most. A start that
    // failed to listen leaves both conditions false and may be tried again.
    if (thread_.joinable() || stopping_) {
        error = "the simulator was started before";
        return false;
    }
    if (!listener_.listen(address, port, error))
        return false;
    if (!waiter_->ok(error)) {
        listener_.close();
        return false;
    }
    // With port 0 the real port is known only after listening, so it is taken from the listener
    // and not from the argument.
    port_ = listener_.port();
    const Layout& layout = model_.layout();
    log()->info("Listening on {}:{}: '{}', {} antennas, {} functions, grid {}x{}", address, port_.load(), layout.name,
                layout.antennas.size(), layout.functions.size(), layout.rows, layout.columns);
    // Set before the thread exists, because _run clears it on leaving; set afterwards, it could
    // overwrite the false of a loop that ended at once.
    running_ = true;
    thread_ = std::thread([this] { _run(); });
    return true;
}

void SimServer::stop() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!thread_.joinable())
        return;
    // The flag must be set before the wake, so that the woken loop finds it and leaves instead of
    // going back to sleep.
    stopping_ = true;
    waiter_->wake();
    thread_.join();
}

SimServer::json SimServer::state() const {
    std::lock_guard lock(model_mutex_);
    return model_.state_parameters();
}

void SimServer::_run() {
    std::vector<SocketHandle> sockets;
    std::vector<bool> readable;
    while (!stopping_) {
        sockets.clear();
        sockets.push_back(listener_.fd());
        for (const auto& client : clients_)
            sockets.push_back(client->socket.fd());
        // The listener has index 0 and client i has index i + 1 in `readable`. The count is fixed
        // here, since a client accepted later in the pass has no entry there.
        const std::size_t polled_clients = clients_.size();

        // Sleep until a socket needs us, a pulse ends or stop() wakes us; at most a second.
        int timeout_ms = 1000;
        if (auto deadline = _next_pulse_deadline()) {
            // Rounded up, so that 0.4 ms left gives a wait of 1 ms and not a series of zero waits
            // until the deadline. An overdue pulse gives a negative rest, which the clamp turns
            // into 0, and 1500 ms left is limited to 1000.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms));
        }
        std::string wait_error;
        if (!waiter_->wait(sockets, timeout_ms, readable, wait_error)) {
            log()->error("Polling failed: {}; the simulator stops", wait_error);
            break;
        }
        if (stopping_)
            break;
        for (std::size_t i = 0; i < polled_clients; ++i) {
            // An earlier client's command in this same pass may have marked this one dead through
            // a failed State send, so the flag is tested again here.
            if (readable[i + 1] && !clients_[i]->dead)
                _read(*clients_[i]);
        }
        if (readable[0])
            _accept();
        _end_due_pulses();
        // Removal comes last because the loop above works with indexes and references into
        // clients_.
        _drop_dead_clients();
    }
    for (auto& client : clients_) {
        std::string ignored;
        client->socket.shutdown(ignored);
        client->socket.close();
    }
    clients_.clear();
    client_count_ = 0;
    listener_.close();
    log()->info("Simulator stopped");
    running_ = false;
}

void SimServer::_accept() {
    std::string error;
    // No waiting here: the loop has already seen the listener readable, and a connection that has
    // vanished since must not hold up the other clients. That case, with no socket and no error
    // text, passes silently.
    auto socket = listener_.accept(std::chrono::milliseconds(0), error);
    if (!socket) {
        if (!error.empty())
            log()->warn("Accepting a connection failed: {}", error);
        return;
    }
    const std::string peer = peer_of(socket->fd());
    if (clients_.size() >= MAX_CLIENTS) {
        log()->warn("Connection from {} refused: {} clients are connected already", peer, MAX_CLIENTS);
        socket->close();
        return;
    }
    if (!socket->set_timeouts(std::chrono::milliseconds(0), SEND_TIMEOUT, error))
        log()->warn("Cannot set the send time-out for {}: {}", peer, error);
    auto client = std::make_unique<Client>();
    client->number = next_client_number_++;
    client->peer = peer;
    client->socket = std::move(*socket);
    log()->info("Client {} connected from {}", client->number, peer);
    clients_.push_back(std::move(client));
    client_count_ = static_cast<int>(clients_.size());
}

// Does one receive per pass, so a busy client cannot keep the others waiting. A message longer
// than the buffer is gathered in the client's parser over several passes.
void SimServer::_read(Client& client) {
    char buffer[RECEIVE_SIZE];
    std::size_t got = 0;
    std::string error;
    switch (client.socket.receive(buffer, sizeof buffer, got, error)) {
    case TcpSocket::ReceiveStatus::Data:
        for (const json& message : client.parser.feed(std::string_view(buffer, got))) {
            _handle(client, message);
            // Handling a message may fail to send and mark the client dead; the remaining messages
            // of the same chunk are then skipped.
            if (client.dead)
                return;
        }
        return;
    case TcpSocket::ReceiveStatus::TimedOut:
        return;
    case TcpSocket::ReceiveStatus::Closed:
        if (!client.parser.buffer().empty())
            log()->warn("Client {} ({}) disconnected mid-message ({} bytes of an unfinished message dropped)",
                        client.number, client.name, client.parser.buffer().size());
        else
            log()->info("Client {} ({}) disconnected", client.number, client.name);
        break;
    case TcpSocket::ReceiveStatus::Error:
        log()->warn("Client {} ({}) connection failed: {}", client.number, client.name, error);
        break;
    }
    // Reached for Closed and Error only. The client object stays in place, as the caller still
    // refers to it.
    client.dead = true;
}

void SimServer::_handle(Client& client, const json& message) {
    // The level is tested first so that the message is not turned back into text when nobody logs
    // it.
    if (log()->should_log(spdlog::level::debug))
        log()->debug("Client {} sent: {}", client.number, printable(write_message(message)));
    auto type_it = message.find("Message");
    if (type_it == message.end() || !type_it->is_string()) {
        log()->warn("Client {} ({}): message without a \"Message\" type ignored: {}", client.number, client.name,
                    printable(write_message(message), 100));
        return;
    }
    const std::string type = type_it->get<std::string>();
    // Static because `parameters` is a reference that may refer to it. A Hello with no Parameters
    // is thus answered as if they were {}, whereas a command with none is reported as malformed by
    // the model.
    static const json EMPTY = json::object();
    auto params_it = message.find("Parameters");
    const json& parameters = params_it == message.end() ? EMPTY : *params_it;

    if (type == "Hello") {
        _handle_hello(client, parameters);
    } else if (type == "Antenna" || type == "Function") {
        if (!client.announced) {
            log()->warn("Client {}: {} command before Hello ignored", client.number, type);
            return;
        }
        _handle_command(client, type, parameters);
    } else {
        log()->warn("Client {} ({}): unknown message type \"{}\" ignored", client.number, client.name,
                    printable(type, 60));
    }
}

// Nothing in a Hello can make the server refuse it: the fields serve the log and the client's
// name, and the reply is the same for every grid. A repeated Hello is answered again with the next
// three sequence numbers.
void SimServer::_handle_hello(Client& client, const json& parameters) {
    if (!parameters.is_object())
        log()->warn("Client {}: Hello without a Parameters object; answering all the same", client.number);
    if (parameters.is_object()) {
        auto name = parameters.find("Name");
        if (name != parameters.end() && name->is_string())
            client.name = printable(name->get<std::string>(), 60);
        auto protocol = parameters.find("Protocol");
        if (protocol != parameters.end() && *protocol != "TELQUA")
            log()->warn("Client {}: Hello names protocol {}, not \"TELQUA\"; answering all the same", client.number,
                        printable(protocol->dump(), 60));
    }
    std::optional<int> station, radio;
    if (parameters.is_object()) {
        auto radios = parameters.find("Radios");
        if (radios != parameters.end() && radios->is_array() && !radios->empty()) {
            station = int_member((*radios)[0], "Station");
            radio = int_member((*radios)[0], "Radio");
        }
    }
    const auto rows = int_member(parameters, "Rows");
    const auto columns = int_member(parameters, "Columns");

    // Held through all three parts and the send, so that they describe one and the same state.
    std::lock_guard lock(model_mutex_);
    // Server, Configuration and State in one write, as a switch that does not separate its messages would; composed
    // one after the other so that their sequence numbers follow that order.
    std::string bytes = _compose(client, "Server", model_.server_parameters());
    bytes += _compose(client, "Configuration", model_.configuration_parameters());
    bytes += _compose(client, "State", model_.state_parameters());
    if (!_write(client, bytes))
        return;
    // Set only once the full State has been sent, so that a client does not receive changes to a
    // state it has never seen.
    client.announced = true;
    log()->info("Client {} Hello from '{}': station {}, radio {}, grid {}x{} -> sent Server, Configuration, State",
                client.number, client.name, text_of(station), text_of(radio), text_of(rows), text_of(columns));
    if (rows && columns) {
        const Layout& layout = model_.layout();
        // Positions count from 0: in a grid of 4 rows, row 3 is the last one inside and row 4 is
        // outside.
        auto outside = [&](int row, int column) { return row >= *rows || column >= *columns; };
        const auto hidden = std::count_if(layout.antennas.begin(), layout.antennas.end(),
                                          [&](const SimAntenna& a) { return outside(a.row, a.column); }) +
                            std::count_if(layout.functions.begin(), layout.functions.end(),
                                          [&](const SimFunction& f) { return outside(f.row, f.column); });
        if (hidden > 0)
            log()->warn("Client {}: {} item(s) of the {}x{} layout lie outside its {}x{} grid", client.number, hidden,
                        layout.rows, layout.columns, *rows, *columns);
    }
}

void SimServer::_handle_command(Client& client, const std::string& type, const json& parameters) {
    std::lock_guard lock(model_mutex_);
    const SwitchModel::Outcome outcome =
        type == "Antenna" ? model_.apply_antenna_command(parameters) : model_.apply_function_command(parameters);
    // Assigning replaces a running deadline: with a pulse of 500 ms, selecting at 0 and again at
    // 300 ms ends it at 800 ms. The second select changes no state, so no State message goes out
    // for it.
    for (int id : outcome.pulses_started)
        pulse_deadlines_[id] = Clock::now() + model_.layout().momentary_pulse;
    _report(outcome, "Client " + std::to_string(client.number) + " (" + client.name + ")");
}

void SimServer::_end_due_pulses() {
    const auto now = Clock::now();
    for (auto it = pulse_deadlines_.begin(); it != pulse_deadlines_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        // The id is copied before the erase, which invalidates the entry it comes from.
        const int id = it->first;
        it = pulse_deadlines_.erase(it);
        std::lock_guard lock(model_mutex_);
        const SwitchModel::Outcome outcome = model_.end_pulse(id);
        // A function deselected during its pulse still has a deadline here; the model then reports
        // no change and nothing is logged or sent.
        if (outcome.changed())
            _report(outcome, "Switch");
    }
}

// With model_mutex_ held: logs the command and its effect, and tells every announced client what changed.
void SimServer::_report(const SwitchModel::Outcome& outcome, const std::string& who) {
    // Bad input and changes can come together: an Antenna command with one unknown antenna and one
    // valid entry is logged as a warning and still sent out below.
    if (outcome.bad_input)
        log()->warn("{}: {}", who, outcome.text);
    else
        log()->info("{}: {}", who, outcome.text);
    if (!outcome.changed())
        return;
    // The client that gave the command is among the receivers. The message is composed anew for
    // each one, because each client has its own sequence.
    for (auto& other : clients_) {
        if (other->announced && !other->dead)
            _write(*other, _compose(*other, "State", outcome.changes));
    }
}

std::string SimServer::_compose(Client& client, const char* type, json parameters) {
    // The counter rises before use, so a client's first message has Sequence 1 and the three
    // answers to its first Hello have 1, 2 and 3.
    const json message{
        {"Message", type}, {"Sequence", ++client.sequence}, {"Version", 1}, {"Parameters", std::move(parameters)}};
    return write_message(message);
}

bool SimServer::_write(Client& client, const std::string& bytes) {
    std::string error;
    if (client.socket.send_all(bytes, error))
        return true;
    log()->warn("Client {} ({}) dropped: cannot send: {}", client.number, client.name, error);
    // Only marked here, not erased: _report may be walking through clients_ and _read may still
    // hold a reference to this client.
    client.dead = true;
    std::string ignored;
    client.socket.shutdown(ignored);
    return false;
}

void SimServer::_drop_dead_clients() {
    const auto before = clients_.size();
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->dead; }),
                   clients_.end());
    if (clients_.size() != before)
        client_count_ = static_cast<int>(clients_.size());
}

// The map is ordered by function id and not by time, so all entries are compared. With no pulse
// running the result is empty and the loop sleeps its full second.
std::optional<Clock::time_point> SimServer::_next_pulse_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, deadline] : pulse_deadlines_) {
        if (!next || deadline < *next)
            next = deadline;
    }
    return next;
}

} // namespace keyvane::sim
