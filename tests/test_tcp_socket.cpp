#include "utils/tcp_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

using keyvane::TcpListener;
using keyvane::TcpSocket;
using namespace std::chrono_literals;
using Status = TcpSocket::ReceiveStatus;

namespace {

struct Pair {
    TcpListener listener;
    TcpSocket client;
    TcpSocket server;

    explicit Pair(const std::string& host = "127.0.0.1") {
        std::string error;
        EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        EXPECT_NE(listener.port(), 0);
        EXPECT_TRUE(client.connect(host, listener.port(), 5s, error)) << error;
        auto accepted = listener.accept(5s, error);
        EXPECT_TRUE(accepted) << error;
        if (accepted)
            server = std::move(*accepted);
    }
};

int get_int(int fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0);
    return value;
}

// A port on which nothing listens.
int closed_port() {
    TcpListener l;
    std::string error;
    EXPECT_TRUE(l.listen("127.0.0.1", 0, error));
    return l.port();
}

} // namespace

TEST(TcpSocket, ConnectsByNameAndCarriesBytesBothWays) {
    Pair p("localhost");
    std::string error;
    ASSERT_TRUE(p.client.send_all("ping", error)) << error;
    char buf[16];
    std::size_t got = 0;
    ASSERT_EQ(p.server.receive(buf, sizeof buf, got, error), Status::Data);
    EXPECT_EQ(std::string(buf, got), "ping");
    ASSERT_TRUE(p.server.send_all("pong", error));
    ASSERT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::Data);
    EXPECT_EQ(std::string(buf, got), "pong");
    p.server.close();
    EXPECT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::Closed);
}

TEST(TcpSocket, ConnectFailuresSayWhy) {
    TcpSocket s;
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.connect("127.0.0.1", closed_port(), 5s, error));
    EXPECT_EQ(error, "Connection refused");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.connect("127.0.0.1", 0, 5s, error));
    EXPECT_EQ(error, "invalid port 0");
}

TEST(TcpSocket, ConnectGivesUpAfterItsTimeout) {
    // A listener whose queue is full and that never accepts lets further handshakes go unanswered.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    std::vector<TcpSocket> fillers;
    std::string error;
    bool timed_out = false;
    for (int i = 0; i < 8 && !timed_out; ++i) {
        TcpSocket s;
        const auto t0 = std::chrono::steady_clock::now();
        if (s.connect("127.0.0.1", port, 300ms, error)) {
            fillers.push_back(std::move(s));
            continue;
        }
        EXPECT_EQ(error, "timed out");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    ::close(fd);
}

TEST(TcpSocket, ReceiveTimesOutAndShutdownWakesABlockedReader) {
    Pair p;
    std::string error;
    ASSERT_TRUE(p.client.set_timeouts(200ms, 200ms, error)) << error;
    char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::TimedOut);

    ASSERT_TRUE(p.client.set_timeouts(60s, 60s, error)) << error;
    auto reader = std::async(std::launch::async, [&] {
        std::string e;
        std::size_t n = 0;
        char b[16];
        return p.client.receive(b, sizeof b, n, e);
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout); // blocked, as it should be
    ASSERT_TRUE(p.client.shutdown(error)) << error;
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), Status::Closed);
}

TEST(TcpSocket, KeepAliveSettingsReachTheSocket) {
    Pair p;
    std::string error;
    ASSERT_TRUE(p.client.enable_keepalive(10s, 5s, 3, error)) << error;
    const int fd = p.client.fd();
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
}

TEST(TcpSocket, SmallWritesAreSentWithoutWaitingForAcknowledgements) {
    // Without it, a command written shortly after another one to a silent peer waits for its delayed ACK.
    Pair p;
    EXPECT_EQ(get_int(p.client.fd(), IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(TcpSocket, WritingToAResetPeerFailsWithoutKillingTheProcess) {
    Pair p;
    p.server.abort();
    std::string error;
    char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::Error);
    EXPECT_EQ(error, "Connection reset by peer");
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i)
        failed = !p.client.send_all("data", error);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(error.empty());
}

TEST(TcpListener, AcceptWaitsAtMostItsTimeout) {
    TcpListener l;
    std::string error;
    ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(l.accept(100ms, error));
    EXPECT_TRUE(error.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    EXPECT_FALSE(l.listen("not an address", 0, error));
    EXPECT_FALSE(error.empty());
}
