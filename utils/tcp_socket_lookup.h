// The threads that look host names up for TcpSocket::connect(), shared by both systems' sockets. A lookup may take
// as long as the system's resolver likes and cannot be called off, so it never runs on the connecting thread: it is
// queued to a small pool whose threads ("name-lookup") the pool owns and joins. The caller waits for the answer
// only until its own deadline or cancellation; a lookup whose caller has given up before a thread took it is
// dropped unasked. At most MAX_LOOKUP_THREADS lookups run at once, so names that never answer cost a bounded number
// of threads; a thread left idle for LOOKUP_THREAD_IDLE ends, and is joined by the pool the next time it starts one.
#pragma once

#include "utils/tcp_socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace keyvane::lookup_pool {

inline constexpr std::size_t MAX_LOOKUP_THREADS = 8;
inline constexpr std::chrono::seconds LOOKUP_THREAD_IDLE{30};

// One lookup, shared by the caller that waits for it and the pool thread that does it.
struct Lookup {
    std::string host;
    TcpSocket::Resolver resolver;       // taken when it is queued; empty for the system's
    CancelToken done;                   // raised when `result` is final
    std::atomic<bool> abandoned{false}; // the caller stopped waiting: a lookup not started yet is dropped
    std::mutex mutex;
    NameLookup result; // guarded by `mutex`
};

// Queues `lookup` with the resolver in force now (the replacement set with TcpSocket::set_resolver, else the
// system's); its `done` is raised once `result` holds the answer. False when no thread could be started for it.
bool submit(const std::shared_ptr<Lookup>& lookup);

// The replacement resolver, or an empty function for the system's. It is called on a pool thread, possibly after
// the attempt that queued the lookup has given up.
void set_resolver(TcpSocket::Resolver resolver);

// Pool threads now running (idle ones included); for tests.
std::size_t thread_count();

} // namespace keyvane::lookup_pool
