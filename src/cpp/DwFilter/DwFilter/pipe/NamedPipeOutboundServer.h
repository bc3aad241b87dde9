// The outbound session pipe: one connected instance of "\\.\PIPE\<name>" per
// Windows session, to which block reports are written, one message each.
//
// Only clients that connected under the service's own account (the agent's
// account), and whose process still runs under it, are kept; any other client
// is disconnected, its instance waits for the next one, and the session's
// current client stays. Refusals are logged a few times a minute at most. The
// accept loop backs off and retries when an instance cannot be created. Its
// thread holds the shared state, so a Stop that gives up waiting frees nothing
// under it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace el {
class Logger;
}

namespace google::protobuf {
class MessageLite;
}

class NamedPipeOutboundServer {
public:
    // A reader that stops reading holds every writer back this long at most
    // (all writes share the session lock).
    static constexpr DWORD kWriteTimeoutMs = 500;
    static constexpr DWORD kStopWaitMs = 5000;
    // Retry delays after a failed instance creation.
    static constexpr DWORD kFirstRetryMs = 1000;
    static constexpr DWORD kLastRetryMs = 30000;
    static constexpr DWORD kBufferSize = 4096;
    static constexpr DWORD kDefaultTimeoutMs = 1000;
    // Refused clients: the first kRefusalLogBurst of a minute are logged, the
    // rest counted in one line once the minute is over.
    static constexpr DWORD kRefusalLogBurst = 5;
    static constexpr ULONGLONG kRefusalLogWindowMs = 60000;
    static constexpr ULONGLONG kRefusalLogPollMs = 1000;

    NamedPipeOutboundServer(const std::wstring& pipeName, el::Logger* logger, bool logEnabled);
    // Stops the accept loop (bounded wait).
    ~NamedPipeOutboundServer();
    NamedPipeOutboundServer(const NamedPipeOutboundServer&) = delete;
    NamedPipeOutboundServer& operator=(const NamedPipeOutboundServer&) = delete;

    // Starts the accept loop on a thread of its own; false when its events
    // cannot be created or it runs already.
    bool Start();
    // Ends the accept loop and closes every instance. True when the loop ended
    // within kStopWaitMs; otherwise it ends later and frees its state then.
    bool Stop();
    // Writes `message` in a "UrlBlocked" envelope to the session's client;
    // true when the whole envelope was written within kWriteTimeoutMs.
    bool WriteMessage(DWORD sessionId, const google::protobuf::MessageLite& message);

    // For tests: the sessions that have a client now.
    std::vector<DWORD> ConnectedSessions() const;
    // For tests: runs on the accept thread after each client's connect, before
    // the client is checked (a slow system call there is simulated by blocking).
    void SetConnectHook(std::function<void()> hook);

private:
    struct RefusalLog {
        bool windowOpen = false;
        ULONGLONG windowStart = 0;  // GetTickCount64 at the minute's first refusal
        DWORD logged = 0;
        ULONGLONG untold = 0;
    };
    struct Shared {
        std::atomic<bool> stopRequested{false};
        OVERLAPPED connect{};  // its event is connectEvent
        HANDLE connectEvent = nullptr;
        HANDLE stopEvent = nullptr;
        HANDLE stoppedEvent = nullptr;
        HANDLE writeEvent = nullptr;  // used under sessionLock
        std::wstring pipeName;
        std::mutex sessionLock;
        std::map<DWORD, HANDLE> sessionPipes;
        el::Logger* log = nullptr;
        bool logEnabled = false;
        SECURITY_ATTRIBUTES* securityAttributes = nullptr;
        std::vector<BYTE> ownSid;  // the service's account
        std::mutex hookMutex;
        std::function<void()> connectHook;
        RefusalLog refusals;  // the accept thread's alone
        ~Shared();
    };

    static void ThreadProc(std::shared_ptr<Shared> shared);
    // A new instance with a connect under way (or a client already there:
    // connectEvent set); nullptr on failure.
    static HANDLE CreatePipeAndConnect(Shared& shared, bool firstInstance);
    // Starts a connect on the instance (connectEvent set when a client is
    // there already); false on failure.
    static bool StartConnect(Shared& shared, HANDLE instance);
    // Whether the client connected under the service's own account and its
    // process still runs under that account; the error is set when not.
    static bool IsTrustedClient(Shared& shared, HANDLE instance, DWORD& pid);
    static void LogRefusal(Shared& shared, DWORD pid, DWORD error);
    // The count of refusals not logged, once the minute is over (or at once).
    static void LogUntoldRefusals(Shared& shared, bool evenWithinTheMinute);
    // How long the accept loop may wait before an untold count is due.
    static DWORD RefusalLogWaitMs(const Shared& shared);

    std::shared_ptr<Shared> shared_;
    std::mutex mutex_;  // Start and Stop against each other
    bool threadStarted_ = false;
};
