// A one-shot timer that runs its callback once, on a thread of its own, after a delay, unless it is cancelled
// first. The owner creates, starts, cancels and destroys it from any one thread at a time; the callback runs on
// the timer's thread. No busy waiting: the thread sleeps on a condition variable until the deadline or a cancel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace keyvane {

class OneShotTimer {
public:
    using Callback = std::function<void()>;

    OneShotTimer(std::chrono::milliseconds delay, Callback callback);
    // Cancels, then waits until the thread has ended (a callback already running is allowed to finish).
    // Called from inside the timer's own callback it cannot wait for itself: the thread then ends on its own
    // and touches only state that it shares ownership of.
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Starts the countdown on a new thread. False when already started, or when no thread could be created
    // (the callback then never runs).
    bool start();

    // Never blocks, so it may be called while holding a lock that the callback takes. True when this call
    // stopped a pending callback; false when the callback has already begun (or ended), the timer was never
    // started, or it was cancelled before.
    bool cancel();

    // Waits until the thread has ended. Does nothing when the timer was never started, or when called from the
    // timer's own thread.
    void join();

    // The callback has begun (it may still be running).
    bool fired() const;
    // The thread has nothing left to do: the callback has returned or will never run, and its captures have
    // been released. Joining a finished timer does not wait.
    bool finished() const;
    // Whether the calling thread is this timer's thread.
    bool is_timer_thread() const;

    std::chrono::milliseconds delay() const { return delay_; }

private:
    struct Shared;
    static void _run(std::shared_ptr<Shared> shared, std::chrono::steady_clock::time_point deadline);

    const std::chrono::milliseconds delay_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace keyvane
