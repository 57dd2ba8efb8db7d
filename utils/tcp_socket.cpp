/*
 * Wraps blocking IPv4 stream sockets, with waits bounded by poll() or by socket timeouts. A
 * TcpSocket gets its descriptor from connect() or from TcpListener::accept(), owns it alone, and
 * gives it up on close, move or destruction; -1 marks an object without one. Failures come back as
 * a return value plus a text in `error`. shutdown() ends the traffic but keeps the descriptor,
 * which close() releases later.
 */
#include "utils/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace keyvane {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Converts a deadline to poll()'s milliseconds: max() becomes -1, which waits without limit, and a
// passed deadline becomes 0, which only checks. The cap keeps the cast within int.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// poll() that survives signals; returns its result, or -1 with errno set.
int poll_one(int fd, short events, std::chrono::steady_clock::time_point deadline, short& revents) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The timeout is worked out anew on each pass, so repeated signals cannot stretch the wait
        // past the deadline.
        int r = ::poll(&p, 1, poll_timeout(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        revents = p.revents;
        return r;
    }
}

bool set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Splits into seconds and microseconds: 2500 ms gives 2 s and 500000 us. Zero means no timeout to
// the socket options that take this.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// Connects one resolved address before the deadline; returns the descriptor or -1 with `error` set.
int connect_one(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline,
                std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text(errno);
        return -1;
    }
    // The message is built from errno before this runs, so close() cannot overwrite the cause.
    auto fail = [&](const std::string& why) {
        error = why;
        ::close(fd);
        return -1;
    };
    // Non-blocking only for the connect, so that poll() can hold it to the deadline rather than
    // the system's own, much longer limit.
    if (!set_blocking(fd, false))
        return fail(errno_text(errno));
    if (::connect(fd, addr, len) != 0) {
        // In both cases the connection attempt goes on in the background, so it is waited for and
        // not started again.
        if (errno != EINPROGRESS && errno != EINTR)
            return fail(errno_text(errno));
        short revents = 0;
        int r = poll_one(fd, POLLOUT, deadline, revents);
        if (r < 0)
            return fail(errno_text(errno));
        if (r == 0)
            return fail("timed out");
        // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded.
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
            return fail(errno_text(errno));
        if (so_error != 0)
            return fail(errno_text(so_error));
    }
    // receive() relies on a blocking descriptor: on a non-blocking one it would report TimedOut at
    // once whenever no data is waiting.
    if (!set_blocking(fd, true))
        return fail(errno_text(errno));
    return fd;
}

} // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_), send_timeout_(other.send_timeout_) {
    // Leaves the source without a descriptor, so that its destructor does not close the one just
    // taken over.
    other.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        send_timeout_ = other.send_timeout_;
        other.fd_ = -1;
    }
    return *this;
}

bool TcpSocket::connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
    close();
    if (port < 1 || port > 65535) {
        error = "invalid port " + std::to_string(port);
        return false;
    }
    // One deadline for all addresses, taken before the lookup: with a 5 s timeout and a 2 s
    // lookup, the connects share the remaining 3 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc));
        return false;
    }
    // Stands only if the loop tries no address; a failed attempt replaces it, so the caller sees
    // the last failure.
    error = "no IPv4 address for " + host;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET)
            continue;
        int fd = connect_one(a->ai_addr, a->ai_addrlen, deadline, error);
        if (fd >= 0) {
            // Every message goes out in one write and the peer may not answer it at once: send it now rather
            // than wait for the acknowledgement of the previous one (up to the peer's delayed-ACK time).
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = fd;
            error.clear();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    ::freeaddrinfo(found);
    return fd_ >= 0;
}

bool TcpSocket::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send, std::string& error) {
    timeval r = to_timeval(receive), s = to_timeval(send);
    // Kept here as well because send_all() sends without blocking and so has to apply the limit
    // itself.
    send_timeout_ = send;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) {
        error = errno_text(errno);
        return false;
    }
    return true;
}

// A silent peer is given up after idle + interval * probes: 30 s, 10 s and 3 probes make 60 s, or
// 60000 ms for the user timeout.
bool TcpSocket::enable_keepalive(std::chrono::seconds idle, std::chrono::seconds interval, int probes,
                                 std::string& error) {
    int on = 1;
    int idle_s = static_cast<int>(idle.count());
    int interval_s = static_cast<int>(interval.count());
    // Data left unacknowledged this long means the peer is gone, as the keep-alive probes would conclude.
    unsigned int user_timeout_ms = static_cast<unsigned int>((idle_s + interval_s * probes) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) != 0) {
        error = errno_text(errno);
        return false;
    }
    return true;
}

// `capacity` must be above zero, since a zero-length recv() returns 0 and would be taken for
// Closed. `error` is written only for the Error status.
TcpSocket::ReceiveStatus TcpSocket::receive(char* buffer, std::size_t capacity, std::size_t& received,
                                            std::string& error) {
    received = 0;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, capacity, 0);
        if (n > 0) {
            received = static_cast<std::size_t>(n);
            return ReceiveStatus::Data;
        }
        if (n == 0)
            return ReceiveStatus::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReceiveStatus::TimedOut;
        error = errno_text(errno);
        return ReceiveStatus::Error;
    }
}

// Returns true once the kernel has accepted all bytes, not when the peer has read them. After
// false, part of the data may already be sent, so the stream cannot simply be resumed with the
// same message. A send timeout of zero or less waits without limit.
bool TcpSocket::send_all(std::string_view data, std::string& error) {
    // One deadline for the whole write: a peer that takes a little now and then cannot stretch it.
    const bool limited = send_timeout_.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // MSG_DONTWAIT leaves the waiting to poll_one() below, which knows the deadline;
        // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a process-ending
        // SIGPIPE.
        ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno_text(errno);
                return false;
            }
            short revents = 0;
            int r = poll_one(fd_, POLLOUT, limited ? deadline : std::chrono::steady_clock::time_point::max(), revents);
            if (r < 0) {
                error = errno_text(errno);
                return false;
            }
            if (r == 0) {
                error = "timed out";
                return false;
            }
            // Poll also wakes for a broken connection; the repeated send() then reports its error.
            continue;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Leaves fd_ open, so a receive() blocked in another thread wakes up while the descriptor number
// cannot yet be reused for something else.
bool TcpSocket::shutdown(std::string& error) {
    if (fd_ < 0) {
        error = errno_text(EBADF);
        return false;
    }
    if (::shutdown(fd_, SHUT_RDWR) != 0) {
        error = errno_text(errno);
        return false;
    }
    return true;
}

void TcpSocket::abort() {
    if (fd_ < 0)
        return;
    // Linger on with zero seconds makes close() drop unsent data and reset the connection instead
    // of ending it in the normal way.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void TcpSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TcpListener::~TcpListener() { close(); }

// `address` must be a dotted IPv4 address, as names are not looked up. Port 0 lets the system
// choose one.
bool TcpListener::listen(const std::string& address, int port, std::string& error) {
    close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "invalid address " + address + ":" + std::to_string(port);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text(errno);
        return false;
    }
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = errno_text(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // getsockname() has overwritten `addr` with the bound address, so this is the real port even
    // when 0 was asked for.
    port_ = ntohs(addr.sin_port);
    return true;
}

// An empty result with an empty `error` means that no connection came in time; with a text it is a
// failure. Clearing `error` first keeps the two apart.
std::optional<TcpSocket> TcpListener::accept(std::chrono::milliseconds timeout, std::string& error) {
    error.clear();
    if (fd_ < 0) {
        error = errno_text(EBADF);
        return std::nullopt;
    }
    short revents = 0;
    int r = poll_one(fd_, POLLIN, std::chrono::steady_clock::now() + timeout, revents);
    if (r < 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    if (r == 0)
        return std::nullopt;
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return TcpSocket(fd);
        if (errno == EINTR)
            continue;
        error = errno_text(errno);
        return std::nullopt;
    }
}

// Wakes an accept() waiting in another thread, which then returns with an error; fd_ stays valid
// until close().
void TcpListener::shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void TcpListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace keyvane
