#include "support/telqua_test_server.h"

#include "utils/message_framer.h"
#include "utils/message_writer.h"
#include "utils/tcp_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace keyvane::test {

namespace {

struct Connection {
    TcpSocket socket;
    std::string bytes;
    MessageFramer framer;
    std::vector<nlohmann::ordered_json> messages;
    std::vector<std::chrono::steady_clock::time_point> message_times; // when each message's last byte was read
    std::mutex send_mutex;                                            // one write at a time
    bool greeted = false;
    bool reading = true;
    bool closed = false;
};

} // namespace

struct TelquaTestServer::Impl {
    TcpListener listener;
    int wake_read = -1;
    int wake_write = -1;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool stopping = false;
    int accepted = 0;
    std::shared_ptr<Connection> current; // shared with a sending test thread; closed when both let go
    std::optional<std::vector<nlohmann::ordered_json>> greeting; // answer_hello_with
    long long requested = 0; // changes asked of the thread, and those it has taken in
    long long seen = 0;

    void wake() {
        char c = 1;
        [[maybe_unused]] auto n = ::write(wake_write, &c, 1);
    }

    // Asks the thread to look at its state again and waits until it has.
    void sync() {
        std::unique_lock lock(mutex);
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
                seen = requested;
                conn = current;
                read_conn = conn && conn->reading && !conn->closed;
            }
            cv.notify_all();
            pollfd fds[3] = {{wake_read, POLLIN, 0}, {listener.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
            if (read_conn)
                fds[2].fd = conn->socket.fd();
            if (::poll(fds, 3, -1) < 0)
                continue;
            if (fds[0].revents) {
                char drain[64];
                [[maybe_unused]] auto n = ::read(wake_read, drain, sizeof drain);
            }
            if (fds[1].revents & POLLIN) {
                std::string error;
                if (auto socket = listener.accept(std::chrono::milliseconds(0), error)) {
                    auto fresh = std::make_shared<Connection>();
                    fresh->socket = std::move(*socket);
                    std::lock_guard lock(mutex);
                    if (greeting) {
                        const int on = 1;
                        ::setsockopt(fresh->socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    }
                    current = fresh;
                    ++accepted;
                }
            }
            if (read_conn && fds[2].revents) {
                std::size_t got = 0;
                std::string error;
                auto status = conn->socket.receive(buffer, sizeof buffer, got, error);
                const auto at = std::chrono::steady_clock::now();
                std::vector<nlohmann::ordered_json> framed;
                if (status == TcpSocket::ReceiveStatus::Data)
                    framed = conn->framer.feed(std::string_view(buffer, got));
                std::string answer;
                {
                    std::lock_guard lock(mutex);
                    if (status == TcpSocket::ReceiveStatus::Data) {
                        conn->bytes.append(buffer, got);
                        for (auto& m : framed) {
                            if (greeting && !conn->greeted && m.value("Message", "") == "Hello")
                                for (const auto& g : *greeting)
                                    answer += write_message(g);
                            conn->messages.push_back(std::move(m));
                            conn->message_times.push_back(at);
                        }
                    } else if (status != TcpSocket::ReceiveStatus::TimedOut) {
                        conn->closed = true;
                    }
                }
                if (!answer.empty()) {
                    {
                        std::lock_guard sending(conn->send_mutex);
                        std::string ignored;
                        conn->socket.send_all(answer, ignored);
                    }
                    std::lock_guard lock(mutex);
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
    if (receive_buffer > 0 &&
        ::setsockopt(impl_->listener.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
        ADD_FAILURE() << "test server cannot set its receive buffer";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "test server cannot make its wake-up pipe";
        return;
    }
    impl_->wake_read = fds[0];
    impl_->wake_write = fds[1];
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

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
    if (impl_->wake_read >= 0)
        ::close(impl_->wake_read);
    if (impl_->wake_write >= 0)
        ::close(impl_->wake_write);
}

int TelquaTestServer::port() const { return impl_->listener.port(); }

int TelquaTestServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

bool TelquaTestServer::wait_for_client(int count, ms timeout) const {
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

std::optional<TelquaTestServer::Received> TelquaTestServer::wait_for_message(std::size_t index, ms timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->current && impl_->current->message_times.size() > index; }))
        return std::nullopt;
    return Received{impl_->current->message_times[index], impl_->current->messages[index]};
}

bool TelquaTestServer::send_chunks(const std::vector<std::string>& chunks, ms pause) {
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
    impl_->sync();
}

void TelquaTestServer::resume_reading() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->current)
            impl_->current->reading = true;
    }
    impl_->sync();
}

NeverAcceptingServer::NeverAcceptingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 leaves room for one connection that nobody accepts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "never-accepting server cannot listen";
        return;
    }
    port_ = ntohs(addr.sin_port);
    // For a listener the kernel reports its accept queue: the connections waiting in it, and the most it takes.
    // Once more wait than it takes, every further handshake is dropped.
    auto full = [this] {
        tcp_info info{};
        socklen_t info_len = sizeof info;
        return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    };
    for (int i = 0; i < 16; ++i) {
        TcpSocket filler;
        std::string error;
        if (!filler.connect("127.0.0.1", port_, std::chrono::seconds(2), error)) {
            // A filler that gets no answer is the proof that the queue is full, where the kernel's report of the
            // queue cannot be read (an emulator that does not pass TCP_INFO on).
            if (filler.last_failure() == ConnectFailure::NoAnswer)
                return;
            ADD_FAILURE() << "never-accepting server: unexpected failure " << error;
            break;
        }
        // Keep the descriptor: the connection stays in the queue as long as it is open.
        fillers_.push_back(::dup(filler.fd()));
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
    for (int fd : fillers_)
        ::close(fd);
    if (fd_ >= 0)
        ::close(fd_);
}

struct FakeResolver::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, std::uint32_t> answers;
    std::set<std::string> hung;
    std::map<std::string, int> lookups;

    NameLookup resolve(const std::string& name) {
        std::unique_lock lock(mutex);
        ++lookups[name];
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
    TcpSocket::set_resolver(nullptr);
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->cv.notify_all();
}

void FakeResolver::answer(const std::string& name, const std::string& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
        ADD_FAILURE() << "fake resolver: not a dotted IPv4 address: " << address;
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->answers[name] = ntohl(a.s_addr);
}

void FakeResolver::hang(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->hung.insert(name);
}

int FakeResolver::lookups(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->lookups.find(name);
    return it == state_->lookups.end() ? 0 : it->second;
}

} // namespace keyvane::test
