#include "store/UrlInfo.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cctype>

namespace brenhall {

bool UrlInfo::Parse(const std::string& address) {
    if (address.empty()) return false;
    source = address;

    // A stray '%' ends the decoding; what was decoded before it is kept.
    std::string decoded;
    try {
        Poco::URI::decode(address, decoded, false);
    } catch (const Poco::Exception&) {
    }

    std::string lowered;
    lowered.reserve(decoded.size());
    for (char c : decoded) {
        lowered.push_back(c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }

    try {
        Poco::URI uri(lowered);
        if (uri.getScheme().empty()) {
            uri.clear();
            uri = "http://" + lowered;
        }
        uri.normalize();

        std::string newQuery = uri.getRawQuery();
        const std::string& fragment = uri.getFragment();
        if (!fragment.empty()) newQuery += "#" + fragment;
        std::string newHost = uri.getHost();
        std::string newPath = uri.getPath();

        if (newHost.compare(0, 4, "www.") == 0) newHost.erase(0, 4);
        if (!newHost.empty() && newHost.back() == '.') newHost.pop_back();
        // A host longer than a DNS name can be is no address of a site: it is refused as
        // unparsable, which also bounds the parent-domain keys of the URL decision.
        if (newHost.size() > kMaxHostLength) return false;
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
