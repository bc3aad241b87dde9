// The proxy face of the network-filter stand-in: an explicit HTTP/HTTPS proxy
// on loopback whose connections go through the driver's rules and events and
// the protocol layer's filters, as real traffic would under the driver.
#include <ProtocolFilters.h>
#include <dwplatform/netfilter.h>
#include <dwplatform/netfilter_parsers.h>
#include <dwplatform/netfilter_proxy.h>
#include <dwplatform/paths.h>
#include <dwplatform/platform.h>
#include <nfapi.h>

#include "proxy_internal.h"
#include "proxy_net.h"
#include "proxy_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace dwplatform::netfilter::detail {
namespace {

using namespace std::chrono_literals;
using ProtocolFilters::PFObject;

constexpr std::size_t kBodyCap = 16 * 1024 * 1024;  // objects above this pass uninspected
constexpr int kIdleMs = 60000;                      // a quiet client or server
constexpr int kConnectMs = 10000;
constexpr int kDefaultMaxConnections = 256;
constexpr int kLimitMaxConnections = 4096;
constexpr auto kStopWait = 10s;
constexpr auto kSubjectWait = 2s;
constexpr const char* kDefaultSubject = "DravikWEB";

// Windows socket error codes for the thread's last error.
constexpr std::uint32_t kWsaAccess = 10013, kWsaAddrInUse = 10048, kWsaAddrNotAvail = 10049;
constexpr std::uint32_t kErrorInvalidParameter = 87, kErrorFileNotFound = 2, kErrorGenFailure = 31;

const char kAnswer400[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer431[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer502[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAnswer503[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Posted {
    ProtocolFilters::PF_ObjectType type = ProtocolFilters::OT_NULL;
    std::vector<std::string> streams;
};

// One connection as the driver sees it: from the proxy to one server.
struct Conn {
    nfapi::ENDPOINT_ID id = 0;
    std::mutex mutex;
    bool tlsFilter = false;
    bool httpFilter = false;
    std::vector<Posted> outbox;
};

struct Shared {
    nfapi::NF_EventHandler* handler = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t active = 0;
    bool stopping = false;
    std::atomic<bool> stopRequested{false};
    bool ready = false;
    std::set<int> fds;  // every socket a worker holds, shut down at stop
    std::map<nfapi::ENDPOINT_ID, std::shared_ptr<Conn>> conns;
    int maxConnections = kDefaultMaxConnections;
    sockaddr_storage listenAddress{};
    std::string listenText;
    std::string stateFile;
    std::string certFolder;
    CertAuthority ca;
    bool caReady = false;
    SSL_CTX* upstreamCtx = nullptr;
    SSL_CTX* clientCtx = nullptr;

    ~Shared() {
        SSL_CTX_free(upstreamCtx);
        SSL_CTX_free(clientCtx);
    }
    bool Register(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return false;
        fds.insert(fd);
        return true;
    }
    void Unregister(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        fds.erase(fd);
    }
};

std::atomic<nfapi::ENDPOINT_ID> g_nextId{1};

struct Global {
    std::mutex mutex;
    std::shared_ptr<Shared> proxy;
    std::thread acceptor;
    int listenFd = -1;
    std::mutex subjectMutex;
    std::condition_variable subjectSet;
    std::optional<std::string> subject;
    std::mutex attributionMutex;
    AttributionMap attribution;  // tests only
};

Global& G() {
    static Global* g = new Global;  // workers may outlive static destruction
    return *g;
}

// The owner attribution found, or what a test maps it to.
std::uint32_t Attribute(std::uint32_t owner, const sockaddr_storage& peer) {
    AttributionMap map;
    {
        std::lock_guard<std::mutex> lock(G().attributionMutex);
        map = G().attribution;
    }
    if (!map) return owner;
    const std::uint16_t port = peer.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return map(owner, port);
}

std::string AddressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The Windows layout of a socket address: family (2 or 23), port, address.
void FillWindowsAddress(std::uint8_t* out, const sockaddr_storage& a) {
    std::memset(out, 0, 28);
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        std::uint16_t family = 2;
        std::memcpy(out, &family, 2);
        std::memcpy(out + 2, &v4->sin_port, 2);
        std::memcpy(out + 4, &v4->sin_addr, 4);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        std::uint16_t family = 23;
        std::memcpy(out, &family, 2);
        std::memcpy(out + 2, &v6->sin6_port, 2);
        std::memcpy(out + 8, &v6->sin6_addr, 16);
    }
}

void SetTimeouts(int fd) {
    timeval tv{kIdleMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A socket a worker holds: registered so that a stop can shut it down.
class Socket {
public:
    Socket(Shared& shared, int fd) : shared_(shared), fd_(fd) {
        if (fd_ >= 0 && !shared_.Register(fd_)) ::shutdown(fd_, SHUT_RDWR);
    }
    ~Socket() {
        if (fd_ < 0) return;
        shared_.Unregister(fd_);
        ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    Shared& shared_;
    int fd_;
};

// Bytes of one side, over a plain socket or TLS, with read-ahead.
class Channel {
public:
    Channel() = default;
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel() { SSL_free(ssl_); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void Reset(int fd) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        fd_ = fd;
        buf.clear();
    }
    void SetSsl(SSL* ssl) { ssl_ = ssl; }
    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    // Appends at least one byte to buf; false at the end or on an error.
    bool Fill() {
        char tmp[16384];
        if (ssl_) {
            int n = SSL_read(ssl_, tmp, sizeof tmp);
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            buf.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
        ssize_t n;
        do n = ::recv(fd_, tmp, sizeof tmp, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    bool Write(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                int n = SSL_write(ssl_, data.data(),
                                  static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                if (n <= 0) {
                    ERR_clear_error();
                    return false;
                }
                data.remove_prefix(static_cast<std::size_t>(n));
            } else {
                ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    void ShutdownWrite() {
        if (ssl_)
            SSL_shutdown(ssl_);
        else if (fd_ >= 0)
            ::shutdown(fd_, SHUT_WR);
    }

    std::string buf;

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

enum class HeadStatus { Ok, Closed, TooLarge, Invalid };

// Reads one message head. On a plain socket with nothing read ahead the head
// is peeked and only its own bytes are taken, so what follows it (a TLS
// ClientHello after CONNECT) stays in the socket.
HeadStatus ReadHead(Channel& ch, HttpHead& head, const std::atomic<bool>& stop) {
    std::size_t consumed = 0;
    if (!ch.ssl() && ch.buf.empty()) {
        std::string peek(kMaxHeadBytes + 1, '\0');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMs);
        std::size_t lastSize = 0;
        while (true) {
            ssize_t n = ::recv(ch.fd(), peek.data(), peek.size(), MSG_PEEK);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return lastSize == 0 ? HeadStatus::Closed : HeadStatus::Invalid;
            HeadResult r =
                ParseHttpHead(std::string_view(peek.data(), static_cast<std::size_t>(n)), head, consumed);
            if (r == HeadResult::Complete) break;
            if (r == HeadResult::TooLarge) return HeadStatus::TooLarge;
            if (r == HeadResult::Invalid) return HeadStatus::Invalid;
            if (static_cast<std::size_t>(n) > kMaxHeadBytes) return HeadStatus::TooLarge;
            if (stop || std::chrono::steady_clock::now() > deadline) return HeadStatus::Closed;
            if (static_cast<std::size_t>(n) == lastSize) std::this_thread::sleep_for(5ms);  // wait for more
            lastSize = static_cast<std::size_t>(n);
        }
        std::string take(consumed, '\0');
        std::size_t got = 0;
        while (got < consumed) {
            ssize_t n = ::recv(ch.fd(), take.data() + got, consumed - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return HeadStatus::Closed;
            got += static_cast<std::size_t>(n);
        }
        return HeadStatus::Ok;
    }
    while (true) {
        HeadResult r = ParseHttpHead(ch.buf, head, consumed);
        if (r == HeadResult::Complete) {
            ch.buf.erase(0, consumed);
            return HeadStatus::Ok;
        }
        if (r == HeadResult::TooLarge) return HeadStatus::TooLarge;
        if (r == HeadResult::Invalid) return HeadStatus::Invalid;
        if (ch.buf.size() > kMaxHeadBytes) return HeadStatus::TooLarge;
        bool empty = ch.buf.empty();
        if (!ch.Fill()) return empty ? HeadStatus::Closed : HeadStatus::Invalid;
    }
}

// The body of one message, read whole up to a cap or relayed as it comes.
class BodyReader {
public:
    enum class Result { Complete, OverCap, Error };
    BodyReader(Channel& in, BodyFraming framing) : in_(in), framing_(framing), remaining_(framing.length) {}

    // Reads the body; raw holds the bytes as they came, body the decoded data.
    Result Read(std::size_t cap) {
        switch (framing_.kind) {
            case Framing::None:
                return Result::Complete;
            case Framing::Length:
                if (framing_.length > cap) return Result::OverCap;
                while (remaining_ > 0) {
                    if (in_.buf.empty() && !in_.Fill()) return Result::Error;
                    std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in_.buf.size()));
                    raw.append(in_.buf, 0, n);
                    in_.buf.erase(0, n);
                    remaining_ -= n;
                }
                return Result::Complete;
            case Framing::Chunked:
                while (true) {
                    std::size_t consumed = 0;
                    auto status = decoder_.Feed(in_.buf, consumed, &decoded_);
                    raw.append(in_.buf, 0, consumed);
                    in_.buf.erase(0, consumed);
                    if (status == ChunkDecoder::Status::Done) return Result::Complete;
                    if (status == ChunkDecoder::Status::Invalid) return Result::Error;
                    if (raw.size() > cap) return Result::OverCap;
                    if (!in_.Fill()) return Result::Error;
                }
            case Framing::UntilClose:
                while (true) {
                    raw += in_.buf;
                    in_.buf.clear();
                    if (raw.size() > cap) return Result::OverCap;
                    if (!in_.Fill()) return Result::Complete;
                }
            case Framing::Conflict:
                break;
        }
        return Result::Error;
    }
    const std::string& Body() const { return framing_.kind == Framing::Chunked ? decoded_ : raw; }

    // Relays what is left of the body as it comes.
    bool RelayRest(Channel& out) {
        switch (framing_.kind) {
            case Framing::None:
                return true;
            case Framing::Length:
                while (remaining_ > 0) {
                    if (in_.buf.empty() && !in_.Fill()) return false;
                    std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in_.buf.size()));
                    if (!out.Write(std::string_view(in_.buf).substr(0, n))) return false;
                    in_.buf.erase(0, n);
                    remaining_ -= n;
                }
                return true;
            case Framing::Chunked:
                while (!decoder_.done()) {
                    if (in_.buf.empty() && !in_.Fill()) return false;
                    std::size_t consumed = 0;
                    auto status = decoder_.Feed(in_.buf, consumed, nullptr);
                    if (!out.Write(std::string_view(in_.buf).substr(0, consumed))) return false;
                    in_.buf.erase(0, consumed);
                    if (status == ChunkDecoder::Status::Invalid) return false;
                }
                return true;
            case Framing::UntilClose:
                while (true) {
                    if (!in_.buf.empty() && !out.Write(in_.buf)) return false;
                    in_.buf.clear();
                    if (!in_.Fill()) return true;
                }
            case Framing::Conflict:
                break;
        }
        return false;
    }

    std::string raw;

private:
    Channel& in_;
    BodyFraming framing_;
    std::uint64_t remaining_;
    ChunkDecoder decoder_;
    std::string decoded_;
};

// Copies bytes both ways until both sides have ended (plain sockets).
void RelayRaw(Channel& a, Channel& b) {
    if (!a.buf.empty() && !b.Write(a.buf)) return;
    if (!b.buf.empty() && !a.Write(b.buf)) return;
    a.buf.clear();
    b.buf.clear();
    bool aOpen = true, bOpen = true;
    char tmp[32768];
    while (aOpen || bOpen) {
        pollfd fds[2] = {{a.fd(), static_cast<short>(aOpen ? POLLIN : 0), 0},
                         {b.fd(), static_cast<short>(bOpen ? POLLIN : 0), 0}};
        int r = ::poll(fds, 2, kIdleMs * 5);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Channel& from = i == 0 ? a : b;
            Channel& to = i == 0 ? b : a;
            ssize_t n = ::recv(from.fd(), tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                (i == 0 ? aOpen : bOpen) = false;
                to.ShutdownWrite();
                if (n < 0) return;
                continue;
            }
            if (!to.Write(std::string_view(tmp, static_cast<std::size_t>(n)))) return;
        }
    }
}

PFObject* MakeObject(ProtocolFilters::PF_ObjectType type, const std::vector<std::string>& streams) {
    return dwplatform::netfilter::MakeObject(type, streams);
}

std::string StripLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool HasToken(const HttpHead& head, std::string_view name, std::string_view token) {
    std::string v = head.Joined(name);
    std::string lower;
    for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t pos = 0;
    while ((pos = lower.find(token, pos)) != std::string::npos) {
        bool startOk = pos == 0 || lower[pos - 1] == ',' || lower[pos - 1] == ' ';
        std::size_t end = pos + token.size();
        bool endOk = end == lower.size() || lower[end] == ',' || lower[end] == ' ';
        if (startOk && endOk) return true;
        pos = end;
    }
    return false;
}

bool BodylessStatus(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

enum class OpenResult { Ok, Answered };

// One client connection and the server connections it leads to.
class Session {
public:
    Session(std::shared_ptr<Shared> shared, int clientFd, const sockaddr_storage& peer)
        : shared_(std::move(shared)),
          s_(*shared_),
          clientSocket_(s_, clientFd),
          client_(clientFd),
          peer_(peer) {}
    ~Session() { CloseConn(); }

    void Run() {
        SetTimeouts(client_.fd());
        pid_ = Attribute(FindPeerProcess(peer_, s_.listenAddress), peer_);
        HttpHead head;
        HeadStatus hs = ReadHead(client_, head, s_.stopRequested);
        if (hs != HeadStatus::Ok) return AnswerBadHead(hs);
        RequestLine rl;
        if (!SplitRequestLine(head.firstLine, rl)) return (void)client_.Write(kAnswer400);
        if (rl.method == "CONNECT") return Connect(rl);
        HttpLoop(std::move(head), false);
    }

private:
    void AnswerBadHead(HeadStatus hs) {
        if (hs == HeadStatus::TooLarge) client_.Write(kAnswer431);
        if (hs == HeadStatus::Invalid) client_.Write(kAnswer400);
    }

    // --- the driver's view of a server connection ---

    OpenResult OpenConn(const Authority& target) {
        CloseConn();
        sockaddr_storage remote{};
        socklen_t remoteLen = 0;
        if (!ResolveHost(target.host, target.port, remote, remoteLen)) {
            ProxyLog("cannot resolve " + target.host);
            client_.Write(kAnswer502);
            return OpenResult::Answered;
        }
        int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            client_.Write(kAnswer502);
            return OpenResult::Answered;
        }
        upSocket_ = std::make_unique<Socket>(s_, fd);
        up_.Reset(fd);
        // Bind the source before the connect so that the description names it:
        // a destination in 127/8 is reached from its own address (Linux would
        // pick 127.0.0.1, which the loopback rules exempt), others from any.
        sockaddr_storage local{};
        socklen_t localLen = remoteLen;
        if (remote.ss_family == AF_INET) {
            auto* l = reinterpret_cast<sockaddr_in*>(&local);
            const auto* r = reinterpret_cast<const sockaddr_in*>(&remote);
            l->sin_family = AF_INET;
            if ((ntohl(r->sin_addr.s_addr) >> 24) == 127) l->sin_addr = r->sin_addr;
        } else {
            auto* l = reinterpret_cast<sockaddr_in6*>(&local);
            const auto* r = reinterpret_cast<const sockaddr_in6*>(&remote);
            l->sin6_family = AF_INET6;
            if (IN6_IS_ADDR_LOOPBACK(&r->sin6_addr)) l->sin6_addr = r->sin6_addr;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
            ProxyLog("cannot bind a source for " + target.host + ": " + std::strerror(errno));
            CloseConn();
            client_.Write(kAnswer502);
            return OpenResult::Answered;
        }
        info_ = nfapi::NF_TCP_CONN_INFO{};
        info_.processId = pid_;
        info_.direction = nfapi::NF_D_OUT;
        info_.ip_family = remote.ss_family == AF_INET ? 2 : 23;
        FillWindowsAddress(info_.localAddress, local);
        FillWindowsAddress(info_.remoteAddress, remote);
        conn_ = std::make_shared<Conn>();
        conn_->id = g_nextId.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(s_.mutex);
            s_.conns[conn_->id] = conn_;
        }
        target_ = target;
        std::uint32_t flag = MatchConnection(info_).value_or(nfapi::NF_ALLOW);
        info_.filteringFlag = flag;
        if (flag & nfapi::NF_INDICATE_CONNECT_REQUESTS) {
            announced_ = true;
            s_.handler->tcpConnectRequest(conn_->id, &info_);
            flag = info_.filteringFlag;
        }
        if (flag & nfapi::NF_BLOCK) {
            client_.Write(kAnswer403);
            CloseConn();
            return OpenResult::Answered;
        }
        if (!ConnectWithTimeout(fd, remote, remoteLen)) {
            ProxyLog("cannot connect to " + AddressText(remote));
            client_.Write(kAnswer502);
            CloseConn();
            return OpenResult::Answered;
        }
        SetTimeouts(fd);
        filtered_ = (flag & nfapi::NF_FILTER) != 0;
        if (filtered_) {
            announced_ = true;
            s_.handler->tcpConnected(conn_->id, &info_);
        }
        return OpenResult::Ok;
    }

    static bool ConnectWithTimeout(int fd, const sockaddr_storage& remote, socklen_t len) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), len);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kConnectMs) == 1) {
                int err = 0;
                socklen_t errLen = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
                r = err == 0 ? 0 : -1;
            }
        }
        ::fcntl(fd, F_SETFL, flags);
        return r == 0;
    }

    // Ends the current server connection; tcpClosed once for an announced id.
    void CloseConn() {
        if (conn_) {
            if (announced_) {
                announced_ = false;
                try {
                    s_.handler->tcpClosed(conn_->id, &info_);
                } catch (...) {
                    ProxyLog("tcpClosed handler failed for id " + std::to_string(conn_->id));
                }
            }
            std::lock_guard<std::mutex> lock(s_.mutex);
            s_.conns.erase(conn_->id);
        }
        conn_.reset();
        up_.Reset(-1);
        upSocket_.reset();
        filtered_ = false;
    }

    bool HasFilter(bool tls) {
        if (!conn_) return false;
        std::lock_guard<std::mutex> lock(conn_->mutex);
        return tls ? conn_->tlsFilter : conn_->httpFilter;
    }

    std::vector<Posted> TakeOutbox() {
        std::vector<Posted> out;
        if (!conn_) return out;
        std::lock_guard<std::mutex> lock(conn_->mutex);
        out.swap(conn_->outbox);
        return out;
    }

    ProtocolFilters::PF_DATA_PART_CHECK_RESULT PartAvailable(PFObject* object) {
        ProtocolFilters::PFEvents* sink = CurrentSink();
        if (!sink) return ProtocolFilters::DPCR_BYPASS;
        return sink->dataPartAvailable(conn_->id, object);
    }

    void DataAvailable(PFObject* object) {
        ProtocolFilters::PFEvents* sink = CurrentSink();
        if (sink)
            sink->dataAvailable(conn_->id, object);
        else
            ProxyPostObject(conn_->id, object);
    }

    // --- CONNECT ---

    void Connect(const RequestLine& rl) {
        Authority target;
        if (!ParseAuthority(rl.target, 0, target) || rl.target.find(':') == std::string::npos) {
            client_.Write(kAnswer400);
            return;
        }
        if (OpenConn(target) != OpenResult::Ok) return;
        if (!client_.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
        if (!filtered_) return RelayRaw(client_, up_);
        // Wait for the client's first bytes and look at them without taking them.
        pollfd p{client_.fd(), POLLIN, 0};
        if (::poll(&p, 1, kIdleMs) != 1) return;
        std::string peek(kMaxClientHelloBytes, '\0');
        ssize_t n = ::recv(client_.fd(), peek.data(), peek.size(), MSG_PEEK);
        if (n <= 0) return;
        const bool tls = static_cast<unsigned char>(peek[0]) == 0x16;
        if (tls && HasFilter(true)) return Tls(target, peek);
        if (!tls && HasFilter(false)) {
            HttpHead head;
            HeadStatus hs = ReadHead(client_, head, s_.stopRequested);
            if (hs != HeadStatus::Ok) return AnswerBadHead(hs);
            return HttpLoop(std::move(head), true);
        }
        RelayRaw(client_, up_);
    }

    void Tls(const Authority& target, std::string& peek) {
        std::string host;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMs);
        std::size_t lastSize = 0;
        while (true) {
            ssize_t n = ::recv(client_.fd(), peek.data(), peek.size(), MSG_PEEK);
            if (n <= 0) return;
            HelloResult r =
                ParseClientHelloSni(std::string_view(peek.data(), static_cast<std::size_t>(n)), host);
            if (r == HelloResult::Complete) break;
            if (r != HelloResult::NeedMore || static_cast<std::size_t>(n) >= peek.size()) {
                ProxyLog("malformed TLS ClientHello for " + target.host);
                return;
            }
            if (s_.stopRequested || std::chrono::steady_clock::now() > deadline) return;
            if (static_cast<std::size_t>(n) == lastSize) std::this_thread::sleep_for(5ms);
            lastSize = static_cast<std::size_t>(n);
        }
        if (host.empty()) host = target.host;
        PFObject* hello =
            MakeObject(ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING, {host + std::string(1, '\0')});
        auto answer = PartAvailable(hello);
        hello->free();
        if (answer != ProtocolFilters::DPCR_FILTER) return RelayRaw(client_, up_);
        Intercept(host);
    }

    // Completes the server's handshake first, verified; only then answers the
    // client with a certificate of our root.
    void Intercept(const std::string& host) {
        if (!s_.caReady) {
            ProxyLog("no root certificate: " + host + " refused");
            return;
        }
        SSL* upSsl = SSL_new(s_.upstreamCtx);
        if (!upSsl) return;
        up_.SetSsl(upSsl);
        SSL_set_fd(upSsl, up_.fd());
        unsigned char literal[16];
        bool isAddress =
            inet_pton(AF_INET, host.c_str(), literal) == 1 || inet_pton(AF_INET6, host.c_str(), literal) == 1;
        if (isAddress) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(upSsl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(upSsl, host.c_str());
            SSL_set1_host(upSsl, host.c_str());
        }
        if (SSL_connect(upSsl) != 1) {
            long verify = SSL_get_verify_result(upSsl);
            ProxyLog("upstream TLS to " + host + " refused: " +
                     (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake failed"));
            ERR_clear_error();
            return;  // the client's handshake is abandoned; nothing is minted
        }
        X509* leaf = s_.ca.Leaf(host);
        if (!leaf) return;
        SSL* clientSsl = SSL_new(s_.clientCtx);
        const bool certified = clientSsl && SSL_use_certificate(clientSsl, leaf) == 1 &&
                               SSL_use_PrivateKey(clientSsl, s_.ca.LeafKey()) == 1;
        X509_free(leaf);  // the connection holds its own reference now
        if (!clientSsl) return;
        client_.SetSsl(clientSsl);
        SSL_set_fd(clientSsl, client_.fd());
        if (!certified || SSL_accept(clientSsl) != 1) {
            ERR_clear_error();
            return;
        }
        HttpHead head;
        HeadStatus hs = ReadHead(client_, head, s_.stopRequested);
        if (hs != HeadStatus::Ok) return AnswerBadHead(hs);
        HttpLoop(std::move(head), true);
    }

    // --- HTTP ---

    // Serves the client's requests: in a tunnel to its one server, else each
    // absolute-form request to the server it names.
    void HttpLoop(HttpHead head, bool tunnel) {
        tunnel_ = tunnel;
        while (true) {
            RequestLine rl;
            if (!SplitRequestLine(head.firstLine, rl) || rl.method == "CONNECT") {
                client_.Write(kAnswer400);
                return;
            }
            std::string origin = rl.target;
            if (!tunnel) {
                std::string scheme;
                Authority target;
                if (!SplitAbsoluteTarget(rl.target, scheme, target, origin)) {
                    client_.Write(kAnswer400);
                    return;
                }
                if (!conn_ || target.host != target_.host || target.port != target_.port)
                    if (OpenConn(target) != OpenResult::Ok) return;
            } else if (!conn_) {
                return;
            }
            if (!Exchange(head, rl, origin)) return;
            HeadStatus hs = ReadHead(client_, head, s_.stopRequested);
            if (hs != HeadStatus::Ok) return AnswerBadHead(hs);
        }
    }

    static std::string RequestText(const RequestLine& rl, const std::string& origin, const HttpHead& head) {
        return rl.method + " " + origin + " " + rl.version + "\r\n" + head.FieldsText() + "\r\n";
    }

    // One request and its response. False when the client connection ends.
    bool Exchange(HttpHead& head, const RequestLine& rl, const std::string& origin) {
        BodyFraming framing = RequestFraming(head);
        if (framing.kind == Framing::Conflict) {
            client_.Write(kAnswer400);
            return false;
        }
        bool clientClose = HasToken(head, "Connection", "close") ||
                           (rl.version == "HTTP/1.0" && !HasToken(head, "Connection", "keep-alive"));
        head.Remove("Proxy-Connection");
        if (HasToken(head, "Expect", "100-continue")) {
            // The body is read here before the server sees the request.
            head.Remove("Expect");
            if (framing.kind != Framing::None && !client_.Write("HTTP/1.1 100 Continue\r\n\r\n"))
                return false;
        }
        const bool inspect = filtered_ && HasFilter(false);
        bool requestSent = false, closeAll = false;
        BodyReader body(client_, framing);
        if (!inspect) {
            if (!up_.Write(RequestText(rl, origin, head)) || !body.RelayRest(up_)) return Fail502();
            requestSent = true;
        } else {
            head.Set("Accept-Encoding", "gzip, deflate");
            PFObject* part =
                MakeObject(ProtocolFilters::OT_HTTP_REQUEST, {head.firstLine, head.FieldsText() + "\r\n"});
            auto answer = PartAvailable(part);
            part->free();
            if (answer == ProtocolFilters::DPCR_BLOCK_POSTED) {
                SendOutbox(rl.method, requestSent, closeAll);
                return false;
            }
            if (answer == ProtocolFilters::DPCR_BYPASS) {
                if (!up_.Write(RequestText(rl, origin, head)) || !body.RelayRest(up_)) return Fail502();
                requestSent = true;
            } else {
                auto r = body.Read(kBodyCap);
                if (r == BodyReader::Result::Error) return false;
                if (r == BodyReader::Result::OverCap) {
                    ProxyLog("request body over " + std::to_string(kBodyCap) +
                             " bytes passed without inspection");
                    if (!up_.Write(RequestText(rl, origin, head)) || !up_.Write(body.raw) ||
                        !body.RelayRest(up_))
                        return Fail502();
                    requestSent = true;
                } else {
                    HttpHead plain = head;
                    plain.Remove("Transfer-Encoding");
                    PFObject* whole = MakeObject(ProtocolFilters::OT_HTTP_REQUEST,
                                                 {head.firstLine, plain.FieldsText() + "\r\n", body.Body()});
                    DataAvailable(whole);
                    whole->free();
                    bool responded = false;
                    if (!SendOutbox(rl.method, requestSent, closeAll, &responded)) return Fail502();
                    if (!requestSent) return responded && !closeAll;
                }
            }
        }
        return Response(rl.method, inspect) && !clientClose && !closeAll;
    }

    bool Fail502() {
        client_.Write(kAnswer502);
        CloseConn();
        return false;
    }

    // Sends what the handler posted: requests to the server, responses to the
    // client. A posted "Connection: close" ends both sides.
    bool SendOutbox(const std::string& method, bool& requestSent, bool& closeAll, bool* responded = nullptr) {
        for (Posted& p : TakeOutbox()) {
            std::string first = p.streams.size() > 0 ? StripLineEnd(p.streams[0]) : std::string();
            std::vector<HttpField> fields;
            ParseHeaderFields(p.streams.size() > 1 ? p.streams[1] : std::string(), fields);
            HttpHead h;
            h.firstLine = first;
            h.fields = std::move(fields);
            const std::string empty;
            const std::string& content = p.streams.size() > 2 ? p.streams[2] : empty;
            h.Remove("Transfer-Encoding");
            if (p.type == ProtocolFilters::OT_HTTP_REQUEST) {
                RequestLine rl;
                std::string origin, scheme;
                Authority a;
                if (!SplitRequestLine(first, rl)) continue;
                origin = rl.target;
                if (rl.target.find("://") != std::string::npos &&
                    !SplitAbsoluteTarget(rl.target, scheme, a, origin))
                    continue;
                // A request posted with "Connection: close" ends both sides after its answer.
                if (HasToken(h, "Connection", "close")) closeAll = true;
                if (!content.empty() || h.Find("Content-Length"))
                    h.Set("Content-Length", std::to_string(content.size()));
                h.Remove("Proxy-Connection");
                if (!up_.open() || !up_.Write(RequestText(rl, origin, h)) || !up_.Write(content))
                    return false;
                requestSent = true;
            } else if (p.type == ProtocolFilters::OT_HTTP_RESPONSE) {
                std::string version;
                int status = 0;
                ParseStatusLine(first, version, status);
                // A response that closes (as block pages do) ends the server side too.
                if (HasToken(h, "Connection", "close")) closeAll = true;
                bool noBody = method == "HEAD" || BodylessStatus(status);
                if (!noBody) h.Set("Content-Length", std::to_string(content.size()));
                if (!client_.Write(first + "\r\n" + h.FieldsText() + "\r\n")) return true;
                if (!noBody && !client_.Write(content)) return true;
                if (responded) *responded = true;
            }
        }
        return true;
    }

    // Reads the server's answer to the request just sent and hands it on.
    bool Response(const std::string& method, bool inspect) {
        HttpHead head;
        int status = 0;
        std::string version;
        while (true) {
            HeadStatus hs = ReadHead(up_, head, s_.stopRequested);
            if (hs != HeadStatus::Ok || !ParseStatusLine(head.firstLine, version, status)) return Fail502();
            if (status == 101) {
                // A protocol switch leaves HTTP: the rest is relayed as it is.
                if (!client_.Write(head.firstLine + "\r\n" + head.FieldsText() + "\r\n")) return false;
                if (!client_.ssl() && !up_.ssl()) RelayRaw(client_, up_);
                return false;
            }
            if (status >= 200) break;
            if (!client_.Write(head.firstLine + "\r\n" + head.FieldsText() + "\r\n"))
                return false;  // interim
        }
        BodyFraming framing = ResponseFraming(head, method, status);
        if (framing.kind == Framing::Conflict) {
            ProxyLog("conflicting response framing from " + target_.host);
            return Fail502();
        }
        const bool serverClose = framing.kind == Framing::UntilClose ||
                                 HasToken(head, "Connection", "close") ||
                                 (version == "HTTP/1.0" && !HasToken(head, "Connection", "keep-alive"));
        BodyReader body(up_, framing);
        auto passThrough = [&](const std::string& already) {
            return client_.Write(head.firstLine + "\r\n" + head.FieldsText() + "\r\n") &&
                   client_.Write(already) && body.RelayRest(client_);
        };
        bool keep = true;
        if (!inspect) {
            keep = passThrough(std::string());
        } else {
            PFObject* part =
                MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {head.firstLine, head.FieldsText() + "\r\n"});
            auto answer = PartAvailable(part);
            part->free();
            bool requestSent = false, closeAll = false;
            if (answer == ProtocolFilters::DPCR_BLOCK_POSTED) {
                SendOutbox(method, requestSent, closeAll);
                CloseConn();
                return false;
            }
            if (answer == ProtocolFilters::DPCR_BYPASS) {
                keep = passThrough(std::string());
            } else {
                auto r = body.Read(kBodyCap);
                if (r == BodyReader::Result::Error) return Fail502();
                if (r == BodyReader::Result::OverCap) {
                    ProxyLog("response body over " + std::to_string(kBodyCap) + " bytes from " +
                             target_.host + " passed without inspection");
                    keep = passThrough(body.raw);
                } else {
                    HttpHead plain = head;
                    plain.Remove("Transfer-Encoding");
                    std::string content = body.Body();
                    const HttpField* encoding = plain.Find("Content-Encoding");
                    if (encoding && !content.empty()) {
                        std::string decoded;
                        if (DecodeContent(encoding->value, content, decoded, kBodyCap)) {
                            content.swap(decoded);
                            plain.Remove("Content-Encoding");
                        }
                    }
                    if (framing.kind != Framing::None)
                        plain.Set("Content-Length", std::to_string(content.size()));
                    PFObject* whole = MakeObject(ProtocolFilters::OT_HTTP_RESPONSE,
                                                 {head.firstLine, plain.FieldsText() + "\r\n", content});
                    DataAvailable(whole);
                    whole->free();
                    bool responded = false;
                    SendOutbox(method, requestSent, closeAll, &responded);
                    if (!responded) closeAll = true;  // dropped: nothing more can follow on this connection
                    keep = !closeAll;
                }
            }
        }
        if (serverClose || !keep) {
            CloseConn();
            // In a tunnel the client's connection ends with the server's.
            return keep && !tunnel_;
        }
        return true;
    }

    std::shared_ptr<Shared> shared_;
    Shared& s_;
    Socket clientSocket_;
    Channel client_;
    sockaddr_storage peer_;
    std::uint32_t pid_ = 0;
    std::shared_ptr<Conn> conn_;
    std::unique_ptr<Socket> upSocket_;
    Channel up_;
    Authority target_;
    nfapi::NF_TCP_CONN_INFO info_{};
    bool announced_ = false;
    bool filtered_ = false;
    bool tunnel_ = false;
};

void Worker(std::shared_ptr<Shared> shared, int fd, sockaddr_storage peer) {
    {
        Session session(shared, fd, peer);
        try {
            session.Run();
        } catch (const std::exception& e) {
            ProxyLog(std::string("connection ended by an error: ") + e.what());
        } catch (...) {
            ProxyLog("connection ended by an error");
        }
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->active;
    shared->changed.notify_all();
}

std::string RootSubject(bool rootExists, const Shared& s) {
    std::unique_lock<std::mutex> lock(G().subjectMutex);
    if (!rootExists)
        G().subjectSet.wait_for(lock, kSubjectWait,
                                [&] { return G().subject.has_value() || s.stopRequested.load(); });
    return G().subject.value_or(kDefaultSubject);
}

void WriteStateFile(const Shared& s) {
    nlohmann::json doc = {{"listen", s.listenText},
                          {"rootCa", s.caReady ? s.ca.RootPemPath() : ""},
                          {"pid", static_cast<unsigned long>(::getpid())}};
    std::string temp = s.stateFile + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << doc.dump() << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(temp, s.stateFile, ec);
}

void Acceptor(std::shared_ptr<Shared> shared, int listenFd) {
    Shared& s = *shared;
    std::error_code ec;
    bool rootExists = std::filesystem::exists(s.certFolder + "/root-ca.pem", ec);
    std::string subject = RootSubject(rootExists, s);
    std::string error;
    s.caReady = s.ca.LoadOrCreate(s.certFolder, subject, error);
    if (!s.caReady) ProxyLog("TLS interception off: " + error);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) return;
        WriteStateFile(s);
        s.ready = true;
    }
    s.changed.notify_all();
    ProxyLog("listening on " + s.listenText);
    while (true) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.stopping) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            return;
        }
        bool accepted = false;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.stopping) {
                ::close(fd);
                return;
            }
            if (s.active < static_cast<std::size_t>(s.maxConnections)) {
                ++s.active;
                accepted = true;
            }
        }
        if (!accepted) {
            timeval tv{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ::send(fd, kAnswer503, sizeof kAnswer503 - 1, MSG_NOSIGNAL);
            // Take what the client sent already, so the close does not reset the answer away.
            ::shutdown(fd, SHUT_WR);
            char drain[4096];
            for (int i = 0; i < 16 && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
            }
            ::close(fd);
            continue;
        }
        try {
            std::thread(Worker, shared, fd, peer).detach();
        } catch (...) {
            ::close(fd);
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.active;
        }
    }
}

struct ProxyConfig {
    std::string listen;
    std::string upstreamCaFile;
    int maxConnections = kDefaultMaxConnections;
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

}  // namespace

void ProxyLog(const std::string& line) {
    std::fprintf(stderr, "netfilter proxy: %s\n", line.c_str());
}

bool StartProxy(nfapi::NF_EventHandler* handler, std::uint32_t& error, std::string& message) {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (G().proxy) return true;
    std::string problem;
    auto config = ReadConfig(problem);
    if (!config) return true;  // off
    Authority listen;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (problem.empty()) {
        std::string text = config->listen;
        const bool anyPort = text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0;  // a free port
        if (anyPort) text.resize(text.size() - 2);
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
            bool v4 = inet_pton(AF_INET, host.c_str(), bytes) == 1;
            bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), bytes) == 1;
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
    auto shared = std::make_shared<Shared>();
    shared->handler = handler;
    shared->maxConnections = config->maxConnections;
    std::string tlsError;
    shared->upstreamCtx = MakeUpstreamContext(config->upstreamCaFile, tlsError);
    shared->clientCtx = MakeClientFacingContext();
    if (!shared->upstreamCtx || !shared->clientCtx) {
        error = kErrorFileNotFound;
        message = "netfilterProxy TLS set-up: " + tlsError;
        ProxyLog(message);
        return false;
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        error = WsaError(e);
        message = "netfilterProxy cannot listen on " + config->listen + ": " + std::strerror(e);
        ProxyLog(message);
        return false;
    }
    socklen_t len = sizeof shared->listenAddress;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&shared->listenAddress), &len);
    shared->listenText = AddressText(shared->listenAddress);
    const auto root = dwplatform::PlatformRoot();
    std::error_code ec;
    std::filesystem::create_directories(root / "state", ec);
    shared->stateFile = (root / "state" / "netfilter-proxy.json").string();
    shared->certFolder = (root / "state" / "netfilter").string();
    G().proxy = shared;
    G().listenFd = fd;
    G().acceptor = std::thread(Acceptor, shared, fd);
    return true;
}

void StopProxy() {
    std::shared_ptr<Shared> shared;
    std::thread acceptor;
    int listenFd = -1;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        shared = std::move(G().proxy);
        acceptor = std::move(G().acceptor);
        listenFd = G().listenFd;
        G().listenFd = -1;
    }
    if (!shared) return;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stopping = true;
        shared->stopRequested = true;
        for (int fd : shared->fds) ::shutdown(fd, SHUT_RDWR);
    }
    {
        // The next start waits for its own subject again.
        std::lock_guard<std::mutex> lock(G().subjectMutex);
        shared->stopRequested = true;
        G().subject.reset();
        G().subjectSet.notify_all();
    }
    ::shutdown(listenFd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    ::close(listenFd);
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Sockets registered after the first sweep are shut down at once by Register.
    for (int fd : shared->fds) ::shutdown(fd, SHUT_RDWR);
    if (!shared->changed.wait_for(lock, kStopWait, [&] { return shared->active == 0; }))
        ProxyLog(std::to_string(shared->active) + " connections still closing after the stop");
    std::error_code ec;
    std::filesystem::remove(shared->stateFile, ec);
    // Workers that still run keep `shared` alive through their own reference.
}

bool ProxyRunning() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().proxy != nullptr;
}

bool ProxyAddFilter(nfapi::ENDPOINT_ID id, int type, std::uint32_t) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        if (!G().proxy) return false;
        std::lock_guard<std::mutex> lock2(G().proxy->mutex);
        auto it = G().proxy->conns.find(id);
        if (it == G().proxy->conns.end()) return false;
        conn = it->second;
    }
    std::lock_guard<std::mutex> lock(conn->mutex);
    if (type == 100) conn->tlsFilter = true;
    if (type == 200) conn->httpFilter = true;
    return true;
}

bool ProxyPostObject(nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        if (!G().proxy) return false;
        std::lock_guard<std::mutex> lock2(G().proxy->mutex);
        auto it = G().proxy->conns.find(id);
        if (it == G().proxy->conns.end()) return false;
        conn = it->second;
    }
    Posted p;
    p.type = object->getType();
    for (int i = 0; i < object->getStreamCount(); ++i) p.streams.push_back(ReadStream(object->getStream(i)));
    std::lock_guard<std::mutex> lock(conn->mutex);
    if (conn->outbox.size() >= 64) return false;  // a handler that posts without end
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
    std::shared_ptr<detail::Shared> shared;
    {
        std::lock_guard<std::mutex> lock(detail::G().mutex);
        shared = detail::G().proxy;
    }
    ProxyInfo info;
    if (!shared) return info;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->ready) return info;
    info.running = true;
    info.listen = shared->listenText;
    info.rootCa = shared->caReady ? shared->ca.RootPemPath() : std::string();
    info.mintedHosts = shared->ca.Minted();
    info.openConnections = shared->active;
    return info;
}

void SetAttributionMapForTesting(AttributionMap map) {
    std::lock_guard<std::mutex> lock(detail::G().attributionMutex);
    detail::G().attribution = std::move(map);
}

std::string ProxyStateFile() {
    return (dwplatform::PlatformRoot() / "state" / "netfilter-proxy.json").string();
}

}  // namespace dwplatform::netfilter
