#include "service/AgentWatchDog.h"

#include "DwConstants.h"
#include "system/Sessions.h"
#include "service/Signaler.h"
#include "system/SystemInfo.h"

#include <brenhall/SystemApi.h>

#include <wtsapi32.h>

#include <easylogging++.h>

#include <algorithm>
#include <thread>

namespace {

const std::wstring kAgentImage = L"dwagent.exe";

// Pause after a failed wait: grows from 50 ms to 5 s, so a wait that keeps
// failing neither spins nor gives up.
constexpr DWORD kFirstBackOffMs = 50;
constexpr DWORD kMaxBackOffMs = 5000;
// With more agents than one wait covers, each group is waited on this long in turn.
constexpr DWORD kGroupWaitMs = 200;

}  // namespace

struct AgentWatchDog::Shared {
    std::wstring appDir;
    bool logEnabled = false;
    std::shared_ptr<AgentSystem> system;
    el::Logger* log = nullptr;
    SECURITY_ATTRIBUTES* securityAttributes = nullptr;
    HANDLE wakeEvent = nullptr;
    HANDLE doneEvent = nullptr;

    std::mutex mutex;  // newSessions and stop
    std::vector<DWORD> newSessions;
    bool stop = false;

    // Touched before the thread starts and then only by it; the mutex lets
    // Agents() look at them from outside.
    mutable std::mutex agentsMutex;
    std::vector<AgentEntry> agents;
    std::map<DWORD, HANDLE> endSessionEvents;
    bool ended = false;

    ~Shared() {
        for (auto& e : agents)
            if (e.process) CloseHandle(e.process);
        for (auto& [id, h] : endSessionEvents) CloseHandle(h);
        if (wakeEvent) CloseHandle(wakeEvent);
        if (doneEvent) CloseHandle(doneEvent);
        FreeSharedObjectSecurityAttributes(securityAttributes);
    }

    void OpenEndSessionEvent(DWORD sessionId) {
        auto it = endSessionEvents.find(sessionId);
        if (it != endSessionEvents.end()) {
            ResetEvent(it->second);
            return;
        }
        std::string name = dwconst::kEndSessionEventPrefix + std::to_string(sessionId);
        HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
        if (!h) {
            h = CreateEventA(securityAttributes, TRUE, FALSE, name.c_str());
            if (h) brenhall::SetLowIntegrityLabel(h);
        }
        if (h) {
            std::lock_guard<std::mutex> lock(agentsMutex);
            endSessionEvents[sessionId] = h;
            ResetEvent(h);
        } else {
            log->error("can't open end session event for sessionId: %v", sessionId);
        }
    }

    bool RunAgent(DWORD sessionId, PROCESS_INFORMATION& info) {
        if (sessionId == 0 && system->GetWindowsVersionCode() >= 7) {
            log->info("Run dwagent: sessionId: 0, skipped for OS >= Vista");
            return false;
        }
        OpenEndSessionEvent(sessionId);
        std::wstring program = appDir + L"..\\" + kAgentImage;
        info = PROCESS_INFORMATION{};
        DWORD result = system->CreateProcessInSession(sessionId, program, L"", info);
        // Only the process handle is watched.
        if (info.hThread) {
            CloseHandle(info.hThread);
            info.hThread = nullptr;
        }
        if (logEnabled) {
            if (result != 0)
                log->error("Run error dwagent: sessionId: %v, result: %v, pid: %v", sessionId, result,
                           info.dwProcessId);
            else
                log->info("Run dwagent: sessionId: %v, result: %v, pid: %v", sessionId, result,
                          info.dwProcessId);
        }
        if (result != 0 && info.hProcess) {
            CloseHandle(info.hProcess);
            info.hProcess = nullptr;
        }
        return result == 0;
    }

    bool StartAgent(DWORD sessionId) {
        PROCESS_INFORMATION info{};
        if (!RunAgent(sessionId, info)) return false;
        std::lock_guard<std::mutex> lock(agentsMutex);
        agents.push_back(AgentEntry{sessionId, info.hProcess, 0, system->NowMs()});
        return true;
    }

    void CheckAllSessions() {
        log->info("CheckAllSessions");
        for (const AgentSystem::Session& s : system->GetSessions()) {
            if (s.state != 0 && s.state != 1) continue;
            DWORD pid = system->FindProcessIdInSession(s.id, kAgentImage);
            if (pid != 0) {
                log->info("Found dwagent: session: %v pid: %v", s.id, pid);
                OpenEndSessionEvent(s.id);
                HANDLE process = system->OpenProcess(pid);
                if (process) {
                    std::lock_guard<std::mutex> lock(agentsMutex);
                    agents.push_back(AgentEntry{s.id, process, 0, system->NowMs()});
                }
            } else {
                StartAgent(s.id);
            }
        }
    }

    bool Watched(DWORD sessionId) {
        std::lock_guard<std::mutex> lock(agentsMutex);
        return std::any_of(agents.begin(), agents.end(),
                           [&](const AgentEntry& e) { return e.sessionId == sessionId; });
    }

    void RemoveEntry(std::size_t index) {
        std::lock_guard<std::mutex> lock(agentsMutex);
        agents.erase(agents.begin() + static_cast<std::ptrdiff_t>(index));
    }

    // The agent of entry `index` has ended.
    void AgentEnded(std::size_t index) {
        AgentEntry entry;
        {
            std::lock_guard<std::mutex> lock(agentsMutex);
            entry = agents[index];
            CloseHandle(entry.process);
            agents[index].process = nullptr;
        }
        bool endSession = false;
        auto it = endSessionEvents.find(entry.sessionId);
        if (it != endSessionEvents.end()) endSession = WaitForSingleObject(it->second, 0) == WAIT_OBJECT_0;
        int state = system->SessionState(entry.sessionId);
        log->info("DwAgent for session: %v terminated. EndSessionSignal: %v, SessionState: %v ",
                  entry.sessionId, endSession, state);
        if (endSession || state != 0) {
            RemoveEntry(index);
            return;
        }
        std::uint64_t now = system->NowMs();
        std::uint64_t elapsedSeconds = now >= entry.windowStart ? (now - entry.windowStart) / 1000 : 0;
        if (elapsedSeconds > kWindowSeconds) {
            entry.windowStart = now;
            entry.restartCount = 0;
        } else {
            ++entry.restartCount;
        }
        if (entry.restartCount > kMaxRestarts) {
            log->info("DwAgent for session: %v too many stops", entry.sessionId);
            RemoveEntry(index);
            return;
        }
        PROCESS_INFORMATION info{};
        if (!RunAgent(entry.sessionId, info)) {
            RemoveEntry(index);
            return;
        }
        std::lock_guard<std::mutex> lock(agentsMutex);
        entry.process = info.hProcess;
        agents[index] = entry;
    }

    void WakeUp(bool& leave) {
        std::vector<DWORD> queued;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) {
                leave = true;
                return;
            }
            queued.swap(newSessions);
        }
        if (logEnabled) log->info("Check session event");
        for (DWORD id : queued)
            if (!Watched(id)) StartAgent(id);
    }
};

namespace {

class Win32AgentSystem : public AgentSystem {
public:
    std::vector<Session> GetSessions() override {
        std::vector<Session> sessions;
        for (const brenhall::SessionInfo& s : brenhall::GetSessions())
            sessions.push_back(Session{s.sessionId, static_cast<int>(s.connectState)});
        return sessions;
    }
    DWORD FindProcessIdInSession(DWORD sessionId, const std::wstring& imageName) override {
        return brenhall::FindProcessIdInSession(sessionId, imageName);
    }
    DWORD CreateProcessInSession(DWORD sessionId, const std::wstring& program, const std::wstring& arguments,
                                 PROCESS_INFORMATION& info) override {
        return static_cast<DWORD>(brenhall::CreateProcessInSession(sessionId, program, arguments, info));
    }
    HANDLE OpenProcess(DWORD processId) override {
        return ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId);
    }
    // 0 active, 1 any other state, 8 unreadable.
    int SessionState(DWORD sessionId) override {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSConnectState, &buffer,
                                         &bytes))
            return 8;
        int state = 8;
        if (buffer && bytes >= sizeof(DWORD))
            state = *reinterpret_cast<const DWORD*>(buffer) == WTSActive ? 0 : 1;
        WTSFreeMemory(buffer);
        return state;
    }
    int GetWindowsVersionCode() override { return brenhall::GetWindowsVersionCode(); }
    std::uint64_t NowMs() override { return GetTickCount64(); }
};

}  // namespace

std::shared_ptr<AgentSystem> CreateDefaultAgentSystem() {
    return std::make_shared<Win32AgentSystem>();
}

AgentWatchDog::AgentWatchDog(const std::wstring& appDir, bool logEnabled, std::shared_ptr<AgentSystem> system)
    : shared_(std::make_shared<Shared>()) {
    shared_->appDir = appDir;
    shared_->logEnabled = logEnabled;
    shared_->system = std::move(system);
    shared_->log = el::Loggers::getLogger("agentwatchdog");
    shared_->securityAttributes = brenhall::CreateSharedObjectSecurityAttributes();
    shared_->wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    shared_->doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

AgentWatchDog::~AgentWatchDog() {
    ShutDown();
}

void AgentWatchDog::Start() {
    shared_->log->info("Start");
    shared_->CheckAllSessions();
    threadStarted_ = true;
    std::thread(&AgentWatchDog::ThreadProc, shared_).detach();
}

void AgentWatchDog::AddSession(DWORD sessionId) {
    shared_->log->info("AddSession: SessionId: %v", sessionId);
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->newSessions.push_back(sessionId);
    }
    SetEvent(shared_->wakeEvent);
}

void AgentWatchDog::ShutDown() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->stop) return;
        shared_->stop = true;
    }
    shared_->log->info("->ShutDown");
    SetEvent(shared_->wakeEvent);
    if (threadStarted_) WaitForSingleObject(shared_->doneEvent, kShutDownWaitMs);
    shared_->log->info("<-ShutDown");
}

std::vector<AgentWatchDog::AgentEntry> AgentWatchDog::Agents() const {
    std::lock_guard<std::mutex> lock(shared_->agentsMutex);
    std::vector<AgentEntry> copy = shared_->agents;
    for (auto& e : copy) e.process = nullptr;
    return copy;
}

bool AgentWatchDog::ThreadEnded() const {
    std::lock_guard<std::mutex> lock(shared_->agentsMutex);
    return shared_->ended;
}

void AgentWatchDog::ThreadProc(std::shared_ptr<Shared> s) {
    // The wake event is auto-reset and keeps a wake-up that came before the
    // first wait, so a session queued early is not lost.
    DWORD backOff = 0;
    std::size_t group = 0;
    bool leave = false;
    while (!leave) {
        std::vector<HANDLE> handles{s->wakeEvent};
        std::size_t first = 0, total = 0;
        {
            std::lock_guard<std::mutex> lock(s->agentsMutex);
            total = s->agents.size();
            std::size_t groups = total == 0 ? 1 : (total + kAgentsPerWait - 1) / kAgentsPerWait;
            group %= groups;
            first = group * kAgentsPerWait;
            for (std::size_t i = first; i < std::min(total, first + kAgentsPerWait); ++i)
                handles.push_back(s->agents[i].process);
        }
        DWORD timeout = total > kAgentsPerWait ? kGroupWaitMs : INFINITE;
        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
        if (r == WAIT_TIMEOUT) {
            ++group;
            continue;
        }
        if (r >= WAIT_OBJECT_0 + handles.size()) {
            if (s->logEnabled) s->log->info("WaitFailed. Errorno: %v", GetLastError());
            backOff = backOff == 0 ? kFirstBackOffMs : std::min(backOff * 2, kMaxBackOffMs);
            Sleep(backOff);
            continue;
        }
        backOff = 0;
        if (r == WAIT_OBJECT_0) {
            s->WakeUp(leave);
            if (leave && s->logEnabled) s->log->info("ShutDown event");
            continue;
        }
        s->AgentEnded(first + (r - WAIT_OBJECT_0 - 1));
    }
    {
        std::lock_guard<std::mutex> lock(s->agentsMutex);
        s->ended = true;
    }
    SetEvent(s->doneEvent);
}
