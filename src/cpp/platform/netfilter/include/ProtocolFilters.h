// Protocol layer over the network-filter driver, as the service calls it: an
// event sink per process, protocol filters per connection, objects made of
// streams that the layer decodes (HTTP requests and responses, the TLS
// handshake part with the server name) and posts on. On Linux a recording
// stand-in; the test-control API is dwplatform/netfilter.h.
#pragma once

#include <nfapi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ProtocolFilters {

using nfapi::ENDPOINT_ID;

// Object types the service handles.
enum PF_ObjectType : int {
    OT_NULL = 0,
    OT_SSL_HANDSHAKE_OUTGOING = 101,  // the server name of an outgoing TLS connection
    OT_HTTP_REQUEST = 200,
    OT_HTTP_RESPONSE = 201,
};

// Streams of an HTTP object.
enum PF_HttpStream : int { HS_STATUS = 0, HS_HEADER = 1, HS_CONTENT = 2 };

// Answers of dataPartAvailable.
enum PF_DATA_PART_CHECK_RESULT : int {
    DPCR_FILTER = 1,        // hand over the whole object (for a TLS part: decrypt the connection)
    DPCR_BYPASS = 3,        // pass without inspection
    DPCR_BLOCK_POSTED = 4,  // a block answer was posted instead
};

// A byte stream positioned like a file.
class PFStream {
public:
    virtual ~PFStream() = default;
    // origin: 0 begin, 1 current, 2 end; returns the new position.
    virtual std::uint64_t seek(std::int64_t offset, int origin) = 0;
    virtual std::uint32_t read(void* buffer, std::uint32_t size) = 0;
    virtual std::uint32_t write(const void* buffer, std::uint32_t size) = 0;
    virtual std::uint64_t size() = 0;
    // Cuts the stream at the current position.
    virtual std::uint64_t setEndOfStream() = 0;
    virtual void reset() = 0;
};

// An object of one connection: a type, a direction and its streams.
class PFObject {
public:
    virtual ~PFObject() = default;
    virtual PF_ObjectType getType() = 0;
    virtual void setType(PF_ObjectType type) = 0;
    virtual int getStreamCount() = 0;
    virtual PFStream* getStream(int index) = 0;
    virtual bool isReadOnly() = 0;
    virtual void setReadOnly(bool value) = 0;
    virtual PFObject* clone() = 0;
    virtual PFObject* detach() = 0;
    virtual void free() = 0;
};

// A new object with `streams` empty streams; release with free().
PFObject* PFObject_create(PF_ObjectType type, int streams);

// Header fields in their order; names compared without regard to case.
struct PFHeaderField {
    std::string name;
    std::string value;
};

class PFHeader {
public:
    void addField(const std::string& name, const std::string& value, bool toStart = false);
    // Removes every field of that name; `exact` false removes names that begin with it.
    void removeFields(const std::string& name, bool exact = true);
    // The first field of that name, or null.
    const PFHeaderField* findFirstField(const std::string& name) const;
    std::size_t size() const { return fields_.size(); }
    const PFHeaderField* getField(std::size_t index) const {
        return index < fields_.size() ? &fields_[index] : nullptr;
    }
    void clear() { fields_.clear(); }
    // "Name: value" lines, each ending with CR LF.
    std::string toString() const;

private:
    std::vector<PFHeaderField> fields_;
};

// Reads "Name: value" lines from the start of the stream; false when none parse.
bool pf_readHeader(PFStream* stream, PFHeader* header);
// Replaces the stream's content by the header's lines.
bool pf_writeHeader(PFStream* stream, const PFHeader* header);

// The layer's event sink. The layer calls it on its own threads, several at a time.
class PFEvents {
public:
    virtual ~PFEvents() = default;
    virtual void threadStart() = 0;
    virtual void threadEnd() = 0;
    virtual void tcpConnectRequest(ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) = 0;
    virtual void tcpConnected(ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) = 0;
    virtual void tcpClosed(ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) = 0;
    virtual void udpCreated(ENDPOINT_ID id, nfapi::PNF_UDP_CONN_INFO pConnInfo) = 0;
    virtual void udpConnectRequest(ENDPOINT_ID id, nfapi::PNF_UDP_CONN_REQUEST pConnReq) = 0;
    virtual void udpClosed(ENDPOINT_ID id, nfapi::PNF_UDP_CONN_INFO pConnInfo) = 0;
    virtual void dataAvailable(ENDPOINT_ID id, PFObject* object) = 0;
    virtual PF_DATA_PART_CHECK_RESULT dataPartAvailable(ENDPOINT_ID id, PFObject* object) = 0;
    virtual nfapi::NF_STATUS tcpPostSend(ENDPOINT_ID id, const char* buf, int len) = 0;
    virtual nfapi::NF_STATUS tcpPostReceive(ENDPOINT_ID id, const char* buf, int len) = 0;
    virtual nfapi::NF_STATUS tcpSetConnectionState(ENDPOINT_ID id, int suspended) = 0;
    virtual nfapi::NF_STATUS udpPostSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf,
                                         int len, nfapi::PNF_UDP_OPTIONS options) = 0;
    virtual nfapi::NF_STATUS udpPostReceive(ENDPOINT_ID id, const unsigned char* remoteAddress,
                                            const char* buf, int len, nfapi::PNF_UDP_OPTIONS options) = 0;
    virtual nfapi::NF_STATUS udpSetConnectionState(ENDPOINT_ID id, int suspended) = 0;
};

// Forwards the post and state operations to the driver unchanged.
class PFEventsDefault : public PFEvents {
public:
    void threadStart() override {}
    void threadEnd() override {}
    void tcpConnectRequest(ENDPOINT_ID, nfapi::PNF_TCP_CONN_INFO) override {}
    void tcpConnected(ENDPOINT_ID, nfapi::PNF_TCP_CONN_INFO) override {}
    void tcpClosed(ENDPOINT_ID, nfapi::PNF_TCP_CONN_INFO) override {}
    void udpCreated(ENDPOINT_ID, nfapi::PNF_UDP_CONN_INFO) override {}
    void udpConnectRequest(ENDPOINT_ID, nfapi::PNF_UDP_CONN_REQUEST) override {}
    void udpClosed(ENDPOINT_ID, nfapi::PNF_UDP_CONN_INFO) override {}
    void dataAvailable(ENDPOINT_ID, PFObject*) override {}
    PF_DATA_PART_CHECK_RESULT dataPartAvailable(ENDPOINT_ID, PFObject*) override { return DPCR_BYPASS; }
    nfapi::NF_STATUS tcpPostSend(ENDPOINT_ID id, const char* buf, int len) override {
        return nfapi::nf_tcpPostSend(id, buf, len);
    }
    nfapi::NF_STATUS tcpPostReceive(ENDPOINT_ID id, const char* buf, int len) override {
        return nfapi::nf_tcpPostReceive(id, buf, len);
    }
    nfapi::NF_STATUS tcpSetConnectionState(ENDPOINT_ID id, int suspended) override {
        return nfapi::nf_tcpSetConnectionState(id, suspended);
    }
    nfapi::NF_STATUS udpPostSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                                 nfapi::PNF_UDP_OPTIONS options) override {
        return nfapi::nf_udpPostSend(id, remoteAddress, buf, len, options);
    }
    nfapi::NF_STATUS udpPostReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf,
                                    int len, nfapi::PNF_UDP_OPTIONS options) override {
        return nfapi::nf_udpPostReceive(id, remoteAddress, buf, len, options);
    }
    nfapi::NF_STATUS udpSetConnectionState(ENDPOINT_ID id, int suspended) override {
        return nfapi::nf_udpSetConnectionState(id, suspended);
    }
};

// Non-zero on success; from then on the layer calls the sink.
int pf_init(PFEvents* events, const wchar_t* programFolder);
void pf_free();
// The driver-event handler to give to nf_init.
nfapi::NF_EventHandler* pf_getNFEventHandler();
// Attaches a protocol filter to one connection.
bool pf_addFilter(ENDPOINT_ID id, int filterType, std::uint32_t flags, int target, int baseType);
// Sends the object on in its direction.
bool pf_postObject(ENDPOINT_ID id, PFObject* object);
// Decompresses a gzip, zlib or brotli stream in place; non-zero on success (the
// stream is left as it was otherwise).
int pf_unzipStream(PFStream* stream);
void pf_setRootSSLCertSubject(const char* subject);

}  // namespace ProtocolFilters
