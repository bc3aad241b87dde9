// Message bodies of the proxy face: passed on as they come, or gathered whole
// (de-chunked, sized once or grown by doubling, never past the scan cap) for
// the filters.
#pragma once

#include <dwplatform/netfilter_parsers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dwplatform::netfilter::detail {

// Grows the string's capacity to hold `need` bytes (at most `cap`). Capacities
// are cap / 2^k, so doubling ends on the cap itself and memory never passes it.
void ReserveWithin(std::string& s, std::size_t need, std::size_t cap);

class BodyReader {
public:
    enum class Step { More, Done, OverCap, Error };

    BodyReader() = default;
    explicit BodyReader(BodyFraming framing) : framing_(framing), remaining_(framing.length) {}
    Framing kind() const { return framing_.kind; }

    // Gathering: takes the body's bytes from the front of `in` into `body`;
    // `eof` tells that the sender has finished. OverCap: the cap is filled and
    // more follows (the rest stays in `in` or with the sender).
    Step Gather(std::string& in, bool eof, std::size_t cap);
    // Where the next read may put the body's bytes directly (a body framed by
    // its length, or by the sender's close), after room for `readSize` more was
    // made; null when it may not. `max` gets how many bytes may go there.
    std::string* DirectSink(std::size_t cap, std::size_t readSize, std::size_t& max);
    // After bytes were read into DirectSink (eof as above); OverCap once the
    // cap is filled with more to come.
    Step Gathered(bool eof, std::size_t cap);
    // What was gathered, as it travels on when the body is passed uninspected:
    // the bytes as they came, or one chunk for a chunked body (the rest of which
    // is then passed re-chunked).
    std::vector<std::string> TakeGatheredForPassing();

    // Passing on: the body's bytes at the front of `in`, `take` of them to go on
    // as they are (the caller writes and drops them), or, for a chunked body
    // re-chunked after gathering, `generated` (taken from `in` already).
    Step Pass(std::string& in, bool eof, std::size_t& take, std::string& generated);

    // What the next Gather sizes the body to at once (a body framed by its
    // length within the cap, not sized yet), else 0.
    std::size_t Reservation(std::size_t cap) const {
        return framing_.kind == Framing::Length && !reserved_ && framing_.length <= cap
                   ? static_cast<std::size_t>(framing_.length)
                   : 0;
    }
    // Whether the rest of the body goes where it was sized to go already.
    bool Sized() const { return framing_.kind == Framing::Length && reserved_; }

    std::string body;  // gathered data, de-chunked

private:
    BodyFraming framing_;
    std::uint64_t remaining_ = 0;
    ChunkDecoder decoder_;
    bool rechunk_ = false;  // a chunked body passed after gathering part of it
    bool reserved_ = false;
};

}  // namespace dwplatform::netfilter::detail
