// GetAdaptersAddresses and SendARP through the Win32 calls.
#include "fixture.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <filesystem>
#include <set>
#include <vector>

namespace {

struct Buffer {
    std::vector<std::uint64_t> storage;
    PIP_ADAPTER_ADDRESSES First() { return reinterpret_cast<PIP_ADAPTER_ADDRESSES>(storage.data()); }
};

// Asks for the size first, then fills a buffer of exactly that size.
ULONG Read(Buffer& buffer, ULONG family, ULONG flags) {
    ULONG size = 0;
    ULONG result = GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
    if (result != ERROR_BUFFER_OVERFLOW) return result;
    buffer.storage.assign((size + 7) / 8, 0xCCCCCCCCCCCCCCCCull);
    return GetAdaptersAddresses(family, flags, nullptr, buffer.First(), &size);
}

dwplatform::testing::AdapterSpec Adapter(const char* name, const wchar_t* description, std::vector<BYTE> mac,
                                         DWORD type, DWORD status, std::vector<std::string> unicast,
                                         std::vector<std::string> gateways = {}) {
    dwplatform::testing::AdapterSpec a;
    a.name = name;
    a.description = description;
    a.friendlyName = L"Friendly " + std::wstring(description);
    a.mac = std::move(mac);
    a.type = type;
    a.status = status;
    a.unicast = std::move(unicast);
    a.gateways = std::move(gateways);
    return a;
}

TEST(Adapters, ModelAdaptersInWindowsLayout) {
    dwplatform::testing::ScopedPlatformRoot root;
    dwplatform::testing::SetAdapters(
        {Adapter("{5C1A}", L"Intel(R) Ethernet Connection", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
                 IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"192.168.1.10/24", "fe80::1a:2bff:fe3c:4d5e/64"},
                 {"192.168.1.1"}),
         Adapter("{77AB}", L"Wi-Fi Adapter", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, IF_TYPE_IEEE80211,
                 IfOperStatusDown, {"10.0.0.5/8"})});
    Buffer buffer;
    ASSERT_EQ(Read(buffer, AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS),
              static_cast<ULONG>(NO_ERROR));
    PIP_ADAPTER_ADDRESSES a = buffer.First();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->AdapterName, "{5C1A}");
    EXPECT_STREQ(a->Description, L"Intel(R) Ethernet Connection");
    EXPECT_STREQ(a->FriendlyName, L"Friendly Intel(R) Ethernet Connection");
    EXPECT_EQ(a->IfType, static_cast<DWORD>(IF_TYPE_ETHERNET_CSMACD));
    EXPECT_EQ(a->OperStatus, IfOperStatusUp);
    ASSERT_EQ(a->PhysicalAddressLength, 6u);
    EXPECT_EQ(a->PhysicalAddress[5], 0x5E);

    auto* u = a->FirstUnicastAddress;
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->Address.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in)));
    auto* v4 = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(v4->sin_addr.S_un.S_un_b.s_b1, 192);
    EXPECT_EQ(v4->sin_addr.S_un.S_un_b.s_b4, 10);
    EXPECT_EQ(u->OnLinkPrefixLength, 24);
    ASSERT_NE(u->Next, nullptr);
    ASSERT_EQ(u->Next->Address.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in6)));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(u->Next->Address.lpSockaddr);
    EXPECT_EQ(v6->sin6_family, 23);
    EXPECT_EQ(v6->sin6_addr.u.Byte[0], 0xfe);
    EXPECT_EQ(v6->sin6_addr.u.Byte[15], 0x5e);
    EXPECT_EQ(u->Next->Next, nullptr);
    ASSERT_NE(a->FirstGatewayAddress, nullptr);
    EXPECT_EQ(
        reinterpret_cast<sockaddr_in*>(a->FirstGatewayAddress->Address.lpSockaddr)->sin_addr.S_un.S_un_b.s_b4,
        1);

    PIP_ADAPTER_ADDRESSES b = a->Next;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->OperStatus, IfOperStatusDown);
    EXPECT_EQ(b->FirstGatewayAddress, nullptr);
    EXPECT_EQ(b->Next, nullptr);

    // Every pointer stays inside the caller's buffer.
    auto* begin = reinterpret_cast<const unsigned char*>(buffer.storage.data());
    auto* end = begin + buffer.storage.size() * 8;
    for (const void* p : {static_cast<const void*>(a->Description), static_cast<const void*>(b->FriendlyName),
                          static_cast<const void*>(v6)})
        EXPECT_TRUE(p >= begin && p < end);
}

TEST(Adapters, FamilyFilterShortBufferAndNoAdapters) {
    dwplatform::testing::ScopedPlatformRoot root;
    dwplatform::testing::SetAdapters({Adapter("{1}", L"Ethernet", {1, 2, 3, 4, 5, 6}, IF_TYPE_ETHERNET_CSMACD,
                                              IfOperStatusUp, {"192.168.1.10", "fe80::1"})});
    Buffer buffer;
    ASSERT_EQ(Read(buffer, AF_INET6, 0), static_cast<ULONG>(NO_ERROR));
    ASSERT_NE(buffer.First()->FirstUnicastAddress, nullptr);
    EXPECT_EQ(buffer.First()->FirstUnicastAddress->Address.lpSockaddr->sa_family, 23);
    EXPECT_EQ(buffer.First()->FirstUnicastAddress->Next, nullptr);
    EXPECT_EQ(buffer.First()->FirstGatewayAddress, nullptr);  // not asked for

    ULONG size = 16;
    std::vector<std::uint64_t> small(2);
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                   reinterpret_cast<PIP_ADAPTER_ADDRESSES>(small.data()), &size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));

    EXPECT_EQ(GetAdaptersAddresses(99, 0, nullptr, nullptr, &size),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    dwplatform::testing::SetAdapters({});
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_NO_DATA));
}

TEST(Adapters, RealInterfacesMatchTheKernelsList) {
    dwplatform::testing::ScopedPlatformRoot root;
    std::set<std::string> kernel;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
        kernel.insert(e.path().filename());
    Buffer buffer;
    ASSERT_EQ(Read(buffer, AF_UNSPEC, 0), static_cast<ULONG>(NO_ERROR));
    std::set<std::string> listed;
    for (auto* a = buffer.First(); a; a = a->Next) {
        listed.insert(a->AdapterName);
        std::string address =
            sessions_test::ReadUnixFile(std::string("/sys/class/net/") + a->AdapterName + "/address");
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        std::string mac;
        char part[4];
        for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) {
            std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", a->PhysicalAddress[i]);
            mac += part;
        }
        if (!mac.empty()) {
            EXPECT_EQ(address.substr(0, mac.size()), mac) << a->AdapterName;
        }
    }
    EXPECT_EQ(listed, kernel);
}

TEST(Arp, AnswersFromTheModel) {
    dwplatform::testing::ScopedPlatformRoot root;
    dwplatform::testing::SetArpEntry("192.168.10.44", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    IPAddr known = htonl((192u << 24) | (168u << 16) | (10u << 8) | 44u);
    IPAddr unknown = htonl((192u << 24) | (168u << 16) | (10u << 8) | 45u);

    BYTE mac[6] = {};
    ULONG length = sizeof mac;
    ASSERT_EQ(SendARP(known, 0, mac, &length), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(mac[0], 0x00);
    EXPECT_EQ(mac[5], 0x5E);

    length = sizeof mac;
    EXPECT_EQ(SendARP(unknown, 0, mac, &length), static_cast<DWORD>(ERROR_BAD_NET_NAME));
    length = 4;
    EXPECT_EQ(SendARP(known, 0, mac, &length), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(SendARP(known, 0, mac, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    dwplatform::testing::SetArpEntry("192.168.10.44", {});
    length = sizeof mac;
    EXPECT_EQ(SendARP(known, 0, mac, &length), static_cast<DWORD>(ERROR_BAD_NET_NAME));
}

}  // namespace
