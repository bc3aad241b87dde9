// Content decoders of the network-filter stand-in: streaming zlib, brotli and
// zstd decoders whose output never grows past a cap, for the proxy face's
// bodies and for pf_unzipStream. They decode as browsers do: what a damaged or
// cut stream gives up to the damage is what the page shows, so that is what the
// filters are handed.
#include <dwplatform/netfilter_parsers.h>

#include "proxy_body.h"
#include "proxy_internal.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace dwplatform::netfilter {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
// Browsers decode zstd with at most an 8 MiB window; a frame asking for more
// would also make the decoder's memory the sender's choice.
constexpr int kZstdWindowLogMax = 23;

// Output that never holds more than `cap` bytes of memory.
class CappedOutput {
public:
    CappedOutput(std::string& out, std::size_t cap, std::size_t guess) : out_(out), cap_(cap) {
        out_.clear();
        detail::ReserveWithin(out_, std::min(guess, cap_), cap_);
    }
    // Keeps what fits; false when the bytes would pass the cap.
    bool Append(const char* data, std::size_t n) {
        const std::size_t fits = std::min(n, cap_ - out_.size());
        detail::ReserveWithin(out_, out_.size() + fits, cap_);
        out_.append(data, fits);
        return fits == n;
    }

private:
    std::string& out_;
    std::size_t cap_;
};

DecodeStatus Inflate(int windowBits, std::string_view in, std::string& out, std::size_t cap,
                     bool gzipMembers) {
    z_stream z{};
    out.clear();
    if (inflateInit2(&z, windowBits) != Z_OK) return DecodeStatus::Damaged;
    CappedOutput sink(out, cap, in.size() * 4);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
    char piece[kPiece];
    DecodeStatus status = DecodeStatus::Damaged;
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(piece);
        z.avail_out = sizeof piece;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (!sink.Append(piece, sizeof piece - z.avail_out)) {
            status = DecodeStatus::TooLarge;
            break;
        }
        if (rc == Z_STREAM_END) {
            // gzip members may follow one another, and clients decode them all;
            // after a zlib or raw stream the rest is dropped with the coding.
            status = DecodeStatus::Ok;
            if (gzipMembers && z.avail_in > 0 && inflateReset(&z) == Z_OK) continue;
            break;
        }
        // Cut short (Z_BUF_ERROR), damaged, or a wrong check in the trailer (all
        // the data is out by then): what came out stays. After a whole gzip
        // member, bytes that start no member are dropped, as clients drop them.
        if (rc != Z_OK) break;
    }
    inflateEnd(&z);
    return status;
}

DecodeStatus Unbrotli(std::string_view in, std::string& out, std::size_t cap, bool wholeInput) {
    out.clear();
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return DecodeStatus::Damaged;
    CappedOutput sink(out, cap, in.size() * 4);
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t availIn = in.size();
    std::uint8_t piece[kPiece];
    DecodeStatus status = DecodeStatus::Damaged;
    while (true) {
        std::uint8_t* nextOut = piece;
        std::size_t availOut = sizeof piece;
        const BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state, &availIn, &nextIn, &availOut, &nextOut, nullptr);
        if (!sink.Append(reinterpret_cast<const char*>(piece), sizeof piece - availOut)) {
            status = DecodeStatus::TooLarge;
            break;
        }
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            status = availIn == 0 || !wholeInput ? DecodeStatus::Ok : DecodeStatus::Damaged;
            break;
        }
        if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;  // cut short or damaged
    }
    BrotliDecoderDestroyInstance(state);
    return status;
}

DecodeStatus Unzstd(std::string_view in, std::string& out, std::size_t cap) {
    out.clear();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) return DecodeStatus::Damaged;
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    CappedOutput sink(out, cap, in.size() * 4);
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char piece[kPiece];
    DecodeStatus status = DecodeStatus::Damaged;
    while (true) {
        ZSTD_outBuffer output{piece, sizeof piece, 0};
        const std::size_t rc = ZSTD_decompressStream(dctx, &output, &input);
        if (!sink.Append(piece, output.pos)) {
            status = DecodeStatus::TooLarge;
            break;
        }
        if (ZSTD_isError(rc)) break;  // damaged, or a window past the limit
        const bool inputUsed = input.pos == input.size;
        if (rc == 0 && inputUsed) {  // frames end together with the body
            status = DecodeStatus::Ok;
            break;
        }
        if (inputUsed && output.pos < output.size) break;  // cut short
    }
    ZSTD_freeDCtx(dctx);
    return status;
}

bool ZlibHeader(std::string_view in) {
    if (in.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
    return (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
}

bool StartsWith(std::string_view in, std::string_view magic) {
    return in.size() >= magic.size() && in.substr(0, magic.size()) == magic;
}

enum class Coding { Gzip, Deflate, Brotli, Zstd, Unknown };

Coding CodingOf(std::string_view token) {
    std::string name(token);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "gzip" || name == "x-gzip") return Coding::Gzip;
    if (name == "deflate") return Coding::Deflate;
    if (name == "br") return Coding::Brotli;
    if (name == "zstd") return Coding::Zstd;
    return Coding::Unknown;
}

// The codings a Content-Encoding value lists, in the order they were applied;
// empty items and "identity" change nothing.
std::vector<std::string_view> Codings(std::string_view value) {
    std::vector<std::string_view> list;
    while (true) {
        const std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        const bool identity = item.size() == 8 && std::equal(item.begin(), item.end(), "identity",
                                                             [](char a, char b) { return std::tolower(a) == b; });
        if (!item.empty() && !identity) list.push_back(item);
        if (comma == std::string_view::npos) return list;
        value.remove_prefix(comma + 1);
    }
}

DecodeStatus DecodeOne(Coding coding, std::string_view in, std::string& out, std::size_t cap) {
    switch (coding) {
        case Coding::Gzip:
            return Inflate(16 + 15, in, out, cap, true);
        case Coding::Deflate:
            // Some servers send raw deflate under this name.
            return Inflate(ZlibHeader(in) ? 15 : -15, in, out, cap, false);
        case Coding::Brotli:
            return Unbrotli(in, out, cap, false);
        case Coding::Zstd:
            return Unzstd(in, out, cap);
        case Coding::Unknown:
            break;
    }
    out.clear();
    return DecodeStatus::Unsupported;
}

}  // namespace

DecodeStatus DecodeBody(std::string_view encoding, std::string_view in, std::string& out, std::size_t maxBytes) {
    out.clear();
    const std::vector<std::string_view> list = Codings(encoding);
    if (list.size() > kMaxCodings) return DecodeStatus::Refused;
    std::vector<Coding> codings;
    for (std::string_view item : list) {
        codings.push_back(CodingOf(item));
        // Browsers show the body as it came when any coding is one they lack.
        if (codings.back() == Coding::Unknown) return DecodeStatus::Unsupported;
    }
    if (codings.empty()) return DecodeStatus::Unsupported;
    // The last coding applied is undone first; each step's output stays
    // within the cap, and a step past it hands the next one its first
    // maxBytes, which decode as a cut stream would. The decoded body replaces
    // the coded one, so bytes after the end of a stream never reach the client
    // unscanned.
    DecodeStatus status = DecodeStatus::Ok;
    std::string step;
    std::string_view from = in;
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        const DecodeStatus s = DecodeOne(*coding, from, out, maxBytes);
        if (s == DecodeStatus::TooLarge || status == DecodeStatus::Ok) status = s;
        if (std::next(coding) == codings.rend()) break;
        step.swap(out);
        from = step;
    }
    return status;
}

bool DecodeContent(std::string_view encoding, std::string_view in, std::string& out, std::size_t maxBytes) {
    const bool ok = DecodeBody(encoding, in, out, maxBytes) == DecodeStatus::Ok;
    if (!ok) out.clear();
    return ok;
}

namespace detail {

bool UnzipAny(std::string_view in, std::string& out, std::size_t maxBytes) {
    // gzip, zlib and zstd are recognised by their first bytes; a damaged or cut
    // stream of theirs gives what it holds up to the damage. Brotli has no header to recognise it
    // by: it is tried last, and only a stream that decodes to its end counts.
    DecodeStatus status;
    if (StartsWith(in, "\x1f\x8b"))
        status = Inflate(16 + 15, in, out, maxBytes, true);
    else if (ZlibHeader(in))
        status = Inflate(15, in, out, maxBytes, false);
    else if (StartsWith(in, "\x28\xb5\x2f\xfd"))
        status = Unzstd(in, out, maxBytes);
    else
        return Unbrotli(in, out, maxBytes, true) == DecodeStatus::Ok;
    // A stream that gives nothing (its header already broken) is not decoded.
    return status == DecodeStatus::Ok || (status == DecodeStatus::Damaged && !out.empty());
}

}  // namespace detail
}  // namespace dwplatform::netfilter
