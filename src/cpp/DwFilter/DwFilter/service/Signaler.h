// A numbered set of global named events and one thread that waits on them
// and hands the number of the event that fired to a callback. Other
// processes wake the service by setting these events.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Signaler {
public:
    using Callback = std::function<void(DWORD)>;

    // Opens nothing yet.
    Signaler(const std::string& prefix, Callback callback, int count);
    ~Signaler();
    Signaler(const Signaler&) = delete;
    Signaler& operator=(const Signaler&) = delete;

    // Opens or creates the events and starts the listener thread; false when
    // already open or an event cannot be had (everything closed again).
    bool Open();
    // Stops the thread (at most 5000 ms) and closes the events.
    void Close();
    // Sets named event n and at once resets it: whoever waits on it now is
    // released, nobody who starts waiting later sees it.
    void Raise(DWORD n);

    bool IsRunning() const;
    // The name of signal n's event.
    std::string EventName(int n) const { return prefix_ + std::to_string(n); }

    static constexpr DWORD kCloseWaitMs = 5000;

private:
    // What the listener thread uses; it holds its own reference, so a Close
    // that gives up waiting does not free anything under a running thread.
    struct Shared {
        std::vector<HANDLE> handles;  // named events 0..count-1, then the stop event
        HANDLE doneEvent = nullptr;
        Callback callback;
        std::mutex mutex;
        bool running = false;
        ~Shared();
    };
    static void ThreadProc(std::shared_ptr<Shared> shared);

    std::string prefix_;
    Callback callback_;
    int count_;
    SECURITY_ATTRIBUTES* securityAttributes_;
    mutable std::mutex mutex_;  // Open, Close and Raise against each other
    std::shared_ptr<Shared> shared_;
};

// Releases attributes made by CreateSharedObjectSecurityAttributes.
void FreeSharedObjectSecurityAttributes(SECURITY_ATTRIBUTES* attributes);
