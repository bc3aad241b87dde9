// The proxy face's HTTP head parsing over hostile heads: the head, its request or status
// line, the target's authority, the body framing, and the head written back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <dwplatform/netfilter_parsers.h>

#include "FuzzSupport.h"

namespace nf = dwplatform::netfilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input input(data, size);
    // A small cap now and then, so that "too large" is reached too.
    const std::uint8_t cap = input.Byte();
    const std::size_t maxBytes = cap < 32 ? 16 + cap * 8u : nf::kMaxHeadBytes;
    const std::string_view bytes = input.Rest();

    nf::HttpHead head;
    std::size_t consumed = 0;
    const nf::HeadResult result = nf::ParseHttpHead(bytes, head, consumed, maxBytes);
    if (result != nf::HeadResult::Complete) return 0;
    if (consumed == 0 || consumed > bytes.size() || consumed > maxBytes) std::abort();
    if (head.fields.size() > nf::kMaxHeadFields) std::abort();

    // The head as the proxy sends it on parses back to the same fields.
    std::vector<nf::HttpField> again;
    if (!nf::ParseHeaderFields(head.FieldsText() + "\r\n", again)) std::abort();
    if (again.size() != head.fields.size()) std::abort();
    for (std::size_t i = 0; i < again.size(); ++i) {
        if (again[i].name != head.fields[i].name || again[i].value != head.fields[i].value) std::abort();
    }

    nf::RequestLine line;
    if (nf::SplitRequestLine(head.firstLine, line)) {
        nf::Authority authority;
        std::string scheme, origin;
        if (nf::SplitAbsoluteTarget(line.target, scheme, authority, origin) &&
            (origin.empty() || origin[0] != '/'))
            std::abort();
        (void)nf::ParseAuthority(line.target, 443, authority);
        const nf::BodyFraming framing = nf::RequestFraming(head);
        if (framing.kind == nf::Framing::UntilClose) std::abort();  // a request always says its end
        (void)nf::ResponseFraming(head, line.method, 200);
    }
    std::string version;
    int status = 0;
    if (nf::ParseStatusLine(head.firstLine, version, status)) {
        if (status < 100 || status > 999) std::abort();
        (void)nf::ResponseFraming(head, "GET", status);
        (void)nf::ResponseFraming(head, "HEAD", status);
    }

    // Edits the proxy makes keep the head well formed.
    head.Remove("proxy-connection");
    head.Set("Accept-Encoding", "gzip, deflate");
    if (head.Find("ACCEPT-ENCODING") == nullptr || head.Joined("accept-encoding") != "gzip, deflate")
        std::abort();
    return 0;
}
