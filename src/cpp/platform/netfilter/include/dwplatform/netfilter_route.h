// Where the proxy face sends a request, so that the host the handler decides
// on is the host the bytes go to: the request line's host, the Host field, the
// tunnel's host and the TLS server name must name the same server. Pure
// functions over what the client sent.
#pragma once

#include <dwplatform/netfilter_parsers.h>

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dwplatform::netfilter {

// The tunnel a request arrives in (CONNECT host:port).
struct TunnelContext {
    Authority target;
    // A ClientHello's server name accepted for a tunnel to an address literal
    // (it resolves to that address): requests may name it too.
    std::string serverName;
};

enum class RouteVerdict {
    Forward,      // to `server`
    BadRequest,   // 400: no request the proxy can route
    Misdirected,  // 421: it names another host than its tunnel's
};

struct Route {
    RouteVerdict verdict = RouteVerdict::BadRequest;
    Authority server;    // where the bytes go
    std::string origin;  // the target as it goes to the server
};

// Routes a request head. Outside a tunnel only an absolute-form "http://"
// target is taken, and the Host field becomes the request line's authority
// (as a proxy must send it), so the host decided on, the host connected to and
// the host the server serves are one. Inside a tunnel the Host field and an
// absolute-form authority must name the tunnel's host (a missing Host is
// added); the target must be an absolute form or start with "/". More than one
// Host field, one that is no host[:port], or a host that is empty but for a dot
// or longer than DNS allows (253) is a bad request. The head is changed in place
// (the Host field).
Route RouteRequest(HttpHead& head, const TunnelContext* tunnel);

// Whether two hosts name the same server: letters compared without case, one
// trailing dot ignored; address literals compared as addresses (a literal and a
// name never match).
bool SameHost(std::string_view a, std::string_view b);

// Whether the target is a full address as the service reads it: a letter, then
// letters, digits, '+', '-' or '.', then "://".
bool IsAbsoluteTarget(std::string_view target);

// A ClientHello's server name against the CONNECT host: no name, or the same
// host, is accepted; for a tunnel to an address literal, a name that resolves
// (through `resolve`, as the proxy resolves) to that address is accepted too.
using Resolver = std::function<bool(const std::string& host, std::uint16_t port, sockaddr_storage& out)>;
bool AcceptServerName(const Authority& tunnel, const std::string& serverName, const Resolver& resolve);

// Whether a connection to `destination` would reach the proxy itself: the
// listener's port on a loopback address (127/8, ::1, v4-mapped 127/8), on an
// unspecified address (0.0.0.0, ::) or on one of `localAddresses` (this
// machine's interfaces).
bool ReachesListener(const sockaddr_storage& destination, const sockaddr_storage& listener,
                     const std::vector<sockaddr_storage>& localAddresses);

}  // namespace dwplatform::netfilter
