// Which stored device a Windows session runs on: by the local adapters' MAC addresses,
// or, for a thin terminal's session on a terminal server, by the terminal's own.
#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>
#include <wtsapi32.h>

#include <cstdio>
#include <cstring>

#include <brenhall/SystemApi.h>
#include <brenhall/Text.h>

#include "policy/PolicyCollections.h"
#include "system/Sessions.h"
#include "system/SystemInfo.h"

namespace pbcollections {

namespace {

std::string MacText(const BYTE* bytes) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

}  // namespace

std::string DevicesCollection::FindDeviceIdByMac(const std::string& mac) const {
    for (const auto& device : collection_.items()) {
        for (const auto& listed : device.macs()) {
            if (listed == mac) return device.id();
        }
    }
    return std::string();
}

std::vector<std::string> DevicesCollection::GetLocalMacs() const {
    std::vector<brenhall::AdapterInfo> adapters;
    brenhall::GetNetworkAdapters(adapters, {"vmware"});
    std::vector<std::string> macs;
    for (const auto& adapter : adapters) macs.push_back(adapter.mac);
    if (logEnabled_) logger_->info("GetLocalMacs: %v", brenhall::JoinStrings(";", macs));
    return macs;
}

// WTSIsRemoteSession, by number: some SDKs' headers end their list before it.
constexpr auto kWtsIsRemoteSession = static_cast<WTS_INFO_CLASS>(29);

bool DevicesCollection::IsTerminalSession(std::int32_t sessionId) const {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, static_cast<DWORD>(sessionId),
                                     kWtsIsRemoteSession, &buffer, &bytes)) {
        return false;
    }
    const bool remote = buffer && bytes >= 1 && *reinterpret_cast<const BYTE*>(buffer) != 0;
    WTSFreeMemory(buffer);
    if (!remote) return false;
    // The Windows remote-desktop client: its device is found by the local adapters.
    return brenhall::GetSessionClientDirectory(static_cast<std::uint32_t>(sessionId)).find(L"mstscax.dll") ==
           std::wstring::npos;
}

std::string DevicesCollection::FindDeviceIdForSession(std::int32_t sessionId) const {
    if (logEnabled_) {
        logger_->info("->FindDeviceIdForSession sessionId: %v, instalationType: %v", sessionId, deviceType_);
    }
    std::vector<std::string> candidates;
    if (deviceType_ == dwpb::TERMINAL_SERVER && IsTerminalSession(sessionId)) {
        DWORD family = 0;
        IPAddr address = 0;
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, static_cast<DWORD>(sessionId),
                                        WTSClientAddress, &buffer, &bytes) &&
            buffer && bytes >= sizeof(WTS_CLIENT_ADDRESS)) {
            const auto* client = reinterpret_cast<const WTS_CLIENT_ADDRESS*>(buffer);
            family = client->AddressFamily;
            std::memcpy(&address, client->Address + 2, 4);
        }
        if (buffer) WTSFreeMemory(buffer);
        std::string ip;
        std::string mac;
        if (family == AF_INET) {
            ip = brenhall::Ipv4ToString(address);
            BYTE hardware[8] = {};
            ULONG length = 6;
            if (SendARP(address, 0, hardware, &length) == NO_ERROR && length >= 6) mac = MacText(hardware);
            if (logEnabled_) logger_->info("SendARP: IP: %v, return: %v", ip, mac);
            if (!mac.empty()) candidates.push_back(mac);
        }
        if (logEnabled_) {
            logger_->info("FindDeviceIdForSession: sessionId: %v, IsTerminalSession, IP: %v, MAC: '%v'",
                          sessionId, ip, mac);
        }
    } else {
        candidates = GetLocalMacs();
    }
    std::string result;
    for (const auto& candidate : candidates) {
        result = FindDeviceIdByMac(candidate);
        if (!result.empty()) break;
    }
    if (logEnabled_) logger_->info("<-FindDeviceIdForSession sessionId: %v, result: '%v'", sessionId, result);
    return result;
}

}  // namespace pbcollections
