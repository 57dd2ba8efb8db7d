/*
 * Runs the TCP client socket and the listener against each other over loopback: connecting, name
 * lookup, cancelling, time-outs, keep-alive and resets. Listeners are opened on port 0, so the
 * kernel picks a free port and the tests need no fixed one. Tests that carry data start from a
 * connected pair of sockets, while the lookup tests put a fake resolver in place that answers or
 * hangs for chosen names. Cancelling is tested by running an attempt on a second thread and
 * raising its token from the first. Where a time-out must really be waited out, the lower bound
 * sits slightly below it, such as 290ms for 300ms.
 */
#include "support/telqua_test_server.h"
#include "utils/tcp_socket.h"
#include "utils/tcp_socket_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

using keyvane::CancelToken;
using keyvane::ConnectFailure;
using keyvane::TcpListener;
using keyvane::TcpSocket;
using keyvane::test::FakeResolver;
using keyvane::test::NeverAcceptingServer;
using namespace std::chrono_literals;
using Status = TcpSocket::ReceiveStatus;

namespace {

// Both ends of one established connection, with the listener declared first so that it is
// destroyed last. If accept yields nothing, the failure is recorded and server stays as it was
// default-constructed.
struct Pair {
    TcpListener listener;
    TcpSocket client;
    TcpSocket server;

    // Connect can come before accept on a single thread because the kernel finishes the handshake
    // in the listener's queue. The checks are EXPECT, since the ASSERT forms contain a return that
    // a constructor does not allow.
    explicit Pair(const std::string& host = "127.0.0.1") {
        std::string error;
        EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        // Listening on 0 must report the port the kernel chose, because the client connects to
        // this number.
        EXPECT_NE(listener.port(), 0);
        EXPECT_TRUE(client.connect(host, listener.port(), 5s, error)) << error;
        auto accepted = listener.accept(5s, error);
        EXPECT_TRUE(accepted) << error;
        if (accepted)
            server = std::move(*accepted);
    }
};

// The value starts at -1, which none of the callers expects, so a failed getsockopt cannot pass
// for a correct setting.
int get_int(int fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0);
    return value;
}

// Starts an attempt that nothing answers on another thread, cancels it, and expects it to end at once.
void expect_cancel_ends_the_attempt(const std::string& host, int port) {
    CancelToken cancel;
    // Starts the 100ms wait below from the moment the thread runs, so a slow thread start is not
    // mistaken for a waiting attempt.
    std::promise<void> started;
    auto attempt = std::async(std::launch::async, [&] {
        TcpSocket s;
        std::string error;
        started.set_value();
        // 30s is far beyond the 2s allowed below, so an end within that limit comes from the token
        // and not from the time-out.
        const bool ok = s.connect(host, port, 30s, cancel, error);
        return std::make_tuple(ok, s.last_failure(), error);
    });
    started.get_future().wait();
    EXPECT_EQ(attempt.wait_for(100ms), std::future_status::timeout) << host; // waiting, as it should
    const auto t0 = std::chrono::steady_clock::now();
    cancel.cancel();
    // If this fails the function returns, and the destructor of the async future still waits for
    // the thread. The future is declared after the token and the promise, so it goes first and the
    // captured references stay valid.
    ASSERT_EQ(attempt.wait_for(2s), std::future_status::ready) << host;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms) << host;
    const auto [ok, failure, error] = attempt.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(failure, ConnectFailure::Cancelled) << host;
    EXPECT_EQ(error, "cancelled");
}

// Whether every interface that is up is a loopback one.
bool only_loopback() {
    // A failed listing counts as "not only loopback", which makes the calling test skip rather
    // than risk asking a real name server.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool only = true;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK))
            only = false;
    ::freeifaddrs(list);
    return only;
}

// A port on which nothing listens.
int closed_port() {
    // The listener goes out of scope on return and closes the port, after its number has been
    // read.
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
    // An orderly close by the peer reads as Closed, unlike the reset further down, which reads as
    // Error.
    EXPECT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::Closed);
}

TEST(TcpSocket, ConnectFailuresSayWhy) {
    struct Case {
        std::string host;
        int port;
        ConnectFailure kind;
        std::string error;
    };
    // Each row has one thing wrong: a port without a listener, a port number of 0, or an empty
    // host. The other argument is usable, so the reported kind can be traced to that one cause.
    const std::vector<Case> cases = {
        {"127.0.0.1", closed_port(), ConnectFailure::Refused, "Connection refused"},
        {"127.0.0.1", 0, ConnectFailure::Other, "invalid port 0"},
        {"", 12059, ConnectFailure::HostNotFound, "no host name"},
    };
    for (const auto& c : cases) {
        TcpSocket s;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.connect(c.host, c.port, 5s, error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.last_failure(), c.kind) << c.error;
        // 2s is well under the 5s time-out, which shows that the failure was reported when it was
        // known and not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.error;
        EXPECT_FALSE(s.is_open());
    }
}

TEST(TcpSocket, AnUnansweredConnectEndsAtItsTimeoutOrWhenCancelled) {
    NeverAcceptingServer silent;
    {
        TcpSocket s;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.connect("127.0.0.1", silent.port(), 300ms, error));
        EXPECT_EQ(error, "timed out");
        EXPECT_EQ(s.last_failure(), ConnectFailure::NoAnswer);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    // Cancelled from another thread while it waits for the handshake.
    expect_cancel_ends_the_attempt("127.0.0.1", silent.port());

    // A token raised before the attempt ends it before it starts.
    CancelToken raised;
    raised.cancel();
    raised.cancel(); // any number of times
    TcpSocket s;
    std::string error;
    // The server does not answer, so an attempt that overlooked the raised token would end after
    // 5s with NoAnswer instead of Cancelled.
    EXPECT_FALSE(s.connect("127.0.0.1", silent.port(), 5s, raised, error));
    EXPECT_EQ(s.last_failure(), ConnectFailure::Cancelled);
    EXPECT_EQ(error, "cancelled");
}

TEST(TcpSocket, NamesAreLookedUpWithinTheTimeoutAndTheLookupCanBeCancelled) {
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    FakeResolver resolver;
    resolver.answer("zorva.test", "127.0.0.1");
    resolver.hang("blackhole.test");
    {
        TcpSocket s;
        EXPECT_TRUE(s.connect("zorva.test", listener.port(), 5s, error)) << error;
        EXPECT_EQ(s.last_failure(), ConnectFailure::None);
        EXPECT_EQ(resolver.lookups("zorva.test"), 1);
    }
    {
        TcpSocket s;
        // This name was given neither an answer nor a hang, and the fake resolver reports such a
        // name as unknown.
        EXPECT_FALSE(s.connect("nonexistent.test", listener.port(), 5s, error));
        EXPECT_EQ(s.last_failure(), ConnectFailure::HostNotFound);
        EXPECT_EQ(error, "Name or service not known");
    }
    {
        // A lookup that never returns costs the time-out, no more.
        TcpSocket s;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.connect("blackhole.test", listener.port(), 300ms, error));
        // A lookup that runs out of time counts as HostNotFound, not NoAnswer; the error text is
        // what tells it from a name that does not exist.
        EXPECT_EQ(s.last_failure(), ConnectFailure::HostNotFound);
        EXPECT_EQ(error, "name lookup timed out");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    expect_cancel_ends_the_attempt("blackhole.test", listener.port());
    // One lookup came from the attempt that timed out and one from the cancelled attempt, so both
    // reached the resolver.
    EXPECT_EQ(resolver.lookups("blackhole.test"), 2);
    // Dotted addresses are not looked up.
    TcpSocket s;
    EXPECT_TRUE(s.connect("127.0.0.1", listener.port(), 5s, error)) << error;
    EXPECT_EQ(resolver.lookups("127.0.0.1"), 0);
}

TEST(TcpSocket, NamesThatNeverAnswerHoldABoundedNumberOfThreads) {
    using keyvane::lookup_pool::MAX_LOOKUP_THREADS;
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    {
        FakeResolver resolver;
        resolver.hang("blackhole.test");
        resolver.answer("zorva.test", "127.0.0.1");
        // Twice as many attempts as the pool has threads, one after the other, each given up at its time-out.
        for (std::size_t i = 0; i < 2 * MAX_LOOKUP_THREADS; ++i) {
            TcpSocket s;
            EXPECT_FALSE(s.connect("blackhole.test", listener.port(), 50ms, error));
            EXPECT_EQ(error, "name lookup timed out");
            // Checked after each attempt, so growth beyond the limit shows at once and not just at
            // the end.
            EXPECT_LE(keyvane::lookup_pool::thread_count(), MAX_LOOKUP_THREADS);
        }
        // The first MAX_LOOKUP_THREADS attempts each leave a thread stuck in the resolver. The
        // second half finds none free and times out in the queue, so the resolver is asked half as
        // often as connect was called.
        EXPECT_EQ(resolver.lookups("blackhole.test"), static_cast<int>(MAX_LOOKUP_THREADS));
        // With every thread caught, a lookup waits for one until its time-out; given up, it is never asked.
        TcpSocket s;
        EXPECT_FALSE(s.connect("zorva.test", listener.port(), 100ms, error));
        EXPECT_EQ(error, "name lookup timed out");
        EXPECT_EQ(resolver.lookups("zorva.test"), 0);
    } // the hung lookups return
    FakeResolver resolver;
    resolver.answer("zorva.test", "127.0.0.1");
    TcpSocket s;
    EXPECT_TRUE(s.connect("zorva.test", listener.port(), 5s, error)) << error;
    // Exactly one: the request for this name that was given up above must not be carried out late,
    // now that threads are free again.
    EXPECT_EQ(resolver.lookups("zorva.test"), 1);
    EXPECT_LE(keyvane::lookup_pool::thread_count(), MAX_LOOKUP_THREADS);
}

TEST(TcpSocket, ANameThatDoesNotExistIsNotFound) {
    // Asks the system's resolver, which may ask a name server: only where nothing but loopback can be reached.
    if (!only_loopback())
        GTEST_SKIP() << "a network other than loopback is reachable";
    TcpSocket s;
    std::string error;
    // The top-level domain .invalid is reserved and does not resolve. The message is merely
    // required to be non-empty, since its wording comes from the system's resolver.
    EXPECT_FALSE(s.connect("nonexistent.invalid", 12059, 5s, error));
    EXPECT_EQ(s.last_failure(), ConnectFailure::HostNotFound) << error;
    EXPECT_FALSE(error.empty());
}

TEST(TcpSocket, ReceiveTimesOutAndShutdownWakesABlockedReader) {
    Pair p;
    std::string error;
    ASSERT_TRUE(p.client.set_timeouts(200ms, 200ms, error)) << error;
    char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::TimedOut);

    // Raised to 60s so that the reader cannot end through its own time-out within the 5s allowed
    // after the shutdown.
    ASSERT_TRUE(p.client.set_timeouts(60s, 60s, error)) << error;
    // The reader has its own buffer, count and error string, because the main thread uses the
    // outer ones at the same time.
    auto reader = std::async(std::launch::async, [&] {
        std::string e;
        std::size_t n = 0;
        char b[16];
        return p.client.receive(b, sizeof b, n, e);
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout); // blocked, as it should be
    // Shutdown leaves the descriptor open while the other thread is still blocked on it; closing
    // it there could let the number be reused under the reader.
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
    // Worked out from the three settings: 10s idle plus 3 probes of 5s gives 25s. This option is
    // in milliseconds, the ones above in seconds.
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
}

TEST(TcpSocket, SmallWritesAreSentWithoutWaitingForAcknowledgements) {
    // Without it, a command written shortly after another one to a silent peer waits for its delayed ACK.
    Pair p;
    // TCP_NODELAY switches off Nagle's algorithm, which holds back a small segment while earlier
    // data is unacknowledged.
    EXPECT_EQ(get_int(p.client.fd(), IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(TcpSocket, WritingToAResetPeerFailsWithoutKillingTheProcess) {
    Pair p;
    p.server.abort();
    std::string error;
    char buf[16];
    std::size_t got = 0;
    // This read takes up the pending reset, so the writes below meet a connection that is already
    // dead.
    EXPECT_EQ(p.client.receive(buf, sizeof buf, got, error), Status::Error);
    EXPECT_EQ(error, "Connection reset by peer");
    bool failed = false;
    // Up to ten tries, as a write may still be accepted before the failure shows. Writing to a
    // broken connection raises SIGPIPE by default, which would end the whole test program here.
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
    // Running out of time gives no socket and no error text, which lets a caller tell it from a
    // real failure such as the one below.
    EXPECT_FALSE(l.accept(100ms, error));
    EXPECT_TRUE(error.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    EXPECT_FALSE(l.listen("not an address", 0, error));
    EXPECT_FALSE(error.empty());
}
