#include "service/Signaler.h"

#include <brenhall/SystemApi.h>

#include <easylogging++.h>

#include <thread>

void FreeSharedObjectSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
    if (!attributes) return;
    if (attributes->lpSecurityDescriptor) LocalFree(attributes->lpSecurityDescriptor);
    LocalFree(attributes);
}

Signaler::Shared::~Shared() {
    for (HANDLE h : handles)
        if (h) CloseHandle(h);
    if (doneEvent) CloseHandle(doneEvent);
}

Signaler::Signaler(const std::string& prefix, Callback callback, int count)
    : prefix_(prefix),
      callback_(std::move(callback)),
      count_(count),
      securityAttributes_(brenhall::CreateSharedObjectSecurityAttributes()) {}

Signaler::~Signaler() {
    Close();
    FreeSharedObjectSecurityAttributes(securityAttributes_);
}

bool Signaler::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shared_) return false;
    std::lock_guard<std::mutex> state(shared_->mutex);
    return shared_->running;
}

bool Signaler::Open() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shared_) {
        std::lock_guard<std::mutex> state(shared_->mutex);
        if (shared_->running) return false;
    }
    // A listener that ended on its own leaves its state behind: start afresh.
    auto shared = std::make_shared<Shared>();
    shared->callback = callback_;
    // A fresh done event each time, so that a second Close waits again.
    shared->doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!shared->doneEvent) return false;
    for (int i = 0; i < count_; ++i) {
        std::string name = EventName(i);
        HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
        if (!h) {
            h = CreateEventA(securityAttributes_, TRUE, FALSE, name.c_str());
            if (h) brenhall::SetLowIntegrityLabel(h);
        }
        if (!h) return false;  // `shared` closes what was opened
        shared->handles.push_back(h);
    }
    HANDLE stop = CreateEventA(securityAttributes_, TRUE, FALSE, nullptr);
    if (!stop) return false;
    brenhall::SetLowIntegrityLabel(stop);
    shared->handles.push_back(stop);
    shared->running = true;
    shared_ = shared;
    std::thread(&Signaler::ThreadProc, shared).detach();
    return true;
}

void Signaler::ThreadProc(std::shared_ptr<Shared> shared) {
    const std::vector<HANDLE> handles = shared->handles;
    const DWORD count = static_cast<DWORD>(handles.size());
    for (;;) {
        DWORD r = WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + count - 1) break;
        if (r >= WAIT_OBJECT_0 + count - 1) {
            // The listener ends here: say so and stop counting as running.
            el::Loggers::getLogger("filter")->error("Signaler wait error: %v, result: %v", GetLastError(), r);
            break;
        }
        DWORD n = r - WAIT_OBJECT_0;
        if (shared->callback) shared->callback(n);
        ResetEvent(handles[n]);
    }
    {
        std::lock_guard<std::mutex> state(shared->mutex);
        shared->running = false;
    }
    SetEvent(shared->doneEvent);
}

void Signaler::Close() {
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shared.swap(shared_);
    }
    if (!shared) return;
    bool running;
    {
        std::lock_guard<std::mutex> state(shared->mutex);
        running = shared->running;
    }
    if (running) {
        SetEvent(shared->handles.back());
        WaitForSingleObject(shared->doneEvent, kCloseWaitMs);
    }
    // The handles close when the last holder lets go: here, or at the end of
    // a thread that did not finish in time.
}

void Signaler::Raise(DWORD n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shared_) return;
    std::size_t named = shared_->handles.empty() ? 0 : shared_->handles.size() - 1;
    if (n >= named) return;
    if (SetEvent(shared_->handles[n])) ResetEvent(shared_->handles[n]);
}
