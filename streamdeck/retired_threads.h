// The owner of threads that may be caught in a device call when the object they worked for goes: a deck's writing
// thread let go by its manager, a deck supervisor's worker that did not end in time. The owner hands them over here
// instead of joining (a stalled USB call may take seconds); each is joined once it has ended, and the rest when the
// process ends, each waited for a moment only. A thread still in a device call then is given up on: when its call
// returns it parks (park_if_process_ending) and touches nothing more, and the process ends without waiting for it.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace keyvane::streamdeck {

// Told by a thread when it has done its last work (it only returns after that).
class ThreadEnd {
public:
    void mark();
    bool done() const;
    // True once marked; false when the deadline passed first.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    bool done_ = false;
};

// How long the end of the process waits, for all handed-over threads together, before it gives up on those left.
inline constexpr std::chrono::milliseconds END_OF_PROCESS_WAIT{400};

// Takes the thread; `end` is marked by it when it is done.
void retire_thread(std::thread thread, std::shared_ptr<ThreadEnd> end);
// Joins every handed-over thread that ends within `limit`, and gives up on the rest; runs by itself when the
// process ends (with END_OF_PROCESS_WAIT). Returns the number given up on.
int end_retired_threads(std::chrono::milliseconds limit);
// For a handed-over thread, after each device call: when the process has given up on it, it waits here until the
// process is gone.
void park_if_process_ending();
// Handed-over threads that have not ended yet.
int retired_threads_running();

} // namespace keyvane::streamdeck
