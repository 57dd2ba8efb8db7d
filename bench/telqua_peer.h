// A loopback TELQUA server for the end-to-end benchmarks: listens on 127.0.0.1 and a free port, takes one client
// at a time, answers its Hello with a scripted greeting (Server, Configuration, State), and time-stamps every
// message it receives at the moment its last byte was read. One thread of its own accepts and reads; sending and
// waiting may be done from any thread. Waits sleep on a condition variable, with a deadline.
#pragma once

#include "utils/message_framer.h"
#include "utils/message_writer.h"
#include "utils/tcp_socket.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keyvane::bench {

class TelquaPeer {
public:
    using json = nlohmann::ordered_json;
    using clock = std::chrono::steady_clock;

    struct Received {
        clock::time_point at; // when the read that completed the message returned
        json message;
    };

    explicit TelquaPeer(std::vector<json> greeting) : greeting_(std::move(greeting)) {
        std::string error;
        if (!listener_.listen("127.0.0.1", 0, error)) {
            std::fprintf(stderr, "loopback server: %s\n", error.c_str());
            std::abort();
        }
        thread_ = std::thread([this] { _run(); });
    }

    ~TelquaPeer() {
        stop_ = true;
        listener_.shutdown();
        {
            std::lock_guard lock(mutex_);
            std::string ignored;
            if (socket_)
                socket_->shutdown(ignored);
        }
        thread_.join();
    }

    TelquaPeer(const TelquaPeer&) = delete;
    TelquaPeer& operator=(const TelquaPeer&) = delete;

    int port() const { return listener_.port(); }

    // Waits until the greeting has been sent to a client.
    bool wait_for_greeting(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return greeted_; });
    }

    // Writes `text` to the current client in one write; the time just before the write.
    std::optional<clock::time_point> send(std::string_view text) {
        std::lock_guard lock(send_mutex_);
        std::string error;
        const auto at = clock::now();
        TcpSocket* socket = nullptr;
        {
            std::lock_guard guard(mutex_);
            socket = socket_ ? &*socket_ : nullptr;
        }
        if (!socket || !socket->send_all(text, error))
            return std::nullopt;
        return at;
    }

    std::size_t received_count() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

    // The message with this index (0 = first received), waiting for it until the deadline.
    std::optional<Received> wait_for_message(std::size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return received_.size() > index; }))
            return std::nullopt;
        return received_[index];
    }

private:
    void _run() {
        while (!stop_) {
            std::string error;
            auto accepted = listener_.accept(std::chrono::seconds(1), error);
            if (!accepted)
                continue;
            {
                // No send is under way while the client changes.
                std::lock_guard sending(send_mutex_);
                std::lock_guard lock(mutex_);
                socket_.emplace(std::move(*accepted));
                // As a switch server would answer: each message at once.
                const int on = 1;
                ::setsockopt(socket_->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                greeted_ = false;
            }
            _read_connection();
        }
    }

    void _read_connection() {
        MessageFramer framer;
        std::vector<char> buffer(4096);
        while (!stop_) {
            std::size_t n = 0;
            std::string error;
            const auto status = socket_->receive(buffer.data(), buffer.size(), n, error);
            if (status != TcpSocket::ReceiveStatus::Data)
                break;
            const auto at = clock::now();
            for (auto& message : framer.feed(std::string_view(buffer.data(), n))) {
                const bool hello = message.value("Message", "") == "Hello";
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back({at, std::move(message)});
                }
                cv_.notify_all();
                if (hello) {
                    std::string text;
                    for (const auto& m : greeting_)
                        text += write_message(m);
                    send(text);
                    {
                        std::lock_guard lock(mutex_);
                        greeted_ = true;
                    }
                    cv_.notify_all();
                }
            }
        }
        std::lock_guard lock(mutex_);
        std::string ignored;
        socket_->shutdown(ignored);
    }

    const std::vector<json> greeting_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::mutex send_mutex_;
    std::condition_variable cv_;
    std::optional<TcpSocket> socket_; // the current client; replaced only by the peer's thread
    std::vector<Received> received_;
    bool greeted_ = false;
    std::thread thread_;
};

} // namespace keyvane::bench
