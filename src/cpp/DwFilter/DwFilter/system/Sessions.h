// Sessions, tokens and process start: the service (session 0) reaching into
// the users' terminal sessions. No routine throws; failures show in results.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenhall {

struct SessionInfo {
    std::uint32_t sessionId = 0;
    std::uint32_t connectState = 0;  // a WTS_CONNECTSTATE_CLASS value (0 WTSActive ... 9 WTSInit)
};

// Results of CreateProcessInSession besides 0 (started) and the system error
// of the failed creation.
constexpr std::int32_t kOpenOwnTokenFailed = -1;
constexpr std::int32_t kDuplicateTokenFailed = -2;
constexpr std::int32_t kSetSessionFailed = -3;

// Every session of this computer in the system's order (session 0 too);
// empty when the list cannot be read.
std::vector<SessionInfo> GetSessions();
// The session's client directory; empty on failure.
std::wstring GetSessionClientDirectory(std::uint32_t sessionId);
// The program file of a process (the first module of its module snapshot).
std::wstring GetProcessExePath(std::uint32_t processId);
// The first process in snapshot order whose image file name is the name's
// file part (any case), whose program path equals the whole name when it has
// a folder part, and which runs in the session; 0 when none does.
std::uint32_t FindProcessIdInSession(std::uint32_t sessionId, const std::wstring& name);
// The token of the session's shell (explorer.exe) or null; the caller closes it.
HANDLE OpenSessionShellToken(std::uint32_t sessionId, DWORD access);
// Starts the program under the service's own account in the session, on
// "Winsta0\Default", hidden. The caller owns both handles of `info`.
std::int32_t CreateProcessInSession(std::uint32_t sessionId, const std::wstring& programPath,
                                    const std::wstring& arguments, PROCESS_INFORMATION& info);
// The shell folder (a CSIDL number) of the account the calling thread runs
// as, with a trailing backslash; empty when it has no file-system path.
std::wstring GetSpecialFolderPath(int folder);

}  // namespace brenhall
