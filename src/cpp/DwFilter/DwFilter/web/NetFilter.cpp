#include "web/NetFilter.h"

#include "engine/FilteringEngine.h"

#include <brenhall/Text.h>

#include "system/SystemInfo.h"

#include <tlhelp32.h>

#include <easylogging++.h>

#include <cstring>
#include <thread>

#ifndef _WIN32
#include <dwplatform/netfilter_proxy.h>
#endif

namespace {

#ifndef _WIN32
// The Linux proxy face's own problems (a name that does not resolve, a refused
// upstream certificate) belong in the service's log, not only on stderr.
void LogProxyLine(bool problem, const std::string& line) {
    el::Logger* log = el::Loggers::getLogger("netfilter");
    if (problem) {
        log->warn("netfilter proxy: %v", line);
    } else {
        log->info("netfilter proxy: %v", line);
    }
}
#endif

nfapi::NF_RULE EmptyRule(std::int32_t protocol, std::uint32_t flag) {
    nfapi::NF_RULE rule;
    std::memset(&rule, 0, sizeof rule);
    rule.protocol = protocol;
    rule.direction = nfapi::NF_D_BOTH;
    rule.filteringFlag = flag;
    return rule;
}

std::uint16_t NetworkOrder(std::uint16_t port) {
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};

}  // namespace

std::vector<DWORD> FindProcessesByImageName(const std::wstring& lowerImageName) {
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        DWORD error = 0;
        brenhall::ProcessInfo info = brenhall::GetProcessInfo(entry.th32ProcessID, error);
        if (error == 0 && brenhall::ToLowerW(info.name) == lowerImageName) ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

NetFilter::NetFilter(const std::wstring& programFolder, bool logEnabled)
    : log_(el::Loggers::getLogger("netfilter")),
      programFolder_(programFolder),
      logEnabled_(logEnabled),
      findProcesses_(&FindProcessesByImageName) {}

bool NetFilter::Initialize() {
    lastError_.clear();
    if (logEnabled_) log_->info("->Initialize");
    nfapi::nf_adjustProcessPriviledges();
#ifndef _WIN32
    dwplatform::netfilter::SetProxyLogSink(&LogProxyLine);
#endif
    if (!ProtocolFilters::pf_init(this, programFolder_.c_str())) {
        lastError_ = "pf_init error: " + brenhall::WStringToString(programFolder_, CP_ACP);
        log_->error("%v", lastError_);
        return false;
    }
    if (nfapi::nf_init(kDriverName, ProtocolFilters::pf_getNFEventHandler()) != nfapi::NF_STATUS_SUCCESS) {
        lastError_ = "nf_init error: " + std::to_string(::GetLastError());
        log_->error("%v", lastError_);
        return false;
    }
    AddRules();
    std::thread([] { ProtocolFilters::pf_setRootSSLCertSubject(kRootCertSubject); }).detach();
    if (logEnabled_) log_->info("<-Initialize");
    initialised_ = true;
    return true;
}

void NetFilter::AddRules() {
    // Each rule goes to the head of the list: the one added last is consulted first.
    nfapi::NF_RULE rule = EmptyRule(6, nfapi::NF_FILTER | nfapi::NF_INDICATE_CONNECT_REQUESTS);
    nfapi::nf_addRule(&rule, 1);

    for (std::uint16_t port : {std::uint16_t{80}, std::uint16_t{443}}) {
        rule = EmptyRule(17, nfapi::NF_BLOCK);
        rule.remotePort = NetworkOrder(port);
        nfapi::nf_addRule(&rule, 1);
    }

    rule = EmptyRule(0, nfapi::NF_ALLOW);
    rule.ip_family = 2;
    std::memcpy(rule.remoteIpAddress, kLoopback, 4);
    nfapi::nf_addRule(&rule, 1);

    rule = EmptyRule(0, nfapi::NF_ALLOW);
    rule.ip_family = 2;
    std::memcpy(rule.localIpAddress, kLoopback, 4);
    nfapi::nf_addRule(&rule, 1);

    for (DWORD pid : findProcesses_ ? findProcesses_(L"msvsmon.exe") : std::vector<DWORD>{}) {
        rule = EmptyRule(0, nfapi::NF_ALLOW);
        rule.processId = pid;
        nfapi::nf_addRule(&rule, 1);
    }
}

void NetFilter::Done() {
    if (logEnabled_) log_->info("->Done");
    if (initialised_) {
        nfapi::nf_free();
        ProtocolFilters::pf_free();
        initialised_ = false;
    }
    if (FilteringEngine* engine = engine_.exchange(nullptr)) engine->Stop();
    if (logEnabled_) log_->info("<-Done");
}
