// The proxy face's event loop and decision pool.
#include "proxy_loop.h"

#include "proxy_internal.h"
#include "proxy_session.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dwplatform::netfilter::detail {

namespace {
constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of descriptors: try again after
// Reads paused for memory try again this often once some was given back (and
// at least once a second).
constexpr auto kResumeEvery = std::chrono::milliseconds(20);
constexpr auto kResumeAnyway = std::chrono::seconds(1);
// While an account holds more than its share of memory, a client that has
// taken none of its answer for this long is ended.
constexpr auto kStallGrace = std::chrono::seconds(5);
constexpr auto kStallCheckEvery = std::chrono::milliseconds(250);

std::uint64_t KeyOf(std::uint64_t serial, bool upstream) {
    return serial * 2 + (upstream ? 1 : 0);
}
}  // namespace

// --- pool ------------------------------------------------------------------------------------

Pool::Pool(std::size_t threads, Options options) : state_(std::make_shared<State>()) {
    state_->alive = threads;
    state_->perAccount = options.perAccount == 0 ? threads : options.perAccount;
    state_->chargeCpu = options.chargeCpu;
    state_->peer = std::move(options.peer);
    state_->slots.resize(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back(Run, state_, &state_->slots[i], options.nice);
}

Pool::~Pool() {
    std::vector<Sleeper*> all;
    {
        std::lock_guard<AdaptiveMutex> lock(state_->mutex);
        state_->stopping = true;
        all = state_->TakeAllSleepers();
    }
    for (Sleeper* s : all) WakeUp(s);
    // Threads still running (a handler that never returns) keep their own state.
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
}

void Pool::Submit(std::uint32_t account, std::function<void()> work) {
    Sleeper* wake = nullptr;
    {
        std::lock_guard<AdaptiveMutex> lock(state_->mutex);
        auto& queue = state_->queues[account];
        if (queue.empty()) state_->turns.push_back(account);
        queue.push_back(std::move(work));
        ++state_->queued;
        if (state_->used.count(account) == 0) {
            // Level with the least of those at work: a pause banks no CPU.
            // (Without charging, `used` only tells which accounts have work.)
            std::int64_t least = 0;
            bool any = false;
            for (const auto& [other, ns] : state_->used) {
                least = any ? std::min(least, ns) : ns;
                any = true;
            }
            state_->used[account] = least;
        }
        wake = state_->TakeSleeper();
    }
    if (wake) WakeUp(wake);
}

bool Pool::Stop(Clock::time_point deadline) {
    std::unique_lock<AdaptiveMutex> lock(state_->mutex);
    state_->stopping = true;
    const std::vector<Sleeper*> all = state_->TakeAllSleepers();
    lock.unlock();
    for (Sleeper* s : all) WakeUp(s);
    lock.lock();
    const bool ended = state_->ended.wait_until(lock, deadline, [&] { return state_->alive == 0; });
    lock.unlock();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (ended)
            t.join();
        else
            t.detach();
    }
    return ended;
}

bool Pool::OthersBusy(std::uint32_t account) const {
    std::lock_guard<AdaptiveMutex> lock(state_->mutex);
    return state_->OthersBusy(account);
}

bool Pool::MayRunElsewhere(std::uint32_t account) {
    std::lock_guard<AdaptiveMutex> lock(state_->mutex);
    for (const std::uint32_t other : state_->turns)
        if (other != account) return false;
    state_->lately[account] = Clock::now();
    return true;
}

bool Pool::State::OthersBusy(std::uint32_t account) const {
    // `used` holds exactly the accounts with work queued or running.
    if (used.size() > 1 || (used.size() == 1 && used.begin()->first != account)) return true;
    const auto since = Clock::now() - kStillBusy;
    for (const auto& [other, when] : lately)
        if (other != account && when > since) return true;
    return false;
}

std::deque<std::uint32_t>::iterator Pool::State::Next() {
    // Those that may start a task now: under their bound, or past it while no
    // other account has work here or on the peer. (The peer never asks this
    // pool, so the two locks are always taken in this order.)
    const auto mayStart = [this](std::uint32_t account) {
        const auto r = running.find(account);
        if (r == running.end() || r->second < perAccount) return true;
        return !OthersBusy(account) && !(peer && peer->OthersBusy(account));
    };
    if (!chargeCpu) return std::find_if(turns.begin(), turns.end(), mayStart);
    std::int64_t least = 0;
    bool any = false;
    for (const std::uint32_t account : turns) {
        if (!mayStart(account)) continue;
        const std::int64_t ns = used[account];
        least = any ? std::min(least, ns) : ns;
        any = true;
    }
    if (!any) return turns.end();
    // The first in turn that is not ahead of the least used by more than the lead.
    return std::find_if(turns.begin(), turns.end(), [&](std::uint32_t account) {
        return used[account] - least <= kCpuLead && mayStart(account);
    });
}

namespace {
std::int64_t ThreadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

Pool::Sleeper* Pool::State::TakeSleeper() {
    if (sleepers.empty() || queued <= waking || Next() == turns.end()) return nullptr;
    Sleeper* s = sleepers.back();
    sleepers.pop_back();
    ++waking;
    return s;
}

std::vector<Pool::Sleeper*> Pool::State::TakeAllSleepers() {
    std::vector<Sleeper*> all;
    all.swap(sleepers);
    waking += all.size();
    return all;
}

void Pool::WakeUp(Sleeper* sleeper) {
    sleeper->woken.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &sleeper->woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Pool::Run(std::shared_ptr<State> state, Sleeper* self, int nice) {
    if (nice != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    std::unique_lock<AdaptiveMutex> lock(state->mutex);
    while (true) {
        auto next = state->Next();
        while (next == state->turns.end() && !(state->stopping && state->turns.empty())) {
            self->woken.store(0, std::memory_order_relaxed);
            state->sleepers.push_back(self);
            lock.unlock();
            while (self->woken.load(std::memory_order_acquire) == 0)
                ::syscall(SYS_futex, &self->woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            lock.lock();
            --state->waking;  // counted by the one that woke it
            next = state->Next();
        }
        if (next == state->turns.end()) break;  // stopping, and nothing is left
        const std::uint32_t account = *next;
        state->turns.erase(next);
        auto queue = state->queues.find(account);
        std::function<void()> task = std::move(queue->second.front());
        queue->second.pop_front();
        --state->queued;
        if (queue->second.empty())
            state->queues.erase(queue);
        else
            state->turns.push_back(account);  // its next task after the others' turns
        ++state->running[account];
        // The thread's clock is a system call, not a read of shared memory: a
        // task is timed only while another account has work, the only time
        // its CPU decides anything.
        const bool charge = state->chargeCpu && state->OthersBusy(account);
        Sleeper* other = state->TakeSleeper();
        lock.unlock();
        if (other) WakeUp(other);
        const std::int64_t start = charge ? ThreadCpuNs() : 0;
        task();
        task = nullptr;  // what it holds goes before the account's turn is given back
        const std::int64_t spent = charge ? ThreadCpuNs() - start : 0;
        lock.lock();
        const auto r = state->running.find(account);
        // A thread may be waiting on this account's bound alone;
        // this one looks for work itself before it sleeps.
        const bool freed = r->second-- == state->perAccount && state->queues.count(account) != 0;
        if (r->second == 0) state->running.erase(r);
        bool left = false;  // the account's last work ended: others' bounds may lift
        if (state->queues.count(account) != 0 || state->running.count(account) != 0) {
            state->used[account] += spent;
        } else {
            left = true;
            state->used.erase(account);  // no work left: it banks nothing
            const auto now = Clock::now();
            for (auto it = state->lately.begin(); it != state->lately.end();)
                it = it->second <= now - kStillBusy ? state->lately.erase(it) : std::next(it);
            state->lately[account] = now;
        }
        if (state->stopping && state->turns.empty() && !state->sleepers.empty()) {
            // In a stop, those asleep because what was left waited on a bound end now.
            const std::vector<Sleeper*> all = state->TakeAllSleepers();
            lock.unlock();
            for (Sleeper* s : all) WakeUp(s);
            lock.lock();
        } else if (freed || left) {
            // (Else this thread takes what is startable itself, and wakes
            // another as it does if more is.)
            if (Sleeper* s = state->TakeSleeper()) {
                lock.unlock();
                WakeUp(s);
                lock.lock();
            }
        }
    }
    --state->alive;
    state->ended.notify_all();
}

// --- overseer ---------------------------------------------------------------------------------

namespace {
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
}  // namespace

Overseer::~Overseer() {
    Stop();
}

void Overseer::Watch(std::shared_ptr<Loop> loop) {
    loops_.push_back(loop);
}

void Overseer::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Overseer::Stop() {
    stop_.store(true);
    resting_.store(0);
    WakeUp();
    if (thread_.joinable()) thread_.join();
}

void Overseer::WakeUp() {
    FutexWake(resting_);
}

void Overseer::Run() {
    const std::int64_t takeOverAfter = std::chrono::nanoseconds(kTakeOverAfter).count();
    auto lastBusy = Clock::now();
    const auto anyDeciding = [this](bool takeOver) {
        bool any = false;
        const std::int64_t now = NowNs();
        for (const auto& weak : loops_) {
            const std::shared_ptr<Loop> loop = weak.lock();
            if (!loop) continue;
            const std::int64_t since = loop->DecidingSince();
            if (since == 0 || since == Loop::kTaken) continue;
            any = true;
            if (takeOver && now - since >= takeOverAfter) loop->TakeOver(since);
        }
        return any;
    };
    while (!stop_.load()) {
        if (anyDeciding(true)) {
            lastBusy = Clock::now();
        } else if (Clock::now() - lastBusy >= kRest) {
            // A decision started before the word is set is seen by the look
            // after it; one started after finds it set and wakes the overseer.
            resting_.store(1);
            if (!anyDeciding(false) && !stop_.load()) FutexWait(resting_, 1);
            resting_.store(0);
            lastBusy = Clock::now();
            continue;
        }
        std::this_thread::sleep_for(kTick);
    }
}

// --- loop -------------------------------------------------------------------------------------

Loop::Loop(std::shared_ptr<Core> core, int listenFd, std::shared_ptr<Pool> pool, std::shared_ptr<Overseer> overseer)
    : core_(std::move(core)),
      listenFd_(listenFd),
      pool_(std::move(pool)),
      scratch_(new char[kScratch]),
      overseer_(std::move(overseer)) {}

Loop::~Loop() {
    sessions_.clear();
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Loop::Init(std::string& error) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ < 0 || wakeFd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Edge-triggered: every write wakes the loop once, and the count it adds
    // need not be read back (it would take half a million years to fill).
    epoll_event wake{};
    wake.events = EPOLLIN | EPOLLET;
    wake.data.u64 = kWakeKey;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool Loop::Listen() {
    // A new connection wakes one of the loops, not all of them.
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.u64 = kListenKey;
    listening_ = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listen) == 0;
    return listening_;
}

void Loop::StartListening() {
    Post([this] {
        wantListening_ = true;
        if (!stopping_ && !listening_) Listen();
    });
}

// The loop is woken only when it sleeps, or is about to: it says so before it
// looks at the queue a last time and waits, so a post either is seen by that
// look or finds it asleep. The first post to find it so wakes it.
void Loop::Post(std::function<void()> fn) {
    {
        std::lock_guard<AdaptiveMutex> lock(postMutex_);
        posted_.push_back(std::move(fn));
        hasPosted_.store(true);
    }
    if (sleeping_.exchange(false)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void Loop::RequestStop(Clock::time_point deadline) {
    Post([this, deadline] {
        stopDeadline_ = deadline;
        BeginStop();
    });
}

void Loop::BeginStop() {
    if (stopping_) return;
    stopping_ = true;
    if (listening_) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        listening_ = false;
    }
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (auto& [serial, s] : sessions_) all.push_back(s);
    for (auto& s : all) s->Abort();
}

void Loop::Run() {
    if (overseer_) {
        {
            std::lock_guard<std::mutex> lock(runMutex_);
            serving_ = 2;
        }
        standInThread_ = std::thread([self = shared_from_this()] { self->Serve(false); });
        Serve(true);
        // The stand-in may still be inside a decision taken over.
        bool out = false;
        {
            std::unique_lock<std::mutex> lock(runMutex_);
            out = runChanged_.wait_until(lock, std::max(stopDeadline_, Clock::now()), [this] { return serving_ == 0; });
        }
        if (out)
            standInThread_.join();
        else
            standInThread_.detach();
    } else {
        Hold();
    }
    std::lock_guard<std::mutex> lock(runMutex_);
    runEnded_ = true;
    runChanged_.notify_all();
}

bool Loop::WaitRunEnded(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(runMutex_);
    return runChanged_.wait_until(lock, deadline, [this] { return runEnded_; });
}

void Loop::Serve(bool holder) {
    while (true) {
        if (holder) {
            if (Hold()) {
                if (standIn_.exchange(kEnded) == kReady) FutexWake(standIn_);
                break;
            }
            // Taken over while deciding: the other thread runs the loop now,
            // once it is up.
            while (standIn_.load() == kTakeOver) std::this_thread::yield();
        }
        std::uint32_t away = kAway;
        if (!standIn_.compare_exchange_strong(away, kReady)) break;  // the loop has ended
        std::uint32_t word;
        while ((word = standIn_.load()) == kReady) FutexWait(standIn_, kReady);
        if (word == kEnded) break;
        standIn_.store(kAway);
        holder = true;
    }
    std::lock_guard<std::mutex> lock(runMutex_);
    --serving_;
    runChanged_.notify_all();
}

bool Loop::TakeOver(std::int64_t since) {
    // The stand-in leaves kReady only by a take-over, and the loop ends only
    // on a thread that is not deciding: the two words agree meanwhile.
    if (standIn_.load() != kReady) return false;
    if (!decidingSince_.compare_exchange_strong(since, kTaken)) return false;
    standIn_.store(kTakeOver);
    FutexWake(standIn_);
    return true;
}

bool Loop::RunInPlace() {
    // Those queued before this round's first: what they queue in turn waits
    // for the next round.
    if (inPlace_.empty()) return true;
    const std::size_t queued = inPlace_.size();
    const std::int64_t roundEnds = NowNs() + std::chrono::nanoseconds(kInPlaceRound).count();
    for (std::size_t i = 0; i < queued && !inPlace_.empty(); ++i) {
        InPlace d = std::move(inPlace_.front());
        inPlace_.pop_front();
        const std::uint32_t account = d.keep->account();
        if (standIn_.load() != kReady || (i > 0 && NowNs() >= roundEnds) || !pool_->MayRunElsewhere(account)) {
            SubmitToPool(std::move(d.keep), std::move(d.work), std::move(d.then), nullptr);
            continue;
        }
        decidingSince_.store(NowNs());
        overseer_->Busy();
        try {
            d.work();
        } catch (const std::exception& e) {
            ProxyLog(std::string("a decision failed: ") + e.what());
        } catch (...) {
            ProxyLog("a decision failed");
        }
        if (decidingSince_.exchange(0) == kTaken) {
            // The loop is the stand-in's now, with the decisions still queued
            // (they went to it with the loop, not after this one): the answer
            // goes to it by post, and this thread touches the loop no more.
            Post([keep = std::move(d.keep), then = std::move(d.then)] { then(); });
            return false;
        }
        d.then();
    }
    return true;
}

bool Loop::Hold() {
    epoll_event events[256];
    while (true) {
        if (stopping_) {
            if (sessions_.empty()) break;
            if (Clock::now() >= stopDeadline_) {
                ProxyLog(std::to_string(sessions_.size()) + " connections still closing after the stop");
                break;
            }
        }
        auto next = Clock::now() + std::chrono::seconds(1);
        if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
        if (wantListening_ && !listening_ && !stopping_) next = std::min(next, acceptResume_);
        if (stopping_) next = std::min(next, stopDeadline_);
        if (!paused_.empty()) next = std::min(next, Clock::now() + kResumeEvery);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        int timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000));
        sleeping_.store(true);
        if (hasPosted_.load() || !inPlace_.empty()) timeout = 0;
        const int n = ::epoll_wait(epollFd_, events, 256, timeout);
        sleeping_.store(false);
        if (n == 0 && timeout > 0) {
            // Woken by the time-out alone: what was posted meanwhile should
            // have woken the loop.
            std::lock_guard<AdaptiveMutex> lock(postMutex_);
            if (!posted_.empty()) missedWakes_.fetch_add(1, std::memory_order_relaxed);
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kListenKey) {
                Accept();
            } else if (key == kWakeKey) {
                // The posted work runs below.
            } else {
                auto it = sessions_.find(key / 2);
                if (it == sessions_.end()) continue;  // ended earlier in this round
                std::shared_ptr<Session> s = it->second;
                s->OnIo((key & 1) != 0, events[i].events);
            }
        }
        RunPosted();
        if (!RunInPlace()) return false;
        RunDeadlines();
        ResumePaused();
        ProxyLogTick();
        if (wantListening_ && !listening_ && !stopping_ && Clock::now() >= acceptResume_) Listen();
    }
    // What is left (the stop's bound has passed) is dropped with the loop.
    std::vector<std::shared_ptr<Session>> left;
    for (auto& [serial, s] : sessions_) left.push_back(s);
    sessions_.clear();
    deadlines_.clear();
    inPlace_.clear();
    return true;
}

void Loop::RunPosted() {
    if (!hasPosted_.load()) return;
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<AdaptiveMutex> lock(postMutex_);
        batch.swap(posted_);
        hasPosted_.store(false);
    }
    for (auto& fn : batch) fn();
}

void Loop::RunDeadlines() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::uint64_t serial = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = sessions_.find(serial);
        if (it == sessions_.end()) continue;
        std::shared_ptr<Session> s = it->second;
        s->hasDeadline = false;
        s->OnDeadline();
    }
}

void Loop::Pause(Session& session) {
    paused_.insert(session.serial());
}

void Loop::ResumePaused() {
    const auto now = Clock::now();
    if (!paused_.empty() && now >= nextResume_) {
        const std::uint64_t freed = core_->shares.Freed();
        if (freed != freedSeen_ || now >= nextResume_ + kResumeAnyway) {
            freedSeen_ = freed;
            nextResume_ = now + kResumeEvery;
            std::vector<std::uint64_t> waiting(paused_.begin(), paused_.end());
            paused_.clear();
            for (std::uint64_t serial : waiting) {
                auto it = sessions_.find(serial);
                if (it == sessions_.end()) continue;
                std::shared_ptr<Session> s = it->second;
                s->Resume();
            }
        }
    }
    if (now >= nextStallCheck_) {
        nextStallCheck_ = now + kStallCheckEvery;
        if (sessions_.empty() || !core_->shares.AnyOverShare(core_->memoryBudget)) return;
        std::vector<std::shared_ptr<Session>> all;
        all.reserve(sessions_.size());
        for (auto& [serial, s] : sessions_) all.push_back(s);
        for (auto& s : all) s->CutIfStalled(now, kStallGrace);
    }
}

// Every descriptor the proxy holds is counted: two per client connection (its
// own and its server's), the process handles attribution keeps, and room for
// the service's own files.
bool Loop::DescriptorsLeft() const {
    return core_->openClients.load() * 2 + HandleDescriptors() + kDescriptorHeadroom < core_->descriptorLimit;
}

void Loop::Accept() {
    while (true) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the listener rests a moment instead of spinning.
                ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
                listening_ = false;
                acceptResume_ = Clock::now() + kAcceptPause;
            }
            return;
        }
        if (stopping_) {
            ::close(fd);
            continue;
        }
        if (core_->openClients.load() >= core_->maxClients || !DescriptorsLeft()) {
            Refuse(fd);
            continue;
        }
        // The account the kernel recorded for the client's socket: the one
        // whose share of the connections this one takes.
        const PeerSocket socket = FindPeerSocket(peer, core_->listenAddress);
        if (!core_->shares.Take(socket.found ? socket.uid : kUnknownAccount, Shares::kClients, core_->maxClients)) {
            Refuse(fd);
            continue;
        }
        const std::uint64_t serial = nextSerial_++;
        auto session = std::make_shared<Session>(*this, core_, serial, fd, peer, socket);
        sessions_.emplace(serial, session);
        session->Start();
    }
}

void Loop::Refuse(int fd) {
    [[maybe_unused]] const ssize_t n =
        ::send(fd, kAnswer503, std::strlen(kAnswer503), MSG_NOSIGNAL | MSG_DONTWAIT);
    // What the client sent already is taken, so the close does not reset the answer away.
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    for (int i = 0; i < 16 && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

void Loop::Watch(Session& session, bool upstream, int fd, bool& watched) {
    if (fd < 0 || watched) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = KeyOf(session.serial(), upstream);
    watched = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Loop::SetDeadline(Session& session, Clock::time_point when) {
    if (session.hasDeadline) deadlines_.erase({session.deadline, session.serial()});
    session.deadline = when;
    session.hasDeadline = true;
    deadlines_.emplace(when, session.serial());
}

void Loop::ClearDeadline(Session& session) {
    if (session.hasDeadline) deadlines_.erase({session.deadline, session.serial()});
    session.hasDeadline = false;
}

void Loop::Submit(Session& session, std::function<void()> work, std::function<void()> then, Pool* pool,
                  bool inPlace) {
    if (inPlace && !pool && overseer_) {
        // Decided later in this round, once the loop's events are seen to.
        inPlace_.push_back(InPlace{session.shared_from_this(), std::move(work), std::move(then)});
        return;
    }
    SubmitToPool(session.shared_from_this(), std::move(work), std::move(then), pool);
}

void Loop::SubmitToPool(std::shared_ptr<Session> keep, std::function<void()> work, std::function<void()> then,
                        Pool* pool) {
    std::shared_ptr<Loop> self = shared_from_this();
    const std::uint32_t account = keep->account();
    (pool ? pool : pool_.get())->Submit(account, [self, keep, work = std::move(work), then = std::move(then)]() mutable {
        try {
            work();
        } catch (const std::exception& e) {
            ProxyLog(std::string("a decision failed: ") + e.what());
        } catch (...) {
            ProxyLog("a decision failed");
        }
        self->Post([keep, then = std::move(then)] { then(); });
    });
}

void Loop::Remove(Session& session) {
    ClearDeadline(session);
    paused_.erase(session.serial());
    sessions_.erase(session.serial());
}

}  // namespace dwplatform::netfilter::detail
