// Test-control setters for sessions, accounts, simulated processes, network
// adapters and ARP answers of the machine model.
//
//   dwplatform::testing::ScopedPlatformRoot root;
//   dwplatform::testing::SetSessions({{0, WTSDisconnected, L"Services"},
//                                     {2, WTSActive, L"RDP-Tcp#1", L"anna", L"CORP"}});
//   DWORD pid = dwplatform::testing::AddSimulatedProcess(L"C:\\Windows\\explorer.exe", L"CORP\\anna", 2);
#pragma once

#include <dwplatform/sessions.h>
#include <dwplatform/testing.h>

#include <string>
#include <vector>

namespace dwplatform::testing {

using machine::AdapterSpec;
using machine::SessionSpec;
using machine::SimulatedProcess;

void SetDomain(const std::wstring& domain);
void SetSessions(const std::vector<SessionSpec>& sessions);
// Returns the account's SID (made up when `sid` is empty).
std::wstring AddAccount(const std::wstring& domain, const std::wstring& name, const std::wstring& sid = {});
// Stores a salted hash of the account's password; false for an unknown account.
bool SetAccountPassword(const std::wstring& user, const std::wstring& password);
// A process listed next to the real ones; `user` is "DOMAIN\name", "name" or
// a SID text; kNoSession puts it in its user's session. Returns its pid.
DWORD AddSimulatedProcess(const std::wstring& image, const std::wstring& user,
                          DWORD session = machine::kNoSession, DWORD parent = 0);
void RemoveSimulatedProcess(DWORD pid);
void SetAdapters(const std::vector<AdapterSpec>& adapters);
void UseRealAdapters();
void SetArpEntry(const std::string& ipv4, const std::vector<BYTE>& mac);

}  // namespace dwplatform::testing
