// The host's TCP table and connection reset behind GetExtendedTcpTable and
// SetTcpEntry (see tcp_host.cpp for why it is apart).
#pragma once

#include <cstdint>
#include <vector>

namespace dwplatform::tcphost {

struct Row {
    unsigned state = 0;            // the kernel's TCP state number
    std::uint32_t localAddr = 0;   // network byte order
    std::uint16_t localPort = 0;   // host byte order
    std::uint32_t remoteAddr = 0;  // network byte order
    std::uint16_t remotePort = 0;  // host byte order
    std::uint32_t pid = 0;         // 0 when no process holds the socket (or it is not ours to see)
};

std::vector<Row> ReadIpv4();
// 0 or the errno of the destroy request.
int Destroy(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
            std::uint16_t remotePort);

}  // namespace dwplatform::tcphost
