// Process-creation control: the start of the component and the verdict on
// every new process.
#include "engine/EngineLog.h"
#include "engine/EngineText.h"
#include "engine/FilteringEngine.h"

#include <brenhall/Files.h>
#include <brenhall/Text.h>

#include <easylogging++.h>

namespace {

using enginetext::Ansi;

using enginetext::AsciiLower;

}  // namespace

void FilteringEngine::StartIfRequired(bool fromSignal) {
    brenhall::CriticalSectionLocker locker(&lock_);
    if (!startCalled_ && !stopped_ && collections_->IsProcessFilteringRequired()) {
        Start();
    } else if (logEnabled_) {
        if (fromSignal)
            enginelog::Info(cbfsLog_, "Start is not required or called");
        else
            enginelog::Info(cbfsLog_, "Start is not required");
    }
}

bool FilteringEngine::Start() {
    brenhall::CriticalSectionLocker locker(&lock_);
    enginelog::Info(cbfsLog_, "Start");
    startCalled_ = true;
    if (stopped_) return false;
    if (brenhall::FileExists(appDir_ + L"no-cbfs")) {
        if (logEnabled_) enginelog::Info(cbfsLog_, "CBFS disabled !");
        return false;
    }
    int result = 0;
    try {
        result = processFilter_.Do(CBPROCESS_METHOD_INITIALIZE, {CBFSFilter::Text(L"DvWeb")});
    } catch (...) {
        enginelog::Error(cbfsLog_, "Exception");
        return false;
    }
    if (logEnabled_) enginelog::Info(cbfsLog_, "Initialized: %v, err: %v", result == 0, result);
    if (result != 0) return false;

    // Bound before the component starts, so that no event finds them empty.
    processFilter_.onProcessCreation = [this](CBProcessProcessCreationEventParams* p) {
        return ProcessCreation(p);
    };
    processFilter_.onProcessTermination = [this](CBProcessProcessTerminationEventParams* p) {
        return ProcessTermination(p);
    };
    processFilter_.Do(CBPROCESS_METHOD_CONFIG, {CBFSFilter::Text(L"EventsToFire=3")});
    processFilterStarted_ = processFilter_.Do(CBPROCESS_METHOD_START_FILTER, {CBFSFilter::Int(10000)}) == 0;
    if (processFilterStarted_) {
        if (logEnabled_) enginelog::Info(cbfsLog_, "Started");
    } else if (logEnabled_) {
        enginelog::Error(cbfsLog_, "Start error: %v", processFilter_.GetLastErrorCode());
    }
    if (processFilterStarted_ &&
        processFilter_.Do(CBPROCESS_METHOD_ADD_FILTER_RULE, {CBFSFilter::Int(-1), CBFSFilter::Int(1)}) != 0 &&
        logEnabled_)
        enginelog::Error(cbfsLog_, "Error while trying to add the filtering rule: %v",
                         processFilter_.GetLastErrorCode());
    return processFilterStarted_;
}

int FilteringEngine::ProcessCreation(CBProcessProcessCreationEventParams* params) {
    try {
        brenhall::CriticalSectionLocker locker(&lock_);
        const DWORD childPid = static_cast<DWORD>(params->ProcessId);
        const DWORD parentPid = static_cast<DWORD>(params->ParentProcessId);

        // The new program's entry is always built anew: an entry the id still
        // has (a missed end, an exec in place) describes another program.
        ProcessEntry child;
        if (!AddProcess(childPid) || !FindProcess(childPid, child)) {
            if (logEnabled_) enginelog::Error(log_, "ProcessCreation: error AddProcess Pid: %v", childPid);
            return 0;
        }
        // The parent only grants exemptions; without its entry the child is
        // judged without them.
        ProcessEntry parent;
        if (!GetOrAddProcess(parentPid, parent)) {
            if (logEnabled_) enginelog::Error(log_, "ProcessCreation: error AddProcess Pid: %v", parentPid);
            parent = ProcessEntry();
            parent.pid = parentPid;
        }

        // The message-window program is the product's own only when one of
        // the product's own processes starts it.
        if (child.isBHProcess && !parent.isBHProcess && AsciiLower(child.name).rfind(L"dwmsg", 0) == 0) {
            child.isBHProcess = false;
            StoreProcess(child);
        }

        AppCheckResult verdict = child.settings->CheckApp(child.path);
        if (!verdict.allowed) {
            if (child.isBHProcess) {
                verdict = AppCheckResult{true, "", appfilter::APP_ALLOW_IS_OUR_APP};
            } else if (parent.isBHProcess) {
                verdict = AppCheckResult{true, "", appfilter::APP_ALLOW_IS_RUN_BY_OUR_APP};
            } else if (child.isSystemProcess) {
                verdict = AppCheckResult{true, "", appfilter::APP_ALLOW_IS_SYSTEM_PROCESS};
            } else if (verdict.state == appfilter::APP_BLOCK_MODE && parent.isWebBrowser &&
                       child.isWebBrowser && brenhall::EqualsNoCaseW(child.path, parent.path)) {
                // Only the browser itself starting its own helpers: a program
                // merely named like a browser is judged by the policy.
                verdict = AppCheckResult{true, "browser launch own process",
                                         appfilter::APP_ALLOW_IS_RUN_BY_OUR_APP};
            } else {
                params->ResultCode = ERROR_ACCESS_DENIED;
            }
        }
        if (logEnabled_)
            enginelog::Info(log_,
                            "ProcessCreation: %v : Pid: %v FileName: %v ParentFileName: %v, AppAcces: %v, "
                            "AppFilterId: %v",
                            appfilter::StateName(verdict.state), childPid, Ansi(child.path),
                            Ansi(parent.path), child.settings->GetEffectiveAppAccess(), verdict.ruleId);
        // A refused program never runs: its entry must not outlive the refusal.
        if (params->ResultCode != 0) RemoveProcess(childPid);
    } catch (...) {
        if (logEnabled_) enginelog::Error(cbfsLog_, "CBFSProcessCreation Exception !!");
    }
    return 0;
}

int FilteringEngine::ProcessTermination(CBProcessProcessTerminationEventParams* params) {
    try {
        if (logEnabled_) enginelog::Info(cbfsLog_, "ProcessTermination: Pid: %v", params->ProcessId);
        RemoveProcess(static_cast<DWORD>(params->ProcessId));
    } catch (...) {
        if (logEnabled_) enginelog::Error(cbfsLog_, "CBFSProcessTermination Exception !!");
    }
    return 0;
}
