// NT-service class framework: a service class derives from CNTService,
// overrides Run and the control handlers it cares about, and hands the
// program's command line to ProcessShellCommand, which runs the service under
// the service control manager, in the console, or installs, uninstalls,
// starts, stops, pauses or continues the installed service.
#pragma once

#include <windows.h>

#include "NTServiceMsg.h"

#include <atomic>
#include <string>
#include <vector>

class CNTServiceCommandLineInfo {
public:
    enum ShellCommand {
        RunAsService = 0,
        StartTheService = 1,
        PauseService = 2,
        ContinueService = 3,
        StopService = 4,
        InstallService = 5,
        UninstallService = 6,
        DebugService = 7,
        ShowServiceHelp = 8,
    };

    CNTServiceCommandLineInfo();
    virtual ~CNTServiceCommandLineInfo();

    // One parameter of the command line; a leading '-' or '/' is optional.
    // Words are matched without regard to case; the first action word decides.
    virtual void ParseParam(const wchar_t* param, BOOL flag, BOOL last);

    int m_nShellCommand;
    DWORD m_dwTimeout;  // wait for start, stop, pause, continue and uninstall (ms)
    BOOL m_bSilent;
    BOOL m_bAutoStart;
    BOOL m_bEnableServiceLogonRight;
    std::wstring m_sServiceName;         // SN:
    std::wstring m_sServiceDisplayName;  // SDN:
    std::wstring m_sServiceDescription;  // SD:
    std::wstring m_sServiceCommandLine;  // SCL:
    std::wstring m_sUserName;            // U:
    std::wstring m_sPassword;            // P: never logged or shown

private:
    bool m_bActionSeen;
};

class CNTService {
public:
    // Event ids of the framework's message table (NTServiceMsg.mc; the program
    // is registered as its event source's message file at install).
    static constexpr DWORD MSG_SERVICE_STARTED = EVMSG_STARTED;
    static constexpr DWORD MSG_SERVICE_START_FAILED = EVMSG_START_FAILED;
    static constexpr DWORD MSG_INFORMATION = EVMSG_INFORMATION;
    static constexpr DWORD MSG_WARNING = EVMSG_WARNING;
    static constexpr DWORD MSG_ERROR = EVMSG_ERROR;

    CNTService(LPCWSTR serviceName, LPCWSTR displayName, DWORD controlsAccepted,
               LPCWSTR description = nullptr);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // Parses the program's own command line (GetCommandLineW), or the given words.
    void ParseCommandLine(CNTServiceCommandLineInfo& info);
    void ParseCommandLine(CNTServiceCommandLineInfo& info, const std::vector<std::wstring>& words);

    // Carries out the parsed action; the result is the program's exit code.
    virtual DWORD ProcessShellCommand(CNTServiceCommandLineInfo& info);

    // The service body: runs on the service thread (or the console's main
    // thread) and returns when the service has stopped.
    virtual void Run(DWORD argc, LPWSTR* argv) = 0;

    // Control handlers, called on the control thread. The defaults of OnStop
    // and OnShutdown report stop-pending; the framework's stop event is set
    // before either is called.
    virtual void OnStop();
    virtual void OnShutdown();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnInterrogate();
    virtual DWORD OnPowerEvent(DWORD eventType, LPVOID eventData);
    virtual void OnSessionChange(DWORD eventType, WTSSESSION_NOTIFICATION* notification);
    virtual DWORD OnUserDefinedRequest(DWORD control);

    virtual BOOL Install(std::wstring& errorMessage, DWORD& error);
    virtual BOOL Uninstall(std::wstring& errorMessage, DWORD& error, DWORD waitTime);

    // Status for the service control manager; a no-op in the console.
    BOOL ReportStatus(DWORD currentState, DWORD waitHint = 0, DWORD exitCode = NO_ERROR);
    // One entry in the event log under the event-log source name.
    BOOL ReportEvent(WORD type, DWORD eventId, const std::vector<std::wstring>& strings = {});

    // The stop request: the event exists from construction on, so a stop that
    // arrives before Run has made its own objects is not lost.
    HANDLE GetStopEvent() const { return m_hStopEvent; }
    bool IsStopRequested() const;
    bool IsConsoleMode() const { return m_bConsole; }

    // Properties used at install and for the event log.
    void SetServiceName(const std::wstring& name) { m_sServiceName = name; }
    void SetDisplayName(const std::wstring& name) { m_sDisplayName = name; }
    void SetDescription(const std::wstring& text) { m_sDescription = text; }
    void SetEventLogSourceName(const std::wstring& name) { m_sEventLogSource = name; }
    void SetControlsAccepted(DWORD controls) { m_dwControlsAccepted = controls; }
    void SetBinaryPathName(const std::wstring& path) { m_sBinaryPathName = path; }
    void SetLoadOrderGroup(const std::wstring& group) { m_sLoadOrderGroup = group; }
    void SetServiceType(DWORD type) { m_dwServiceType = type; }
    void SetStartType(DWORD type) { m_dwStartType = type; }
    void SetErrorControl(DWORD errorControl) { m_dwErrorControl = errorControl; }
    void SetDependencies(const std::vector<std::wstring>& dependencies) { m_Dependencies = dependencies; }
    // Which of SN:, SDN:, SD: and SCL: the command line may set.
    void AllowCommandLineNames(bool name, bool displayName, bool description, bool commandLine);

    const std::wstring& GetServiceName() const { return m_sServiceName; }
    const std::wstring& GetDisplayName() const { return m_sDisplayName; }
    const std::wstring& GetDescription() const { return m_sDescription; }
    const std::wstring& GetEventLogSourceName() const { return m_sEventLogSource; }
    DWORD GetControlsAccepted() const { return m_dwControlsAccepted; }
    // The command line registered at install: the program path in quotes,
    // then the SCL: arguments.
    std::wstring GetInstallCommandLine() const;

protected:
    // Grants the account the right to log on as a service (option
    // EnableServiceLogonRight); true when granted or nothing to do.
    virtual BOOL EnableServiceLogonRight(const std::wstring& account, std::wstring& errorMessage,
                                         DWORD& error);
    // Shows a failure of an action unless `silent`.
    virtual void DisplayMessage(const std::wstring& text);

    DWORD StartService(DWORD timeout, std::wstring& errorMessage);
    DWORD ControlAndWait(DWORD control, DWORD pendingState, DWORD finalState, DWORD timeout,
                         std::wstring& errorMessage);
    DWORD RunInConsole();
    DWORD RunAsService();

private:
    static void WINAPI ServiceMainThunk(DWORD argc, LPWSTR* argv);
    static DWORD WINAPI ControlHandlerThunk(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
    static BOOL WINAPI ConsoleHandlerThunk(DWORD ctrlType);
    void ServiceMain(DWORD argc, LPWSTR* argv);
    DWORD HandleControl(DWORD control, DWORD eventType, LPVOID eventData);
    void ApplyCommandLine(const CNTServiceCommandLineInfo& info);

    std::wstring m_sServiceName;
    std::wstring m_sDisplayName;
    std::wstring m_sDescription;
    std::wstring m_sEventLogSource;
    std::wstring m_sBinaryPathName;
    std::wstring m_sLoadOrderGroup;
    std::wstring m_sExtraCommandLine;
    std::wstring m_sUserName;
    std::wstring m_sPassword;
    std::vector<std::wstring> m_Dependencies;
    DWORD m_dwServiceType;
    DWORD m_dwStartType;
    DWORD m_dwErrorControl;
    DWORD m_dwControlsAccepted;
    DWORD m_dwCheckPoint;
    bool m_bAllowName, m_bAllowDisplayName, m_bAllowDescription, m_bAllowCommandLine;
    bool m_bEnableLogonRight;
    bool m_bConsole;
    HANDLE m_hStopEvent;
    std::atomic<int> m_nConsoleHandlers;  // console handlers still running
    SERVICE_STATUS_HANDLE m_hStatus;
    CRITICAL_SECTION m_StatusLock;
    DWORD m_dwCurrentState;

    static CNTService* s_pService;
};
