// What the engine does on the global signals: 1 reloads the policy, resets the
// connections of processes now blocked and starts process filtering when the
// policy needs it; 4 sends the secure attention sequence; 6 reads the agent
// configuration again.
#include "engine/EngineLog.h"
#include "engine/FilteringEngine.h"

#include <iphlpapi.h>

#include <easylogging++.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// The table can grow between the size query and the read; a few rounds settle it.
constexpr int kTcpTableAttempts = 4;
constexpr DWORD kTcpTableMaxBytes = 256u << 20;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

void FilteringEngine::OnSignal(DWORD signal) {
    if (logEnabled_) enginelog::Info(log_, "SignalReceived. SignalNo: %v", signal);
    switch (signal) {
        case 1: {
            std::vector<DWORD> blocked;
            {
                brenhall::CriticalSectionLocker locker(&lock_);
                collections_->ReloadCollections();
                for (const auto& [pid, entry] : processes_)
                    if (entry.GetInetAccess() == inetstate::INET_BLOCK) blocked.push_back(pid);
            }
            for (const DWORD pid : blocked) {
                if (logEnabled_)
                    enginelog::Info(log_, "Closing all connections for Pid. %v (State: BLOCK)", pid);
                ResetTcpConnections(pid);
            }
            StartIfRequired(true);
            break;
        }
        case 4: {
            const bool sent = SendSecureAttentionSequence();
            enginelog::Info(log_, "SendCAD result: %v", sent);
            break;
        }
        case 6:
            LoadAgentConfig(AgentConfigPath());
            break;
        default:
            break;
    }
}

void FilteringEngine::ResetTcpConnections(DWORD pid) {
    DWORD size = 28;
    std::unique_ptr<void, FreeDeleter> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < kTcpTableAttempts && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.reset(std::malloc(size));
        if (!buffer) return;
        result = GetExtendedTcpTable(buffer.get(), &size, TRUE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        // Connections come and go between the calls: room for more rows than were
        // asked for, or a busy machine (a program opening connections on purpose
        // among them) would keep its connections past every attempt.
        if (result == ERROR_INSUFFICIENT_BUFFER && size < kTcpTableMaxBytes)
            size = std::min<DWORD>(kTcpTableMaxBytes, size + size / 2 + 256 * sizeof(MIB_TCPROW_OWNER_PID));
    }
    if (result != NO_ERROR) {
        // Without the table the process keeps its connections; say so.
        if (logEnabled_)
            enginelog::Error(log_, "Closing all connections for Pid. %v skipped: TCP table error: %v", pid,
                             result);
        return;
    }
    const auto* table = static_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.get());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwOwningPid != pid || row.dwState != MIB_TCP_STATE_ESTAB) continue;
        MIB_TCPROW reset{MIB_TCP_STATE_DELETE_TCB, row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr,
                         row.dwRemotePort};
        SetTcpEntry(&reset);
    }
}

bool FilteringEngine::SendSecureAttentionSequence() {
    // From the system folder only: a bare name would follow the DLL search
    // path, which starts in the program's folder.
    HMODULE sas = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!sas) return false;
    using SendSasFn = void (*)(BOOL);
    auto send = reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(GetProcAddress(sas, "SendSAS")));
    if (send) send(FALSE);
    FreeLibrary(sas);
    return send != nullptr;
}
