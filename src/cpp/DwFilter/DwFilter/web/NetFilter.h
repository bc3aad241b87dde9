// The service's event sink for the network-filter driver and its protocol
// layer: starts both, installs the driver's rules, names the root certificate
// used for TLS interception, turns connection events into verdicts and
// protocol filters, hands HTTP objects to the engine's decisions and answers
// blocked traffic with a generated response; and stops everything again.
#pragma once

#include <ProtocolFilters.h>
#include <nfapi.h>

#include <windows.h>

#include "engine/WebVerdicts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace el {
class Logger;
}

class FilteringEngine;

class NetFilter : public ProtocolFilters::PFEventsDefault {
public:
    NetFilter(const std::wstring& programFolder, bool logEnabled);
    NetFilter(const NetFilter&) = delete;
    NetFilter& operator=(const NetFilter&) = delete;

    // True when the protocol layer and the driver both started.
    bool Initialize();
    // Frees the driver and the layer when they were started and stops the engine.
    void Done();
    void AddRules();

    void SetEngine(FilteringEngine* engine) { engine_.store(engine); }
    FilteringEngine* GetEngine() const { return engine_.load(); }
    const std::string& GetLastError() const { return lastError_; }
    bool IsInitialised() const { return initialised_; }

    // Process ids whose image name, lower-cased, is exactly the name (a
    // snapshot of the running processes); replaceable for tests.
    using ProcessFinder = std::function<std::vector<DWORD>(const std::wstring& lowerImageName)>;
    void SetProcessFinder(ProcessFinder finder) { findProcesses_ = std::move(finder); }

    // Connection events.
    void tcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) override;
    void tcpConnected(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) override;
    void tcpClosed(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) override;
    void udpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_UDP_CONN_REQUEST pConnReq) override;
    // Whole HTTP objects, and the TLS handshake part or a response's header part.
    void dataAvailable(nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object) override;
    ProtocolFilters::PF_DATA_PART_CHECK_RESULT dataPartAvailable(nfapi::ENDPOINT_ID id,
                                                                 ProtocolFilters::PFObject* object) override;

    // The engine's verdict for a connection, written into the description's
    // filtering flag; an own process gets a driver rule that passes it from now on.
    ConnectionVerdict NewConnection(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo);

    // HTTP objects.
    static std::string ReadStream(ProtocolFilters::PFStream* stream);
    // The stream's bytes in a buffer that is not filled before the read (a body
    // is read once per response); `size` is what the stream gave.
    struct Content {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    static Content ReadContent(ProtocolFilters::PFStream* stream);
    // The first field of that name in the header stream; empty when there is none.
    static std::string GetHeaderValue(ProtocolFilters::PFObject* object, const std::string& name);
    static std::string GetContentType(ProtocolFilters::PFObject* object);
    // The file name of an "attachment" disposition; empty otherwise.
    static std::string GetAttachmentFileName(ProtocolFilters::PFObject* object);
    // The charset parameter of a content type; empty when there is none.
    static std::string GetCharset(const std::string& contentType);
    // Builds a response (status line, the fixed fields, the extra ones, the body) and posts it.
    static void PostResponse(nfapi::ENDPOINT_ID id, const std::string& statusLine,
                             const std::vector<std::pair<std::string, std::string>>& extraFields,
                             const std::string& body);
    static void PostNotFound(nfapi::ENDPOINT_ID id, const std::string& page);
    static void PostRedirect(nfapi::ENDPOINT_ID id, const std::string& location);

    static constexpr const char* kDriverName = "dvwebfilter";
    static constexpr const char* kRootCertSubject = "DravikWEB";

private:
    void HandleRequest(nfapi::ENDPOINT_ID id, FilteringEngine& engine, ProtocolFilters::PFObject* object);
    void HandleResponse(nfapi::ENDPOINT_ID id, FilteringEngine& engine, ProtocolFilters::PFObject* object);

    el::Logger* log_;
    std::atomic<FilteringEngine*> engine_{nullptr};
    bool initialised_ = false;
    std::wstring programFolder_;
    bool logEnabled_;
    std::string lastError_;
    ProcessFinder findProcesses_;
};

// The running processes whose image name, lower-cased, equals the name.
std::vector<DWORD> FindProcessesByImageName(const std::wstring& lowerImageName);
