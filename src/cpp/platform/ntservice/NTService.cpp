#include "NTService.h"

#include <cstdio>
#include <cwctype>
#include <map>

#ifndef _WIN32
#include <dwplatform/kernel.h>
#endif
#include <ntsecapi.h>

namespace {

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    size_t n = std::wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// The text after `prefix` when `param` starts with it (any case).
bool OptionValue(const std::wstring& param, const wchar_t* prefix, std::wstring& value) {
    size_t n = std::wcslen(prefix);
    if (param.size() < n || !EqualsNoCase(param.substr(0, n), prefix)) return false;
    value = param.substr(n);
    return true;
}

// Splits a command line the way Windows programs read theirs.
std::vector<std::wstring> SplitCommandLine(const wchar_t* text) {
    std::vector<std::wstring> words;
    if (!text) return words;
    std::wstring line(text);
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= n) break;
        std::wstring word;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            if (line[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == L'\\') ++slashes, ++i;
                if (i < n && line[i] == L'"') {
                    word.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        word.push_back(L'"');
                        ++i;
                    }
                } else {
                    word.append(slashes, L'\\');
                }
            } else if (line[i] == L'"') {
                quoted = !quoted;
                ++i;
            } else {
                word.push_back(line[i++]);
            }
        }
        words.push_back(word);
    }
    return words;
}

void WipeText(std::wstring& text) {
    volatile wchar_t* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

std::wstring ErrorText(const wchar_t* what, DWORD error) {
    wchar_t buf[64];
    std::swprintf(buf, 64, L", error %lu", static_cast<unsigned long>(error));
    return std::wstring(what) + buf;
}

}  // namespace

// --- command line ---------------------------------------------------------------

CNTServiceCommandLineInfo::CNTServiceCommandLineInfo()
    : m_nShellCommand(RunAsService),
      m_dwTimeout(5000),
      m_bSilent(FALSE),
      m_bAutoStart(FALSE),
      m_bEnableServiceLogonRight(FALSE),
      m_bActionSeen(false) {}

CNTServiceCommandLineInfo::~CNTServiceCommandLineInfo() {
    WipeText(m_sPassword);
}

void CNTServiceCommandLineInfo::ParseParam(const wchar_t* param, BOOL, BOOL) {
    if (!param) return;
    std::wstring p(param);
    if (!p.empty() && (p[0] == L'-' || p[0] == L'/')) p.erase(0, 1);

    struct Word {
        const wchar_t* text;
        int action;
    };
    static const Word actions[] = {
        {L"install", InstallService},   {L"uninstall", UninstallService}, {L"remove", UninstallService},
        {L"start", StartTheService},    {L"pause", PauseService},         {L"continue", ContinueService},
        {L"stop", StopService},         {L"console", DebugService},       {L"app", DebugService},
        {L"application", DebugService}, {L"debug", DebugService},         {L"help", ShowServiceHelp},
        {L"?", ShowServiceHelp},
    };
    for (const Word& w : actions)
        if (EqualsNoCase(p, w.text)) {
            if (!m_bActionSeen) {
                m_nShellCommand = w.action;
                m_bActionSeen = true;
            }
            return;
        }
    if (EqualsNoCase(p, L"silent")) {
        m_bSilent = TRUE;
        return;
    }
    if (EqualsNoCase(p, L"auto")) {
        m_bAutoStart = TRUE;
        return;
    }
    if (EqualsNoCase(p, L"EnableServiceLogonRight")) {
        m_bEnableServiceLogonRight = TRUE;
        return;
    }
    std::wstring value;
    if (OptionValue(p, L"T:", value)) {
        wchar_t* end = nullptr;
        unsigned long t = std::wcstoul(value.c_str(), &end, 10);
        if (!value.empty() && end && *end == 0) m_dwTimeout = static_cast<DWORD>(t);
    } else if (OptionValue(p, L"SN:", value)) {
        m_sServiceName = value;
    } else if (OptionValue(p, L"SDN:", value)) {
        m_sServiceDisplayName = value;
    } else if (OptionValue(p, L"SD:", value)) {
        m_sServiceDescription = value;
    } else if (OptionValue(p, L"SCL:", value)) {
        m_sServiceCommandLine = value;
    } else if (OptionValue(p, L"U:", value)) {
        m_sUserName = value;
    } else if (OptionValue(p, L"P:", value)) {
        WipeText(m_sPassword);
        m_sPassword = value;
        WipeText(value);
    }
}

// --- the service object -------------------------------------------------------------

CNTService* CNTService::s_pService = nullptr;

CNTService::CNTService(LPCWSTR serviceName, LPCWSTR displayName, DWORD controlsAccepted, LPCWSTR description)
    : m_sServiceName(serviceName ? serviceName : L""),
      m_sDisplayName(displayName ? displayName : L""),
      m_sDescription(description ? description : L""),
      m_sEventLogSource(serviceName ? serviceName : L""),
      m_dwServiceType(SERVICE_WIN32_OWN_PROCESS),
      m_dwStartType(SERVICE_DEMAND_START),
      m_dwErrorControl(SERVICE_ERROR_IGNORE),
      m_dwControlsAccepted(controlsAccepted),
      m_dwCheckPoint(0),
      m_bAllowName(false),
      m_bAllowDisplayName(false),
      m_bAllowDescription(false),
      m_bAllowCommandLine(false),
      m_bEnableLogonRight(false),
      m_bConsole(false),
      m_hStopEvent(nullptr),
      m_nConsoleHandlers(0),
      m_hStatus(nullptr),
      m_dwCurrentState(SERVICE_STOPPED) {
    InitializeCriticalSection(&m_StatusLock);
    // Made before any handler can run: an early stop must find it.
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s_pService = this;
}

CNTService::~CNTService() {
    if (s_pService == this) s_pService = nullptr;
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
    DeleteCriticalSection(&m_StatusLock);
    WipeText(m_sPassword);
}

void CNTService::AllowCommandLineNames(bool name, bool displayName, bool description, bool commandLine) {
    m_bAllowName = name;
    m_bAllowDisplayName = displayName;
    m_bAllowDescription = description;
    m_bAllowCommandLine = commandLine;
}

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    std::vector<std::wstring> words = SplitCommandLine(GetCommandLineW());
    if (!words.empty()) words.erase(words.begin());  // the program itself
    ParseCommandLine(info, words);
}

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info, const std::vector<std::wstring>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::wstring& w = words[i];
        BOOL flag = !w.empty() && (w[0] == L'-' || w[0] == L'/');
        info.ParseParam(w.c_str(), flag, i + 1 == words.size());
    }
}

void CNTService::ApplyCommandLine(const CNTServiceCommandLineInfo& info) {
    if (m_bAllowName && !info.m_sServiceName.empty()) {
        // The event-log source follows the service name unless it was set apart.
        if (m_sEventLogSource == m_sServiceName) m_sEventLogSource = info.m_sServiceName;
        m_sServiceName = info.m_sServiceName;
    }
    if (m_bAllowDisplayName && !info.m_sServiceDisplayName.empty())
        m_sDisplayName = info.m_sServiceDisplayName;
    if (m_bAllowDescription && !info.m_sServiceDescription.empty())
        m_sDescription = info.m_sServiceDescription;
    if (m_bAllowCommandLine && !info.m_sServiceCommandLine.empty())
        m_sExtraCommandLine = info.m_sServiceCommandLine;
    if (info.m_bAutoStart) m_dwStartType = SERVICE_AUTO_START;
    m_bEnableLogonRight = info.m_bEnableServiceLogonRight != FALSE;
    m_sUserName = info.m_sUserName;
    WipeText(m_sPassword);
    m_sPassword = info.m_sPassword;
}

std::wstring CNTService::GetInstallCommandLine() const {
    std::wstring path = m_sBinaryPathName;
    if (path.empty()) {
        wchar_t buf[MAX_PATH + 1] = {};
        DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
        if (n > 0 && n < MAX_PATH) path.assign(buf, n);
    }
    // Always quoted: an unquoted path with blanks lets a program placed at a
    // shorter prefix ("C:\Program.exe") run instead.
    std::wstring line;
    if (!path.empty() && path.front() == L'"')
        line = path;
    else
        line = L"\"" + path + L"\"";
    if (!m_sExtraCommandLine.empty()) line += L" " + m_sExtraCommandLine;
    return line;
}

DWORD CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    ApplyCommandLine(info);
    std::wstring message;
    DWORD error = ERROR_SUCCESS;
    switch (info.m_nShellCommand) {
        case CNTServiceCommandLineInfo::RunAsService:
            error = RunAsService();
            break;
        case CNTServiceCommandLineInfo::DebugService:
            error = RunInConsole();
            break;
        case CNTServiceCommandLineInfo::InstallService:
            if (!Install(message, error) && error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
            break;
        case CNTServiceCommandLineInfo::UninstallService:
            if (!Uninstall(message, error, info.m_dwTimeout) && error == ERROR_SUCCESS)
                error = ERROR_GEN_FAILURE;
            break;
        case CNTServiceCommandLineInfo::StartTheService:
            error = StartService(info.m_dwTimeout, message);
            break;
        case CNTServiceCommandLineInfo::PauseService:
            error = ControlAndWait(SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
                                   info.m_dwTimeout, message);
            break;
        case CNTServiceCommandLineInfo::ContinueService:
            error = ControlAndWait(SERVICE_CONTROL_CONTINUE, SERVICE_CONTINUE_PENDING, SERVICE_RUNNING,
                                   info.m_dwTimeout, message);
            break;
        case CNTServiceCommandLineInfo::StopService:
            error = ControlAndWait(SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, SERVICE_STOPPED,
                                   info.m_dwTimeout, message);
            break;
        case CNTServiceCommandLineInfo::ShowServiceHelp:
        default:
            break;
    }
    WipeText(m_sPassword);
    if (error != ERROR_SUCCESS && !info.m_bSilent && !message.empty()) DisplayMessage(message);
    return error;
}

void CNTService::DisplayMessage(const std::wstring& text) {
    std::fwprintf(stderr, L"%ls\n", text.c_str());
}

bool CNTService::IsStopRequested() const {
    return m_hStopEvent && WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0;
}

// --- running ----------------------------------------------------------------------------

DWORD CNTService::RunAsService() {
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(m_sServiceName.c_str()), &CNTService::ServiceMainThunk}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return GetLastError();
    return ERROR_SUCCESS;
}

void WINAPI CNTService::ServiceMainThunk(DWORD argc, LPWSTR* argv) {
    if (s_pService) s_pService->ServiceMain(argc, argv);
}

void CNTService::ServiceMain(DWORD argc, LPWSTR* argv) {
    // The manager passes the name the service was installed under (SN:).
    if (argc > 0 && argv[0] && *argv[0] && m_sServiceName != argv[0]) {
        if (m_sEventLogSource == m_sServiceName) m_sEventLogSource = argv[0];
        m_sServiceName = argv[0];
    }
    m_hStatus = RegisterServiceCtrlHandlerExW(m_sServiceName.c_str(), &CNTService::ControlHandlerThunk, this);
    if (!m_hStatus) return;
    ReportStatus(SERVICE_START_PENDING, 3000);
    Run(argc, argv);
    ReportStatus(SERVICE_STOPPED);
}

DWORD WINAPI CNTService::ControlHandlerThunk(DWORD control, DWORD eventType, LPVOID eventData,
                                             LPVOID context) {
    return static_cast<CNTService*>(context)->HandleControl(control, eventType, eventData);
}

DWORD CNTService::HandleControl(DWORD control, DWORD eventType, LPVOID eventData) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            SetEvent(m_hStopEvent);
            OnStop();
            return NO_ERROR;
        case SERVICE_CONTROL_SHUTDOWN:
            SetEvent(m_hStopEvent);
            OnShutdown();
            return NO_ERROR;
        case SERVICE_CONTROL_PAUSE:
            OnPause();
            return NO_ERROR;
        case SERVICE_CONTROL_CONTINUE:
            OnContinue();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            OnInterrogate();
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            return OnPowerEvent(eventType, eventData);
        case SERVICE_CONTROL_SESSIONCHANGE:
            OnSessionChange(eventType, static_cast<WTSSESSION_NOTIFICATION*>(eventData));
            return NO_ERROR;
        default:
            if (control >= 128 && control <= 255) return OnUserDefinedRequest(control);
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

BOOL WINAPI CNTService::ConsoleHandlerThunk(DWORD ctrlType) {
    CNTService* service = s_pService;
    if (!service) return FALSE;
    // Counted so that the console run waits for a handler still at work.
    struct Busy {
        std::atomic<int>& n;
        explicit Busy(std::atomic<int>& count) : n(count) { ++n; }
        ~Busy() { --n; }
    } busy(service->m_nConsoleHandlers);
    switch (ctrlType) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            SetEvent(service->m_hStopEvent);
            service->OnStop();
            return TRUE;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(service->m_hStopEvent);
            service->OnShutdown();
            return TRUE;
        default:
            return FALSE;
    }
}

DWORD CNTService::RunInConsole() {
    m_bConsole = true;
    SetConsoleCtrlHandler(&CNTService::ConsoleHandlerThunk, TRUE);
    std::vector<std::wstring> store{m_sServiceName};
    std::vector<LPWSTR> argv{store[0].data(), nullptr};
    Run(1, argv.data());
    SetConsoleCtrlHandler(&CNTService::ConsoleHandlerThunk, FALSE);
    // The handler sets the stop event before it calls OnStop: let it finish.
    const ULONGLONG start = GetTickCount64();
    while (m_nConsoleHandlers > 0 && GetTickCount64() - start < 5000) Sleep(1);
    return ERROR_SUCCESS;
}

BOOL CNTService::ReportStatus(DWORD currentState, DWORD waitHint, DWORD exitCode) {
    if (m_bConsole || !m_hStatus) return TRUE;
    EnterCriticalSection(&m_StatusLock);
    SERVICE_STATUS s{};
    s.dwServiceType = m_dwServiceType;
    s.dwCurrentState = currentState;
    s.dwControlsAccepted = currentState == SERVICE_START_PENDING ? 0 : m_dwControlsAccepted;
    s.dwWin32ExitCode = exitCode;
    bool pending = currentState == SERVICE_START_PENDING || currentState == SERVICE_STOP_PENDING ||
                   currentState == SERVICE_PAUSE_PENDING || currentState == SERVICE_CONTINUE_PENDING;
    s.dwCheckPoint = pending ? ++m_dwCheckPoint : (m_dwCheckPoint = 0);
    s.dwWaitHint = waitHint;
    m_dwCurrentState = currentState;
    BOOL ok = SetServiceStatus(m_hStatus, &s);
    LeaveCriticalSection(&m_StatusLock);
    return ok;
}

BOOL CNTService::ReportEvent(WORD type, DWORD eventId, const std::vector<std::wstring>& strings) {
    HANDLE source = RegisterEventSourceW(nullptr, m_sEventLogSource.c_str());
    if (!source) return FALSE;
    std::vector<LPCWSTR> list;
    for (const auto& s : strings) list.push_back(s.c_str());
    BOOL ok = ::ReportEventW(source, type, 0, eventId, nullptr, static_cast<WORD>(list.size()), 0,
                             list.empty() ? nullptr : list.data(), nullptr);
    DeregisterEventSource(source);
    return ok;
}

// --- default handlers -----------------------------------------------------------------

void CNTService::OnStop() {
    ReportStatus(SERVICE_STOP_PENDING, 3000);
}
void CNTService::OnShutdown() {
    ReportStatus(SERVICE_STOP_PENDING, 3000);
}
void CNTService::OnPause() {
    ReportStatus(SERVICE_PAUSED);
}
void CNTService::OnContinue() {
    ReportStatus(SERVICE_RUNNING);
}
void CNTService::OnInterrogate() {
    ReportStatus(m_dwCurrentState);
}
DWORD CNTService::OnPowerEvent(DWORD, LPVOID) {
    return NO_ERROR;
}
void CNTService::OnSessionChange(DWORD, WTSSESSION_NOTIFICATION*) {}
DWORD CNTService::OnUserDefinedRequest(DWORD) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// --- install and control --------------------------------------------------------------

namespace {

#ifndef _WIN32
// The event log stand-in's copy of the message table the program carries on Windows.
const std::map<DWORD, std::wstring>& FrameworkMessages() {
    static const std::map<DWORD, std::wstring> messages{
#include "NTServiceMsgTexts.inc"
    };
    return messages;
}
#endif

class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ~ScHandle() {
        if (h_) CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

bool RegisterEventLogSource(const std::wstring& source, const std::wstring& messageFile) {
#ifdef _WIN32
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    bool ok =
        RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(messageFile.c_str()),
                       static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
        RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                       sizeof types) == ERROR_SUCCESS;
    RegCloseKey(h);
    return ok;
#else
    (void)messageFile;
    return dwplatform::eventlog::RegisterSource(source, FrameworkMessages());
#endif
}

void RemoveEventLogSource(const std::wstring& source) {
#ifdef _WIN32
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
#else
    dwplatform::eventlog::RemoveSource(source);
#endif
}

// Polls the service until it leaves `pendingState` or the time is up.
DWORD WaitWhilePending(SC_HANDLE service, DWORD pendingState, DWORD timeout, SERVICE_STATUS& status) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (!QueryServiceStatus(service, &status)) return GetLastError();
        if (status.dwCurrentState != pendingState) return ERROR_SUCCESS;
        if (GetTickCount64() - start >= timeout) return ERROR_SERVICE_REQUEST_TIMEOUT;
        Sleep(50);
    }
}

}  // namespace

// The two status values used below (ntstatus.h and winnt.h do not mix on Windows).
constexpr NTSTATUS kLsaSuccess = 0;
constexpr NTSTATUS kLsaNoneMapped = static_cast<NTSTATUS>(0xC0000073L);

BOOL CNTService::EnableServiceLogonRight(const std::wstring& account, std::wstring& errorMessage,
                                         DWORD& error) {
    // ".\name" names a local account for the service manager; the authority wants the bare name.
    std::wstring name = account.rfind(L".\\", 0) == 0 ? account.substr(2) : account;
    auto fail = [&](const wchar_t* what, NTSTATUS status) {
        error = LsaNtStatusToWinError(status);
        errorMessage = ErrorText((std::wstring(what) + L" " + account).c_str(), error);
        return FALSE;
    };
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    NTSTATUS status =
        LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy);
    if (status != kLsaSuccess)
        return fail(L"Failed to open the local security policy to grant the service logon right to", status);
    LSA_UNICODE_STRING lsaName{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                               static_cast<USHORT>(name.size() * sizeof(wchar_t)), name.data()};
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_SID2 sids = nullptr;
    status = LsaLookupNames2(policy, 0, 1, &lsaName, &domains, &sids);
    if (status == kLsaSuccess && (!sids || !sids[0].Sid)) status = kLsaNoneMapped;
    const wchar_t* what = L"Failed to look up the service account";
    if (status == kLsaSuccess) {
        wchar_t right[] = SE_SERVICE_LOGON_NAME;
        LSA_UNICODE_STRING rights{static_cast<USHORT>(sizeof right - sizeof(wchar_t)),
                                  static_cast<USHORT>(sizeof right), right};
        status = LsaAddAccountRights(policy, sids[0].Sid, &rights, 1);
        what = L"Failed to grant the service logon right to";
    }
    if (domains) LsaFreeMemory(domains);
    if (sids) LsaFreeMemory(sids);
    LsaClose(policy);
    if (status != kLsaSuccess) return fail(what, status);
    return TRUE;
}

BOOL CNTService::Install(std::wstring& errorMessage, DWORD& error) {
    error = ERROR_SUCCESS;
    ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        error = GetLastError();
        errorMessage = ErrorText(L"Failed to open the service control manager", error);
        return FALSE;
    }
    std::wstring commandLine = GetInstallCommandLine();
    std::wstring dependencies;
    for (const auto& d : m_Dependencies) dependencies += d + L'\0';
    dependencies += L'\0';
    ScHandle service(CreateServiceW(manager.get(), m_sServiceName.c_str(), m_sDisplayName.c_str(),
                                    SERVICE_ALL_ACCESS, m_dwServiceType, m_dwStartType, m_dwErrorControl,
                                    commandLine.c_str(),
                                    m_sLoadOrderGroup.empty() ? nullptr : m_sLoadOrderGroup.c_str(), nullptr,
                                    m_Dependencies.empty() ? nullptr : dependencies.c_str(),
                                    m_sUserName.empty() ? nullptr : m_sUserName.c_str(),
                                    m_sPassword.empty() ? nullptr : m_sPassword.c_str()));
    WipeText(m_sPassword);
    if (!service) {
        error = GetLastError();
        errorMessage = ErrorText((L"Failed to install the service " + m_sServiceName).c_str(), error);
        return FALSE;
    }
    if (!m_sDescription.empty()) {
        SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(m_sDescription.c_str())};
        ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
    }
    if (m_bEnableLogonRight && !m_sUserName.empty() &&
        !EnableServiceLogonRight(m_sUserName, errorMessage, error))
        return FALSE;
    wchar_t module[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (!RegisterEventLogSource(m_sEventLogSource, module)) {
        error = ERROR_CANTWRITE;
        errorMessage = L"Failed to register the event log source " + m_sEventLogSource;
        return FALSE;
    }
    return TRUE;
}

BOOL CNTService::Uninstall(std::wstring& errorMessage, DWORD& error, DWORD waitTime) {
    error = ERROR_SUCCESS;
    ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        error = GetLastError();
        errorMessage = ErrorText(L"Failed to open the service control manager", error);
        return FALSE;
    }
    ScHandle service(OpenServiceW(manager.get(), m_sServiceName.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        error = GetLastError();
        errorMessage = ErrorText((L"Failed to open the service " + m_sServiceName).c_str(), error);
        return FALSE;
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) ||
            GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            const ULONGLONG start = GetTickCount64();
            while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
                   GetTickCount64() - start < waitTime)
                Sleep(50);
        }
    }
    if (!DeleteService(service.get())) {
        error = GetLastError();
        errorMessage = ErrorText((L"Failed to delete the service " + m_sServiceName).c_str(), error);
        return FALSE;
    }
    RemoveEventLogSource(m_sEventLogSource);
    return TRUE;
}

DWORD CNTService::StartService(DWORD timeout, std::wstring& errorMessage) {
    ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT));
    if (!manager) {
        DWORD error = GetLastError();
        errorMessage = ErrorText(L"Failed to open the service control manager", error);
        return error;
    }
    ScHandle service(
        OpenServiceW(manager.get(), m_sServiceName.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service || !::StartServiceW(service.get(), 0, nullptr)) {
        DWORD error = GetLastError();
        errorMessage = ErrorText((L"Failed to start the service " + m_sServiceName).c_str(), error);
        return error;
    }
    SERVICE_STATUS status{};
    DWORD error = WaitWhilePending(service.get(), SERVICE_START_PENDING, timeout, status);
    if (error == ERROR_SUCCESS && status.dwCurrentState != SERVICE_RUNNING)
        error = status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE;
    if (error != ERROR_SUCCESS)
        errorMessage = ErrorText((L"The service " + m_sServiceName + L" did not start").c_str(), error);
    return error;
}

DWORD CNTService::ControlAndWait(DWORD control, DWORD pendingState, DWORD finalState, DWORD timeout,
                                 std::wstring& errorMessage) {
    ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT));
    if (!manager) {
        DWORD error = GetLastError();
        errorMessage = ErrorText(L"Failed to open the service control manager", error);
        return error;
    }
    ScHandle service(OpenServiceW(manager.get(), m_sServiceName.c_str(),
                                  SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    if (!service || !ControlService(service.get(), control, &status)) {
        DWORD error = GetLastError();
        errorMessage = ErrorText((L"Failed to control the service " + m_sServiceName).c_str(), error);
        return error;
    }
    DWORD error = WaitWhilePending(service.get(), pendingState, timeout, status);
    // A handler that reports nothing leaves the old state: wait for the final one.
    const ULONGLONG start = GetTickCount64();
    while (error == ERROR_SUCCESS && status.dwCurrentState != finalState) {
        if (GetTickCount64() - start >= timeout) {
            error = ERROR_SERVICE_REQUEST_TIMEOUT;
            break;
        }
        Sleep(50);
        if (!QueryServiceStatus(service.get(), &status)) error = GetLastError();
    }
    if (error != ERROR_SUCCESS)
        errorMessage = ErrorText((L"The service " + m_sServiceName + L" did not respond").c_str(), error);
    return error;
}
