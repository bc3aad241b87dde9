#include "store/DvContentSearch.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>

#include <hs.h>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

namespace brenhall {

namespace {

constexpr std::array<std::string_view, kMarkerCount> kMarkers = {
    "<head", "/head", "charset=", "<title", "</title", "<script", "</script",
};

constexpr std::array<bool, 256> MakeDelimiterTable() {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\n\r !\"&+,.<=>?")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kDelimiters = MakeDelimiterTable();

bool IsEncodedDataByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

bool IsWordDelimiter(unsigned char byte) {
    return kDelimiters[byte];
}

DvContentSearch::DvContentSearch() = default;
DvContentSearch::~DvContentSearch() {
    FreeVector();
}

void DvContentSearch::Init() {
    Clear();
    trie_.emplace_back();  // root
    present_ = true;
    built_ = false;
    ready_ = false;
    markerCount_ = 0;
}

void DvContentSearch::Clear() {
    FreeVector();
    patternText_.clear();
    patternOffsets_.clear();
    patterns_.clear();
    byteLengths_.clear();
    trie_.clear();
    nodes_.clear();
    edgeBytes_.clear();
    edgeTargets_.clear();
    rows_.clear();
    byteClass_.fill(0);
    classCount_ = 1;
    present_ = false;
    built_ = false;
    ready_ = false;
    markerCount_ = 0;
    maxLength_ = 0;
    narrowed_.store(0, std::memory_order_relaxed);
}

void DvContentSearch::Free() {
    Clear();
    std::vector<PatternRecord>().swap(patterns_);
    std::vector<std::uint32_t>().swap(byteLengths_);
    std::string().swap(patternText_);
    std::vector<std::size_t>().swap(patternOffsets_);
    std::vector<TrieNode>().swap(trie_);
    std::vector<Node>().swap(nodes_);
    std::vector<unsigned char>().swap(edgeBytes_);
    std::vector<std::uint32_t>().swap(edgeTargets_);
    std::vector<std::uint32_t>().swap(rows_);
}

std::uint32_t DvContentSearch::TrieChild(std::uint32_t node, unsigned char byte) const {
    for (std::uint32_t c = trie_[node].firstChild; c != kNone; c = trie_[c].nextSibling) {
        if (trie_[c].byte == byte) return c;
    }
    return kNone;
}

bool DvContentSearch::AddPattern(std::string_view bytes, std::int32_t id, std::int8_t wh, std::int8_t wb,
                                 std::uint8_t category, std::uint8_t flags) {
    return TryAddPattern(bytes, id, wh, wb, category, flags) == AddResult::kAdded;
}

std::int32_t& DvContentSearch::TrieSlot(std::string_view bytes, std::uint8_t flags) {
    std::uint32_t node = 0;
    for (unsigned char b : bytes) {
        std::uint32_t child = TrieChild(node, b);
        if (child == kNone) {
            child = static_cast<std::uint32_t>(trie_.size());
            TrieNode n;
            n.byte = b;
            n.level = trie_[node].level + 1;
            n.nextSibling = trie_[node].firstChild;
            trie_.push_back(n);
            trie_[node].firstChild = child;
        }
        node = child;
    }
    return (flags & kPatternMarker) ? trie_[node].marker : trie_[node].pattern;
}

void DvContentSearch::EnsureTrie() {
    if (!trie_.empty()) return;
    // A build for the vector matcher let the trie go: it is made again from the pattern
    // bytes, so duplicates are still found and the automaton can still be built.
    trie_.emplace_back();
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        TrieSlot(PatternBytes(i), patterns_[i].flags) = static_cast<std::int32_t>(i);
    }
}

DvContentSearch::AddResult DvContentSearch::TryAddPattern(std::string_view bytes, std::int32_t id,
                                                          std::int8_t wh, std::int8_t wb,
                                                          std::uint8_t category, std::uint8_t flags) {
    // An empty pattern would end at the root and match at every byte.
    if (!present_ || bytes.empty()) return AddResult::kEmpty;
    try {
        built_ = false;
        ready_ = false;
        EnsureTrie();
        std::int32_t& slot = TrieSlot(bytes, flags);
        if (slot >= 0) return AddResult::kDuplicate;
        PatternRecord rec;
        rec.id = id;
        rec.length = static_cast<std::uint8_t>(bytes.size() & 0xFF);
        rec.wh = wh;
        rec.wb = wb;
        rec.category = category;
        rec.flags = flags;
        patternOffsets_.push_back(patternText_.size());
        patternText_.append(bytes);
        patterns_.push_back(rec);
        byteLengths_.push_back(static_cast<std::uint32_t>(bytes.size()));
        slot = static_cast<std::int32_t>(patterns_.size() - 1);
        return AddResult::kAdded;
    } catch (const std::bad_alloc&) {
        return AddResult::kOutOfMemory;
    }
}

DvContentSearch::PhraseLoadCount DvContentSearch::AddPhrases(const std::vector<PhraseRecord>& phrases,
                                                             bool client) {
    PhraseLoadCount count;
    auto skip = [&count](std::int32_t id) {
        ++count.skipped;
        if (count.skippedIds.size() < kLoggedIds) count.skippedIds.push_back(id);
    };
    for (const PhraseRecord& row : phrases) {
        if (row.wh == 0 && row.wb == 0) {
            skip(row.id);
            continue;
        }
        std::wstring text = row.phrase;
        std::uint8_t flags = 0;
        if (!text.empty() && text.front() == L'*') {
            text.erase(0, 1);
        } else {
            flags |= kPatternWordStart;
        }
        // "*" and "**" leave nothing to search for.
        if (text.empty()) {
            skip(row.id);
            continue;
        }
        if (text.back() == L'*') {
            text.pop_back();
        } else {
            flags |= kPatternWordEnd;
        }
        if (text.empty()) {
            skip(row.id);
            continue;
        }
        if (client) flags |= kPatternClient;
        switch (TryAddPattern(WStringToString(text, CP_UTF8), row.id, row.wh, row.wb, row.category, flags)) {
            case AddResult::kAdded:
                ++count.added;
                break;
            case AddResult::kDuplicate:
                ++count.duplicates;
                if (count.duplicateIds.size() < kLoggedIds) count.duplicateIds.push_back(row.id);
                break;
            case AddResult::kEmpty:  // a text that converts to no bytes
                skip(row.id);
                break;
            case AddResult::kOutOfMemory:
                ++count.failed;
                break;
        }
    }
    return count;
}

void DvContentSearch::AddMarkers() {
    for (std::int32_t id = 0; id < kMarkerCount; ++id) {
        AddPattern(kMarkers[static_cast<std::size_t>(id)], id, 0, 0, 0, kPatternMarker);
    }
    markerCount_ = kMarkerCount;
}

void DvContentSearch::FreeVector() {
    for (hs_scratch* scratch : freeScratch_) hs_free_scratch(scratch);
    freeScratch_.clear();
    hs_free_scratch(scratchPrototype_);
    scratchPrototype_ = nullptr;
    hs_free_database(vector_);
    vector_ = nullptr;
}

bool DvContentSearch::BuildVector() {
    FreeVector();
    if (patterns_.empty() || hs_valid_platform() != HS_SUCCESS) return false;
    std::vector<const char*> expressions;
    std::vector<std::size_t> lengths;
    std::vector<unsigned> flags(patterns_.size(), 0);
    std::vector<unsigned> ids;
    expressions.reserve(patterns_.size());
    lengths.reserve(patterns_.size());
    ids.reserve(patterns_.size());
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        expressions.push_back(patternText_.data() + patternOffsets_[i]);
        lengths.push_back(byteLengths_[i]);
        ids.push_back(static_cast<unsigned>(i));
    }
    // Byte-exact literals, every occurrence: the match rules decide what counts.
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr, &vector_,
                             &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        vector_ = nullptr;
        return false;
    }
    if (hs_alloc_scratch(vector_, &scratchPrototype_) != HS_SUCCESS) {
        FreeVector();
        return false;
    }
    maxLength_ = *std::max_element(byteLengths_.begin(), byteLengths_.end());
    return true;
}

hs_scratch* DvContentSearch::AcquireScratch() const {
    {
        std::lock_guard lock(scratchMutex_);
        if (!freeScratch_.empty()) {
            hs_scratch* scratch = freeScratch_.back();
            freeScratch_.pop_back();
            return scratch;
        }
    }
    hs_scratch* scratch = nullptr;
    if (hs_clone_scratch(scratchPrototype_, &scratch) != HS_SUCCESS) throw std::bad_alloc();
    return scratch;
}

void DvContentSearch::ReleaseScratch(hs_scratch* scratch) const {
    std::lock_guard lock(scratchMutex_);
    try {
        freeScratch_.push_back(scratch);
    } catch (const std::bad_alloc&) {
        hs_free_scratch(scratch);
    }
}

namespace {

// One reported occurrence of the vector matcher: the offset after its last byte.
struct VectorReport {
    std::uint64_t end;
    std::uint32_t pattern;
};

// The reports of one window, on the process heap and never more than its limit: a full
// buffer tells the scan to narrow the window, a failed allocation ends the scan with
// bad_alloc (the caller then cannot analyse the page, which is not a clean page).
class ReportBuffer {
public:
    explicit ReportBuffer(std::size_t limit) : limit_(limit) {}
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    ~ReportBuffer() {
        if (data_) HeapFree(GetProcessHeap(), 0, data_);
    }

    enum class Push { kAdded, kFull, kOutOfMemory };
    Push Add(const VectorReport& report) {
        if (size_ == capacity_) {
            if (capacity_ >= limit_) return Push::kFull;
            const std::size_t next = std::min(limit_, std::max<std::size_t>(1024, capacity_ * 2));
            auto* grown = static_cast<VectorReport*>(HeapAlloc(GetProcessHeap(), 0, next * sizeof(VectorReport)));
            if (!grown) return Push::kOutOfMemory;
            if (size_ > 0) std::memcpy(grown, data_, size_ * sizeof(VectorReport));
            if (data_) HeapFree(GetProcessHeap(), 0, data_);
            data_ = grown;
            capacity_ = next;
        }
        data_[size_++] = report;
        return Push::kAdded;
    }
    void Clear() { size_ = 0; }
    VectorReport* begin() { return data_; }
    VectorReport* end() { return data_ + size_; }
    std::size_t size() const { return size_; }

private:
    VectorReport* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t limit_;
};

// Insertion sort, given up (false) once more than `budget` moves were made; the items
// stay a permutation of the input either way.
template <class Less>
bool SortNearlyOrdered(VectorReport* items, std::size_t count, Less before, std::size_t budget) {
    std::size_t moves = 0;
    for (std::size_t i = 1; i < count; ++i) {
        if (!before(items[i], items[i - 1])) continue;
        const VectorReport item = items[i];
        std::size_t j = i;
        do {
            items[j] = items[j - 1];
            --j;
            ++moves;
        } while (j > 0 && before(item, items[j - 1]));
        items[j] = item;
        if (moves > budget) return false;
    }
    return true;
}

}  // namespace

void DvContentSearch::VectorScan(const unsigned char* text, std::size_t length, ReportSink sink,
                                 void* sinkContext) const {
    struct Context {
        ReportBuffer* reports;
        std::uint64_t from;  // where this window's scan starts in the page
        std::uint64_t done;  // every occurrence ending here or before was handed on already
        bool full;
        bool outOfMemory;
    };
    // Nothing may be thrown through the matcher's frames.
    auto onMatch = [](unsigned id, unsigned long long, unsigned long long to, unsigned, void* c) -> int {
        auto* ctx = static_cast<Context*>(c);
        const std::uint64_t end = ctx->from + to;
        if (end <= ctx->done) return 0;
        switch (ctx->reports->Add({end, id})) {
            case ReportBuffer::Push::kAdded:
                return 0;
            case ReportBuffer::Push::kFull:
                ctx->full = true;
                return 1;
            case ReportBuffer::Push::kOutOfMemory:
                ctx->outOfMemory = true;
                return 1;
        }
        return 1;
    };
    // The matcher reports by end offset; occurrences that end together come in no fixed
    // order and are put in the automaton's.
    const auto before = [this](const VectorReport& a, const VectorReport& b) {
        if (a.end != b.end) return a.end < b.end;
        if (byteLengths_[a.pattern] != byteLengths_[b.pattern])
            return byteLengths_[a.pattern] > byteLengths_[b.pattern];
        return (patterns_[a.pattern].flags & kPatternMarker) < (patterns_[b.pattern].flags & kPatternMarker);
    };

    struct ScratchGuard {
        const DvContentSearch* owner;
        hs_scratch* scratch;
        ~ScratchGuard() { owner->ReleaseScratch(scratch); }
    } guard{this, AcquireScratch()};

    // One end position holds at most one occurrence of each pattern: with at least that
    // many reports held, a window of one byte always fits.
    ReportBuffer reports(std::max(limits_.heldReports, patterns_.size()));
    const std::size_t widest = std::max<std::size_t>(1, limits_.windowBytes);
    const std::size_t overlap = maxLength_ > 0 ? maxLength_ - 1 : 0;
    std::size_t window = widest;
    std::size_t done = 0;
    while (done < length) {
        const std::size_t end = done + std::min(window, length - done);
        const std::size_t from = done > overlap ? done - overlap : 0;
        reports.Clear();
        Context context{&reports, from, done, false, false};
        // A 32-bit process never holds a page of 4 GB; the matcher takes 32-bit lengths.
        const hs_error_t rc = hs_scan(vector_, reinterpret_cast<const char*>(text + from),
                                      static_cast<unsigned>(end - from), 0, guard.scratch, onMatch, &context);
        if (context.outOfMemory) throw std::bad_alloc();
        if (context.full) {
            window = std::max<std::size_t>(1, (end - done) / 2);
            narrowed_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (rc != HS_SUCCESS) throw std::bad_alloc();
        // The matcher's reports come nearly in order (a few places out, within its stride):
        // moving each into place costs little; should they be far out, the general sort
        // takes over. No two reports are equal in this order (a pattern ends at one place
        // once, and patterns of the same kind differ in their bytes), so neither needs to be
        // stable and neither needs a buffer of its own.
        if (!SortNearlyOrdered(reports.begin(), reports.size(), before, 8 * reports.size()))
            std::sort(reports.begin(), reports.end(), before);
        for (const VectorReport& r : reports) {
            if (!sink(sinkContext, static_cast<std::size_t>(r.end - byteLengths_[r.pattern]), r.pattern)) return;
        }
        done = end;
        // A narrowed window widens again once its reports take a quarter of the room.
        if (window < widest && reports.size() * 4 <= std::max(limits_.heldReports, patterns_.size()))
            window = std::min(widest, window * 2);
    }
}

int DvContentSearch::Build(Engine engine) {
    built_ = false;
    ready_ = false;
    if (!present_) return 1;
    if (engine == Engine::kVector) {
        // The vector matcher scans alone: the trie and the automaton go before its compiler
        // runs, which needs far more memory than they do, so they never add to its peak.
        // Should it fail, the automaton's build makes the trie again from the pattern bytes.
        std::vector<TrieNode>().swap(trie_);
        std::vector<Node>().swap(nodes_);
        std::vector<unsigned char>().swap(edgeBytes_);
        std::vector<std::uint32_t>().swap(edgeTargets_);
        std::vector<std::uint32_t>().swap(rows_);
        patternText_.shrink_to_fit();
        patternOffsets_.shrink_to_fit();
        patterns_.shrink_to_fit();
        byteLengths_.shrink_to_fit();
        if (BuildVector()) {
            built_ = true;
            return 0;
        }
    }
    try {
        EnsureTrie();
        const std::size_t count = trie_.size();
        nodes_.assign(count, Node{});
        edgeBytes_.clear();
        edgeTargets_.clear();
        rows_.clear();

        // Byte classes: each byte that some pattern uses, and one class for the rest.
        byteClass_.fill(0);
        classCount_ = 1;
        for (std::size_t i = 1; i < count; ++i) {
            if (byteClass_[trie_[i].byte] == 0)
                byteClass_[trie_[i].byte] = static_cast<std::uint8_t>(classCount_++);
        }

        // Children as edge lists sorted by byte.
        std::vector<std::pair<unsigned char, std::uint32_t>> kids;
        for (std::uint32_t i = 0; i < count; ++i) {
            kids.clear();
            for (std::uint32_t c = trie_[i].firstChild; c != kNone; c = trie_[c].nextSibling) {
                kids.emplace_back(trie_[c].byte, c);
            }
            std::sort(kids.begin(), kids.end());
            Node& n = nodes_[i];
            n.pattern = trie_[i].pattern;
            n.marker = trie_[i].marker;
            n.level = trie_[i].level;
            n.edgeBegin = static_cast<std::uint32_t>(edgeBytes_.size());
            n.edgeCount = static_cast<std::uint16_t>(kids.size());
            for (const auto& [b, c] : kids) {
                edgeBytes_.push_back(b);
                edgeTargets_.push_back(c);
            }
        }

        // Failure and output links, breadth first; shallow states get their resolved row
        // (their failure targets are shallower, so those rows exist already).
        std::vector<std::uint32_t> queue;
        queue.reserve(count);
        queue.push_back(0);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t u = queue[head];
            Node& un = nodes_[u];
            un.out = (un.pattern >= 0 || un.marker >= 0) ? u : un.dict;
            const bool failHasRow = u == 0 || nodes_[un.fail].row != kNone;
            if (un.level <= kResolvedDepth && failHasRow && rows_.size() + classCount_ <= kMaxResolvedCells) {
                const std::size_t at = rows_.size();
                rows_.resize(at + classCount_, 0);
                std::uint32_t* cells = rows_.data() + at;
                if (u != 0) {
                    const std::uint32_t* from =
                        rows_.data() + static_cast<std::size_t>(nodes_[un.fail].row) * classCount_;
                    std::copy(from, from + classCount_, cells);
                }
                for (std::uint32_t k = 0; k < un.edgeCount; ++k) {
                    cells[byteClass_[edgeBytes_[un.edgeBegin + k]]] = edgeTargets_[un.edgeBegin + k];
                }
                un.row = static_cast<std::uint32_t>(at / classCount_);
            }
            const Node& cur = nodes_[u];
            for (std::uint32_t k = 0; k < cur.edgeCount; ++k) {
                const std::uint32_t v = edgeTargets_[cur.edgeBegin + k];
                const unsigned char b = edgeBytes_[cur.edgeBegin + k];
                queue.push_back(v);
                std::uint32_t target = 0;
                for (std::uint32_t f = cur.fail; f != kNone; f = nodes_[f].fail) {
                    const std::uint32_t c = Child(f, b);
                    if (c != kNone) {
                        target = c;
                        break;
                    }
                }
                Node& vn = nodes_[v];
                vn.fail = target;
                const Node& tn = nodes_[target];
                vn.dict = (tn.pattern >= 0 || tn.marker >= 0) ? target : tn.dict;
            }
        }
        built_ = true;
        return 0;
    } catch (const std::bad_alloc&) {
        nodes_.clear();
        edgeBytes_.clear();
        edgeTargets_.clear();
        rows_.clear();
        return 1;
    }
}

SearchResult DvContentSearch::Search(const char* text, std::size_t length, const std::string& expectedCharset,
                                     int mode, const SameTextRetry& goOn) const {
    if (!ready_) throw BhException("DvContentSearch not initialized", 0);
    int active = mode;
    SearchResult result;
    if (patterns_.size() <= static_cast<std::size_t>(markerCount_)) return result;

    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::array<std::int64_t, kMarkerCount> latest;
    latest.fill(-1);

    // Overlap rule bookkeeping: the true last byte of every counted match (matches are
    // appended in the order of their last byte) and how many counted matches each
    // pattern has, so that one new occurrence only walks the recent, overlapping tail.
    std::vector<std::size_t> ends;
    std::unordered_map<std::uint32_t, std::uint32_t> liveCount;
    std::vector<std::uint32_t> matchPattern;

    // The title bytes after the latest "<title" (its first '>' and what follows, bytes
    // below 0x20 left out), read up to `scanned`.
    struct {
        std::int64_t from = -1;
        std::size_t scanned = 0;
        bool opened = false;
        std::string bytes;
    } run;

    auto between = [&](std::int64_t pos, int open, int close) {
        return latest[static_cast<std::size_t>(open)] != -1 &&
               (latest[static_cast<std::size_t>(close)] == -1 ||
                (pos > latest[static_cast<std::size_t>(open)] &&
                 pos < latest[static_cast<std::size_t>(close)]));
    };

    Scan(bytes, length, [&](std::size_t start, std::uint32_t patternIndex) -> bool {
        const PatternRecord& p = patterns_[patternIndex];
        const auto i = static_cast<std::int64_t>(start);
        if (p.flags & kPatternMarker) {
            latest[static_cast<std::size_t>(p.id)] = i;
            switch (p.id) {
                case kMarkerCharset: {
                    if (!result.charset.empty() || latest[kMarkerHeadClose] != -1) break;
                    std::size_t k = start + kMarkers[kMarkerCharset].size();
                    while (k < length && (bytes[k] == '=' || bytes[k] == '"')) ++k;
                    const std::size_t b = k;
                    while (k < length && bytes[k] != '"' && bytes[k] != '>' && bytes[k] != ' ') ++k;
                    result.charset.assign(text + b, k - b);
                    if ((active & kSearchStopOnCharset) && !result.charset.empty() &&
                        result.charset != expectedCharset) {
                        result.charsetDiffers = true;
                        if (!goOn || !goOn(result.charset)) return false;
                        // The search that would follow runs over these same bytes without
                        // this stop: it is this one from here on.
                        active &= ~kSearchStopOnCharset;
                    }
                    break;
                }
                case kMarkerTitleClose: {
                    const std::int64_t titleAt = latest[kMarkerTitleOpen];
                    if (!between(i, kMarkerHeadOpen, kMarkerHeadClose) || titleAt == -1 || titleAt >= i) break;
                    // Every "</title" takes the bytes from the latest "<title" on: what was
                    // read of them is kept, so each byte is read once for its "<title".
                    if (run.from != titleAt) {
                        run.from = titleAt;
                        run.scanned = static_cast<std::size_t>(titleAt);
                        run.opened = false;
                        run.bytes.clear();
                    }
                    if (result.title.size() >= kTitleBytesKept) break;
                    if (!run.opened) {
                        while (run.scanned < start && bytes[run.scanned] != '>') ++run.scanned;
                        if (run.scanned == start) break;
                        run.opened = true;
                        ++run.scanned;
                    }
                    for (; run.scanned < start && run.bytes.size() < kTitleBytesKept; ++run.scanned) {
                        if (bytes[run.scanned] >= 0x20) run.bytes.push_back(static_cast<char>(bytes[run.scanned]));
                    }
                    result.title.append(run.bytes, 0,
                                        std::min(run.bytes.size(), kTitleBytesKept - result.title.size()));
                    break;
                }
                case kMarkerScriptOpen:
                    latest[kMarkerScriptClose] = -1;
                    break;
                default:
                    break;
            }
            return true;
        }

        if (between(i, kMarkerScriptOpen, kMarkerScriptClose)) return true;

        bool inHead = between(i, kMarkerHeadOpen, kMarkerHeadClose);
        bool counts;
        if (mode & kSearchAllInHead) {
            counts = true;
            inHead = true;
        } else {
            counts = inHead ? p.wh != 0 : p.wb != 0;
        }
        if ((p.flags & kPatternWordStart) && start > 0 && !IsWordDelimiter(bytes[start - 1])) counts = false;
        if (!counts) return true;

        const std::size_t end = start + p.length;
        if (p.flags & kPatternWordEnd) {
            if (end < length && !IsWordDelimiter(bytes[end])) return true;
        } else if (end + 10 < length) {
            bool encoded = true;
            for (std::size_t k = end; k < end + 10; ++k) {
                if (!IsEncodedDataByte(bytes[k])) {
                    encoded = false;
                    break;
                }
            }
            if (encoded) return true;
        }

        auto& matches = result.matches;
        if (mode & kSearchOverlapRule) {
            // A phrase is identified by its number together with its database: the client
            // and system numberings are separate.
            std::size_t k = matches.size();
            bool windowEnded = false;
            while (k > 0) {
                const std::size_t at = k - 1;
                if (ends[at] + 1 < start) {
                    windowEnded = true;
                    break;
                }
                const PhraseMatch& m = matches[at];
                if (m.start >= i && m.start <= i + p.length) {
                    --liveCount[matchPattern[at]];
                    matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(at));
                    ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(at));
                    matchPattern.erase(matchPattern.begin() + static_cast<std::ptrdiff_t>(at));
                    --k;
                    continue;
                }
                if (matchPattern[at] == patternIndex) return true;
                if (m.start < i && m.start + m.length >= i) return true;
                --k;
            }
            if (windowEnded) {
                auto it = liveCount.find(patternIndex);
                if (it != liveCount.end() && it->second > 0) return true;
            }
        }

        PhraseMatch match;
        match.id = p.id;
        match.length = p.length;
        match.wh = p.wh;
        match.wb = p.wb;
        match.category = p.category;
        match.flags = p.flags;
        match.start = static_cast<std::int32_t>(start);
        match.inHead = inHead;
        matches.push_back(match);
        if (mode & kSearchOverlapRule) {
            ends.push_back(start + byteLengths_[patternIndex] - 1);
            matchPattern.push_back(patternIndex);
            ++liveCount[patternIndex];
        }
        return true;
    });
    return result;
}

}  // namespace brenhall
