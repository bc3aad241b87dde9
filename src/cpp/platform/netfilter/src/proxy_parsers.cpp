// Bounded parsers of the proxy face.
#include <dwplatform/netfilter_parsers.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace dwplatform::netfilter {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool IsTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reader over a byte range that never reads past its end.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : b_(bytes) {}
    bool U8(std::uint32_t& v) { return N(1, v); }
    bool U16(std::uint32_t& v) { return N(2, v); }
    bool U24(std::uint32_t& v) { return N(3, v); }
    bool Skip(std::size_t n) {
        if (b_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    bool Take(std::size_t n, std::string_view& out) {
        if (b_.size() - pos_ < n) return false;
        out = b_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    std::size_t left() const { return b_.size() - pos_; }

private:
    bool N(int n, std::uint32_t& v) {
        if (b_.size() - pos_ < static_cast<std::size_t>(n)) return false;
        v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
        return true;
    }
    std::string_view b_;
    std::size_t pos_ = 0;
};

// A list of 16-bit values behind a length of `lengthBytes` bytes, the whole of `data`.
bool U16List(std::string_view data, int lengthBytes, std::vector<std::uint16_t>& out) {
    Cursor c(data);
    std::uint32_t len = 0;
    std::string_view list;
    if (!(lengthBytes == 1 ? c.U8(len) : c.U16(len)) || len % 2 || !c.Take(len, list) || c.left() != 0)
        return false;
    Cursor items(list);
    out.clear();
    for (std::uint32_t v = 0; items.U16(v);) out.push_back(static_cast<std::uint16_t>(v));
    return true;
}

HelloResult ParseHelloBody(std::string_view body, ClientHello& hello) {
    Cursor c(body);
    std::uint32_t len = 0;
    std::string_view skip;
    if (!c.Skip(2 + 32)) return HelloResult::Invalid;                            // version, random
    if (!c.U8(len) || len > 32 || !c.Take(len, skip)) return HelloResult::Invalid;  // session id
    hello.sessionId.assign(skip);
    if (!c.U16(len) || len % 2 || !c.Skip(len)) return HelloResult::Invalid;  // cipher suites
    if (!c.U8(len) || len == 0 || !c.Skip(len)) return HelloResult::Invalid;  // compression
    if (c.left() == 0) return HelloResult::Complete;                          // no extensions
    if (!c.U16(len) || !c.Take(len, skip)) return HelloResult::Invalid;
    Cursor ext(skip);
    bool named = false;  // the server name is settled; what follows cannot make the hello invalid
    while (ext.left() > 0) {
        std::uint32_t type = 0, extLen = 0;
        std::string_view data;
        if (!ext.U16(type) || !ext.U16(extLen) || !ext.Take(extLen, data))
            return named ? HelloResult::Complete : HelloResult::Invalid;
        if (type == 10) {  // supported_groups; a malformed one is left unjudged (the handshake fails on it)
            hello.groupsListed = U16List(data, 2, hello.groups);
            if (!hello.groupsListed) hello.groups.clear();
            continue;
        }
        if (type == 43) {  // supported_versions
            std::vector<std::uint16_t> versions;
            hello.offersTls13 = U16List(data, 1, versions) &&
                                std::find(versions.begin(), versions.end(), 0x0304) != versions.end();
            continue;
        }
        if (type == 35) {  // session_ticket
            hello.ticket.assign(data);
            continue;
        }
        if (type != 0 || named) continue;
        named = true;
        Cursor sni(data);
        std::uint32_t listLen = 0;
        std::string_view list;
        if (!sni.U16(listLen) || !sni.Take(listLen, list)) return HelloResult::Invalid;
        Cursor names(list);
        while (names.left() > 0) {
            std::uint32_t nameType = 0, nameLen = 0;
            std::string_view name;
            if (!names.U8(nameType) || !names.U16(nameLen) || !names.Take(nameLen, name))
                return HelloResult::Invalid;
            if (nameType != 0) continue;
            if (name.empty() || name.size() > 255) return HelloResult::Invalid;
            for (char ch : name) {
                unsigned char u = static_cast<unsigned char>(ch);
                if (!(std::isalnum(u) || u == '-' || u == '.' || u == '_')) return HelloResult::Invalid;
            }
            hello.host.assign(name);
            break;
        }
    }
    return HelloResult::Complete;
}

}  // namespace

HelloResult ParseClientHelloSni(std::string_view bytes, std::string& host) {
    ClientHello hello;
    const HelloResult r = ParseClientHello(bytes, hello);
    host = std::move(hello.host);
    return r;
}

HelloResult ParseClientHello(std::string_view bytes, ClientHello& hello) {
    hello = ClientHello{};
    std::string handshake;  // record payloads joined
    std::size_t pos = 0;
    std::size_t want = 0;  // whole handshake message length, once known
    while (true) {
        if (bytes.size() - pos < 5) {
            const bool notRecord = !bytes.empty() && (static_cast<unsigned char>(bytes[0]) != 0x16 ||
                                                      (bytes.size() >= 2 && bytes[1] != 3));
            return pos == 0 && notRecord ? HelloResult::NotTls : HelloResult::NeedMore;
        }
        const auto* r = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        if (r[0] != 0x16) return pos == 0 ? HelloResult::NotTls : HelloResult::Invalid;
        if (r[1] != 3) return pos == 0 ? HelloResult::NotTls : HelloResult::Invalid;
        std::size_t recLen = (static_cast<std::size_t>(r[3]) << 8) | r[4];
        if (recLen == 0 || recLen > 16384 + 2048) return HelloResult::Invalid;
        if (bytes.size() - pos - 5 < recLen) {
            // Judge what is there already, so garbage is refused early.
            std::string_view part = bytes.substr(pos + 5);
            if (handshake.empty() && !part.empty() && static_cast<unsigned char>(part[0]) != 1)
                return HelloResult::Invalid;
            return HelloResult::NeedMore;
        }
        handshake.append(bytes.substr(pos + 5, recLen));
        pos += 5 + recLen;
        if (handshake.size() > kMaxClientHelloBytes) return HelloResult::Invalid;
        // The type is known from the first byte on, also while the length is still cut.
        if (static_cast<unsigned char>(handshake[0]) != 1) return HelloResult::Invalid;
        if (want == 0 && handshake.size() >= 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(handshake.data());
            if (h[0] != 1) return HelloResult::Invalid;
            want =
                4 + ((static_cast<std::size_t>(h[1]) << 16) | (static_cast<std::size_t>(h[2]) << 8) | h[3]);
            if (want > kMaxClientHelloBytes) return HelloResult::Invalid;
        }
        if (want != 0 && handshake.size() >= want)
            return ParseHelloBody(std::string_view(handshake).substr(4, want - 4), hello);
    }
}

// --- HTTP heads --------------------------------------------------------------

const HttpField* HttpHead::Find(std::string_view name) const {
    for (const auto& f : fields)
        if (EqualNoCase(f.name, name)) return &f;
    return nullptr;
}

std::string HttpHead::Joined(std::string_view name) const {
    std::string out;
    for (const auto& f : fields)
        if (EqualNoCase(f.name, name)) {
            if (!out.empty()) out += ", ";
            out += f.value;
        }
    return out;
}

void HttpHead::Remove(std::string_view name) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const HttpField& f) { return EqualNoCase(f.name, name); }),
                 fields.end());
}

void HttpHead::Set(std::string_view name, std::string_view value) {
    bool seen = false;
    for (auto it = fields.begin(); it != fields.end();) {
        if (EqualNoCase(it->name, name)) {
            if (seen) {
                it = fields.erase(it);
                continue;
            }
            it->value.assign(value);
            seen = true;
        }
        ++it;
    }
    if (!seen) fields.push_back(HttpField{std::string(name), std::string(value)});
}

std::string HttpHead::FieldsText() const {
    std::string out;
    for (const auto& f : fields) out += f.name + ": " + f.value + "\r\n";
    return out;
}

namespace {

bool ParseFieldLine(std::string_view line, HttpField& field) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    for (char ch : name)
        if (!IsTokenChar(static_cast<unsigned char>(ch))) return false;  // also refuses "Name :"
    std::string_view value = Trim(line.substr(colon + 1));
    for (char ch : value) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u == '\r' || u == '\n' || u == 0) return false;
    }
    field.name.assign(name);
    field.value.assign(value);
    return true;
}

// The next line of `text` from `pos`: false when no line end is there yet.
bool NextLine(std::string_view text, std::size_t& pos, std::string_view& line, bool& bad) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    line = text.substr(pos, end - pos);
    bad = line.find('\r') != std::string_view::npos;
    pos = nl + 1;
    return true;
}

}  // namespace

HeadResult ParseHttpHead(std::string_view bytes, HttpHead& head, std::size_t& consumed,
                         std::size_t maxBytes) {
    head = HttpHead{};
    consumed = 0;
    std::string_view view = bytes.substr(0, std::min(bytes.size(), maxBytes));
    std::size_t pos = 0;
    std::string_view line;
    bool bad = false;
    // Blank lines between messages are skipped, a few at most.
    for (int blanks = 0;; ++blanks) {
        if (!NextLine(view, pos, line, bad))
            return bytes.size() >= maxBytes ? HeadResult::TooLarge : HeadResult::NeedMore;
        if (bad) return HeadResult::Invalid;
        if (!line.empty()) break;
        if (blanks >= 4) return HeadResult::Invalid;
    }
    for (char ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') return HeadResult::Invalid;
    head.firstLine.assign(line);
    while (true) {
        if (!NextLine(view, pos, line, bad))
            return bytes.size() >= maxBytes ? HeadResult::TooLarge : HeadResult::NeedMore;
        if (bad) return HeadResult::Invalid;
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return HeadResult::Invalid;  // folded lines
        if (head.fields.size() >= kMaxHeadFields) return HeadResult::TooLarge;
        HttpField f;
        if (!ParseFieldLine(line, f)) return HeadResult::Invalid;
        head.fields.push_back(std::move(f));
    }
    consumed = pos;
    return HeadResult::Complete;
}

bool ParseHeaderFields(std::string_view text, std::vector<HttpField>& fields) {
    fields.clear();
    std::size_t pos = 0;
    std::string_view line;
    bool bad = false;
    while (pos < text.size()) {
        if (!NextLine(text, pos, line, bad)) {
            line = text.substr(pos);
            pos = text.size();
        }
        if (bad) return false;
        if (line.empty()) break;
        HttpField f;
        if (!ParseFieldLine(line, f)) return false;
        if (fields.size() >= kMaxHeadFields) return false;
        fields.push_back(std::move(f));
    }
    return true;
}

bool SplitRequestLine(std::string_view line, RequestLine& out) {
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos) return false;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return false;
    out.method.assign(line.substr(0, a));
    out.target.assign(line.substr(a + 1, b - a - 1));
    out.version.assign(line.substr(b + 1));
    if (out.method.empty() || out.target.empty()) return false;
    for (char ch : out.method)
        if (!IsTokenChar(static_cast<unsigned char>(ch))) return false;
    // A target holds no control character: a tab would be read as a blank by
    // some and as part of the target by others.
    for (char ch : out.target)
        if (static_cast<unsigned char>(ch) < 0x21 || ch == 0x7F) return false;
    return out.version == "HTTP/1.1" || out.version == "HTTP/1.0";
}

bool ParseStatusLine(std::string_view line, std::string& version, int& status) {
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    version.assign(line.substr(0, 8));
    int v = 0;
    for (int i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[static_cast<std::size_t>(i)]))) return false;
        v = v * 10 + (line[static_cast<std::size_t>(i)] - '0');
    }
    if (v < 100) return false;
    status = v;
    return true;
}

bool ParseAuthority(std::string_view text, std::uint16_t defaultPort, Authority& out) {
    if (text.empty() || text.size() > 300 || text.find('@') != std::string_view::npos) return false;
    std::string_view host, port;
    if (text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        for (char ch : host)
            if (!(std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.')) return false;
    } else {
        std::size_t colon = text.rfind(':');
        host = colon == std::string_view::npos ? text : text.substr(0, colon);
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
        for (char ch : host)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_'))
                return false;
    }
    if (host.empty()) return false;
    std::uint32_t p = defaultPort;
    if (!port.empty() || text.back() == ':') {
        if (port.empty() || port.size() > 5) return false;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec != std::errc() || ptr != port.data() + port.size()) return false;
    }
    if (p == 0 || p > 65535) return false;
    out.host.assign(host);
    std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.port = static_cast<std::uint16_t>(p);
    return true;
}

bool SplitAbsoluteTarget(std::string_view target, std::string& scheme, Authority& authority,
                         std::string& origin) {
    std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep > 8) return false;
    scheme.assign(target.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http") return false;
    std::string_view rest = target.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    if (!ParseAuthority(auth, 80, authority)) return false;
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::size_t hash = path.find('#');
    if (hash != std::string_view::npos) path = path.substr(0, hash);
    origin = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return true;
}

namespace {

// Content-Length values: all equal and plain decimal, else conflict.
bool ContentLength(const HttpHead& head, bool& present, std::uint64_t& length) {
    present = false;
    for (const auto& f : head.fields) {
        if (!EqualNoCase(f.name, "Content-Length")) continue;
        std::string_view v = f.value;
        // A list of equal values ("5, 5") counts as one.
        while (!v.empty()) {
            std::size_t comma = v.find(',');
            std::string_view one = Trim(v.substr(0, comma));
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
            std::uint64_t n = 0;
            if (one.empty() || one.size() > 18) return false;
            auto [ptr, ec] = std::from_chars(one.data(), one.data() + one.size(), n);
            if (ec != std::errc() || ptr != one.data() + one.size()) return false;
            if (present && n != length) return false;
            present = true;
            length = n;
        }
    }
    return true;
}

// The codings of Transfer-Encoding; chunked tells whether the last one is "chunked".
bool TransferCodings(const HttpHead& head, bool& present, bool& chunkedLast, int& chunkedCount) {
    present = false;
    chunkedLast = false;
    chunkedCount = 0;
    std::string all = head.Joined("Transfer-Encoding");
    if (!head.Find("Transfer-Encoding")) return true;
    present = true;
    std::string_view v = all;
    while (true) {
        std::size_t comma = v.find(',');
        std::string_view one = Trim(v.substr(0, comma));
        if (one.empty()) return false;
        chunkedLast = EqualNoCase(one, "chunked");
        if (chunkedLast) ++chunkedCount;
        if (comma == std::string_view::npos) break;
        v = v.substr(comma + 1);
    }
    return true;
}

}  // namespace

BodyFraming RequestFraming(const HttpHead& head) {
    bool hasLength = false, hasCoding = false, chunkedLast = false;
    int chunkedCount = 0;
    std::uint64_t length = 0;
    if (!ContentLength(head, hasLength, length)) return {Framing::Conflict, 0};
    if (!TransferCodings(head, hasCoding, chunkedLast, chunkedCount)) return {Framing::Conflict, 0};
    if (hasCoding) {
        // A request must end its codings with exactly one chunked, and must not also carry a length.
        if (hasLength || !chunkedLast || chunkedCount != 1) return {Framing::Conflict, 0};
        return {Framing::Chunked, 0};
    }
    if (hasLength) return length ? BodyFraming{Framing::Length, length} : BodyFraming{Framing::None, 0};
    return {Framing::None, 0};
}

BodyFraming ResponseFraming(const HttpHead& head, std::string_view requestMethod, int status) {
    if (EqualNoCase(requestMethod, "HEAD") || (status >= 100 && status < 200) || status == 204 ||
        status == 304)
        return {Framing::None, 0};
    bool hasLength = false, hasCoding = false, chunkedLast = false;
    int chunkedCount = 0;
    std::uint64_t length = 0;
    if (!ContentLength(head, hasLength, length)) return {Framing::Conflict, 0};
    if (!TransferCodings(head, hasCoding, chunkedLast, chunkedCount)) return {Framing::Conflict, 0};
    if (hasCoding) {
        if (hasLength || chunkedCount > 1) return {Framing::Conflict, 0};
        return chunkedLast ? BodyFraming{Framing::Chunked, 0} : BodyFraming{Framing::UntilClose, 0};
    }
    if (hasLength) return length ? BodyFraming{Framing::Length, length} : BodyFraming{Framing::None, 0};
    return {Framing::UntilClose, 0};
}

// --- chunked transfer coding --------------------------------------------------

ChunkDecoder::Status ChunkDecoder::Feed(std::string_view in, std::size_t& consumed, std::string* out) {
    constexpr std::size_t kMaxLine = 4096;
    constexpr std::size_t kMaxTrailer = 64 * 1024;
    consumed = 0;
    std::size_t pos = 0;
    auto fail = [&] {
        state_ = State::Invalid;
        consumed = pos;
        return Status::Invalid;
    };
    while (pos < in.size() && state_ != State::Done && state_ != State::Invalid) {
        switch (state_) {
            case State::Size:
            case State::DataEnd:
            case State::Trailer: {
                std::size_t nl = in.find('\n', pos);
                std::size_t take = nl == std::string_view::npos ? in.size() - pos : nl - pos;
                if (line_.size() + take > kMaxLine) return fail();
                line_.append(in.substr(pos, take));
                if (nl == std::string_view::npos) {
                    pos = in.size();
                    break;
                }
                pos = nl + 1;
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                std::string line = std::move(line_);
                line_.clear();
                if (state_ == State::DataEnd) {
                    if (!line.empty()) return fail();
                    state_ = State::Size;
                } else if (state_ == State::Trailer) {
                    trailerBytes_ += line.size() + 2;
                    if (trailerBytes_ > kMaxTrailer) return fail();
                    if (line.empty()) state_ = State::Done;
                } else {
                    std::string_view sz = line;
                    std::size_t semi = sz.find(';');
                    if (semi != std::string_view::npos) sz = sz.substr(0, semi);
                    sz = Trim(sz);
                    if (sz.empty() || sz.size() > 15) return fail();
                    std::uint64_t n = 0;
                    auto [ptr, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
                    if (ec != std::errc() || ptr != sz.data() + sz.size()) return fail();
                    remaining_ = n;
                    state_ = n == 0 ? State::Trailer : State::Data;
                }
                break;
            }
            case State::Data: {
                std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
                if (out) out->append(in.substr(pos, n));
                pos += n;
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::DataEnd;
                break;
            }
            default:
                break;
        }
    }
    consumed = pos;
    if (state_ == State::Invalid) return Status::Invalid;
    return state_ == State::Done ? Status::Done : Status::NeedMore;
}

}  // namespace dwplatform::netfilter
