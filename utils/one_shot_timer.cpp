#include "utils/one_shot_timer.h"

#include "utils/logging.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("one_shot_timer");
    return logger;
}

} // namespace

// Everything the thread touches lives here, owned jointly by the timer object and its thread.
struct OneShotTimer::Shared {
    enum class Phase { idle, pending, cancelled, running, done };

    std::mutex mutex;
    std::condition_variable wake;
    Phase phase = Phase::idle;
    Callback callback;
    std::atomic<bool> finished{false};
};

OneShotTimer::OneShotTimer(std::chrono::milliseconds delay, Callback callback)
    : delay_(delay), shared_(std::make_shared<Shared>()) {
    shared_->callback = std::move(callback);
}

OneShotTimer::~OneShotTimer() {
    cancel();
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // our own callback is destroying us; the thread holds its own share of `shared_`
    else
        thread_.join();
}

bool OneShotTimer::start() {
    const auto deadline = std::chrono::steady_clock::now() + delay_;
    // The thread is created and stored under the lock; its first step takes the lock, so whatever it does later
    // (including a callback that asks is_timer_thread or destroys this object) sees `thread_` complete.
    std::lock_guard lock(shared_->mutex);
    if (shared_->phase != Shared::Phase::idle)
        return false;
    try {
        thread_ = std::thread(&OneShotTimer::_run, shared_, deadline);
    } catch (const std::system_error& e) {
        log()->error("Could not start timer thread: {}", e.what());
        shared_->phase = Shared::Phase::cancelled;
        shared_->callback = nullptr;
        shared_->finished = true;
        return false;
    }
    shared_->phase = Shared::Phase::pending;
    return true;
}

bool OneShotTimer::cancel() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->phase != Shared::Phase::pending)
            return false;
        shared_->phase = Shared::Phase::cancelled;
    }
    shared_->wake.notify_all();
    return true;
}

void OneShotTimer::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool OneShotTimer::fired() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->phase == Shared::Phase::running || shared_->phase == Shared::Phase::done;
}

bool OneShotTimer::finished() const { return shared_->finished.load(); }

bool OneShotTimer::is_timer_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

void OneShotTimer::_run(std::shared_ptr<Shared> shared, std::chrono::steady_clock::time_point deadline) {
    Callback callback;
    bool run = false;
    {
        std::unique_lock lock(shared->mutex);
        run = !shared->wake.wait_until(lock, deadline, [&] { return shared->phase == Shared::Phase::cancelled; });
        if (run)
            shared->phase = Shared::Phase::running;
        callback = std::move(shared->callback);
        shared->callback = nullptr;
    }
    if (run && callback) {
        try {
            callback();
        } catch (const std::exception& e) {
            log()->error("Timer callback failed: {}", e.what());
        } catch (...) {
            log()->error("Timer callback failed: unknown error");
        }
    }
    // The captures go before the end is reported, so that a finished timer holds nothing of its owner.
    callback = nullptr;
    if (run) {
        std::lock_guard lock(shared->mutex);
        shared->phase = Shared::Phase::done;
    }
    shared->finished = true;
}

} // namespace keyvane
