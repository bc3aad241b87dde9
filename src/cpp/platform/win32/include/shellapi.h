// Shell execute: the "open" verb over files, programs and registered associations.
#pragma once

#include <windows.h>

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_SHARE 26
#define SE_ERR_ASSOCINCOMPLETE 27
#define SE_ERR_DDETIMEOUT 28
#define SE_ERR_DDEFAIL 29
#define SE_ERR_DDEBUSY 30
#define SE_ERR_NOASSOC 31
#define SE_ERR_DLLNOTFOUND 32

// Only the "open" verb (or none). The file is a program (run with lpParameters
// split by Windows' rules), or else opened through the association in
// HKEY_CLASSES_ROOT of its scheme ("http:...") or extension: the key's
// shell\open\command default value, split into arguments, every "%1" replaced by
// lpFile as one argument. No shell is involved. Returns a value above 32 on
// success, else 2 (missing file), 3 (missing folder), 5, 31 (no association) or
// 0 (out of resources).
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd);
