#include "pipe/NamedPipeOutboundServer.h"

#include "DwConstants.h"
#include "engine/EngineLog.h"

#include "dwfilter.pb.h"
#include <brenhall/SystemApi.h>

#include <algorithm>
#include <thread>

namespace {

// The account of a process, as SID bytes; empty when it cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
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
    CloseHandle(token);
    return sid;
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
    ResetEvent(s.connectEvent);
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
    s.connect = OVERLAPPED{};
    s.connect.hEvent = s.connectEvent;
    if (!ConnectNamedPipe(instance, &s.connect)) {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            SetEvent(s.connectEvent);
            return instance;
        }
        if (error == ERROR_IO_PENDING) return instance;
        SetLastError(error);
    }
    if (s.logEnabled)
        enginelog::Error(s.log, "NamedPipeOutboundServer::ConnectPipe error: %v", GetLastError());
    CloseHandle(instance);
    return nullptr;
}

bool NamedPipeOutboundServer::IsTrustedClient(Shared& s, HANDLE instance, DWORD& pid) {
    ULONG clientPid = 0;
    if (!GetNamedPipeClientProcessId(instance, &clientPid)) return false;
    pid = clientPid;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientPid);
    if (!process) return false;
    std::vector<BYTE> sid = TokenUserOf(process);
    CloseHandle(process);
    return !sid.empty() && EqualSid(sid.data(), s.ownSid.data());
}

void NamedPipeOutboundServer::ThreadProc(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    if (s.logEnabled) enginelog::Info(s.log, "NamedPipeOutboundServer::ThreadProc Start");
    DWORD retryMs = kFirstRetryMs;
    while (!s.stopRequested) {
        bool firstInstance;
        {
            std::lock_guard<std::mutex> lock(s.sessionLock);
            firstInstance = s.sessionPipes.empty();
        }
        HANDLE instance = CreatePipeAndConnect(s, firstInstance);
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
        DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD bytes = 0;
        if (woke != WAIT_OBJECT_0 + 1 || s.stopRequested) {
            // Nothing may complete into the record once the instance is gone.
            if (CancelIoEx(instance, &s.connect)) GetOverlappedResult(instance, &s.connect, &bytes, TRUE);
            CloseHandle(instance);
            break;
        }
        if (!GetOverlappedResult(instance, &s.connect, &bytes, FALSE)) {
            if (s.logEnabled)
                enginelog::Error(s.log, "NamedPipeOutboundServer::ConnectPipe error: %v", GetLastError());
            CloseHandle(instance);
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
            enginelog::Error(s.log, "NamedPipeOutboundServer::ThreadProc refused client. Pid: %v, Error: %v",
                             pid, GetLastError());
            DisconnectNamedPipe(instance);
            CloseHandle(instance);
            continue;
        }
        ULONG sessionId = 0;
        if (!GetNamedPipeClientSessionId(instance, &sessionId)) {
            if (s.logEnabled)
                enginelog::Error(s.log, "NamedPipeOutboundServer::GetClientSessionId: %v", GetLastError());
            CloseHandle(instance);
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
    }
    {
        std::lock_guard<std::mutex> lock(s.sessionLock);
        for (auto& [session, instance] : s.sessionPipes) CloseHandle(instance);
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
