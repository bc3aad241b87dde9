// Terminal-services sessions from the machine model.
#include "sessions_internal.h"

#include <processcreation.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

namespace dwplatform::machine {
namespace {

using nlohmann::json;

json SessionToJson(const SessionSpec& s) {
    return {{"id", s.id},
            {"state", s.state},
            {"winStation", WideToUtf8(s.winStation)},
            {"user", WideToUtf8(s.user)},
            {"domain", WideToUtf8(s.domain)},
            {"clientName", WideToUtf8(s.clientName)},
            {"clientDirectory", WideToUtf8(s.clientDirectory)},
            {"clientAddress", WideToUtf8(s.clientAddress)},
            {"remote", s.remote}};
}

}  // namespace

std::vector<SessionSpec> Sessions() {
    std::vector<SessionSpec> out;
    bool custom = false;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("sessions");
        if (it == doc.end() || !it->is_array()) return;
        custom = true;
        for (const auto& e : *it) {
            if (!e.is_object()) continue;
            SessionSpec s;
            s.id = e.value("id", 0u);
            s.state = e.value("state", 0u);
            s.winStation = Utf8ToWide(e.value("winStation", ""));
            s.user = Utf8ToWide(e.value("user", ""));
            s.domain = Utf8ToWide(e.value("domain", ""));
            s.clientName = Utf8ToWide(e.value("clientName", ""));
            s.clientDirectory = Utf8ToWide(e.value("clientDirectory", ""));
            s.clientAddress = Utf8ToWide(e.value("clientAddress", ""));
            s.remote = e.value("remote", false);
            out.push_back(std::move(s));
        }
    });
    if (custom) return out;
    SessionSpec services;
    services.id = 0;
    services.state = WTSDisconnected;
    services.winStation = L"Services";
    SessionSpec console;
    console.id = 1;
    console.state = WTSActive;
    console.winStation = L"Console";
    console.user = UserName();
    return {services, console};
}

void SetSessions(const std::vector<SessionSpec>& sessions) {
    json list = json::array();
    for (const auto& s : sessions) list.push_back(SessionToJson(s));
    detail::MachineFile().Update([&](json& doc) { doc["sessions"] = list; });
}

}  // namespace dwplatform::machine

namespace {

std::optional<dwplatform::machine::SessionSpec> FindSession(DWORD id) {
    for (auto& s : dwplatform::machine::Sessions())
        if (s.id == id) return s;
    return std::nullopt;
}

BOOL ReturnBlock(const void* data, size_t size, LPWSTR* buffer, DWORD* bytes) {
    // At least a DWORD, zero-filled: callers read flags either as a byte or as a BOOL.
    void* out = std::calloc(1, std::max<size_t>(size, sizeof(DWORD)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(out, data, size);
    *buffer = static_cast<LPWSTR>(out);
    *bytes = static_cast<DWORD>(size);
    return TRUE;
}

BOOL ReturnText(const std::wstring& text, LPWSTR* buffer, DWORD* bytes) {
    return ReturnBlock(text.c_str(), (text.size() + 1) * sizeof(wchar_t), buffer, bytes);
}

}  // namespace

BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                           DWORD* pCount) {
    DW_FAULT_POINT("WTSEnumerateSessionsW", FALSE);
    if (hServer != WTS_CURRENT_SERVER_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Reserved != 0 || Version != 1 || !ppSessionInfo || !pCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto sessions = dwplatform::machine::Sessions();
    // One block: the records, then their station names.
    size_t size = sessions.size() * sizeof(WTS_SESSION_INFOW);
    for (const auto& s : sessions) size += (s.winStation.size() + 1) * sizeof(wchar_t);
    auto* block = static_cast<unsigned char*>(std::calloc(1, std::max<size_t>(size, 1)));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + sessions.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < sessions.size(); ++i) {
        records[i].SessionId = sessions[i].id;
        records[i].State = static_cast<WTS_CONNECTSTATE_CLASS>(sessions[i].state);
        records[i].pWinStationName = text;
        std::wmemcpy(text, sessions[i].winStation.c_str(), sessions[i].winStation.size() + 1);
        text += sessions[i].winStation.size() + 1;
    }
    *ppSessionInfo = records;
    *pCount = static_cast<DWORD>(sessions.size());
    return TRUE;
}

void WTSFreeMemory(PVOID pMemory) {
    std::free(pMemory);
}

BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                 LPWSTR* ppBuffer, DWORD* pBytesReturned) {
    DW_FAULT_POINT("WTSQuerySessionInformationW", FALSE);
    if (hServer != WTS_CURRENT_SERVER_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ppBuffer || !pBytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppBuffer = nullptr;
    *pBytesReturned = 0;
    if (SessionId == WTS_CURRENT_SESSION && !ProcessIdToSessionId(GetCurrentProcessId(), &SessionId))
        return FALSE;
    auto session = FindSession(SessionId);
    if (!session) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const auto& s = *session;
    switch (WTSInfoClass) {
        case WTSSessionId:
            return ReturnBlock(&s.id, sizeof s.id, ppBuffer, pBytesReturned);
        case WTSConnectState: {
            auto state = static_cast<WTS_CONNECTSTATE_CLASS>(s.state);
            return ReturnBlock(&state, sizeof state, ppBuffer, pBytesReturned);
        }
        case WTSUserName:
            return ReturnText(s.user, ppBuffer, pBytesReturned);
        case WTSDomainName:
            return ReturnText(s.user.empty() ? std::wstring()
                                             : (s.domain.empty() ? dwplatform::machine::Domain() : s.domain),
                              ppBuffer, pBytesReturned);
        case WTSWinStationName:
            return ReturnText(s.winStation, ppBuffer, pBytesReturned);
        case WTSClientName:
            return ReturnText(s.clientName, ppBuffer, pBytesReturned);
        case WTSClientDirectory:
            return ReturnText(s.clientDirectory, ppBuffer, pBytesReturned);
        case WTSClientProtocolType: {
            USHORT protocol = s.remote ? 2 : 0;
            return ReturnBlock(&protocol, sizeof protocol, ppBuffer, pBytesReturned);
        }
        case WTSClientAddress: {
            WTS_CLIENT_ADDRESS address{};
            std::string text = dwplatform::WideToUtf8(s.clientAddress);
            unsigned char bytes[16];
            // The host's address families for parsing, Windows' numbers in the record.
            if (!text.empty() && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
                address.AddressFamily = 2;
                std::memcpy(address.Address + 2, bytes, 4);
            } else if (!text.empty() && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
                address.AddressFamily = 23;
                std::memcpy(address.Address, bytes, 16);
            }
            return ReturnBlock(&address, sizeof address, ppBuffer, pBytesReturned);
        }
        case WTSIsRemoteSession: {
            BYTE remote = s.remote ? 1 : 0;
            return ReturnBlock(&remote, sizeof remote, ppBuffer, pBytesReturned);
        }
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
}

DWORD WTSGetActiveConsoleSessionId() {
    for (const auto& s : dwplatform::machine::Sessions())
        if (dwplatform::detail::EqualsNoCase(s.winStation, L"Console")) return s.id;
    return 0xFFFFFFFF;
}
