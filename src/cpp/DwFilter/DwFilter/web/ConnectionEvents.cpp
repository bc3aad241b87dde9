// Connection events of the driver: the verdict of a new connection, the
// protocol filters of an established one, and forgetting a closed one.
#include "web/NetFilter.h"

#include "engine/FilteringEngine.h"

#include <easylogging++.h>

#include <cstring>

ConnectionVerdict NetFilter::NewConnection(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) {
    FilteringEngine* engine = GetEngine();
    if (!engine) return ConnectionVerdict{};
    const DWORD pid = pConnInfo->processId;
    const ConnectionVerdict verdict =
        engine->NewConnection(static_cast<std::int64_t>(id), pid, pConnInfo->remoteAddress);

    if (verdict.isBHProcess) {
        if (logEnabled_)
            log_->info("NewConnection: Id: %v, Pid: %v. IsBHProcess. Disable filtering", id, pid);
        nfapi::NF_RULE rule;
        std::memset(&rule, 0, sizeof rule);
        rule.protocol = 0;
        rule.processId = pid;
        rule.direction = nfapi::NF_D_BOTH;
        rule.filteringFlag = nfapi::NF_ALLOW;
        nfapi::nf_addRule(&rule, 1);
        return verdict;
    }

    // Only the block and filter bits are ours; the driver's other bits stay.
    std::uint32_t flag = pConnInfo->filteringFlag;
    switch (verdict.inetState) {
        case inetstate::INET_BLOCK:
            if (verdict.isWebTraffic) {
                flag |= nfapi::NF_FILTER;
            } else {
                flag &= ~nfapi::NF_FILTER;
                flag |= nfapi::NF_BLOCK;
            }
            break;
        case inetstate::INET_ALLOW:
            flag &= ~nfapi::NF_FILTER;
            break;
        default:
            flag |= nfapi::NF_FILTER;
            break;
    }
    pConnInfo->filteringFlag = flag;
    return verdict;
}

void NetFilter::tcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) {
    try {
        if (logEnabled_) log_->info("tcpConnectRequest: Id: %v, Pid: %v", id, pConnInfo->processId);
        NewConnection(id, pConnInfo);
    } catch (...) {
        if (logEnabled_) log_->error("tcpConnectRequest Exception !!");
    }
}

void NetFilter::tcpConnected(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) {
    try {
        const DWORD pid = pConnInfo->processId;
        if (logEnabled_) log_->info("tcpConnected: Id: %v, Pid: %v", id, pid);
        FilteringEngine* engine = GetEngine();
        if (!engine) return;
        ConnectionEntry existing;
        if (!engine->FindConnection(static_cast<std::int64_t>(id), existing)) {
            if (logEnabled_)
                log_->info("tcpConnected: Id: %v, Pid: %v. Connection not exists. Call NewConnection.", id,
                           pid);
            if (NewConnection(id, pConnInfo).isBHProcess) return;
        }
        if (pConnInfo->direction == nfapi::NF_D_OUT) {
            ProtocolFilters::pf_addFilter(id, 500, 0, 3, 0);
            ProtocolFilters::pf_addFilter(id, 100, 64, 3, 0);
        }
        ProtocolFilters::pf_addFilter(id, 200, 64, 3, 0);
    } catch (...) {
        if (logEnabled_) log_->error("tcpConnected: Exception !!");
    }
}

void NetFilter::tcpClosed(nfapi::ENDPOINT_ID id, nfapi::PNF_TCP_CONN_INFO pConnInfo) {
    try {
        if (logEnabled_) log_->info("tcpClosed: Id: %v, Pid: %v", id, pConnInfo->processId);
        if (FilteringEngine* engine = GetEngine()) {
            engine->CloseConnection(static_cast<std::int64_t>(id));
            if (engine->LogEnabled()) el::Loggers::getLogger("filter")->info("CloseConnection : Id: %v", id);
        }
    } catch (...) {
        if (logEnabled_) log_->error("tcpClosed: Exception !!");
    }
}

void NetFilter::udpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::PNF_UDP_CONN_REQUEST pConnReq) {
    // UDP is governed by the driver's rules alone.
    if (logEnabled_) log_->info("udpConnectRequest: Id: %v, Pid: %v", id, pConnReq->processId);
}
