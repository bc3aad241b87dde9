// The component object and its C interface; the recording harness.
#include "component.h"

#include <dwplatform/cbfs.h>

#include <map>
#include <thread>

namespace dwplatform::cbfs {

namespace {

struct Harness {
    std::mutex mutex;
    int recorders = 0;
    std::map<int, std::pair<int, int>> results;  // method -> (result, error code)
    Record record;
    detail::Component* started = nullptr;
};

Harness& TheHarness() {
    static Harness harness;
    return harness;
}

std::wstring TextParam(void* param) {
    const auto* text = static_cast<const wchar_t*>(param);
    return text ? std::wstring(text) : std::wstring();
}

std::int64_t IntParam(void* param) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(param));
}

// Waits until no recorder event runs in the component; its mutex is held.
void WaitIdle(detail::Component& c, std::unique_lock<std::mutex>& lock) {
    c.idle.wait(lock, [&] { return c.inFlight == 0; });
}

int RecordedDo(detail::Component& c, int method, int paramCount, void** params) {
    Harness& h = TheHarness();
    Call call;
    call.method = method;
    for (int i = 0; i < paramCount; ++i) {
        if (method == CBPROCESS_METHOD_INITIALIZE || method == CBPROCESS_METHOD_CONFIG)
            call.texts.push_back(TextParam(params[i]));
        else
            call.integers.push_back(IntParam(params[i]));
    }
    int result = 0, error = 0;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        const auto found = h.results.find(method);
        if (found != h.results.end()) std::tie(result, error) = found->second;
    }
    if (result == 0 && method == CBPROCESS_METHOD_START_FILTER) {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.initialized || c.started) result = error = ERROR_INVALID_FUNCTION;
    }
    if (result == 0 && method == CBPROCESS_METHOD_STOP_FILTER) {
        {
            std::lock_guard<std::mutex> hl(h.mutex);  // the harness before the component, as everywhere
            if (h.started == &c) {
                h.started = nullptr;
                h.record.started = false;
            }
        }
        std::unique_lock<std::mutex> lock(c.mutex);
        if (!c.started) {
            result = error = ERROR_INVALID_FUNCTION;
        } else {
            c.started = false;
            WaitIdle(c, lock);
        }
    }
    call.result = result;
    std::lock_guard<std::mutex> lock(h.mutex);
    h.record.calls.push_back(call);
    if (result != 0) {
        std::lock_guard<std::mutex> cl(c.mutex);
        c.lastError = error;
        return result;
    }
    std::lock_guard<std::mutex> cl(c.mutex);
    if (method == CBPROCESS_METHOD_INITIALIZE) c.initialized = true;
    if (method == CBPROCESS_METHOD_START_FILTER) {
        c.started = true;
        h.started = &c;
        h.record.started = true;
    }
    return 0;
}

int RealDo(detail::Component& c, int method, int paramCount, void** params) {
    std::unique_lock<std::mutex> lock(c.mutex);
    int result = 0;
    switch (method) {
        case CBPROCESS_METHOD_INITIALIZE:
            if (paramCount < 1 || TextParam(params[0]).empty()) {
                result = ERROR_INVALID_PARAMETER;
                break;
            }
            c.initialized = true;
            break;
        case CBPROCESS_METHOD_CONFIG:
            if (paramCount < 1) result = ERROR_INVALID_PARAMETER;
            break;
        case CBPROCESS_METHOD_ADD_FILTER_RULE:
            // The Linux face watches every program start on the guarded
            // filesystems; the rule adds nothing to that.
            if (paramCount < 2) result = ERROR_INVALID_PARAMETER;
            break;
        case CBPROCESS_METHOD_START_FILTER: {
            if (!c.initialized || c.started) {
                result = ERROR_INVALID_FUNCTION;
                break;
            }
            const int timeout = paramCount > 0 ? static_cast<int>(IntParam(params[0])) : 0;
            if (!c.face) c.face = std::make_unique<detail::FanotifyFace>(c);
            result = c.face->Start(timeout);
            if (result == 0) c.started = true;
            break;
        }
        case CBPROCESS_METHOD_STOP_FILTER:
            if (!c.started) {
                result = ERROR_INVALID_FUNCTION;
                break;
            }
            c.started = false;
            lock.unlock();  // handlers under way may call back into the component
            c.face->Stop();
            lock.lock();
            break;
        default:
            result = ERROR_INVALID_FUNCTION;
            break;
    }
    if (result != 0) c.lastError = result;
    return result;
}

}  // namespace

int detail::Component::Fire(int eventId, void* params, bool* threw) {
    if (threw) *threw = false;
    try {
        return sink ? sink(this, eventId, params, context) : 0;
    } catch (...) {
        if (threw) *threw = true;
        return 0;
    }
}

Recorder::Recorder() {
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    ++h.recorders;
    h.results.clear();
    h.record = Record();
    h.started = nullptr;
}

Recorder::~Recorder() {
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    --h.recorders;
    h.started = nullptr;
}

void Recorder::SetResult(int method, int result, int errorCode) {
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.results[method] = {result, result != 0 && errorCode == 0 ? result : errorCode};
}

Record Recorder::Snapshot() const {
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.record;
}

namespace {

// Enters the started component for one event; null when none is started.
detail::Component* EnterStarted() {
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    detail::Component* c = h.started;
    if (!c) return nullptr;
    std::lock_guard<std::mutex> cl(c->mutex);
    if (!c->started) return nullptr;
    ++c->inFlight;
    return c;
}

void Leave(detail::Component* c) {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (--c->inFlight == 0) c->idle.notify_all();
}

}  // namespace

std::optional<Answer> Recorder::RaiseProcessCreation(int pid, int parent) {
    detail::Component* c = EnterStarted();
    if (!c) return std::nullopt;
    Answer answer;
    std::thread worker([&] {
        CBProcessProcessCreationEventParams params{pid, parent, 0};
        answer.pid = pid;
        answer.parent = parent;
        answer.returnValue = c->Fire(CBPROCESS_EVENT_PROCESS_CREATION, &params);
        answer.resultCode = params.ResultCode;
    });
    worker.join();
    Leave(c);
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.record.answers.push_back(answer);
    return answer;
}

bool Recorder::RaiseProcessTermination(int pid) {
    detail::Component* c = EnterStarted();
    if (!c) return false;
    std::thread worker([&] {
        CBProcessProcessTerminationEventParams params{pid};
        c->Fire(CBPROCESS_EVENT_PROCESS_TERMINATION, &params);
    });
    worker.join();
    Leave(c);
    Harness& h = TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.record.terminations.push_back(pid);
    return true;
}

void Recorder::RaiseConcurrently(const std::vector<std::function<void()>>& events) {
    std::vector<std::thread> threads;
    threads.reserve(events.size());
    for (const auto& event : events) threads.emplace_back(event);
    for (auto& t : threads) t.join();
}

}  // namespace dwplatform::cbfs

using dwplatform::cbfs::detail::Component;

extern "C" void* CBFSFilter_CBProcess_Create(CBProcessEventSink sink, void* context) {
    auto* c = new (std::nothrow) Component;
    if (!c) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    c->sink = sink;
    c->context = context;
    auto& h = dwplatform::cbfs::TheHarness();
    std::lock_guard<std::mutex> lock(h.mutex);
    c->recording = h.recorders > 0;
    if (c->recording) ++h.record.created;
    SetLastError(ERROR_SUCCESS);
    return c;
}

extern "C" int CBFSFilter_CBProcess_Do(void* component, int methodId, int paramCount, void** params,
                                       std::int64_t* result) {
    if (!component || paramCount < 0 || (paramCount > 0 && !params)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    auto& c = *static_cast<Component*>(component);
    const int code = c.recording ? dwplatform::cbfs::RecordedDo(c, methodId, paramCount, params)
                                 : dwplatform::cbfs::RealDo(c, methodId, paramCount, params);
    if (result) *result = code;
    SetLastError(static_cast<DWORD>(code));
    return code;
}

extern "C" int CBFSFilter_CBProcess_GetLastErrorCode(void* component) {
    if (!component) return ERROR_INVALID_PARAMETER;
    auto& c = *static_cast<Component*>(component);
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.lastError;
}

extern "C" int CBFSFilter_CBProcess_Destroy(void* component) {
    if (!component) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    auto* c = static_cast<Component*>(component);
    auto& h = dwplatform::cbfs::TheHarness();
    if (c->recording) {
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            if (h.started == c) {
                h.started = nullptr;
                h.record.started = false;
            }
            ++h.record.destroyed;
        }
        std::unique_lock<std::mutex> lock(c->mutex);
        c->started = false;
        c->idle.wait(lock, [&] { return c->inFlight == 0; });
    } else {
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            running = c->started;
            c->started = false;
        }
        if (running) c->face->Stop();
    }
    delete c;
    SetLastError(ERROR_SUCCESS);
    return 0;
}
