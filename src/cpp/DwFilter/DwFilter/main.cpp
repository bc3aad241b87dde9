// DwFilter: the filtering service, or its console run, install and control.
#include <windows.h>

#include "service/DwFilterService.h"

#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

int main() {
    const DWORD code = DwFilterMain();
    // Threads of the engine, the listener and the driver may still run: end the process
    // here, before static objects they use (the loggers among them) are destroyed.
    el::Loggers::flushAll();
    ExitProcess(code);
}
