#include <gtest/gtest.h>

#include "proxy_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace proxytest {

using namespace std::chrono_literals;

// --- sink ---------------------------------------------------------------------

void Sink::Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
}

void Sink::tcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) {
    std::uint32_t flag = verdict ? verdict(*info) : nfapi::NF_FILTER;
    info->filteringFlag = (info->filteringFlag & ~3u) | (flag & 3u);
    Event e{"connectRequest", id, *info, 0, {}};
    Add(e);
}

void Sink::tcpConnected(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) {
    Add(Event{"connected", id, *info, 0, {}});
    ProtocolFilters::pf_addFilter(id, 500, 0, 3, 0);
    if (attachTls) ProtocolFilters::pf_addFilter(id, 100, 64, 3, 0);
    ProtocolFilters::pf_addFilter(id, 200, 64, 3, 0);
}

void Sink::tcpClosed(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO info) {
    Add(Event{"closed", id, *info, 0, {}});
}

namespace {
std::vector<std::string> Streams(ProtocolFilters::PFObject* object) {
    std::vector<std::string> out;
    for (int i = 0; i < object->getStreamCount(); ++i)
        out.push_back(dwplatform::netfilter::ReadStream(object->getStream(i)));
    return out;
}
}  // namespace

void Sink::dataAvailable(nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object) {
    Add(Event{"data", id, {}, object->getType(), Streams(object)});
    if (data)
        data(id, object);
    else
        ProtocolFilters::pf_postObject(id, object);
}

ProtocolFilters::PF_DATA_PART_CHECK_RESULT Sink::dataPartAvailable(nfapi::ENDPOINT_ID id,
                                                                   ProtocolFilters::PFObject* object) {
    Add(Event{"part", id, {}, object->getType(), Streams(object)});
    return part ? part(id, object) : ProtocolFilters::DPCR_FILTER;
}

std::vector<Event> Sink::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Event> Sink::Events(const std::string& kind) {
    std::vector<Event> out;
    for (auto& e : Events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

bool Sink::WaitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

::testing::AssertionResult Sink::ClosedOncePerAnnouncedId() {
    auto allClosed = [](const std::vector<Event>& events) {
        std::map<nfapi::ENDPOINT_ID, int> announced, closed;
        for (const auto& e : events) {
            if (e.kind == "connectRequest" || e.kind == "connected") announced[e.id] = 1;
            if (e.kind == "closed") ++closed[e.id];
        }
        for (auto& [id, one] : announced)
            if (closed[id] < 1) return false;
        return true;
    };
    WaitFor(allClosed);
    std::map<nfapi::ENDPOINT_ID, int> announced, closed;
    for (const auto& e : Events()) {
        if (e.kind == "connectRequest" || e.kind == "connected") announced[e.id] = 1;
        if (e.kind == "closed") ++closed[e.id];
    }
    for (auto& [id, n] : closed)
        if (n != 1 || !announced.count(id))
            return ::testing::AssertionFailure() << "id " << id << " closed " << n << " times";
    for (auto& [id, one] : announced)
        if (!closed.count(id)) return ::testing::AssertionFailure() << "id " << id << " never closed";
    return ::testing::AssertionSuccess();
}

namespace {
// The test's own TLS ends write through OpenSSL's socket BIO, which does not ask
// for MSG_NOSIGNAL: a peer that has gone must not end the test program.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace

// --- raw server -----------------------------------------------------------------

RawServer::RawServer(Script script, const char* address, const Pki* tls) : script_(std::move(script)) {
    if (tls) {
        tls_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(tls_, tls->serverCert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(tls_, tls->serverKey.c_str(), SSL_FILETYPE_PEM);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
        ADD_FAILURE() << "raw server cannot listen: " << std::strerror(errno);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            std::lock_guard<std::mutex> lock(mutex_);
            peers_.push_back(std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    });
}

RawServer::~RawServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : open_) ::close(fd);
    SSL_CTX_free(tls_);
}

void RawServer::Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
    }
    auto receive = [&](char* buf, std::size_t size) -> long {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(size));
        return ::recv(fd, buf, size, 0);
    };
    auto sendAll = [&](const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                               : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::string buf;
    char tmp[65536];
    while (true) {
        // One request: head, then a Content-Length body (tests send no other framing here).
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const long n = receive(tmp, sizeof tmp);
            if (n <= 0) goto done;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        std::string head = buf.substr(0, end + 4);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
        while (buf.size() < end + 4 + length) {
            const long n = receive(tmp, sizeof tmp);
            if (n <= 0) goto done;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        std::string request = buf.substr(0, end + 4 + length);
        buf.erase(0, end + 4 + length);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        std::string answer = script_(request);
        if (!sendAll(answer)) goto done;
        if (answer.rfind("HTTP/1.1 101", 0) == 0) {
            // Another protocol: every byte comes back.
            if (!buf.empty() && !sendAll(buf)) goto done;
            while (true) {
                const long n = receive(tmp, sizeof tmp);
                if (n <= 0 || !sendAll(std::string(tmp, static_cast<std::size_t>(n)))) goto done;
            }
        }
        if (closeAfterAnswer) {
            if (ssl) SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_RDWR);
            goto done;
        }
    }
done:
    // The server's side ends with the client's, as a real server's would.
    ::shutdown(fd, SHUT_RDWR);
    ERR_clear_error();
    SSL_free(ssl);
}

std::vector<std::string> RawServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
std::vector<std::string> RawServer::Peers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_;
}
int RawServer::Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(peers_.size());
}

// --- client -------------------------------------------------------------------------

std::string ProxyListenAddress() {
    static std::atomic<unsigned> turn{static_cast<unsigned>(::getpid()) * 7919u};
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<std::uint16_t>(20000 + turn.fetch_add(1) % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return "127.0.0.1:" + std::to_string(port);
    }
    return "127.0.0.1:0";
}

int Connect(const std::string& hostPort) {
    std::size_t colon = hostPort.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string ReadAll(int fd) {
    std::string out;
    char tmp[65536];
    while (true) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return out;
        out.append(tmp, static_cast<std::size_t>(n));
    }
}

std::string ReadResponse(int fd, bool headOnly) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) return out;
        out += c;
    }
    if (headOnly) return out;
    std::string lower = out;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t cl = lower.find("\r\ncontent-length:");
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 17));
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return out + body;
}

std::string Exchange(const std::string& proxy, const std::string& request) {
    int fd = Connect(proxy);
    if (fd < 0) return "";
    SendAll(fd, request);
    std::string out = ReadAll(fd);
    ::close(fd);
    return out;
}

std::string Body(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string HeadOf(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

// --- certificates ---------------------------------------------------------------------

namespace {

X509* NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const std::vector<std::string>& names) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    auto add = [&](int nid, const std::string& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string san;
        for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
        add(NID_subject_alt_name, san);
        add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

Pki MakePki(const std::string& folder, const std::string& caName,
            const std::vector<std::string>& serverNames) {
    std::filesystem::create_directories(folder);
    Pki p;
    p.folder = folder;
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* ca = NewCert(caName, caKey, nullptr, nullptr, true, {});
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* server = NewCert(serverNames.front(), key, ca, caKey, false, serverNames);
    p.caFile = folder + "/ca.pem";
    p.serverCert = folder + "/server.pem";
    p.serverKey = folder + "/server.key";
    WritePem(p.caFile, ca, nullptr);
    WritePem(p.serverCert, server, nullptr);
    WritePem(p.serverKey, nullptr, key);
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
    return p;
}

TlsResult TlsGet(const std::string& proxy, const std::string& host, std::uint16_t port,
                 const std::string& caFile, const std::string& path) {
    TlsResult r;
    int fd = Connect(proxy);
    if (fd < 0) return r;
    std::string authority = host + ":" + std::to_string(port);
    SendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string answer = ReadResponse(fd, true);
    r.connectOk = answer.rfind("HTTP/1.1 200", 0) == 0;
    if (!r.connectOk) {
        r.response = answer;
        ::close(fd);
        return r;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);  // this CA only: no system store
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    if (SSL_connect(ssl) == 1) {
        r.handshakeOk = true;
        X509* peer = SSL_get1_peer_certificate(ssl);
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, cn, sizeof cn);
        r.issuer = cn;
        X509_free(peer);
        const unsigned char* alpn = nullptr;
        unsigned alpnLen = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
        r.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
        std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char tmp[16384];
        int n;
        while ((n = SSL_read(ssl, tmp, sizeof tmp)) > 0) r.response.append(tmp, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return r;
}

TlsClient::~TlsClient() {
    ERR_clear_error();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::Open(const std::string& proxy, const std::string& host, std::uint16_t port,
                     const std::string& caFile, const std::string& sni, const std::string& groups, int maxVersion) {
    fd_ = Connect(proxy);
    if (fd_ < 0) return false;
    const std::string authority = host + ":" + std::to_string(port);
    SendAll(fd_, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    connectAnswer = ReadResponse(fd_, true);
    if (connectAnswer.rfind("HTTP/1.1 200", 0) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!groups.empty() && SSL_CTX_set1_groups_list(ctx_, groups.c_str()) != 1) return false;
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const std::string name = sni.empty() ? host : sni;
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
    if (SSL_connect(ssl_) != 1) {
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        failure = reason ? reason : "";
        ERR_clear_error();
        return false;
    }
    X509* peer = SSL_get1_peer_certificate(ssl_);
    char cn[256] = "";
    if (peer) X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, cn, sizeof cn);
    issuer = cn;
    X509_free(peer);
    return true;
}

bool TlsClient::Write(const std::string& bytes) {
    return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string TlsClient::Read(const std::string& until) {
    std::string out;
    char tmp[16384];
    while (ssl_ && (until.empty() || out.find(until) == std::string::npos)) {
        const int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) break;
        out.append(tmp, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return out;
}

// --- dwtestweb --------------------------------------------------------------------------

TestWeb::TestWeb(const std::string& root, const std::string& log, const Pki* pki) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {DWTESTWEB_PATH, "--root", root, "--log", log, "--http", "127.0.0.2:0"};
    if (pki) {
        for (const char* a : {"--https", "127.0.0.2:0", "--cert"}) args.push_back(a);
        args.push_back(pki->serverCert);
        args.push_back("--key");
        args.push_back(pki->serverKey);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
        // A test that dies (an assertion that aborts, a sanitizer halting) must not leave
        // the server running, holding the output ctest waits on.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::FILE* f = ::fdopen(out[0], "r");
    char line[512];
    for (int i = 0; i < (pki ? 2 : 1) && std::fgets(line, sizeof line, f); ++i) {
        std::string l = line;
        std::size_t colon = l.rfind(':');
        std::uint16_t port = static_cast<std::uint16_t>(std::stoi(l.substr(colon + 1)));
        (l.rfind("listening https://", 0) == 0 ? httpsPort : httpPort) = port;
    }
    std::fclose(f);
}

TestWeb::~TestWeb() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace proxytest
