#include "service/DwFilterService.h"

#include "DwConstants.h"
#include "service/BrowserAddons.h"
#include "engine/FilteringEngine.h"
#include "service/ServiceLogging.h"

#include <brenhall/Files.h>
#include <brenhall/Text.h>

#include <aclapi.h>

#include <easylogging++.h>

#include <mutex>
#include <vector>

namespace {

std::wstring ModuleFileName() {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return std::wstring(path, n);
}

// The watchdog, the network filter and the engine live until the process ends:
// their threads may still run when the service object goes. Kept here so that
// they stay reachable.
template <typename T>
T* KeepUntilExit(T* object) {
    static std::mutex mutex;
    static std::vector<void*>* kept = new std::vector<void*>;
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(object);
    return object;
}

}  // namespace

DwFilterService::DwFilterService(std::shared_ptr<AgentSystem> system)
    : CNTService(L"dravik", L"DravikWEB", kControlsAccepted, L"DravikWEB Service"),
      system_(std::move(system)),
      stopEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    SetEventLogSourceName(L"DravikWEB");
    SetBinaryPathName(ModuleFileName());
    SetLoadOrderGroup(L"NetworkProvider");
    appDir_ = brenhall::GetModuleDirectory();
    ApplyDefaultLogging();
    verbose_ = ApplyLoggingSwitch(appDir_);
    log_ = el::Loggers::getLogger("service");
    watchDog_ = KeepUntilExit(new AgentWatchDog(appDir_, verbose_, system_));
}

DwFilterService::~DwFilterService() {
    // The watchdog, the network filter and the engine live until the process ends.
    if (stopEvent_) CloseHandle(stopEvent_);
}

std::wstring DwFilterService::DataFolder() {
    return brenhall::GetCommonAppDataDir() + L"DravikWEB" + L"\\Agent\\";
}

bool DwFilterService::ProtectServiceFiles() {
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system, adminsSize = sizeof admins;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize))
        return false;
    EXPLICIT_ACCESS_W entries[2] = {};
    PSID sids[2] = {system, admins};
    for (int i = 0; i < 2; ++i) {
        entries[i].grfAccessPermissions = GENERIC_ALL;
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL dacl = nullptr;
    if (SetEntriesInAclW(2, entries, nullptr, &dacl) != ERROR_SUCCESS) return false;

    std::wstring productData = brenhall::GetCommonAppDataDir() + L"DravikWEB";
    CreateDirectoryW(productData.c_str(), nullptr);
    std::wstring logFile = appDir_ + brenhall::StringToWString(dwconst::kFilterLogFileName, CP_ACP);
    bool ok = true;
    for (std::wstring* path : {&productData, &logFile}) {
        if (GetFileAttributesW(path->c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        const DWORD result = SetNamedSecurityInfoW(path->data(), SE_FILE_OBJECT,
                                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, dacl, nullptr);
        if (result != ERROR_SUCCESS) {
            ok = false;
            if (verbose_)
                log_->error("ProtectServiceFiles: %v error: %v", brenhall::WStringToString(*path, CP_ACP), result);
        }
    }
    LocalFree(dacl);
    return ok;
}

DWORD DwFilterService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    if (verbose_) log_->info("ProcessShellCommand: %v", info.m_nShellCommand);
    return CNTService::ProcessShellCommand(info);
}

void DwFilterService::Run(DWORD, LPWSTR*) {
    const std::string started = "starting at: " + std::to_string(GetTickCount());
    ReportEvent(EVENTLOG_INFORMATION_TYPE, kEventStarted, {brenhall::StringToWString(started, CP_ACP)});
    if (verbose_) log_->info("%v", started);
    ProtectServiceFiles();

    if (!InstallBrowsersPlugins()) log_->error("InstallBrowsersPlugins error");

    NetFilter* netFilter = KeepUntilExit(new NetFilter(appDir_, verbose_));
    netFilter_ = netFilter;
    FilteringEngine* engine = KeepUntilExit(new FilteringEngine(appDir_, DataFolder(), verbose_));
    netFilter->SetEngine(engine);

    if (AgentWatchDog* watchDog = watchDog_.load()) watchDog->Start();

    if (netFilter->Initialize()) {
        if (verbose_) log_->info("running");
    } else {
        if (verbose_) log_->info("start error: %v", netFilter->GetLastError());
        ReportEvent(EVENTLOG_ERROR_TYPE, kEventStartFailed,
                    {brenhall::StringToWString(netFilter->GetLastError(), CP_ACP)});
    }
    ReportStatus(SERVICE_RUNNING);

    WaitForSingleObject(stopEvent_, INFINITE);

    if (AgentWatchDog* watchDog = watchDog_.exchange(nullptr)) watchDog->ShutDown();
    if (NetFilter* nf = netFilter_.exchange(nullptr)) nf->Done();
    if (verbose_) log_->info("done");
}

void DwFilterService::OnStop() {
    if (verbose_) log_->info("OnStop");
    ReportStatus(SERVICE_STOP_PENDING);
    SetEvent(stopEvent_);
}

void DwFilterService::OnShutdown() {
    if (verbose_) log_->info("OnShutdown");
    SetEvent(stopEvent_);
}

void DwFilterService::OnSessionChange(DWORD eventType, WTSSESSION_NOTIFICATION* notification) {
    if (!notification) return;
    if (verbose_)
        log_->info("OnSessionChange: eventType: %v, sessionId: %v", eventType, notification->dwSessionId);
    if (eventType == WTS_CONSOLE_CONNECT || eventType == WTS_REMOTE_CONNECT || eventType == WTS_SESSION_LOGON)
        if (AgentWatchDog* watchDog = watchDog_.load()) watchDog->AddSession(notification->dwSessionId);
    if (NetFilter* nf = netFilter_.load())
        if (FilteringEngine* engine = nf->GetEngine()) engine->GetSignaler().Raise(3);
}

DWORD DwFilterService::OnPowerEvent(DWORD eventType, LPVOID) {
    if (verbose_) log_->info("OnPowerEvent: eventType: %v", eventType);
    switch (eventType) {
        case PBT_APMSUSPEND:
        case PBT_APMSTANDBY:
            suspended_ = true;
            break;
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMESTANDBY:
        case PBT_APMRESUMEAUTOMATIC: {
            AgentWatchDog* watchDog = watchDog_.load();
            for (const AgentSystem::Session& s : system_->GetSessions())
                if ((s.state == 0 || s.state == 1) && watchDog) watchDog->AddSession(s.id);
            if (suspended_)
                if (NetFilter* nf = netFilter_.load())
                    if (FilteringEngine* engine = nf->GetEngine()) engine->GetSignaler().Raise(5);
            suspended_ = false;
            break;
        }
        default:
            break;
    }
    return NO_ERROR;
}

BOOL DwFilterService::Install(std::wstring& errorMessage, DWORD& error) {
    BOOL result = CNTService::Install(errorMessage, error);
    if (verbose_) log_->info("InstallService: result: %v", result != FALSE);
    if (result) {
        ConfigureService();
        nfapi::NF_STATUS status = nfapi::nf_registerDriver(NetFilter::kDriverName);
        // -1 counts as success too.
        if (status != nfapi::NF_STATUS_SUCCESS && status != nfapi::NF_STATUS_FAIL) {
            result = FALSE;
            errorMessage = L"Driver install error: " + std::to_wstring(status);
            error = static_cast<DWORD>(status);
        }
    }
    return result;
}

BOOL DwFilterService::Uninstall(std::wstring& errorMessage, DWORD& error, DWORD) {
    BOOL result = CNTService::Uninstall(errorMessage, error, 5000);
    if (verbose_) log_->info("UninstallService: result: %v", result != FALSE);
    if (result) {
        nfapi::NF_STATUS status = nfapi::nf_unRegisterDriver(NetFilter::kDriverName);
        if (status != nfapi::NF_STATUS_SUCCESS) {
            result = FALSE;
            errorMessage = L"Driver uninstall error: " + std::to_wstring(status);
            error = static_cast<DWORD>(status);
        }
    }
    RemoveBrowsersPlugins();
    return result;
}

bool DwFilterService::ConfigureService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, L"ServicesActive", SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        if (verbose_) log_->error("ConfigureService: OpenSCManager failed, error: %v", GetLastError());
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, GetServiceName().c_str(), SERVICE_ALL_ACCESS);
    if (!service) {
        if (verbose_) log_->error("ConfigureService: OpenService failed, error: %v", GetLastError());
        CloseServiceHandle(manager);
        return false;
    }
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.lpRebootMsg = nullptr;
    failure.lpCommand = nullptr;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    BOOL ok = ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    log_->info("ConfigureService result: %v", ok != FALSE);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ok != FALSE;
}

namespace {

DWORD RunService(const std::vector<std::wstring>* words) {
    CNTServiceCommandLineInfo info;
    DWORD result;
    {
        DwFilterService service;
        service.AllowCommandLineNames(true, true, true, true);
        if (words)
            service.ParseCommandLine(info, *words);
        else
            service.ParseCommandLine(info);
        result = service.ProcessShellCommand(info);
    }
    return result;
}

}  // namespace

DWORD DwFilterMain() {
    return RunService(nullptr);
}

DWORD DwFilterMain(const std::vector<std::wstring>& words) {
    return RunService(&words);
}
