// User profiles and environment blocks.
#pragma once

#include <windows.h>

// The block is wide text ("NAME=value" strings, a second zero at the end),
// with the system variables and those of the token's user; with bInherit
// the calling process's variables come first. Free with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment);
// The folder holding the user profiles (C:\Users). *lpcchSize counts the
// zero; a short buffer gives ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetProfilesDirectoryW(LPWSTR lpProfileDir, LPDWORD lpcchSize);
