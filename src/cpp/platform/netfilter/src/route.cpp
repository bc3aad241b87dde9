// Where the proxy face sends a request: the host decided is the host the bytes
// go to.
#include <dwplatform/netfilter_route.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace dwplatform::netfilter {
namespace {

// The longest host name DNS can carry: a longer one is no site the service
// could decide on.
constexpr std::size_t kMaxHostLength = 253;

// A host the service can decide on: something besides a leading "www." and
// one trailing dot (both of which the decision drops), within DNS's length.
bool DecidableHost(std::string_view host) {
    if (host.size() > kMaxHostLength) return false;
    if (host.size() >= 4 && (host[0] | 0x20) == 'w' && (host[1] | 0x20) == 'w' && (host[2] | 0x20) == 'w' &&
        host[3] == '.')
        host.remove_prefix(4);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return !host.empty();
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An address literal's bytes: 4 for IPv4, 16 for IPv6 (brackets allowed).
int Literal(std::string_view text, unsigned char out[16]) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() > 64) return 0;
    const std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
    if (inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
    return 0;
}

// The IPv4 address inside a v4-mapped IPv6 one, or the IPv6 address itself.
int Normalised(const unsigned char* bytes, int length, unsigned char out[16]) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (length == 16 && std::memcmp(bytes, kMapped, 12) == 0) {
        std::memcpy(out, bytes + 12, 4);
        return 4;
    }
    std::memcpy(out, bytes, static_cast<std::size_t>(length));
    return length;
}

int AddressOf(const sockaddr_storage& a, unsigned char out[16]) {
    if (a.ss_family == AF_INET)
        return Normalised(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr),
                          4, out);
    if (a.ss_family == AF_INET6)
        return Normalised(
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr), 16, out);
    return 0;
}

std::uint16_t PortOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

std::string AuthorityText(const Authority& a) {
    const bool v6 = a.host.find(':') != std::string::npos;
    return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

// The authority of an absolute target ("scheme://authority/..."), as written.
std::string_view AuthorityOf(std::string_view target) {
    const std::size_t sep = target.find("://");
    std::string_view rest = target.substr(sep + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool SameHost(std::string_view a, std::string_view b) {
    unsigned char x[16], y[16], nx[16], ny[16];
    const int lx = Literal(a, x), ly = Literal(b, y);
    if (lx || ly) {
        if (!lx || !ly) return false;
        const int n = Normalised(x, lx, nx);
        return n == Normalised(y, ly, ny) && std::memcmp(nx, ny, static_cast<std::size_t>(n)) == 0;
    }
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    return !a.empty() && EqualNoCase(a, b);
}

bool IsAbsoluteTarget(std::string_view target) {
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    std::size_t i = 1;
    while (i < target.size()) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) break;
        ++i;
    }
    return target.substr(i, 3) == "://";
}

Route RouteRequest(HttpHead& head, const TunnelContext* tunnel) {
    Route route;
    RequestLine line;
    if (!SplitRequestLine(head.firstLine, line) || line.method == "CONNECT") return route;
    // The service reads the first Host field; a server may read another.
    const HttpField* host = nullptr;
    for (const auto& f : head.fields) {
        if (!EqualNoCase(f.name, "Host")) continue;
        if (host) return route;
        host = &f;
    }
    if (!tunnel) {
        // The full address decided on is the target itself; the server is told
        // the same authority, whatever Host the client sent.
        std::string scheme;
        if (!IsAbsoluteTarget(line.target) ||
            !SplitAbsoluteTarget(line.target, scheme, route.server, route.origin))
            return route;
        if (!DecidableHost(route.server.host)) return route;
        head.Set("Host", AuthorityOf(line.target));
        route.verdict = RouteVerdict::Forward;
        return route;
    }
    const Authority& own = tunnel->target;
    if (!DecidableHost(own.host)) return route;
    auto namesTunnel = [&](const Authority& a) {
        return a.port == own.port &&
               (SameHost(a.host, own.host) || (!tunnel->serverName.empty() && SameHost(a.host, tunnel->serverName)));
    };
    if (IsAbsoluteTarget(line.target)) {
        Authority named;
        if (!ParseAuthority(AuthorityOf(line.target), own.port, named)) return route;
        if (!namesTunnel(named)) {
            route.verdict = RouteVerdict::Misdirected;
            return route;
        }
    } else if (line.target.empty() || line.target.front() != '/') {
        return route;  // "*" and anything else the host of which could be read otherwise
    }
    if (host) {
        Authority named;
        if (!ParseAuthority(host->value, own.port, named)) return route;
        if (!namesTunnel(named)) {
            route.verdict = RouteVerdict::Misdirected;
            return route;
        }
    } else {
        head.Set("Host", AuthorityText(own));  // decided as the tunnel's host
    }
    route.verdict = RouteVerdict::Forward;
    route.server = own;
    route.origin = line.target;
    return route;
}

bool AcceptServerName(const Authority& tunnel, const std::string& serverName, const Resolver& resolve) {
    if (serverName.empty() || SameHost(serverName, tunnel.host)) return true;
    unsigned char literal[16], mine[16], resolved[16];
    const int length = Literal(tunnel.host, literal);
    if (!length || !resolve) return false;
    sockaddr_storage address{};
    if (!resolve(serverName, tunnel.port, address)) return false;
    const int n = Normalised(literal, length, mine);
    return AddressOf(address, resolved) == n && std::memcmp(mine, resolved, static_cast<std::size_t>(n)) == 0;
}

bool ReachesListener(const sockaddr_storage& destination, const sockaddr_storage& listener,
                     const std::vector<sockaddr_storage>& localAddresses) {
    if (PortOf(destination) == 0 || PortOf(destination) != PortOf(listener)) return false;
    unsigned char d[16];
    const int n = AddressOf(destination, d);
    if (n == 4 && (d[0] == 127 || (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0))) return true;
    if (n == 16) {
        static const unsigned char kAny[16] = {};
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(d, kAny, 16) == 0 || std::memcmp(d, kLoopback, 16) == 0) return true;
    }
    for (const auto& local : localAddresses) {
        unsigned char l[16];
        if (AddressOf(local, l) == n && std::memcmp(l, d, static_cast<std::size_t>(n)) == 0) return true;
    }
    return false;
}

}  // namespace dwplatform::netfilter
