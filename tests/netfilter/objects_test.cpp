// The layer's in-memory objects: what NewObject keeps of the texts it is given
// (a moved body is kept, not copied) and what ReadStream gives back of a stream
// wherever it stands.
#include "proxy_body.h"
#include "proxy_internal.h"

#include <dwplatform/netfilter.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace nf = dwplatform::netfilter;
using ProtocolFilters::PFObject;
using ProtocolFilters::PFStream;

// The stream's bytes read through its interface in small pieces, from the start.
std::string ReadInPieces(PFStream* stream) {
    std::string out;
    char piece[7];
    stream->seek(0, 0);
    for (std::uint32_t n; (n = stream->read(piece, sizeof piece)) > 0;) out.append(piece, n);
    stream->seek(0, 0);
    return out;
}

TEST(MemoryObjects, NewObjectKeepsAMovedBodyAndCopiesTheRest) {
    const std::string firstLine = "HTTP/1.1 200 OK";
    std::string body(100000, 'b');
    body[5] = '\0';
    const std::string expected = body;
    const char* bodyBytes = body.data();
    PFObject* object = nf::detail::NewObject(ProtocolFilters::OT_HTTP_RESPONSE,
                                             {firstLine, std::string("Content-Length: 100000\r\n\r\n"), std::move(body)});
    ASSERT_EQ(object->getStreamCount(), 3);
    EXPECT_EQ(object->getType(), ProtocolFilters::OT_HTTP_RESPONSE);
    EXPECT_EQ(firstLine, "HTTP/1.1 200 OK");  // an lvalue stays the caller's
    EXPECT_EQ(ReadInPieces(object->getStream(0)), firstLine);
    EXPECT_EQ(ReadInPieces(object->getStream(1)), "Content-Length: 100000\r\n\r\n");
    EXPECT_EQ(ReadInPieces(object->getStream(2)), expected);
    const auto shared = nf::detail::ShareStreams(object);
    ASSERT_EQ(shared.size(), 3u);
    EXPECT_EQ(shared[2]->data(), bodyBytes);  // the body's own buffer: no copy was made
    object->free();

    PFObject* one = nf::detail::NewObject(ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING, {std::string("host\0", 5)});
    ASSERT_EQ(one->getStreamCount(), 1);
    EXPECT_EQ(ReadInPieces(one->getStream(0)), std::string("host\0", 5));
    one->free();
}

TEST(MemoryObjects, ReadStreamGivesTheWholeStreamFromAnyPositionAndRewinds) {
    std::string text(70011, 'x');
    text.replace(0, 8, std::string("head\0mid", 8));
    text.replace(text.size() - 3, 3, "end");
    struct Case {
        const char* name;
        std::int64_t offset;
        int origin;
    } cases[] = {{"at the start", 0, 0}, {"midway", 9, 0}, {"at the end", 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PFObject* object = nf::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {text, std::string()});
        PFStream* stream = object->getStream(0);
        stream->seek(c.offset, c.origin);
        EXPECT_EQ(nf::ReadStream(stream), text);
        char first[4] = {};
        EXPECT_EQ(stream->read(first, 4), 4u);  // back at the start, as after a whole read
        EXPECT_EQ(std::string(first, 4), "head");
        EXPECT_EQ(nf::ReadStream(object->getStream(1)), "");
        // A later change is seen by the next read, and the earlier result is its own.
        const std::string before = nf::ReadStream(stream);
        stream->seek(0, 2);
        stream->write("!", 1);
        EXPECT_EQ(nf::ReadStream(stream), text + "!");
        EXPECT_EQ(before, text);
        object->free();
    }
    EXPECT_EQ(nf::ReadStream(nullptr), "");
}

// A stream of another kind than the layer's own is read through its interface.
class CountingStream : public PFStream {
public:
    explicit CountingStream(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t seek(std::int64_t offset, int origin) override {
        pos_ = static_cast<std::size_t>(origin == 2 ? bytes_.size() + offset : offset);
        return pos_;
    }
    std::uint32_t read(void* buffer, std::uint32_t size) override {
        const std::size_t n = std::min<std::size_t>(size, bytes_.size() - pos_);
        bytes_.copy(static_cast<char*>(buffer), n, pos_);
        pos_ += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t write(const void*, std::uint32_t) override { return 0; }
    std::uint64_t size() override { return bytes_.size(); }
    std::uint64_t setEndOfStream() override { return pos_; }
    void reset() override {}
    std::size_t pos_ = 0;

private:
    std::string bytes_;
};

TEST(MemoryObjects, ReadStreamOfAnotherStreamKind) {
    CountingStream stream(std::string("a\0b", 3));
    stream.seek(0, 2);
    EXPECT_EQ(nf::ReadStream(&stream), std::string("a\0b", 3));
    EXPECT_EQ(stream.pos_, 0u);
}

// A body framed by its length, gathered from what was read with its head: taken
// whole as the buffer it was read into when that holds exactly the body, copied
// otherwise; either way the same bytes, the rest left where it was, the cap kept.
TEST(BodyGathering, TakesTheBufferItWasReadIntoOnlyWhenItHoldsExactlyTheBody) {
    using Step = nf::detail::BodyReader::Step;
    constexpr std::size_t kCap = 1000;
    struct Case {
        const char* what;
        std::uint64_t length;
        std::size_t have;   // bytes of the body already read
        std::string after;  // bytes after the body
        Step step;
        bool taken;         // the buffer itself became the body
    };
    const Case cases[] = {
        {"exactly the body", 600, 600, "", Step::Done, true},
        {"the body and a next response", 600, 600, "HTTP/1.1 200 OK\r\n", Step::Done, false},
        {"part of the body", 600, 250, "", Step::More, false},
        {"a body past the cap", 1500, 1500, "", Step::OverCap, false},
        {"a body exactly at the cap", 1000, 1000, "", Step::Done, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        for (std::size_t i = 0; i < c.have; ++i) body.push_back(static_cast<char>('a' + i % 26));
        std::string in = body + c.after;
        in.reserve(4096);  // read into a buffer larger than what it holds
        const char* buffer = in.data();
        nf::detail::BodyReader reader(nf::BodyFraming{nf::Framing::Length, c.length});
        EXPECT_EQ(reader.Gather(in, false, kCap), c.step);
        EXPECT_EQ(reader.body, body.substr(0, kCap));
        EXPECT_EQ(in, body.substr(std::min(body.size(), kCap)) + c.after);
        EXPECT_EQ(reader.body.data() == buffer, c.taken);
        // A body taken whole is sized already: nothing more is reserved for it.
        EXPECT_EQ(reader.Reservation(kCap), 0u);
    }
}

}  // namespace
