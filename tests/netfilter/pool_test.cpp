// The decision pool's order across accounts: each account's work waits for at
// most one task of every other account, whatever backlog those hold; and the
// wake-ups of the pool's threads and of a loop, which must never be lost.
#include "proxy_loop.h"
#include "proxy_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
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
    explicit HeldPool(bool chargeCpu = false) : pool_(1, Pool::Options{0, 0, chargeCpu}) {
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

// A decision may run outside the pool only while no other account's work
// waits for a thread (its own waiting, or another's running, takes no turn),
// and the account then counts as busy for the others, as after a task here.
TEST(PoolTest, RunsElsewhereOnlyWhileNoOtherAccountWaits) {
    HeldPool held;  // the holder (account 7) runs, nothing waits
    EXPECT_TRUE(held.pool().MayRunElsewhere(1));
    EXPECT_TRUE(held.pool().OthersBusy(HeldPool::kHolder));  // 1 counts as busy now
    held.Submit(1, "a1");                                      // 1's own work waits
    EXPECT_TRUE(held.pool().MayRunElsewhere(1));
    EXPECT_FALSE(held.pool().MayRunElsewhere(2));
    held.Submit(2, "b1");
    EXPECT_FALSE(held.pool().MayRunElsewhere(1));
    EXPECT_EQ(held.Run(), (std::vector<std::string>{"a1", "b1"}));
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

// A task that waits until released, and whether it has started.
class Gate {
public:
    std::function<void()> Task(std::string name, std::vector<std::string>& order) {
        return [this, name, &order] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            order.push_back(name);
        };
    }
    std::function<void()> Mark(std::string name, std::vector<std::string>& order) {
        return [this, name, &order] {
            std::lock_guard<std::mutex> lock(mutex_);
            order.push_back(name);
            changed_.notify_all();
        };
    }
    // Bounded only so that a fault fails instead of hanging.
    bool WaitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= n; });
    }
    void WaitFor(const std::vector<std::string>& order, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return order.size() >= n; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
};

// An account alone has every thread: a browser opening many tabs is not held
// to the bound meant against other accounts.
TEST(PoolTest, AnAccountAloneRunsOnEveryThread) {
    Pool pool(2, Pool::Options{1});
    Gate gate;
    std::vector<std::string> order;
    pool.Submit(1, gate.Task("a1", order));
    pool.Submit(1, gate.Task("a2", order));
    EXPECT_TRUE(gate.WaitStarted(2));  // both at once, though the bound is one
    gate.Release();
    EXPECT_TRUE(pool.Stop(Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(order.size(), 2u);
}

// While another account has work, here or on the peer pool (the decisions),
// a free thread never runs the held account's next task: it serves a third
// account, whose work came later.
TEST(PoolTest, OneAccountRunsNoMoreThanItsBoundWhileOthersHaveWork) {
    for (const bool onPeer : {false, true}) {
        SCOPED_TRACE(onPeer ? "the other account's decision on the peer" : "the other account's task here");
        auto peer = std::make_shared<Pool>(1);
        // Here the other account holds a thread of its own; one is left free either way.
        Pool pool(onPeer ? 2 : 3, Pool::Options{1, 0, false, peer});
        Gate gate, peerGate;
        std::vector<std::string> order, peerOrder;
        if (onPeer) {
            peer->Submit(2, peerGate.Task("p1", peerOrder));
            ASSERT_TRUE(peerGate.WaitStarted(1));
        }
        pool.Submit(1, gate.Task("a1", order));
        ASSERT_TRUE(gate.WaitStarted(1));
        if (!onPeer) {
            pool.Submit(2, gate.Task("b1", order));
            ASSERT_TRUE(gate.WaitStarted(2));
        }
        pool.Submit(1, gate.Mark("a2", order));
        pool.Submit(3, gate.Mark("c1", order));
        gate.WaitFor(order, 1);
        {
            std::lock_guard<std::mutex> lock(gate.mutex());
            EXPECT_EQ(order, std::vector<std::string>{"c1"});
        }
        gate.Release();
        peerGate.Release();
        EXPECT_TRUE(pool.Stop(Clock::now() + std::chrono::seconds(30)));
        EXPECT_TRUE(peer->Stop(Clock::now() + std::chrono::seconds(30)));
        EXPECT_EQ(order.size(), onPeer ? 3u : 4u);
    }
}

// With CPU charged, turns are equal in CPU: an account whose tasks burn CPU
// lets another's cheap tasks go first once it is ahead by more than the lead
// (its own tasks still run in their order). CPU time, not wall time, is what
// is charged. Without charging, turns are task by task.
TEST(PoolTest, AnAccountAheadInCpuWaitsForTheOthers) {
    const auto burn = [](std::chrono::nanoseconds cpu) {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do {
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec) < cpu.count());
    };
    const auto dear = std::chrono::nanoseconds(3 * Pool::kCpuLead);
    for (const bool chargeCpu : {false, true}) {
        SCOPED_TRACE(chargeCpu ? "CPU charged" : "not charged");
        HeldPool held(chargeCpu);
        for (const char* name : {"a1", "a2", "a3"})
            held.pool().Submit(1, [&held, &burn, dear, name] {
                burn(dear);
                held.Record(name);
            });
        for (const char* name : {"b1", "b2", "b3", "b4"}) held.Submit(2, name);
        EXPECT_EQ(held.Run(), chargeCpu ? (std::vector<std::string>{"a1", "b1", "b2", "b3", "b4", "a2", "a3"})
                                        : (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "b4"}));
    }
}

// Many threads submitting for many accounts while the pool runs: every task
// runs once, a stop runs what is still queued (label `concurrency`: TSan).
TEST(PoolTest, EveryTaskRunsOnceUnderConcurrentSubmits) {
    constexpr int kSubmitters = 6, kEach = 2000;
    std::atomic<int> ran{0};
    std::vector<std::atomic<int>> perAccount(4);
    {
        Pool pool(4, Pool::Options{2, 0, true});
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
    // The bound of one with CPU charged is the handshake pool's.
    for (const auto& [perAccount, chargeCpu] :
         {std::pair<std::size_t, bool>{0, false}, {1, false}, {1, true}}) {
        SCOPED_TRACE(std::to_string(perAccount) + (chargeCpu ? " charged" : ""));
        std::atomic<int> ran{0};
        Pool pool(4, Pool::Options{perAccount, 0, chargeCpu});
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
