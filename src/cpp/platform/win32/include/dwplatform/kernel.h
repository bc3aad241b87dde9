// Service control manager and event log of the simulated machine, for tools
// and tests: what Windows offers only to the system itself (session-change
// and power controls) or through its own viewers (reading the event log).
//
// State under the platform root:
//   services/services.json          the service database and each service's status
//   services/<name>.out             standard output and error of a started service
//   eventlog/sources.json           event sources and their message tables
//   eventlog/Application.jsonl      the entries, one JSON object a line
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dwplatform::events {

// Threads (of any process) waiting on the event now; 0 for anything else.
// Lets tests act once a waiter has really begun to wait.
DWORD WaiterCount(HANDLE event);

}  // namespace dwplatform::events

namespace dwplatform::pipes {

// For tests: the pipe clients that this thread opens from now on present
// themselves to servers of this process (only) as process `pid`, a simulated
// process of the machine model, connected under the account `accountSid`
// (empty: the one the process has at the connect); 0 ends it.
void PresentClientsAs(DWORD pid, const std::wstring& accountSid = {});

// The server a pipe client is connected to, as the kernel recorded it when
// the client connected (the server socket's credentials): its process, its
// Unix account and that account's SID (root is SYSTEM, S-1-5-18).
struct PeerAccount {
    DWORD pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::wstring sid, user, domain;
};
// False with ERROR_INVALID_PARAMETER for a server end, ERROR_INVALID_HANDLE
// for anything that is not a pipe.
bool ServerAccount(HANDLE clientPipe, PeerAccount& account);

}  // namespace dwplatform::pipes

namespace dwplatform::services {

// Sends a control to the running service's handler, as the manager would:
// SERVICE_CONTROL_SESSIONCHANGE carries a WTSSESSION_NOTIFICATION with
// `sessionId`, SERVICE_CONTROL_POWEREVENT the event type only. Returns the
// Windows error (0 when the handler ran; the handler's own result in
// *handlerResult).
DWORD SendControl(const std::wstring& serviceName, DWORD control, DWORD eventType, DWORD sessionId,
                  DWORD* handlerResult = nullptr);

struct ServiceInfo {
    std::wstring name;
    std::wstring displayName;
    std::wstring binaryPath;
    DWORD startType = 0;
    DWORD state = SERVICE_STOPPED;
    DWORD processId = 0;
};
std::vector<ServiceInfo> List();

}  // namespace dwplatform::services

namespace dwplatform::eventlog {

// Registers (or replaces) an event source with its message table: event id ->
// text with %1 ... %99 insertions, as a message file would give them.
bool RegisterSource(const std::wstring& source, const std::map<DWORD, std::wstring>& messages);
bool RemoveSource(const std::wstring& source);
bool SourceExists(const std::wstring& source);
std::optional<std::map<DWORD, std::wstring>> SourceMessages(const std::wstring& source);

struct Entry {
    std::uint64_t record = 0;
    std::uint64_t timeWritten = 0;  // seconds since 1970
    std::wstring source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::wstring> strings;
    std::vector<std::uint8_t> data;
};

// Entries in the order written; only those of `source` when it is not empty.
std::vector<Entry> ReadEntries(const std::wstring& source = std::wstring());
// The entry's text from its source's message table with the insertions made;
// without a message for the id, the insertion strings joined by "; ".
std::wstring FormatMessageText(const Entry& entry);
// Removes every entry.
void Clear();

}  // namespace dwplatform::eventlog
