// The adapter through which the process-creation filter component reaches the
// engine: two function objects, bound by FilteringEngine::Start before the
// component starts filtering and never changed afterwards.
#pragma once

#include <cbprocess.h>

#include <functional>
#include <initializer_list>

class CBFSFilter : public CBProcess {
public:
    using CreationHandler = std::function<int(CBProcessProcessCreationEventParams*)>;
    using TerminationHandler = std::function<int(CBProcessProcessTerminationEventParams*)>;

    CBFSFilter() = default;
    // The component goes first: it waits for callbacks under way, after which
    // nothing can reach the function objects any more.
    ~CBFSFilter() override { Destroy(); }

    int FireProcessCreation(CBProcessProcessCreationEventParams* params) override {
        return onProcessCreation ? onProcessCreation(params) : 0;
    }
    int FireProcessTermination(CBProcessProcessTerminationEventParams* params) override {
        return onProcessTermination ? onProcessTermination(params) : 0;
    }

    // A method of the component: texts as const wchar_t*, integers as values.
    int Do(int method, std::initializer_list<void*> params = {}) {
        return CBFSFilter_CBProcess_Do(Component(), method, static_cast<int>(params.size()),
                                       const_cast<void**>(params.begin()), nullptr);
    }
    static void* Int(long long value) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(value)); }
    static void* Text(const wchar_t* text) { return const_cast<wchar_t*>(text); }

    using CBProcess::Destroy;

    CreationHandler onProcessCreation;
    TerminationHandler onProcessTermination;
};
