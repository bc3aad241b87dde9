// The single object that holds the service's filtering state: folders and
// path macros, the agent configuration, the content-filter store, the policy
// collections and the signal listener. The network road and the process road
// call its member operations on their own threads.
#pragma once

#include "engine/ProcessRegistry.h"
#include "engine/WebVerdicts.h"
#include "policy/ApiCollections.h"
#include "store/ContentFilterStore.h"
#include "policy/MacroDictionary.h"
#include "process/CBFSFilter.h"
#include "service/Signaler.h"
#include "system/SystemInfo.h"

#include <brenhall/Exceptions.h>
#include <brenhall/JsonConfig.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace el {
class Logger;
}

class NamedPipeOutboundServer;

class FilteringEngine {
public:
    FilteringEngine(const std::wstring& appDir, const std::wstring& dataDir, bool logEnabled);
    FilteringEngine(const FilteringEngine&) = delete;
    FilteringEngine& operator=(const FilteringEngine&) = delete;

    // The virtual operations, in their slot order.
    virtual void SetCriticalError(const std::wstring& text);
    virtual void SetFileVersion(const std::string& name, const std::string& value);
    // Reports a blocked address to the session of the process; called without the engine lock.
    virtual void UrlBlocked(ProcessEntry process, const std::string& fullUrl, const std::string& title,
                            std::uint8_t category, std::int16_t stateFlags);
    virtual ~FilteringEngine();
    virtual bool OpenDb(const std::wstring& dbFolder);
    virtual void CloseDb();
    // Pulses signal 0 and stops process filtering; the rest stays usable.
    // Process filtering never starts after Stop.
    virtual void Stop();
    // The host is one of the product's own (an entry of "bhhosts" or a subdomain of one).
    virtual bool IsBhHost(const std::string& host);
    // True when the TLS connection is to be decrypted.
    virtual bool CanInterceptSSL(std::int64_t id, const std::string& host);
    // Marks a known connection as TLS; an unknown id changes nothing.
    virtual void SetIsSSLForConnection(std::int64_t id);
    virtual bool IsSSLForConnection(std::int64_t id);

    // Signal listener callback.
    void OnSignal(DWORD signal);

    // Whether an entry of the system database's "historylogexclusions" lines
    // occurs in the address (an empty line occurs in every address).
    bool IsInHistoryLogExclusions(const std::string& address);
    // A text for a history-log record: valid UTF-8 (invalid sequences become
    // U+FFFD) of at most 512 bytes, cut at a character boundary.
    static std::string RecordText(const std::string& text);
    // The outbound session pipe; null only while the constructor runs.
    NamedPipeOutboundServer* PipeServer() { return pipeServer_.get(); }

    // Process-creation control. Start runs at most once (callers test
    // StartCalled under the lock); true when the component filters.
    bool Start();
    int ProcessCreation(CBProcessProcessCreationEventParams* params);
    int ProcessTermination(CBProcessProcessTerminationEventParams* params);
    // Read under Lock().
    bool StartCalled() const { return startCalled_; }
    bool ProcessFilterStarted() const { return processFilterStarted_; }

    // Engine configuration.
    void SetFolders(const std::wstring& appDir, const std::wstring& dataDir);
    void SetPathMacros();
    bool ReadAgentConfig(const std::wstring& path, brenhall::JsonConfig& config);
    bool LoadAgentConfig(const std::wstring& path);
    static bool ApplyPendingUpdate(const std::wstring& dbPath);
    // The agent configuration file: the parent folder of the program folder, "agent.cfg".
    std::wstring AgentConfigPath() const { return appDir_ + L"..\\agent.cfg"; }

    // Process and connection registry. Every operation takes the engine lock
    // itself (it is recursive, so callers that hold it may call them too). No
    // lookup inserts: a missing entry is reported, never created empty.
    //
    // Builds the entry of a running process and stores it, replacing one with
    // the same id; false (nothing stored) when its information or its session
    // cannot be read.
    bool AddProcess(DWORD pid);
    // Copies out the known entry, or adds it first.
    bool GetOrAddProcess(DWORD pid, ProcessEntry& entry);
    // Copies out the known entry; false when there is none.
    bool FindProcess(DWORD pid, ProcessEntry& entry);
    // Writes an entry back only while its id is still in the table.
    bool StoreProcess(const ProcessEntry& entry);
    void RemoveProcess(DWORD pid);
    std::vector<DWORD> ProcessIds();
    // Stores a new connection, replacing one with the same id.
    void AddConnection(std::int64_t id, const ConnectionEntry& entry);
    bool FindConnection(std::int64_t id, ConnectionEntry& entry);
    // Writes the entry back only while the connection is still in the table.
    bool StoreConnection(std::int64_t id, const ConnectionEntry& entry);
    // Forgets a closed connection and, when it was its process's last one, the
    // process entry too, in one hold of the lock (so a connection opened in
    // between is never left without its process). False for an unknown id.
    bool CloseConnection(std::int64_t id, DWORD* pid = nullptr, bool* processRemoved = nullptr);
    std::size_t ConnectionCount();

    // The product's own programs and the system's processes.
    bool IsBHProcess(const brenhall::ProcessInfo& info) const;
    // Whether the own process an entry describes still has its pid, as the
    // same program under the same account.
    bool StillTheOwnProcess(const ProcessEntry& entry) const;
    bool IsSystemProcess(const brenhall::ProcessInfo& info) const;
    // The folder of the product's installation: the parent of the program folder.
    const std::wstring& InstallDir() const { return installDir_; }
    // The SID of the service's account: the only one the product's programs run under.
    const std::wstring& ServiceSid() const { return serviceSid_; }

    // Web road: connection verdicts, TLS decisions, requests and responses
    // (defined in the web/ room). Each copies what it reads under the engine
    // lock, decides without it and writes the connection entry back only while
    // the connection is still open; UrlBlocked runs after the lock is released.
    ConnectionVerdict NewConnection(std::int64_t id, DWORD pid, const std::uint8_t* remoteAddress);
    RequestVerdict HTTPRequestSend(std::int64_t id, const std::string& target, const std::string& fullUrl,
                                   const std::string& browserUrl);
    ContentPartVerdict HTTPRequestReceivedNeedContent(std::int64_t id, const std::string& contentType,
                                                      const std::string& fileName);
    ResponseVerdict HTTPRequestRecv(std::int64_t id, const std::string& contentType,
                                    const std::string& charset, const char* content, std::size_t length);
    SearchDecision ApplySearchPolicy(const WebDecisionCopy& copy, const std::string& target,
                                     const brenhall::UrlInfo& url);
    // The connection's last request was a Google search whose JSON result is analysed.
    bool IsSearchResultJson(std::int64_t id, const std::string& contentType);
    // The connection entry, its process entry and the settings values a decision
    // reads, copied under the lock; false when no process entry with settings
    // can be found or added (the decision then blocks).
    bool CopyForDecision(std::int64_t id, WebDecisionCopy& copy);

    // Block pages. The variables of one block come from the request's own copies
    // and never go into the shared dictionary; building takes the engine lock.
    BlockPageValues SetBlockPageMacros(const ConnectionEntry& entry, const ProcessEntry& process,
                                       bool contentBlock) const;
    std::string BuildBlockPage(const ConnectionEntry& entry, const std::string& templateName,
                               const BlockPageValues& values);
    std::string BuildCriticalErrorPage();
    std::string ContentVerdictText(const brenhall::ContentVerdict& verdict);

    Signaler& GetSignaler() { return signaler_; }
    // The engine lock (recursive), taken by the network, process-filter and signal threads alike.
    brenhall::CriticalSection& Lock() { return lock_; }

    bool IsCriticalError() const { return criticalError_.load(std::memory_order_acquire); }
    // Read under Lock() when other threads may run.
    const std::wstring& CriticalErrorText() const { return criticalErrorText_; }
    std::int32_t DeviceType() const { return deviceType_; }
    const std::wstring& AppDir() const { return appDir_; }
    const std::wstring& DataDir() const { return dataDir_; }
    const std::wstring& DbDir() const { return dbDir_; }
    const std::vector<std::string>& BhHostsMacros() const { return bhHostsMacros_; }
    brenhall::MacroDictionary& Macros() { return macros_; }
    brenhall::ContentFilterStore* Db() { return db_.get(); }
    ApiCollections* Collections() { return collections_.get(); }
    bool LogEnabled() const { return logEnabled_; }

private:
    // Expands a page: the dictionary in the text, then the values (escaped) in one pass.
    std::string ExpandPage(const std::string& text, const BlockPageValues& values);

    // Lets the signal thread reach the engine only while it exists.
    // The folders inside which names of the product and of trusted helpers count.
    void SetTrustedFolders();
    // Under the lock: Start when it was not called yet and the policies need it.
    // Signal 1 and the constructor log different lines when it does not start.
    void StartIfRequired(bool fromSignal);
    // Resets the established IPv4 connections of the process (signal 1).
    void ResetTcpConnections(DWORD pid);
    bool SendSecureAttentionSequence();

    struct CallbackGate {
        std::mutex mutex;
        FilteringEngine* engine = nullptr;
    };

    el::Logger* log_;
    std::unique_ptr<brenhall::ContentFilterStore> db_;
    brenhall::CriticalSection lock_;
    std::wstring criticalErrorText_;
    std::vector<std::string> bhHostsMacros_;
    std::atomic<bool> criticalError_{false};
    bool logEnabled_;
    std::unique_ptr<ApiCollections> collections_;
    brenhall::MacroDictionary macros_;
    brenhall::JsonConfig agentConfig_;
    std::wstring appDir_;
    std::wstring dataDir_;
    std::wstring dbDir_;
    std::map<DWORD, ProcessEntry> processes_;
    std::map<std::int64_t, ConnectionEntry> connections_;
    std::wstring installDir_;
    std::vector<std::wstring> trustedFolders_;  // install, Windows and program-files folders
    std::wstring serviceSid_;                   // the account the service runs under
    std::shared_ptr<CallbackGate> gate_;
    Signaler signaler_;
    std::unique_ptr<NamedPipeOutboundServer> pipeServer_;
    el::Logger* cbfsLog_;
    CBFSFilter processFilter_;
    bool startCalled_ = false;
    bool processFilterStarted_ = false;
    std::int32_t deviceType_ = 1;
    bool stopped_ = false;               // Stop or the destructor ran: no Start from now on
    bool processFilterStopped_ = false;  // the component's stop was asked for
};
