// What the web decisions answer the network filter: the verdict of a new
// connection, of a request, of a response's header part and of a whole
// response, and the search-policy decision the request decision takes over.
#pragma once

#include "engine/ProcessRegistry.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ConnectionVerdict {
    std::int32_t inetState = 0;  // an InetControlState value
    bool isWebTraffic = false;   // a web browser, or remote port 80 or 443
    bool isBHProcess = false;
};

struct RequestVerdict {
    bool allow = true;                           // false: answered with body as a block page
    std::string body;                            // the block page
    std::string location;                        // not empty: answered with a redirect there
    std::map<std::string, std::string> headers;  // fields added to a passing request
};

enum ContentPartResult : std::int32_t {
    NeedFullContent = 0,
    AllowContent = 1,
    BlockContent = 2,
};

struct ContentPartVerdict {
    std::int32_t result = NeedFullContent;
    std::string body;  // the block page; may be empty
};

struct ResponseVerdict {
    bool allow = true;
    std::string body;  // the block page; may be empty
};

// Content-check states of a connection's last response.
enum ContentCheckStatus : std::int32_t {
    kContentCheckNone = 0,
    kContentCheckUrlAllowed = 1,
    kContentCheckNoCheckRootPage = 2,
    kContentCheckNoCheckDomain = 3,
    kContentCheckBhHost = 4,
    kContentCheckNotHtml = 5,
    kContentCheckChecked = 6,
};

struct SearchDecision {
    std::int32_t kind = 0;  // 0 no decision (classify unless redirected), 1 block, 2 allow unchecked
    std::string redirectUrl;
    std::int16_t reason = 0;
    std::map<std::string, std::string> headers;
    SafeSearchInfo searchInfo;
    std::int32_t isVideoSite = 0;
};

// What one web decision reads of the engine's shared state, copied under the
// engine lock so that the decision itself runs without it.
struct WebDecisionCopy {
    bool haveConnection = false;  // the id is in the table
    ConnectionEntry entry;
    // False when no process entry with settings could be found or added: the
    // decision then blocks.
    bool haveProcess = false;
    ProcessEntry process;
    std::int32_t inetAccess = 1;  // INET_BLOCK until known
    std::int32_t roleInetAccess = 0;
    std::uint8_t roleInetStrictCategory = 0;
    std::uint8_t deviceInetStrictCategory = 0;
    std::int32_t searchEnginesFlags = 0;
    brenhall::CategoryStates categoryStates{};
    std::string roleId;
};

// The template variables of one block page, name to value.
using BlockPageValues = std::map<std::string, std::string>;

// Bits of the user's search-engine policy.
inline constexpr std::int32_t kSearchForceSafe = 1;
inline constexpr std::int32_t kSearchCheckQuery = 2;
inline constexpr std::int32_t kSearchDenyImages = 4;

// Log texts.
std::string UrlVerdictText(const brenhall::UrlVerdict& verdict);
const char* ContentPartResultText(std::int32_t result);
const char* ContentCheckStatusText(std::int32_t status);

// Tests of addresses and hosts used by the web decisions.
// An extension-store update, package or add-on download address (https only).
bool IsBrowserExtensionUpdateUrl(const std::string& address);
// The host is an entry of the list or a subdomain of one; empty entries never match.
bool HostMatchesList(const std::string& host, const std::vector<std::string>& entries);
// The search-engine facts of one address.
SafeSearchInfo ParseSearchRequest(const brenhall::UrlInfo& url);
bool IsVideoSiteHost(const brenhall::UrlInfo& url);
// The address with name=value first in its query and any other item of that name removed.
std::string SetQueryParameter(const std::string& address, const std::string& name, const std::string& value);
// A Google search result in JSON (not a suggestion): analysed like a page.
bool IsSearchResultJson(const ConnectionEntry& entry, const std::string& contentType);
// '&', '<', '>', '"' and '\'' as character references; every other byte unchanged.
std::string HtmlEscape(const std::string& text);
