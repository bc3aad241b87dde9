// Content decoders of the network-filter stand-in: streaming zlib and brotli
// decoders whose output never grows past a cap, for the proxy face's bodies and
// for pf_unzipStream.
#include <dwplatform/netfilter_parsers.h>

#include "proxy_body.h"
#include "proxy_internal.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace dwplatform::netfilter {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// Output that never holds more than `cap` bytes of memory.
class CappedOutput {
public:
    CappedOutput(std::string& out, std::size_t cap, std::size_t guess) : out_(out), cap_(cap) {
        out_.clear();
        detail::ReserveWithin(out_, std::min(guess, cap_), cap_);
    }
    // False when the bytes would pass the cap.
    bool Append(const char* data, std::size_t n) {
        if (n > cap_ - out_.size()) return false;
        detail::ReserveWithin(out_, out_.size() + n, cap_);
        out_.append(data, n);
        return true;
    }

private:
    std::string& out_;
    std::size_t cap_;
};

DecodeStatus Inflate(int windowBits, std::string_view in, std::string& out, std::size_t cap,
                     bool gzipMembers) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return DecodeStatus::Invalid;
    CappedOutput sink(out, cap, in.size() * 4);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
    char piece[kPiece];
    DecodeStatus status = DecodeStatus::Invalid;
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
        // Cut short (Z_BUF_ERROR) or corrupt; after a whole gzip member the rest
        // is dropped, as clients drop bytes that start no member.
        if (rc != Z_OK) break;
    }
    inflateEnd(&z);
    if (status != DecodeStatus::Ok) out.clear();
    return status;
}

DecodeStatus Unbrotli(std::string_view in, std::string& out, std::size_t cap, bool wholeInput) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return DecodeStatus::Invalid;
    CappedOutput sink(out, cap, in.size() * 4);
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t availIn = in.size();
    std::uint8_t piece[kPiece];
    DecodeStatus status = DecodeStatus::Invalid;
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
            status = availIn == 0 || !wholeInput ? DecodeStatus::Ok : DecodeStatus::Invalid;
            break;
        }
        if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;  // cut short or corrupt
    }
    BrotliDecoderDestroyInstance(state);
    if (status != DecodeStatus::Ok) out.clear();
    return status;
}

std::string Lower(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

DecodeStatus DecodeBody(std::string_view encoding, std::string_view in, std::string& out, std::size_t maxBytes) {
    out.clear();
    const std::string coding = Lower(encoding);
    // The decoded body replaces the coded one, so bytes after the end of a
    // stream never reach the client unscanned.
    if (coding == "gzip" || coding == "x-gzip") return Inflate(16 + 15, in, out, maxBytes, true);
    if (coding == "br") return Unbrotli(in, out, maxBytes, false);
    if (coding == "deflate") {
        const DecodeStatus zlib = Inflate(15, in, out, maxBytes, false);
        // Some servers send raw deflate under this name.
        return zlib == DecodeStatus::Invalid ? Inflate(-15, in, out, maxBytes, false) : zlib;
    }
    return DecodeStatus::Unsupported;
}

bool DecodeContent(std::string_view encoding, std::string_view in, std::string& out, std::size_t maxBytes) {
    return DecodeBody(encoding, in, out, maxBytes) == DecodeStatus::Ok;
}

namespace detail {

bool UnzipAny(std::string_view in, std::string& out, std::size_t maxBytes) {
    // 32 + 15: a gzip or zlib header, recognised by its first bytes. Brotli has no
    // header to recognise it by: it is tried when inflating fails, and only a
    // stream that decodes to its end counts.
    const DecodeStatus inflated = Inflate(32 + 15, in, out, maxBytes, false);
    if (inflated == DecodeStatus::Ok) return true;
    if (inflated == DecodeStatus::TooLarge) return false;
    return Unbrotli(in, out, maxBytes, true) == DecodeStatus::Ok;
}

}  // namespace detail
}  // namespace dwplatform::netfilter
