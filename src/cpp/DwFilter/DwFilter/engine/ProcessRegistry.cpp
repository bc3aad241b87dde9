// The engine's process and connection tables.
#include "engine/EngineText.h"
#include "engine/FilteringEngine.h"
#include "engine/EngineLog.h"

#include <brenhall/Text.h>

#include <easylogging++.h>

namespace inetstate {

std::string StateName(std::int32_t state) {
    switch (state) {
        case INET_CHECK:
            return "INET_CHECK";
        case INET_BLOCK:
            return "INET_BLOCK";
        case INET_ALLOW:
            return "INET_ALLOW";
        case INET_STRICT:
            return "INET_STRICT";
        default:
            return "";
    }
}

}  // namespace inetstate

namespace {

using enginetext::Ansi;

}  // namespace

std::int32_t ProcessEntry::GetInetAccess() const {
    if (isBHProcess) return inetstate::INET_ALLOW;
    if (!settings) return inetstate::INET_BLOCK;
    const std::int32_t perApp =
        upperPath && upperPathOf == path ? settings->CheckInetAppUpper(*upperPath).state
                                                  : settings->CheckInetApp(path).state;
    if (perApp != 0) return perApp;
    if (isSystemProcess) return inetstate::INET_ALLOW;
    if (settings->roleInetAccess != 0) return settings->roleInetAccess;
    return settings->deviceInetAccess;
}

bool FilteringEngine::AddProcess(DWORD pid) {
    brenhall::CriticalSectionLocker locker(&lock_);
    DWORD error = 0;
    const brenhall::ProcessInfo info = brenhall::GetProcessInfo(pid, error);
    if (error != 0) {
        if (logEnabled_)
            enginelog::Info(log_, "AddProcess. GetProcessInfo Error! Pid: %v, ErrorCode: %v", pid, error);
        return false;
    }
    // Without its session the entry would carry 0xFFFFFFFF, which session
    // calls read as the caller's own, and the user's folder rules would be lost.
    DWORD sessionId = 0;
    if (!ProcessIdToSessionId(pid, &sessionId)) {
        if (logEnabled_)
            enginelog::Info(log_, "AddProcess. ProcessIdToSessionId Error! Pid: %v, ErrorCode: %v", pid,
                            GetLastError());
        return false;
    }

    ProcessEntry entry;
    entry.pid = info.pid;
    entry.name = info.name;
    entry.path = info.path;
    entry.upperPath = std::make_shared<const SplitPath>(MakeSplitPath(IcuUpper(info.path)));
    entry.upperPathOf = info.path;
    entry.user = info.user;
    entry.domain = info.domain;
    entry.sid = info.sid;
    entry.isSystemProcess = IsSystemProcess(info);
    entry.isBHProcess = IsBHProcess(info);
    if (db_) {
        for (const std::wstring& browser : db_->GetWebBrowsers()) {
            if (brenhall::EqualsNoCaseW(browser, info.name)) {
                entry.isWebBrowser = true;
                break;
            }
        }
    }
    entry.settings =
        collections_->GetUserSettings(info.domain, info.user, static_cast<std::int32_t>(sessionId));
    entry.sessionId = sessionId;
    entry.log = log_;
    processes_[pid] = entry;

    if (logEnabled_)
        enginelog::Info(log_,
                        "AddProcess: Pid: %v, Name: '%v', File: '%v', SessionId: %v, DeviceId: %v, User: "
                        "'%v@%v' UserSid: '%v', IsWebBrowser: %v, IsBHProcess: %v, IsSystemProcess: %v, "
                        "InetAccess: %v, WindowsUserSettings: '%v'",
                        pid, Ansi(entry.name), Ansi(entry.path), sessionId, entry.settings->deviceId,
                        Ansi(entry.user), Ansi(entry.domain), Ansi(entry.sid), entry.isWebBrowser,
                        entry.isBHProcess, entry.isSystemProcess, inetstate::StateName(entry.GetInetAccess()),
                        entry.settings->ToString());
    return true;
}

bool FilteringEngine::GetOrAddProcess(DWORD pid, ProcessEntry& entry) {
    brenhall::CriticalSectionLocker locker(&lock_);
    if (FindProcess(pid, entry)) {
        if (!entry.isBHProcess || StillTheOwnProcess(entry)) return true;
        // An own process's entry is looked at again before it exempts anything:
        // a process of another account given the pid since gets an entry of its own.
        processes_.erase(pid);
    }
    return AddProcess(pid) && FindProcess(pid, entry);
}

bool FilteringEngine::StillTheOwnProcess(const ProcessEntry& entry) const {
    if (entry.pid == GetCurrentProcessId()) return true;
    DWORD error = 0;
    const brenhall::ProcessInfo info = brenhall::GetProcessInfo(entry.pid, error);
    return error == 0 && info.sid == entry.sid && brenhall::EqualsNoCaseW(info.path, entry.path) &&
           IsBHProcess(info);
}

bool FilteringEngine::FindProcess(DWORD pid, ProcessEntry& entry) {
    brenhall::CriticalSectionLocker locker(&lock_);
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return false;
    entry = found->second;
    return true;
}

bool FilteringEngine::StoreProcess(const ProcessEntry& entry) {
    brenhall::CriticalSectionLocker locker(&lock_);
    const auto found = processes_.find(entry.pid);
    if (found == processes_.end()) return false;
    found->second = entry;
    return true;
}

void FilteringEngine::RemoveProcess(DWORD pid) {
    brenhall::CriticalSectionLocker locker(&lock_);
    const auto found = processes_.find(pid);
    if (found == processes_.end()) {
        if (logEnabled_) enginelog::Error(log_, "RemoveProcess: Pid: %v is unknown!", pid);
        return;
    }
    const ProcessEntry& entry = found->second;
    if (logEnabled_)
        enginelog::Info(log_, "RemoveProcess: Pid: %v, Name: '%v', File: '%v', User: '%v@%v'", entry.pid,
                        Ansi(entry.name), Ansi(entry.path), Ansi(entry.user), Ansi(entry.domain));
    processes_.erase(found);
}

std::vector<DWORD> FilteringEngine::ProcessIds() {
    brenhall::CriticalSectionLocker locker(&lock_);
    std::vector<DWORD> ids;
    ids.reserve(processes_.size());
    for (const auto& [pid, entry] : processes_) ids.push_back(pid);
    return ids;
}

void FilteringEngine::AddConnection(std::int64_t id, const ConnectionEntry& entry) {
    brenhall::CriticalSectionLocker locker(&lock_);
    connections_[id] = entry;
}

bool FilteringEngine::FindConnection(std::int64_t id, ConnectionEntry& entry) {
    brenhall::CriticalSectionLocker locker(&lock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    entry = found->second;
    return true;
}

bool FilteringEngine::StoreConnection(std::int64_t id, const ConnectionEntry& entry) {
    brenhall::CriticalSectionLocker locker(&lock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    found->second = entry;
    return true;
}

bool FilteringEngine::CloseConnection(std::int64_t id, DWORD* pid, bool* processRemoved) {
    brenhall::CriticalSectionLocker locker(&lock_);
    if (processRemoved) *processRemoved = false;
    const auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    const DWORD owner = found->second.pid;
    if (pid) *pid = owner;
    connections_.erase(found);
    for (const auto& [otherId, other] : connections_)
        if (other.pid == owner) return true;
    RemoveProcess(owner);
    if (processRemoved) *processRemoved = true;
    return true;
}

std::size_t FilteringEngine::ConnectionCount() {
    brenhall::CriticalSectionLocker locker(&lock_);
    return connections_.size();
}
