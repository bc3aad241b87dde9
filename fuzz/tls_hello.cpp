// The proxy face's ClientHello parser over hostile handshake bytes: the server name it
// finds, and agreement between the whole input and its prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dwplatform/netfilter_parsers.h>

namespace nf = dwplatform::netfilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string host;
    const nf::HelloResult whole = nf::ParseClientHelloSni(bytes, host);
    // A name is a piece of the input, and a DNS name fits one extension.
    if (whole == nf::HelloResult::Complete && (host.size() > size || host.size() > 0xFFFF)) std::abort();

    // The proxy peeks at a growing prefix: a prefix of a hello is never judged more
    // harshly than the whole, and a complete prefix names the same server.
    for (std::size_t n : {size / 3, size / 2, size > 0 ? size - 1 : 0}) {
        std::string prefixHost;
        const nf::HelloResult prefix = nf::ParseClientHelloSni(bytes.substr(0, n), prefixHost);
        if (whole == nf::HelloResult::Complete || whole == nf::HelloResult::NeedMore) {
            if (prefix == nf::HelloResult::Invalid || prefix == nf::HelloResult::NotTls) {
                if (n > 0) std::abort();
            }
            if (prefix == nf::HelloResult::Complete &&
                (whole != nf::HelloResult::Complete || prefixHost != host))
                std::abort();
        }
    }
    return 0;
}
