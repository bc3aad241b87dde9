// The URL decision: content-type rules, client database and its expressions, system
// database and its expressions, in that order.
#include <windows.h>

#include <algorithm>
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

void NoteGaveUp(const StoreSnapshot& snap, const DvDbFile& db, const CompiledRegexFilter& filter,
                std::size_t textSize) {
    if (!filter.matcher->FirstGiveUp() || !snap.log) return;
    snap.log(false, WStringToString(db.GetPath(), CP_UTF8) + ": regex filter " +
                        std::to_string(filter.record.id) + " gave up on an address of " +
                        std::to_string(textSize) +
                        " bytes (too complex for the backtracking matcher); where it gives up it counts as a "
                        "match for its blocked categories only: " +
                        filter.record.expressionUtf8);
}

// An expression that gave up counts as a match for its blocked categories and as none
// for its allowed ones: a hostile address must neither slip past a block nor earn an allow.
Pick MatchRegexFilters(const StoreSnapshot& snap, const DvDbFile& db,
                       const std::vector<CompiledRegexFilter>& filters, const std::string& text,
                       const CategoryStates& states) {
    Pick allow;
    for (const auto& f : filters) {
        const RegexAnswer answer = RegexFilterMatches(f, text);
        if (answer == RegexAnswer::kNoMatch) continue;
        if (answer == RegexAnswer::kGaveUp) NoteGaveUp(snap, db, f, text.size());
        for (std::uint8_t c : f.record.categories) {
            if (c == 0) continue;
            if (states[c] == kStateBlock) return {kStateBlock, c};
            if (answer == RegexAnswer::kMatch && states[c] == kStateAllow && allow.state == 0)
                allow = {kStateAllow, c};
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

std::string HexOfDigest(const std::uint8_t (&digest)[20]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex(2 * sizeof digest, '\0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

void Sha1Feed(Sha1Context& context, std::string_view text) {
    Sha1Update(context, reinterpret_cast<const std::uint8_t*>(text.data()),
               static_cast<std::uint32_t>(text.size()));
}

// The hash of the text hashed so far, leaving the context to go on with.
std::string HexSoFar(const Sha1Context& context) {
    Sha1Context copy = context;
    std::uint8_t digest[20];
    Sha1Final(copy, digest);
    return HexOfDigest(digest);
}

// One fallback key: the normalised text, the host followed by the first n bytes of the
// path, or the host from byte n on.
struct KeyPart {
    enum Kind : std::uint8_t { kNormalized, kHostAndPath, kHostFrom } kind;
    std::size_t n;
};

void PlanFallbackKeys(const std::string& host, const std::string& path, const std::string& query,
                      std::vector<KeyPart>& plan) {
    plan.push_back({KeyPart::kNormalized, 0});
    if (!path.empty()) {
        if (!query.empty()) plan.push_back({KeyPart::kHostAndPath, path.size()});
        // Cuts before the first kMaxPathKeys '/' only, the deepest first.
        std::vector<std::size_t> cuts;
        for (std::size_t slash = path.find('/'); slash != std::string::npos && cuts.size() < kMaxPathKeys;
             slash = path.find('/', slash + 1)) {
            cuts.push_back(slash);
        }
        for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) plan.push_back({KeyPart::kHostAndPath, *it});
    } else if (!query.empty()) {
        plan.push_back({KeyPart::kHostAndPath, 0});
    }
    // A parent domain longer than a DNS name can be is listed nowhere: a hostile host of
    // thousands of labels asks at most kMaxHostLength + 1 of them (one per length), and
    // still every one that can be listed.
    for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
        if (host.size() - (dot + 1) <= kMaxHostLength) plan.push_back({KeyPart::kHostFrom, dot + 1});
    }
}

// The hashed keys of one address in the order they are tried, made when first asked for
// and kept for the second database. The keys that run along the path share one hash
// context carried from the host to the end of the path, so their cost is linear in the
// address's length.
class FallbackKeyHashes {
public:
    FallbackKeyHashes(const std::string& normalized, const std::string& host, const std::string& path,
                      const std::string& query)
        : normalized_(normalized), host_(host), path_(path), query_(query) {}

    // The i-th key's hash, or null past the last key.
    const std::string* Get(std::size_t i) {
        if (i == 0) {
            if (hashes_.empty()) hashes_.push_back(UrlKeyHash(normalized_));
            return &hashes_[0];
        }
        if (!planned_) MakeAll();
        return i < hashes_.size() ? &hashes_[i] : nullptr;
    }

private:
    void MakeAll() {
        planned_ = true;
        std::vector<KeyPart> plan;
        PlanFallbackKeys(host_, path_, query_, plan);
        hashes_.resize(plan.size());
        if (hashes_[0].empty()) hashes_[0] = UrlKeyHash(normalized_);

        // Path keys by ascending length, in one pass.
        std::vector<std::size_t> alongPath;
        for (std::size_t i = 1; i < plan.size(); ++i) {
            if (plan[i].kind == KeyPart::kHostAndPath) alongPath.push_back(i);
        }
        std::sort(alongPath.begin(), alongPath.end(),
                  [&](std::size_t a, std::size_t b) { return plan[a].n < plan[b].n; });
        Sha1Context context;
        Sha1Init(context);
        Sha1Feed(context, host_);
        std::size_t fed = 0;
        for (std::size_t i : alongPath) {
            Sha1Feed(context, std::string_view(path_).substr(fed, plan[i].n - fed));
            fed = plan[i].n;
            hashes_[i] = HexSoFar(context);
        }
        for (std::size_t i = 1; i < plan.size(); ++i) {
            if (plan[i].kind == KeyPart::kHostFrom) hashes_[i] = UrlKeyHash(host_.substr(plan[i].n));
        }
    }

    const std::string& normalized_;
    const std::string& host_;
    const std::string& path_;
    const std::string& query_;
    std::vector<std::string> hashes_;
    bool planned_ = false;
};

// Tries the keys in order in one database, in one read transaction: found or not found,
// with the entry's bytes; failed is set when a lookup failed, so the answer is not kept.
std::uint8_t FindFirstKey(DvDbFile& db, FallbackKeyHashes& keys, HashBytes& bytes, bool& failed) {
    DvDbFile::LookupBatch batch(db);
    if (batch.NothingToFind()) return AddressAnswers::kNotFound;
    for (std::size_t i = 0;; ++i) {
        const std::string* key = keys.Get(i);
        if (!key) break;
        if (batch.Find(*key, bytes) == 1) return AddressAnswers::kFound;
    }
    bytes = HashBytes{};
    if (batch.Failed()) failed = true;
    return AddressAnswers::kNotFound;
}

}  // namespace

std::string UrlKeyHash(const std::string& text) {
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, reinterpret_cast<const std::uint8_t*>(text.data()),
               static_cast<std::uint32_t>(text.size()));
    std::uint8_t digest[20];
    Sha1Final(context, digest);
    return HexOfDigest(digest);
}

CompiledRegexFilter CompileRegexFilter(const RegexFilterRecord& record) {
    return {record, std::make_shared<const RegexMatcher>(record.expressionUtf8)};
}

RegexAnswer RegexFilterMatches(const CompiledRegexFilter& filter, const std::string& text) {
    return filter.matcher->Search(text);
}

void ForEachFallbackKey(const std::string& normalized, const std::string& host, const std::string& path,
                        const std::string& query, const std::function<bool(const std::string&)>& tryKey) {
    std::vector<KeyPart> plan;
    PlanFallbackKeys(host, path, query, plan);
    for (const KeyPart& part : plan) {
        const std::string key = part.kind == KeyPart::kNormalized    ? normalized
                                : part.kind == KeyPart::kHostAndPath ? host + path.substr(0, part.n)
                                                                     : host.substr(part.n);
        if (tryKey(key)) return;
    }
}

bool ContentFilterStore::LookupUrlKey(DvDbFile& db, const std::string& text, HashBytes& bytes) {
    return db.FindHash(UrlKeyHash(text), bytes) == 1;
}

namespace {

// The path as servers read it that drop a segment's ';' parameters ("/x/..;/secret" is
// "/x/../secret" to them, that is "/secret") or the dots and blanks that end the last
// segment ("/secret." and "/secret " are "/secret" on Windows): parameters cut, dot
// segments and empty segments removed, then the last segment trimmed. Any other path
// comes back as it is.
std::string PathServersStrip(const std::string& path) {
    if (path.find(';') == std::string::npos && (path.empty() || (path.back() != '.' && path.back() != ' ')))
        return path;
    std::vector<std::string_view> kept;
    const std::string_view all(path);
    for (std::size_t begin = 0; begin <= all.size();) {
        std::size_t end = all.find('/', begin);
        if (end == std::string_view::npos) end = all.size();
        std::string_view segment = all.substr(begin, end - begin);
        segment = segment.substr(0, segment.find(';'));
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        begin = end + 1;
    }
    if (!kept.empty()) {
        std::string_view& last = kept.back();
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.remove_suffix(1);
        if (last.empty()) kept.pop_back();
    }
    std::string served;
    for (std::string_view segment : kept) {
        served += '/';
        served += segment;
    }
    return served;
}

// Block before no decision before allow: an allow also skips the content analysis.
int Strictness(const UrlVerdict& verdict) {
    return verdict.state == kStateBlock ? 2 : verdict.state == kStateAllow ? 0 : 1;
}

}  // namespace

UrlVerdict ContentFilterStore::ClassifyUrl(const UrlInfo& url, const CategoryStates& states) {
    const UrlVerdict verdict = Classify(url.normalized, url.host, url.path, url.query, states);
    // A path that such servers serve as another is classified as that one too; the
    // stricter answer wins. Every other address has its one key set as before.
    const std::string served = PathServersStrip(url.path);
    if (served == url.path || verdict.state == kStateBlock) return verdict;
    const UrlVerdict other = Classify(url.host + served + url.query, url.host, served, url.query, states);
    return Strictness(other) > Strictness(verdict) ? other : verdict;
}

UrlVerdict ContentFilterStore::Classify(const std::string& normalized, const std::string& host,
                                        const std::string& path, const std::string& query,
                                        const CategoryStates& states) {
    if (!IsLoaded()) return {kStateBlock, 1, 0, kReasonInternalError};
    // Read before any answer: answers are kept only for the generation they were read at.
    const std::uint64_t generation = systemDb_.GetGeneration() + clientDb_.GetGeneration();
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();

    UrlVerdict byType = CheckContentTypeIn(*snap, "", path, states);
    if (byType.state == kStateBlock) return byType;

    const AddressCache::Key cacheKey(normalized, host, path, query);
    AddressAnswers answers;
    addressCache_.Find(cacheKey, generation, answers);
    const AddressAnswers before = answers;
    FallbackKeyHashes keys(normalized, host, path, query);
    bool failed = false;
    const auto keep = [&] {
        if (!failed && answers != before) addressCache_.Store(cacheKey, generation, answers);
    };

    if (clientDb_.IsOpen()) {
        if (answers.client == AddressAnswers::kUnknown)
            answers.client = FindFirstKey(clientDb_, keys, answers.clientBytes, failed);
        if (answers.client == AddressAnswers::kFound) {
            keep();
            const Pick p = PickCategory(answers.clientBytes.data(), states);
            const std::int16_t reason = p.state == kStateBlock   ? kReasonDenyCustomerUrl
                                        : p.state == kStateAllow ? kReasonAllowCustomerUrl
                                                                 : kReasonNone;
            return {p.state, p.category, 0, reason};
        }
        const Pick r = MatchRegexFilters(*snap, clientDb_, snap->clientRegex, normalized, states);
        if (r.state != 0) {
            keep();
            if (r.state == kStateBlock) return {r.state, r.category, 0, kReasonDenyCustomerRegex};
            return {r.state, r.category, 0, kReasonAllowCustomerRegex};
        }
    }

    if (answers.system == AddressAnswers::kUnknown)
        answers.system = FindFirstKey(systemDb_, keys, answers.systemBytes, failed);
    keep();
    if (answers.system == AddressAnswers::kFound) {
        const HashBytes& bytes = answers.systemBytes;
        const Pick p = PickCategory(bytes.data(), states);
        const std::int16_t reason = p.state == kStateBlock   ? kReasonDenyUrl
                                    : p.state == kStateAllow ? kReasonAllowUrl
                                                             : kReasonNone;
        return {p.state, p.category, bytes[3], reason};
    }
    const Pick r = MatchRegexFilters(*snap, systemDb_, snap->systemRegex, normalized, states);
    if (r.state == kStateBlock) return {r.state, r.category, 0, kReasonDenyRegex};
    if (r.state == kStateAllow) return {r.state, r.category, 0, kReasonAllowRegex};
    return {};
}

UrlVerdict ContentFilterStore::CheckContentType(const std::string& contentType, const std::string& pathOrName,
                                                const CategoryStates& states) const {
    return CheckContentTypeIn(*GetSnapshot(), contentType, pathOrName, states);
}

UrlVerdict ContentFilterStore::CheckContentTypeIn(const StoreSnapshot& snapshot,
                                                  const std::string& contentType,
                                                  const std::string& pathOrName,
                                                  const CategoryStates& states) {
    const StoreSnapshot* snap = &snapshot;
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
    DvDbFile::LookupBatch batch(clientDb_);
    if (batch.NothingToFind()) return false;
    auto holds = [&](const std::string& text) {
        HashBytes bytes{};
        if (batch.Find(UrlKeyHash(text), bytes) != 1) return false;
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
        // Strict mode lets a match through, so an expression that gave up lets nothing through.
        const RegexAnswer answer = RegexFilterMatches(f, address);
        if (answer == RegexAnswer::kGaveUp) NoteGaveUp(*snap, clientDb_, f, address.size());
        if (answer == RegexAnswer::kMatch) return true;
    }
    return false;
}

}  // namespace brenhall
