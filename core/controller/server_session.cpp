#include "core/controller/server_session.h"

#include "core/button_handler.h"
#include "core/state_manager.h"
#include "core/zorva_client.h"
#include "utils/gui_thread.h"
#include "utils/logging.h"
#include "utils/platform/thread_name.h"

#include <exception>
#include <map>
#include <utility>

namespace keyvane {
namespace {

using json = ServerSession::json;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("server_session");
    return logger;
}

} // namespace

struct ServerSession::Inbox {
    std::mutex mutex;
    EventSink sink; // cleared by stop(): nothing is handed over after that
    SessionMail mail;
    bool notified = false; // a MessagesWaiting is on its way and take_mail() has not run since
    std::size_t merges = 0;
    std::uint64_t session = 0;
    std::uint64_t connection = 0; // the current connection attempt; messages and events are marked with it

    void send(SessionEvent event) {
        std::lock_guard lock(mutex);
        if (!sink)
            return;
        event.session = session;
        event.connection = connection;
        sink(event);
    }

    // Link thread, before each attempt, once the previous connection's receiver has ended.
    void begin_connection() {
        std::lock_guard lock(mutex);
        ++connection;
    }

    // Receiver thread: files the message and tells the owner once until it takes the mail.
    void deliver(const json& message, const std::string& type) {
        std::lock_guard lock(mutex);
        if (!sink)
            return;
        mail.connection = connection;
        if (type == "Server") {
            mail.server = message;
        } else if (type == "Configuration") {
            // A newer layout makes everything queued for the old one moot.
            mail.configuration = message;
            mail.configuration_connection = connection;
            mail.states.clear();
            mail.states_connection = 0;
        } else {
            mail.states_connection = connection;
            mail.states.push_back(message);
            if (mail.states.size() > MAX_QUEUED_STATES) {
                json merged = StateManager::merge_states(mail.states, MAX_MERGED_ITEMS);
                mail.states.clear();
                mail.states.push_back(std::move(merged));
                if (merges++ % 1000 == 0)
                    log()->debug("The window is behind the server: waiting State messages merged");
            }
        }
        if (notified)
            return;
        notified = true;
        SessionEvent event;
        event.session = session;
        event.connection = connection;
        event.kind = SessionEvent::Kind::MessagesWaiting;
        sink(event);
    }
};

ServerSession::ServerSession(std::uint64_t id, ServerAddress address, GridSize grid, ConfigManager& config_manager,
                             EventSink sink)
    : id_(id), address_(std::move(address)), grid_(grid), inbox_(std::make_shared<Inbox>()) {
    inbox_->sink = std::move(sink);
    inbox_->session = id_;
    model_ = std::make_shared<StateManager>(grid_.rows, grid_.columns);
    client_ = ZORVAClient::create(address_.host, address_.port, address_.station, address_.radio, grid_.rows,
                                  grid_.columns, "Keyvane");
    // The client's callbacks reach only the inbox; they run on its receiver thread (a loss also on a sender's).
    client_->on_server_info = [inbox = inbox_](const json& message) { inbox->deliver(message, "Server"); };
    client_->on_configuration = [inbox = inbox_](const json& message) { inbox->deliver(message, "Configuration"); };
    client_->on_state = [inbox = inbox_](const json& message) { inbox->deliver(message, "State"); };
    client_->on_disconnect = [this, inbox = inbox_] {
        // The session outlives every connection of its client: stop() closes the connection without a notice
        // before the session can go, and a notice already under way holds the inbox lock, which stop() takes.
        std::lock_guard lock(inbox->mutex);
        if (!inbox->sink)
            return;
        {
            std::lock_guard state(mutex_);
            lost_ = true;
            ++losses_;
            // Gestures of the connection that ended never go out on the next one.
            std::erase_if(commands_, [](const Task& task) { return task.gesture; });
        }
        wake_.notify_all();
        commands_wake_.notify_all();
        SessionEvent event;
        event.session = inbox->session;
        event.connection = inbox->connection;
        event.kind = SessionEvent::Kind::ConnectionLost;
        inbox->sink(event);
    };
    // Sending thread, no lock of the client held.
    client_->on_commands_not_sent = [inbox = inbox_](std::size_t count) {
        SessionEvent event;
        event.kind = SessionEvent::Kind::CommandsNotSent;
        event.count = count;
        inbox->send(event);
    };
    handler_ = std::make_shared<ButtonHandler>(model_, client_, config_manager);
    // Called on the command thread, without the handler's lock.
    handler_->on_command_not_sent = [inbox = inbox_](const std::string& text) {
        SessionEvent event;
        event.kind = SessionEvent::Kind::CommandNotSent;
        event.detail = text;
        inbox->send(std::move(event));
    };
}

ServerSession::~ServerSession() {
    stop();
    if (link_thread_.joinable())
        link_thread_.join();
    if (command_thread_.joinable())
        command_thread_.join();
}

void ServerSession::start() {
    assert_gui_thread();
    std::lock_guard lock(mutex_);
    if (stopping_ || link_thread_.joinable())
        return;
    link_thread_ = std::thread([this] { _link_loop(); });
    command_thread_ = std::thread([this] { _command_loop(); });
}

void ServerSession::stop() {
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->sink = nullptr;
        inbox_->mail = SessionMail{};
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        commands_.clear();
    }
    wake_.notify_all();
    commands_wake_.notify_all();
    // Ends an attempt in progress and the connection, and wakes a command blocked in a write; no loss notice.
    client_->shutdown();
}

bool ServerSession::is_connected() const { return client_->is_connected(); }

void ServerSession::post(std::function<void(ButtonHandler& handler)> task) {
    assert_gui_thread();
    _enqueue(std::move(task), false);
}

void ServerSession::set_keys_live(bool live) { keys_live_ = live; }

bool ServerSession::post_gesture(std::function<void(ButtonHandler& handler)> task) {
    assert_gui_thread();
    return _enqueue(std::move(task), true);
}

bool ServerSession::click(const KeyItem& item) {
    assert_gui_thread();
    return _gesture_here_or_queue([&item](ButtonHandler& handler) { return handler.try_click_now(item); },
                                  [item](ButtonHandler& handler) { handler.on_click(item); });
}

void ServerSession::key_event(int key_index, bool pressed) {
    if (!pressed) {
        _gesture_here_or_queue([key_index](ButtonHandler& handler) { return handler.try_release_now(key_index); },
                               [key_index](ButtonHandler& handler) { handler.on_release(key_index); });
        log()->debug("Deck key {} released", key_index);
        return;
    }
    auto item = ButtonHandler::resolve_key(*model_, key_index);
    const std::string item_type = item ? item->item_type : "nothing";
    const int item_id = item ? item->item_id : 0;
    // A key in the offline look (not connected, or not yet told the layout and state of this connection) acts on
    // nothing: what it shows may no longer be what the switch has.
    const bool live = keys_live_.load();
    const bool queued =
        live && _enqueue([key_index, item](ButtonHandler& handler) { handler.on_press(key_index, item); }, true);
    // After the hand-over: the command thread may be sending already.
    log()->debug("Deck key {} pressed, showing {} {}", key_index, item_type, item_id);
    if (!queued && item && (!live || !client_->is_connected())) {
        SessionEvent event;
        event.kind = SessionEvent::Kind::CommandNotSent;
        event.detail = NOT_CONNECTED_TEXT;
        inbox_->send(std::move(event));
    }
}

bool ServerSession::_enqueue(std::function<void(ButtonHandler& handler)> task, bool gesture) {
    {
        std::lock_guard lock(mutex_);
        if (!_enqueue_locked(std::move(task), gesture))
            return false;
    }
    // Only the command thread: the link thread has nothing to do with a task.
    commands_wake_.notify_one();
    return true;
}

bool ServerSession::_enqueue_locked(std::function<void(ButtonHandler& handler)> task, bool gesture) {
    if (stopping_)
        return false;
    // Checked under the lock that a loss takes to drop the queued gestures: a gesture accepted here is either
    // run on this connection or dropped with it.
    if (gesture && (lost_ || !client_->is_connected())) {
        log()->debug("Key gesture while not connected, nothing sent");
        return false;
    }
    if (commands_.size() >= MAX_QUEUED_COMMANDS) {
        log()->warn("Too many key gestures waiting to be sent, gesture dropped");
        return false;
    }
    commands_.push_back(Task{std::move(task), gesture, losses_});
    return true;
}

bool ServerSession::_gesture_here_or_queue(const std::function<bool(ButtonHandler&)>& now,
                                           std::function<void(ButtonHandler&)> task) {
    bool here = false;
    {
        std::lock_guard lock(mutex_);
        // Anything queued or under way goes first, and the queue refuses what it refuses.
        here = !stopping_ && !running_ && commands_.empty() && !lost_ && client_->is_connected();
        if (here)
            running_ = true;
    }
    if (!here)
        return _enqueue(std::move(task), true);
    bool done = false;
    try {
        done = now(*handler_);
    } catch (const std::exception& e) {
        log()->error("Error in key gesture: {}", e.what());
        done = true; // as on the command thread: not tried again
    }
    const bool deadline = done && handler_->next_deadline().has_value();
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // Not done here: queued before anything else can be, in the place it had.
        if (!done)
            queued = _enqueue_locked(std::move(task), true);
        if (deadline)
            ++deadlines_changed_;
        // What came meanwhile, or a deadline the command thread has to wait for now.
        wake = deadline || !commands_.empty();
    }
    if (wake)
        commands_wake_.notify_one();
    return done || queued;
}

SessionMail ServerSession::take_mail() {
    assert_gui_thread();
    std::lock_guard lock(inbox_->mutex);
    inbox_->notified = false;
    return std::exchange(inbox_->mail, SessionMail{});
}

SessionMail ServerSession::peek_mail() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->mail;
}

bool ServerSession::_wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [this] { return stopping_; });
    return stopping_;
}

void ServerSession::_link_loop() {
    platform::name_this_thread("session-link");
    bool first = true;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            lost_ = false;
        }
        // Whatever the previous connection's receiver still hands over belongs to that connection; it ends at
        // once after a loss.
        if (const auto receiver = client_->receiver_thread())
            receiver->join(ZORVAClient::RECEIVER_STOP_WAIT);
        inbox_->begin_connection();
        const auto attempt_start = std::chrono::steady_clock::now();
        SessionEvent started;
        started.kind = SessionEvent::Kind::AttemptStarted;
        started.first_attempt = first;
        inbox_->send(started);

        const bool connected = client_->connect();
        SessionEvent result;
        result.first_attempt = first;
        first = false;
        if (connected) {
            result.kind = SessionEvent::Kind::Connected;
            inbox_->send(result);
            // Until the connection ends or the session does.
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || lost_; });
            if (stopping_)
                break;
            lock.unlock();
            if (_wait_until(std::chrono::steady_clock::now() + RECONNECT_DELAY))
                break;
            continue;
        }
        const auto failure = client_->last_failure();
        result.kind = SessionEvent::Kind::ConnectFailed;
        result.problem = failure.kind;
        result.detail = failure.text;
        inbox_->send(result);
        if (_wait_until(attempt_start + RECONNECT_DELAY))
            break;
    }
    // The connection closed by stop() left a receiver that ends at once; its wait runs here, off the GUI thread.
    client_->disconnect();
}

void ServerSession::_command_loop() {
    platform::name_this_thread("session-command");
    std::uint64_t losses_seen = 0;
    while (true) {
        std::uint64_t deadlines_seen = 0;
        {
            std::lock_guard lock(mutex_);
            deadlines_seen = deadlines_changed_;
        }
        // The handler's deadlines run here too, between the tasks: a long press held, a double-click window. Asked
        // without the session's lock, which a loss noticed while the handler sends takes after the handler's; a
        // gesture done on another thread meanwhile makes it asked again.
        const auto deadline = handler_->next_deadline();
        Task task;
        bool have_task = false;
        bool connection_ended = false;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] {
                return stopping_ || (!commands_.empty() && !running_) || losses_ != losses_seen ||
                       deadlines_changed_ != deadlines_seen;
            };
            if (deadline)
                commands_wake_.wait_until(lock, *deadline, ready);
            else
                commands_wake_.wait(lock, ready);
            if (stopping_)
                break;
            connection_ended = losses_ != losses_seen;
            losses_seen = losses_;
            if (deadlines_changed_ != deadlines_seen && !connection_ended)
                continue; // the deadline to wait for again
            if (!connection_ended && !commands_.empty() && !running_) {
                task = std::move(commands_.front());
                commands_.pop_front();
                have_task = true;
                running_ = true;
            }
        }
        if (connection_ended) {
            // A gesture under way (a key held, a double-click window open) ended with its connection.
            handler_->cancel_gestures();
            continue;
        }
        if (!have_task) {
            handler_->run_deadlines();
            continue;
        }
        if (!(task.gesture && task.link != losses_seen)) { // not made on a connection that has ended since
            try {
                task.run(*handler_);
            } catch (const std::exception& e) {
                log()->error("Error in key gesture: {}", e.what());
            }
        }
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    // Gestures still pending in the handler send nothing after the session: nobody runs their deadlines now.
    handler_->cancel_gestures();
}

} // namespace keyvane
