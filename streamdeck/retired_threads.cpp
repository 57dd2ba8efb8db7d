#include "streamdeck/retired_threads.h"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(__linux__)
#endif

namespace keyvane::streamdeck {

namespace {

std::atomic<bool> giving_up{false}; // trivially destructible: safe to read from a parked thread at any time

class Retired {
public:
    void add(std::thread thread, std::shared_ptr<ThreadEnd> end) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (it->second->done()) {
                    ended.push_back(std::move(it->first));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
            threads_.emplace_back(std::move(thread), std::move(end));
        }
        for (auto& t : ended)
            t.join();
    }

    int end_all(std::chrono::milliseconds limit) {
        std::vector<std::pair<std::thread, std::shared_ptr<ThreadEnd>>> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int given_up = 0;
        for (auto& [thread, end] : threads) {
            if (end->wait_until(deadline)) {
                thread.join();
                continue;
            }
            giving_up = true;
            thread.detach(); // parks when its device call returns; the process ends without it
            ++given_up;
        }
        return given_up;
    }

    int running() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [thread, end] : threads_)
            n += end->done() ? 0 : 1;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<ThreadEnd>>> threads_;
};

// Never destroyed: the end of the process runs end_all from an exit handler instead, registered with the first
// thread handed over. Handlers run in the reverse order of registration, interleaved with the destruction of
// statics, so the loggers and the other statics that were there before the first thread are still there for the
// threads that end during that wait.
Retired& retired() {
    static Retired* value = new Retired;
    return *value;
}

void end_at_exit() { retired().end_all(END_OF_PROCESS_WAIT); }

} // namespace

void ThreadEnd::mark() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
}

bool ThreadEnd::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

bool ThreadEnd::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [&] { return done_; });
}

void retire_thread(std::thread thread, std::shared_ptr<ThreadEnd> end) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&end_at_exit); });
    if (thread.joinable())
        retired().add(std::move(thread), std::move(end));
}

int end_retired_threads(std::chrono::milliseconds limit) { return retired().end_all(limit); }

void park_if_process_ending() {
    while (giving_up)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

int retired_threads_running() { return retired().running(); }

} // namespace keyvane::streamdeck
