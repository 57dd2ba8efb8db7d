// The system-specific layer (utils/platform and the sockets) through its common interface only, so that the same
// tests run on Linux and, under Wine, on Windows: loopback connections and their wake-ups, cancellation, the
// failures a connect reports, replacing a file, and the lock of a configuration directory.
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/platform/files.h"
#include "utils/platform/instance_lock.h"
#include "utils/tcp_socket.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using keyvane::CancelToken;
using keyvane::ConnectFailure;
using keyvane::NameLookup;
using keyvane::TcpListener;
using keyvane::TcpSocket;
using keyvane::platform::InstanceLock;
using keyvane::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A connected pair on 127.0.0.1.
struct Pair {
    TcpListener listener;
    TcpSocket client;
    TcpSocket server;
};

void connect_pair(Pair& p) {
    std::string error;
    ASSERT_TRUE(p.listener.listen("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(p.client.connect("127.0.0.1", p.listener.port(), 10s, error)) << error;
    auto accepted = p.listener.accept(10s, error);
    ASSERT_TRUE(accepted.has_value()) << error;
    p.server = std::move(*accepted);
}

std::string received_text(TcpSocket& socket, std::size_t count) {
    std::string text;
    char buffer[256];
    while (text.size() < count) {
        std::size_t n = 0;
        std::string error;
        if (socket.receive(buffer, sizeof buffer, n, error) != TcpSocket::ReceiveStatus::Data)
            break;
        text.append(buffer, n);
    }
    return text;
}

} // namespace

TEST(Platform, LoopbackConnectionCarriesDataBothWaysAndReportsTheEnd) {
    Pair p;
    connect_pair(p);
    std::string error;
    ASSERT_TRUE(p.client.set_timeouts(10s, 10s, error)) << error;
    ASSERT_TRUE(p.server.set_timeouts(10s, 10s, error)) << error;
    ASSERT_TRUE(p.client.send_all("{\"Message\": \"Hello\"}", error)) << error;
    EXPECT_EQ(received_text(p.server, 20), "{\"Message\": \"Hello\"}");
    // More than a socket buffer at once, while the peer reads: send_all writes it all.
    const std::string big(4 << 20, 'x');
    std::thread reader([&] { EXPECT_EQ(received_text(p.client, big.size()).size(), big.size()); });
    EXPECT_TRUE(p.server.send_all(big, error)) << error;
    reader.join();
    p.server.close();
    char buffer[16];
    std::size_t n = 0;
    EXPECT_EQ(p.client.receive(buffer, sizeof buffer, n, error), TcpSocket::ReceiveStatus::Closed);
}

TEST(Platform, ReceiveTimesOutAndShutdownWakesABlockedReceive) {
    Pair p;
    connect_pair(p);
    std::string error;
    ASSERT_TRUE(p.client.set_timeouts(200ms, 1s, error)) << error;
    char buffer[16];
    std::size_t n = 0;
    EXPECT_EQ(p.client.receive(buffer, sizeof buffer, n, error), TcpSocket::ReceiveStatus::TimedOut);

    // A receive that would wait a minute ends as soon as another thread shuts the socket down.
    ASSERT_TRUE(p.client.set_timeouts(60s, 1s, error)) << error;
    std::atomic<bool> returned{false};
    TcpSocket::ReceiveStatus status = TcpSocket::ReceiveStatus::Data;
    std::thread blocked([&] {
        std::string e;
        status = p.client.receive(buffer, sizeof buffer, n, e);
        returned = true;
    });
    std::this_thread::sleep_for(100ms); // let it block (it returns at once if not yet: the outcome is the same)
    std::string shutdown_error;
    EXPECT_TRUE(p.client.shutdown(shutdown_error)) << shutdown_error;
    EXPECT_TRUE(keyvane::test::wait_until([&] { return returned.load(); }, 30s));
    blocked.join();
    EXPECT_EQ(status, TcpSocket::ReceiveStatus::Closed);
}

TEST(Platform, ConnectFailuresAreTold) {
    std::string error;
    int closed_port = 0;
    {
        TcpListener listener;
        ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        closed_port = listener.port();
    }
    TcpSocket socket;
    EXPECT_FALSE(socket.connect("127.0.0.1", closed_port, 10s, error));
    EXPECT_EQ(socket.last_failure(), ConnectFailure::Refused) << error;
    EXPECT_FALSE(error.empty());

    CancelToken raised;
    raised.cancel();
    EXPECT_FALSE(socket.connect("127.0.0.1", closed_port, 10s, raised, error));
    EXPECT_EQ(socket.last_failure(), ConnectFailure::Cancelled);

    // A name lookup that never answers is cut short by the cancellation, long before the time-out.
    // The lookup thread outlives the attempt: it holds its own share of the flag that lets it return.
    auto release = std::make_shared<std::atomic<bool>>(false);
    TcpSocket::set_resolver([release](const std::string&) {
        while (!*release)
            std::this_thread::sleep_for(10ms);
        return NameLookup{};
    });
    CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connect("switch.invalid", 12059, 120s, cancel, error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(socket.last_failure(), ConnectFailure::Cancelled);
    canceller.join();
    *release = true;
    TcpSocket::set_resolver({});
}

TEST(Platform, ReplaceFileLeavesTheNewContentWholeAndNothingBeside) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    keyvane::platform::replace_file(file, "first");
    keyvane::platform::replace_file(file, "{\n  \"second\": true\n}");
    EXPECT_EQ(keyvane::platform::read_regular_file(file, 1024), "{\n  \"second\": true\n}");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
    EXPECT_THROW(keyvane::platform::read_regular_file(file, 4), std::runtime_error);
    EXPECT_THROW(keyvane::platform::read_regular_file(dir.path(), 1024), std::runtime_error);
    // Keeping a copy never writes over an older one.
    keyvane::platform::copy_exclusive(file, dir / "kept");
    EXPECT_THROW(keyvane::platform::copy_exclusive(file, dir / "kept"), std::runtime_error);
    EXPECT_THROW(keyvane::platform::move_exclusive(file, dir / "kept"), std::runtime_error);
    EXPECT_EQ(keyvane::platform::read_regular_file(dir / "kept", 1024), "{\n  \"second\": true\n}");
}

TEST(Platform, OneLockPerConfigurationDirectoryAndAFailureIsNamed) {
    TempDir dir;
    // Left by an earlier copy whose process number was longer: the holder named is this process, not a mix.
    std::ofstream(dir / "keyvane.lock", std::ios::binary) << "98765432109876\n";
    InstanceLock first(dir.path());
    ASSERT_EQ(first.acquire(), InstanceLock::Result::Acquired) << first.error();
    InstanceLock second(dir.path());
    EXPECT_EQ(second.acquire(), InstanceLock::Result::HeldElsewhere);
    EXPECT_EQ(second.holder(), std::to_string(QCoreApplication::applicationPid()));

    // A directory where the lock file should be: the lock cannot be made, and the reason is given.
    fs::create_directories(dir / "other" / "keyvane.lock");
    InstanceLock broken(dir / "other");
    EXPECT_EQ(broken.acquire(), InstanceLock::Result::Failed);
    EXPECT_FALSE(broken.error().empty());
}
