// The driver's side of the proxy face: who opened a client connection, and the
// description, rules and events of each server connection it leads to.
#pragma once

#include <ProtocolFilters.h>
#include <dwplatform/netfilter_parsers.h>
#include <nfapi.h>

#include "proxy_core.h"
#include "proxy_net.h"
#include "proxy_resolver.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace dwplatform::netfilter::detail {

// The process the driver would name for a client connection: the owner of its
// socket (socket diagnostics and /proc reads, which block), or what a test maps
// that owner to. A client on one of the proxy's own server connections, or one
// of the service's own process, is pid 0 (which the engine blocks), never the
// product's own program; a test's map still gets the real owner. Run on the
// decision pool, once per client connection.
struct Attribution {
    std::uint32_t pid = 0;  // what the driver's events carry
    PeerProcess found;      // the owner the lookup found
};
// `socket`: the client's socket when it was found at the accept.
Attribution AttributeClient(Core& core, const sockaddr_storage& peer, const PeerSocket* socket = nullptr);

// Whether the owner the events named is still the process that was found, in
// the socket's account. The engine reads the process's account when it decides
// an event, after the lookup: an owner that executed a setuid program in
// between (or ended, its pid reused) would be judged as another account. True
// when the events named no process of the lookup (pid 0, or a test's map over
// no owner).
bool OwnerStillHolds(const Attribution& owner);

// One server connection as the driver describes it. Used by one client
// connection's decision tasks, which run one at a time; the I/O side reads it
// only between them.
class DriverConn {
public:
    enum class OpenResult { Ok, Blocked, Unresolved, ProxyItself, NeedsLookup };

    DriverConn() = default;
    ~DriverConn();
    DriverConn(const DriverConn&) = delete;
    DriverConn& operator=(const DriverConn&) = delete;

    // Resolves the target, describes the connection, applies the driver's rules
    // and raises tcpConnectRequest and tcpConnected as they say. Nothing is
    // connected yet: the description's local address is the source the connect
    // will use, its port 0. A target that reaches the proxy's own listener is
    // refused before anything is announced. A name the hosts file does not
    // give is taken from `looked` (a name server's answer for it), or else
    // NeedsLookup: nothing was done, the caller looks it up first.
    OpenResult Open(Core& core, std::uint32_t pid, const Authority& target, const NameResolver::Answer* looked = nullptr);
    // Ends the connection: tcpClosed once for an announced id. `local` is the
    // source the connect took, when there was one.
    void Close(Core& core, const sockaddr_storage* local = nullptr);

    bool open() const { return conn_ != nullptr; }
    bool filtered() const { return filtered_; }
    nfapi::ENDPOINT_ID id() const { return conn_ ? conn_->id : 0; }
    const Authority& target() const { return target_; }
    const sockaddr_storage& remote() const { return remote_; }
    socklen_t remoteLength() const { return remoteLength_; }
    // The source bound before the connect, or null for none.
    const sockaddr_storage* bindSource() const { return bind_ ? &local_ : nullptr; }

    bool HasFilter(bool tls) const;
    std::vector<Posted> TakeOutbox();
    ProtocolFilters::PF_DATA_PART_CHECK_RESULT PartAvailable(ProtocolFilters::PFObject* object);
    void DataAvailable(ProtocolFilters::PFObject* object);

private:
    void Unregister();

    Core* core_ = nullptr;
    std::shared_ptr<Conn> conn_;
    nfapi::NF_TCP_CONN_INFO info_{};
    bool announced_ = false;
    bool filtered_ = false;
    bool bind_ = false;
    Authority target_;
    sockaddr_storage remote_{};
    socklen_t remoteLength_ = 0;
    sockaddr_storage local_{};
};

}  // namespace dwplatform::netfilter::detail
