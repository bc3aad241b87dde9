// The outbound session pipe: one connected instance of "\\.\PIPE\<name>" per
// Windows session, to which block reports are written, one message each.
//
// Only clients that run under the service's own account (the account the
// agent runs under) are kept; any other client is disconnected and the
// session's current client stays. The accept loop backs off and retries when
// an instance cannot be created. Its thread holds the shared state, so a Stop
// that gives up waiting frees nothing under it.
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
        ~Shared();
    };

    static void ThreadProc(std::shared_ptr<Shared> shared);
    // A new instance with a connect under way (or a client already there:
    // connectEvent set); nullptr on failure.
    static HANDLE CreatePipeAndConnect(Shared& shared, bool firstInstance);
    // Whether the connected client runs under the service's own account.
    static bool IsTrustedClient(Shared& shared, HANDLE instance, DWORD& pid);

    std::shared_ptr<Shared> shared_;
    std::mutex mutex_;  // Start and Stop against each other
    bool threadStarted_ = false;
};
