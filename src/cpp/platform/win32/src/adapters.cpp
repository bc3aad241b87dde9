// GetAdaptersAddresses and SendARP. The adapters are the host's interfaces
// unless the machine model lists its own; ARP answers come from the model.
#include "sessions_internal.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>

namespace dwplatform {
namespace {

using nlohmann::json;

std::string MacText(const std::vector<BYTE>& mac) {
    std::string out;
    char part[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        std::snprintf(part, sizeof part, i ? "-%02X" : "%02X", mac[i]);
        out += part;
    }
    return out;
}

std::vector<BYTE> ParseMac(const std::string& text) {
    std::vector<BYTE> out;
    size_t pos = 0;
    while (pos + 2 <= text.size()) {
        out.push_back(static_cast<BYTE>(std::strtoul(text.substr(pos, 2).c_str(), nullptr, 16)));
        pos += 3;
    }
    return out;
}

// The model's adapters; nullopt when it lists none (the host's are used).
std::optional<std::vector<detail::AdapterData>> ModelAdapters() {
    std::optional<std::vector<detail::AdapterData>> out;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("adapters");
        if (it == doc.end() || !it->is_array()) return;
        out.emplace();
        DWORD position = 0;
        for (const auto& e : *it) {
            ++position;
            detail::AdapterData a;
            a.name = e.value("name", "");
            a.description = Utf8ToWide(e.value("description", ""));
            a.friendlyName = Utf8ToWide(e.value("friendlyName", ""));
            a.mac = ParseMac(e.value("mac", ""));
            a.type = e.value("type", 6u);
            a.status = e.value("status", 1u);
            a.index = e.value("index", 0u);
            if (a.index == 0) a.index = position;
            a.mtu = e.value("mtu", 1500u);
            for (const auto& u : e.value("unicast", json::array())) {
                detail::AdapterAddress address;
                if (u.is_string() && detail::ParseAddress(u.get<std::string>(), address))
                    a.unicast.push_back(address);
            }
            for (const auto& g : e.value("gateways", json::array())) {
                detail::AdapterAddress address;
                if (g.is_string() && detail::ParseAddress(g.get<std::string>(), address))
                    a.gateways.push_back(address);
            }
            out->push_back(std::move(a));
        }
    });
    return out;
}

// Places the records in the caller's buffer; a first pass with a null base
// only measures.
class Arena {
public:
    explicit Arena(unsigned char* base) : base_(base) {}
    void* Take(size_t size) {
        used_ = (used_ + 7) & ~size_t(7);
        void* p = base_ ? base_ + used_ : nullptr;
        used_ += size;
        if (p) std::memset(p, 0, size);
        return p;
    }
    size_t Used() const { return used_; }
    bool Writing() const { return base_ != nullptr; }

private:
    unsigned char* base_;
    size_t used_ = 0;
};

SOCKET_ADDRESS PlaceAddress(Arena& arena, const detail::AdapterAddress& a) {
    SOCKET_ADDRESS out{};
    if (a.family == AF_INET) {
        auto* sin = static_cast<sockaddr_in*>(arena.Take(sizeof(sockaddr_in)));
        if (sin) {
            sin->sin_family = AF_INET;
            std::memcpy(&sin->sin_addr, a.bytes, 4);
        }
        out.lpSockaddr = reinterpret_cast<LPSOCKADDR>(sin);
        out.iSockaddrLength = sizeof(sockaddr_in);
    } else {
        auto* sin6 = static_cast<sockaddr_in6*>(arena.Take(sizeof(sockaddr_in6)));
        if (sin6) {
            sin6->sin6_family = AF_INET6;
            std::memcpy(&sin6->sin6_addr, a.bytes, 16);
            sin6->sin6_scope_id = a.scope;
        }
        out.lpSockaddr = reinterpret_cast<LPSOCKADDR>(sin6);
        out.iSockaddrLength = sizeof(sockaddr_in6);
    }
    return out;
}

wchar_t* PlaceText(Arena& arena, const std::wstring& text) {
    auto* p = static_cast<wchar_t*>(arena.Take((text.size() + 1) * sizeof(wchar_t)));
    if (p) std::wmemcpy(p, text.c_str(), text.size() + 1);
    return p;
}

void Layout(Arena& arena, const std::vector<detail::AdapterData>& adapters, ULONG family, ULONG flags) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& a : adapters) {
        auto* rec = static_cast<IP_ADAPTER_ADDRESSES*>(arena.Take(sizeof(IP_ADAPTER_ADDRESSES)));
        if (rec) {
            rec->Length = sizeof(IP_ADAPTER_ADDRESSES);
            rec->IfIndex = a.index;
            rec->Ipv6IfIndex = a.index;
            size_t n = std::min<size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH);
            if (n) std::memcpy(rec->PhysicalAddress, a.mac.data(), n);
            rec->PhysicalAddressLength = static_cast<ULONG>(n);
            rec->Mtu = a.mtu;
            rec->IfType = a.type;
            rec->OperStatus = static_cast<IF_OPER_STATUS>(a.status);
            if (previous) previous->Next = rec;
        }
        previous = rec;
        auto* name = static_cast<char*>(arena.Take(a.name.size() + 1));
        if (name) std::memcpy(name, a.name.c_str(), a.name.size() + 1);
        wchar_t* suffix = PlaceText(arena, L"");
        wchar_t* description = PlaceText(arena, a.description);
        wchar_t* friendly =
            PlaceText(arena, (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? std::wstring() : a.friendlyName);
        if (rec) {
            rec->AdapterName = name;
            rec->DnsSuffix = suffix;
            rec->Description = description;
            rec->FriendlyName = friendly;
        }
        if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
            IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
            for (const auto& u : a.unicast) {
                if (family != AF_UNSPEC && static_cast<ULONG>(u.family) != family) continue;
                auto* entry =
                    static_cast<IP_ADAPTER_UNICAST_ADDRESS*>(arena.Take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
                SOCKET_ADDRESS address = PlaceAddress(arena, u);
                if (!entry) continue;
                entry->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
                entry->Address = address;
                entry->ValidLifetime = entry->PreferredLifetime = entry->LeaseLifetime = 0xFFFFFFFF;
                entry->OnLinkPrefixLength = u.prefix;
                if (last)
                    last->Next = entry;
                else
                    rec->FirstUnicastAddress = entry;
                last = entry;
            }
        }
        if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
            IP_ADAPTER_GATEWAY_ADDRESS* last = nullptr;
            for (const auto& g : a.gateways) {
                if (family != AF_UNSPEC && static_cast<ULONG>(g.family) != family) continue;
                auto* entry =
                    static_cast<IP_ADAPTER_GATEWAY_ADDRESS*>(arena.Take(sizeof(IP_ADAPTER_GATEWAY_ADDRESS)));
                SOCKET_ADDRESS address = PlaceAddress(arena, g);
                if (!entry) continue;
                entry->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
                entry->Address = address;
                if (last)
                    last->Next = entry;
                else
                    rec->FirstGatewayAddress = entry;
                last = entry;
            }
        }
    }
}

}  // namespace

namespace machine {

void SetAdapters(const std::vector<AdapterSpec>& adapters) {
    json list = json::array();
    for (const auto& a : adapters)
        list.push_back({{"name", a.name},
                        {"description", WideToUtf8(a.description)},
                        {"friendlyName", WideToUtf8(a.friendlyName)},
                        {"mac", MacText(a.mac)},
                        {"type", a.type},
                        {"status", a.status},
                        {"index", a.index},
                        {"mtu", a.mtu},
                        {"unicast", a.unicast},
                        {"gateways", a.gateways}});
    detail::MachineFile().Update([&](json& doc) { doc["adapters"] = list; });
}

void UseRealAdapters() {
    detail::MachineFile().Update([](json& doc) { doc.erase("adapters"); });
}

void SetArpEntry(const std::string& ipv4, const std::vector<BYTE>& mac) {
    detail::MachineFile().Update([&](json& doc) {
        if (mac.empty()) {
            if (doc.contains("arp")) doc["arp"].erase(ipv4);
        } else {
            doc["arp"][ipv4] = MacText(mac);
        }
    });
}

}  // namespace machine
}  // namespace dwplatform

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           PULONG SizePointer) {
    if (dwplatform::faults::ShouldFail("GetAdaptersAddresses")) return GetLastError();
    if (!SizePointer || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<dwplatform::detail::AdapterData> adapters;
    if (auto model = dwplatform::ModelAdapters()) {
        adapters = std::move(*model);
    } else if (!dwplatform::detail::HostAdapters(adapters)) {
        return GetLastError();
    }
    if (adapters.empty()) {
        SetLastError(ERROR_NO_DATA);
        return ERROR_NO_DATA;
    }
    dwplatform::Arena measure(nullptr);
    dwplatform::Layout(measure, adapters, Family, Flags);
    if (!AdapterAddresses || *SizePointer < measure.Used()) {
        *SizePointer = static_cast<ULONG>(measure.Used());
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return ERROR_BUFFER_OVERFLOW;
    }
    dwplatform::Arena write(reinterpret_cast<unsigned char*>(AdapterAddresses));
    dwplatform::Layout(write, adapters, Family, Flags);
    return ERROR_SUCCESS;
}

DWORD SendARP(IPAddr DestIP, IPAddr, PVOID pMacAddr, PULONG PhyAddrLen) {
    if (dwplatform::faults::ShouldFail("SendARP")) return GetLastError();
    if (!pMacAddr || !PhyAddrLen) return ERROR_INVALID_PARAMETER;
    std::string key = dwplatform::detail::Ipv4Text(DestIP);
    std::string mac;
    dwplatform::detail::MachineFile().View([&](const nlohmann::json& doc) {
        auto arp = doc.find("arp");
        if (arp == doc.end() || !arp->is_object()) return;
        auto it = arp->find(key);
        if (it != arp->end() && it->is_string()) mac = it->get<std::string>();
    });
    if (mac.empty()) return ERROR_BAD_NET_NAME;
    std::vector<BYTE> bytes = dwplatform::ParseMac(mac);
    if (*PhyAddrLen < bytes.size()) return ERROR_BUFFER_OVERFLOW;
    std::memcpy(pMacAddr, bytes.data(), bytes.size());
    *PhyAddrLen = static_cast<ULONG>(bytes.size());
    return NO_ERROR;
}
