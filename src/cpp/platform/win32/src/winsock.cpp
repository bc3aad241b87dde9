// Winsock start-up, sockets and the text form of addresses, with Windows'
// formats and error codes. Socket work is done by the host inside posix_net.
#include "internal.h"
#include "posix_net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int> g_started{0};

int WsaError(int error) {
    SetLastError(static_cast<DWORD>(error));
    return SOCKET_ERROR;
}

int FromErrno(int err) {
    switch (err) {
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
        case EINVAL:
            return WSAESOCKTNOSUPPORT;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EACCES:
            return WSAEACCES;
        case ENOTSOCK:
        case EBADF:
            return WSAENOTSOCK;
        default:
            return WSAEINVAL;
    }
}

std::string Ipv4Text(const BYTE* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// RFC 5952 form: lower-case hex, the longest run of two or more zero groups
// (the first of equal runs) as "::", IPv4-mapped addresses with a dotted tail.
std::string Ipv6Text(const BYTE* b) {
    WORD groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<WORD>(b[2 * i] << 8 | b[2 * i + 1]);
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                  groups[5] == 0xFFFF;
    if (mapped) return "::ffff:" + Ipv4Text(b + 12);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        out += hex;
    }
    return out;
}

// The address text, or an error code.
int AddressText(LPSOCKADDR address, DWORD length, std::string& text) {
    if (!address) return WSAEFAULT;
    if (length < sizeof(ADDRESS_FAMILY)) return WSAEFAULT;
    if (address->sa_family == AF_INET) {
        if (length < sizeof(SOCKADDR_IN)) return WSAEFAULT;
        SOCKADDR_IN in;
        std::memcpy(&in, address, sizeof in);
        text = Ipv4Text(reinterpret_cast<const BYTE*>(&in.sin_addr));
        if (in.sin_port) text += ":" + std::to_string(ntohs(in.sin_port));
        return 0;
    }
    if (address->sa_family == AF_INET6) {
        if (length < sizeof(SOCKADDR_IN6)) return WSAEFAULT;
        SOCKADDR_IN6 in6;
        std::memcpy(&in6, address, sizeof in6);
        text = Ipv6Text(in6.sin6_addr.s6_addr);
        if (in6.sin6_scope_id) text += "%" + std::to_string(in6.sin6_scope_id);
        if (in6.sin6_port) text = "[" + text + "]:" + std::to_string(ntohs(in6.sin6_port));
        return 0;
    }
    return WSAEINVAL;
}

}  // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (dwplatform::faults::ShouldFail("WSAStartup")) return static_cast<int>(GetLastError());
    BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (!lpWSAData) return WSAEFAULT;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    lpWSAData->wVersion = major > 2 || (major == 2 && minor >= 2) ? MAKEWORD(2, 2) : wVersionRequested;
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    ++g_started;
    return 0;
}

int WSACleanup() {
    int current = g_started.load();
    while (current > 0 && !g_started.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0) return WsaError(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

void WSASetLastError(int iError) {
    SetLastError(static_cast<DWORD>(iError));
}

SOCKET socket(int af, int type, int protocol) {
    DW_FAULT_POINT("socket", INVALID_SOCKET);
    if (g_started <= 0) {
        WsaError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    int err = 0;
    int fd = dwplatform::posixnet::Socket(af, type, protocol, &err);
    if (fd < 0) {
        WsaError(FromErrno(err));
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    if (g_started <= 0) return WsaError(WSANOTINITIALISED);
    int err = 0;
    if (s > 0x7FFFFFFF || dwplatform::posixnet::Close(static_cast<int>(s), &err) != 0)
        return WsaError(s > 0x7FFFFFFF ? WSAENOTSOCK : FromErrno(err));
    return 0;
}

INT WSAAddressToStringA(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOA,
                        LPSTR lpszAddressString, LPDWORD lpdwAddressStringLength) {
    DW_FAULT_POINT("WSAAddressToStringA", SOCKET_ERROR);
    if (g_started <= 0) return WsaError(WSANOTINITIALISED);
    if (!lpdwAddressStringLength) return WsaError(WSAEFAULT);
    std::string text;
    if (int error = AddressText(lpsaAddress, dwAddressLength, text)) return WsaError(error);
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!lpszAddressString || *lpdwAddressStringLength < needed) {
        *lpdwAddressStringLength = needed;
        return WsaError(WSAEFAULT);
    }
    std::memcpy(lpszAddressString, text.c_str(), needed);
    *lpdwAddressStringLength = needed;
    return 0;
}

INT WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW,
                        LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength) {
    DW_FAULT_POINT("WSAAddressToStringW", SOCKET_ERROR);
    if (g_started <= 0) return WsaError(WSANOTINITIALISED);
    if (!lpdwAddressStringLength) return WsaError(WSAEFAULT);
    std::string text;
    if (int error = AddressText(lpsaAddress, dwAddressLength, text)) return WsaError(error);
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!lpszAddressString || *lpdwAddressStringLength < needed) {
        *lpdwAddressStringLength = needed;
        return WsaError(WSAEFAULT);
    }
    for (DWORD i = 0; i < needed; ++i) lpszAddressString[i] = static_cast<wchar_t>(text.c_str()[i]);
    *lpdwAddressStringLength = needed;
    return 0;
}

INT inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf) {
    if (!pszAddrString || !pAddrBuf) {
        WsaError(WSAEFAULT);
        return -1;
    }
    int r = dwplatform::posixnet::ParseAddress(Family, pszAddrString, pAddrBuf);
    if (r < 0) WsaError(WSAEAFNOSUPPORT);
    return r;
}

PCSTR inet_ntop(INT Family, const VOID* pAddr, PSTR pStringBuf, size_t StringBufSize) {
    if (!pAddr || !pStringBuf) {
        WsaError(WSAEFAULT);
        return nullptr;
    }
    std::string text;
    if (Family == AF_INET)
        text = Ipv4Text(static_cast<const BYTE*>(pAddr));
    else if (Family == AF_INET6)
        text = Ipv6Text(static_cast<const BYTE*>(pAddr));
    else {
        WsaError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (StringBufSize <= text.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::memcpy(pStringBuf, text.c_str(), text.size() + 1);
    return pStringBuf;
}
