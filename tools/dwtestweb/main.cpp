// dwtestweb: a small web server for tests and the demo. Serves a folder over
// HTTP and HTTPS; /echo answers with the request head it received.
#include <dwplatform/netfilter_parsers.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dwplatform::netfilter::Authority;
using dwplatform::netfilter::BodyFraming;
using dwplatform::netfilter::ChunkDecoder;
using dwplatform::netfilter::Framing;
using dwplatform::netfilter::HeadResult;
using dwplatform::netfilter::HttpHead;
using dwplatform::netfilter::RequestLine;

fs::path g_root;
std::FILE* g_log = nullptr;
std::mutex g_logMutex;

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: dwtestweb --root DIR [--http ADDR:PORT] [--https ADDR:PORT --cert PEM --key PEM]\n"
                 "                 [--log FILE]\n"
                 "\n"
                 "Serves the files under DIR. GET /echo answers with the request head as received.\n"
                 "A missing NAME whose NAME.gz (NAME.br) exists is served gzip (brotli) encoded;\n"
                 "one whose NAME.coded and NAME.coding exist is served as NAME.coded with the\n"
                 "Content-Encoding that NAME.coding's first line names.\n"
                 "PORT 0 takes a free port.\n"
                 "Prints \"listening URL\" for each address once it accepts connections, and writes\n"
                 "one line \"METHOD HOST TARGET STATUS\" per request to FILE (default: stderr).\n"
                 "Ends on SIGINT or SIGTERM. Exit code 2 on a usage error, 1 when it cannot start.\n");
}

void LogRequest(const std::string& method, const std::string& host, const std::string& target, int status) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::FILE* out = g_log ? g_log : stderr;
    std::fprintf(out, "%s %s %s %d\n", method.c_str(), host.empty() ? "-" : host.c_str(), target.c_str(),
                 status);
    std::fflush(out);
}

// A file to be served: sent from the descriptor rather than read into a fresh
// buffer for each request, so that large pages cost the server no memory (and
// no page faults) of their own.
struct File {
    int fd = -1;
    std::size_t size = 0;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    bool Open(const fs::path& p) {
        const int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) return false;
        struct stat st {};
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(f);
            return false;
        }
        fd = f;
        size = static_cast<std::size_t>(st.st_size);
        return true;
    }
};

class Conn {
public:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Conn() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool Fill() {
        char tmp[16384];
        int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    bool Write(std::string_view data, int more = 0) {
        std::size_t done = 0;
        while (done < data.size()) {
            int n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                         : static_cast<int>(
                               ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | more));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The head with MSG_MORE, then the file's bytes (as they are now: a file
    // cut meanwhile ends the connection rather than the answer's framing lying).
    bool WriteFile(const std::string& head, const File& f) {
        if (!Write(head, MSG_MORE)) return false;
        off_t offset = 0;
        while (static_cast<std::size_t>(offset) < f.size) {
            const std::size_t want =
                std::min<std::size_t>(f.size - static_cast<std::size_t>(offset), 1 << 16);
            if (!ssl_) {
                const ssize_t n = ::sendfile(fd_, f.fd, &offset, want);
                if (n <= 0) return false;
                continue;
            }
            if (chunk_.empty()) chunk_.resize(1 << 16);
            const ssize_t n = ::pread(f.fd, chunk_.data(), want, offset);
            if (n <= 0 || !Write(std::string_view(chunk_.data(), static_cast<std::size_t>(n)))) return false;
            offset += n;
        }
        return true;
    }
    std::string buf;

private:
    int fd_;
    SSL* ssl_;
    std::vector<char> chunk_;
};

std::string ContentType(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".css") return "text/css";
    if (ext == ".js") return "application/javascript";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

// The file under the root for a request path; empty when it leaves the root.
fs::path Resolve(const std::string& target) {
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path[0] != '/') return {};
    if (path.back() == '/') path += "index.html";
    fs::path rel = fs::path(path.substr(1)).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return {};
    return g_root / rel;
}

bool ReadFile(const fs::path& p, std::string& out) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in) || in.eof();
}

void Serve(Conn& c) {
    while (true) {
        HttpHead head;
        std::size_t consumed = 0;
        HeadResult r;
        while ((r = dwplatform::netfilter::ParseHttpHead(c.buf, head, consumed)) == HeadResult::NeedMore)
            if (!c.Fill()) return;
        if (r != HeadResult::Complete) {
            c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string rawHead = c.buf.substr(0, consumed);
        c.buf.erase(0, consumed);
        RequestLine rl;
        if (!dwplatform::netfilter::SplitRequestLine(head.firstLine, rl)) {
            c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        BodyFraming framing = dwplatform::netfilter::RequestFraming(head);
        if (framing.kind == Framing::Conflict) {
            LogRequest(rl.method, head.Find("Host") ? head.Find("Host")->value : "", rl.target, 400);
            c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string body;
        if (framing.kind == Framing::Length) {
            while (c.buf.size() < framing.length)
                if (!c.Fill()) return;
            body = c.buf.substr(0, framing.length);
            c.buf.erase(0, framing.length);
        } else if (framing.kind == Framing::Chunked) {
            ChunkDecoder d;
            while (true) {
                std::size_t used = 0;
                auto st = d.Feed(c.buf, used, &body);
                c.buf.erase(0, used);
                if (st == ChunkDecoder::Status::Done) break;
                if (st == ChunkDecoder::Status::Invalid || !c.Fill()) return;
            }
        }
        const std::string host = head.Find("Host") ? head.Find("Host")->value : "";
        int status = 200;
        std::string content, extra, type = "text/plain; charset=utf-8";
        File served;  // a plain file is sent from here, not read into `content`
        std::string path = rl.target.substr(0, rl.target.find('?'));
        if (path == "/echo") {
            content = rawHead + body;
        } else if (fs::path file = Resolve(rl.target); !file.empty() && served.Open(file)) {
            type = ContentType(file);
        } else if (!file.empty() && ReadFile(file.string() + ".gz", content)) {
            type = ContentType(file);
            extra = "Content-Encoding: gzip\r\n";
        } else if (!file.empty() && ReadFile(file.string() + ".br", content)) {
            // Whatever the request accepts: a server may send it anyway.
            type = ContentType(file);
            extra = "Content-Encoding: br\r\n";
        } else if (std::string coding; !file.empty() && ReadFile(file.string() + ".coding", coding) &&
                                       ReadFile(file.string() + ".coded", content)) {
            // Any coding, named by NAME.coding: several, damaged or cut bodies for tests.
            type = ContentType(file);
            coding = coding.substr(0, coding.find_first_of("\r\n"));
            extra = "Content-Encoding: " + coding + "\r\n";
        } else {
            status = 404;
            content = "<html><body>not found</body></html>";
            type = "text/html; charset=utf-8";
        }
        const bool close = [&] {
            std::string v = head.Joined("Connection");
            for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return v.find("close") != std::string::npos || rl.version == "HTTP/1.0";
        }();
        std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                             std::to_string(served.fd >= 0 ? served.size : content.size()) + "\r\n" + extra +
                             (close ? "Connection: close\r\n" : "") + "\r\n";
        LogRequest(rl.method, host, rl.target, status);
        if (rl.method == "HEAD" || served.fd < 0) {
            if (rl.method != "HEAD") answer += content;
            if (!c.Write(answer)) return;
        } else if (!c.WriteFile(answer, served)) {
            return;
        }
        if (close) return;
    }
}

struct Listener {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
};

void AcceptLoop(Listener l) {
    while (true) {
        int fd = ::accept(l.fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::thread([fd, ctx = l.ctx] {
            SSL* ssl = nullptr;
            if (ctx) {
                ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    ERR_clear_error();
                    SSL_free(ssl);
                    ::close(fd);
                    return;
                }
            }
            Conn c(fd, ssl);
            Serve(c);
        }).detach();
    }
}

bool Listen(const std::string& text, Listener& l, std::string& url, const char* scheme) {
    Authority a;
    std::string spec = text;
    bool anyPort = spec.size() > 2 && spec.substr(spec.size() - 2) == ":0";
    if (anyPort) spec.resize(spec.size() - 2);
    if (!dwplatform::netfilter::ParseAuthority(spec, anyPort ? 1 : 0, a)) {
        std::fprintf(stderr, "dwtestweb: %s is not ADDRESS:PORT\n", text.c_str());
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(anyPort ? 0 : a.port);
    if (inet_pton(AF_INET, a.host.c_str(), &addr.sin_addr) != 1) return false;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, 128) != 0) {
        std::perror(("dwtestweb: " + text).c_str());
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    url = std::string(scheme) + "://" + a.host + ":" + std::to_string(ntohs(addr.sin_port)) + "/";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, http, https, cert, key, logPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            Usage(stderr);
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--root")
            root = v;
        else if (a == "--http")
            http = v;
        else if (a == "--https")
            https = v;
        else if (a == "--cert")
            cert = v;
        else if (a == "--key")
            key = v;
        else if (a == "--log")
            logPath = v;
        else {
            Usage(stderr);
            return 2;
        }
    }
    if (root.empty() || (http.empty() && https.empty()) ||
        (!https.empty() && (cert.empty() || key.empty()))) {
        Usage(stderr);
        return 2;
    }
    std::error_code ec;
    g_root = fs::canonical(root, ec);
    if (ec) {
        std::fprintf(stderr, "dwtestweb: %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
    }
    if (!logPath.empty() && !(g_log = std::fopen(logPath.c_str(), "a"))) {
        std::perror(("dwtestweb: " + logPath).c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // threads inherit the mask; main waits below
    std::vector<Listener> listeners;
    std::vector<std::string> urls;
    if (!http.empty()) {
        Listener l;
        std::string url;
        if (!Listen(http, l, url, "http")) return 1;
        listeners.push_back(l);
        urls.push_back(url);
    }
    if (!https.empty()) {
        Listener l;
        std::string url;
        l.ctx = SSL_CTX_new(TLS_server_method());
        if (!l.ctx || SSL_CTX_use_certificate_chain_file(l.ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(l.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "dwtestweb: cannot load %s / %s\n", cert.c_str(), key.c_str());
            return 1;
        }
        if (!Listen(https, l, url, "https")) return 1;
        listeners.push_back(l);
        urls.push_back(url);
    }
    for (const Listener& l : listeners) std::thread(AcceptLoop, l).detach();
    for (const std::string& url : urls) std::printf("listening %s\n", url.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    // Connection threads may still run: end without destroying what they use.
    if (g_log) std::fflush(g_log);
    std::fflush(stdout);
    std::_Exit(0);
}
