// A web address reduced to the text whose SHA-1 the content-filter databases store.
#pragma once

#include <cstddef>
#include <string>

namespace brenhall {

// The longest host name DNS can carry, in its text form without a trailing dot.
inline constexpr std::size_t kMaxHostLength = 253;

class UrlInfo {
public:
    // False for an empty text or one the URI parser rejects; the hashed form depends on
    // every step, so it must stay in step with whatever fills the databases. The path is the one the server will serve: the
    // address is split before its parts are decoded (once each), then dot segments go.
    bool Parse(const std::string& address);

    std::string source;
    std::string normalized;  // host + path + query
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;
};

}  // namespace brenhall
