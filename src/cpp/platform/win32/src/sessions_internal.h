// Internals shared by the process, token, session and adapter calls.
#pragma once

#include "internal.h"

#include <dwplatform/sessions.h>

#include <optional>
#include <string>
#include <vector>

namespace dwplatform::detail {

// One process of the machine, real or simulated.
struct ProcessRecord {
    DWORD pid = 0;
    DWORD parent = 0;
    DWORD threads = 1;
    std::wstring image;    // Win32 path; empty when it cannot be read
    std::wstring exeName;  // the image's file name (known also without the path)
    std::wstring sid;      // the owner
    std::wstring user, domain;
    std::optional<DWORD> session;  // fixed by the model or by a start with a token
    bool simulated = false;
    bool imageDenied = false;  // the program file exists but cannot be read
};

std::vector<ProcessRecord> ListProcesses();
// While a program start is being judged, the process still shows its old
// program; this makes this process's queries answer the file being executed
// (a Unix path) for that pid until it is cleared.
void SetExecImage(DWORD pid, const std::string& unixPath);
void ClearExecImage(DWORD pid);
std::optional<ProcessRecord> FindProcess(DWORD pid);
DWORD SessionOfProcess(const ProcessRecord& process);
// The session of a user, when one of the model's sessions is theirs.
std::optional<DWORD> SessionOfUser(const std::wstring& domain, const std::wstring& user);

// A handle for a simulated process id; nullptr (last error untouched) for
// any other id. Lets OpenProcess open the model's processes.
HANDLE OpenModelProcess(DWORD pid);
// The process id behind a process handle (pseudo handle included); 0 when
// the handle is not a process handle.
DWORD ProcessIdOfHandle(HANDLE process);

// The account the calling thread runs as while it impersonates a token.
bool ImpersonatedUser(std::wstring& name);
// Impersonates `token` (a token handle) for its lifetime; no effect for null.
class ScopedTokenUser {
public:
    explicit ScopedTokenUser(HANDLE token);
    ~ScopedTokenUser();
    ScopedTokenUser(const ScopedTokenUser&) = delete;
    ScopedTokenUser& operator=(const ScopedTokenUser&) = delete;

private:
    bool active_ = false;
    std::shared_ptr<KernelObject> previous_;
};

// SID text <-> binary SID (LocalAlloc'ed by the caller of ToBinarySid's result).
bool SidToText(PSID sid, std::wstring& text);
std::vector<BYTE> SidFromText(const std::wstring& text);

}  // namespace dwplatform::detail

namespace dwplatform::detail {

// One network adapter, free of any socket header so that the host's and the
// layer's socket types never meet in one file.
struct AdapterAddress {
    int family = 0;  // Windows numbers: 2 or 23
    BYTE bytes[16] = {};
    DWORD scope = 0;
    BYTE prefix = 0;
};
struct AdapterData {
    std::string name;
    std::wstring description, friendlyName;
    std::vector<BYTE> mac;
    DWORD type = 6, status = 1, index = 0;
    ULONG mtu = 1500;
    std::vector<AdapterAddress> unicast, gateways;
};
// The host's interfaces; false when they cannot be read.
bool HostAdapters(std::vector<AdapterData>& adapters);
// "192.168.1.10", "fe80::1" or with "/prefix".
bool ParseAddress(const std::string& text, AdapterAddress& address);
std::string Ipv4Text(ULONG networkOrder);

}  // namespace dwplatform::detail
