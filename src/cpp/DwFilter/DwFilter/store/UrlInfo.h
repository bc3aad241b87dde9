// A web address reduced to the text whose SHA-1 the content-filter databases store.
#pragma once

#include <string>

namespace brenhall {

class UrlInfo {
public:
    // False for an empty text or one the URI parser rejects; the hashed form depends on
    // every step, so it must stay in step with whatever fills the databases.
    bool Parse(const std::string& address);

    std::string source;
    std::string normalized;  // host + path + query
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;
};

}  // namespace brenhall
