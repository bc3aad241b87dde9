#include <brenhall/SystemApi.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

namespace brenhall {

namespace {

// Set once Winsock is known to be started, by us or anybody else; never cleared.
std::atomic<bool> winsockStarted{false};

}  // namespace

bool InitWinsock() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    winsockStarted = true;
    return true;
}

std::string SockAddrToString(const sockaddr* address, int length) {
    if (!winsockStarted) {
        const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (probe == INVALID_SOCKET && WSAGetLastError() == WSANOTINITIALISED) {
            InitWinsock();
        } else {
            if (probe != INVALID_SOCKET) closesocket(probe);
            winsockStarted = true;
        }
    }
    char text[128];
    DWORD textLength = sizeof(text);
    if (WSAAddressToStringA(const_cast<sockaddr*>(address), static_cast<DWORD>(length), nullptr, text,
                            &textLength) != 0)
        return std::string();
    std::string result(text, textLength < sizeof(text) ? textLength : sizeof(text));
    if (!result.empty() && result.back() == '\0') result.pop_back();
    return result;
}

std::string Ipv4ToString(std::uint32_t address) {
    alignas(sockaddr_in) unsigned char buffer[128] = {};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(buffer);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = 0;
    std::memcpy(&ipv4->sin_addr, &address, sizeof(address));
    return SockAddrToString(reinterpret_cast<const sockaddr*>(buffer), sizeof(buffer));
}

}  // namespace brenhall
