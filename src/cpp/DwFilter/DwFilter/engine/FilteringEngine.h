// The single object that holds the service's filtering state: folders and
// path macros, the agent configuration, the content-filter store, the policy
// collections and the signal listener. The network road and the process road
// call its member operations on their own threads.
#pragma once

#include "engine/ProcessRegistry.h"
#include "policy/ApiCollections.h"
#include "store/ContentFilterStore.h"
#include "policy/MacroDictionary.h"
#include "service/Signaler.h"
#include "system/SystemInfo.h"

#include <brenhall/Exceptions.h>
#include <brenhall/JsonConfig.h>

#include <windows.h>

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
    virtual ~FilteringEngine();
    FilteringEngine(const FilteringEngine&) = delete;
    FilteringEngine& operator=(const FilteringEngine&) = delete;

    virtual void SetCriticalError(const std::wstring& text);
    virtual void SetFileVersion(const std::string& name, const std::string& value);
    // Reports a blocked address to the session of the process; called without the engine lock.
    virtual void UrlBlocked(ProcessEntry process, const std::string& fullUrl, const std::string& title,
                            std::uint8_t category, std::int16_t stateFlags);
    virtual bool OpenDb(const std::wstring& dbFolder);
    virtual void CloseDb();
    // Pulses signal 0; the rest stays usable.
    virtual void Stop();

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
    bool IsSystemProcess(const brenhall::ProcessInfo& info) const;
    // The folder of the product's installation: the parent of the program folder.
    const std::wstring& InstallDir() const { return installDir_; }

    Signaler& GetSignaler() { return signaler_; }
    // The engine lock (recursive), taken by the network, process-filter and signal threads alike.
    brenhall::CriticalSection& Lock() { return lock_; }

    // Read under Lock() when other threads may run.
    bool IsCriticalError() const { return criticalError_; }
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
    // Lets the signal thread reach the engine only while it exists.
    // The folders inside which names of the product and of trusted helpers count.
    void SetTrustedFolders();

    struct CallbackGate {
        std::mutex mutex;
        FilteringEngine* engine = nullptr;
    };

    el::Logger* log_;
    std::unique_ptr<brenhall::ContentFilterStore> db_;
    brenhall::CriticalSection lock_;
    std::wstring criticalErrorText_;
    std::vector<std::string> bhHostsMacros_;
    bool criticalError_ = false;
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
    std::shared_ptr<CallbackGate> gate_;
    Signaler signaler_;
    std::unique_ptr<NamedPipeOutboundServer> pipeServer_;
    el::Logger* cbfsLog_;
    bool startCalled_ = false;
    bool processFilterStarted_ = false;
    std::int32_t deviceType_ = 1;
};
