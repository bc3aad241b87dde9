// The path classified is the path served: for an origin-form target on an ordinary host,
// the path and query of the address key are those that RFC 3986 gives the server
// (UrlPathModel.h), whatever escapes, dot segments and delimiters the target holds.
//
// Input: a first byte choosing the form, then either the target's bytes as they are, or one
// byte per piece of a small grammar of the pieces that change a path's meaning.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "UrlPathModel.h"
#include "store/UrlInfo.h"

namespace {

const char* const kPieces[] = {
    "/",    "\\",   ".",     "..",   "%2e",  "%2E",  "%2e%2e", ".%2e", "%2f",  "%2F",  "%5c", "%5C",
    "%23",  "%3f",  "%3F",   "%25",  "%2525", "%",   "%z",    "%4",   "?",    "#",    "&",   "=",
    "a",    "B",    "%41",   "%61",  "private", "x", "%00",   "+",    " ",    ";",    ":",   "@",
    "%40",  "%3a",  "//",    "/../", "/./",  "%2f..", "..%5c", "~",   "\xc3\xa9", "%c3%a9", "%%", "%2",
};
constexpr std::size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);

void Fail(const std::string& target, const char* what, const std::string& ours, const std::string& served) {
    std::fprintf(stderr, "url_path: target [%s]: %s [%s], served [%s]\n", target.c_str(), what, ours.c_str(),
                 served.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input in(data, size);
    std::string target = "/";
    if (in.Byte() % 2 == 0) {
        target += std::string(in.Rest());
    } else {
        while (!in.Empty()) target += kPieces[in.Byte() % kPieceCount];
    }

    brenhall::UrlInfo url;
    if (!url.Parse("http://allowed.example" + target)) Fail(target, "unparsable", "", "");
    const urlmodel::Served served = urlmodel::ServedPath(target);
    if (url.host != "allowed.example") Fail(target, "host", url.host, "allowed.example");
    if (url.path != served.path) Fail(target, "path", url.path, served.path);
    if (url.query != served.query) Fail(target, "query", url.query, served.query);
    if (url.normalized != url.host + url.path + url.query) Fail(target, "key", url.normalized, "");
    return 0;
}
