// The proxy face of the network-filter stand-in: when the machine model has
// "netfilterProxy" {"listen": "127.0.0.1:PORT", "upstreamCaFile": PATH,
// "maxConnections": N, "maxMemoryMB": N}, nf_init starts an explicit HTTP/HTTPS proxy on that
// loopback address. Each client connection is attributed to the process that
// opened it, described to the driver's event handler as an outgoing TCP
// connection, and then blocked, relayed or handed to the protocol filters the
// handler attached (TLS interception, HTTP objects). nf_free stops it.
// While it runs, <root>/state/netfilter-proxy.json holds
// {"listen": "127.0.0.1:PORT", "rootCa": "/abs/root.pem", "pid": N}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dwplatform::netfilter {

struct ProxyInfo {
    bool running = false;
    std::string listen;                    // "127.0.0.1:PORT"
    std::string rootCa;                    // the exported root certificate (PEM)
    std::vector<std::string> mintedHosts;  // leaf certificates made so far, in order
    std::size_t openConnections = 0;       // client connections open
    std::size_t exchangesDeciding = 0;     // requests, CONNECTs, TLS parts and bodies in the handler's hands
    std::size_t bytesHeld = 0;             // bodies gathered and bytes waiting to be sent, as counted against the budget
};

// What the running proxy reports; running false when it is off.
ProxyInfo GetProxyInfo();

// For tests: maps the process that attribution found (the owner; 0 when none)
// and the client's source port to the process the connection is described
// with, so that a test's own client threads can stand for other programs,
// such as simulated processes of the machine model. Empty: plain attribution.
using AttributionMap = std::function<std::uint32_t(std::uint32_t owner, std::uint16_t clientPort)>;
void SetAttributionMapForTesting(AttributionMap map);

// For tests: shorter waits, in milliseconds (0 keeps the default), taken when
// the proxy starts. The defaults are in docs/PROXY.md.
struct ProxyDeadlines {
    int headMs = 0;         // a request head from its first byte (the first head: from the accept)
    int keepAliveMs = 0;    // a kept-alive client before its next request
    int clientHelloMs = 0;  // the client's first bytes in a filtered tunnel, our TLS handshake
    int lookupMs = 0;       // a name server's answer
    int connectMs = 0;      // a server's connect and its TLS handshake
    int exchangeMs = 0;     // no bytes either way while an exchange waits
    int tunnelMs = 0;       // no bytes either way in a relayed tunnel
    int lingerMs = 0;       // reading what a client still sends after our last answer
};
void SetDeadlinesForTesting(const ProxyDeadlines& deadlines);

// The file that names the running proxy under a platform root.
std::string ProxyStateFile();

// The proxy face's own lines (a name that does not resolve, a refused upstream
// certificate, its listening address) go to standard error and, once a sink is
// set, to the sink as well: the service hands its log here. `problem` is false
// for lines that only report. The sink is called from the proxy's threads and
// must stay callable until nf_free returns; null removes it.
using ProxyLogSink = void (*)(bool problem, const std::string& line);
void SetProxyLogSink(ProxyLogSink sink);

}  // namespace dwplatform::netfilter
