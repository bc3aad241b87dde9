#include <brenhall/SystemApi.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(AddressTextTest, Ipv4ToString) {
    struct Case {
        unsigned char bytes[4];
        const char* expected;
    };
    const Case cases[] = {
        {{0xC0, 0xA8, 0x01, 0x0A}, "192.168.1.10"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{127, 0, 0, 1}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::uint32_t address = 0;
        std::memcpy(&address, c.bytes, 4);  // network byte order as it lies in memory
        EXPECT_EQ(brenhall::Ipv4ToString(address), c.expected);
    }
}

TEST(AddressTextTest, SockAddrToString) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    const unsigned char linkLocal[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                         0x1c, 0x3a, 0x5b, 0x2d, 0x7e, 0x4f, 0x9a, 0x10};
    std::memcpy(&v6.sin6_addr, linkLocal, 16);
    v6.sin6_scope_id = 12;
    EXPECT_EQ(brenhall::SockAddrToString(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)),
              "fe80::1c3a:5b2d:7e4f:9a10%12");
    v6.sin6_port = htons(443);
    EXPECT_EQ(brenhall::SockAddrToString(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)),
              "[fe80::1c3a:5b2d:7e4f:9a10%12]:443");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    const unsigned char bytes[4] = {10, 0, 0, 1};
    std::memcpy(&v4.sin_addr, bytes, 4);
    EXPECT_EQ(brenhall::SockAddrToString(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)), "10.0.0.1:8080");

    sockaddr unknown{};
    unknown.sa_family = 12345;
    EXPECT_EQ(brenhall::SockAddrToString(&unknown, sizeof(unknown)), "");
}

}  // namespace
