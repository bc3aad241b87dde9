// The proxy face's event loops: each owns its sockets (accepting, reading
// heads, idle keep-alive, relaying); a bounded pool runs what blocks (the
// handler's calls, attribution, name resolution, leaf certificates), unless
// a decision runs in place on its loop, watched by the overseer.
#pragma once

#include "proxy_core.h"

#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dwplatform::netfilter::detail {

class Session;
class Loop;

// Threads that run queued work. Each account's work is queued apart and the
// accounts take turns, one task each: one account's backlog (a flood of
// connections) delays another's work by at most a task per account queued,
// never by the whole backlog. Within an account tasks start in their order.
// With `chargeCpu`, a task started while another account has work charges
// its CPU time to its account, and an account that has used more than
// kCpuLead beyond another with work queued lets that one go first: turns are
// equal in CPU, not only in tasks, so dear tasks (a P-384 key exchange, a new
// connection's attribution) take no larger share than cheap ones.
class Pool {
public:
    struct Options {
        // Tasks of one account running at once while another account has work
        // queued or running, here or on `peer` (0: no bound; an account alone
        // always has every thread).
        std::size_t perAccount = 0;
        int nice = 0;  // the threads' niceness
        bool chargeCpu = false;
        std::shared_ptr<Pool> peer;
    };
    explicit Pool(std::size_t threads) : Pool(threads, Options{}) {}
    Pool(std::size_t threads, Options options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void Submit(std::uint32_t account, std::function<void()> work);
    // Runs what is queued and joins the threads; false when some still ran at
    // the deadline (they end on their own, keeping their own state alive).
    bool Stop(Clock::time_point deadline);
    // Whether an account other than `account` has work queued or running, or
    // had some within kStillBusy (requests come and go between decisions).
    bool OthersBusy(std::uint32_t account) const;
    // Whether a task of `account` may run outside the pool: while no other
    // account's work waits here for a thread, it takes no one's turn. The
    // account counts as busy for kStillBusy then, as after a task of its own.
    bool MayRunElsewhere(std::uint32_t account);

    static constexpr std::int64_t kCpuLead = 2'000'000;  // ns
    static constexpr auto kStillBusy = std::chrono::milliseconds(100);

private:
    // A thread asleep waits on a word of its own, and is woken by the one that
    // takes it off the list: one wake-up per sleeper, never a herd.
    struct Sleeper {
        std::atomic<std::uint32_t> woken{0};
    };
    struct State {
        mutable AdaptiveMutex mutex;
        std::condition_variable_any ended;
        std::unordered_map<std::uint32_t, std::deque<std::function<void()>>> queues;  // each non-empty
        std::deque<std::uint32_t> turns;  // the accounts with work queued, next first
        std::unordered_map<std::uint32_t, std::size_t> running;
        // CPU (ns) charged to each account with work queued or running; one
        // that comes back after a pause starts level with the least of the others.
        std::unordered_map<std::uint32_t, std::int64_t> used;
        // When accounts without work now last had some, for kStillBusy.
        std::unordered_map<std::uint32_t, Clock::time_point> lately;
        std::size_t perAccount = 0;
        bool chargeCpu = false;
        std::shared_ptr<Pool> peer;
        bool stopping = false;
        std::size_t alive = 0;
        std::size_t queued = 0;             // tasks not yet taken
        std::deque<Sleeper> slots;          // one per thread
        std::vector<Sleeper*> sleepers;     // asleep, the last to sleep woken first
        std::size_t waking = 0;             // woken and not yet up
        bool OthersBusy(std::uint32_t account) const;
        // The first account in turn that may start another task, or turns.end().
        std::deque<std::uint32_t>::iterator Next();
        // A sleeper to wake for the work queued (taken off the list), or null:
        // none while as many are on their way as tasks wait.
        Sleeper* TakeSleeper();
        // Every sleeper, taken off the list and counted as on its way.
        std::vector<Sleeper*> TakeAllSleepers();
    };
    static void Run(std::shared_ptr<State> state, Sleeper* self, int nice);
    static void WakeUp(Sleeper* sleeper);
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// Watches the decisions the loops run in place. A decision handed to the pool
// costs two wake-ups and their context switches (the pool's thread, then the
// loop's for the answer); one run in place costs none, but while it runs the
// loop's other connections wait. So each loop keeps a stand-in thread asleep,
// and a decision that has run in place for kTakeOverAfter (the engine's lock
// held by a reload, a session's pipe full) has its loop handed to the stand-in:
// no connection waits on another's decision for longer. The overseer ticks
// only while loops decide in place, and rests once they have not for kRest.
class Overseer {
public:
    Overseer() = default;
    ~Overseer();
    Overseer(const Overseer&) = delete;
    Overseer& operator=(const Overseer&) = delete;
    void Watch(std::shared_ptr<Loop> loop);  // before Start
    void Start();
    void Stop();
    // A loop has started a decision in place (and said so in its DecidingSince).
    void Busy() {
        if (resting_.load() != 0 && resting_.exchange(0) != 0) WakeUp();
    }

    static constexpr auto kTick = std::chrono::milliseconds(1);
    static constexpr auto kTakeOverAfter = std::chrono::milliseconds(2);
    static constexpr auto kRest = std::chrono::seconds(1);

private:
    void Run();
    void WakeUp();
    std::vector<std::weak_ptr<Loop>> loops_;
    std::atomic<std::uint32_t> resting_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One of the proxy's loops: each takes its own share of the client connections
// (the listener wakes one loop per connection) and keeps them to their end.
// With an overseer, two threads serve it in turn (one runs it, the other
// stands in); without, the thread that calls Run.
class Loop : public std::enable_shared_from_this<Loop> {
public:
    Loop(std::shared_ptr<Core> core, int listenFd, std::shared_ptr<Pool> pool,
         std::shared_ptr<Overseer> overseer = nullptr);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool Init(std::string& error);
    // The loop's thread: serves until a stop, then ends every connection and
    // returns once they are closed (or the stop's bound has passed).
    void Run();
    // Whether Run has returned by `deadline`: a thread inside a handler's call
    // past the stop's bound is left to end on its own.
    bool WaitRunEnded(Clock::time_point deadline);
    void StartListening();                         // any thread
    void RequestStop(Clock::time_point deadline);  // any thread
    void Post(std::function<void()> fn);           // any thread: fn runs on the loop
    // Times the loop slept to its time-out with work posted meanwhile: a
    // wake-up lost (or a post at the very moment of the time-out).
    std::uint64_t MissedWakes() const { return missedWakes_.load(std::memory_order_relaxed); }

    // For the overseer: when the decision running in place started (steady
    // clock, ns), or 0 (kTaken: handed over).
    static constexpr std::int64_t kTaken = 1;
    std::int64_t DecidingSince() const { return decidingSince_.load(); }
    // Hands the loop to its stand-in if the decision that started at `since`
    // still runs and the stand-in is ready.
    bool TakeOver(std::int64_t since);

    // For the sessions, on the loop's thread.
    Core& core() { return *core_; }
    bool stopping() const { return stopping_; }
    // Registers a socket once, edge-triggered: every readiness change wakes the
    // session, which tries whatever I/O its state calls for.
    void Watch(Session& session, bool upstream, int fd, bool& watched);
    void SetDeadline(Session& session, Clock::time_point when);
    void ClearDeadline(Session& session);
    // Runs `work` on the pool (the decision pool unless another is given), then
    // `then` on the loop; the session stays alive between. `inPlace`: a
    // decision of the decision pool that may run on the loop's own thread
    // instead, later in this round, while no other account's work waits at
    // the pool and the stand-in is ready to take the loop over.
    void Submit(Session& session, std::function<void()> work, std::function<void()> then, Pool* pool = nullptr,
                bool inPlace = false);
    void Remove(Session& session);
    // The session's reads wait for memory to be given back.
    void Pause(Session& session);
    char* scratch() { return scratch_.get(); }
    static constexpr std::size_t kScratch = 64 * 1024;

private:
    struct InPlace {
        std::shared_ptr<Session> keep;
        std::function<void()> work, then;
    };
    // The stand-in's word: what the thread that does not run the loop does.
    enum StandIn : std::uint32_t {
        kAway = 0,      // in a decision that was taken over, or not started yet
        kReady = 1,     // asleep, ready to take the loop over
        kTakeOver = 2,  // woken to run the loop
        kEnded = 3,     // the loop has ended
    };
    // Decisions run in place in one round for this long at most, the rest on
    // the pool: the loop's other connections wait for a round no longer.
    static constexpr auto kInPlaceRound = std::chrono::microseconds(500);
    // Serves the loop in turn with the other thread; `holder`: this one runs it first.
    void Serve(bool holder);
    // Runs the loop until it ends (true) or is handed over in a decision (false).
    bool Hold();
    // The decisions queued to run in place; false when one ran long and the
    // loop went to the stand-in meanwhile (with the rest of them).
    bool RunInPlace();
    void SubmitToPool(std::shared_ptr<Session> keep, std::function<void()> work, std::function<void()> then,
                      Pool* pool);
    void Accept();
    void Refuse(int fd);
    void RunPosted();
    void RunDeadlines();
    void BeginStop();
    bool DescriptorsLeft() const;
    void ResumePaused();

    std::shared_ptr<Core> core_;
    bool Listen();

    int listenFd_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::shared_ptr<Pool> pool_;
    bool wantListening_ = false;
    std::unique_ptr<char[]> scratch_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::uint64_t nextSerial_ = 1;
    bool stopping_ = false;
    bool listening_ = false;
    Clock::time_point stopDeadline_{};
    Clock::time_point acceptResume_{};
    std::set<std::uint64_t> paused_;
    std::uint64_t freedSeen_ = 0;
    Clock::time_point nextResume_{};
    Clock::time_point nextStallCheck_{};

    std::shared_ptr<Overseer> overseer_;
    std::deque<InPlace> inPlace_;
    std::atomic<std::int64_t> decidingSince_{0};
    std::atomic<std::uint32_t> standIn_{kAway};
    std::thread standInThread_;
    std::mutex runMutex_;
    std::condition_variable runChanged_;
    int serving_ = 0;          // threads inside Serve
    bool runEnded_ = false;    // Run has returned

    AdaptiveMutex postMutex_;
    std::vector<std::function<void()>> posted_;
    std::atomic<bool> sleeping_{false};  // in epoll_wait, or about to be
    std::atomic<bool> hasPosted_{false};  // posted_ is not empty
    std::atomic<std::uint64_t> missedWakes_{0};
};

}  // namespace dwplatform::netfilter::detail
