// Multi-pattern phrase search over page bytes: one pass finds every content-filter
// phrase and the HTML markers, then the match rules decide which occurrences count.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/DvDbFile.h"

struct hs_database;
struct hs_scratch;

namespace brenhall {

enum PatternFlags : std::uint8_t {
    kPatternMarker = 1,     // an HTML marker, not a phrase
    kPatternWordStart = 2,  // must start at a word boundary
    kPatternWordEnd = 4,    // must end at a word boundary
    kPatternClient = 8,     // from the client database
};

enum SearchMode : int {
    kSearchStopOnCharset = 2,
    kSearchOverlapRule = 4,
    kSearchAllInHead = 8,
};

// Marker ids, in the order AddMarkers adds them.
enum MarkerId : std::int32_t {
    kMarkerHeadOpen = 0,     // "<head"
    kMarkerHeadClose = 1,    // "/head"
    kMarkerCharset = 2,      // "charset="
    kMarkerTitleOpen = 3,    // "<title"
    kMarkerTitleClose = 4,   // "</title"
    kMarkerScriptOpen = 5,   // "<script"
    kMarkerScriptClose = 6,  // "</script"
    kMarkerCount = 7,
};

struct PatternRecord {
    std::int32_t id = 0;
    std::uint8_t length = 0;  // low 8 bits of the byte length, as the match rules use it
    std::int8_t wh = 0;
    std::int8_t wb = 0;
    std::uint8_t category = 0;
    std::uint8_t flags = 0;
};

struct PhraseMatch {
    std::int32_t id = 0;
    std::uint8_t length = 0;
    std::int8_t wh = 0;
    std::int8_t wb = 0;
    std::uint8_t category = 0;
    std::uint8_t flags = 0;
    std::int32_t start = 0;
    bool inHead = false;

    bool operator==(const PhraseMatch&) const = default;
};

struct SearchResult {
    std::string charset;
    std::string title;
    std::vector<PhraseMatch> matches;
    bool charsetDiffers = false;
};

bool IsWordDelimiter(unsigned char byte);

// The most of a page title a search keeps: far more than the history record's 512 bytes
// (and the three a cut character may need beyond them), while a page of many "</title"
// after one "<title" can no longer make it grow with the square of its size.
constexpr std::size_t kTitleBytesKept = 1024;

// Aho-Corasick automaton over bytes. Built once on the loading thread, then only read:
// any number of scans may run at once on a ready automaton.
//
// The states near the root, where a scan spends most of its time, get a full transition
// row with the failure links already followed (one index operation per byte, over byte
// classes: every byte used by a pattern is a class, all others share one). Deeper states
// keep a sorted edge list and their failure link, so memory grows with the number of
// edges rather than with 256 links per node.
class DvContentSearch {
public:
    DvContentSearch();
    DvContentSearch(const DvContentSearch&) = delete;
    DvContentSearch& operator=(const DvContentSearch&) = delete;
    ~DvContentSearch();

    void Init();
    void Clear();
    void Free();

    enum class AddResult { kAdded, kEmpty, kDuplicate, kOutOfMemory };

    // False for an empty pattern, a pattern already present, or when memory runs out.
    // Markers and phrases are kept apart: a phrase with a marker's text never takes the
    // marker's place, and the other way round.
    bool AddPattern(std::string_view bytes, std::int32_t id, std::int8_t wh, std::int8_t wb,
                    std::uint8_t category, std::uint8_t flags);
    AddResult TryAddPattern(std::string_view bytes, std::int32_t id, std::int8_t wh, std::int8_t wb,
                            std::uint8_t category, std::uint8_t flags);

    // What became of the rows of one AddPhrases call.
    struct PhraseLoadCount {
        std::size_t added = 0;
        std::size_t skipped = 0;                 // no weight, or no text once the '*' are taken off
        std::size_t duplicates = 0;              // same bytes as a phrase added before
        std::size_t failed = 0;                  // memory ran out
        std::vector<std::int32_t> skippedIds;    // the first few, for the log
        std::vector<std::int32_t> duplicateIds;  // the first few, for the log
    };
    static constexpr std::size_t kLoggedIds = 16;

    PhraseLoadCount AddPhrases(const std::vector<PhraseRecord>& phrases, bool client);
    void AddMarkers();

    // Which matcher scans: the vector literal matcher (Hyperscan) where it compiles the
    // patterns, else the automaton; tests and benchmarks may ask for the automaton.
    enum class Engine { kVector, kAutomaton };

    // 0 on success, 1 when memory ran out (the automaton must then not be marked ready).
    // With the vector matcher, the building trie is let go afterwards (a pattern added
    // later makes it again).
    int Build(Engine engine = Engine::kVector);
    Engine GetEngine() const { return vector_ ? Engine::kVector : Engine::kAutomaton; }

    bool IsReady() const { return ready_; }
    void SetReady(bool ready) { ready_ = ready && built_; }

    std::size_t GetPatternCount() const { return patterns_.size(); }
    std::int32_t GetMarkerCount() const { return markerCount_; }
    std::size_t GetPhraseCount() const { return patterns_.size() - static_cast<std::size_t>(markerCount_); }
    const PatternRecord& GetPattern(std::size_t index) const { return patterns_[index]; }
    std::size_t GetNodeCount() const { return nodes_.size(); }

    // Reports (start position, pattern index) in the order of the last byte, longer
    // patterns first for the same last byte; the handler returns false to stop.
    template <class Handler>
    void Scan(const unsigned char* text, std::size_t length, Handler&& handler) const;

    // The vector matcher's reports are put in order one window of the page at a time: the
    // page is scanned in windows of at most windowBytes (each again from maxLength - 1
    // bytes before it, so that no occurrence is cut), and a window whose reports would not
    // fit in heldReports is scanned again at half its width. However many phrases end at
    // each byte of a page, a scan holds at most heldReports reports (16 bytes each) - never
    // fewer than one per pattern, which is what one byte can end.
    struct VectorLimits {
        std::size_t windowBytes = 256 * 1024;
        std::size_t heldReports = 128 * 1024;
    };
    // Before any scan runs (tests and benchmarks narrow them).
    void SetVectorLimits(const VectorLimits& limits) { limits_ = limits; }
    // Windows scanned again narrower because their reports did not fit, since the build.
    std::uint64_t GetNarrowedWindowCount() const { return narrowed_.load(std::memory_order_relaxed); }

    // Asked where a search with kSearchStopOnCharset stops because the page declares
    // another charset (given): true when the search that would follow runs over the same
    // bytes, with the same mode less that bit. The search then goes on as that one
    // (charsetDiffers stays set), and the caller need not scan the page again.
    using SameTextRetry = std::function<bool(const std::string& declaredCharset)>;

    // Throws BhException "DvContentSearch not initialized" when not ready. Throws
    // std::bad_alloc when memory for the scan runs out (or the vector matcher fails).
    SearchResult Search(const char* text, std::size_t length, const std::string& expectedCharset, int mode,
                        const SameTextRetry& goOn = {}) const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint32_t kResolvedDepth = 2;          // states up to this depth get a row
    static constexpr std::size_t kMaxResolvedCells = 1u << 22;  // at most 16 MB of rows

    struct TrieNode {  // building form
        std::uint32_t firstChild = kNone;
        std::uint32_t nextSibling = kNone;
        std::uint32_t level = 0;
        std::int32_t pattern = -1;  // a phrase ending here
        std::int32_t marker = -1;   // a marker ending here
        std::uint8_t byte = 0;
    };
    struct Node {  // scanning form
        std::uint32_t fail = kNone;
        std::uint32_t dict = kNone;  // nearest terminal node on the failure chain, itself excluded
        std::uint32_t out = kNone;   // first terminal node on the chain from this node, itself included
        std::uint32_t edgeBegin = 0;
        std::uint32_t row = kNone;  // resolved transition row, or kNone
        std::int32_t pattern = -1;
        std::int32_t marker = -1;
        std::uint32_t level = 0;
        std::uint16_t edgeCount = 0;
    };

    // Every occurrence, handed to the sink in the scan order of the automaton (by last byte,
    // longer patterns first, a phrase before a marker of the same text) until it returns false.
    using ReportSink = bool (*)(void* context, std::size_t start, std::uint32_t pattern);
    void VectorScan(const unsigned char* text, std::size_t length, ReportSink sink, void* context) const;
    bool BuildVector();
    void FreeVector();
    hs_scratch* AcquireScratch() const;
    void ReleaseScratch(hs_scratch* scratch) const;

    std::string_view PatternBytes(std::size_t index) const {
        return std::string_view(patternText_).substr(patternOffsets_[index], byteLengths_[index]);
    }
    // The terminal slot of the bytes in the trie, for a marker or a phrase; adds nodes.
    std::int32_t& TrieSlot(std::string_view bytes, std::uint8_t flags);
    void EnsureTrie();

    // The trie edge for the byte (no failure links followed), or kNone.
    std::uint32_t Child(std::uint32_t node, unsigned char byte) const;
    std::uint32_t TrieChild(std::uint32_t node, unsigned char byte) const;

    std::vector<PatternRecord> patterns_;
    std::vector<std::uint32_t> byteLengths_;  // full byte length of each pattern
    bool present_ = false;
    bool built_ = false;
    bool ready_ = false;
    std::int32_t markerCount_ = 0;

    std::string patternText_;                  // the bytes of every pattern, one after the other
    std::vector<std::size_t> patternOffsets_;  // where each pattern's bytes begin

    hs_database* vector_ = nullptr;  // the vector matcher's patterns, when it scans
    std::size_t maxLength_ = 0;      // the longest pattern's byte length
    VectorLimits limits_;
    mutable std::atomic<std::uint64_t> narrowed_{0};
    hs_scratch* scratchPrototype_ = nullptr;
    mutable std::mutex scratchMutex_;
    mutable std::vector<hs_scratch*> freeScratch_;  // one per scan running at once, kept

    std::vector<TrieNode> trie_;
    std::vector<Node> nodes_;
    std::vector<unsigned char> edgeBytes_;
    std::vector<std::uint32_t> edgeTargets_;
    std::array<std::uint8_t, 256> byteClass_{};  // 0: a byte no pattern uses
    std::uint32_t classCount_ = 1;
    std::vector<std::uint32_t> rows_;  // classCount_ entries per resolved row
};

inline std::uint32_t DvContentSearch::Child(std::uint32_t node, unsigned char byte) const {
    const Node& n = nodes_[node];
    const unsigned char* b = edgeBytes_.data() + n.edgeBegin;
    for (std::uint32_t k = 0; k < n.edgeCount; ++k) {
        if (b[k] == byte) return edgeTargets_[n.edgeBegin + k];
        if (b[k] > byte) break;
    }
    return kNone;
}

template <class Handler>
void DvContentSearch::Scan(const unsigned char* text, std::size_t length, Handler&& handler) const {
    if (!built_) return;
    if (vector_) {
        using Target = std::remove_reference_t<Handler>;
        const ReportSink forward = [](void* context, std::size_t start, std::uint32_t pattern) -> bool {
            return (*static_cast<Target*>(context))(start, pattern);
        };
        VectorScan(text, length, forward, const_cast<void*>(static_cast<const void*>(std::addressof(handler))));
        return;
    }
    if (nodes_.empty()) return;
    const std::uint32_t* rows = rows_.data();
    const std::uint32_t width = classCount_;
    std::uint32_t state = 0;
    for (std::size_t pos = 0; pos < length; ++pos) {
        const unsigned char byte = text[pos];
        const std::uint32_t cls = byteClass_[byte];
        for (;;) {
            const Node& n = nodes_[state];
            if (n.row != kNone) {
                state = rows[static_cast<std::size_t>(n.row) * width + cls];
                break;
            }
            const std::uint32_t next = Child(state, byte);
            if (next != kNone) {
                state = next;
                break;
            }
            state = n.fail;
        }
        std::uint32_t t = nodes_[state].out;
        while (t != kNone) {
            const Node& n = nodes_[t];
            const std::size_t start = pos + 1 - n.level;
            if (n.pattern >= 0 && !handler(start, static_cast<std::uint32_t>(n.pattern))) return;
            if (n.marker >= 0 && !handler(start, static_cast<std::uint32_t>(n.marker))) return;
            t = n.dict;
        }
    }
}

}  // namespace brenhall
