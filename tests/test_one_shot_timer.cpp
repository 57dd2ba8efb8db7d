#include "utils/one_shot_timer.h"

#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using keyvane::OneShotTimer;
using keyvane::test::LogCapture;
using keyvane::test::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OneShotTimer, FiresOnceAfterItsDelayOnAThreadOfItsOwn) {
    std::atomic<int> calls{0};
    std::promise<std::pair<Clock::time_point, std::thread::id>> fired;
    OneShotTimer timer(200ms, [&] {
        if (calls++ == 0)
            fired.set_value({Clock::now(), std::this_thread::get_id()});
    });
    EXPECT_FALSE(timer.fired());
    const auto started = Clock::now();
    ASSERT_TRUE(timer.start());
    EXPECT_FALSE(timer.start()) << "a one-shot timer starts once";

    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto [when, thread] = result.get();
    EXPECT_GE(when - started, 200ms);
    EXPECT_LT(when - started, 3s); // generous: the machine may be loaded
    EXPECT_NE(thread, std::this_thread::get_id());

    timer.join();
    EXPECT_TRUE(timer.fired());
    EXPECT_TRUE(timer.finished());
    EXPECT_EQ(calls, 1);
}

TEST(OneShotTimer, CancelBeforeTheDeadlineStopsTheCallbackAndEndsTheThreadAtOnce) {
    std::atomic<bool> ran{false};
    OneShotTimer timer(60s, [&] { ran = true; });
    ASSERT_TRUE(timer.start());
    const auto t0 = Clock::now();
    EXPECT_TRUE(timer.cancel());
    EXPECT_FALSE(timer.cancel()) << "only the first cancel stops anything";
    timer.join(); // returns long before the 60 s deadline, with no polling
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_TRUE(timer.finished());
    EXPECT_FALSE(timer.fired());
    EXPECT_FALSE(ran);
}

TEST(OneShotTimer, DestroyingAPendingTimerCancelsIt) {
    std::atomic<bool> ran{false};
    const auto t0 = Clock::now();
    { // destroyed well before its deadline
        OneShotTimer timer(60s, [&] { ran = true; });
        ASSERT_TRUE(timer.start());
    }
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_FALSE(ran);
}

TEST(OneShotTimer, UnstartedTimerNeverRunsAndNeedsNoJoin) {
    std::atomic<bool> ran{false};
    {
        OneShotTimer timer(1ms, [&] { ran = true; });
        EXPECT_FALSE(timer.cancel());
        timer.join();
        EXPECT_FALSE(timer.finished());
    }
    EXPECT_FALSE(ran);
}

// The owner cancels while the callback already runs (for example while the callback waits for a lock the owner
// holds): the cancel must not block and must report that it came too late; destroying the timer then waits for
// the callback to return, so nothing runs into a destroyed owner.
TEST(OneShotTimer, CancelDuringTheCallbackDoesNotBlockAndDestructionWaitsForIt) {
    std::promise<void> entered;
    std::promise<void> go_on;
    auto go_on_future = go_on.get_future().share();
    std::atomic<bool> returned{false};
    auto timer = std::make_unique<OneShotTimer>(1ms, [&, go_on_future] {
        entered.set_value();
        go_on_future.wait();
        returned = true;
    });
    ASSERT_TRUE(timer->start());
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(timer->fired());
    EXPECT_FALSE(timer->cancel());
    EXPECT_FALSE(timer->finished());

    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms); // give the destructor time to begin waiting; not a synchronisation
        go_on.set_value();
    });
    timer.reset();
    EXPECT_TRUE(returned) << "the destructor returned before the callback had finished";
    releaser.join();
}

TEST(OneShotTimer, FinishedReleasesTheCallbacksCaptures) {
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    OneShotTimer timer(1ms, [token = std::move(token)] {});
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(wait_until([&] { return timer.finished(); }));
    EXPECT_TRUE(watch.expired());
}

TEST(OneShotTimer, CallbackMayDestroyItsOwnTimer) {
    std::promise<void> done;
    std::unique_ptr<OneShotTimer> self;
    self = std::make_unique<OneShotTimer>(1ms, [&] {
        EXPECT_TRUE(self->is_timer_thread());
        self->join(); // a no-op on its own thread, not a deadlock
        self.reset();
        done.set_value();
    });
    ASSERT_TRUE(self->start());
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(OneShotTimer, ExceptionInTheCallbackIsLoggedAndContained) {
    LogCapture logs;
    OneShotTimer timer(1ms, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(timer.start());
    timer.join();
    EXPECT_TRUE(timer.finished());
    EXPECT_TRUE(logs.has("ERROR", "Timer callback failed: boom"));
}

// Many timers started, cancelled and destroyed from several threads at once while others fire: every timer's
// callback runs at most once, the cancelled ones never; written so that the thread sanitizer can check it.
TEST(OneShotTimer, ManyTimersFromSeveralThreads) {
    constexpr int per_thread = 40;
    std::atomic<int> fired{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> too_late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<OneShotTimer>> timers;
            for (int i = 0; i < per_thread; ++i) {
                timers.push_back(
                    std::make_unique<OneShotTimer>(std::chrono::milliseconds((i * 7 + t) % 15), [&] { ++fired; }));
                timers.back()->start();
            }
            for (int i = 0; i < per_thread; i += 2) {
                if (timers[i]->cancel())
                    ++cancelled;
                else
                    ++too_late;
            }
            for (int i = 1; i < per_thread; i += 2)
                timers[i]->join(); // the others are left to fire before they are destroyed
            timers.clear();
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(fired + cancelled, 4 * per_thread);
    EXPECT_EQ(too_late + cancelled, 4 * per_thread / 2);
}
