// Critical sections: a recursive mutex in the caller's storage, tried a number
// of times (the spin count) before the caller sleeps on it. Sections are held
// for a map lookup or a copy: a thread that meets another in one is better off
// trying again for a moment than paying a sleep, a wake-up and two switches.
#include "internal.h"

#include <new>

namespace {

struct Section {
    std::recursive_mutex mutex;
    DWORD spinCount = 0;
};

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::Opaque), "critical section storage");
static_assert(alignof(Section) <= 16, "critical section alignment");

// Tries before sleeping, for a section initialised without a count: a few
// microseconds, about what a short section is held for.
constexpr DWORD kDefaultSpinCount = 200;

Section* SectionOf(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<Section*>(cs->Opaque));
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, kDefaultSpinCount);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    Section* s = new (lpCriticalSection->Opaque) Section();
    s->spinCount = dwSpinCount;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Section* s = SectionOf(lpCriticalSection);
    for (DWORD i = 0; i < s->spinCount; ++i) {
        if (s->mutex.try_lock()) return;
        CpuRelax();
    }
    s->mutex.lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return SectionOf(lpCriticalSection)->mutex.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionOf(lpCriticalSection)->mutex.unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionOf(lpCriticalSection)->~Section();
}
