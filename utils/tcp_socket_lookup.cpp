#include "utils/tcp_socket_lookup.h"

#include "utils/platform/thread_name.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane::lookup_pool {
namespace {

class Pool {
public:
    bool submit(const std::shared_ptr<Lookup>& lookup) {
        std::vector<std::thread> ended;
        bool queued = true;
        {
            std::lock_guard lock(mutex_);
            // Lookups whose callers have given up are not kept waiting for a thread.
            std::erase_if(queue_, [](const std::shared_ptr<Lookup>& waiting) { return waiting->abandoned.load(); });
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (it->ended) {
                    ended.push_back(std::move(it->thread));
                    it = workers_.erase(it);
                } else {
                    ++it;
                }
            }
            lookup->resolver = resolver_;
            queue_.push_back(lookup);
            if (queue_.size() > idle_ && workers_.size() < MAX_LOOKUP_THREADS) {
                try {
                    auto& worker = workers_.emplace_back();
                    worker.thread = std::thread([this, &worker] { _run(worker); });
                } catch (const std::exception&) {
                    workers_.pop_back();
                    queued = !workers_.empty();
                    if (!queued)
                        queue_.pop_back();
                }
            }
        }
        wake_.notify_one();
        // Ended threads have returned or are about to: joining them waits for nothing.
        for (auto& thread : ended)
            thread.join();
        return queued;
    }

    void set_resolver(TcpSocket::Resolver resolver) {
        std::lock_guard lock(mutex_);
        resolver_ = std::move(resolver);
    }

    std::size_t thread_count() const {
        std::lock_guard lock(mutex_);
        std::size_t running = 0;
        for (const auto& worker : workers_)
            running += worker.ended ? 0 : 1;
        return running;
    }

    // At the end of the process: threads that have ended are joined, the others (idle, or still in the system's
    // resolver) are let go, so that no thread is left neither joined nor detached.
    void end_of_process() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (it->ended) {
                    ended.push_back(std::move(it->thread));
                    it = workers_.erase(it);
                } else {
                    if (it->thread.joinable())
                        it->thread.detach(); // it refers to its entry, which stays
                    ++it;
                }
            }
        }
        for (auto& thread : ended)
            thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        bool ended = false; // guarded by mutex_; set as the thread's last act
    };

    void _run(Worker& worker) {
        platform::name_this_thread("name-lookup");
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            const bool woken = wake_.wait_for(lock, LOOKUP_THREAD_IDLE, [this] { return !queue_.empty(); });
            --idle_;
            if (!woken) {
                worker.ended = true;
                return;
            }
            auto lookup = std::move(queue_.front());
            queue_.pop_front();
            if (lookup->abandoned)
                continue;
            lock.unlock();
            NameLookup result;
            try {
                result = lookup->resolver ? lookup->resolver(lookup->host) : TcpSocket::system_resolve(lookup->host);
            } catch (const std::exception& e) {
                result = {{}, ConnectFailure::Other, e.what()};
            } catch (...) {
                result = {{}, ConnectFailure::Other, "name lookup failed"};
            }
            {
                std::lock_guard done(lookup->mutex);
                lookup->result = std::move(result);
            }
            lookup->done.cancel();
            lookup->resolver = nullptr; // whatever it holds goes now, not when the caller lets go
            lookup.reset();
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Lookup>> queue_;
    std::list<Worker> workers_; // a list: each thread refers to its own entry
    std::size_t idle_ = 0;
    TcpSocket::Resolver resolver_;
};

// Never destroyed: a lookup may still be running in the system's resolver when the process ends, and its thread
// must find the pool there when it returns. The process ends without waiting for it.
Pool& pool() {
    static auto* value = [] {
        auto* made = new Pool;
        std::atexit([] { pool().end_of_process(); });
        return made;
    }();
    return *value;
}

} // namespace

bool submit(const std::shared_ptr<Lookup>& lookup) { return pool().submit(lookup); }

void set_resolver(TcpSocket::Resolver resolver) { pool().set_resolver(std::move(resolver)); }

std::size_t thread_count() { return pool().thread_count(); }

} // namespace keyvane::lookup_pool
