// Console control handlers. On this platform Ctrl+C (SIGINT) arrives as
// CTRL_C_EVENT and SIGTERM as CTRL_CLOSE_EVENT, each on a thread of its own.
#pragma once

#include <windef.h>

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

// A null routine with Add TRUE makes the process ignore Ctrl+C.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);
