#include "engine/FilteringEngine.h"
#include "engine/EngineText.h"
#include "engine/EngineLog.h"

#include "DwConstants.h"
#include "pipe/NamedPipeOutboundServer.h"

#include <brenhall/Text.h>

#include <easylogging++.h>

namespace {

using enginetext::Ansi;

}  // namespace

FilteringEngine::FilteringEngine(const std::wstring& appDir, const std::wstring& dataDir, bool logEnabled)
    : log_(el::Loggers::getLogger("filter")),
      logEnabled_(logEnabled),
      gate_(std::make_shared<CallbackGate>()),
      signaler_(
          dwconst::kSignalEventPrefix,
          [gate = gate_](DWORD n) {
              std::lock_guard<std::mutex> lock(gate->mutex);
              if (gate->engine) gate->engine->OnSignal(n);
          },
          7),
      cbfsLog_(el::Loggers::getLogger("cbfs")) {
    gate_->engine = this;
    // The process-filter component was created with processFilter_; its
    // handlers stay empty until Start binds them.

    if (logEnabled_) enginelog::Info(log_, "Create: AppDir: %v DataDir: %v", Ansi(appDir), Ansi(dataDir));
    SetFolders(appDir, dataDir);
    SetPathMacros();
    SetTrustedFolders();
    LoadAgentConfig(AgentConfigPath());
    OpenDb(dbDir_);
    if (!db_) db_ = std::make_unique<brenhall::ContentFilterStore>(dbDir_);
    collections_ = std::make_unique<ApiCollections>(dbDir_, *db_, macros_, deviceType_, logEnabled_);
    collections_->LoadCollections();

    if (!signaler_.Open() && logEnabled_) enginelog::Error(log_, "Signaler open error");

    pipeServer_ = std::make_unique<NamedPipeOutboundServer>(dwconst::kOutboundPipeName, log_, logEnabled_);
    if (logEnabled_) log_->info("NamedPipeOutboundServer::Start");
    pipeServer_->Start();

    // The signal thread already runs and may decide the same under the lock.
    brenhall::CriticalSectionLocker locker(&lock_);
    StartIfRequired(false);
}

FilteringEngine::~FilteringEngine() {
    // Producers first: no signal reaches the engine from here on (a callback
    // under way is waited for), then the listener goes.
    {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->engine = nullptr;
    }
    signaler_.Close();
    if (pipeServer_) {
        if (logEnabled_) log_->info("NamedPipeOutboundServer::Stop");
        // An accept loop that does not end in time keeps its own state alive.
        pipeServer_->Stop();
        pipeServer_.reset();
    }
    // Then the process filter: no Start any more, filtering stops, and the
    // component waits for the callbacks under way before it goes, so none of
    // them runs on the tables, collections or store freed below.
    bool running = false;
    {
        brenhall::CriticalSectionLocker locker(&lock_);
        stopped_ = true;
        running = processFilterStarted_ && !processFilterStopped_;
        processFilterStopped_ = true;
    }
    if (running) processFilter_.Do(CBPROCESS_METHOD_STOP_FILTER);
    processFilter_.Destroy();
    collections_.reset();
    db_.reset();
}

void FilteringEngine::SetCriticalError(const std::wstring& text) {
    criticalErrorText_ = text;
    macros_.SetValueW("{CRITICAL_ERROR}", text);
    // Atomic: the web decisions read it on their own threads without the lock.
    criticalError_.store(true, std::memory_order_release);
    if (logEnabled_) enginelog::Error(log_, "SetCriticalError: '%v'", Ansi(text));
}

void FilteringEngine::SetFileVersion(const std::string& name, const std::string& value) {
    macros_.SetValue(name, value);
    if (logEnabled_) enginelog::Info(log_, "SetFileVersion: Name: '%v' Version: '%v'", name, value);
}

void FilteringEngine::Stop() {
    signaler_.Raise(0);
    // Decided under the lock, so that signal 1 cannot start the filter after
    // this; stopped outside it, since the component waits for callbacks that
    // take the lock.
    bool running = false;
    {
        brenhall::CriticalSectionLocker locker(&lock_);
        stopped_ = true;
        running = processFilterStarted_ && !processFilterStopped_;
        processFilterStopped_ = true;
    }
    if (!running) return;
    if (processFilter_.Do(CBPROCESS_METHOD_STOP_FILTER) == 0) {
        if (logEnabled_) enginelog::Info(cbfsLog_, "Stopped");
    } else if (logEnabled_) {
        enginelog::Error(cbfsLog_, "Stop error: %v", processFilter_.GetLastErrorCode());
    }
}
