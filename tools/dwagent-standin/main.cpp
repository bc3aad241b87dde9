// dwagent: a stand-in for the per-session agent. It runs in its session,
// waits until the session's end-session event is set, and exits. Installed as
// "dwagent.exe" in the parent folder of the service's program folder.
#include <windows.h>

#include <dwplatform/platform.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: dwagent\n"
            "\n"
            "Stand-in for the per-session agent: waits on the event Global\\dw_endsession_<session>\n"
            "of the session it runs in, and exits once that event is set.\n"
            "Exit code 0 when the event was set, 1 when it could not be opened or waited on, or when\n"
            "the platform root (DW_PLATFORM_ROOT) does not exist.\n");
        return 0;
    }
    if (const std::string problem = dwplatform::PlatformRootProblem(); !problem.empty()) {
        std::fprintf(stderr, "dwagent: %s\n", problem.c_str());
        return 1;
    }
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        std::fprintf(stderr, "dwagent: cannot tell its session (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const std::string name = "Global\\dw_endsession_" + std::to_string(session);
    // The service makes the event before it starts the agent; an agent
    // started by hand makes it itself.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (!event) event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!event) {
        std::fprintf(stderr, "dwagent: cannot open %s (error %lu)\n", name.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    DWORD r = WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
    return r == WAIT_OBJECT_0 ? 0 : 1;
}
