// The proxy face's routing over hostile heads, in and out of tunnels: whenever
// a request is forwarded, the host of the full address the service decides on
// (built as NetFilter builds it from the object it is handed, read by UrlInfo
// as the request decision reads it) names the host the bytes go to, and so
// does the one Host field the server reads.
#include <ProtocolFilters.h>
#include <dwplatform/netfilter.h>
#include <dwplatform/netfilter_route.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "store/UrlInfo.h"

namespace nf = dwplatform::netfilter;

namespace {

// NetFilter: the request line split at every blank.
std::vector<std::string> SplitAtBlanks(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t blank = line.find(' ', pos);
        parts.push_back(line.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
        if (blank == std::string::npos) break;
        pos = blank + 1;
    }
    return parts;
}

// The request decision's host of an address it cannot parse whole.
std::string HostText(const std::string& address) {
    std::string rest = address;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest.erase(0, scheme + 3);
    rest.erase(std::min(rest.find_first_of("/?#"), rest.size()));
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        rest = close == std::string::npos ? std::string() : rest.substr(0, close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon != std::string::npos) rest.erase(colon);
    }
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return rest;
}

// The host a full address is decided on: its parse, else its host text's.
std::string DecidedHost(const std::string& full) {
    brenhall::UrlInfo url;
    if (url.Parse(full)) return url.host;
    const std::string host = HostText(full);
    brenhall::UrlInfo byHost;
    return !host.empty() && byHost.Parse(host) ? byHost.host : std::string();
}

std::string AsUrl(const std::string& host) {
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input input(data, size);
    const std::uint8_t flags = input.Byte();
    const std::string tunnelText = input.Piece();
    const std::string serverName = input.Piece();
    const std::string_view bytes = input.Rest();

    nf::HttpHead head;
    std::size_t consumed = 0;
    if (nf::ParseHttpHead(bytes, head, consumed) != nf::HeadResult::Complete) return 0;
    const bool inTunnel = (flags & 1) != 0;
    const bool tls = (flags & 2) != 0;
    nf::TunnelContext tunnel;
    if (inTunnel && !nf::ParseAuthority(tunnelText, 443, tunnel.target)) return 0;
    if (inTunnel && (flags & 4)) {
        // A name the proxy took from a ClientHello and accepted for a tunnel to an
        // address literal (it resolved there): a host name, as the hello parser gives.
        nf::Authority name;
        if (nf::ParseAuthority(serverName, 443, name) && name.host.find(':') == std::string::npos)
            tunnel.serverName = name.host;
    }
    const nf::Route route = nf::RouteRequest(head, inTunnel ? &tunnel : nullptr);
    if (route.verdict != nf::RouteVerdict::Forward) return 0;

    // Where the bytes go, and what else may name it.
    const std::string served = DecidedHost(AsUrl(route.server.host));
    const std::string named = tunnel.serverName.empty() ? served : DecidedHost(AsUrl(tunnel.serverName));
    auto namesServer = [&](const std::string& host) { return host == served || host == named; };
    if (inTunnel && !nf::SameHost(route.server.host, tunnel.target.host)) std::abort();

    // The object the handler is handed, read back as NetFilter reads it.
    ProtocolFilters::PFObject* object = nf::MakeObject(ProtocolFilters::OT_HTTP_REQUEST,
                                                       {head.firstLine, head.FieldsText() + "\r\n"});
    ProtocolFilters::PFHeader fields;
    ProtocolFilters::pf_readHeader(object->getStream(ProtocolFilters::HS_HEADER), &fields);
    object->free();
    const ProtocolFilters::PFHeaderField* host = fields.findFirstField("host");

    const std::vector<std::string> parts = SplitAtBlanks(head.firstLine);
    if (parts.size() != 3 || parts[1].empty() || parts[1] == "*") std::abort();  // forwarded undecided
    const std::string& target = parts[1];
    std::string full;
    if (nf::IsAbsoluteTarget(target)) {
        full = target;
    } else {
        if (!host || host->value.empty()) std::abort();  // decided on no address
        full = std::string(tls ? "https://" : "http://") + host->value + target;
    }
    if (!namesServer(DecidedHost(full))) std::abort();

    // The server reads one Host field, naming the same host.
    if (!host) std::abort();
    std::size_t hosts = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string name = fields.getField(i)->name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hosts += name == "host";
    }
    if (hosts != 1) std::abort();
    nf::Authority hostAuthority;
    if (!nf::ParseAuthority(host->value, route.server.port, hostAuthority)) std::abort();
    if (!namesServer(DecidedHost(AsUrl(hostAuthority.host)))) std::abort();
    return 0;
}
