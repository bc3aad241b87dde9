// The proxy face of the network-filter stand-in: an explicit HTTP/HTTPS proxy
// on loopback whose connections go through the driver's rules and events and
// the protocol layer's filters, as real traffic would under the driver. This
// file starts and stops it and answers the layer's calls about it.
#include <ProtocolFilters.h>
#include <dwplatform/netfilter.h>
#include <dwplatform/netfilter_parsers.h>
#include <dwplatform/netfilter_proxy.h>
#include <dwplatform/paths.h>
#include <dwplatform/platform.h>
#include <nfapi.h>

#include "proxy_core.h"
#include "proxy_internal.h"
#include "proxy_loop.h"
#include "proxy_resolver.h"
#include "proxy_tls.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dwplatform::netfilter::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 10s;
constexpr auto kLoopEndGrace = 1s;  // past the stop's bound: a loop's own last steps
constexpr auto kSubjectWait = 2s;
constexpr const char* kDefaultSubject = "DravikWEB";
constexpr int kHandshakeNice = 10;  // the handshake pool's threads: below the loops and decisions

// Windows socket error codes for the thread's last error.
constexpr std::uint32_t kWsaAccess = 10013, kWsaAddrInUse = 10048, kWsaAddrNotAvail = 10049;
constexpr std::uint32_t kErrorInvalidParameter = 87, kErrorFileNotFound = 2, kErrorGenFailure = 31;

struct Global {
    std::mutex mutex;
    std::shared_ptr<Core> core;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Overseer> overseer;
    std::vector<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    int listenFd = -1;
    bool ready = false;
    std::mutex subjectMutex;
    std::condition_variable subjectSet;
    std::optional<std::string> subject;
    bool subjectWaitEnded = false;
    std::mutex attributionMutex;
    AttributionMap attribution;  // tests only
    ProxyDeadlines testDeadlines;
};

Global& G() {
    static Global* g = new Global;  // pool threads may outlive static destruction
    return *g;
}

std::string RootSubject(bool rootExists) {
    std::unique_lock<std::mutex> lock(G().subjectMutex);
    if (!rootExists)
        G().subjectSet.wait_for(lock, kSubjectWait,
                                [] { return G().subject.has_value() || G().subjectWaitEnded; });
    return G().subject.value_or(kDefaultSubject);
}

void WriteStateFile(const Core& core) {
    nlohmann::json doc = {{"listen", core.listenText},
                          {"rootCa", core.caReady ? core.ca.RootPemPath() : ""},
                          {"pid", static_cast<unsigned long>(::getpid())}};
    const std::string temp = core.stateFile + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << doc.dump() << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(temp, core.stateFile, ec);
}

// The first loop's thread: the root certificate first (the service names it
// on a thread of its own, shortly after nf_init), then every loop listens.
void Serve(std::shared_ptr<Core> core, std::vector<std::shared_ptr<Loop>> loops) {
    std::error_code ec;
    const bool rootExists = std::filesystem::exists(core->certFolder + "/root-ca.pem", ec);
    const std::string subject = RootSubject(rootExists);
    std::string error;
    core->caReady = core->ca.LoadOrCreate(core->certFolder, subject, error);
    if (!core->caReady) ProxyLog("TLS interception off: " + error);
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        if (G().core == core && !core->stopRequested) {
            WriteStateFile(*core);
            G().ready = true;
        }
    }
    for (auto& loop : loops) loop->StartListening();
    ProxyLog("listening on " + core->listenText, false);
    loops.front()->Run();
}

struct ProxyConfig {
    std::string listen;
    std::string upstreamCaFile;
    int maxConnections = kDefaultMaxConnections;
    std::vector<std::string> nameServers;  // empty: the system's
    std::size_t memoryBudget = kDefaultMemoryBudget;
};

std::optional<ProxyConfig> ReadConfig(std::string& problem) {
    std::ifstream in(dwplatform::PlatformRoot() / "machine.json");
    if (!in) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("netfilterProxy")) return std::nullopt;
    const auto& p = doc["netfilterProxy"];
    ProxyConfig c;
    if (!p.is_object() || !p.contains("listen") || !p["listen"].is_string()) {
        problem = "netfilterProxy needs a \"listen\" address";
        return c;
    }
    c.listen = p["listen"].get<std::string>();
    if (p.contains("upstreamCaFile") && p["upstreamCaFile"].is_string()) {
        c.upstreamCaFile = p["upstreamCaFile"].get<std::string>();
        if (c.upstreamCaFile.size() > 2 && c.upstreamCaFile[1] == ':')
            c.upstreamCaFile = dwplatform::WindowsPathToUnix(dwplatform::Utf8ToWide(c.upstreamCaFile));
    }
    if (p.contains("maxConnections") && p["maxConnections"].is_number_integer())
        c.maxConnections = std::clamp(p["maxConnections"].get<int>(), 1, kLimitMaxConnections);
    if (p.contains("nameServers") && p["nameServers"].is_array())
        for (const auto& server : p["nameServers"])
            if (server.is_string()) c.nameServers.push_back(server.get<std::string>());
    if (p.contains("maxMemoryMB") && p["maxMemoryMB"].is_number_integer())
        c.memoryBudget = static_cast<std::size_t>(std::clamp<std::int64_t>(p["maxMemoryMB"].get<std::int64_t>(),
                                                                          kMinMemoryMB, kMaxMemoryMB))
                         << 20;
    return c;
}

std::uint32_t WsaError(int e) {
    switch (e) {
        case EADDRINUSE:
            return kWsaAddrInUse;
        case EADDRNOTAVAIL:
            return kWsaAddrNotAvail;
        case EACCES:
            return kWsaAccess;
        default:
            return kErrorGenFailure;
    }
}

// The descriptor limit, its soft limit raised to the hard one.
std::size_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
}

// The client connections open at once: the descriptor limit less room for the
// service's own files, two per connection.
std::size_t ClientBound(std::size_t descriptors) {
    if (descriptors <= kDescriptorHeadroom + 32) return 16;
    return (descriptors - kDescriptorHeadroom) / 2;
}

Deadlines ConfiguredDeadlines(const ProxyDeadlines& test) {
    Deadlines d;
    auto set = [](std::chrono::milliseconds& value, int ms) {
        if (ms > 0) value = std::chrono::milliseconds(ms);
    };
    set(d.head, test.headMs);
    set(d.keepAlive, test.keepAliveMs);
    set(d.clientHello, test.clientHelloMs);
    set(d.lookup, test.lookupMs);
    set(d.connect, test.connectMs);
    set(d.exchange, test.exchangeMs);
    set(d.tunnel, test.tunnelMs);
    set(d.linger, test.lingerMs);
    return d;
}

}  // namespace

// A page's buffers are large and short-lived. By default glibc maps each block
// over its (adaptive) threshold on its own and returns it at free, so the next
// page of that size faults every page in again: a 500 KB page cost 12 ms of CPU
// instead of 1.2. Blocks up to 4 MiB come from the heap, and free space over
// 16 MiB at a heap's top is still given back; bigger bodies (up to the scan cap)
// are still mapped on their own and returned at once.
namespace {
void KeepPageBuffersInTheHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    });
}
}  // namespace

namespace {
std::atomic<ProxyLogSink> g_logSink{nullptr};
}  // namespace

namespace {
void WriteProxyLine(const std::string& line, bool problem) {
    std::fprintf(stderr, "netfilter proxy: %s\n", line.c_str());
    if (const ProxyLogSink sink = g_logSink.load(std::memory_order_acquire)) sink(problem, line);
}

// Problems a client can cause at will (a malformed ClientHello, a name that
// does not resolve) would otherwise fill the log: the first of each minute
// are written, the rest counted.
constexpr std::size_t kProblemBurst = 10;
constexpr auto kProblemWindow = std::chrono::minutes(1);
struct ProblemLog {
    std::mutex mutex;
    Clock::time_point windowStart{};
    bool windowOpen = false;
    std::size_t written = 0;
    std::atomic<std::size_t> untold{0};
};
ProblemLog& Problems() {
    static ProblemLog* log = new ProblemLog;  // pool threads may outlive static destruction
    return *log;
}
// The count of the window's untold problems, once the window is over (or at once).
void TellUntold(ProblemLog& p, bool now) {
    if (p.untold.load(std::memory_order_relaxed) == 0) return;
    if (!now && Clock::now() - p.windowStart < kProblemWindow) return;
    const std::size_t n = p.untold.exchange(0);
    if (n > 0) WriteProxyLine("problems not logged in the last minute: " + std::to_string(n), true);
}
}  // namespace

void ProxyLog(const std::string& line, bool problem) {
    if (!problem) {
        WriteProxyLine(line, problem);
        return;
    }
    ProblemLog& p = Problems();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        const auto now = Clock::now();
        if (!p.windowOpen || now - p.windowStart >= kProblemWindow) {
            TellUntold(p, true);  // the last minute's rest before this minute's first line
            p.windowOpen = true;
            p.windowStart = now;
            p.written = 0;
        }
        if (p.written >= kProblemBurst) {
            p.untold.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ++p.written;
    }
    WriteProxyLine(line, problem);
}

// A proxy that starts begins a window of its own.
void RestartProblemLog() {
    ProblemLog& p = Problems();
    std::lock_guard<std::mutex> lock(p.mutex);
    TellUntold(p, true);
    p.windowOpen = false;
}

void ProxyLogTick() {
    ProblemLog& p = Problems();
    if (p.untold.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(p.mutex);
    TellUntold(p, false);
}

AttributionMap CurrentAttributionMap() {
    std::lock_guard<std::mutex> lock(G().attributionMutex);
    return G().attribution;
}

bool StartProxy(nfapi::NF_EventHandler* handler, std::uint32_t& error, std::string& message) {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (G().core) return true;
    std::string problem;
    auto config = ReadConfig(problem);
    if (!config) return true;  // off
    KeepPageBuffersInTheHeap();
    sockaddr_storage address{};
    socklen_t length = 0;
    if (problem.empty()) {
        std::string text = config->listen;
        const bool anyPort = text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0;  // a free port
        if (anyPort) text.resize(text.size() - 2);
        Authority listen;
        std::string host;
        std::uint16_t port = 0;
        if (ParseAuthority(text, anyPort ? 1 : 0, listen)) {
            host = listen.host;
            port = anyPort ? 0 : listen.port;
        } else {
            problem = "netfilterProxy listen address " + config->listen + " is not ADDRESS:PORT";
        }
        if (problem.empty()) {
            unsigned char bytes[16];
            const bool v4 = inet_pton(AF_INET, host.c_str(), bytes) == 1;
            const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), bytes) == 1;
            if (v4 && bytes[0] == 127) {
                auto* a = reinterpret_cast<sockaddr_in*>(&address);
                a->sin_family = AF_INET;
                a->sin_port = htons(port);
                std::memcpy(&a->sin_addr, bytes, 4);
                length = sizeof(sockaddr_in);
            } else if (v6 && IN6_IS_ADDR_LOOPBACK(reinterpret_cast<in6_addr*>(bytes))) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&address);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(port);
                std::memcpy(&a->sin6_addr, bytes, 16);
                length = sizeof(sockaddr_in6);
            } else {
                problem = "netfilterProxy listens on loopback only, not " + config->listen;
            }
        }
    }
    if (!problem.empty()) {
        error = kErrorInvalidParameter;
        message = problem;
        ProxyLog(problem);
        return false;
    }
    RestartProblemLog();
    auto core = std::make_shared<Core>();
    core->handler = handler;
    core->maxDeciding = config->maxConnections;
    core->descriptorLimit = DescriptorLimit();
    core->maxClients = ClientBound(core->descriptorLimit);
    core->memoryBudget = config->memoryBudget;
    {
        std::lock_guard<std::mutex> testLock(G().attributionMutex);
        core->deadlines = ConfiguredDeadlines(G().testDeadlines);
    }
    core->resolver = std::make_shared<NameResolver>(config->nameServers, core->deadlines.lookup);
    if (std::string lookupError; !core->resolver->Start(lookupError)) {
        error = kErrorGenFailure;
        message = "netfilterProxy " + lookupError;
        ProxyLog(message);
        return false;
    }
    std::string tlsError;
    core->upstreamCtx = MakeUpstreamContext(config->upstreamCaFile, tlsError);
    core->clientCtx = MakeClientFacingContext();
    if (!core->upstreamCtx || !core->clientCtx) {
        error = kErrorFileNotFound;
        message = "netfilterProxy TLS set-up: " + tlsError;
        ProxyLog(message);
        return false;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Accepted connections take it from the listener: no call per connection.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client speaks first: its connection is handed over with its first
        // bytes, so the head is read at once instead of after another wake-up.
        const int seconds = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        error = WsaError(e);
        message = "netfilterProxy cannot listen on " + config->listen + ": " + std::strerror(e);
        ProxyLog(message);
        return false;
    }
    socklen_t len = sizeof core->listenAddress;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&core->listenAddress), &len);
    core->listenText = AddressText(core->listenAddress);
    const auto root = dwplatform::PlatformRoot();
    std::error_code ec;
    std::filesystem::create_directory(root / "state", ec);  // never the root itself
    core->stateFile = (root / "state" / "netfilter-proxy.json").string();
    core->certFolder = (root / "state" / "netfilter").string();
    // What blocks runs on the pool: the handler's calls (the engine lock),
    // attribution's /proc reads, name resolution, minting. As many threads as
    // CPUs: more mostly wait for the engine lock, and a holder of it preempted
    // by them holds up every other decision. The sockets are the loops', one
    // per two CPUs.
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    // Turns equal in CPU: a new connection's decision (its attribution's /proc
    // reads) costs several of a kept-alive client's requests, so a flood of
    // connections takes no larger share of the pool than another's requests.
    auto pool = std::make_shared<Pool>(std::clamp<std::size_t>(cpus, 8, 64), Pool::Options{.chargeCpu = true});
    const std::size_t loopCount = std::clamp<std::size_t>(cpus / 2, 1, 8);
    // Handshake steps are the dearest work a client can ask for at will: while
    // another account has handshakes or decisions under way, one account runs
    // them on one thread at most (alone, on all of them), the accounts' turns
    // are equal in CPU, and the threads yield the CPU to the loops and
    // decisions, so that a flood of them leaves the others' requests their time.
    const std::size_t handshakeThreads = std::max<std::size_t>(loopCount, 2);
    core->handshakes =
        std::make_shared<Pool>(handshakeThreads,
                               Pool::Options{.perAccount = 1, .nice = kHandshakeNice, .chargeCpu = true, .peer = pool});
    std::vector<std::shared_ptr<Loop>> loops;
    auto overseer = std::make_shared<Overseer>();
    for (std::size_t i = 0; i < loopCount; ++i) {
        auto loop = std::make_shared<Loop>(core, fd, pool, overseer);
        std::string loopError;
        if (!loop->Init(loopError)) {
            ::close(fd);
            pool->Stop(Clock::now());
            core->handshakes->Stop(Clock::now());
            error = kErrorGenFailure;
            message = "netfilterProxy event loop: " + loopError;
            ProxyLog(message);
            return false;
        }
        loops.push_back(std::move(loop));
    }
    {
        std::lock_guard<std::mutex> subjectLock(G().subjectMutex);
        G().subjectWaitEnded = false;
    }
    G().core = core;
    G().pool = pool;
    for (auto& loop : loops) overseer->Watch(loop);
    overseer->Start();
    G().overseer = overseer;
    G().loops = loops;
    G().listenFd = fd;
    G().ready = false;
    G().threads.emplace_back(Serve, core, loops);
    for (std::size_t i = 1; i < loops.size(); ++i) G().threads.emplace_back([loop = loops[i]] { loop->Run(); });
    return true;
}

void StopProxy() {
    std::shared_ptr<Core> core;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Overseer> overseer;
    std::vector<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    int listenFd = -1;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        core = std::move(G().core);
        pool = std::move(G().pool);
        overseer = std::move(G().overseer);
        loops = std::move(G().loops);
        threads = std::move(G().threads);
        G().loops.clear();
        G().threads.clear();
        listenFd = G().listenFd;
        G().listenFd = -1;
        G().ready = false;
    }
    if (!core) return;
    core->stopRequested = true;
    {
        // The next start waits for its own subject again.
        std::lock_guard<std::mutex> lock(G().subjectMutex);
        G().subject.reset();
        G().subjectWaitEnded = true;
        G().subjectSet.notify_all();
    }
    const auto deadline = Clock::now() + kStopWait;
    // Every connection ends; the ids are closed on the pool, which runs until
    // they are.
    for (auto& loop : loops) loop->RequestStop(deadline);
    // A loop's thread may be inside a handler's call that never returns (a
    // decision run in place and taken over): it is left to end on its own.
    bool loopsEnded = true;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (!threads[i].joinable()) continue;
        if (i >= loops.size() || loops[i]->WaitRunEnded(deadline + kLoopEndGrace)) {
            threads[i].join();
        } else {
            threads[i].detach();
            loopsEnded = false;
        }
    }
    overseer->Stop();
    if (!pool->Stop(deadline) || !loopsEnded) ProxyLog("decisions still running after the stop");
    core->handshakes->Stop(deadline);
    core->resolver->Stop();
    ::close(listenFd);
    std::error_code ec;
    std::filesystem::remove(core->stateFile, ec);
}

bool ProxyRunning() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().core != nullptr;
}

bool ProxyAddFilter(nfapi::ENDPOINT_ID id, int type, std::uint32_t) {
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        core = G().core;
    }
    if (!core) return false;
    std::shared_ptr<Conn> conn = core->FindConn(id);
    if (!conn) return false;
    std::lock_guard<std::mutex> lock(conn->mutex);
    if (type == 100) conn->tlsFilter = true;
    if (type == 200) conn->httpFilter = true;
    return true;
}

bool ProxyPostObject(nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object) {
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        core = G().core;
    }
    if (!core) return false;
    std::shared_ptr<Conn> conn = core->FindConn(id);
    if (!conn) return false;
    Posted p;
    p.type = object->getType();
    p.streams = ShareStreams(object);
    std::lock_guard<std::mutex> lock(conn->mutex);
    if (conn->outbox.size() >= kMaxPostedObjects) return false;
    conn->outbox.push_back(std::move(p));
    return true;
}

void ProxySetRootSubject(const std::string& subject) {
    std::lock_guard<std::mutex> lock(G().subjectMutex);
    G().subject = subject;
    G().subjectSet.notify_all();
}

}  // namespace dwplatform::netfilter::detail

namespace dwplatform::netfilter {

ProxyInfo GetProxyInfo() {
    std::shared_ptr<detail::Core> core;
    {
        std::lock_guard<std::mutex> lock(detail::G().mutex);
        if (!detail::G().ready) return ProxyInfo{};
        core = detail::G().core;
    }
    ProxyInfo info;
    if (!core) return info;
    info.running = true;
    info.listen = core->listenText;
    info.rootCa = core->caReady ? core->ca.RootPemPath() : std::string();
    info.mintedHosts = core->ca.Minted();
    info.openConnections = core->openClients.load();
    info.exchangesDeciding = core->deciding.load();
    info.bytesHeld = static_cast<std::size_t>(std::max<std::int64_t>(0, core->shares.TotalBytes()));
    return info;
}

void SetAttributionMapForTesting(AttributionMap map) {
    std::lock_guard<std::mutex> lock(detail::G().attributionMutex);
    detail::G().attribution = std::move(map);
}

void SetDeadlinesForTesting(const ProxyDeadlines& deadlines) {
    std::lock_guard<std::mutex> lock(detail::G().attributionMutex);
    detail::G().testDeadlines = deadlines;
}

std::string ProxyStateFile() {
    return (dwplatform::PlatformRoot() / "state" / "netfilter-proxy.json").string();
}

void SetProxyLogSink(ProxyLogSink sink) {
    detail::g_logSink.store(sink, std::memory_order_release);
}

}  // namespace dwplatform::netfilter
