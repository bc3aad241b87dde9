#include "engine/FilteringEngine.h"

#include "DwConstants.h"
#include "pipe/NamedPipeOutboundServer.h"

#include <brenhall/Text.h>

#include <easylogging++.h>

namespace {

std::string Ansi(const std::wstring& text) {
    return brenhall::WStringToString(text, CP_ACP);
}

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
    // The process-filter component is created here once process-creation
    // control joins the engine.

    if (logEnabled_) log_->info("Create: AppDir: %v DataDir: %v", Ansi(appDir), Ansi(dataDir));
    SetFolders(appDir, dataDir);
    SetPathMacros();
    SetTrustedFolders();
    LoadAgentConfig(AgentConfigPath());
    OpenDb(dbDir_);
    if (!db_) db_ = std::make_unique<brenhall::ContentFilterStore>(dbDir_);
    collections_ = std::make_unique<ApiCollections>(dbDir_, *db_, macros_, deviceType_, logEnabled_);
    collections_->LoadCollections();

    if (!signaler_.Open() && logEnabled_) log_->error("Signaler open error");

    pipeServer_ = std::make_unique<NamedPipeOutboundServer>(dwconst::kOutboundPipeName, log_, logEnabled_);
    if (logEnabled_) log_->info("NamedPipeOutboundServer::Start");
    pipeServer_->Start();

    brenhall::CriticalSectionLocker locker(&lock_);
    bool required = collections_->IsProcessFilteringRequired();
    // Process filtering starts here (when required) once process-creation
    // control joins the engine.
    if (!required && logEnabled_) cbfsLog_->info("Start is not required");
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
    // The process filter stops here once it joins the engine.
    collections_.reset();
    db_.reset();
}

void FilteringEngine::SetCriticalError(const std::wstring& text) {
    criticalError_ = true;
    criticalErrorText_ = text;
    macros_.SetValueW("{CRITICAL_ERROR}", text);
    if (logEnabled_) log_->error("SetCriticalError: '%v'", Ansi(text));
}

void FilteringEngine::SetFileVersion(const std::string& name, const std::string& value) {
    macros_.SetValue(name, value);
    if (logEnabled_) log_->info("SetFileVersion: Name: '%v' Version: '%v'", name, value);
}

void FilteringEngine::Stop() {
    signaler_.Raise(0);
    // The process filter stops here once process-creation control joins the engine.
}

void FilteringEngine::OnSignal(DWORD signal) {
    if (logEnabled_) log_->info("SignalReceived. SignalNo: %v", signal);
    switch (signal) {
        case 1: {
            brenhall::CriticalSectionLocker locker(&lock_);
            if (collections_) collections_->ReloadCollections();
            // Resetting the connections of blocked processes and the
            // process-filter start test come with the process registry and
            // process-creation control.
            break;
        }
        case 6:
            LoadAgentConfig(AgentConfigPath());
            break;
        default:
            break;
    }
}
