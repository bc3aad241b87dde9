// Sessions, accounts, simulated processes and network adapters of the machine
// model, for tools and tests. Code above the layer uses the Win32 calls.
//
// Machine model entries (machine.json under the platform root):
//   "domain", "domainSid"  the machine's own account domain (default: the host
//                          name in upper case; S-1-5-21-1004336348-1177238915-682003330)
//   "sessions"             terminal sessions (default: 0 "Services", disconnected;
//                          1 "Console", active, for the model's user)
//   "accounts"             accounts beyond the machine's own Linux users
//   "processes"            simulated processes listed next to the real ones
//   "adapters", "arp"      adapters replacing the real interfaces; ARP answers
// A Linux user is the account of the same name in the machine's domain with
// the SID <domainSid>-<uid + 1000>; root is SYSTEM (S-1-5-18).
// Sessions given to processes started with a token are kept under
// state/process-sessions.json, so that every process of the root sees them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dwplatform::machine {

std::wstring Domain();
void SetDomain(const std::wstring& domain);
std::wstring DomainSid();

struct SessionSpec {
    DWORD id = 0;
    DWORD state = 0;  // a WTS_CONNECTSTATE_CLASS value
    std::wstring winStation;
    std::wstring user;    // empty: nobody logged on
    std::wstring domain;  // empty: the machine's domain
    std::wstring clientName;
    std::wstring clientDirectory;
    std::wstring clientAddress;  // IPv4 or IPv6 text; empty: none
    bool remote = false;
};
std::vector<SessionSpec> Sessions();
void SetSessions(const std::vector<SessionSpec>& sessions);

struct Account {
    std::wstring domain;
    std::wstring name;
    std::wstring sid;
};
// Adds the account (a SID is made up in the machine's domain when `sid` is
// empty) or returns the SID it already has.
std::wstring AddAccount(const std::wstring& domain, const std::wstring& name, const std::wstring& sid = {});
// Gives the account ("DOMAIN\name" or "name") a password for
// CreateProcessWithLogonW; only a salted hash is stored. False for an unknown account.
bool SetAccountPassword(const std::wstring& user, const std::wstring& password);
// The account of a SID text; nullopt when no account has it.
std::optional<Account> LookupSid(const std::wstring& sid);
// The SID of "DOMAIN\name" or "name" (the machine's domain); empty when unknown.
std::wstring LookupAccount(const std::wstring& user);

constexpr DWORD kNoSession = 0xFFFFFFFF;
struct SimulatedProcess {
    DWORD pid = 0;               // 0: the model picks one no real process can have
    std::wstring image;          // full Windows path of the program
    std::wstring user;           // "DOMAIN\name", "name" or a SID text ("S-1-...")
    DWORD session = kNoSession;  // kNoSession: the session of the user, else 0
    DWORD parent = 0;
};
// Adds the process (and its user's account when new); returns its pid.
DWORD AddProcess(const SimulatedProcess& process);
void RemoveProcess(DWORD pid);
std::vector<SimulatedProcess> SimulatedProcesses();

struct AdapterSpec {
    std::string name;  // the adapter name (a GUID text on Windows)
    std::wstring description;
    std::wstring friendlyName;
    std::vector<BYTE> mac;  // empty: no physical address
    DWORD type = 6;         // IF_TYPE_*
    DWORD status = 1;       // IF_OPER_STATUS
    DWORD index = 0;        // 0: position in the list, from 1
    ULONG mtu = 1500;
    std::vector<std::string> unicast;  // "192.168.1.10/24", "fe80::1/64" (prefix optional)
    std::vector<std::string> gateways;
};
// Replaces the real interfaces with these adapters (an empty list: none).
void SetAdapters(const std::vector<AdapterSpec>& adapters);
// Back to the real interfaces.
void UseRealAdapters();
// ARP answers: IPv4 text -> hardware address; an empty address removes it.
void SetArpEntry(const std::string& ipv4, const std::vector<BYTE>& mac);

}  // namespace dwplatform::machine
