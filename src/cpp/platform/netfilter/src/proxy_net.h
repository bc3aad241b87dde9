// Names and owners of the proxy face's connections.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dwplatform::netfilter::detail {

// The address a name has in a hosts file ("ADDRESS NAME [ALIAS...]" lines,
// "#" comments, names compared without regard to case).
std::optional<std::string> LookupHostsFile(const std::string& hostsPath, const std::string& name);

// The host's address with the port: an address literal as it is, else the
// simulated machine's hosts file, else the system resolver.
bool ResolveHost(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length);
// What ResolveHost finds without asking a name server (one stat of the hosts
// file): an address, none (a hosts line that gives no address), or NeedsDns.
enum class LocalName { Found, NotFound, NeedsDns };
LocalName ResolveLocally(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length);

// Where the connection's socket is looked up: the kernel's socket diagnostics
// (one exact query), the /proc/net/tcp[6] table, or the first, then the second
// when the diagnostics give no answer (kernels without them).
enum class SocketLookup { kAuto, kDiag, kTable };

// A process found holding a client's socket, held by descriptors of its own
// /proc folder, its descriptor folder and (where the kernel has them) a pidfd:
// a later look through them reaches that process or nothing, never another
// given the same pid.
class PeerHandle;

// The client end of an accepted connection and the process believed to hold it.
struct PeerProcess {
    std::uint32_t pid = 0;        // 0: no process of the socket's account holds it
    std::uint32_t uid = 0;        // the socket's owner, as the kernel recorded it
    std::uint64_t startTime = 0;  // the process's start (/proc/PID/stat field 22)
    bool socketFound = false;     // the established socket was found at all
    int descriptor = -1;          // its number among the process's descriptors
    unsigned long inode = 0;      // the socket's inode
    std::shared_ptr<const PeerHandle> handle;  // the process found, held
    bool outOfDescriptors = false;  // none found, and the look ran out of descriptors
};

// The accepted connection's client socket as the kernel recorded it: its
// owner's account and its inode (found false when there is no such socket).
struct PeerSocket {
    bool found = false;
    std::uint32_t uid = 0;
    unsigned long inode = 0;
};
PeerSocket FindPeerSocket(const sockaddr_storage& peer, const sockaddr_storage& listener,
                          SocketLookup how = SocketLookup::kAuto);
// FindPeer for a socket already found.
PeerProcess FindPeerOf(const PeerSocket& socket);
// The descriptors the process handles kept by lookups hold now.
std::size_t HandleDescriptors();

// The established socket whose local address is the peer and whose remote
// address is the listener, the account the kernel recorded as its owner, and a
// process of that account whose descriptors hold it. A process's account is the
// owner of its /proc folder, its effective uid, which is what the win32 layer
// gives the process's token. A holder of another account is never the answer:
// the socket may have been handed to it, or its creator may have become another
// account (an exec of a setuid program) since.
PeerProcess FindPeer(const sockaddr_storage& peer, const sockaddr_storage& listener,
                     SocketLookup how = SocketLookup::kAuto);

// Whether the process found still runs, with the same start (the pid was not
// reused) and still as the socket's account (it did not execute a setuid
// program or change its uid since). Called once the connection's first event
// has been decided, since the decision read the process's account after the
// look. False for pid 0.
bool PeerUnchanged(const PeerProcess& found);

// The connection found has ended: where its process will most likely hold its
// next socket (the number is reused first), asked first next time.
void PeerReleased(const PeerProcess& found);

// FindPeer's pid.
std::uint32_t FindPeerProcess(const sockaddr_storage& peer, const sockaddr_storage& listener,
                              SocketLookup how = SocketLookup::kAuto);

}  // namespace dwplatform::netfilter::detail
