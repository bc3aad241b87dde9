// The process component of the process-creation filter, as the service uses it:
// a component object driven through numbered methods, and a class whose
// virtual callbacks the component calls on its worker threads.
//
// On Linux the component has two faces: a recording harness for tests
// (<dwplatform/cbfs.h>) and fanotify permission events on the filesystems of
// the machine model's guarded folders (as root).
#pragma once

#include <windows.h>

#include <cstdint>

// Method identifiers of CBFSFilter_CBProcess_Do.
enum : int {
    CBPROCESS_METHOD_ADD_FILTER_RULE = 10002,  // (int processId, int flags)
    CBPROCESS_METHOD_CONFIG = 10007,           // (const wchar_t* setting)
    CBPROCESS_METHOD_INITIALIZE = 10013,       // (const wchar_t* productId)
    CBPROCESS_METHOD_START_FILTER = 10021,     // (int eventTimeoutMilliseconds)
    CBPROCESS_METHOD_STOP_FILTER = 10022,      // ()
};

// Event identifiers the component passes to the sink, in the order of the
// callbacks of CBProcess.
enum : int {
    CBPROCESS_EVENT_ERROR = 1,
    CBPROCESS_EVENT_PROCESS_CREATION = 2,
    CBPROCESS_EVENT_PROCESS_HANDLE_OPERATION = 3,
    CBPROCESS_EVENT_PROCESS_TERMINATION = 4,
    CBPROCESS_EVENT_THREAD_CREATION = 5,
    CBPROCESS_EVENT_THREAD_HANDLE_OPERATION = 6,
    CBPROCESS_EVENT_THREAD_TERMINATION = 7,
    CBPROCESS_EVENT_WORKER_THREAD_CREATION = 8,
    CBPROCESS_EVENT_WORKER_THREAD_TERMINATION = 9,
};

struct CBProcessErrorEventParams {
    int ErrorCode;
    const wchar_t* Description;
};

struct CBProcessProcessCreationEventParams {
    int ProcessId;
    int ParentProcessId;
    int ResultCode;  // 0 lets the creation go on; a system error code refuses it
};

struct CBProcessProcessHandleOperationEventParams {
    int ProcessId;
    int OriginatorProcessId;
    int DesiredAccess;
    int ResultCode;
};

struct CBProcessProcessTerminationEventParams {
    int ProcessId;
};

struct CBProcessThreadCreationEventParams {
    int ProcessId;
    int ThreadId;
    int ResultCode;
};

struct CBProcessThreadHandleOperationEventParams {
    int ThreadId;
    int OriginatorThreadId;
    int DesiredAccess;
    int ResultCode;
};

struct CBProcessThreadTerminationEventParams {
    int ProcessId;
    int ThreadId;
};

struct CBProcessWorkerThreadEventParams {
    int Reserved;
};

// The component calls the sink with its own handle, an event identifier, the
// event's parameter record and the context given at creation.
using CBProcessEventSink = int (*)(void* component, int eventId, void* params, void* context);

extern "C" {
// A new component object; null on failure (last error set).
void* CBFSFilter_CBProcess_Create(CBProcessEventSink sink, void* context);
// Runs a method. `params` holds `paramCount` entries: texts as const wchar_t*,
// integers as their value cast to a pointer. 0 is success, anything else the
// error code (also kept for GetLastErrorCode).
int CBFSFilter_CBProcess_Do(void* component, int methodId, int paramCount, void** params,
                            std::int64_t* result);
int CBFSFilter_CBProcess_GetLastErrorCode(void* component);
// Stops filtering when it runs, waits for callbacks under way, frees the object.
int CBFSFilter_CBProcess_Destroy(void* component);
}

// Base class of the component's users. The component calls the nine callbacks
// on its worker threads; each returns 0 unless a subclass decides otherwise.
class CBProcess {
public:
    CBProcess() : component_(CBFSFilter_CBProcess_Create(&CBProcess::Sink, this)) {}
    CBProcess(const CBProcess&) = delete;
    CBProcess& operator=(const CBProcess&) = delete;

    virtual int FireError(CBProcessErrorEventParams*) { return 0; }
    virtual int FireProcessCreation(CBProcessProcessCreationEventParams*) { return 0; }
    virtual int FireProcessHandleOperation(CBProcessProcessHandleOperationEventParams*) { return 0; }
    virtual int FireProcessTermination(CBProcessProcessTerminationEventParams*) { return 0; }
    virtual int FireThreadCreation(CBProcessThreadCreationEventParams*) { return 0; }
    virtual int FireThreadHandleOperation(CBProcessThreadHandleOperationEventParams*) { return 0; }
    virtual int FireThreadTermination(CBProcessThreadTerminationEventParams*) { return 0; }
    virtual int FireWorkerThreadCreation(CBProcessWorkerThreadEventParams*) { return 0; }
    virtual int FireWorkerThreadTermination(CBProcessWorkerThreadEventParams*) { return 0; }

    virtual ~CBProcess() { Destroy(); }

    void* Component() const { return component_; }
    int GetLastErrorCode() const { return CBFSFilter_CBProcess_GetLastErrorCode(component_); }

protected:
    // Subclasses call this first in their destructor, so that no callback
    // reaches a half-destroyed object.
    void Destroy() {
        if (component_) CBFSFilter_CBProcess_Destroy(component_);
        component_ = nullptr;
    }

private:
    static int Sink(void*, int eventId, void* params, void* context) {
        auto* self = static_cast<CBProcess*>(context);
        switch (eventId) {
            case CBPROCESS_EVENT_ERROR:
                return self->FireError(static_cast<CBProcessErrorEventParams*>(params));
            case CBPROCESS_EVENT_PROCESS_CREATION:
                return self->FireProcessCreation(static_cast<CBProcessProcessCreationEventParams*>(params));
            case CBPROCESS_EVENT_PROCESS_HANDLE_OPERATION:
                return self->FireProcessHandleOperation(
                    static_cast<CBProcessProcessHandleOperationEventParams*>(params));
            case CBPROCESS_EVENT_PROCESS_TERMINATION:
                return self->FireProcessTermination(
                    static_cast<CBProcessProcessTerminationEventParams*>(params));
            case CBPROCESS_EVENT_THREAD_CREATION:
                return self->FireThreadCreation(static_cast<CBProcessThreadCreationEventParams*>(params));
            case CBPROCESS_EVENT_THREAD_HANDLE_OPERATION:
                return self->FireThreadHandleOperation(
                    static_cast<CBProcessThreadHandleOperationEventParams*>(params));
            case CBPROCESS_EVENT_THREAD_TERMINATION:
                return self->FireThreadTermination(
                    static_cast<CBProcessThreadTerminationEventParams*>(params));
            case CBPROCESS_EVENT_WORKER_THREAD_CREATION:
                return self->FireWorkerThreadCreation(static_cast<CBProcessWorkerThreadEventParams*>(params));
            case CBPROCESS_EVENT_WORKER_THREAD_TERMINATION:
                return self->FireWorkerThreadTermination(
                    static_cast<CBProcessWorkerThreadEventParams*>(params));
            default:
                return 0;
        }
    }

    void* component_;
};
