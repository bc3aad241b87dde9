// Loopback fixtures of the proxy tests: an event sink registered through the
// SDK API as the service's NetFilter does, a scripted raw server, a client,
// and a certificate authority of the test's own.
#pragma once

#include <ProtocolFilters.h>
#include <dwplatform/netfilter.h>
#include <nfapi.h>

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

// What the layer raised, in order.
struct Event {
    std::string kind;  // connectRequest, connected, closed, part, data
    nfapi::ENDPOINT_ID id = 0;
    nfapi::NF_TCP_CONN_INFO info{};
    int type = 0;
    std::vector<std::string> streams;
};

class Sink : public ProtocolFilters::PFEventsDefault {
public:
    // The filtering flag tcpConnectRequest leaves (bits 1 and 2 changed as
    // the service does); default: filter.
    std::function<std::uint32_t(const nfapi::NF_TCP_CONN_INFO&)> verdict;
    bool attachTls = true;
    // dataPartAvailable's answer; default 1.
    std::function<ProtocolFilters::PF_DATA_PART_CHECK_RESULT(nfapi::ENDPOINT_ID, ProtocolFilters::PFObject*)>
        part;
    // dataAvailable; default: post the object unchanged.
    std::function<void(nfapi::ENDPOINT_ID, ProtocolFilters::PFObject*)> data;

    void tcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) override;
    void tcpConnected(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) override;
    void tcpClosed(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) override;
    void dataAvailable(nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object) override;
    ProtocolFilters::PF_DATA_PART_CHECK_RESULT dataPartAvailable(nfapi::ENDPOINT_ID id,
                                                                 ProtocolFilters::PFObject* object) override;

    std::vector<Event> Events();
    std::vector<Event> Events(const std::string& kind);
    // Waits (bounded) until the predicate holds over the events.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(30));
    // tcpClosed for every announced id exactly once, within the bound.
    ::testing::AssertionResult ClosedOncePerAnnouncedId();

private:
    void Add(Event e);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

struct Pki;

// A server on a loopback address that answers each request with what the
// script returns; it records the requests and the peers. With a Pki it speaks
// TLS with the Pki's server certificate. After an answer "HTTP/1.1 101" it
// echoes every byte it gets.
class RawServer {
public:
    using Script = std::function<std::string(const std::string& request)>;
    explicit RawServer(Script script, const char* address = "127.0.0.2", const Pki* tls = nullptr);
    ~RawServer();
    std::uint16_t port() const { return port_; }
    std::vector<std::string> Requests();
    std::vector<std::string> Peers();  // "a.b.c.d:port" of each connection
    int Connections();
    std::atomic<bool> closeAfterAnswer{false};

private:
    void Serve(int fd);
    Script script_;
    SSL_CTX* tls_ = nullptr;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::string> requests_, peers_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
};

// A TCP connection to the proxy.
int Connect(const std::string& hostPort);
// A free "127.0.0.1:PORT" for the proxy's listener, the port below the
// kernel's ephemeral range: the proxy treats its port on any loopback address
// as itself, so it must never share a number with a test server on 127.0.0.2.
std::string ProxyListenAddress();
bool SendAll(int fd, const std::string& bytes);
// Everything until the peer closes (bounded by a generous time-out).
std::string ReadAll(int fd);
// One response whose body is framed by Content-Length (or none); for keep-alive.
std::string ReadResponse(int fd, bool headOnly = false);
// Sends and reads to the end.
std::string Exchange(const std::string& proxy, const std::string& request);

std::string Body(const std::string& response);
std::string HeadOf(const std::string& response);

// A CA and certificates of the test's own.
struct Pki {
    std::string folder;
    std::string caFile;  // PEM
    std::string serverCert, serverKey;
};
Pki MakePki(const std::string& folder, const std::string& caName,
            const std::vector<std::string>& serverNames);

// A TLS client through the proxy's CONNECT that trusts only caFile. Returns
// the response to a GET of `path`, and the issuer CN and ALPN the client saw;
// handshakeOk false when the handshake failed.
struct TlsResult {
    bool connectOk = false;
    bool handshakeOk = false;
    std::string issuer;
    std::string alpn;
    std::string response;
};
TlsResult TlsGet(const std::string& proxy, const std::string& host, std::uint16_t port,
                 const std::string& caFile, const std::string& path);

// A TLS connection through the proxy's CONNECT that trusts only caFile; the
// server name sent is `sni` (the CONNECT host when empty).
class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    // False when the CONNECT or the handshake fails; connectAnswer holds the proxy's answer.
    // `groups`: the key exchanges offered (OpenSSL's list form; empty: its defaults);
    // `maxVersion`: the highest TLS version offered (0: the newest).
    bool Open(const std::string& proxy, const std::string& host, std::uint16_t port, const std::string& caFile,
              const std::string& sni = "", const std::string& groups = "", int maxVersion = 0);
    bool Write(const std::string& bytes);
    // What arrives until `until` has been seen (empty: until the end) or the peer closes.
    std::string Read(const std::string& until = "");
    std::string connectAnswer;
    std::string issuer;
    std::string failure;  // OpenSSL's reason when the handshake failed

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Runs dwtestweb; reads its "listening" lines.
class TestWeb {
public:
    TestWeb(const std::string& root, const std::string& log, const Pki* pki);
    ~TestWeb();
    std::uint16_t httpPort = 0, httpsPort = 0;
    pid_t pid = -1;
};

std::string ReadFileText(const std::string& path);

}  // namespace proxytest
