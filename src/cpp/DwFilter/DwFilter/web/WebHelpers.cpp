// Small tests and texts of the web decisions: host and address tests, the
// search-request parser, query rewriting, escaping and the log texts.
#include "engine/WebVerdicts.h"

#include <brenhall/Text.h>

#include <dw_web_settings.h>

#include <libpsl.h>

#include <map>

namespace {

struct PrefixParts {
    std::string host;
    std::string path;
};

// "https://host/path" of a setting, split; the scheme is checked by the caller.
PrefixParts SplitHttpsPrefix(const std::string& prefix) {
    static const std::string kHttps = "https://";
    PrefixParts parts;
    std::string rest = prefix.compare(0, kHttps.size(), kHttps) == 0 ? prefix.substr(kHttps.size()) : prefix;
    const std::size_t slash = rest.find('/');
    parts.host = rest.substr(0, slash);
    if (slash != std::string::npos) parts.path = rest.substr(slash);
    return parts;
}

// The query as sent: from after the first '?' to the next '#'; none when a '#' comes
// before any '?' (the rest is the fragment).
struct QuerySpan {
    bool present = false;
    std::size_t begin = 0;
    std::size_t end = 0;
};

QuerySpan FindQuery(const std::string& address) {
    QuerySpan span;
    const std::size_t mark = address.find_first_of("?#");
    if (mark == std::string::npos || address[mark] != '?') return span;
    span.present = true;
    span.begin = mark + 1;
    const std::size_t hash = address.find('#', span.begin);
    span.end = hash == std::string::npos ? address.size() : hash;
    return span;
}

// RemoveQueryParam, which keeps an item without '=' (it names no parameter there), that
// also removes the bare name: a server reads "q=a&safe" as "safe" with an empty value, and
// so does the search check, so a rewrite that kept it would be redirected again. Empty
// items stay only between two kept items, so a second rewrite changes nothing.
void RemoveQueryParamAndBareName(const std::string& lowerName, std::string& query) {
    std::string result;
    std::string item;
    std::size_t emptyItems = 0;
    auto handle = [&]() {
        if (brenhall::QueryParamName(item) == lowerName) return;
        if (item.empty()) {
            ++emptyItems;
            return;
        }
        if (!result.empty()) result.append(emptyItems + 1, '&');
        emptyItems = 0;
        result += item;
    };
    for (const char c : query) {
        if (c == '&') {
            handle();
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) handle();
    query = result;
}

}  // namespace

bool IsBrowserExtensionUpdateUrl(const std::string& address) {
    static const std::string kHttps = "https://";
    if (address.compare(0, kHttps.size(), kHttps) != 0) return false;
    const std::string rest = address.substr(kHttps.size());
    const std::size_t hostEnd = rest.find_first_of("/?#");
    const std::string host = rest.substr(0, hostEnd);
    const std::string tail = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);

    // The package host serves from any path; the other two only below their path.
    const PrefixParts package = SplitHttpsPrefix(dw_web_settings::kExtPackageHostPrefix);
    if (host == package.host && package.path.empty()) return true;
    for (const char* setting :
         {dw_web_settings::kExtUpdateServicePrefix, dw_web_settings::kAddonDownloadPrefix}) {
        const PrefixParts p = SplitHttpsPrefix(setting);
        if (host != p.host) continue;
        if (tail.compare(0, p.path.size(), p.path) != 0) continue;
        if (tail.size() == p.path.size()) return true;
        const char next = tail[p.path.size()];
        if (next == '/' || next == '?') return true;
    }
    return false;
}

bool HostMatchesList(const std::string& host, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        if (entry.empty() || host.size() < entry.size()) continue;
        if (host.compare(host.size() - entry.size(), entry.size(), entry) != 0) continue;
        if (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

// The ICANN part of the Public Suffix List: suffixes under which names are registered
// with a registry. Its private part (hosting suffixes such as "github.io") hands names
// under them to anyone, and the implicit rule for an unlisted top-level label is left out.
static bool IsIcannPublicSuffix(const std::string& suffix) {
    static const psl_ctx_t* const list = psl_latest(nullptr);
    return list != nullptr && !suffix.empty() &&
           psl_is_public_suffix2(list, suffix.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
}

// Autocomplete passes without classification or analysis, so only Google's own names get
// it: a "google" label followed by a public suffix ("google.de", "www.google.co.uk").
// "google." anywhere else in a host is in names anyone can register
// ("google.attacker.example", "mygoogle.example", "google.someone.github.io").
static bool IsGoogleOwnHost(std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    static const std::string kLabel = "google.";
    for (std::size_t at = host.find(kLabel); at != std::string::npos; at = host.find(kLabel, at + 1)) {
        if (at != 0 && host[at - 1] != '.') continue;
        if (IsIcannPublicSuffix(host.substr(at + kLabel.size()))) return true;
    }
    return false;
}

SafeSearchInfo ParseSearchRequest(const brenhall::UrlInfo& url) {
    SafeSearchInfo info;
    if (url.query.empty()) return info;

    // Split the query as it was sent, then decode each name and value: an encoded
    // '&' or '=' inside a value must not make a parameter of its own. A name is read as
    // servers read it (QueryParamName: a bare name is the parameter with an empty
    // value), and as SetQueryParameter removes it; names and values are lower-cased like
    // the rest of the parsed address.
    const QuerySpan span = FindQuery(url.source);
    const std::string raw = span.present ? url.source.substr(span.begin, span.end - span.begin) : std::string();

    std::map<std::string, std::string> params;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
        std::size_t amp = raw.find('&', pos);
        if (amp == std::string::npos) amp = raw.size();
        const std::string item = raw.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string name = brenhall::QueryParamName(item);
        const std::string value = eq == std::string::npos
                                      ? std::string()
                                      : brenhall::ToLower(brenhall::UrlDecode(item.substr(eq + 1)));
        auto [it, added] = params.emplace(name, value);
        if (!added) it->second = "?";
    }
    auto has = [&](const char* name) { return params.count(name) != 0; };
    auto is = [&](const char* name, const char* value) {
        auto it = params.find(name);
        return it != params.end() && it->second == value;
    };

    const std::string& host = url.host;
    if (host.find("google.") != std::string::npos) {
        if (is("tbm", "map") || !(has("query") || has("q"))) return info;
        info.engine = 1;
        info.isSuggestionRequest = url.path == "/complete/search" && IsGoogleOwnHost(host);
        info.isSafeSearchSet = is("safe", "active");
        info.isImageSearch = is("tbm", "isch");
        info.safeUrl = SetQueryParameter(url.source, "safe", "active");
    } else if (host.find("bing.") != std::string::npos) {
        if (!has("q")) return info;
        info.engine = 2;
        info.isSafeSearchSet = is("adlt", "strict");
        info.isImageSearch = url.path.find("images/search") != std::string::npos;
        info.safeUrl = SetQueryParameter(url.source, "adlt", "strict");
    } else if (host.find("yahoo.") != std::string::npos) {
        if (url.path.find("search") == std::string::npos || !has("p")) return info;
        info.engine = 3;
        info.isSafeSearchSet = is("vm", "r");
        info.isImageSearch = url.path.find("images") != std::string::npos;
        info.safeUrl = SetQueryParameter(url.source, "vm", "r");
    }
    return info;
}

bool IsVideoSiteHost(const brenhall::UrlInfo& url) {
    if (url.host.find("youtube") == std::string::npos) return false;
    for (const char* name : dw_web_settings::kVideoSiteHosts)
        if (url.host.find(name) != std::string::npos) return true;
    return false;
}

std::string SetQueryParameter(const std::string& address, const std::string& name, const std::string& value) {
    // Only the query is rewritten: a fragment stays behind it as it was, and items in the
    // fragment, which no server sees, are neither read nor removed.
    const QuerySpan span = FindQuery(address);
    if (!span.present) {
        const std::size_t hash = address.find('#');
        if (hash == std::string::npos) return address + "?" + name + "=" + value;
        return address.substr(0, hash) + "?" + name + "=" + value + address.substr(hash);
    }
    std::string rest = address.substr(span.begin, span.end - span.begin);
    RemoveQueryParamAndBareName(brenhall::ToLower(name), rest);
    return address.substr(0, span.begin) + name + "=" + value + "&" + rest + address.substr(span.end);
}

bool IsSearchResultJson(const ConnectionEntry& entry, const std::string& contentType) {
    return contentType.find("application/json") != std::string::npos && entry.searchInfo.engine == 1 &&
           !entry.searchInfo.isSuggestionRequest;
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string UrlVerdictText(const brenhall::UrlVerdict& verdict) {
    static const char* const kStates[] = {"CHECK", "BLOCK", "ALLOW", "DEPENDS_ON_USER"};
    const char* state = verdict.state >= 0 && verdict.state <= 3 ? kStates[verdict.state] : "";
    return std::string("State: ") + state + ", Category: " + std::to_string(verdict.category) +
           ", StateFlags: " + std::to_string(verdict.reason) +
           ", UrlFilterFlags: " + std::to_string(verdict.flags) +
           ", StateFlagsAsTxt: " + brenhall::UrlReasonText(verdict.reason);
}

const char* ContentPartResultText(std::int32_t result) {
    switch (result) {
        case NeedFullContent:
            return "NeedFullContent";
        case AllowContent:
            return "AllowContent";
        case BlockContent:
            return "BlockContent";
        default:
            return "Unknown";
    }
}

const char* ContentCheckStatusText(std::int32_t status) {
    switch (status) {
        case kContentCheckNone:
            return "NONE";
        case kContentCheckUrlAllowed:
            return "DISABLED (url allowed)";
        case kContentCheckNoCheckRootPage:
            return "DISABLED (flag nocheck on root page)";
        case kContentCheckNoCheckDomain:
            return "DISABLED (flag nocheck for domain)";
        case kContentCheckBhHost:
            return "DISABLED (BH host)";
        case kContentCheckNotHtml:
            return "DISABLED (!html content)";
        case kContentCheckChecked:
            return "CHECKED";
        default:
            return "";
    }
}
