// The records of the engine's two tables: the processes it has seen and the
// network connections the network filter reported. Both tables live in
// FilteringEngine and are read and changed only under its lock; callers copy
// entries out and write them back whole.
#pragma once

#include "policy/WindowsUserSettings.h"
#include "store/ContentFilterStore.h"
#include "store/UrlInfo.h"
#include "system/SystemInfo.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace el {
class Logger;
}

// Internet states of the schema's InetControlState.
namespace inetstate {
enum State : std::int32_t {
    INET_CHECK = 0,
    INET_BLOCK = 1,
    INET_ALLOW = 2,
    INET_STRICT = 4,
};
// The state's name; empty for any other value (3 included).
std::string StateName(std::int32_t state);
}  // namespace inetstate

// Search-engine facts of one request.
struct SafeSearchInfo {
    std::int32_t engine = 0;  // 0 none, 1 Google, 2 Bing, 3 Yahoo
    bool isImageSearch = false;
    bool isSafeSearchSet = false;      // the engine's safe-search parameter already holds the safe value
    bool isSuggestionRequest = false;  // a Google request to the autocomplete path
    std::string safeUrl;               // the address with the safe-search parameter first in its query
};

struct ProcessEntry {
    DWORD pid = 0;
    std::wstring name;
    std::wstring path;
    std::wstring user;
    std::wstring domain;
    std::wstring sid;
    bool isWebBrowser = false;
    bool isBHProcess = false;
    bool isSystemProcess = false;
    // Shared with every entry of the same user and session; refreshed in place on reload.
    std::shared_ptr<WindowsUserSettings> settings;
    DWORD sessionId = 0;
    el::Logger* log = nullptr;
    // The path upper-cased and split once when the entry is made (each decision
    // on the process's traffic matches it against the per-application lists),
    // shared by the entry's copies, and the path it was made from: a path
    // changed since is upper-cased again.
    std::shared_ptr<const SplitPath> upperPath;
    std::wstring upperPathOf;

    // The internet state for the process's traffic. Read under the engine lock
    // (the settings object is shared). An entry without settings (never one from
    // the table) is blocked unless it is one of the product's own processes.
    std::int32_t GetInetAccess() const;
};

struct ConnectionEntry {
    ConnectionEntry() = default;
    explicit ConnectionEntry(DWORD processId) : pid(processId) {}

    brenhall::UrlVerdict urlVerdict{1, 0, 0, 0};
    brenhall::ContentVerdict contentVerdict{1};
    std::uint16_t stateCode = 0;
    brenhall::UrlInfo url;
    std::string fullUrl;
    std::string browserUrl;
    std::int32_t contentCheckStatus = 0;
    bool isBhHost = false;
    bool isSsl = false;
    bool isRootPage = false;
    DWORD pid = 0;
    SafeSearchInfo searchInfo;
    std::int32_t isVideoSite = 0;
};
