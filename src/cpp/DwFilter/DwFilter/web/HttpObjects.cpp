// HTTP objects of filtered connections: the TLS handshake part, a response's
// header part, whole requests and responses, and the responses that replace
// blocked traffic.
#include "web/NetFilter.h"

#include "engine/FilteringEngine.h"

#include <brenhall/Text.h>

#include <easylogging++.h>

#include <cctype>
#include <exception>

using ProtocolFilters::PFHeader;
using ProtocolFilters::PFObject;
using ProtocolFilters::PFStream;

namespace {

constexpr const char* kDvWebField = "DVWEB";
constexpr const char* kRedirectBody = "<html><head><title>302 Moved Temporarily</title></head></html>";

// The header of stream 1; false when the object has none or it does not parse.
bool ReadHeader(PFObject* object, PFHeader& header) {
    PFStream* stream = object ? object->getStream(ProtocolFilters::HS_HEADER) : nullptr;
    return stream && ProtocolFilters::pf_readHeader(stream, &header);
}

// A field's value from a header read once (empty when absent).
std::string FieldValue(const PFHeader& header, const std::string& name) {
    const ProtocolFilters::PFHeaderField* field = header.findFirstField(name);
    return field ? field->value : std::string();
}

// The file name of an attachment from its Content-Disposition value, else empty.
std::string AttachmentFileName(std::string value) {
    if (value.empty()) return std::string();
    brenhall::TrimLeft(value, " ");
    if (value.compare(0, 10, "attachment") != 0) return std::string();
    const std::size_t at = value.find("filename=");
    if (at == std::string::npos) return std::string();
    std::string name = value.substr(at + 9);
    if (name.empty()) return std::string();
    if (name[0] == '"') {
        name.erase(0, 1);
        const std::size_t quote = name.find('"');
        if (quote != std::string::npos) name.erase(quote);
    } else {
        const std::size_t semicolon = name.find(';');
        if (semicolon != std::string::npos) name.erase(semicolon);
    }
    return name;
}

void WriteHeader(PFObject* object, const PFHeader& header) {
    PFStream* stream = object->getStream(ProtocolFilters::HS_HEADER);
    if (!stream) return;
    const std::string text = header.toString() + "\r\n";
    stream->reset();
    stream->write(text.data(), static_cast<std::uint32_t>(text.size()));
    stream->seek(0, 0);
}

// A target is a full address only when it starts with a scheme (a letter, then
// letters, digits, '+', '-' or '.') directly followed by "://".
bool IsAbsoluteTarget(const std::string& target) {
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    std::size_t i = 1;
    while (i < target.size()) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) break;
        ++i;
    }
    return target.compare(i, 3, "://") == 0;
}

std::vector<std::string> SplitAtBlanks(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t blank = line.find(' ', pos);
        parts.push_back(line.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
        if (blank == std::string::npos) break;
        pos = blank + 1;
    }
    return parts;
}

// The browser address the request carries, taken out of the header: every field
// of that name goes, empty or not, so that no server ever sees it.
std::string TakeDvWebField(PFObject* object) {
    PFHeader header;
    if (!ReadHeader(object, header)) return std::string();
    const ProtocolFilters::PFHeaderField* field = header.findFirstField(kDvWebField);
    if (!field) return std::string();
    std::string value = field->value;
    header.removeFields(kDvWebField);
    WriteHeader(object, header);
    return value;
}

}  // namespace

std::string NetFilter::ReadStream(PFStream* stream) {
    if (!stream) return std::string();
    std::string bytes(static_cast<std::size_t>(stream->size()), '\0');
    stream->seek(0, 0);
    const std::uint32_t n = stream->read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    bytes.resize(n);
    stream->seek(0, 0);
    return bytes;
}

NetFilter::Content NetFilter::ReadContent(PFStream* stream) {
    Content content;
    const std::size_t size = stream ? static_cast<std::size_t>(stream->size()) : 0;
    content.bytes = std::make_unique_for_overwrite<char[]>(size);
    if (!stream) return content;
    stream->seek(0, 0);
    content.size = stream->read(content.bytes.get(), static_cast<std::uint32_t>(size));
    stream->seek(0, 0);
    return content;
}

std::string NetFilter::GetHeaderValue(PFObject* object, const std::string& name) {
    PFHeader header;
    if (!ReadHeader(object, header)) return std::string();
    return FieldValue(header, name);
}

std::string NetFilter::GetContentType(PFObject* object) {
    return GetHeaderValue(object, "Content-Type");
}

std::string NetFilter::GetAttachmentFileName(PFObject* object) {
    return AttachmentFileName(GetHeaderValue(object, "Content-Disposition"));
}

std::string NetFilter::GetCharset(const std::string& contentType) {
    const std::size_t at = contentType.find("charset");
    if (at == std::string::npos) return std::string();
    std::string rest = contentType.substr(at + 7);
    brenhall::TrimLeft(rest, " =\"");
    // The value ends at the next parameter: what follows a ';' is not part of it.
    const std::size_t semicolon = rest.find(';');
    if (semicolon != std::string::npos) rest.erase(semicolon);
    std::string charset;
    for (char c : rest)
        if (c != '"' && c != ' ') charset += c;
    return charset;
}

void NetFilter::PostResponse(nfapi::ENDPOINT_ID id, const std::string& statusLine,
                             const std::vector<std::pair<std::string, std::string>>& extraFields,
                             const std::string& body) {
    PFObject* object =
        ProtocolFilters::PFObject_create(ProtocolFilters::OT_HTTP_RESPONSE, body.empty() ? 2 : 3);
    if (!object) return;
    const std::string line = statusLine + "\r\n";
    object->getStream(ProtocolFilters::HS_STATUS)
        ->write(line.data(), static_cast<std::uint32_t>(line.size()));

    // Each field goes to the start: the written header lists them in reverse order.
    PFHeader header;
    header.addField("Content-Type", "text/html", true);
    header.addField("Content-Length", std::to_string(body.size()), true);
    header.addField("Connection", "close", true);
    header.addField("Cache-Control", "no-cache, no-store", true);
    for (const auto& [name, value] : extraFields) header.addField(name, value, true);
    WriteHeader(object, header);

    if (!body.empty())
        object->getStream(ProtocolFilters::HS_CONTENT)
            ->write(body.data(), static_cast<std::uint32_t>(body.size()));
    for (int i = 0; i < object->getStreamCount(); ++i) object->getStream(i)->seek(0, 0);
    ProtocolFilters::pf_postObject(id, object);
    object->free();
}

void NetFilter::PostNotFound(nfapi::ENDPOINT_ID id, const std::string& page) {
    PostResponse(id, "HTTP/1.1 404 Not Found", {}, page);
}

void NetFilter::PostRedirect(nfapi::ENDPOINT_ID id, const std::string& location) {
    PostResponse(id, "HTTP/1.1 302 Moved Temporarily", {{"Location", location}}, kRedirectBody);
}

void NetFilter::dataAvailable(nfapi::ENDPOINT_ID id, PFObject* object) {
    try {
        if (logEnabled_)
            log_->info("dataAvailable: Id: %v, type: %v", id, static_cast<int>(object->getType()));
        FilteringEngine* engine = GetEngine();
        if (engine && object->getType() == ProtocolFilters::OT_HTTP_REQUEST) {
            HandleRequest(id, *engine, object);
        } else if (engine && object->getType() == ProtocolFilters::OT_HTTP_RESPONSE) {
            HandleResponse(id, *engine, object);
        } else {
            ProtocolFilters::pf_postObject(id, object);
        }
    } catch (...) {
        // Traffic is never held back by a failure.
        if (logEnabled_) log_->error("dataAvailable: Exception !!");
        ProtocolFilters::pf_postObject(id, object);
    }
}

void NetFilter::HandleRequest(nfapi::ENDPOINT_ID id, FilteringEngine& engine, PFObject* object) {
    const std::string browserUrl = TakeDvWebField(object);

    const std::vector<std::string> parts =
        SplitAtBlanks(ReadStream(object->getStream(ProtocolFilters::HS_STATUS)));
    if (parts.size() != 3 || parts[1].empty() || parts[1] == "*") {
        ProtocolFilters::pf_postObject(id, object);
        return;
    }
    const std::string& target = parts[1];

    std::string fullUrl;
    if (IsAbsoluteTarget(target)) {
        fullUrl = target;
    } else {
        const std::string host = GetHeaderValue(object, "host");
        if (!host.empty())
            fullUrl = (engine.IsSSLForConnection(static_cast<std::int64_t>(id)) ? "https://" : "http://") +
                      host + target;
    }

    RequestVerdict verdict =
        engine.HTTPRequestSend(static_cast<std::int64_t>(id), target, fullUrl, browserUrl);
    if (!verdict.allow) {
        PostNotFound(id, verdict.body);
    } else if (!verdict.location.empty()) {
        PostRedirect(id, verdict.location);
    } else {
        if (!verdict.headers.empty()) {
            PFHeader header;
            ReadHeader(object, header);
            // Ours replace any field of the same name the client sent.
            for (const auto& [name, value] : verdict.headers) {
                header.removeFields(name);
                header.addField(name, value, true);
            }
            WriteHeader(object, header);
        }
        ProtocolFilters::pf_postObject(id, object);
    }
}

void NetFilter::HandleResponse(nfapi::ENDPOINT_ID id, FilteringEngine& engine, PFObject* object) {
    const auto cid = static_cast<std::int64_t>(id);
    // The header is read once for every field the decision needs.
    PFHeader header;
    ReadHeader(object, header);
    const std::string contentType = FieldValue(header, "Content-Type");
    const std::string charset = GetCharset(contentType);

    const std::string encoding = FieldValue(header, "Content-Encoding");
    if ((encoding == "gzip" || encoding == "br") && !engine.IsCriticalError() &&
        engine.IsSearchResultJson(cid, contentType)) {
        if (!ProtocolFilters::pf_unzipStream(object->getStream(ProtocolFilters::HS_CONTENT)) && logEnabled_)
            log_->info("dataAvailable: unzipStream error!");
    }

    const Content content = ReadContent(object->getStream(ProtocolFilters::HS_CONTENT));
    ResponseVerdict verdict =
        engine.HTTPRequestRecv(cid, contentType, charset, content.bytes.get(), content.size);
    if (!verdict.allow)
        PostNotFound(id, verdict.body);
    else
        ProtocolFilters::pf_postObject(id, object);
}

ProtocolFilters::PF_DATA_PART_CHECK_RESULT NetFilter::dataPartAvailable(nfapi::ENDPOINT_ID id,
                                                                        PFObject* object) {
    try {
        if (logEnabled_) log_->info("dataPartAvailable: Id: %v", id);
        FilteringEngine* engine = GetEngine();
        const auto cid = static_cast<std::int64_t>(id);
        switch (object->getType()) {
            case ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING: {
                if (object->getStreamCount() < 1 || !engine) return ProtocolFilters::DPCR_FILTER;
                const std::string bytes = ReadStream(object->getStream(0));
                const std::string host = bytes.substr(0, bytes.find('\0'));
                log_->info("dataPartAvailable: Id: %v SSL host: %v", id, host);
                log_->info("call SetIsSSLForConnection");
                engine->SetIsSSLForConnection(cid);
                log_->info("call SetIsSSLForConnection ok");
                return engine->CanInterceptSSL(cid, host) ? ProtocolFilters::DPCR_FILTER
                                                          : ProtocolFilters::DPCR_BYPASS;
            }
            case ProtocolFilters::OT_HTTP_RESPONSE: {
                PFHeader header;
                ReadHeader(object, header);
                const std::string contentType = FieldValue(header, "Content-Type");
                if (contentType.empty() || !engine) return ProtocolFilters::DPCR_FILTER;
                ContentPartVerdict verdict = engine->HTTPRequestReceivedNeedContent(
                    cid, contentType, AttachmentFileName(FieldValue(header, "Content-Disposition")));
                switch (verdict.result) {
                    case NeedFullContent:
                        return ProtocolFilters::DPCR_FILTER;
                    case AllowContent:
                        return ProtocolFilters::DPCR_BYPASS;
                    case BlockContent:
                        if (!verdict.body.empty()) PostNotFound(id, verdict.body);
                        return ProtocolFilters::DPCR_BLOCK_POSTED;
                    default:
                        return ProtocolFilters::DPCR_FILTER;
                }
            }
            default:
                return ProtocolFilters::DPCR_FILTER;
        }
    } catch (const std::exception& e) {
        if (logEnabled_) log_->error("dataPartAvailable: Exception !! %v", e.what());
    } catch (...) {
        if (logEnabled_) log_->error("dataPartAvailable: Exception !!");
    }
    return ProtocolFilters::DPCR_FILTER;
}
