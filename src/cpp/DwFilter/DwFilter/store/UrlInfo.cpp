#include "store/UrlInfo.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cctype>
#include <vector>

namespace brenhall {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsStructural(char c) {
    return c == '/' || c == '?' || c == '#';
}

// The address with every escape read once, a backslash as '/' and ASCII letters in lower
// case. escaped[i] tells whether byte i was written as an escape (a stray '%' counts: it
// stands for itself, as it does to the servers that take it at all).
struct DecodedText {
    std::string text;
    std::vector<bool> escaped;
};

DecodedText DecodeOnce(const std::string& address) {
    DecodedText d;
    d.text.reserve(address.size());
    d.escaped.reserve(address.size());
    for (std::size_t i = 0; i < address.size(); ++i) {
        char c = address[i];
        bool escaped = false;
        if (c == '%') {
            escaped = true;
            const int hi = i + 2 < address.size() ? HexValue(address[i + 1]) : -1;
            const int lo = hi >= 0 ? HexValue(address[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        d.text.push_back(c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        d.escaped.push_back(escaped);
    }
    return d;
}

// Where the path begins in the decoded text, read as the URI class reads an address:
// after "scheme://authority", right after "scheme:" without an authority, or after the
// leading authority of a text without a scheme (which is then read with "http://").
// atDelimiter: the byte there ended the authority and is structural even when it was
// written as an escape, as it always was in the authority.
std::size_t PathStart(const std::string& t, bool& atDelimiter) {
    const std::size_t n = t.size();
    if (n > 0 && t[0] != '/' && t[0] != '.' && t[0] != '?' && t[0] != '#') {
        std::size_t i = 0;
        while (i < n && t[i] != ':' && !IsStructural(t[i])) ++i;
        if (i < n && t[i] == ':') {
            const std::size_t j = i + 1;
            if (j + 1 < n && t[j] == '/' && t[j + 1] == '/') {
                std::size_t k = j + 2;
                while (k < n && !IsStructural(t[k])) ++k;
                atDelimiter = true;
                return k;
            }
            atDelimiter = false;
            return j;
        }
    }
    std::size_t k = 0;
    while (k < n && !IsStructural(t[k])) ++k;
    atDelimiter = true;
    return k;
}

}  // namespace

bool UrlInfo::Parse(const std::string& address) {
    if (address.empty()) return false;
    source = address;

    // Decoded once, then split where the client's own delimiters are. Past the authority,
    // an escaped '?', '#' or '%' is part of the path (or query, or fragment) and never
    // splits it: the server reads "/%23/../x" as the path "/#/../x", that is "/x", and so
    // must the key. An escaped '/' or '\' is a separator to the server after its decoding
    // as to us. The authority keeps its reading of the whole decoded text.
    const DecodedText decoded = DecodeOnce(address);
    const std::string& t = decoded.text;
    bool atDelimiter = true;
    const std::size_t pathStart = PathStart(t, atDelimiter);
    std::string text = t.substr(0, pathStart);
    text.reserve(t.size() + 16);
    for (std::size_t i = pathStart; i < t.size(); ++i) {
        const char c = t[i];
        const bool structural = i == pathStart && atDelimiter;
        // The URI class decodes path and fragment itself: what it gets escaped comes out
        // as the single decoded byte.
        if (c == '%') {
            text += "%25";
        } else if (c == '?' && decoded.escaped[i] && !structural) {
            text += "%3F";
        } else if (c == '#' && decoded.escaped[i] && !structural) {
            text += "%23";
        } else {
            text.push_back(c);
        }
    }

    try {
        Poco::URI uri(text);
        if (uri.getScheme().empty()) {
            uri.clear();
            uri = "http://" + text;
        }
        uri.normalize();

        // The raw query holds only the escapes made above.
        std::string newQuery;
        Poco::URI::decode(uri.getRawQuery(), newQuery, false);
        const std::string& fragment = uri.getFragment();
        if (!fragment.empty()) newQuery += "#" + fragment;
        std::string newHost = uri.getHost();
        std::string newPath = uri.getPath();

        if (newHost.compare(0, 4, "www.") == 0) newHost.erase(0, 4);
        if (!newHost.empty() && newHost.back() == '.') newHost.pop_back();
        if (newPath == "/") newPath.clear();
        if (!newPath.empty() && newPath.back() == '/') newPath.pop_back();

        scheme = uri.getScheme();
        host = std::move(newHost);
        path = std::move(newPath);
        query = std::move(newQuery);
        normalized = host + path + query;
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace brenhall
