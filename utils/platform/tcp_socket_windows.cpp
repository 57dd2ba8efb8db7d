// TCP sockets on Windows (Winsock 2). Sockets are non-blocking throughout; the waits are on event objects:
// - a connect waits for FD_CONNECT or the cancellation's event, so that it can be cancelled as on POSIX;
// - a receive waits for FD_READ/FD_CLOSE or the socket's wake event, which shutdown() raises (a blocked recv() is
//   not woken by shutdown() on Windows as it is on POSIX);
// - a send that finds the buffer full waits in select() for room, a few milliseconds at a time so that shutdown()
//   ends it promptly.
// Only the receiving thread takes the socket's network events (WSAEnumNetworkEvents), so no FD_READ is lost to a
// sender. Error texts are the system's (FormatMessage), as the notice shows them.
//
// The headers declare the TCP_INFO_v0 of SIO_TCP_INFO (Windows 10, version 1703) only for that version and later;
// the program still starts on older systems, where the query fails and the caller does without the figure.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003 // NTDDI_WIN10_RS2
#endif
#include "utils/platform/thread_name.h"
#include "utils/tcp_socket.h"
#include "utils/tcp_socket_lookup.h"

#include "utils/platform/win32_text.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>

namespace keyvane {

struct TcpSocket::Waits {
    WSAEVENT network = WSA_INVALID_EVENT; // FD_READ | FD_CLOSE (FD_ACCEPT on a listener)
    WSAEVENT wake = WSA_INVALID_EVENT;    // raised by shutdown(), stays raised
    HANDLE nudge = nullptr;               // wake_receive(): reset by the receive it ends (auto-reset)
    Waits() : network(::WSACreateEvent()), wake(::WSACreateEvent()) {}
    ~Waits() {
        if (network != WSA_INVALID_EVENT)
            ::WSACloseEvent(network);
        if (wake != WSA_INVALID_EVENT)
            ::WSACloseEvent(wake);
        if (nudge)
            ::CloseHandle(nudge);
    }
    Waits(const Waits&) = delete;
    Waits& operator=(const Waits&) = delete;
};

namespace {

// Winsock is started once for the process and never cleaned up: lookup threads may still run at exit.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string error_text(int err) { return platform::win32::error_text(static_cast<unsigned long>(err)); }

SOCKET as_socket(SocketHandle h) { return static_cast<SOCKET>(h); }

enum class Wait { Ready, TimedOut, Cancelled, Failed };

DWORD wait_timeout(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max())
        return INFINITE;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<DWORD>(left.count());
}

// Waits until `event` is signalled, or `cancel` (when given) is raised, or the deadline passes. A raised `cancel`
// wins over everything else.
Wait wait_for(HANDLE event, const CancelToken* cancel, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (cancel && cancel->is_cancelled())
            return Wait::Cancelled;
        HANDLE handles[2] = {event, nullptr};
        DWORD count = 1;
        if (cancel && cancel->native() != -1)
            handles[count++] = reinterpret_cast<HANDLE>(cancel->native());
        DWORD timeout = wait_timeout(deadline);
        if (cancel && cancel->native() == -1)
            timeout = std::min<DWORD>(timeout, 10);
        const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (cancel && cancel->is_cancelled())
            return Wait::Cancelled;
        if (r == WAIT_OBJECT_0)
            return Wait::Ready;
        if (r == WAIT_FAILED)
            return Wait::Failed;
        if (std::chrono::steady_clock::now() >= deadline)
            return Wait::TimedOut;
    }
}

ConnectFailure failure_of(int err) {
    switch (err) {
    case WSAECONNREFUSED:
        return ConnectFailure::Refused;
    case WSAETIMEDOUT:
        return ConnectFailure::NoAnswer;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
        return ConnectFailure::Unreachable;
    default:
        return ConnectFailure::Other;
    }
}

struct Failure {
    ConnectFailure kind = ConnectFailure::None;
    std::string text;
};

// Gives the socket its events: the receiver's FD_READ/FD_CLOSE (FD_ACCEPT for a listener). Leaves it non-blocking.
bool watch(SOCKET s, TcpSocket::Waits& waits, long events) { return ::WSAEventSelect(s, waits.network, events) == 0; }

// Connects one resolved address before the deadline; returns the socket or INVALID_SOCKET with `failure` set.
SOCKET connect_one(const sockaddr* addr, int len, std::chrono::steady_clock::time_point deadline,
                   const CancelToken* cancel, Failure& failure) {
    SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        failure = {ConnectFailure::Other, error_text(::WSAGetLastError())};
        return INVALID_SOCKET;
    }
    auto fail = [&](ConnectFailure kind, const std::string& why) {
        failure = {kind, why};
        ::closesocket(s);
        return INVALID_SOCKET;
    };
    auto fail_code = [&](int err) { return fail(failure_of(err), error_text(err)); };
    WSAEVENT connected = ::WSACreateEvent();
    if (connected == WSA_INVALID_EVENT)
        return fail_code(::WSAGetLastError());
    struct CloseEvent {
        WSAEVENT e;
        ~CloseEvent() { ::WSACloseEvent(e); }
    } close_event{connected};
    if (::WSAEventSelect(s, connected, FD_CONNECT) != 0)
        return fail_code(::WSAGetLastError());
    if (::connect(s, addr, len) != 0) {
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK)
            return fail_code(err);
        switch (wait_for(connected, cancel, deadline)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            return fail(ConnectFailure::NoAnswer, "timed out");
        case Wait::Cancelled:
            return fail(ConnectFailure::Cancelled, "cancelled");
        case Wait::Failed:
            return fail_code(static_cast<int>(::GetLastError()));
        }
        WSANETWORKEVENTS events{};
        if (::WSAEnumNetworkEvents(s, connected, &events) != 0)
            return fail_code(::WSAGetLastError());
        if ((events.lNetworkEvents & FD_CONNECT) && events.iErrorCode[FD_CONNECT_BIT] != 0)
            return fail_code(events.iErrorCode[FD_CONNECT_BIT]);
    }
    ::WSAEventSelect(s, nullptr, 0);
    return s;
}

// Looks `host` up on a thread of the lookup pool and waits for it before the deadline or the cancellation.
NameLookup lookup(const std::string& host, std::chrono::steady_clock::time_point deadline, const CancelToken* cancel) {
    auto state = std::make_shared<lookup_pool::Lookup>();
    state->host = host;
    // Whatever ends the wait, a lookup not yet started is not wanted any more.
    struct Abandon {
        lookup_pool::Lookup& lookup;
        ~Abandon() { lookup.abandoned = true; }
    } abandon{*state};
    if (!lookup_pool::submit(state))
        return {{}, ConnectFailure::Other, "no thread for the name lookup"};
    if (state->done.native() == -1)
        return {{}, ConnectFailure::Other, "no event for the name lookup"};
    switch (wait_for(reinterpret_cast<HANDLE>(state->done.native()), cancel, deadline)) {
    case Wait::Ready: {
        std::lock_guard lock(state->mutex);
        return state->result;
    }
    case Wait::TimedOut:
        return {{}, ConnectFailure::HostNotFound, "name lookup timed out"};
    case Wait::Cancelled:
        return {{}, ConnectFailure::Cancelled, "cancelled"};
    case Wait::Failed:
        break;
    }
    return {{}, ConnectFailure::Other, error_text(static_cast<int>(::GetLastError()))};
}

} // namespace

TcpSocket::TcpSocket() = default;

TcpSocket::TcpSocket(SocketHandle fd) : fd_(fd), waits_(std::make_unique<Waits>()) {
    start_winsock();
    watch(as_socket(fd_), *waits_, FD_READ | FD_CLOSE);
}

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(other.fd_), receive_timeout_(other.receive_timeout_), send_timeout_(other.send_timeout_),
      failure_(other.failure_), waits_(std::move(other.waits_)) {
    other.fd_ = NO_SOCKET;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        receive_timeout_ = other.receive_timeout_;
        send_timeout_ = other.send_timeout_;
        failure_ = other.failure_;
        waits_ = std::move(other.waits_);
        other.fd_ = NO_SOCKET;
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
    return "Other";
}

CancelToken::CancelToken() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); // manual reset: stays raised for every wait
    handle_ = event ? reinterpret_cast<std::intptr_t>(event) : -1;
}

CancelToken::~CancelToken() {
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void CancelToken::cancel() noexcept {
    if (cancelled_.exchange(true))
        return;
    if (handle_ != -1)
        ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void TcpSocket::set_resolver(Resolver resolver) { lookup_pool::set_resolver(std::move(resolver)); }

NameLookup TcpSocket::system_resolve(const std::string& host) {
    start_winsock();
    NameLookup result;
    addrinfoW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfoW* found = nullptr;
    const std::wstring wide = platform::win32::widen(host);
    const int rc = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        result.error = error_text(rc);
        const bool not_found = rc == WSAHOST_NOT_FOUND || rc == WSATRY_AGAIN || rc == WSANO_RECOVERY ||
                               rc == WSANO_DATA || rc == EAI_NONAME;
        result.failure = not_found ? ConnectFailure::HostNotFound : ConnectFailure::Other;
        return result;
    }
    for (addrinfoW* a = found; a; a = a->ai_next)
        if (a->ai_family == AF_INET)
            result.addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    ::FreeAddrInfoW(found);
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

bool TcpSocket::_connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                         const CancelToken* cancel, std::string& error) {
    close();
    start_winsock();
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    NameLookup found;
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        found.addresses.push_back(ntohl(numeric.s_addr));
    else
        found = lookup(host, deadline, cancel);
    if (found.addresses.empty())
        return fail(found.failure == ConnectFailure::None ? ConnectFailure::HostNotFound : found.failure,
                    found.error.empty() ? "no IPv4 address for " + host : found.error);

    Failure last;
    for (const std::uint32_t address : found.addresses) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(port));
        addr.sin_addr.s_addr = htonl(address);
        SOCKET s = connect_one(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, cancel, last);
        if (s != INVALID_SOCKET) {
            // Every message goes out in one write: send it now rather than wait for the previous one's ACK.
            const BOOL on = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
            fd_ = static_cast<SocketHandle>(s);
            waits_ = std::make_unique<Waits>();
            if (!watch(s, *waits_, FD_READ | FD_CLOSE)) {
                const int err = ::WSAGetLastError();
                close();
                return fail(ConnectFailure::Other, error_text(err));
            }
            failure_ = ConnectFailure::None;
            error.clear();
            return true;
        }
        if (last.kind == ConnectFailure::Cancelled || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return fail(last.kind, last.text);
}

bool TcpSocket::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send, std::string& error) {
    // The waits of receive() and send_all() apply them (the socket is non-blocking).
    if (!is_open()) {
        error = error_text(WSAENOTSOCK);
        return false;
    }
    receive_timeout_ = receive;
    send_timeout_ = send;
    return true;
}

bool TcpSocket::enable_keepalive(std::chrono::seconds idle, std::chrono::seconds interval, int probes,
                                 std::string& error) {
    const SOCKET s = as_socket(fd_);
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
    settings.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr) != 0) {
        error = error_text(::WSAGetLastError());
        return false;
    }
    // The number of probes and the give-up time for unacknowledged data exist since Windows 10; older systems keep
    // their own (10 probes), which only makes the loss of a peer noticed later.
#ifdef TCP_KEEPCNT
    const DWORD count = static_cast<DWORD>(probes);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
#endif
#ifdef TCP_MAXRT
    const DWORD give_up_s = static_cast<DWORD>(idle.count() + interval.count() * probes);
    ::setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&give_up_s), sizeof give_up_s);
#endif
    (void)probes;
    return true;
}

TcpSocket::ReceiveStatus TcpSocket::receive(char* buffer, std::size_t capacity, std::size_t& received,
                                            std::string& error) {
    received = 0;
    const SOCKET s = as_socket(fd_);
    const bool limited = receive_timeout_.count() > 0;
    const auto deadline =
        limited ? std::chrono::steady_clock::now() + receive_timeout_ : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (waits_ && ::WaitForSingleObject(waits_->wake, 0) == WAIT_OBJECT_0)
            return ReceiveStatus::Closed; // shut down
        const int chunk = capacity > 1u << 30 ? 1 << 30 : static_cast<int>(capacity);
        const int n = ::recv(s, buffer, chunk, 0);
        if (n > 0) {
            received = static_cast<std::size_t>(n);
            return ReceiveStatus::Data;
        }
        if (n == 0)
            return ReceiveStatus::Closed;
        const int err = ::WSAGetLastError();
        if (err == WSAESHUTDOWN)
            return ReceiveStatus::Closed;
        if (err != WSAEWOULDBLOCK) {
            error = error_text(err);
            return ReceiveStatus::Error;
        }
        if (!waits_)
            return ReceiveStatus::Error;
        HANDLE handles[2] = {waits_->wake, waits_->network};
        const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, wait_timeout(deadline));
        if (r == WAIT_TIMEOUT)
            return ReceiveStatus::TimedOut;
        if (r == WAIT_FAILED) {
            error = error_text(static_cast<int>(::GetLastError()));
            return ReceiveStatus::Error;
        }
        if (r == WAIT_OBJECT_0)
            return ReceiveStatus::Closed;
        // Resets the event; the next recv() tells what happened (data, the end of the stream, an error).
        WSANETWORKEVENTS events{};
        ::WSAEnumNetworkEvents(s, waits_->network, &events);
    }
}

bool TcpSocket::enable_receive_wake(std::string& error) {
    if (!waits_) {
        error = error_text(WSAENOTCONN);
        return false;
    }
    if (!waits_->nudge)
        waits_->nudge = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!waits_->nudge) {
        error = error_text(static_cast<int>(::GetLastError()));
        return false;
    }
    return true;
}

void TcpSocket::wake_receive() noexcept {
    if (waits_ && waits_->nudge)
        ::SetEvent(waits_->nudge);
}

TcpSocket::ReceiveStatus TcpSocket::receive_or_wake(char* buffer, std::size_t capacity, std::size_t& received,
                                                    bool timed, std::string& error) {
    if (!waits_ || !waits_->nudge)
        return receive(buffer, capacity, received, error);
    received = 0;
    const SOCKET s = as_socket(fd_);
    const bool limited = timed && receive_timeout_.count() > 0;
    const auto deadline =
        limited ? std::chrono::steady_clock::now() + receive_timeout_ : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (::WaitForSingleObject(waits_->wake, 0) == WAIT_OBJECT_0)
            return ReceiveStatus::Closed; // shut down
        const int chunk = capacity > 1u << 30 ? 1 << 30 : static_cast<int>(capacity);
        const int n = ::recv(s, buffer, chunk, 0);
        if (n > 0) {
            received = static_cast<std::size_t>(n);
            return ReceiveStatus::Data;
        }
        if (n == 0)
            return ReceiveStatus::Closed;
        const int err = ::WSAGetLastError();
        if (err == WSAESHUTDOWN)
            return ReceiveStatus::Closed;
        if (err != WSAEWOULDBLOCK) {
            error = error_text(err);
            return ReceiveStatus::Error;
        }
        HANDLE handles[3] = {waits_->wake, waits_->network, waits_->nudge};
        const DWORD r = ::WaitForMultipleObjects(3, handles, FALSE, wait_timeout(deadline));
        if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0 + 2)
            return ReceiveStatus::TimedOut;
        if (r == WAIT_FAILED) {
            error = error_text(static_cast<int>(::GetLastError()));
            return ReceiveStatus::Error;
        }
        if (r == WAIT_OBJECT_0)
            return ReceiveStatus::Closed;
        // Resets the event; the next recv() tells what happened (data, the end of the stream, an error).
        WSANETWORKEVENTS events{};
        ::WSAEnumNetworkEvents(s, waits_->network, &events);
    }
}

bool TcpSocket::send_all(std::string_view data, std::string& error) {
    // One deadline for the whole write: a peer that takes a little now and then cannot stretch it.
    const bool limited = send_timeout_.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
    const SOCKET s = as_socket(fd_);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        if (waits_ && ::WaitForSingleObject(waits_->wake, 0) == WAIT_OBJECT_0) {
            error = error_text(WSAESHUTDOWN);
            return false;
        }
        const int chunk = left > 1u << 30 ? 1 << 30 : static_cast<int>(left);
        const int n = ::send(s, p, chunk, 0);
        if (n == SOCKET_ERROR) {
            const int err = ::WSAGetLastError();
            if (err != WSAEWOULDBLOCK) {
                error = error_text(err);
                return false;
            }
            if (limited && std::chrono::steady_clock::now() >= deadline) {
                error = "timed out";
                return false;
            }
            // Room in the buffer, or a failure, within a slice short enough for shutdown() to end the wait soon.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            long slice_ms = 20;
            if (limited)
                slice_ms = std::min<long>(slice_ms, static_cast<long>(wait_timeout(deadline)));
            timeval tv{0, slice_ms * 1000};
            if (::select(0, nullptr, &writable, &failed, &tv) == SOCKET_ERROR) {
                error = error_text(::WSAGetLastError());
                return false;
            }
            continue;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpSocket::unacknowledged_bytes(std::size_t& bytes, std::string& error) const {
    // The connection's own statistics give the bytes sent and not yet acknowledged. Unlike the output queue that
    // Linux reports, they leave out what still waits in the send buffer because the peer's window is closed: a peer
    // whose system stopped answering shows here, one whose program merely stopped reading does not (its system
    // acknowledges what it buffers), and only a write that runs into its time-out tells of it. Systems without the
    // query (before Windows 10 version 1703; Wine 8 answers WSAEOPNOTSUPP) report failure, and the client then
    // relies on that time-out alone.
    if (!is_open()) {
        error = error_text(WSAENOTSOCK);
        return false;
    }
#if defined(SIO_TCP_INFO)
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(as_socket(fd_), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                   nullptr) != 0) {
        error = error_text(::WSAGetLastError());
        return false;
    }
    if (returned < sizeof info) {
        error = error_text(WSAEINVAL);
        return false;
    }
    bytes = info.BytesInFlight;
    return true;
#else
    error = error_text(WSAEOPNOTSUPP);
    return false;
#endif
}

bool TcpSocket::shutdown(std::string& error) {
    if (!is_open()) {
        error = error_text(WSAENOTSOCK);
        return false;
    }
    if (waits_)
        ::WSASetEvent(waits_->wake);
    if (::shutdown(as_socket(fd_), SD_BOTH) != 0) {
        error = error_text(::WSAGetLastError());
        return false;
    }
    return true;
}

void TcpSocket::abort() {
    if (!is_open())
        return;
    linger l{1, 0};
    ::setsockopt(as_socket(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    close();
}

void TcpSocket::close() {
    if (is_open()) {
        ::closesocket(as_socket(fd_));
        fd_ = NO_SOCKET;
    }
    waits_.reset();
}

TcpListener::TcpListener() = default;
TcpListener::~TcpListener() { close(); }

bool TcpListener::listen(const std::string& address, int port, std::string& error) {
    close();
    start_winsock();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "invalid address " + address + ":" + std::to_string(port);
        return false;
    }
    SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = error_text(::WSAGetLastError());
        return false;
    }
    // No SO_REUSEADDR: on Windows it lets a second program take a port in use; exclusive use is the safe default.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    int len = sizeof addr;
    auto waits = std::make_unique<TcpSocket::Waits>();
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || !watch(s, *waits, FD_ACCEPT)) {
        error = error_text(::WSAGetLastError());
        ::closesocket(s);
        return false;
    }
    fd_ = static_cast<SocketHandle>(s);
    port_ = ntohs(addr.sin_port);
    waits_ = std::move(waits);
    return true;
}

std::optional<TcpSocket> TcpListener::accept(std::chrono::milliseconds timeout, std::string& error) {
    error.clear();
    if (!is_open() || !waits_) {
        error = error_text(WSAENOTSOCK);
        return std::nullopt;
    }
    const SOCKET s = as_socket(fd_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::WaitForSingleObject(waits_->wake, 0) == WAIT_OBJECT_0)
            return std::nullopt;
        SOCKET c = ::accept(s, nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
            // The accepted socket inherits the listener's events; TcpSocket gives it its own.
            ::WSAEventSelect(c, nullptr, 0);
            return TcpSocket(static_cast<SocketHandle>(c));
        }
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            error = error_text(err);
            return std::nullopt;
        }
        HANDLE handles[2] = {waits_->wake, waits_->network};
        const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, wait_timeout(deadline));
        if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0)
            return std::nullopt;
        if (r == WAIT_FAILED) {
            error = error_text(static_cast<int>(::GetLastError()));
            return std::nullopt;
        }
        WSANETWORKEVENTS events{};
        ::WSAEnumNetworkEvents(s, waits_->network, &events);
    }
}

void TcpListener::shutdown() {
    if (is_open()) {
        if (waits_)
            ::WSASetEvent(waits_->wake);
        ::shutdown(as_socket(fd_), SD_BOTH);
    }
}

void TcpListener::close() {
    if (is_open()) {
        ::closesocket(as_socket(fd_));
        fd_ = NO_SOCKET;
    }
    waits_.reset();
}

} // namespace keyvane
