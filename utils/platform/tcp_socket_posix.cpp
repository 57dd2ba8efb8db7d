// TCP sockets on POSIX systems: non-blocking connect watched with poll(), eventfd for the cancellation, blocking
// receive and send with the socket's own time-outs.
#include "utils/tcp_socket.h"
#include "utils/tcp_socket_lookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace keyvane {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// time_point::max() stands for no deadline and becomes poll()'s -1, a wait without end. A passed
// deadline gives 0, a look without sleeping; the cast drops fractions, so 0.7 ms left gives 0 as
// well. The cap of 1000000 ms keeps the count within an int.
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
        int r = ::poll(&p, 1, poll_timeout(deadline));
        // The next round works the time-out out again from the deadline, so repeated signals do
        // not lengthen the wait.
        if (r < 0 && errno == EINTR)
            continue;
        revents = p.revents;
        return r;
    }
}

// On Failed, errno still holds poll()'s error, and the callers turn it into their error text.
enum class Wait { Ready, TimedOut, Cancelled, Failed };

// A negative result means that the token has no eventfd, because creating it failed.
int native_fd(const CancelToken& token) { return static_cast<int>(token.native()); }

// How long a wait sleeps at most when a flag it watches has no descriptor and has to be looked at now and then.
constexpr int FLAG_CHECK_MS = 10;

// Waits until `ready` is raised, or `fd` (when not -1) reports one of `events`, or `cancel` (when given) is
// raised, or the deadline passes. A raised `cancel` wins over everything else.
Wait wait_for(int fd, short events, const CancelToken* ready, const CancelToken* cancel,
              std::chrono::steady_clock::time_point deadline, short& revents) {
    revents = 0;
    for (;;) {
        // Looking at the flags before poll() returns at once for a token raised earlier, and
        // serves tokens that have no descriptor to report it.
        if (cancel && cancel->is_cancelled())
            return Wait::Cancelled;
        if (ready && ready->is_cancelled())
            return Wait::Ready;
        // poll() skips entries with a negative descriptor and leaves their revents at 0, so the
        // three slots keep fixed positions whichever of them are in use.
        pollfd p[3] = {{fd, events, 0},
                       {ready ? native_fd(*ready) : -1, POLLIN, 0},
                       {cancel ? native_fd(*cancel) : -1, POLLIN, 0}};
        int timeout = poll_timeout(deadline);
        // A token without a descriptor cannot wake poll(), so the sleep is cut into slices: with
        // 250 ms left it sleeps 10 ms and goes round again. An endless wait is -1, which std::min
        // would keep, hence the separate case.
        if ((ready && native_fd(*ready) < 0) || (cancel && native_fd(*cancel) < 0))
            timeout = timeout < 0 ? FLAG_CHECK_MS : std::min(timeout, FLAG_CHECK_MS);
        const int r = ::poll(p, 3, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        // The cancellation is tested before the other slots, so it wins even when it is raised
        // during the same sleep in which the socket becomes ready.
        if (p[2].revents || (cancel && cancel->is_cancelled()))
            return Wait::Cancelled;
        if (p[1].revents)
            return Wait::Ready;
        // poll() also reports POLLERR and POLLHUP without being asked, so Ready says that
        // something happened on the descriptor, not that it succeeded.
        if (p[0].revents) {
            revents = p[0].revents;
            return Wait::Ready;
        }
        // An expired slice or a capped time-out is not yet the deadline; the loop goes on until
        // the clock has reached it.
        if (std::chrono::steady_clock::now() >= deadline)
            return Wait::TimedOut;
    }
}

// Reads the flags first and changes O_NONBLOCK alone, so the descriptor's other status flags
// survive. On false, errno tells why.
bool set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Splits into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero gives an
// all-zero timeval, which the socket time-out options take as no limit.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// ETIMEDOUT is the kernel giving up by itself; it maps to the same kind that connect_one() reports
// when our own deadline passes first.
ConnectFailure failure_of_errno(int err) {
    switch (err) {
    case ECONNREFUSED:
        return ConnectFailure::Refused;
    case ETIMEDOUT:
        return ConnectFailure::NoAnswer;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return ConnectFailure::Unreachable;
    default:
        return ConnectFailure::Other;
    }
}

struct Failure {
    ConnectFailure kind = ConnectFailure::None;
    std::string text;
};

// Connects one resolved address before the deadline; returns the descriptor or -1 with `failure` set.
int connect_one(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline,
                const CancelToken* cancel, Failure& failure) {
    // SOCK_CLOEXEC sets the flag as the socket is created, leaving no gap in which another
    // thread's fork and exec could inherit the descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = {ConnectFailure::Other, errno_text(errno)};
        return -1;
    }
    // From here on the function owns fd, so each failing return has to go through this lambda or
    // the descriptor leaks.
    auto fail = [&](ConnectFailure kind, const std::string& why) {
        failure = {kind, why};
        ::close(fd);
        return -1;
    };
    // The code is passed by value and its text is made before fail() closes the descriptor,
    // because close() may change errno.
    auto fail_errno = [&](int err) { return fail(failure_of_errno(err), errno_text(err)); };
    if (!set_blocking(fd, false))
        return fail_errno(errno);
    if (::connect(fd, addr, len) != 0) {
        // Both codes mean that the attempt goes on in the background. After EINTR too, the result
        // is waited for rather than connect() being called again.
        if (errno != EINPROGRESS && errno != EINTR)
            return fail_errno(errno);
        short revents = 0;
        // The socket becomes writable when the attempt ends, whether it worked or not.
        switch (wait_for(fd, POLLOUT, nullptr, cancel, deadline, revents)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            return fail(ConnectFailure::NoAnswer, "timed out");
        case Wait::Cancelled:
            return fail(ConnectFailure::Cancelled, "cancelled");
        case Wait::Failed:
            return fail_errno(errno);
        }
        // SO_ERROR holds the outcome of the background attempt: 0 for a connection, otherwise the
        // errno value that connect() would have given.
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
            return fail_errno(errno);
        if (so_error != 0)
            return fail_errno(so_error);
    }
    // receive() depends on a blocking socket: SO_RCVTIMEO has no effect on a non-blocking one,
    // where recv() would return EAGAIN at once.
    if (!set_blocking(fd, true))
        return fail_errno(errno);
    return fd;
}

// Looks `host` up on a thread of the lookup pool and waits for it before the deadline or the cancellation.
NameLookup lookup(const std::string& host, std::chrono::steady_clock::time_point deadline, const CancelToken* cancel) {
    // Shared ownership, because this function may return on a time-out or cancellation while a
    // pool thread is still working on the lookup.
    auto state = std::make_shared<lookup_pool::Lookup>();
    state->host = host;
    // Whatever ends the wait, a lookup not yet started is not wanted any more.
    struct Abandon {
        lookup_pool::Lookup& lookup;
        ~Abandon() { lookup.abandoned = true; }
    } abandon{*state};
    if (!lookup_pool::submit(state))
        return {{}, ConnectFailure::Other, "no thread for the name lookup"};
    short revents = 0;
    // No socket is involved, so fd is -1 and the wait ends through the done token, the
    // cancellation or the deadline.
    switch (wait_for(-1, 0, &state->done, cancel, deadline, revents)) {
    case Wait::Ready: {
        // The returned copy is built before the lock is released, since locals are destroyed after
        // the return value has been made.
        std::lock_guard lock(state->mutex);
        return state->result;
    }
    case Wait::TimedOut:
        // A lookup that runs out of time counts as HostNotFound, while a connect that does so
        // counts as NoAnswer.
        return {{}, ConnectFailure::HostNotFound, "name lookup timed out"};
    case Wait::Cancelled:
        return {{}, ConnectFailure::Cancelled, "cancelled"};
    case Wait::Failed:
        break;
    }
    return {{}, ConnectFailure::Other, errno_text(errno)};
}

} // namespace

// Nothing is kept beside a POSIX socket: the descriptor's own time-outs and shutdown() do all the waking.
struct TcpSocket::Waits {};

TcpSocket::TcpSocket() = default;
// Takes ownership of the descriptor: the destructor closes it.
TcpSocket::TcpSocket(SocketHandle fd) : fd_(fd) {}
TcpSocket::~TcpSocket() { close(); }

// The source must give up its descriptor, or its destructor would close the one now held here. The
// time-outs go along because send_all() reads them from the object, not from the socket.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(other.fd_), receive_timeout_(other.receive_timeout_), send_timeout_(other.send_timeout_),
      failure_(other.failure_) {
    other.fd_ = -1;
}

// Closes the socket held so far, which would leak otherwise. The self-assignment test keeps that
// close from destroying the very descriptor being assigned.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        receive_timeout_ = other.receive_timeout_;
        send_timeout_ = other.send_timeout_;
        failure_ = other.failure_;
        other.fd_ = -1;
    }
    return *this;
}

const char* connect_failure_name(ConnectFailure failure) {
    switch (failure) {
    case ConnectFailure::None:
        return "None";
    case ConnectFailure::Refused:
        return "Refused";
    case ConnectFailure::NoAnswer:
        return "NoAnswer";
    case ConnectFailure::HostNotFound:
        return "HostNotFound";
    case ConnectFailure::Unreachable:
        return "Unreachable";
    case ConnectFailure::Cancelled:
        return "Cancelled";
    case ConnectFailure::Other:
        return "Other";
    }
    // Reached for a value outside the enumeration, so the caller gets a valid string in that case
    // too.
    return "Other";
}

// The counter starts at 0, so the descriptor is unreadable until cancel() adds to it. If eventfd()
// fails, handle_ is -1 and wait_for() falls back to checking the flag.
CancelToken::CancelToken() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

void CancelToken::cancel() noexcept {
    // The flag is set before the descriptor is written, so a wait woken by the write also finds
    // the flag raised. Later calls stop here, and the counter is written once at most.
    if (cancelled_.exchange(true))
        return;
    if (handle_ >= 0) {
        // The counter is never read back, so the descriptor stays readable for every wait, present and future.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
    }
}

void TcpSocket::set_resolver(Resolver resolver) { lookup_pool::set_resolver(std::move(resolver)); }

NameLookup TcpSocket::system_resolve(const std::string& host) {
    NameLookup result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a fixed socket type getaddrinfo() may list the same address once per type, and
    // _connect() would then try it several times.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM refers to errno for the actual reason; the other codes have their own texts.
        result.error = rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc));
        // A name the resolver does not know, or could not ask about, is a name not found; anything else is a
        // failure of the lookup itself.
        const bool not_found = rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL
#ifdef EAI_NODATA
                               || rc == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
                               || rc == EAI_ADDRFAMILY
#endif
            ;
        result.failure = not_found ? ConnectFailure::HostNotFound : ConnectFailure::Other;
        return result;
    }
    for (addrinfo* a = found; a; a = a->ai_next)
        if (a->ai_family == AF_INET)
            result.addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    ::freeaddrinfo(found);
    if (result.addresses.empty()) {
        result.failure = ConnectFailure::HostNotFound;
        result.error = "no IPv4 address for " + host;
    }
    return result;
}

bool TcpSocket::connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
    return _connect(host, port, timeout, nullptr, error);
}

bool TcpSocket::connect(const std::string& host, int port, std::chrono::milliseconds timeout, const CancelToken& cancel,
                        std::string& error) {
    return _connect(host, port, timeout, &cancel, error);
}

// Drops the present connection first, even if the arguments are then refused. Every failing path
// sets both failure_ and error; success resets both.
bool TcpSocket::_connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                         const CancelToken* cancel, std::string& error) {
    close();
    auto fail = [&](ConnectFailure kind, std::string why) {
        failure_ = kind;
        error = std::move(why);
        return false;
    };
    if (cancel && cancel->is_cancelled())
        return fail(ConnectFailure::Cancelled, "cancelled");
    if (port < 1 || port > 65535)
        return fail(ConnectFailure::Other, "invalid port " + std::to_string(port));
    if (host.empty())
        return fail(ConnectFailure::HostNotFound, "no host name");
    // One deadline covers the lookup and all addresses together: with a time-out of 5 s and a
    // lookup that takes 2 s, 3 s remain for the connection attempts.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    // A dotted address needs no lookup, and no thread for it.
    NameLookup found;
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        found.addresses.push_back(ntohl(numeric.s_addr));
    else
        found = lookup(host, deadline, cancel);
    // A resolver may return no addresses and give no reason; kind and text are then filled in, so
    // that a failure is not reported as None.
    if (found.addresses.empty())
        return fail(found.failure == ConnectFailure::None ? ConnectFailure::HostNotFound : found.failure,
                    found.error.empty() ? "no IPv4 address for " + host : found.error);

    // Each failed attempt overwrites this, so the caller learns why the last address tried did not
    // connect.
    Failure last;
    for (const std::uint32_t address : found.addresses) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(address);
        int fd = connect_one(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, cancel, last);
        if (fd >= 0) {
            // Every message goes out in one write and the peer may not answer it at once: send it now rather
            // than wait for the acknowledgement of the previous one (up to the peer's delayed-ACK time).
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = fd;
            failure_ = ConnectFailure::None;
            error.clear();
            return true;
        }
        // A refused or unreachable address leads on to the next one. After a cancellation or past
        // the deadline the remaining addresses would fail the same way, so the loop stops.
        if (last.kind == ConnectFailure::Cancelled || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return fail(last.kind, last.text);
}

// The two limits work differently: receive() relies on the socket's SO_RCVTIMEO, while send_all()
// sends without blocking and measures send_timeout_ itself. Zero means no limit for either.
bool TcpSocket::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send, std::string& error) {
    timeval r = to_timeval(receive), s = to_timeval(send);
    receive_timeout_ = receive;
    send_timeout_ = send;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) {
        error = errno_text(errno);
        return false;
    }
    return true;
}

// Probing starts after idle seconds of silence and repeats every interval. With idle 30 s,
// interval 10 s and 3 probes, a silent peer is given up after 30 + 10 * 3 = 60 s, and the limit
// for unacknowledged data becomes 60000 ms to match.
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

// Returns as soon as some data is there, which may be less than capacity. Capacity must be above
// zero: recv() returns 0 for an empty buffer, which would be taken for the end of the stream.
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
        // On a blocking socket these codes mean that SO_RCVTIMEO has run out; the connection
        // itself is still usable.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReceiveStatus::TimedOut;
        error = errno_text(errno);
        return ReceiveStatus::Error;
    }
}

// When this returns false, part of the data may already have been sent, and the amount is not
// reported. Empty data succeeds without touching the socket.
bool TcpSocket::send_all(std::string_view data, std::string& error) {
    // One deadline for the whole write: a peer that takes a little now and then cannot stretch it.
    const bool limited = send_timeout_.count() > 0;
    // Without a limit this is simply the present time and goes unused; the wait below takes
    // time_point::max() instead.
    const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process. MSG_DONTWAIT keeps send() from blocking, so that all waiting happens in
        // poll_one() under the deadline.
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
            // The wake-up may also stand for an error or a hang-up; the next send() finds out and
            // reports it.
            continue;
        }
        // send() may take part of the data: if it accepts 4000 of 10000 bytes, the next round
        // offers the remaining 6000.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpSocket::unacknowledged_bytes(std::size_t& bytes, std::string& error) const {
    // For a TCP socket the output queue is what the peer has not acknowledged yet.
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) {
        // With no descriptor the ioctl is skipped and errno would be stale, so EBADF is supplied
        // instead.
        error = errno_text(fd_ < 0 ? EBADF : errno);
        return false;
    }
    bytes = static_cast<std::size_t>(queued);
    return true;
}

// Ends both directions and wakes a thread blocked in receive(), but leaves the descriptor open.
// Its number therefore cannot be reused under that thread; close() releases it later.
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
    // Lingering switched on with a time of zero makes close() discard unsent data and reset the
    // connection instead of ending it in the normal way.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void TcpSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the object as closed, so that a second close() or the destructor cannot close a
        // number the system has since given to something else.
        fd_ = -1;
    }
}

TcpListener::TcpListener() = default;
TcpListener::~TcpListener() { close(); }

// Takes a numeric IPv4 address, not a host name. Port 0 lets the system choose a free port, and
// getsockname() then supplies the number stored in port_.
bool TcpListener::listen(const std::string& address, int port, std::string& error) {
    close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The cast above may have cut the port down, 70000 to 4464 for example, but such a value is
    // refused here before addr is used.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "invalid address " + address + ":" + std::to_string(port);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text(errno);
        return false;
    }
    // Lets a restarted program bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The chain stops at the first call that fails, so errno belongs to that call; it is read
        // before close() can change it.
        error = errno_text(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
    return true;
}

// An empty result has two meanings: error stays empty when the time-out passed without a
// connection, and holds a text when something failed.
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

// Wakes a thread waiting in accept(), which then returns with an error. The descriptor stays open
// until close(), so it should be closed once that thread is done with it.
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
