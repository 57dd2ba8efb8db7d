// One session with the switch: the client, the state model and the gesture handler of one server address and one
// grid, created and replaced as one unit (a new address, a new grid size). Everything that can wait on the network
// runs on the session's own two threads: the link thread (connect, Hello, reconnect cadence, disconnect and the
// wait for the receiver) and the command thread (every gesture of both decks with the handler's long-press and
// double-click deadlines, so the 50 ms-paced sequence of a double click too). Owned by the controller through a
// shared_ptr; created, started, read and stopped on the GUI thread. Its events reach the owner through one sink, called
// on the session's threads and the client's.
#pragma once

#include "core/controller/controller_view.h"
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
#include <vector>

namespace keyvane {

class ButtonHandler;
struct KeyItem;
class ConfigManager;
class StateManager;
class ZORVAClient;

// Where the session connects to and whom it speaks for.
struct ServerAddress {
    std::string host;
    int port = 0;
    int station = 0;
    int radio = 0;

    std::string text() const { return host + ":" + std::to_string(port); }
    bool operator==(const ServerAddress&) const = default;
};

struct SessionEvent {
    enum class Kind {
        AttemptStarted,  // a connection attempt begins (the first one, or a retry)
        Connected,       // connected and announced (Hello written)
        ConnectFailed,   // an attempt failed; the next one starts RECONNECT_DELAY after this one began
        ConnectionLost,  // a live connection ended; the next attempt follows RECONNECT_DELAY later
        MessagesWaiting, // take_mail() has news
        CommandNotSent,  // a gesture sent nothing; `detail` says why, in the words the user reads
        CommandsNotSent, // commands could not be written: the switch is not reading (count: on this connection)
    };
    std::uint64_t session = 0;
    // The connection attempt the event belongs to, counted from 1 in each session; a later one has a higher number.
    std::uint64_t connection = 0;
    Kind kind = Kind::AttemptStarted;
    bool first_attempt = false;
    ConnectFailure problem = ConnectFailure::None; // ConnectFailed: why the attempt failed
    std::string detail;    // the error text, for the log (CommandNotSent: the text for the user)
    std::size_t count = 0; // CommandsNotSent: how many so far on this connection
};

// Messages from the server not yet handled on the GUI thread, in the order they are to be handled. The amount is
// bounded whatever the server sends: a newer Configuration replaces a waiting one together with the States queued
// before it, and States beyond a bound are merged into one (the newest value of each field of each item wins).
struct SessionMail {
    std::optional<nlohmann::ordered_json> server;
    std::optional<nlohmann::ordered_json> configuration;
    std::vector<nlohmann::ordered_json> states;
    // The connection (as numbered in SessionEvent) of the newest message, of the Configuration, and of the newest
    // State; 0 when there is none.
    std::uint64_t connection = 0;
    std::uint64_t configuration_connection = 0;
    std::uint64_t states_connection = 0;
    bool empty() const { return !server && !configuration && states.empty(); }
};

class ServerSession {
public:
    using json = nlohmann::ordered_json;
    // Called on the session's threads and the client's receiver; it must only hand the event over (a queued
    // signal), never call back into the session. Never called once stop() has begun.
    using EventSink = std::function<void(const SessionEvent& event)>;

    static constexpr std::chrono::milliseconds RECONNECT_DELAY{5000};
    // States waiting beyond this many are merged into one.
    static constexpr std::size_t MAX_QUEUED_STATES = 64;
    // The most items a merged State keeps; further ids are dropped with a warning.
    static constexpr std::size_t MAX_MERGED_ITEMS = 100000;
    // Gestures waiting for the command thread beyond this many are refused (nobody clicks that fast).
    static constexpr std::size_t MAX_QUEUED_COMMANDS = 256;

    // Creates client, model and handler; connects nothing. GUI thread.
    ServerSession(std::uint64_t id, ServerAddress address, GridSize grid, ConfigManager& config_manager,
                  EventSink sink);
    // stop(), then joins the threads.
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Starts the link thread (the first attempt begins at once) and the command thread. GUI thread.
    void start();
    // Ends the session without waiting for the network: no event reaches the sink from now on, a connection
    // attempt in progress is abandoned, the connection is closed without a loss notice, gestures still queued are
    // dropped and the handler's pending gestures are forgotten. The threads end soon after; the destructor joins
    // them. Any thread; idempotent.
    void stop();

    // Runs `task` with the handler on the command thread, after every task posted before it. Dropped after stop.
    // GUI thread.
    void post(std::function<void(ButtonHandler& handler)> task);
    // The same for a gesture, which belongs to the connection it was made on: refused (false) while there is no
    // connection, and dropped unsent when the connection is lost before the command thread gets to it, so that
    // nothing goes out on a later connection. GUI thread.
    bool post_gesture(std::function<void(ButtonHandler& handler)> task);
    // The on-screen deck's click on a key that showed `item`, as post_gesture of ButtonHandler::on_click; written
    // on the calling thread when that cannot wait (ButtonHandler::try_click_now) and no gesture is queued or under
    // way, so that the command leaves without a hand-over. GUI thread.
    bool click(const KeyItem& item);
    // A key of the physical deck went down or up. The item a press acts on is resolved here and now, on the
    // calling thread (the deck's reading thread), and travels with the event to the command thread as a gesture
    // (see post_gesture; a press refused for want of a connection is told to the sink). A release is done on the
    // calling thread when that cannot wait, as a click is.
    void key_event(int key_index, bool pressed);
    // Whether the keys show the live look; a deck press on a key in the offline look is not queued. Set by the
    // controller (GUI thread) whenever the look changes; read on the deck's reading thread.
    void set_keys_live(bool live);

    // What the status bar says of a gesture refused for want of a connection.
    static constexpr const char* NOT_CONNECTED_TEXT = "Not connected to the switch: nothing sent";
    // The waiting messages, taken out. GUI thread.
    SessionMail take_mail();
    // A copy of the waiting messages, left in place (diagnostics, tests). Any thread.
    SessionMail peek_mail() const;

    std::uint64_t id() const { return id_; }
    const ServerAddress& address() const { return address_; }
    GridSize grid() const { return grid_; }
    bool is_connected() const;
    const std::shared_ptr<StateManager>& model() const { return model_; }
    const std::shared_ptr<ButtonHandler>& handler() const { return handler_; }
    const std::shared_ptr<ZORVAClient>& client() const { return client_; }

private:
    // What the client's threads and the session's threads share with the owner's side: the sink and the mail.
    // The client holds it through its callbacks, so a receiver that outlives the session reaches only this, and
    // only until it is cut.
    struct Inbox;

    struct Task {
        std::function<void(ButtonHandler&)> run;
        bool gesture = false;
        std::uint64_t link = 0; // a gesture's connection: the number of losses before it was made
    };
    bool _enqueue(std::function<void(ButtonHandler&)> task, bool gesture);
    bool _enqueue_locked(std::function<void(ButtonHandler&)> task, bool gesture); // with mutex_ held
    // Runs the gesture here through `now` (a ButtonHandler::try_*_now) when nothing is queued or running and the
    // connection is up; otherwise, or when `now` declines, queues `task`. Whether it was done or queued.
    bool _gesture_here_or_queue(const std::function<bool(ButtonHandler&)>& now,
                                std::function<void(ButtonHandler&)> task);
    void _link_loop();
    void _command_loop();
    // Sleeps until `until` or stop; true when stopped.
    bool _wait_until(std::chrono::steady_clock::time_point until);

    const std::uint64_t id_;
    const ServerAddress address_;
    const GridSize grid_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<StateManager> model_;
    std::shared_ptr<ZORVAClient> client_;
    std::shared_ptr<ButtonHandler> handler_;
    std::atomic<bool> keys_live_{false}; // the keys show the live look (set_keys_live)

    std::mutex mutex_;                      // guards the fields below
    std::condition_variable wake_;          // the link thread's: a loss, the stop
    std::condition_variable commands_wake_; // the command thread's: a task, a loss, the stop
    bool stopping_ = false;
    bool lost_ = false;        // the live connection ended; the link thread waits for the next attempt
    std::uint64_t losses_ = 0; // connections lost so far: a gesture made before the last loss is dropped
    std::deque<Task> commands_;
    bool running_ = false; // a task or a gesture runs (on the command thread or a caller's); the next one waits
    // Raised after a gesture done on a caller's thread, which may have set an earlier handler deadline than the
    // one the command thread waits for.
    std::uint64_t deadlines_changed_ = 0;
    std::thread link_thread_;
    std::thread command_thread_;
};

} // namespace keyvane
