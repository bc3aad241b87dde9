// The engine's decisions on the network road before any content is seen: a
// new connection's verdict, TLS interception, and one HTTP request (product
// hosts, internet state, strict mode, search policy and classification).
#include "engine/EngineLog.h"
#include "engine/EngineText.h"
#include "engine/FilteringEngine.h"

#include <brenhall/Text.h>

#include <winsock2.h>

#include <easylogging++.h>

#include <algorithm>
#include <cstring>

namespace {

using enginetext::Cut;

// The host of an address that does not parse: lower-cased, without scheme,
// userinfo and port. Empty when none can be read.
std::string HostText(const std::string& address) {
    std::string rest = address;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest.erase(0, scheme + 3);
    rest.erase(std::min(rest.find_first_of("/?#"), rest.size()));
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        rest = close == std::string::npos ? std::string() : rest.substr(0, close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon != std::string::npos) rest.erase(colon);
    }
    return brenhall::ToLower(rest);
}

}  // namespace

bool FilteringEngine::CopyForDecision(std::int64_t id, WebDecisionCopy& copy) {
    brenhall::CriticalSectionLocker locker(&lock_);
    copy.haveConnection = FindConnection(id, copy.entry);
    // An unknown connection names no process: it is decided as blocked.
    // A process entry can be gone under a live connection (its last other
    // connection closed, or its process ended): add it again rather than
    // deciding on an entry without settings.
    copy.haveProcess =
        copy.haveConnection && GetOrAddProcess(copy.entry.pid, copy.process) && copy.process.settings;
    if (!copy.haveProcess) return false;
    const WindowsUserSettings& s = *copy.process.settings;
    copy.inetAccess = copy.process.GetInetAccess();
    copy.roleInetAccess = s.roleInetAccess;
    copy.roleInetStrictCategory = s.roleInetStrictCategory;
    copy.deviceInetStrictCategory = s.deviceInetStrictCategory;
    copy.searchEnginesFlags = s.searchEnginesFlags;
    std::copy(s.categoryStates.begin(), s.categoryStates.end(), copy.categoryStates.begin());
    copy.roleId = s.roleId;
    return true;
}

ConnectionVerdict FilteringEngine::NewConnection(std::int64_t id, DWORD pid,
                                                 const std::uint8_t* remoteAddress) {
    brenhall::CriticalSectionLocker locker(&lock_);
    ConnectionVerdict verdict;
    ProcessEntry process;
    if (!FindProcess(pid, process) && (!AddProcess(pid) || !FindProcess(pid, process))) {
        if (logEnabled_) enginelog::Info(log_, "NewConnection: Pid: %v, is unknown! BLOCKING.", pid);
        verdict.inetState = inetstate::INET_BLOCK;
        return verdict;
    }
    std::uint16_t family = 0;
    std::memcpy(&family, remoteAddress, 2);
    const std::uint16_t port = static_cast<std::uint16_t>((remoteAddress[2] << 8) | remoteAddress[3]);
    verdict.inetState = process.GetInetAccess();
    verdict.isBHProcess = process.isBHProcess;
    verdict.isWebTraffic = process.isWebBrowser || port == 80 || port == 443;

    ConnectionEntry entry;
    entry.pid = pid;
    AddConnection(id, entry);

    if (logEnabled_) {
        // The address text needs the socket library; the process starts it once.
        static const bool socketsStarted = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)socketsStarted;
        sockaddr_storage address{};
        std::memcpy(&address, remoteAddress, 28);
        char text[260] = {};
        DWORD length = sizeof text;
        if (WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&address), family == AF_INET6 ? 28 : 16, nullptr,
                                text, &length) != 0)
            text[0] = '\0';
        enginelog::Info(log_, "NewConnection: Id: %v, Pid: %v, to IP: '%v', Result: '%v'", id, pid,
                        std::string(text), inetstate::StateName(verdict.inetState));
    }
    return verdict;
}

void FilteringEngine::SetIsSSLForConnection(std::int64_t id) {
    // Existing entries only: an unknown id must not leave an entry nobody removes.
    brenhall::CriticalSectionLocker locker(&lock_);
    ConnectionEntry entry;
    if (!FindConnection(id, entry)) return;
    entry.isSsl = true;
    StoreConnection(id, entry);
}

bool FilteringEngine::IsSSLForConnection(std::int64_t id) {
    ConnectionEntry entry;
    return FindConnection(id, entry) && entry.isSsl;
}

bool FilteringEngine::IsBhHost(const std::string& host) {
    if (!db_) return false;
    return HostMatchesList(host, db_->GetBhHosts());
}

bool FilteringEngine::CanInterceptSSL(std::int64_t id, const std::string& host) {
    WebDecisionCopy copy;
    CopyForDecision(id, copy);
    const std::int32_t state = copy.haveProcess ? copy.inetAccess : inetstate::INET_BLOCK;
    bool result = true;
    if (state == inetstate::INET_ALLOW) {
        result = false;
    } else if (state == inetstate::INET_CHECK) {
        brenhall::UrlInfo url;
        url.Parse(host);
        if (!IsBhHost(url.host) && db_) {
            const brenhall::UrlVerdict v = db_->ClassifyUrl(url, copy.categoryStates);
            if (v.state == brenhall::kStateAllow)
                result = !((v.flags & 4) != 0 || (v.reason & 4) != 0 || (v.reason & 19) == 19);
        }
    }
    if (logEnabled_)
        enginelog::Info(log_, "CanInterceptSSL: Id: %v, Pid: %v, Host: %v, InetAccess: %v, Result: %v", id,
                        copy.entry.pid, host, inetstate::StateName(state), result);
    return result;
}

bool FilteringEngine::IsSearchResultJson(std::int64_t id, const std::string& contentType) {
    ConnectionEntry entry;
    return FindConnection(id, entry) && ::IsSearchResultJson(entry, contentType);
}

SearchDecision FilteringEngine::ApplySearchPolicy(const WebDecisionCopy& copy, const std::string& target,
                                                  const brenhall::UrlInfo& url) {
    SearchDecision d;
    d.searchInfo = ParseSearchRequest(url);
    d.isVideoSite = IsVideoSiteHost(url) ? 1 : 0;
    const std::int32_t flags = copy.searchEnginesFlags;
    if (d.isVideoSite && (flags & kSearchForceSafe)) d.headers["YouTube-Restrict"] = "Moderate";
    const SafeSearchInfo& info = d.searchInfo;
    if (info.engine != 0) {
        if (info.isSuggestionRequest) {
            d.kind = 2;
            return d;
        }
        if (info.isImageSearch && (flags & kSearchDenyImages)) {
            d.kind = 1;
            d.reason = brenhall::kReasonDenyImageSearch;
            return d;
        }
        if ((flags & kSearchForceSafe) && !info.isSafeSearchSet) {
            d.redirectUrl = info.safeUrl;
            return d;
        }
    }
    if ((flags & kSearchCheckQuery) && (d.isVideoSite || info.engine != 0) && db_) {
        const brenhall::ContentVerdict v = db_->AnalyzeText(target, copy.categoryStates);
        if (v.state == brenhall::kStateBlock) {
            d.kind = 1;
            d.reason = v.reason;
        }
    }
    return d;
}

RequestVerdict FilteringEngine::HTTPRequestSend(std::int64_t id, const std::string& target,
                                                const std::string& fullUrl, const std::string& browserUrl) {
    RequestVerdict verdict;
    if (IsCriticalError()) {
        verdict.allow = false;
        verdict.body = BuildCriticalErrorPage();
        return verdict;
    }

    WebDecisionCopy copy;
    CopyForDecision(id, copy);
    ConnectionEntry& e = copy.entry;
    const ProcessEntry& process = copy.process;

    // A fresh parse each time: a kept-alive connection must never be decided on
    // the parts of its previous request.
    brenhall::UrlInfo url;
    bool readable = url.Parse(fullUrl);
    if (!readable) {
        // Classified by its host alone; without even a host it cannot be decided.
        const std::string host = HostText(fullUrl);
        url = brenhall::UrlInfo();
        readable = !host.empty() && url.Parse(host);
        if (!readable) url = brenhall::UrlInfo();
    }
    e.url = url;
    e.fullUrl = fullUrl;
    // Only a browser's own add-on speaks for the address it shows.
    e.browserUrl = process.isWebBrowser ? browserUrl : std::string();
    e.isBhHost = readable && IsBhHost(e.url.host);
    e.isRootPage = e.url.path.empty();
    e.contentCheckStatus = kContentCheckNone;
    e.stateCode = 0;

    const std::int32_t state = copy.haveProcess ? copy.inetAccess : inetstate::INET_BLOCK;
    bool stateLine = false;  // the log line of the internet-state outcomes
    bool reported = false;   // a block to report
    std::uint8_t reportedCategory = 0;

    auto blockStation = [&] {
        verdict.allow = false;
        verdict.body = BuildBlockPage(e, "template_denystation", SetBlockPageMacros(e, process, false));
        stateLine = true;
    };
    auto blockDeny = [&](std::uint8_t category) {
        verdict.allow = false;
        verdict.body = BuildBlockPage(e, "template_deny", SetBlockPageMacros(e, process, false));
        reported = true;
        reportedCategory = category;
    };

    if (e.isBhHost) {
        e.urlVerdict.state = brenhall::kStateAllow;
        brenhall::CriticalSectionLocker locker(&lock_);
        const std::string expanded = macros_.Expand(target, 1);
        if (expanded != target) {
            verdict.location = expanded;
        } else {
            for (const std::string& name : bhHostsMacros_) {
                const std::string value = macros_.GetValue(name, std::string());
                if (!value.empty()) verdict.headers[brenhall::ReplaceAllCopy(name, "_", "-")] = value;
            }
        }
    } else if (!copy.haveProcess) {
        blockStation();
    } else if (state == inetstate::INET_ALLOW) {
        stateLine = true;
    } else if ((state == inetstate::INET_STRICT || state == inetstate::INET_CHECK) && !readable) {
        blockStation();
    } else if (state == inetstate::INET_STRICT) {
        const std::uint8_t category = copy.roleInetAccess == inetstate::INET_STRICT
                                          ? copy.roleInetStrictCategory
                                          : copy.deviceInetStrictCategory;
        const std::string& tested = e.browserUrl.empty() ? fullUrl : e.browserUrl;
        bool passed = false;
        if (category != 0 && db_) {
            if (db_->IsInClientCategory(tested, category) || IsBrowserExtensionUpdateUrl(fullUrl)) {
                e.urlVerdict.state = brenhall::kStateAllow;
                e.urlVerdict.reason = brenhall::kReasonAllowCustomerStrictCategory;
                passed = true;
            } else if (db_->MatchesClientRegexCategory(tested, category)) {
                e.urlVerdict.state = brenhall::kStateAllow;
                e.urlVerdict.reason = brenhall::kReasonAllowCustomerStrictRegex;
                passed = true;
            }
        }
        if (!passed) {
            e.urlVerdict.state = brenhall::kStateBlock;
            e.urlVerdict.reason = brenhall::kReasonDenyCustomerStrictCategory;
            e.stateCode = brenhall::kReasonDenyCustomerStrictCategory;
            blockDeny(0);
        }
    } else if (state == inetstate::INET_CHECK) {
        SearchDecision d = ApplySearchPolicy(copy, target, e.url);
        e.searchInfo = d.searchInfo;
        e.isVideoSite = d.isVideoSite;
        e.urlVerdict.state = d.kind;
        e.urlVerdict.reason = d.reason;
        verdict.location = d.redirectUrl;
        verdict.headers = std::move(d.headers);
        if (db_ && d.kind == 0 && verdict.location.empty())
            e.urlVerdict = db_->ClassifyUrl(e.url, copy.categoryStates);
        if (e.urlVerdict.state == brenhall::kStateBlock) {
            e.stateCode = static_cast<std::uint16_t>(e.urlVerdict.reason);
            blockDeny(e.urlVerdict.category);
        }
    } else {
        blockStation();
    }
    if (!verdict.allow) {
        verdict.location.clear();
        verdict.headers.clear();
    }

    if (logEnabled_) {
        if (stateLine) {
            enginelog::Info(
                log_,
                "HTTPRequestSend: Id: %v, Url: '%v' BrowserUrl: '%v', Result: IsBlocked: %v, InetAccess: %v",
                id, Cut(fullUrl, 256), Cut(e.browserUrl, 256), !verdict.allow, inetstate::StateName(state));
        } else {
            enginelog::Info(log_,
                            "HTTPRequestSend: Id: %v, Url: '%v', BrowserUrl: '%v', Result: IsBlocked: %v, "
                            "UlrModified: '%v', UrlState: %v",
                            id, Cut(fullUrl, 256), Cut(e.browserUrl, 256), !verdict.allow, verdict.location,
                            UrlVerdictText(e.urlVerdict));
        }
    }
    StoreConnection(id, e);
    // Reported outside the engine lock: a slow pipe never holds it.
    if (reported)
        UrlBlocked(process, fullUrl, std::string(), reportedCategory, static_cast<std::int16_t>(e.stateCode));
    return verdict;
}
