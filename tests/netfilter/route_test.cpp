// Where the proxy face sends a request: the host the handler decides on (the
// request line's target, or the Host field joined to it) must be the host the
// bytes go to. Tables of what clients send, with and without a tunnel.
#include <dwplatform/netfilter_route.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace dwplatform::netfilter;

HttpHead Head(const std::string& text) {
    HttpHead head;
    std::size_t consumed = 0;
    EXPECT_EQ(ParseHttpHead(text + "\r\n", head, consumed), HeadResult::Complete) << text;
    return head;
}

struct RouteCase {
    const char* name;
    std::string head;        // first line and fields, CR LF each
    const char* tunnel;      // "host:port", or null outside a tunnel
    const char* serverName;  // accepted for a tunnel to an address literal
    RouteVerdict verdict;
    const char* server;  // "host:port" where the bytes go (Forward)
    const char* host;    // the Host field afterwards (Forward)
};

TEST(RouteRequestTest, TheHostDecidedIsTheHostTheBytesGoTo) {
    const std::string longHost(254, 'a');
    const std::string longTunnel = longHost + ":443";
    const std::vector<RouteCase> cases = {
        // Outside a tunnel: the request line's authority is decided on, connected to and sent as Host.
        {"absolute form", "GET http://allowed.example:8080/echo HTTP/1.1\r\nHost: allowed.example:8080\r\n",
         nullptr, "", RouteVerdict::Forward, "allowed.example:8080", "allowed.example:8080"},
        {"Host naming another server", "GET http://allowed.example:8080/echo HTTP/1.1\r\nHost: blocked.example:8080\r\n",
         nullptr, "", RouteVerdict::Forward, "allowed.example:8080", "allowed.example:8080"},
        {"an address literal, another Host", "GET http://127.0.0.2:8080/ HTTP/1.1\r\nHost: blocked.example\r\n",
         nullptr, "", RouteVerdict::Forward, "127.0.0.2:8080", "127.0.0.2:8080"},
        {"no Host", "GET http://Allowed.Example/x?y HTTP/1.0\r\n", nullptr, "", RouteVerdict::Forward,
         "allowed.example:80", "Allowed.Example"},
        {"IPv6 literal", "GET http://[::1]:81/ HTTP/1.1\r\nHost: x\r\n", nullptr, "", RouteVerdict::Forward,
         "::1:81", "[::1]:81"},
        {"two Host fields", "GET http://allowed.example/ HTTP/1.1\r\nHost: allowed.example\r\nhost: blocked.example\r\n",
         nullptr, "", RouteVerdict::BadRequest, "", ""},
        {"origin form outside a tunnel", "GET /echo HTTP/1.1\r\nHost: allowed.example\r\n", nullptr, "",
         RouteVerdict::BadRequest, "", ""},
        {"user information", "GET http://allowed.example@blocked.example/ HTTP/1.1\r\n", nullptr, "",
         RouteVerdict::BadRequest, "", ""},
        {"a host longer than DNS allows", "GET http://" + longHost + "/ HTTP/1.1\r\n", nullptr, "",
         RouteVerdict::BadRequest, "", ""},
        {"a tunnel to a host longer than DNS allows", "GET / HTTP/1.1\r\n", longTunnel.c_str(), "",
         RouteVerdict::BadRequest, "", ""},
        {"a host that is only a dot", "GET http://./ HTTP/1.1\r\n", nullptr, "", RouteVerdict::BadRequest, "", ""},
        // The decision drops a leading "www." and a trailing dot: nothing would be left.
        {"www. alone", "GET http://www./ HTTP/1.1\r\n", nullptr, "", RouteVerdict::BadRequest, "", ""},
        {"WWW.. alone", "GET http://WWW../ HTTP/1.1\r\n", nullptr, "", RouteVerdict::BadRequest, "", ""},
        {"www as a name", "GET http://www/ HTTP/1.1\r\n", nullptr, "", RouteVerdict::Forward, "www:80", "www"},
        {"https outside a tunnel", "GET https://allowed.example/ HTTP/1.1\r\n", nullptr, "", RouteVerdict::BadRequest,
         "", ""},
        {"CONNECT is no request here", "CONNECT allowed.example:443 HTTP/1.1\r\n", nullptr, "",
         RouteVerdict::BadRequest, "", ""},
        // Inside a tunnel: the Host field and an absolute authority must name the tunnel's host.
        {"same host", "GET /page HTTP/1.1\r\nHost: allowed.example:8443\r\n", "allowed.example:8443", "",
         RouteVerdict::Forward, "allowed.example:8443", "allowed.example:8443"},
        {"case, trailing dot, no port", "GET /page HTTP/1.1\r\nHost: ALLOWED.example.\r\n", "allowed.example:8443", "",
         RouteVerdict::Forward, "allowed.example:8443", "ALLOWED.example."},
        {"another host", "GET /page HTTP/1.1\r\nHost: allowed.example:8443\r\n", "blocked.example:8443", "",
         RouteVerdict::Misdirected, "", ""},
        {"another port", "GET /page HTTP/1.1\r\nHost: allowed.example:443\r\n", "allowed.example:8443", "",
         RouteVerdict::Misdirected, "", ""},
        {"absolute form naming the tunnel", "GET https://allowed.example:8443/p HTTP/1.1\r\nHost: allowed.example:8443\r\n",
         "allowed.example:8443", "", RouteVerdict::Forward, "allowed.example:8443", "allowed.example:8443"},
        {"absolute form naming another", "GET http://blocked.example:8443/p HTTP/1.1\r\nHost: allowed.example:8443\r\n",
         "allowed.example:8443", "", RouteVerdict::Misdirected, "", ""},
        {"no Host: the tunnel's", "GET /page HTTP/1.0\r\n", "allowed.example:8443", "", RouteVerdict::Forward,
         "allowed.example:8443", "allowed.example:8443"},
        {"a Host that is no host", "GET /page HTTP/1.1\r\nHost: allowed.example/x@blocked.example\r\n",
         "allowed.example:8443", "", RouteVerdict::BadRequest, "", ""},
        {"two Host fields in a tunnel", "GET / HTTP/1.1\r\nHost: allowed.example\r\nHost: blocked.example\r\n",
         "allowed.example:443", "", RouteVerdict::BadRequest, "", ""},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: allowed.example:8443\r\n", "allowed.example:8443", "",
         RouteVerdict::BadRequest, "", ""},
        {"a target that is not a path", "GET @blocked.example/ HTTP/1.1\r\nHost: allowed.example:8443\r\n",
         "allowed.example:8443", "", RouteVerdict::BadRequest, "", ""},
        // A tunnel to an address literal: its own literal, or the server name accepted for it.
        {"literal, same literal", "GET / HTTP/1.1\r\nHost: 127.0.0.2:8443\r\n", "127.0.0.2:8443", "",
         RouteVerdict::Forward, "127.0.0.2:8443", "127.0.0.2:8443"},
        {"literal, a name", "GET / HTTP/1.1\r\nHost: allowed.example:8443\r\n", "127.0.0.2:8443", "",
         RouteVerdict::Misdirected, "", ""},
        {"literal, the accepted name", "GET / HTTP/1.1\r\nHost: secure.example:8443\r\n", "127.0.0.2:8443",
         "secure.example", RouteVerdict::Forward, "127.0.0.2:8443", "secure.example:8443"},
        {"literal, another name", "GET / HTTP/1.1\r\nHost: blocked.example:8443\r\n", "127.0.0.2:8443",
         "secure.example", RouteVerdict::Misdirected, "", ""},
        {"IPv6 literal written otherwise", "GET / HTTP/1.1\r\nHost: [0:0::1]:8443\r\n", "[::1]:8443", "",
         RouteVerdict::Forward, "::1:8443", "[0:0::1]:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHead head = Head(c.head);
        TunnelContext tunnel;
        if (c.tunnel) {
            ASSERT_TRUE(ParseAuthority(c.tunnel, 0, tunnel.target));
            tunnel.serverName = c.serverName;
        }
        const Route route = RouteRequest(head, c.tunnel ? &tunnel : nullptr);
        EXPECT_EQ(static_cast<int>(route.verdict), static_cast<int>(c.verdict));
        if (c.verdict != RouteVerdict::Forward) continue;
        EXPECT_EQ(route.server.host + ":" + std::to_string(route.server.port), c.server);
        ASSERT_NE(head.Find("host"), nullptr);
        EXPECT_EQ(head.Joined("Host"), c.host);
    }
}

TEST(RouteRequestTest, HostsCompareAsTheSameServer) {
    EXPECT_TRUE(SameHost("Allowed.Example", "allowed.example."));
    EXPECT_TRUE(SameHost("127.0.0.2", "127.0.0.2"));
    EXPECT_TRUE(SameHost("::1", "[0:0:0:0:0:0:0:1]"));
    EXPECT_TRUE(SameHost("::ffff:127.0.0.2", "127.0.0.2"));
    EXPECT_FALSE(SameHost("allowed.example", "allowed.example.."));
    EXPECT_FALSE(SameHost("allowed.example", "www.allowed.example"));
    EXPECT_FALSE(SameHost("127.0.0.1", "localhost"));
    EXPECT_FALSE(SameHost("", ""));
    EXPECT_FALSE(SameHost(".", ""));
}

sockaddr_storage V4(const char* address, std::uint16_t port) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address, &a->sin_addr);
    return s;
}

sockaddr_storage V6(const char* address, std::uint16_t port) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    return s;
}

TEST(RouteRequestTest, TheServerNameNamesTheTunnelsHost) {
    // The hosts file of this table: secure.example and elsewhere.example.
    const Resolver resolve = [](const std::string& host, std::uint16_t port, sockaddr_storage& out) {
        if (host == "secure.example") out = V4("127.0.0.2", port);
        else if (host == "elsewhere.example") out = V4("127.0.0.3", port);
        else return false;
        return true;
    };
    Authority named, literal;
    ASSERT_TRUE(ParseAuthority("blocked.example:8443", 0, named));
    ASSERT_TRUE(ParseAuthority("127.0.0.2:8443", 0, literal));
    EXPECT_TRUE(AcceptServerName(named, "", resolve));  // judged by the CONNECT host
    EXPECT_TRUE(AcceptServerName(named, "Blocked.Example.", resolve));
    EXPECT_FALSE(AcceptServerName(named, "trusted.example", resolve));
    EXPECT_FALSE(AcceptServerName(named, "secure.example", resolve));  // a name for a name: never by address
    EXPECT_TRUE(AcceptServerName(literal, "secure.example", resolve));
    EXPECT_FALSE(AcceptServerName(literal, "elsewhere.example", resolve));
    EXPECT_FALSE(AcceptServerName(literal, "unknown.example", resolve));
    EXPECT_TRUE(AcceptServerName(literal, "127.0.0.2", resolve));
}

TEST(RouteRequestTest, NothingReachesTheProxysOwnListener) {
    const sockaddr_storage listener = V4("127.0.0.1", 3128);
    const std::vector<sockaddr_storage> local = {V4("10.1.2.3", 0), V6("fd00::5", 0)};
    struct {
        sockaddr_storage destination;
        bool reaches;
    } cases[] = {
        {V4("127.0.0.1", 3128), true},  {V4("127.0.0.5", 3128), true},  {V4("0.0.0.0", 3128), true},
        {V6("::1", 3128), true},        {V6("::", 3128), true},         {V6("::ffff:127.0.0.1", 3128), true},
        {V6("::ffff:0.0.0.0", 3128), true}, {V4("10.1.2.3", 3128), true}, {V6("fd00::5", 3128), true},
        {V4("127.0.0.1", 3129), false}, {V4("10.1.2.4", 3128), false}, {V6("fd00::6", 3128), false},
    };
    for (const auto& c : cases) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* a = c.destination.ss_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&c.destination)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&c.destination)->sin6_addr);
        inet_ntop(c.destination.ss_family, a, text, sizeof text);
        EXPECT_EQ(ReachesListener(c.destination, listener, local), c.reaches) << text;
    }
}

}  // namespace
