// GetExtendedTcpTable and SetTcpEntry over the host's table (tcp_host.cpp).
#include "internal.h"
#include "tcp_host.h"

#include <iphlpapi.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

DWORD MibState(unsigned linuxState) {
    switch (linuxState) {
        case 1:
            return MIB_TCP_STATE_ESTAB;
        case 2:
            return MIB_TCP_STATE_SYN_SENT;
        case 3:
            return MIB_TCP_STATE_SYN_RCVD;
        case 4:
            return MIB_TCP_STATE_FIN_WAIT1;
        case 5:
            return MIB_TCP_STATE_FIN_WAIT2;
        case 6:
            return MIB_TCP_STATE_TIME_WAIT;
        case 7:
            return MIB_TCP_STATE_CLOSED;
        case 8:
            return MIB_TCP_STATE_CLOSE_WAIT;
        case 9:
            return MIB_TCP_STATE_LAST_ACK;
        case 10:
            return MIB_TCP_STATE_LISTEN;
        case 11:
            return MIB_TCP_STATE_CLOSING;
        default:
            return MIB_TCP_STATE_CLOSED;
    }
}

std::uint16_t Swap16(std::uint16_t v) {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}

std::uint32_t Swap32(std::uint32_t v) {
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

}  // namespace

DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                          TCP_TABLE_CLASS TableClass, ULONG) {
    DW_FAULT_POINT("GetExtendedTcpTable", GetLastError());
    if (!pdwSize || ulAf != AF_INET ||
        (TableClass != TCP_TABLE_OWNER_PID_CONNECTIONS && TableClass != TCP_TABLE_OWNER_PID_ALL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<dwplatform::tcphost::Row> host = dwplatform::tcphost::ReadIpv4();
    std::vector<dwplatform::tcphost::Row> kept;
    for (const auto& r : host)
        if (TableClass == TCP_TABLE_OWNER_PID_ALL || MibState(r.state) != MIB_TCP_STATE_LISTEN)
            kept.push_back(r);
    // The kernel prints each address as the 32-bit word it stores: network order already.
    if (bOrder)
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return std::make_tuple(Swap32(a.localAddr), a.localPort, Swap32(a.remoteAddr), a.remotePort) <
                   std::make_tuple(Swap32(b.localAddr), b.localPort, Swap32(b.remoteAddr), b.remotePort);
        });
    const DWORD needed = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                                            kept.size() * sizeof(MIB_TCPROW_OWNER_PID));
    if (!pTcpTable || *pdwSize < needed) {
        *pdwSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* table = static_cast<PMIB_TCPTABLE_OWNER_PID>(pTcpTable);
    table->dwNumEntries = static_cast<DWORD>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        MIB_TCPROW_OWNER_PID& row = table->table[i];
        row.dwState = MibState(kept[i].state);
        row.dwLocalAddr = kept[i].localAddr;
        row.dwLocalPort = Swap16(kept[i].localPort);
        row.dwRemoteAddr = kept[i].remoteAddr;
        row.dwRemotePort = Swap16(kept[i].remotePort);
        row.dwOwningPid = kept[i].pid;
    }
    *pdwSize = needed;
    SetLastError(NO_ERROR);
    return NO_ERROR;
}

DWORD SetTcpEntry(PMIB_TCPROW pTcpRow) {
    DW_FAULT_POINT("SetTcpEntry", GetLastError());
    if (!pTcpRow || pTcpRow->dwState != MIB_TCP_STATE_DELETE_TCB) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    const int err = dwplatform::tcphost::Destroy(
        pTcpRow->dwLocalAddr, Swap16(static_cast<std::uint16_t>(pTcpRow->dwLocalPort)), pTcpRow->dwRemoteAddr,
        Swap16(static_cast<std::uint16_t>(pTcpRow->dwRemotePort)));
    if (err == 0) {
        SetLastError(NO_ERROR);
        return NO_ERROR;
    }
    DWORD code = 0;
    if (err == EOPNOTSUPP)
        code = ERROR_NOT_SUPPORTED;
    else if (err == ENOENT)
        code = ERROR_NOT_FOUND;
    else
        code = dwplatform::detail::ErrnoToWin32(err);
    SetLastError(code);
    return code;
}
