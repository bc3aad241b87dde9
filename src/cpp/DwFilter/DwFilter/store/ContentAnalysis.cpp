// Page and text analysis: charset conversion, phrase search and the weight verdict.
#include <array>
#include <cctype>
#include <limits>
#include <new>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>
#include <brenhall/TextIcu.h>

#include "store/ContentFilterStore.h"

namespace brenhall {

namespace {

// The C library's tolower in the "C" locale the service runs in, as one table.
const std::array<char, 256>& LowerTable() {
    static const std::array<char, 256> table = [] {
        std::array<char, 256> t{};
        for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<char>(std::tolower(c));
        return t;
    }();
    return table;
}

std::string LowerBytes(const char* bytes, std::size_t length) {
    const std::array<char, 256>& lower = LowerTable();
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = lower[static_cast<unsigned char>(bytes[i])];
    return out;
}

bool LowerEquals(const char* bytes, std::size_t length, const std::string& text) {
    if (text.size() != length) return false;
    const std::array<char, 256>& lower = LowerTable();
    for (std::size_t i = 0; i < length; ++i) {
        if (lower[static_cast<unsigned char>(bytes[i])] != text[i]) return false;
    }
    return true;
}

bool Fold(const char* bytes, std::size_t length, const std::string& charset, std::string& out) {
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    return ConvertToFoldedUtf8(bytes, static_cast<std::int32_t>(length), charset, out);
}

const DvContentSearch& ReadySearch(const StoreSnapshot& snap) {
    if (!snap.phrases || !snap.phrases->IsReady()) throw BhException("DvContentSearch not initialized", 0);
    return *snap.phrases;
}

ContentVerdict InternalError() {
    ContentVerdict v;
    v.state = kStateBlock;
    v.category = 1;
    v.reason = kReasonInternalError;
    return v;
}

}  // namespace

ContentVerdict ComputeContentVerdict(const std::vector<PhraseMatch>& matches, const CategoryStates& states,
                                     std::int32_t limit) {
    ContentVerdict v;
    bool clientSeen = false;
    for (const PhraseMatch& m : matches) {
        if (m.category == 0 || states[m.category] != kStateBlock) continue;
        v.state = kStateBlock;
        const std::int32_t w = m.inHead ? m.wh : m.wb;
        v.weight += w;
        const std::string id = std::to_string(m.id) + ",";
        if (m.flags & kPatternClient) {
            v.clientWeight += w;
            v.category = m.category;
            clientSeen = true;
            (m.inHead ? v.clientHeadIds : v.clientBodyIds) += id;
        } else {
            (m.inHead ? v.systemHeadIds : v.systemBodyIds) += id;
        }
        if (v.category == 0) v.category = m.category;
    }
    for (std::string* list : {&v.systemHeadIds, &v.systemBodyIds, &v.clientHeadIds, &v.clientBodyIds}) {
        if (!list->empty()) list->pop_back();
    }
    if (v.state == kStateBlock && (v.weight > limit || clientSeen)) {
        v.reason = v.clientWeight > limit ? kReasonDenyCustomerContent : kReasonDenyContent;
    } else {
        v.state = 0;
        v.reason = 0;
    }
    return v;
}

ContentVerdict ContentFilterStore::AnalyzeBody(const char* body, std::size_t length,
                                               const std::string& charset,
                                               const CategoryStates& states) const {
    if (!IsLoaded()) return InternalError();
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();
    const DvContentSearch& search = ReadySearch(*snap);
    // A page that could not be analysed for want of memory is no clean page: it is
    // decided as by a store that cannot analyse at all.
    try {
        return AnalyzeBodyWith(search, body, length, charset, states);
    } catch (const std::bad_alloc&) {
        return InternalError();
    }
}

ContentVerdict ContentFilterStore::AnalyzeBodyWith(const DvContentSearch& search, const char* body,
                                                   std::size_t length, const std::string& charset,
                                                   const CategoryStates& states) {

    const std::string working = charset.empty() ? std::string("utf-8") : ToLower(charset);
    std::string text;
    if (!Fold(body, length, working, text)) text = LowerBytes(body, length);

    // Where the page declares another charset, the text of the second search is made at
    // once; when it is the same text, the first search simply goes on as the second.
    std::string again;
    std::string expected;
    bool sameText = false;
    const auto retry = [&](const std::string& declared) {
        const bool validUtf8 = IsValidUtf8(body, length);
        std::string from;
        bool convert = true;
        if (validUtf8 && working == "utf-8") {
            // Compared before it is made: on an ASCII page it is the first text.
            if (LowerEquals(body, length, text)) return sameText = true;
            convert = false;
        } else if (validUtf8) {
            from = expected = "utf-8";
        } else if (working == "utf-8") {
            from = expected = declared;
        } else {
            from = expected = working;
        }
        if (!convert || !Fold(body, length, from, again)) {
            again = LowerBytes(body, length);
            expected.clear();
        }
        sameText = again == text;
        if (sameText) std::string().swap(again);
        return sameText;
    };
    SearchResult result =
        search.Search(text.data(), text.size(), working, kSearchStopOnCharset | kSearchOverlapRule, retry);
    if (result.charsetDiffers && !sameText) {
        std::string().swap(text);
        result = search.Search(again.data(), again.size(), expected, kSearchOverlapRule);
    }

    ContentVerdict v = ComputeContentVerdict(result.matches, states, kBodyWeightLimit);
    v.title = std::move(result.title);
    return v;
}

ContentVerdict ContentFilterStore::AnalyzeText(const std::string& text, const CategoryStates& states) const {
    if (!IsLoaded()) return InternalError();
    const std::shared_ptr<const StoreSnapshot> snap = GetSnapshot();
    const DvContentSearch& search = ReadySearch(*snap);
    try {
        const SearchResult result =
            search.Search(text.data(), text.size(), "utf-8", kSearchAllInHead | kSearchOverlapRule);
        ContentVerdict v = ComputeContentVerdict(result.matches, states, kTextWeightLimit);
        if (v.reason == kReasonDenyContent) v.reason = kReasonDenyUrlContent;
        if (v.reason == kReasonDenyCustomerContent) v.reason = kReasonDenyUrlCustomerContent;
        return v;
    } catch (const std::bad_alloc&) {
        return InternalError();
    }
}

}  // namespace brenhall
