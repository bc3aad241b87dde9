#include <dwplatform/testing_sessions.h>

namespace dwplatform::testing {

void SetDomain(const std::wstring& domain) {
    machine::SetDomain(domain);
}

void SetSessions(const std::vector<SessionSpec>& sessions) {
    machine::SetSessions(sessions);
}

bool SetAccountPassword(const std::wstring& user, const std::wstring& password) {
    return machine::SetAccountPassword(user, password);
}

std::wstring AddAccount(const std::wstring& domain, const std::wstring& name, const std::wstring& sid) {
    return machine::AddAccount(domain, name, sid);
}

DWORD AddSimulatedProcess(const std::wstring& image, const std::wstring& user, DWORD session, DWORD parent) {
    SimulatedProcess p;
    p.image = image;
    p.user = user;
    p.session = session;
    p.parent = parent;
    return machine::AddProcess(p);
}

void RemoveSimulatedProcess(DWORD pid) {
    machine::RemoveProcess(pid);
}

void SetAdapters(const std::vector<AdapterSpec>& adapters) {
    machine::SetAdapters(adapters);
}

void UseRealAdapters() {
    machine::UseRealAdapters();
}

void SetArpEntry(const std::string& ipv4, const std::vector<BYTE>& mac) {
    machine::SetArpEntry(ipv4, mac);
}

}  // namespace dwplatform::testing
