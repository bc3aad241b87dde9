// Message bodies of the proxy face.
#include "proxy_body.h"

#include <algorithm>
#include <cstdio>

namespace dwplatform::netfilter::detail {

namespace {
constexpr std::size_t kMinRung = 64 * 1024;

std::string HexSize(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx\r\n", n);
    return text;
}

}  // namespace

void ReserveWithin(std::string& s, std::size_t need, std::size_t cap) {
    if (need <= s.capacity()) return;
    std::size_t rung = cap;
    while (rung / 2 >= need && rung / 2 >= kMinRung) rung /= 2;
    s.reserve(std::max(rung, need));
}

BodyReader::Step BodyReader::Gather(std::string& in, bool eof, std::size_t cap) {
    switch (framing_.kind) {
        case Framing::None:
            return Step::Done;
        case Framing::Length: {
            // The whole body, and nothing after it, read together with its head:
            // the buffer it was read into becomes the body (its owner counts it
            // as the body from then on).
            if (body.empty() && !reserved_ && remaining_ > 0 && remaining_ <= cap && in.size() == remaining_) {
                body.swap(in);
                in.clear();
                remaining_ = 0;
                reserved_ = true;
                return Step::Done;
            }
            // A body over the cap is gathered up to it, to be judged on that.
            if (!reserved_) {
                body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(framing_.length, cap)));  // sized once
                reserved_ = true;
            }
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>({remaining_, in.size(), cap - std::min(cap, body.size())}));
            body.append(in, 0, take);
            in.erase(0, take);
            remaining_ -= take;
            if (remaining_ == 0) return Step::Done;
            if (body.size() >= cap) return Step::OverCap;
            return eof ? Step::Error : Step::More;
        }
        case Framing::Chunked:
            while (true) {
                if (in.empty()) return eof ? Step::Error : Step::More;
                const std::size_t headroom = cap - body.size();
                if (headroom == 0) return Step::OverCap;
                const std::size_t feed = std::min(in.size(), headroom);
                ReserveWithin(body, body.size() + feed, cap);
                std::size_t consumed = 0;
                const auto status = decoder_.Feed(std::string_view(in).substr(0, feed), consumed, &body);
                in.erase(0, consumed);
                if (status == ChunkDecoder::Status::Done) return Step::Done;
                if (status == ChunkDecoder::Status::Invalid) return Step::Error;
            }
        case Framing::UntilClose: {
            const std::size_t take = std::min(in.size(), cap - body.size());
            ReserveWithin(body, body.size() + take, cap);
            body.append(in, 0, take);
            in.erase(0, take);
            if (!in.empty()) return Step::OverCap;
            return eof ? Step::Done : Step::More;
        }
        case Framing::Conflict:
            break;
    }
    return Step::Error;
}

std::string* BodyReader::DirectSink(std::size_t cap, std::size_t readSize, std::size_t& max) {
    if (framing_.kind == Framing::Length && remaining_ > 0 && body.size() < cap) {
        if (!reserved_) {
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(framing_.length, cap)));
            reserved_ = true;
        }
        max = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, cap - body.size()));
        return &body;
    }
    if (framing_.kind == Framing::UntilClose && body.size() < cap) {
        max = std::min(cap - body.size(), readSize);
        ReserveWithin(body, body.size() + max, cap);
        return &body;
    }
    return nullptr;
}

BodyReader::Step BodyReader::Gathered(bool eof, std::size_t cap) {
    if (framing_.kind == Framing::Length) {
        remaining_ = framing_.length - std::min<std::uint64_t>(framing_.length, body.size());
        if (remaining_ == 0) return Step::Done;
        if (body.size() >= cap) return Step::OverCap;
        return eof ? Step::Error : Step::More;
    }
    if (eof) return Step::Done;
    return body.size() >= cap ? Step::OverCap : Step::More;
}

std::vector<std::string> BodyReader::TakeGatheredForPassing() {
    std::vector<std::string> pieces;
    if (framing_.kind == Framing::Chunked) {
        rechunk_ = true;
        if (!body.empty()) {
            pieces.push_back(HexSize(body.size()));
            pieces.push_back(std::move(body));
            pieces.push_back("\r\n");
        }
    } else if (!body.empty()) {
        pieces.push_back(std::move(body));
    }
    body = std::string();
    return pieces;
}

BodyReader::Step BodyReader::Pass(std::string& in, bool eof, std::size_t& take, std::string& generated) {
    take = 0;
    generated.clear();
    switch (framing_.kind) {
        case Framing::None:
            return Step::Done;
        case Framing::Length:
            take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
            remaining_ -= take;
            if (remaining_ == 0) return Step::Done;
            return eof && take == in.size() ? Step::Error : Step::More;
        case Framing::Chunked: {
            if (in.empty()) return decoder_.done() ? Step::Done : eof ? Step::Error : Step::More;
            std::size_t consumed = 0;
            ChunkDecoder::Status status;
            if (rechunk_) {
                std::string data;
                status = decoder_.Feed(in, consumed, &data);
                in.erase(0, consumed);
                if (!data.empty()) generated = HexSize(data.size()) + data + "\r\n";
                if (status == ChunkDecoder::Status::Done) generated += "0\r\n\r\n";
            } else {
                status = decoder_.Feed(in, consumed, nullptr);
                take = consumed;
            }
            if (status == ChunkDecoder::Status::Done) return Step::Done;
            if (status == ChunkDecoder::Status::Invalid) return Step::Error;
            return eof ? Step::Error : Step::More;
        }
        case Framing::UntilClose:
            take = in.size();
            return eof ? Step::Done : Step::More;
        case Framing::Conflict:
            break;
    }
    return Step::Error;
}

}  // namespace dwplatform::netfilter::detail
