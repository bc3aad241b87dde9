// The URL decision: content-type rules, client database and its expressions, system
// database and its expressions, in that order.
#include <windows.h>

#include <exception>
#include <regex>
#include <string_view>
#include <vector>

#include <brenhall/Crypto.h>
#include <brenhall/Text.h>

#include "store/ContentFilterStore.h"

namespace brenhall {

namespace {

struct Pick {
    std::int32_t state = 0;
    std::uint8_t category = 0;
};

Pick PickCategory(const std::uint8_t* cats, const CategoryStates& states) {
    Pick allow;
    std::uint8_t first = 0;
    for (int k = 0; k < 3; ++k) {
        const std::uint8_t c = cats[k];
        if (c == 0) continue;
        if (first == 0) first = c;
        if (states[c] == kStateBlock) return {kStateBlock, c};
        if (states[c] == kStateAllow && allow.state == 0) allow = {kStateAllow, c};
    }
    if (allow.state != 0) return allow;
    return {0, first};
}

Pick MatchRegexFilters(const std::vector<CompiledRegexFilter>& filters, const std::string& text,
                       const CategoryStates& states) {
    Pick allow;
    for (const auto& f : filters) {
        if (!RegexFilterMatches(f, text)) continue;
        for (std::uint8_t c : f.record.categories) {
            if (c == 0) continue;
            if (states[c] == kStateBlock) return {kStateBlock, c};
            if (states[c] == kStateAllow && allow.state == 0) allow = {kStateAllow, c};
        }
    }
    return allow;
}

bool AnyBlocked(const std::vector<std::uint8_t>& categories, const CategoryStates& states) {
    for (std::uint8_t c : categories) {
        if (states[c] == kStateBlock) return true;
    }
    return false;
}

std::uint8_t FirstBlocked(const std::vector<ContentTypeRecord>& rules, const std::string& text,
                          const CategoryStates& states) {
    for (const auto& r : rules) {
        if (r.typeId != text) continue;
        for (std::uint8_t c : r.categories) {
            if (c == 0) break;
            if (states[c] == kStateBlock) return c;
        }
    }
    return 0;
}

std::uint8_t MatchContentTypeRules(const ContentTypeRules& rules, const std::string& contentType,
                                   const std::string& pathOrName, const CategoryStates& states) {
    if (contentType.empty() && pathOrName.empty()) return 0;
    if (!AnyBlocked(rules.categories, states)) return 0;
    if (!contentType.empty()) {
        if (std::uint8_t c = FirstBlocked(rules.typeRules, contentType, states)) return c;
    }
    if (!pathOrName.empty()) {
        const auto dot = pathOrName.rfind('.');
        if (dot == std::string::npos) return 0;
        return FirstBlocked(rules.extensionRules, pathOrName.substr(dot), states);
    }
    return 0;
}

}  // namespace

namespace {

// The hashed keys of one address, closest first: made while the first database tries
// them and reused for the second, so a miss in both hashes each key once.
class FallbackKeys {
public:
    FallbackKeys(const std::string& normalized, const std::string& host, const std::string& path,
                 const std::string& query)
        : normalized_(normalized), host_(host), path_(path), query_(query) {}

    // True at the first key the database holds, with its bytes.
    bool FindIn(DvDbFile& db, HashBytes& bytes) {
        if (complete_) {
            for (const auto& key : keys_) {
                if (db.FindHash(key, bytes) == 1) return true;
            }
            return false;
        }
        std::size_t next = 0;
        bool found = false;
        ForEachFallbackKey(normalized_, host_, path_, query_, [&](const std::string& text) {
            if (next == keys_.size()) keys_.push_back(UrlKeyHash(text));
            return found = db.FindHash(keys_[next++], bytes) == 1;
        });
        // A pass that found nothing went through every key.
        complete_ = !found;
        return found;
    }

private:
    const std::string& normalized_;
    const std::string& host_;
    const std::string& path_;
    const std::string& query_;
    std::vector<std::string> keys_;
    bool complete_ = false;
};

}  // namespace

std::string UrlKeyHash(const std::string& text) {
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, reinterpret_cast<const std::uint8_t*>(text.data()),
               static_cast<std::uint32_t>(text.size()));
    std::uint8_t digest[20];
    Sha1Final(context, digest);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex(2 * sizeof digest, '\0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

bool IsEcmaScriptExpression(const std::string& expression) {
    // Only compiled here, never matched: the standard matcher recurses per character and
    // could overflow the stack on a long address.
    try {
        const std::regex check(expression, std::regex::ECMAScript);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string BoostFormOfEcmaScript(const std::string& expression) {
    // The standard grammar reads an escaped letter without a meaning of its own as the
    // letter; Boost gives several of them one (\A, \z, \Q, \e, \h ...). Those letters go
    // to Boost bare.
    static constexpr std::string_view kEscapedLetters = "dDsSwWbBfnrtvcxu";
    std::string result;
    result.reserve(expression.size());
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c != '\\' || i + 1 == expression.size()) {
            result += c;
            continue;
        }
        const char next = expression[++i];
        const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
        if (!letter || kEscapedLetters.find(next) != std::string_view::npos) result += '\\';
        result += next;
    }
    return result;
}

CompiledRegexFilter CompileRegexFilter(const RegexFilterRecord& record) {
    CompiledRegexFilter f{record, nullptr};
    // Boost's ECMAScript flag alone is its Perl grammar: it takes syntax that the standard
    // grammar refuses, and its ^ and $ match at embedded line breaks. An expression that
    // the standard grammar refuses never matches; no_mod_m keeps ^ and $ at the text's ends.
    if (!IsEcmaScriptExpression(record.expressionUtf8)) return f;
    try {
        f.regex = std::make_shared<const boost::regex>(BoostFormOfEcmaScript(record.expressionUtf8),
                                                       boost::regex::ECMAScript | boost::regex::no_mod_m);
    } catch (const std::exception&) {
        f.regex = nullptr;
    }
    return f;
}

bool RegexFilterMatches(const CompiledRegexFilter& filter, const std::string& text) {
    if (!filter.regex) return false;
    try {
        // '.' stops at line breaks, as in the standard grammar.
        return boost::regex_search(text, *filter.regex, boost::match_not_dot_newline);
    } catch (const std::exception&) {
        // The matcher gives up on expressions that would take too long on this text.
        return false;
    }
}

void ForEachFallbackKey(const std::string& normalized, const std::string& host, const std::string& path,
                        const std::string& query, const std::function<bool(const std::string&)>& tryKey) {
    if (tryKey(normalized)) return;
    if (!path.empty()) {
        if (!query.empty() && tryKey(host + path)) return;
        for (auto slash = path.rfind('/'); slash != std::string::npos;
             slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
            if (tryKey(host + path.substr(0, slash))) return;
        }
    } else if (!query.empty()) {
        if (tryKey(host)) return;
    }
    for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
        if (tryKey(host.substr(dot + 1))) return;
    }
}

bool ContentFilterStore::LookupUrlKey(DvDbFile& db, const std::string& text, HashBytes& bytes) {
    return db.FindHash(UrlKeyHash(text), bytes) == 1;
}

UrlVerdict ContentFilterStore::ClassifyUrl(const UrlInfo& url, const CategoryStates& states) {
    return Classify(url.normalized, url.host, url.path, url.query, states);
}

UrlVerdict ContentFilterStore::Classify(const std::string& normalized, const std::string& host,
                                        const std::string& path, const std::string& query,
                                        const CategoryStates& states) {
    if (!IsLoaded()) return {kStateBlock, 1, 0, kReasonInternalError};
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();

    UrlVerdict byType = CheckContentType("", path, states);
    if (byType.state == kStateBlock) return byType;

    HashBytes bytes{};
    FallbackKeys keys(normalized, host, path, query);
    if (clientDb_.IsOpen()) {
        if (keys.FindIn(clientDb_, bytes)) {
            const Pick p = PickCategory(bytes.data(), states);
            const std::int16_t reason = p.state == kStateBlock   ? kReasonDenyCustomerUrl
                                        : p.state == kStateAllow ? kReasonAllowCustomerUrl
                                                                 : kReasonNone;
            return {p.state, p.category, 0, reason};
        }
        const Pick r = MatchRegexFilters(snap->clientRegex, normalized, states);
        if (r.state == kStateBlock) return {r.state, r.category, 0, kReasonDenyCustomerRegex};
        if (r.state == kStateAllow) return {r.state, r.category, 0, kReasonAllowCustomerRegex};
    }

    if (keys.FindIn(systemDb_, bytes)) {
        const Pick p = PickCategory(bytes.data(), states);
        const std::int16_t reason = p.state == kStateBlock   ? kReasonDenyUrl
                                    : p.state == kStateAllow ? kReasonAllowUrl
                                                             : kReasonNone;
        return {p.state, p.category, bytes[3], reason};
    }
    const Pick r = MatchRegexFilters(snap->systemRegex, normalized, states);
    if (r.state == kStateBlock) return {r.state, r.category, 0, kReasonDenyRegex};
    if (r.state == kStateAllow) return {r.state, r.category, 0, kReasonAllowRegex};
    return {};
}

UrlVerdict ContentFilterStore::CheckContentType(const std::string& contentType, const std::string& pathOrName,
                                                const CategoryStates& states) const {
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();
    const std::string type = contentType.substr(0, contentType.find(';'));
    if (std::uint8_t c = MatchContentTypeRules(snap->clientContentTypes, type, pathOrName, states)) {
        return {kStateBlock, c, 0, kReasonDenyCustomerFileType};
    }
    if (std::uint8_t c = MatchContentTypeRules(snap->systemContentTypes, type, pathOrName, states)) {
        return {kStateBlock, c, 0, kReasonDenyCustomerFileType};
    }
    return {};
}

bool ContentFilterStore::IsInClientCategory(const std::string& address, std::uint8_t category) {
    if (category == 0) return false;
    UrlInfo url;
    url.Parse(address);
    auto holds = [&](const std::string& text) {
        HashBytes bytes{};
        if (!LookupUrlKey(clientDb_, text, bytes)) return false;
        return bytes[0] == category || bytes[1] == category || bytes[2] == category;
    };
    if (holds(url.normalized)) return true;
    if (url.path.empty()) return false;
    if (!url.query.empty() && holds(url.host + url.path)) return true;
    return holds(url.host);
}

bool ContentFilterStore::MatchesClientRegexCategory(const std::string& address, std::uint8_t category) const {
    if (category == 0) return false;
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();
    for (const auto& f : snap->clientRegex) {
        const auto& c = f.record.categories;
        if (c[0] != category && c[1] != category && c[2] != category) continue;
        if (RegexFilterMatches(f, address)) return true;
    }
    return false;
}

}  // namespace brenhall
