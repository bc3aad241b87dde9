// Windows Sockets 2: start-up, sockets and address text. The structures have
// the Windows layouts and family numbers (AF_INET6 is 23); they are the layer's
// own types and are converted to the host's only inside the layer.
#pragma once

#include <windows.h>

typedef UINT_PTR SOCKET;
typedef USHORT ADDRESS_FAMILY;
// u_char, u_short, u_int and u_long come from the C library's headers on
// Linux (u_long is 64 bits there); the calls below use USHORT and ULONG.

#define INVALID_SOCKET (static_cast<SOCKET>(~0))
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define PF_UNSPEC AF_UNSPEC
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41
#define INADDR_ANY (static_cast<ULONG>(0x00000000))
#define INADDR_LOOPBACK 0x7f000001
#define INADDR_NONE 0xffffffff

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

#define WSABASEERR 10000
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEPFNOSUPPORT 10046L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAENETRESET 10052L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L

namespace dwplatform::winsock {

struct in_addr {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};

struct in6_addr {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
};

struct sockaddr {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
};

struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;
    in_addr sin_addr;
    CHAR sin_zero[8];
};

struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    in6_addr sin6_addr;
    ULONG sin6_scope_id;
};

struct sockaddr_storage {
    ADDRESS_FAMILY ss_family;
    CHAR ss_pad1[6];
    int64_t ss_align;
    CHAR ss_pad2[112];
};

struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};

static_assert(sizeof(sockaddr) == 16, "SOCKADDR is 16 bytes");
static_assert(sizeof(sockaddr_in) == 16, "SOCKADDR_IN is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "SOCKADDR_IN6 is 28 bytes");
static_assert(sizeof(sockaddr_storage) == 128, "SOCKADDR_STORAGE is 128 bytes");

}  // namespace dwplatform::winsock

using dwplatform::winsock::in_addr;
using dwplatform::winsock::in6_addr;
using dwplatform::winsock::sockaddr;
using dwplatform::winsock::sockaddr_in;
using dwplatform::winsock::sockaddr_in6;
using dwplatform::winsock::sockaddr_storage;
using dwplatform::winsock::WSAData;

#define s_addr S_un.S_addr
#define s_net S_un.S_un_b.s_b1
#define s_imp S_un.S_un_w.s_w2
#define s_impno S_un.S_un_b.s_b4
#define s_lh S_un.S_un_b.s_b3
#define s6_addr u.Byte
#define s6_words u.Word

typedef in_addr IN_ADDR;
typedef in_addr* PIN_ADDR;
typedef in_addr* LPIN_ADDR;
typedef in6_addr IN6_ADDR;
typedef in6_addr* PIN6_ADDR;
typedef sockaddr SOCKADDR;
typedef sockaddr* PSOCKADDR;
typedef sockaddr* LPSOCKADDR;
typedef sockaddr_in SOCKADDR_IN;
typedef sockaddr_in* PSOCKADDR_IN;
typedef sockaddr_in* LPSOCKADDR_IN;
typedef sockaddr_in6 SOCKADDR_IN6;
typedef sockaddr_in6* PSOCKADDR_IN6;
typedef sockaddr_in6* LPSOCKADDR_IN6;
typedef sockaddr_storage SOCKADDR_STORAGE;
typedef sockaddr_storage* PSOCKADDR_STORAGE;
typedef WSAData WSADATA;
typedef WSAData* LPWSADATA;

struct _WSAPROTOCOL_INFOA;
struct _WSAPROTOCOL_INFOW;
typedef _WSAPROTOCOL_INFOA* LPWSAPROTOCOL_INFOA;
typedef _WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

inline USHORT htons(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
inline USHORT ntohs(USHORT v) { return htons(v); }
inline ULONG htonl(ULONG v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | ((v >> 24) & 0xFFu);
}
inline ULONG ntohl(ULONG v) { return htonl(v); }

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);

// Windows' text forms: "a.b.c.d[:port]" and "addr[%scope]" or
// "[addr[%scope]]:port" for IPv6. *lpdwAddressStringLength counts the
// terminating zero; a short buffer gives WSAEFAULT and the needed length.
INT WSAAddressToStringA(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOA lpProtocolInfo,
                        LPSTR lpszAddressString, LPDWORD lpdwAddressStringLength);
INT WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                        LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength);
