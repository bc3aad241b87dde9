// The service's event sink for the network-filter driver and its protocol
// layer: starts both, installs the driver's rules, names the root certificate
// used for TLS interception, and stops everything again.
#pragma once

#include <ProtocolFilters.h>
#include <nfapi.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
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

    // Connection events, HTTP objects and the TLS handshake part are handled
    // here once the connection verdict and the HTTP object handling join.

    static constexpr const char* kDriverName = "dvwebfilter";
    static constexpr const char* kRootCertSubject = "DravikWEB";

private:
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
