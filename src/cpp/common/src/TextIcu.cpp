#include <brenhall/TextIcu.h>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <cstring>
#include <memory>

namespace brenhall {

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// Shorter ASCII stretches between non-ASCII characters go to ICU with them: one ICU call
// costs more than folding a few dozen bytes there.
constexpr std::size_t kMinAsciiRun = 64;

std::uint64_t Load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The number of bytes below 0x80 at the start of p, counted up to at most limit (and a
// few bytes beyond).
std::size_t AsciiRun(const unsigned char* p, std::size_t n, std::size_t limit) {
    std::size_t i = 0;
    while (i + 8 <= n && i < limit && (Load8(p + i) & kHighBits) == 0) i += 8;
    if (i >= limit) return i;
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// 'A'-'Z' to 'a'-'z' in eight ASCII bytes at once. Every byte is below 0x80, so the
// additions never carry into the next byte: the high bit of (b + 0x3F) says b >= 'A', the
// high bit of (b + 0x25) says b > 'Z'.
std::uint64_t FoldAscii8(std::uint64_t w) {
    const std::uint64_t atLeastA = w + kOnes * (0x80 - 'A');
    const std::uint64_t aboveZ = w + kOnes * (0x80 - 'Z' - 1);
    const std::uint64_t upper = (atLeastA ^ aboveZ) & kHighBits;
    return w | (upper >> 2);
}

// Folds and appends the ASCII bytes at the start of p, in one pass; returns how many there
// were. Default case folding changes only 'A'-'Z' there.
std::size_t AppendFoldedAscii(const unsigned char* p, std::size_t n, std::string& out) {
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        std::uint64_t w[kBlock / 8];
        std::uint64_t any = 0;
        for (std::size_t k = 0; k < kBlock / 8; ++k) {
            w[k] = Load8(p + i + 8 * k);
            any |= w[k];
        }
        if (any & kHighBits) break;
        for (std::uint64_t& x : w) x = FoldAscii8(x);
        out.append(reinterpret_cast<const char*>(w), kBlock);
    }
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = Load8(p + i);
        if (w & kHighBits) break;
        const std::uint64_t folded = FoldAscii8(w);
        out.append(reinterpret_cast<const char*>(&folded), 8);
    }
    for (; i < n && p[i] < 0x80; ++i) {
        out.push_back(static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + ('a' - 'A') : p[i]));
    }
    return i;
}

// Default case folding maps each code point on its own, whatever stands beside it: the
// folding of every code point of two UTF-8 bytes (U+0080 to U+07FF, the Latin, Greek,
// Cyrillic, Hebrew and Arabic letters among them) is taken from ICU once.
struct FoldedCodePoint {
    std::uint8_t length;  // 0: ICU must fold it (never so far: at most three code points)
    char bytes[12];
};
constexpr UChar32 kFirstTwoByte = 0x80;
constexpr UChar32 kEndTwoByte = 0x800;

const std::array<FoldedCodePoint, kEndTwoByte - kFirstTwoByte>& TwoByteFolds() {
    static const auto table = [] {
        std::array<FoldedCodePoint, kEndTwoByte - kFirstTwoByte> t{};
        for (UChar32 c = kFirstTwoByte; c < kEndTwoByte; ++c) {
            icu::UnicodeString one(c);
            one.foldCase();
            std::string folded;
            one.toUTF8String(folded);
            FoldedCodePoint& f = t[static_cast<std::size_t>(c - kFirstTwoByte)];
            if (folded.size() <= sizeof f.bytes) {
                f.length = static_cast<std::uint8_t>(folded.size());
                std::memcpy(f.bytes, folded.data(), folded.size());
            }
        }
        return t;
    }();
    return table;
}

using TwoByteTable = std::array<FoldedCodePoint, kEndTwoByte - kFirstTwoByte>;

// The fold of the well-formed two-byte UTF-8 sequence at p, or null (no such sequence,
// or not in the table). A null table: the charset is not UTF-8.
const FoldedCodePoint* TwoByteFold(const unsigned char* p, std::size_t n, const TwoByteTable* folds) {
    if (!folds || n < 2 || p[0] < 0xC2 || p[0] > 0xDF || (p[1] & 0xC0) != 0x80) return nullptr;
    const FoldedCodePoint& f = (*folds)[static_cast<std::size_t>(((p[0] & 0x1F) << 6 | (p[1] & 0x3F)) - kFirstTwoByte)];
    return f.length ? &f : nullptr;
}

// The bytes at the start of p that fold here rather than in ICU: ASCII, and in UTF-8 also
// two-byte sequences; counted up to limit (and a few bytes beyond).
std::size_t SimpleRun(const unsigned char* p, std::size_t n, std::size_t limit, const TwoByteTable* folds) {
    std::size_t i = AsciiRun(p, n, limit);
    while (i < limit && TwoByteFold(p + i, n - i, folds)) {
        i += 2;
        if (i < limit) i += AsciiRun(p + i, n - i, limit - i);
    }
    return i;
}

// Folds and appends every byte at the start of p that SimpleRun would count; returns how
// many there were.
std::size_t AppendFoldedSimple(const unsigned char* p, std::size_t n, const TwoByteTable* folds,
                               std::string& out) {
    std::size_t i = AppendFoldedAscii(p, n, out);
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (i + 8 <= n && (Load8(p + i) & kHighBits) == 0) {
                i += AppendFoldedAscii(p + i, n - i, out);
            } else {
                out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
                ++i;
            }
            continue;
        }
        const FoldedCodePoint* f = TwoByteFold(p + i, n - i, folds);
        if (!f) break;
        out.append(f->bytes, f->length);
        i += 2;
    }
    return i;
}

// Decodes, folds and appends the bytes through ICU; false when ICU fails.
bool AppendFoldedIcu(UConverter* converter, const char* bytes, std::int32_t length, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text(bytes, length, converter, status);
    if (U_FAILURE(status)) return false;
    text.foldCase();
    text.toUTF8String(out);
    return true;
}

// Whether every byte below 0x80 is that very character on its own in the charset, never
// part of a longer sequence and never changing a state: only then may ASCII stretches be
// folded without ICU and the rest be decoded piece by piece.
bool AsciiTransparent(UConverter* converter) {
    switch (ucnv_getType(converter)) {
        case UCNV_UTF8:
        case UCNV_LATIN_1:
        case UCNV_US_ASCII:
            return true;
        case UCNV_SBCS: {
            // Single-byte tables include EBCDIC and code pages that move control characters.
            char ascii[128];
            for (int i = 0; i < 128; ++i) ascii[i] = static_cast<char>(i);
            UChar decoded[128];
            UErrorCode status = U_ZERO_ERROR;
            const std::int32_t n = ucnv_toUChars(converter, decoded, 128, ascii, 128, &status);
            ucnv_resetToUnicode(converter);
            if (U_FAILURE(status) || n != 128) return false;
            for (int i = 0; i < 128; ++i) {
                if (decoded[i] != static_cast<UChar>(i)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

std::wstring UnicodeStringToWString(const icu::UnicodeString& text) {
    if (text.isEmpty()) return std::wstring();
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strToWCS(nullptr, 0, &needed, text.getBuffer(), text.length(), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::wstring();
    std::wstring result(static_cast<std::size_t>(needed), L'\0');
    status = U_ZERO_ERROR;
    u_strToWCS(result.data(), needed, &needed, text.getBuffer(), text.length(), &status);
    if (U_FAILURE(status)) return std::wstring();
    result.resize(static_cast<std::size_t>(needed));
    return result;
}

bool ConvertToFoldedUtf8(const char* bytes, std::int32_t length, const std::string& charset,
                         std::string& out) {
    out.clear();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !converter) return false;
    if (length <= 0) return true;
    if (!AsciiTransparent(converter.get())) {
        if (AppendFoldedIcu(converter.get(), bytes, length, out)) return true;
        out.clear();
        return false;
    }
    // Long stretches of ASCII (and in UTF-8 of two-byte characters) are folded here;
    // everything else goes to ICU in pieces that begin and end beside such a character,
    // which ends any sequence before it in these charsets, so the pieces decode and fold
    // exactly as the whole text would.
    const TwoByteTable* folds = ucnv_getType(converter.get()) == UCNV_UTF8 ? &TwoByteFolds() : nullptr;
    out.reserve(static_cast<std::size_t>(length));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const auto n = static_cast<std::size_t>(length);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = SimpleRun(p + i, n - i, kMinAsciiRun, folds);
        if (run >= kMinAsciiRun || i + run == n) {
            i += AppendFoldedSimple(p + i, n - i, folds, out);
            continue;
        }
        std::size_t j = i + run;
        for (;;) {
            while (j < n && p[j] >= 0x80 && !TwoByteFold(p + j, n - j, folds)) ++j;
            const std::size_t next = SimpleRun(p + j, n - j, kMinAsciiRun, folds);
            if (next >= kMinAsciiRun || j + next == n) break;
            j += next;
        }
        if (!AppendFoldedIcu(converter.get(), bytes + i, static_cast<std::int32_t>(j - i), out)) {
            out.clear();
            return false;
        }
        i = j;
    }
    return true;
}

}  // namespace brenhall
