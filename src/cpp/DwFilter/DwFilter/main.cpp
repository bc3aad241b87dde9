// DwFilter: the filtering service, or its console run, install and control.
#include <windows.h>

#include "service/DwFilterService.h"

#include <easylogging++.h>

#ifndef _WIN32
#include <dwplatform/platform.h>

#include <cstdio>
#endif

INITIALIZE_EASYLOGGINGPP

int main() {
#ifndef _WIN32
    // The machine the service runs on must exist: a mistyped root is not made a new one.
    if (const std::string problem = dwplatform::PlatformRootProblem(); !problem.empty()) {
        std::fprintf(stderr, "DwFilter: %s\n", problem.c_str());
        return 1;
    }
#endif
    const DWORD code = DwFilterMain();
    // Threads of the engine, the listener and the driver may still run: end the process
    // here, before static objects they use (the loggers among them) are destroyed.
    el::Loggers::flushAll();
    ExitProcess(code);
}
