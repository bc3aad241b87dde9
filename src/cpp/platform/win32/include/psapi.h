// Process status: a process's module file names.
#pragma once

#include <windows.h>

// A null module is the process's program file (Win32 form). Returns the
// length copied without the zero, 0 on failure.
DWORD GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
