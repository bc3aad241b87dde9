// Bounded parsers of the network-filter stand-in's proxy face: the server
// name of a TLS ClientHello, an HTTP message head and its body framing, and
// the chunked transfer coding. They read untrusted bytes from the network:
// every length is checked and every buffer is capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dwplatform::netfilter {

// --- TLS ClientHello -------------------------------------------------------

inline constexpr std::size_t kMaxClientHelloBytes = 64 * 1024;

enum class HelloResult {
    Complete,  // a whole ClientHello; host holds its server name (empty when it has none)
    NeedMore,  // a valid prefix; read more bytes
    NotTls,    // the bytes do not start a TLS handshake record
    Invalid,   // malformed, or longer than kMaxClientHelloBytes
};

// What a ClientHello offers, as far as the proxy's choices need it.
struct ClientHello {
    std::string host;  // the server_name extension's host name (name type 0), empty when none
    // The supported_groups extension: whether it was there, and its groups in
    // the client's order (a client without it takes any curve in TLS 1.2).
    bool groupsListed = false;
    std::vector<std::uint16_t> groups;
    bool offersTls13 = false;  // supported_versions lists TLS 1.3
    std::string sessionId;     // what a TLS 1.2 server may resume by
    std::string ticket;        // the session_ticket extension's bytes
};

// The ClientHello at the start of `bytes`, which may span several records.
HelloResult ParseClientHello(std::string_view bytes, ClientHello& hello);
// Its server name alone.
HelloResult ParseClientHelloSni(std::string_view bytes, std::string& host);

// --- HTTP heads --------------------------------------------------------------

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeadFields = 256;

struct HttpField {
    std::string name;
    std::string value;
};

struct HttpHead {
    std::string firstLine;  // without CR LF
    std::vector<HttpField> fields;

    // The first field of that name (any case), or null.
    const HttpField* Find(std::string_view name) const;
    // Every value of that name joined with ", ".
    std::string Joined(std::string_view name) const;
    void Remove(std::string_view name);
    void Set(std::string_view name, std::string_view value);
    // "Name: value" lines, each ending with CR LF, without the blank line.
    std::string FieldsText() const;
};

enum class HeadResult {
    Complete,  // head parsed; `consumed` bytes belong to it (blank line included)
    NeedMore,
    TooLarge,  // more than maxBytes or kMaxHeadFields without an end
    Invalid,
};

// Parses the head at the start of `bytes`. Lines end with CR LF or LF; empty
// lines before the first line are skipped (as between keep-alive messages).
HeadResult ParseHttpHead(std::string_view bytes, HttpHead& head, std::size_t& consumed,
                         std::size_t maxBytes = kMaxHeadBytes);
// Parses header lines ("Name: value", each ending with CR LF or LF, up to an
// empty line or the end); false on a malformed line.
bool ParseHeaderFields(std::string_view text, std::vector<HttpField>& fields);

struct RequestLine {
    std::string method, target, version;
};
// Exactly three parts separated by single blanks.
bool SplitRequestLine(std::string_view line, RequestLine& out);
// "HTTP/1.x NNN reason"; status from 100 to 999.
bool ParseStatusLine(std::string_view line, std::string& version, int& status);

// Absolute-form "http://host[:port]/path?query" (or CONNECT's "host:port").
struct Authority {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
};
bool ParseAuthority(std::string_view text, std::uint16_t defaultPort, Authority& out);
// Splits an absolute-form target; origin gets "/path?query" ("/" when empty).
bool SplitAbsoluteTarget(std::string_view target, std::string& scheme, Authority& authority,
                         std::string& origin);

enum class Framing {
    None,        // no body
    Length,      // Content-Length bytes
    Chunked,     // chunked transfer coding
    UntilClose,  // a response read to the end of the connection
    Conflict,    // contradictory or malformed framing: refuse the message
};
struct BodyFraming {
    Framing kind = Framing::None;
    std::uint64_t length = 0;
};
BodyFraming RequestFraming(const HttpHead& head);
// requestMethod of the request it answers; HEAD, 1xx, 204 and 304 have no body.
BodyFraming ResponseFraming(const HttpHead& head, std::string_view requestMethod, int status);

// --- chunked transfer coding --------------------------------------------------

class ChunkDecoder {
public:
    enum class Status { NeedMore, Done, Invalid };
    // Consumes bytes of `in`, appending the decoded data to `out` when given.
    // `consumed` tells how many bytes were used; after Done the rest of `in`
    // belongs to the next message.
    Status Feed(std::string_view in, std::size_t& consumed, std::string* out);
    bool done() const { return state_ == State::Done; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done, Invalid };
    State state_ = State::Size;
    std::string line_;
    std::uint64_t remaining_ = 0;
    std::size_t trailerBytes_ = 0;
};

// --- content codings -------------------------------------------------------------

// The largest body the filters are handed whole, before and after decoding; a
// larger one is judged on its first kMaxScannedBody bytes.
inline constexpr std::size_t kMaxScannedBody = 16 * 1024 * 1024;
// The most codings one body is decoded through; more are refused.
inline constexpr std::size_t kMaxCodings = 4;

enum class DecodeStatus {
    Ok,           // out holds the decoded body
    Damaged,      // a stream cut short or damaged: out holds what it gave up to the damage (what a browser shows)
    TooLarge,     // it decodes to more than maxBytes: out holds the first maxBytes, never grown past them
    Unsupported,  // a coding browsers do not decode either: out is empty, the body is shown as it is
    Refused,      // more than kMaxCodings codings: out is empty
};

// Decodes a body through the codings a Content-Encoding value lists, the last
// first, as browsers do: "gzip" (or "x-gzip"; every member, the trailer's check
// not required), "deflate" (zlib wrapper, or raw deflate as some servers send
// it), "br" and "zstd"; "identity" and empty items are skipped. The decoders
// stream, and out's memory never passes maxBytes.
DecodeStatus DecodeBody(std::string_view encoding, std::string_view in, std::string& out, std::size_t maxBytes);
// DecodeBody(...) == DecodeStatus::Ok.
bool DecodeContent(std::string_view encoding, std::string_view in, std::string& out, std::size_t maxBytes);

}  // namespace dwplatform::netfilter
