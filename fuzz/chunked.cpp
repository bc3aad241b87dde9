// The proxy face's chunk decoder over hostile bodies: fed whole and fed in pieces of
// every size the input picks, it must decode the same and use the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dwplatform/netfilter_parsers.h>

#include "FuzzSupport.h"

namespace nf = dwplatform::netfilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input input(data, size);
    const std::size_t piece = 1 + input.Byte() % 64;
    const std::string_view body = input.Rest();

    nf::ChunkDecoder whole;
    std::string wholeOut;
    std::size_t wholeUsed = 0;
    const nf::ChunkDecoder::Status wholeStatus = whole.Feed(body, wholeUsed, &wholeOut);
    if (wholeUsed > body.size()) std::abort();
    if (wholeStatus == nf::ChunkDecoder::Status::NeedMore && wholeUsed != body.size()) std::abort();
    if (wholeOut.size() > wholeUsed) std::abort();  // decoding never makes more than it reads

    nf::ChunkDecoder split;
    std::string splitOut;
    std::size_t splitUsed = 0;
    nf::ChunkDecoder::Status splitStatus = nf::ChunkDecoder::Status::NeedMore;
    while (splitUsed < body.size() && splitStatus == nf::ChunkDecoder::Status::NeedMore) {
        const std::string_view part = body.substr(splitUsed, std::min(piece, body.size() - splitUsed));
        std::size_t used = 0;
        splitStatus = split.Feed(part, used, &splitOut);
        if (used > part.size()) std::abort();
        if (splitStatus == nf::ChunkDecoder::Status::NeedMore && used != part.size()) std::abort();
        splitUsed += used;
    }
    if (splitStatus != wholeStatus || splitOut != wholeOut) std::abort();
    // The end of a message is found at the same byte however it arrived.
    if (wholeStatus == nf::ChunkDecoder::Status::Done && splitUsed != wholeUsed) std::abort();
    if (split.done() != (wholeStatus == nf::ChunkDecoder::Status::Done)) std::abort();

    // After the end the decoder takes nothing more.
    if (wholeStatus == nf::ChunkDecoder::Status::Done) {
        std::size_t used = 1;
        if (whole.Feed("5\r\nhello\r\n", used, nullptr) != nf::ChunkDecoder::Status::Done || used != 0)
            std::abort();
    }
    return 0;
}
