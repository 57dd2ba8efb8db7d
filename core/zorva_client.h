// The client of the ZORVA antenna-switching server: one TCP connection at a time in the TELQUA protocol, a Hello on
// connecting, a receiver thread per connection that frames the stream and hands each message to a callback, and the
// antenna and function commands. Owned through a std::shared_ptr (create()); each receiver thread holds a reference
// too, so a replaced client lives until its receiver has ended. The client owns its receiver threads and joins each
// once it has ended: at the next connect() or disconnect(), or when the client goes. A receiver that lets go of the
// client last (the owner let go while it was ending) is handed to the owner of retired threads
// (streamdeck/retired_threads.h), which joins it.
// connect() and disconnect() may block (up to 5 s and 2 s): they belong on a worker thread, one call at a time.
// shutdown() may be called from any thread and returns at once; commands may be sent from any thread.
#pragma once

#include "streamdeck/retired_threads.h"
#include "utils/message_framer.h"
#include "utils/tcp_socket.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane {

// Values of "TX" and "RX" in an Antenna entry.
namespace antenna_opcode {
inline constexpr int EXCLUSIVE = 1;
inline constexpr int EXCLUSIVE_ALL = 2;
inline constexpr int ADD = 3;
inline constexpr int ADDITIVE_SELECT = ADD;
inline constexpr int REMOVE = 4;
inline constexpr int ADDITIVE_DESELECT = REMOVE;
inline constexpr int SAME_AS_TX = 99;
} // namespace antenna_opcode

// Values of "State" in a Function message.
namespace function_opcode {
inline constexpr int NO_ACTION = 0;
inline constexpr int SELECT = 1;
inline constexpr int DESELECT = 2;
inline constexpr int ALTERNATE = 3;
} // namespace function_opcode

// The receiver thread of one connection, as its creator sees it: whether it still runs, and a bounded wait for its
// end. The client joins the thread itself (see above).
class ReceiverThread {
public:
    bool is_alive() const;
    // True when the thread has ended, at once or within `timeout`.
    bool join(std::chrono::milliseconds timeout) const;
    std::thread::id id() const;

private:
    friend class ZORVAClient;
    void _set_id(std::thread::id id);
    void _finish();

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::thread::id id_;
};

// The client's send lock: a mutex that can be waited for with a limit (TimedLockable). Built on a condition
// variable rather than std::timed_mutex, whose timed wait the thread sanitizer of our tool chain does not see.
class SendLock {
public:
    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::milliseconds timeout);
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

class ZORVAClient : public std::enable_shared_from_this<ZORVAClient> {
    struct Private {
        explicit Private() = default;
    };

public:
    using json = nlohmann::ordered_json;

    // The port of the settings table (zorva.port).
    static int default_port();
    static constexpr std::chrono::milliseconds SOCKET_TIMEOUT{5000};
    // Written data the switch takes nothing of for this long means it no longer reads: a write that cannot finish
    // in this time, or commands left unacknowledged in the send buffer this long, give the link up (and the owner
    // reconnects). The system's own limit would take 25 s.
    static constexpr std::chrono::milliseconds SEND_TIMEOUT{3000};
    // How often the receiver wakes without data, to look at what is still unacknowledged, while anything written
    // is; with nothing pending it waits for data alone, and a write wakes it to resume its looks.
    static constexpr std::chrono::milliseconds RECEIVE_WAKE{1000};
    // The written messages remembered per connection for the count of those the switch did not take: more than
    // the system's largest send buffer (4 MiB) holds of the shortest command (about 100 bytes). Forgotten as soon
    // as the switch has acknowledged them.
    static constexpr std::size_t MAX_TRACKED_WRITES = 65536;
    // A command that finds another write of the connection still unfinished after this long is not written: the
    // switch is not reading, and waiting longer would only hold up the sending thread.
    static constexpr std::chrono::milliseconds BLOCKED_WRITE_WAIT{500};
    // The most bytes left unacknowledged by the switch with which a command is still written at once (WriteTurn):
    // a small part of the smallest send buffer a system gives a connection, so that a command's write finds room.
    static constexpr std::size_t INSTANT_WRITE_PENDING = 2048;
    static constexpr std::chrono::milliseconds RECEIVER_STOP_WAIT{2000};
    static constexpr std::size_t RECEIVE_SIZE = 4096;
    // Keep-alive: a peer that stopped answering is given up after about idle + interval * probes.
    static constexpr std::chrono::seconds KEEPALIVE_IDLE{10};
    static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
    static constexpr int KEEPALIVE_PROBES = 3;

    // Connects nothing. The client is always held by a shared pointer: its receiver threads share it. The grid
    // (announced in Hello) defaults to the 3 x 5 of the standard deck.
    static std::shared_ptr<ZORVAClient> create(std::string host, int port = default_port(), int station = 1,
                                               int radio = 2, int rows = 3, int columns = 5,
                                               std::string client_name = "Keyvane");
    ZORVAClient(Private, std::string host, int port, int station, int radio, int rows, int columns,
                std::string client_name);
    ~ZORVAClient();
    ZORVAClient(const ZORVAClient&) = delete;
    ZORVAClient& operator=(const ZORVAClient&) = delete;

    // Set the callbacks before connect() and leave them alone while connected. A message is passed by reference:
    // a consumer that keeps it, or hands it to another thread, copies it.
    // Called on the receiver thread.
    std::function<void(const json& message)> on_server_info;
    // Called on the receiver thread.
    std::function<void(const json& message)> on_configuration;
    // Called on the receiver thread.
    std::function<void(const json& message)> on_state;
    // Called on the receiver thread when it sees the loss, or on the sending thread when a write fails; at most
    // once per connection and never for a connection ended by disconnect().
    std::function<void()> on_disconnect;
    // Called on the sending thread or the receiver thread, with no lock of the client held, whenever commands
    // were found that the switch did not take on a connection that is up: a write that found another one blocked,
    // one that ran into SEND_TIMEOUT, and, when the link is given up for it, the commands written but still
    // unacknowledged. `count` is the total on this connection. Comes before the loss it explains.
    std::function<void(std::size_t count)> on_commands_not_sent;

    // Opens the connection (at most 5 s, the name lookup included), sends Hello and starts the receiver. True
    // when connected and announced; otherwise last_failure() says why. A connection left from before is closed
    // first. The client counts as connected (is_connected(), commands accepted) only once the Hello is written,
    // so no command can go out before it. After shutdown() it fails at once with ConnectFailure::Cancelled.
    // Blocks; one call at a time, not on the GUI thread.
    bool connect();
    // Closes the connection without notification and waits at most 2 s for the receiver. Blocks; also safe from
    // a callback on the receiver thread (it then does not wait for itself).
    void disconnect();
    // Ends the client for good, from any thread, without blocking: a connect() in progress returns false with
    // ConnectFailure::Cancelled within a few milliseconds, the current connection is closed without the
    // on_disconnect notification (its receiver ends by itself at once), a sender blocked in a write returns, and
    // every later connect() fails at once with ConnectFailure::Cancelled. The owner may let go of the client
    // right after it.
    void shutdown();
    bool is_shut_down() const { return cancel_.is_cancelled(); }
    // Why the last connect() failed; kind None after a successful one and before the first.
    ConnectError last_failure() const;

    // One Antenna message with one entry: "Antenna", then "TX" and "RX" when given. Any thread.
    void send_antenna_command(int antenna_id, std::optional<int> tx_opcode = std::nullopt,
                              std::optional<int> rx_opcode = std::nullopt);
    // One Function message. Any thread.
    void send_function_command(int function_id, int opcode);
    // The split selection: one Antenna message whose two entries are {"TX": 1, "Antenna": tx_antenna_id} and
    // {"RX": 1, "Antenna": rx_antenna_id}, numbered with the next sequence value and written under the same send
    // lock as every other message. Returns whether it was written. Any thread.
    bool send_antenna_pair(int tx_antenna_id, int rx_antenna_id);
    // The calling thread's turn to write without waiting: the send lock, taken only when it is free, on a
    // connection that is up and whose send buffer holds next to nothing (INSTANT_WRITE_PENDING), so that writing
    // a command cannot wait for room. The commands this thread sends while it holds the turn are written under it
    // (in the order of every other write) instead of taking the lock again. Lets go of the lock when it goes.
    class WriteTurn {
    public:
        WriteTurn() = default;
        WriteTurn(WriteTurn&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
        WriteTurn& operator=(WriteTurn&&) = delete;
        ~WriteTurn();
        explicit operator bool() const { return client_ != nullptr; }

    private:
        friend class ZORVAClient;
        explicit WriteTurn(ZORVAClient* client) : client_(client) {}
        ZORVAClient* client_ = nullptr;
    };
    // The turn, or an empty one at once when the lock is taken, the client is not connected, or the switch has
    // more unacknowledged (or the system cannot tell how much). Any thread; never waits.
    WriteTurn try_write_turn();

    // Writes a complete message as given (its "Sequence" is not touched, the counter not advanced). Returns
    // whether it was written; a failed write ends the connection. Any thread.
    bool _send_message(const json& message);

    bool is_connected() const { return connected_; }
    bool is_running() const { return running_; }
    // The last sequence value used (0 before the first message).
    int sequence() const;
    // The receiver of the latest connection, or null before the first successful connect.
    std::shared_ptr<const ReceiverThread> receiver_thread() const;

    const std::string host;
    const int port;
    const int station;
    const int radio;
    const int rows;
    const int columns;
    const std::string client_name;

private:
    // One TCP connection with its own framer; shared by the client, its receiver and a sender in the middle of a
    // write, and closed when the last of them lets go.
    struct Connection {
        TcpSocket socket;
        MessageFramer framer;
        std::atomic<bool> open{true};         // cleared when the client is done with this connection
        bool lost = false;                    // its loss has been reported; guarded by state_mutex_
        std::atomic<std::size_t> not_sent{0}; // commands the switch did not take (see on_commands_not_sent)
        // What has been written, guarded by send_mutex_: the byte count, the end of each recent message in it
        // (and whether it was a command), and since when the switch has acknowledged nothing of what is pending
        // (the bytes acknowledged when that was last looked at).
        std::uint64_t written = 0;
        std::deque<std::pair<std::uint64_t, bool>> ends;
        std::optional<std::chrono::steady_clock::time_point> stalled_since;
        std::uint64_t last_acknowledged = 0;
        // Something written may be unacknowledged: the receiver looks every RECEIVE_WAKE. Raised by a write and
        // cleared by a look that finds nothing pending, both under send_mutex_.
        std::atomic<bool> watching{true};
        // Given up because the switch stopped reading: closed with a reset, so that the commands still waiting in
        // the system's send buffer are dropped there instead of reaching the switch late.
        std::atomic<bool> reset_on_close{false};

        ~Connection() {
            if (reset_on_close)
                socket.abort();
        }
    };

    // Writes the Hello of `connection`, which is the current connection but not yet connected; the client counts
    // as connected once it is written. `error` says why it was not.
    bool _send_hello(const std::shared_ptr<Connection>& connection, std::string& error);
    // Takes the next sequence value and writes the message that `compose` makes with it, under the send lock.
    // Without `numbered` the counter is left alone and `compose` gets the last value. With `hello_for` the
    // message is the Hello of that connection.
    bool _send_numbered(const std::function<json(int sequence)>& compose, bool numbered = true,
                        const std::shared_ptr<Connection>& hello_for = nullptr, std::string* error = nullptr);
    // With the send lock held: writes, or reports the connection that failed.
    bool _write_locked(const json& message, const std::shared_ptr<Connection>& hello_for,
                       std::shared_ptr<Connection>& failed, std::string& error);
    // Counts `count` commands that the switch did not take on `connection` and tells on_commands_not_sent.
    void _count_not_sent(const std::shared_ptr<Connection>& connection, std::size_t count = 1);
    // With the send lock held: the written commands of `connection` that the switch has not acknowledged, each
    // given once (they are forgotten when counted).
    static std::size_t _unacknowledged_commands_locked(Connection& connection);
    // Receiver thread: true when the switch has acknowledged nothing of the pending commands for SEND_TIMEOUT;
    // `count` is then how many of them it did not take.
    bool _switch_stopped_reading(const std::shared_ptr<Connection>& connection, std::size_t& count);
    // Joins the receiver threads that have ended (all of them with `all`: the client is going, so each has let go
    // of it and is ending); one that is the calling thread goes to the retired threads' owner.
    void _join_receivers(bool all);
    // Records and logs a failed connect(); returns false.
    bool _connect_failed(ConnectFailure kind, const std::string& text);
    void _receiver_loop(const std::shared_ptr<Connection>& connection);
    void _handle_message(const json& message);
    void _handle_disconnect(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<Connection> _current() const;
    static void _close(const std::shared_ptr<Connection>& connection);

    std::atomic<bool> connected_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> rotator_warning_shown_{false};

    // Taken last, after any lock of the caller; held while a message is numbered and written. A command waits for
    // it at most BLOCKED_WRITE_WAIT.
    SendLock send_mutex_;
    std::atomic<int> sequence_{0}; // changed only under send_mutex_
    // The thread that holds send_mutex_ through a WriteTurn; no thread otherwise.
    std::atomic<std::thread::id> turn_holder_{};

    // Raised by shutdown(); cancels a connection attempt in progress and every later one.
    CancelToken cancel_;

    // Guards connection_, receiver_thread_, last_failure_, the `lost` mark of each connection, and the changes of
    // connected_ and running_ that depend on which connection is current; never held while blocking or calling
    // out. Taken after send_mutex_ when both are needed.
    mutable std::mutex state_mutex_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ReceiverThread> receiver_thread_;
    // Every receiver thread not yet joined, the latest one last.
    struct Receiver {
        std::thread thread;
        std::shared_ptr<ReceiverThread> state;
        std::shared_ptr<streamdeck::ThreadEnd> end; // marked as the thread's very last act
    };
    std::vector<Receiver> receivers_;
    ConnectError last_failure_;
};

} // namespace keyvane
