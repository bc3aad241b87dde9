// Keeps the per-session agent running in every interactive session: adopts
// or starts the agents of the present sessions, starts one in every session
// the service reports, and restarts an agent that ends unless its session is
// ending, no longer active, or the agent ends too often in a short time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the watchdog needs from the system; the service uses the real one,
// tests give their own.
class AgentSystem {
public:
    struct Session {
        DWORD id = 0;
        int state = 0;  // WTS_CONNECTSTATE_CLASS: 0 active, 1 connected, ...
    };
    virtual ~AgentSystem() = default;
    virtual std::vector<Session> GetSessions() = 0;
    // 0 when no process of that image name runs in the session.
    virtual DWORD FindProcessIdInSession(DWORD sessionId, const std::wstring& imageName) = 0;
    // 0 on success, with both handles of the new process in `info`.
    virtual DWORD CreateProcessInSession(DWORD sessionId, const std::wstring& program,
                                         const std::wstring& arguments, PROCESS_INFORMATION& info) = 0;
    virtual HANDLE OpenProcess(DWORD processId) = 0;
    // 0 when the session is active, 1 for any other state, 8 when it cannot be read.
    virtual int SessionState(DWORD sessionId) = 0;
    virtual int GetWindowsVersionCode() = 0;
    // Monotonic milliseconds (GetTickCount64).
    virtual std::uint64_t NowMs() = 0;
};

// The system behind the Win32 calls.
std::shared_ptr<AgentSystem> CreateDefaultAgentSystem();

class AgentWatchDog {
public:
    struct AgentEntry {
        DWORD sessionId = 0;
        HANDLE process = nullptr;
        std::int32_t restartCount = 0;
        std::uint64_t windowStart = 0;  // ms, when made or its count last reset
    };

    AgentWatchDog(const std::wstring& appDir, bool logEnabled,
                  std::shared_ptr<AgentSystem> system = CreateDefaultAgentSystem());
    ~AgentWatchDog();
    AgentWatchDog(const AgentWatchDog&) = delete;
    AgentWatchDog& operator=(const AgentWatchDog&) = delete;

    void Start();
    // Callable from any thread.
    void AddSession(DWORD sessionId);
    // Stops the watch thread, waiting at most kShutDownWaitMs.
    void ShutDown();

    // The watched agents (session, count, window) without their handles.
    std::vector<AgentEntry> Agents() const;
    // True once the watch thread has ended.
    bool ThreadEnded() const;

    static constexpr DWORD kShutDownWaitMs = 1500;
    static constexpr int kMaxRestarts = 5;
    static constexpr std::uint64_t kWindowSeconds = 30;
    // One wait covers the wake event and this many agents.
    static constexpr std::size_t kAgentsPerWait = MAXIMUM_WAIT_OBJECTS - 1;

private:
    // What the watch thread uses; it holds its own reference, so a shut-down
    // that gives up waiting frees nothing under it.
    struct Shared;
    static void ThreadProc(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    bool threadStarted_ = false;
};
