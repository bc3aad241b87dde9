// What a server makes of an origin-form request target, written from RFC 3986 without the
// URI class: the reference the address key is held against ("the path classified is the
// path served").
//
//   1. The path ends at the first '?' or '#' as the client wrote it (3.3); the query at the
//      next '#' (3.4, 3.5).
//   2. Each part is percent-decoded once (2.1, 2.4); a '%' without two hexadecimal digits
//      stands for itself, as it does to the servers that answer such a target at all.
//   3. In the path a backslash is a separator as '/' is (Windows servers and browsers read it
//      so), empty segments are merged (the default of the common servers) and dot segments
//      are removed (5.2.4; a ".." at the root goes).
//   4. The key's own shaping: ASCII letters in lower case, a backslash as '/' in query and
//      fragment, no trailing '/', the fragment after a '#' behind the query.
#pragma once

#include <string>
#include <vector>

namespace urlmodel {

inline int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::string DecodeOnce(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

inline std::string Shape(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct Served {
    std::string path;   // as the key holds it: "" for the root
    std::string query;  // decoded query, then '#' and the fragment when there is one
};

// target starts with '/'.
inline Served ServedPath(const std::string& target) {
    const std::size_t pathEnd = target.find_first_of("?#");
    const std::string rawPath = target.substr(0, pathEnd);
    std::string rawQuery;
    std::string rawFragment;
    if (pathEnd != std::string::npos) {
        std::string rest = target.substr(pathEnd);
        if (rest[0] == '?') {
            const std::size_t hash = rest.find('#');
            rawQuery = rest.substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
            if (hash != std::string::npos) rawFragment = rest.substr(hash + 1);
        } else {
            rawFragment = rest.substr(1);
        }
    }

    std::string decoded = DecodeOnce(rawPath);
    for (char& c : decoded)
        if (c == '\\') c = '/';
    std::vector<std::string> segments;
    std::string segment;
    auto close = [&] {
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        segment.clear();
    };
    for (char c : decoded) {
        if (c == '/') {
            close();
        } else {
            segment.push_back(c);
        }
    }
    close();

    Served served;
    for (const std::string& s : segments) served.path += "/" + s;
    served.path = Shape(served.path);
    served.query = Shape(DecodeOnce(rawQuery));
    const std::string fragment = Shape(DecodeOnce(rawFragment));
    if (!fragment.empty()) served.query += "#" + fragment;
    return served;
}

}  // namespace urlmodel
