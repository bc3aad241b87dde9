// The host's network interfaces, read with getifaddrs and /sys. Kept apart
// from the layer's own socket types.
#include "sessions_internal.h"

#include <cstring>
#include <fstream>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dwplatform::detail {
namespace {

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

BYTE PrefixOf(const sockaddr* mask, size_t bytes) {
    if (!mask) return 0;
    const auto* p =
        mask->sa_family == AF_INET
            ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
            : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    BYTE bits = 0;
    for (size_t i = 0; i < bytes; ++i) bits = static_cast<BYTE>(bits + __builtin_popcount(p[i]));
    return bits;
}

DWORD OperStatus(const std::string& name, unsigned flags) {
    std::string state = ReadLine("/sys/class/net/" + name + "/operstate");
    if (state == "up") return 1;
    if (state == "down") return 2;
    if (state == "testing") return 3;
    if (state == "dormant") return 5;
    if (state == "notpresent") return 6;
    if (state == "lowerlayerdown") return 7;
    return (flags & IFF_UP) && (flags & IFF_RUNNING) ? 1 : 2;
}

// IPv4 default gateways by interface from the kernel's routing table.
std::map<std::string, std::vector<std::uint32_t>> Gateways() {
    std::map<std::string, std::vector<std::uint32_t>> out;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        char iface[64] = {};
        unsigned long destination = 0, gateway = 0;
        if (std::sscanf(line.c_str(), "%63s %lx %lx", iface, &destination, &gateway) == 3 &&
            destination == 0 && gateway != 0)
            out[iface].push_back(static_cast<std::uint32_t>(gateway));  // already in network order in memory
    }
    return out;
}

}  // namespace

bool HostAdapters(std::vector<AdapterData>& adapters) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        SetErrorFromErrno(errno);
        return false;
    }
    std::map<std::string, size_t> byName;
    auto entry = [&](const char* name, unsigned flags) -> AdapterData& {
        auto it = byName.find(name);
        if (it != byName.end()) return adapters[it->second];
        AdapterData a;
        a.name = name;
        a.description = a.friendlyName = Utf8ToWide(name);
        a.index = ::if_nametoindex(name);
        a.status = OperStatus(name, flags);
        std::string mtu = ReadLine(std::string("/sys/class/net/") + name + "/mtu");
        if (!mtu.empty()) a.mtu = static_cast<ULONG>(std::strtoul(mtu.c_str(), nullptr, 10));
        if (flags & IFF_LOOPBACK)
            a.type = 24;
        else if (::access((std::string("/sys/class/net/") + name + "/wireless").c_str(), F_OK) == 0 ||
                 ::access((std::string("/sys/class/net/") + name + "/phy80211").c_str(), F_OK) == 0)
            a.type = 71;
        else
            a.type = 6;
        byName[name] = adapters.size();
        adapters.push_back(std::move(a));
        return adapters.back();
    };
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        AdapterData& a = entry(i->ifa_name, i->ifa_flags);
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            if (ll->sll_hatype != ARPHRD_ETHER && ll->sll_hatype != ARPHRD_LOOPBACK && a.type != 24)
                a.type = 1;
            bool zero = true;
            for (unsigned k = 0; k < ll->sll_halen; ++k) zero = zero && ll->sll_addr[k] == 0;
            if (!zero && ll->sll_halen <= 8) a.mac.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        } else if (i->ifa_addr->sa_family == AF_INET) {
            AdapterAddress address;
            address.family = 2;
            std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            address.prefix = PrefixOf(i->ifa_netmask, 4);
            a.unicast.push_back(address);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            AdapterAddress address;
            address.family = 23;
            std::memcpy(address.bytes, &in6->sin6_addr, 16);
            address.scope = in6->sin6_scope_id;
            address.prefix = PrefixOf(i->ifa_netmask, 16);
            a.unicast.push_back(address);
        }
    }
    ::freeifaddrs(list);
    for (const auto& [name, gateways] : Gateways()) {
        auto it = byName.find(name);
        if (it == byName.end()) continue;
        for (std::uint32_t g : gateways) {
            AdapterAddress address;
            address.family = 2;
            std::memcpy(address.bytes, &g, 4);
            adapters[it->second].gateways.push_back(address);
        }
    }
    return true;
}

bool ParseAddress(const std::string& text, AdapterAddress& address) {
    std::string host = text;
    address = AdapterAddress();
    size_t slash = host.find('/');
    int prefix = -1;
    if (slash != std::string::npos) {
        prefix = std::atoi(host.c_str() + slash + 1);
        host.resize(slash);
    }
    if (::inet_pton(AF_INET, host.c_str(), address.bytes) == 1) {
        address.family = 2;
        address.prefix = static_cast<BYTE>(prefix < 0 || prefix > 32 ? 32 : prefix);
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), address.bytes) == 1) {
        address.family = 23;
        address.prefix = static_cast<BYTE>(prefix < 0 || prefix > 128 ? 64 : prefix);
        return true;
    }
    return false;
}

std::string Ipv4Text(ULONG networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &networkOrder, text, sizeof text);
    return text;
}

}  // namespace dwplatform::detail
