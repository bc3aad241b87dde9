// Names and owners of the proxy face's connections.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dwplatform::netfilter::detail {

// The address a name has in a hosts file ("ADDRESS NAME [ALIAS...]" lines,
// "#" comments, names compared without regard to case).
std::optional<std::string> LookupHostsFile(const std::string& hostsPath, const std::string& name);

// The host's address with the port: an address literal as it is, else the
// simulated machine's hosts file, else the system resolver.
bool ResolveHost(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length);

// Where the connection's socket is looked up: the kernel's socket diagnostics
// (one exact query), the /proc/net/tcp[6] table, or the first, then the second
// when the diagnostics give no answer (kernels without them).
enum class SocketLookup { kAuto, kDiag, kTable };

// The pid of the process that holds the client end of an accepted connection:
// the established socket whose local address is the peer and whose remote
// address is the listener, then the process whose descriptors hold that
// socket's inode. 0 when none is found.
std::uint32_t FindPeerProcess(const sockaddr_storage& peer, const sockaddr_storage& listener,
                              SocketLookup how = SocketLookup::kAuto);

}  // namespace dwplatform::netfilter::detail
