#include "pipe/NamedPipeOutboundServer.h"

#include "DwConstants.h"
#include "engine/EngineLog.h"

#include "dwfilter.pb.h"
#include <brenhall/SystemApi.h>

#include <algorithm>
#include <thread>

namespace {

// The user of a token, as SID bytes; empty when it cannot be read.
std::vector<BYTE> SidOfToken(HANDLE token) {
    std::vector<BYTE> sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
        if (user->User.Sid && IsValidSid(user->User.Sid)) {
            auto* bytes = static_cast<BYTE*>(user->User.Sid);
            sid.assign(bytes, bytes + GetLengthSid(user->User.Sid));
        }
    }
    return sid;
}

// The account of a process now, as SID bytes; empty when it cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    std::vector<BYTE> sid = SidOfToken(token);
    CloseHandle(token);
    return sid;
}

// The account the pipe's client had when it connected (the token the pipe
// recorded then), as SID bytes; empty when it cannot be read.
std::vector<BYTE> ConnectedAccountOf(HANDLE instance) {
    if (!ImpersonateNamedPipeClient(instance)) return {};
    HANDLE token = nullptr;
    BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    DWORD error = GetLastError();
    RevertToSelf();
    if (!opened) {
        SetLastError(error);
        return {};
    }
    std::vector<BYTE> sid = SidOfToken(token);
    CloseHandle(token);
    return sid;
}

bool SameSid(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    return !a.empty() && !b.empty() && EqualSid(const_cast<BYTE*>(a.data()), const_cast<BYTE*>(b.data()));
}

void FreeAttributes(SECURITY_ATTRIBUTES* attributes) {
    if (!attributes) return;
    if (attributes->lpSecurityDescriptor) LocalFree(attributes->lpSecurityDescriptor);
    LocalFree(attributes);
}

}  // namespace

NamedPipeOutboundServer::Shared::~Shared() {
    for (auto& [session, instance] : sessionPipes) CloseHandle(instance);
    for (HANDLE h : {connectEvent, stopEvent, stoppedEvent, writeEvent})
        if (h) CloseHandle(h);
    FreeAttributes(securityAttributes);
}

NamedPipeOutboundServer::NamedPipeOutboundServer(const std::wstring& pipeName, el::Logger* logger,
                                                 bool logEnabled)
    : shared_(std::make_shared<Shared>()) {
    shared_->pipeName = pipeName;
    shared_->log = logger;
    shared_->logEnabled = logEnabled;
    shared_->securityAttributes = brenhall::CreateSharedObjectSecurityAttributes();
}

NamedPipeOutboundServer::~NamedPipeOutboundServer() {
    bool running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = threadStarted_;
    }
    if (running) Stop();
}

bool NamedPipeOutboundServer::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    Shared& s = *shared_;
    if (threadStarted_ || s.stopRequested) return false;
    if (s.logEnabled) enginelog::Info(s.log, "NamedPipeOutboundServer::Start");
    s.ownSid = TokenUserOf(GetCurrentProcess());
    if (s.ownSid.empty()) {
        // Without it no client could be told from another: accept none.
        enginelog::Error(s.log, "NamedPipeOutboundServer::Start own account unknown: %v", GetLastError());
        return false;
    }
    for (HANDLE* h : {&s.connectEvent, &s.stopEvent, &s.stoppedEvent, &s.writeEvent}) {
        if (!*h) *h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!*h) {
            enginelog::Error(s.log, "NamedPipeOutboundServer::Start event error: %v", GetLastError());
            return false;
        }
    }
    std::thread(&NamedPipeOutboundServer::ThreadProc, shared_).detach();
    threadStarted_ = true;
    return true;
}

bool NamedPipeOutboundServer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    Shared& s = *shared_;
    if (s.logEnabled) enginelog::Info(s.log, "NamedPipeOutboundServer::Stop");
    if (!threadStarted_) return true;
    threadStarted_ = false;
    s.stopRequested = true;
    // An event of its own: the connect resets connectEvent and could swallow the wake-up.
    SetEvent(s.stopEvent);
    return WaitForSingleObject(s.stoppedEvent, kStopWaitMs) == WAIT_OBJECT_0;
}

std::vector<DWORD> NamedPipeOutboundServer::ConnectedSessions() const {
    std::lock_guard<std::mutex> lock(shared_->sessionLock);
    std::vector<DWORD> sessions;
    for (const auto& [session, instance] : shared_->sessionPipes) sessions.push_back(session);
    return sessions;
}

void NamedPipeOutboundServer::SetConnectHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(shared_->hookMutex);
    shared_->connectHook = std::move(hook);
}

HANDLE NamedPipeOutboundServer::CreatePipeAndConnect(Shared& s, bool firstInstance) {
    const std::wstring name = L"\\\\.\\PIPE\\" + s.pipeName;
    // The first instance claims the name: nobody else may serve it before us.
    HANDLE instance = CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kBufferSize,
        kBufferSize, kDefaultTimeoutMs, s.securityAttributes);
    if (instance == INVALID_HANDLE_VALUE) {
        if (s.logEnabled)
            enginelog::Error(s.log, "NamedPipeOutboundServer::CreatePipe error: %v", GetLastError());
        return nullptr;
    }
    brenhall::SetLowIntegrityLabel(instance);
    if (!StartConnect(s, instance)) {
        CloseHandle(instance);
        return nullptr;
    }
    return instance;
}

bool NamedPipeOutboundServer::StartConnect(Shared& s, HANDLE instance) {
    ResetEvent(s.connectEvent);
    s.connect = OVERLAPPED{};
    s.connect.hEvent = s.connectEvent;
    if (!ConnectNamedPipe(instance, &s.connect)) {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            SetEvent(s.connectEvent);
            return true;
        }
        if (error == ERROR_IO_PENDING) return true;
        SetLastError(error);
    }
    if (s.logEnabled)
        enginelog::Error(s.log, "NamedPipeOutboundServer::ConnectPipe error: %v", GetLastError());
    return false;
}

bool NamedPipeOutboundServer::IsTrustedClient(Shared& s, HANDLE instance, DWORD& pid) {
    ULONG clientPid = 0;
    if (!GetNamedPipeClientProcessId(instance, &clientPid)) return false;
    pid = clientPid;
    // Judged by the account it connected with: a process can change its
    // account after the connect (a set-user-id program it runs).
    std::vector<BYTE> connected = ConnectedAccountOf(instance);
    if (connected.empty()) return false;
    if (!SameSid(connected, s.ownSid)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The session comes from the process: believed only while that process
    // still runs under the account that connected (not a reused pid).
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientPid);
    if (!process) return false;
    std::vector<BYTE> current = TokenUserOf(process);
    CloseHandle(process);
    if (current.empty()) return false;
    if (!SameSid(current, connected)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

void NamedPipeOutboundServer::LogRefusal(Shared& s, DWORD pid, DWORD error) {
    RefusalLog& r = s.refusals;
    const ULONGLONG now = GetTickCount64();
    if (!r.windowOpen || now - r.windowStart >= kRefusalLogWindowMs) {
        LogUntoldRefusals(s, true);  // the last minute's rest before this minute's first line
        r.windowOpen = true;
        r.windowStart = now;
        r.logged = 0;
    }
    if (r.logged >= kRefusalLogBurst) {
        ++r.untold;
        return;
    }
    ++r.logged;
    enginelog::Error(s.log, "NamedPipeOutboundServer::ThreadProc refused client. Pid: %v, Error: %v", pid, error);
}

void NamedPipeOutboundServer::LogUntoldRefusals(Shared& s, bool evenWithinTheMinute) {
    RefusalLog& r = s.refusals;
    if (r.untold == 0) return;
    if (!evenWithinTheMinute && GetTickCount64() - r.windowStart < kRefusalLogWindowMs) return;
    enginelog::Error(s.log, "NamedPipeOutboundServer::ThreadProc refused clients not logged this minute: %v",
                     r.untold);
    r.untold = 0;
}

DWORD NamedPipeOutboundServer::RefusalLogWaitMs(const Shared& s) {
    const RefusalLog& r = s.refusals;
    if (r.untold == 0) return INFINITE;
    const ULONGLONG spent = GetTickCount64() - r.windowStart;
    if (spent >= kRefusalLogWindowMs) return 0;
    // Looked at again now and then: the clock may be a test's virtual one.
    return static_cast<DWORD>(std::min<ULONGLONG>(kRefusalLogWindowMs - spent, kRefusalLogPollMs));
}

void NamedPipeOutboundServer::ThreadProc(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    if (s.logEnabled) enginelog::Info(s.log, "NamedPipeOutboundServer::ThreadProc Start");
    DWORD retryMs = kFirstRetryMs;
    // An instance whose client was refused waits for the next client: the
    // name is never let go while the server runs.
    HANDLE instance = nullptr;
    while (!s.stopRequested) {
        if (instance && !StartConnect(s, instance)) {
            CloseHandle(instance);
            instance = nullptr;
        }
        if (!instance) {
            bool firstInstance;
            {
                std::lock_guard<std::mutex> lock(s.sessionLock);
                firstInstance = s.sessionPipes.empty();
            }
            instance = CreatePipeAndConnect(s, firstInstance);
        }
        if (!instance) {
            // Retried: giving up would drop every later report of every session.
            enginelog::Error(s.log, "NamedPipeOutboundServer::CreatePipeAndConnect error");
            if (s.logEnabled)
                enginelog::Info(s.log, "NamedPipeOutboundServer::ThreadProc retry in %v ms", retryMs);
            if (WaitForSingleObject(s.stopEvent, retryMs) != WAIT_TIMEOUT) break;
            retryMs = std::min(retryMs * 2, kLastRetryMs);
            continue;
        }
        retryMs = kFirstRetryMs;

        HANDLE waits[2] = {s.stopEvent, s.connectEvent};
        DWORD woke;
        while ((woke = WaitForMultipleObjects(2, waits, FALSE, RefusalLogWaitMs(s))) == WAIT_TIMEOUT)
            LogUntoldRefusals(s, false);
        DWORD bytes = 0;
        if (woke != WAIT_OBJECT_0 + 1 || s.stopRequested) {
            // Nothing may complete into the record once the instance is gone.
            if (CancelIoEx(instance, &s.connect)) GetOverlappedResult(instance, &s.connect, &bytes, TRUE);
            CloseHandle(instance);
            instance = nullptr;
            break;
        }
        if (!GetOverlappedResult(instance, &s.connect, &bytes, FALSE)) {
            if (s.logEnabled)
                enginelog::Error(s.log, "NamedPipeOutboundServer::ConnectPipe error: %v", GetLastError());
            CloseHandle(instance);
            instance = nullptr;
            continue;
        }

        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(s.hookMutex);
            hook = s.connectHook;
        }
        if (hook) hook();

        // Only the service's own account (the agent's) may take a session's reports.
        DWORD pid = 0;
        if (!IsTrustedClient(s, instance, pid)) {
            LogRefusal(s, pid, GetLastError());
            DisconnectNamedPipe(instance);
            continue;
        }
        ULONG sessionId = 0;
        if (!GetNamedPipeClientSessionId(instance, &sessionId)) {
            if (s.logEnabled)
                enginelog::Error(s.log, "NamedPipeOutboundServer::GetClientSessionId: %v", GetLastError());
            DisconnectNamedPipe(instance);
            continue;
        }
        if (s.logEnabled)
            enginelog::Info(s.log, "NamedPipeOutboundServer::ThreadProc connected pipe. SessionId: %v",
                            sessionId);
        std::lock_guard<std::mutex> lock(s.sessionLock);
        auto it = s.sessionPipes.find(sessionId);
        if (it != s.sessionPipes.end()) {
            CloseHandle(it->second);
            it->second = instance;
        } else {
            s.sessionPipes.emplace(sessionId, instance);
        }
        instance = nullptr;
    }
    if (instance) CloseHandle(instance);
    LogUntoldRefusals(s, true);
    {
        std::lock_guard<std::mutex> lock(s.sessionLock);
        for (auto& [session, connected] : s.sessionPipes) CloseHandle(connected);
        s.sessionPipes.clear();
    }
    if (s.logEnabled) enginelog::Info(s.log, "NamedPipeOutboundServer::ThreadProc Stop");
    SetEvent(s.stoppedEvent);
}

bool NamedPipeOutboundServer::WriteMessage(DWORD sessionId, const google::protobuf::MessageLite& message) {
    Shared& s = *shared_;
    if (s.logEnabled)
        enginelog::Info(s.log, "NamedPipeOutboundServer::WriteMessage: sessionId: %v, topic: %v", sessionId,
                        dwconst::kTopicUrlBlocked);
    dwpb::DwFilterEvent envelope;
    envelope.set_topic(dwconst::kTopicUrlBlocked);
    envelope.set_payload(message.SerializeAsString());
    const std::string bytes = envelope.SerializeAsString();

    // Held until the write is over: an instance is never closed under a write,
    // and writes to one instance never interleave.
    std::lock_guard<std::mutex> lock(s.sessionLock);
    auto it = s.sessionPipes.find(sessionId);
    if (it == s.sessionPipes.end()) {
        if (s.logEnabled)
            enginelog::Error(s.log, "NamedPipeOutboundServer::WriteMessage fail, session pipe not found");
        return false;
    }
    OVERLAPPED write{};
    write.hEvent = s.writeEvent;
    DWORD written = 0;
    BOOL ok = WriteFile(it->second, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &write);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(s.writeEvent, kWriteTimeoutMs) != WAIT_OBJECT_0)
            CancelIoEx(it->second, &write);
        ok = GetOverlappedResult(it->second, &write, &written, TRUE);
    }
    bool success = ok && written == bytes.size();
    if (!success && s.logEnabled) enginelog::Error(s.log, "NamedPipeOutboundServer::WriteMessage error");
    return success;
}
