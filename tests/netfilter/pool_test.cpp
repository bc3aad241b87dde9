// The decision pool's order across accounts: each account's work waits for at
// most one task of every other account, whatever backlog those hold; and the
// wake-ups of the pool's threads and of a loop, which must never be lost.
#include "proxy_loop.h"
#include "proxy_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using dwplatform::netfilter::detail::Clock;
using dwplatform::netfilter::detail::Core;
using dwplatform::netfilter::detail::Loop;
using dwplatform::netfilter::detail::Pool;

// Waits (bounded, generously: a lost wake-up never ends) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A one-thread pool held by a first task until Release, so that what is
// submitted meanwhile is ordered by the pool alone.
class HeldPool {
public:
    HeldPool() : pool_(1) {
        pool_.Submit(kHolder, [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            started_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return started_; });
    }
    void Submit(std::uint32_t account, std::string name) {
        pool_.Submit(account, [this, name] { Record(name); });
    }
    // Releases the pool, lets it run everything queued and gives the order.
    std::vector<std::string> Run() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        EXPECT_TRUE(pool_.Stop(Clock::now() + std::chrono::seconds(30)));
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(name);
    }
    Pool& pool() { return pool_; }

    static constexpr std::uint32_t kHolder = 7;

private:
    Pool pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
    std::vector<std::string> order_;
};

TEST(PoolTest, AccountsTakeTurnsOneTaskEach) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::string>> submitted;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"one account keeps its order", {{1, "a1"}, {1, "a2"}, {1, "a3"}}, {"a1", "a2", "a3"}},
        {"turns in the order accounts first queued",
         {{1, "a1"}, {1, "a2"}, {1, "a3"}, {2, "b1"}, {2, "b2"}, {3, "c1"}},
         {"a1", "b1", "c1", "a2", "b2", "a3"}},
        {"a late account goes before the rest of a backlog",
         {{1, "a1"}, {1, "a2"}, {1, "a3"}, {1, "a4"}, {1, "a5"}, {2, "b1"}},
         {"a1", "b1", "a2", "a3", "a4", "a5"}},
        {"the holder's account is only one more turn",
         {{1, "a1"}, {HeldPool::kHolder, "h1"}, {1, "a2"}, {HeldPool::kHolder, "h2"}},
         {"a1", "h1", "a2", "h2"}},
        {"accounts that matter are only those with work",
         {{1, "a1"}, {2, "b1"}, {0, "s1"}, {UINT32_MAX, "u1"}, {UINT32_MAX, "u2"}},
         {"a1", "b1", "s1", "u1", "u2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldPool held;
        for (const auto& [account, name] : c.submitted) held.Submit(account, name);
        EXPECT_EQ(held.Run(), c.ran);
    }
}

// Work a task queues for its own account goes behind the turns of the others.
TEST(PoolTest, WorkQueuedFromATaskWaitsForTheOthersTurns) {
    HeldPool held;
    held.pool().Submit(1, [&] {
        held.Record("a1");
        held.Submit(1, "a2");
    });
    held.Submit(2, "b1");
    held.Submit(2, "b2");
    EXPECT_EQ(held.Run(), (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

// With a bound of one task per account, a second thread never runs the held
// account's next task: it serves the other account, whose work came later.
TEST(PoolTest, OneAccountRunsNoMoreThanItsBoundAtOnce) {
    Pool pool(2, 1);
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false, otherRan = false;
    std::vector<std::string> order;
    pool.Submit(1, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        order.push_back("a1");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    pool.Submit(1, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("a2");
    });
    pool.Submit(2, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("b1");
        otherRan = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return otherRan; });
        // The free thread took the other account's task, not a2 before it.
        EXPECT_EQ(order, std::vector<std::string>{"b1"});
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(pool.Stop(Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2"}));
}

// Many threads submitting for many accounts while the pool runs: every task
// runs once, a stop runs what is still queued (label `concurrency`: TSan).
TEST(PoolTest, EveryTaskRunsOnceUnderConcurrentSubmits) {
    constexpr int kSubmitters = 6, kEach = 2000;
    std::atomic<int> ran{0};
    std::vector<std::atomic<int>> perAccount(4);
    {
        Pool pool(4, 2);
        std::vector<std::thread> submitters;
        for (int t = 0; t < kSubmitters; ++t)
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::uint32_t account = static_cast<std::uint32_t>((t + i) % 4);
                    pool.Submit(account, [&, account] {
                        ran.fetch_add(1);
                        perAccount[account].fetch_add(1);
                    });
                }
            });
        for (auto& s : submitters) s.join();
        EXPECT_TRUE(pool.Stop(Clock::now() + std::chrono::seconds(60)));
    }
    EXPECT_EQ(ran.load(), kSubmitters * kEach);
    for (auto& n : perAccount) EXPECT_EQ(n.load(), kSubmitters * kEach / 4);
}

// Work handed over in bursts, the pool's threads falling asleep between them
// and woken one by one: every task runs with no stop to push it, whatever the
// bound per account (a bound freed wakes a thread for the account's next task).
TEST(PoolTest, NoTaskWaitsForAStopWhileThreadsSleepAndWake) {
    constexpr int kSubmitters = 4, kBursts = 64, kEach = 8;  // bursts of 1 to 8 tasks
    for (const std::size_t perAccount : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(perAccount);
        std::atomic<int> ran{0};
        Pool pool(4, perAccount);
        std::vector<std::thread> submitters;
        for (int t = 0; t < kSubmitters; ++t)
            submitters.emplace_back([&, t] {
                for (int b = 0; b < kBursts; ++b) {
                    for (int i = 0; i < 1 + b % kEach; ++i)
                        pool.Submit(static_cast<std::uint32_t>((t + b) % 3), [&] { ran.fetch_add(1); });
                    // The threads run out of work and sleep.
                    if (b % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        for (auto& s : submitters) s.join();
        const int total = kSubmitters * (kBursts / kEach) * (kEach * (kEach + 1) / 2);
        EXPECT_TRUE(WaitUntil([&] { return ran.load() == total; })) << ran.load();
        // One task at a time, each to a pool whose threads all sleep.
        for (int i = 1; i <= 20; ++i) {
            pool.Submit(static_cast<std::uint32_t>(i % 3), [&] { ran.fetch_add(1); });
            ASSERT_TRUE(WaitUntil([&] { return ran.load() == total + i; })) << "task " << i << " never ran";
        }
        EXPECT_TRUE(pool.Stop(Clock::now() + std::chrono::seconds(30)));
    }
}

// A loop is woken only while it sleeps: posts from many threads, some while
// it sleeps and some while it runs what was posted before, all run on it, and
// none waits for the loop's own once-a-second wake.
TEST(LoopTest, EveryPostRunsWhetherTheLoopSleepsOrNot) {
    constexpr int kPosters = 6, kEach = 3000;
    auto core = std::make_shared<Core>();
    auto pool = std::make_shared<Pool>(1);
    auto loop = std::make_shared<Loop>(core, -1, pool);
    std::string error;
    ASSERT_TRUE(loop->Init(error)) << error;
    std::thread runner([loop] { loop->Run(); });
    std::atomic<int> ran{0};
    int onLoop = 0;  // touched by the loop's thread alone
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                loop->Post([&] {
                    ++onLoop;
                    ran.fetch_add(1);
                });
                // Pauses let the loop run out of work and sleep.
                if ((i + t) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (auto& p : posters) p.join();
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == kPosters * kEach; })) << ran.load();
    // One post at a time, each once the loop has gone back to sleep.
    for (int i = 0; i < 50; ++i) {
        const int before = ran.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        loop->Post([&] { ran.fetch_add(1); });
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == before + 1; })) << "post " << i << " never ran";
    }
    EXPECT_EQ(loop->MissedWakes(), 0u);
    loop->RequestStop(Clock::now() + std::chrono::seconds(10));
    runner.join();
    EXPECT_EQ(onLoop, kPosters * kEach);
    EXPECT_TRUE(pool->Stop(Clock::now() + std::chrono::seconds(10)));
}

}  // namespace
