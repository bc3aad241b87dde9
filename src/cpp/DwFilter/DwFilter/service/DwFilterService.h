// The service: names and accepted controls, the logging switch, the start and
// stop order of the network filter, the engine and the agent watchdog, the
// session-change and power reactions, and install and uninstall with the
// network driver's registration.
#pragma once

#include "service/AgentWatchDog.h"
#include "web/NetFilter.h"

#include <NTService.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace el {
class Logger;
}

class DwFilterService : public CNTService {
public:
    static constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                               SERVICE_ACCEPT_NETBINDCHANGE | SERVICE_ACCEPT_POWEREVENT |
                                               SERVICE_ACCEPT_SESSIONCHANGE;
    static constexpr DWORD kEventStarted = MSG_SERVICE_STARTED;
    static constexpr DWORD kEventStartFailed = MSG_SERVICE_START_FAILED;

    explicit DwFilterService(std::shared_ptr<AgentSystem> system = CreateDefaultAgentSystem());
    ~DwFilterService() override;

    DWORD ProcessShellCommand(CNTServiceCommandLineInfo& info) override;
    void Run(DWORD argc, LPWSTR* argv) override;
    void OnStop() override;
    void OnShutdown() override;
    DWORD OnPowerEvent(DWORD eventType, LPVOID eventData) override;
    void OnSessionChange(DWORD eventType, WTSSESSION_NOTIFICATION* notification) override;
    BOOL Install(std::wstring& errorMessage, DWORD& error) override;
    BOOL Uninstall(std::wstring& errorMessage, DWORD& error, DWORD waitTime) override;
    bool ConfigureService();

    const std::wstring& AppDir() const { return appDir_; }
    bool Verbose() const { return verbose_; }
    HANDLE StopEvent() const { return stopEvent_; }
    AgentWatchDog* WatchDog() const { return watchDog_.load(); }
    NetFilter* GetNetFilter() const { return netFilter_.load(); }

    // The data folder: the common application-data folder, "DravikWEB", "Agent".
    static std::wstring DataFolder();
    // The product's program data (databases, policy files, updates) and the
    // service's log belong to SYSTEM and Administrators alone: the log holds
    // every account's browsing, and a user who can open a file can hold its
    // locks. Existing files are narrowed too. False when one could not be.
    bool ProtectServiceFiles();

private:
    std::shared_ptr<AgentSystem> system_;
    std::wstring appDir_;
    el::Logger* log_;
    // Made by the constructor, before any handler can run, so that a stop
    // that arrives early is not lost.
    HANDLE stopEvent_;
    std::atomic<NetFilter*> netFilter_{nullptr};
    std::atomic<AgentWatchDog*> watchDog_{nullptr};
    bool verbose_ = false;
    bool suspended_ = false;
};

// The program: builds the service, parses the command line (the program's
// own, or the given words) and carries out its action; the result is the
// 32-bit exit code.
DWORD DwFilterMain();
DWORD DwFilterMain(const std::vector<std::wstring>& words);
