// Winsock start-up rules and the Windows text forms of socket addresses.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

// The host's formatter as an independent oracle; declared by hand because
// the host's headers and the winsock headers share names.
extern "C" const char* HostInetNtop(int af, const void* src, char* dst,
                                    unsigned int size) __asm__("inet_ntop");

namespace {

std::string Text(const void* address, DWORD length) {
    char buf[128];
    DWORD size = sizeof buf;
    if (WSAAddressToStringA(static_cast<LPSOCKADDR>(const_cast<void*>(address)), length, nullptr, buf,
                            &size) != 0)
        return "<error " + std::to_string(WSAGetLastError()) + ">";
    EXPECT_EQ(std::strlen(buf) + 1, size);
    return buf;
}

SOCKADDR_IN6 V6(const char* text, USHORT port, ULONG scope) {
    SOCKADDR_IN6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.sin6_addr));
    return a;
}

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
        EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
    }
    void TearDown() override { WSACleanup(); }
};

TEST(WinsockStartup, CallsFailBeforeStartup) {
    while (WSACleanup() == 0) {
    }
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
    EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    EXPECT_EQ("<error 10093>", Text(&a, sizeof a));

    WSADATA data;
    EXPECT_EQ(WSAVERNOTSUPPORTED, WSAStartup(MAKEWORD(0, 0), &data));
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    EXPECT_EQ(0, closesocket(s));
    EXPECT_EQ(SOCKET_ERROR, closesocket(s));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    SOCKET s6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(INVALID_SOCKET, s6);
    closesocket(s6);
    EXPECT_EQ(0, WSACleanup());
}

TEST_F(WinsockTest, StructureLayouts) {
    EXPECT_EQ(16u, sizeof(SOCKADDR_IN));
    EXPECT_EQ(28u, sizeof(SOCKADDR_IN6));
    EXPECT_EQ(4u, offsetof(SOCKADDR_IN, sin_addr));
    EXPECT_EQ(8u, offsetof(SOCKADDR_IN6, sin6_addr));
    EXPECT_EQ(24u, offsetof(SOCKADDR_IN6, sin6_scope_id));
}

TEST_F(WinsockTest, AddressTextFormats) {
    struct Case {
        const char* address;
        USHORT port;
        ULONG scope;
        const char* text;
    };
    const Case cases[] = {
        {"fe80::1c3a:5b2d:7e4f:9a10", 0, 12, "fe80::1c3a:5b2d:7e4f:9a10%12"},
        {"fe80::1c3a:5b2d:7e4f:9a10", 443, 12, "[fe80::1c3a:5b2d:7e4f:9a10%12]:443"},
        {"2001:DB8::1", 0, 0, "2001:db8::1"},
        {"2001:db8::1", 8080, 0, "[2001:db8::1]:8080"},
        {"::1", 0, 0, "::1"},
        {"::", 0, 0, "::"},
        {"2001:db8:0:1:1:1:1:1", 0, 0, "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"1:0:0:2:0:0:0:3", 0, 0, "1:0:0:2::3"},                 // the longest run is compressed
        {"1:0:0:2:2:0:0:3", 0, 0, "1::2:2:0:0:3"},               // the first of equal runs
        {"::ffff:192.168.1.10", 0, 0, "::ffff:192.168.1.10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SOCKADDR_IN6 a = V6(c.address, c.port, c.scope);
        EXPECT_EQ(c.text, Text(&a, sizeof a));
    }

    SOCKADDR_IN v4{};
    v4.sin_family = AF_INET;
    const BYTE bytes[4] = {0xC0, 0xA8, 0x01, 0x0A};
    std::memcpy(&v4.sin_addr, bytes, 4);
    EXPECT_EQ("192.168.1.10", Text(&v4, sizeof v4));
    v4.sin_port = htons(443);
    EXPECT_EQ("192.168.1.10:443", Text(&v4, sizeof v4));
    // A larger buffer length (as in a sockaddr_storage) is fine.
    SOCKADDR_STORAGE storage{};
    std::memcpy(&storage, &v4, sizeof v4);
    EXPECT_EQ("192.168.1.10:443", Text(&storage, sizeof storage));
}

TEST_F(WinsockTest, Ipv6TextAgreesWithTheHostFormatter) {
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        SOCKADDR_IN6 a{};
        a.sin6_family = AF_INET6;
        for (auto& b : a.sin6_addr.s6_addr) {
            // Many zero groups, so that runs of every length occur.
            b = random() % 3 == 0 ? static_cast<BYTE>(random()) : 0;
        }
        bool embeddedV4 = true;
        for (int k = 0; k < 10; ++k) embeddedV4 = embeddedV4 && a.sin6_addr.s6_addr[k] == 0;
        if (embeddedV4) continue;  // the host prints ::a.b.c.d forms that Windows does not
        char expected[64];
        ASSERT_NE(nullptr, HostInetNtop(10, &a.sin6_addr, expected, sizeof expected));
        EXPECT_EQ(expected, Text(&a, sizeof a));
    }
}

TEST_F(WinsockTest, BufferAndArgumentErrors) {
    SOCKADDR_IN6 a = V6("fe80::1", 443, 3);
    const std::string full = "[fe80::1%3]:443";
    char buf[64];
    DWORD size = static_cast<DWORD>(full.size());  // one short: no room for the terminator
    EXPECT_EQ(SOCKET_ERROR,
              WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&a), sizeof a, nullptr, buf, &size));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(full.size() + 1, size);
    EXPECT_EQ(0, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&a), sizeof a, nullptr, buf, &size));
    EXPECT_EQ(full, buf);

    wchar_t wide[64];
    size = 64;
    EXPECT_EQ(0, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&a), sizeof a, nullptr, wide, &size));
    EXPECT_EQ(std::wstring(L"[fe80::1%3]:443"), wide);

    size = sizeof buf;
    EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&a), 16, nullptr, buf, &size));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    SOCKADDR other{};
    other.sa_family = 99;
    EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringA(&other, sizeof other, nullptr, buf, &size));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

}  // namespace
