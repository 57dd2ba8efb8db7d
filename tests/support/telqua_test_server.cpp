// The same on every system: the server's thread waits through the program's own SocketWaiter (poll and a pipe on
// POSIX systems, select and an event on Windows), and the few raw socket calls are in support/raw_sockets.h.
#include "support/telqua_test_server.h"

#include "support/raw_sockets.h"
#include "utils/message_framer.h"
#include "utils/message_writer.h"
#include "utils/platform/socket_wait.h"
#include "utils/platform/thread_name.h"
#include "utils/tcp_socket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace keyvane::test {

namespace {

// One accepted client and all that was read from it. Impl::mutex guards the byte log, messages,
// times and flags, while send_mutex covers writes on the socket, so a long write doesn't hold up a
// test that only wants to look at the state.
struct Connection {
    TcpSocket socket;
    std::string bytes;
    // Touched only by the server thread in run(), which is why it can be fed without holding a
    // lock.
    MessageFramer framer;
    std::vector<nlohmann::ordered_json> messages;
    std::vector<std::chrono::steady_clock::time_point> message_times; // when each message's last byte was read
    std::mutex send_mutex;                                            // one write at a time
    bool greeted = false;
    // False takes the socket out of the thread's wait. While it is false the thread also can't
    // notice the peer closing, since `closed` follows from a read.
    bool reading = true;
    bool closed = false;
};

} // namespace

// State shared by the server thread in run() and the test threads. The thread alone accepts and
// reads; tests change flags under `mutex` and call sync(), or wait on `cv` for something the
// thread records.
struct TelquaTestServer::Impl {
    TcpListener listener;
    platform::SocketWaiter waiter;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool stopping = false;
    int accepted = 0;
    std::shared_ptr<Connection> current; // shared with a sending test thread; closed when both let go
    std::optional<std::vector<nlohmann::ordered_json>> greeting; // answer_hello_with
    long long requested = 0; // changes asked of the thread, and those it has taken in
    long long seen = 0;

    void wake() { waiter.wake(); }

    // Asks the thread to look at its state again and waits until it has.
    void sync() {
        std::unique_lock lock(mutex);
        // Each caller gets its own number, so overlapping calls work: with numbers 5 and 6
        // outstanding, one pass of run() that sets `seen` to 6 releases both.
        const long long want = ++requested;
        lock.unlock();
        wake();
        lock.lock();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen >= want || stopping; });
    }

    void run() {
        char buffer[65536];
        for (;;) {
            std::shared_ptr<Connection> conn;
            bool read_conn = false;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                // Taken in the same locked section as the connection and its flags. Once sync()
                // sees its number here, the thread has finished its previous read and works from
                // the flags set before that sync().
                seen = requested;
                conn = current;
                // A closed connection must leave the wait set: a socket at end of stream stays
                // readable, and the loop would spin on it.
                read_conn = conn && conn->reading && !conn->closed;
            }
            cv.notify_all();
            // The listener is always entry 0 and the connection, if there is one, entry 1; the
            // `readable` tests below rely on this order.
            std::vector<SocketHandle> sockets{listener.fd()};
            if (read_conn)
                sockets.push_back(conn->socket.fd());
            std::vector<bool> readable;
            std::string wait_error;
            // A wake-up ends the wait early; the limit only bounds it.
            if (!waiter.wait(sockets, 1000, readable, wait_error))
                continue;
            if (readable[0]) {
                std::string error;
                if (auto socket = listener.accept(std::chrono::milliseconds(0), error)) {
                    auto fresh = std::make_shared<Connection>();
                    fresh->socket = std::move(*socket);
                    std::lock_guard lock(mutex);
                    if (greeting) {
                        raw::set_no_delay(fresh->socket.fd());
                    }
                    // A new client replaces the previous one, and the accessors then see only the
                    // new one's data. The local `conn` keeps the old connection alive for the rest
                    // of this pass, so a read due on it can still finish.
                    current = fresh;
                    ++accepted;
                }
            }
            if (read_conn && readable[1]) {
                std::size_t got = 0;
                std::string error;
                auto status = conn->socket.receive(buffer, sizeof buffer, got, error);
                // Taken straight after the read, before framing and before waiting for the mutex,
                // so neither adds to the recorded time. Messages completed by the same read share
                // one time.
                const auto at = std::chrono::steady_clock::now();
                std::vector<nlohmann::ordered_json> framed;
                if (status == TcpSocket::ReceiveStatus::Data)
                    framed = conn->framer.feed(std::string_view(buffer, got));
                // The answer is gathered under the state lock but sent after it is released, so a
                // slow send does not block tests reading the state.
                std::string answer;
                {
                    std::lock_guard lock(mutex);
                    if (status == TcpSocket::ReceiveStatus::Data) {
                        conn->bytes.append(buffer, got);
                        for (auto& m : framed) {
                            if (greeting && !conn->greeted && m.value("Message", "") == "Hello")
                                for (const auto& g : *greeting)
                                    answer += write_message(g);
                            // Message and time are appended under one lock, which keeps the two
                            // vectors the same length and lets one index serve both.
                            conn->messages.push_back(std::move(m));
                            conn->message_times.push_back(at);
                        }
                    } else if (status != TcpSocket::ReceiveStatus::TimedOut) {
                        conn->closed = true;
                    }
                }
                if (!answer.empty()) {
                    {
                        // The greeting goes out as one string under the send lock, so text from a
                        // test's send() can't land in the middle of it.
                        std::lock_guard sending(conn->send_mutex);
                        std::string ignored;
                        conn->socket.send_all(answer, ignored);
                    }
                    std::lock_guard lock(mutex);
                    // Set only after the send call has returned, so wait_for_greeting() does not
                    // wake while the greeting is still being written.
                    conn->greeted = true;
                }
            }
            cv.notify_all();
        }
    }

    template <class Pred>
    bool wait(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }

    // Hands out a shared owner, so the caller can use the connection after the lock is gone even
    // if a new client replaces it meanwhile.
    std::shared_ptr<Connection> connection() const {
        std::lock_guard lock(mutex);
        return current;
    }
};

TelquaTestServer::TelquaTestServer(const std::string& address, int receive_buffer) : impl_(std::make_shared<Impl>()) {
    std::string error;
    if (!impl_->listener.listen(address, 0, error))
        ADD_FAILURE() << "test server cannot listen: " << error;
    // Accepted connections inherit the listener's buffer size.
    if (receive_buffer > 0 && !raw::set_receive_buffer(impl_->listener.fd(), receive_buffer))
        ADD_FAILURE() << "test server cannot set its receive buffer";
    if (!impl_->waiter.ok(error)) {
        ADD_FAILURE() << "test server cannot wait: " << error;
        return;
    }
    // A plain pointer is enough here because the destructor joins the thread before it lets go of
    // the state.
    impl_->thread = std::thread([impl = impl_.get()] {
        // Named, so that what counts the program's own threads can leave the server's out.
        platform::name_this_thread(TelquaTestServer::THREAD_NAME);
        impl->run();
    });
}

// The order matters: `stopping` is set under the mutex and the thread woken, so it need not sit
// out its wait limit, and the listener is closed only after the join because the thread waits on
// its handle. There is no thread to join if the waiter failed in the constructor.
TelquaTestServer::~TelquaTestServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->thread.joinable()) {
        impl_->wake();
        impl_->thread.join();
    }
    impl_->current.reset();
    impl_->listener.close();
}

int TelquaTestServer::port() const { return impl_->listener.port(); }

int TelquaTestServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

bool TelquaTestServer::wait_for_client(int count, ms timeout) const {
    // Counts every connection accepted so far, not those still open: after a reconnect, a test
    // waits for 2.
    return impl_->wait(timeout, [&] { return impl_->accepted >= count; });
}

bool TelquaTestServer::connection_closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current && impl_->current->closed;
}

bool TelquaTestServer::wait_for_connection_closed(ms timeout) const {
    return impl_->wait(timeout, [&] { return impl_->current && impl_->current->closed; });
}

std::string TelquaTestServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current ? impl_->current->bytes : std::string();
}

std::vector<TelquaTestServer::json> TelquaTestServer::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current ? impl_->current->messages : std::vector<json>();
}

std::size_t TelquaTestServer::message_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current ? impl_->current->messages.size() : 0;
}

bool TelquaTestServer::wait_for_bytes(std::size_t count, ms timeout) const {
    return impl_->wait(timeout, [&] { return impl_->current && impl_->current->bytes.size() >= count; });
}

bool TelquaTestServer::wait_for_messages(std::size_t count, ms timeout) const {
    return impl_->wait(timeout, [&] { return impl_->current && impl_->current->messages.size() >= count; });
}

// True means that the text was handed to the connection, not that the client has read it.
bool TelquaTestServer::send(std::string_view text) {
    auto conn = impl_->connection();
    if (!conn)
        return false;
    std::lock_guard sending(conn->send_mutex);
    std::string error;
    return conn->socket.send_all(text, error);
}

void TelquaTestServer::answer_hello_with(std::vector<json> greeting) {
    std::lock_guard lock(impl_->mutex);
    impl_->greeting = std::move(greeting);
}

bool TelquaTestServer::wait_for_greeting(ms timeout) const {
    return impl_->wait(timeout, [&] { return impl_->current && impl_->current->greeted; });
}

// Counts from 0, so index 2 needs three messages. The entry is copied under the same lock that
// checked it; going through wait() would release the lock in between, and a new client could
// replace `current`.
std::optional<TelquaTestServer::Received> TelquaTestServer::wait_for_message(std::size_t index, ms timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->current && impl_->current->message_times.size() > index; }))
        return std::nullopt;
    return Received{impl_->current->message_times[index], impl_->current->messages[index]};
}

bool TelquaTestServer::send_chunks(const std::vector<std::string>& chunks, ms pause) {
    // Pauses come only between chunks: three chunks with a pause of 50 ms take two pauses, 100 ms.
    // The first failed send ends the run.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(pause); // spacing only, to keep the writes apart; nothing waits on it
        if (!send(chunks[i]))
            return false;
    }
    return true;
}

bool TelquaTestServer::send_message(const json& message) { return send(write_message(message)); }

void TelquaTestServer::close_connection() {
    if (auto conn = impl_->connection()) {
        std::string error;
        conn->socket.shutdown(error);
    }
    // Returns once the thread has looked at its state again, which may be before it has read the
    // end of the stream; wait_for_connection_closed() waits for that.
    impl_->sync();
}

void TelquaTestServer::reset_connection() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(impl_->mutex);
        conn = impl_->current;
        if (!conn)
            return;
        // Stop the thread from polling it, then drop it with a reset once nobody holds it.
        conn->reading = false;
    }
    // After this the thread no longer waits on or reads the socket, so it can be aborted without
    // pulling the handle away from under a wait. `closed` is set by hand because no read will
    // report the end.
    impl_->sync();
    std::lock_guard lock(impl_->mutex);
    conn->socket.abort();
    conn->closed = true;
}

void TelquaTestServer::stop_reading() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->current)
            impl_->current->reading = false;
    }
    // Once this returns, arriving data stays in the system's receive buffer. When that is full,
    // TCP flow control holds the client's writes back, sooner with a small `receive_buffer`.
    impl_->sync();
}

void TelquaTestServer::resume_reading() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->current)
            impl_->current->reading = true;
    }
    // Without the wake-up the thread could sit in its current wait, which does not include this
    // socket, for up to a second.
    impl_->sync();
}

NeverAcceptingServer::NeverAcceptingServer() {
    fd_ = raw::listen_with_empty_backlog(port_);
    if (fd_ == NO_SOCKET) {
        ADD_FAILURE() << "never-accepting server cannot listen";
        return;
    }
    // Once more connections wait than the queue takes, every further handshake is dropped (the Linux kernel's way,
    // which Wine passes on; Windows itself refuses them instead).
    auto full = [this] { return raw::accept_queue_full(fd_).value_or(false); };
    for (int i = 0; i < 16; ++i) {
        TcpSocket filler;
        std::string error;
        if (!filler.connect("127.0.0.1", port_, std::chrono::seconds(2), error)) {
            // A filler that gets no answer is the proof that the queue is full, where the system's report of the
            // queue cannot be read (Winsock, an emulator that does not pass TCP_INFO on).
            if (filler.last_failure() == ConnectFailure::NoAnswer)
                return;
            ADD_FAILURE() << "never-accepting server: unexpected failure " << error;
            break;
        }
        // Keep the connection: it stays in the queue as long as it is open.
        fillers_.push_back(std::move(filler));
        // Tests whether the system gave an answer at all, not what it was: a known "not full" goes
        // on to the wait below.
        if (!raw::accept_queue_full(fd_))
            continue; // the system cannot tell: the next filler finds out
        // The handshake's last step reaches the listener a moment after the connecting side is done.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!full() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (full())
            return;
    }
    if (!full())
        ADD_FAILURE() << "never-accepting server: the accept queue does not fill";
}

NeverAcceptingServer::~NeverAcceptingServer() {
    fillers_.clear();
    raw::close(fd_);
}

// Held jointly by the FakeResolver and the function it installs, so a lookup still leaving
// resolve() does not depend on the FakeResolver object itself.
struct FakeResolver::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, std::uint32_t> answers;
    std::set<std::string> hung;
    std::map<std::string, int> lookups;

    NameLookup resolve(const std::string& name) {
        std::unique_lock lock(mutex);
        // Counted before the lookup can hang, so a test can use lookups() to see that a hanging
        // one has begun.
        ++lookups[name];
        // Hanging wins over an answer set for the same name, and ends in failure even then. The
        // wait gives up the mutex, so other names still resolve meanwhile.
        if (hung.count(name)) {
            cv.wait(lock, [&] { return released; });
            return {{}, ConnectFailure::HostNotFound, "lookup abandoned"};
        }
        auto it = answers.find(name);
        if (it == answers.end())
            return {{}, ConnectFailure::HostNotFound, "Name or service not known"};
        return {{it->second}, ConnectFailure::None, {}};
    }
};

FakeResolver::FakeResolver() : state_(std::make_shared<State>()) {
    TcpSocket::set_resolver([state = state_](const std::string& name) { return state->resolve(name); });
}

FakeResolver::~FakeResolver() {
    // The resolver is taken out first, so that new lookups go elsewhere before the hanging ones
    // are let go.
    TcpSocket::set_resolver(nullptr);
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->cv.notify_all();
}

// A later call for the same name replaces the address; one that doesn't parse fails the test and
// leaves the earlier answer in place.
void FakeResolver::answer(const std::string& name, const std::string& address) {
    const auto parsed = raw::parse_ipv4(address);
    if (!parsed) {
        ADD_FAILURE() << "fake resolver: not a dotted IPv4 address: " << address;
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->answers[name] = *parsed;
}

void FakeResolver::hang(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->hung.insert(name);
}

int FakeResolver::lookups(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    // Uses find() rather than operator[], which would add an entry and can't be called on a const
    // map.
    auto it = state_->lookups.find(name);
    return it == state_->lookups.end() ? 0 : it->second;
}

} // namespace keyvane::test
