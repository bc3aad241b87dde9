// Console control handlers: SIGINT and SIGTERM become console control events,
// delivered on a thread of their own to the handlers, newest first.
#include "internal.h"

#include <consoleapi.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct ConsoleState {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignoreCtrlC = false;
    bool installed = false;
    int pipe[2] = {-1, -1};
};

ConsoleState& State() {
    static auto* s = new ConsoleState;
    return *s;
}

void OnSignal(int sig) {
    int saved = errno;
    unsigned char code = sig == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
    ssize_t ignored = ::write(State().pipe[1], &code, 1);
    (void)ignored;
    errno = saved;
}

void Deliver(DWORD code) {
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore = false;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        handlers = State().handlers;
        ignore = State().ignoreCtrlC;
    }
    if (code == CTRL_C_EVENT && ignore) return;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(code)) return;
    // Nobody handled it: the default handler ends the process.
    ::_exit(code == CTRL_C_EVENT ? 0xC000013A & 0xFF : 1);
}

void InstallLocked(ConsoleState& s) {
    if (s.installed) return;
    if (::pipe2(s.pipe, O_CLOEXEC) != 0) return;
    s.installed = true;
    std::thread([] {
        for (;;) {
            unsigned char code = 0;
            ssize_t n = ::read(State().pipe[0], &code, 1);
            if (n == 1) {
                std::thread(Deliver, static_cast<DWORD>(code)).detach();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!HandlerRoutine) {
        s.ignoreCtrlC = Add != FALSE;
        InstallLocked(s);
        return TRUE;
    }
    if (Add) {
        s.handlers.push_back(HandlerRoutine);
        InstallLocked(s);
        return TRUE;
    }
    for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it)
        if (*it == HandlerRoutine) {
            s.handlers.erase(std::next(it).base());
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
