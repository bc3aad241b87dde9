// The local security authority of the simulated machine: policy handles, name
// lookup against the machine's accounts, and account rights kept per SID in the
// machine model ("accountRights"), so a grant outlives the process that made it.
#include "sessions_internal.h"

#include <ntsecapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <unistd.h>

#ifndef STATUS_SOME_NOT_MAPPED
#define STATUS_SOME_NOT_MAPPED (static_cast<NTSTATUS>(0x00000107L))
#endif

namespace {

using nlohmann::json;

struct Policy {
    ACCESS_MASK access = 0;
};

std::mutex& HandleMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<Policy*>& Handles() {
    static auto* handles = new std::set<Policy*>;
    return *handles;
}

// The policy behind a handle when it is open and was opened with `needed`.
NTSTATUS CheckHandle(LSA_HANDLE handle, ACCESS_MASK needed) {
    std::lock_guard lock(HandleMutex());
    auto* policy = static_cast<Policy*>(handle);
    if (!Handles().count(policy)) return STATUS_INVALID_HANDLE;
    return (policy->access & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS StatusOfError(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case ERROR_NONE_MAPPED:
            return STATUS_NONE_MAPPED;
        case ERROR_NO_SUCH_PRIVILEGE:
            return STATUS_NO_SUCH_PRIVILEGE;
        case ERROR_INVALID_HANDLE:
            return STATUS_INVALID_HANDLE;
        case ERROR_NOT_ENOUGH_MEMORY:
            return STATUS_NO_MEMORY;
        case ERROR_INVALID_PARAMETER:
            return STATUS_INVALID_PARAMETER;
        case ERROR_FILE_NOT_FOUND:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// An injected failure of `call` as the status it returns.
bool Injected(const char* call, NTSTATUS& status) {
    if (!dwplatform::faults::ShouldFail(call)) return false;
    status = StatusOfError(GetLastError());
    return true;
}

std::wstring Text(const LSA_UNICODE_STRING& s) {
    if (!s.Buffer) return {};
    return std::wstring(s.Buffer, s.Length / sizeof(wchar_t));
}

bool KnownRight(const std::wstring& right) {
    static const wchar_t* const kLogonRights[] = {L"SeServiceLogonRight",
                                                  L"SeDenyServiceLogonRight",
                                                  L"SeBatchLogonRight",
                                                  L"SeDenyBatchLogonRight",
                                                  L"SeInteractiveLogonRight",
                                                  L"SeDenyInteractiveLogonRight",
                                                  L"SeNetworkLogonRight",
                                                  L"SeDenyNetworkLogonRight",
                                                  L"SeRemoteInteractiveLogonRight",
                                                  L"SeDenyRemoteInteractiveLogonRight"};
    for (const wchar_t* r : kLogonRights)
        if (right == r) return true;
    const std::wstring suffix = L"Privilege";
    return right.size() > 2 + suffix.size() && right.compare(0, 2, L"Se") == 0 &&
           right.compare(right.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The SID text of a domain: the account's SID without its last sub-authority.
std::wstring DomainSidOf(const std::wstring& accountSid) {
    if (accountSid == L"S-1-5-18") return L"S-1-5";
    size_t cut = accountSid.rfind(L'-');
    return cut == std::wstring::npos ? accountSid : accountSid.substr(0, cut);
}

}  // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                       ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle) {
    if (!ObjectAttributes || !PolicyHandle) return STATUS_INVALID_PARAMETER;
    *PolicyHandle = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (Injected("LsaOpenPolicy", status)) return status;
    // Another machine's authority is out of reach.
    if (SystemName && SystemName->Length > 0) return STATUS_ACCESS_DENIED;
    // Changing the policy is for administrators; looking names up is for anyone.
    const ACCESS_MASK adminOnly =
        POLICY_CREATE_ACCOUNT | (POLICY_ALL_ACCESS & ~(POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION));
    if ((DesiredAccess & adminOnly) != 0 && ::geteuid() != 0) return STATUS_ACCESS_DENIED;
    auto* policy = new Policy{DesiredAccess};
    std::lock_guard lock(HandleMutex());
    Handles().insert(policy);
    *PolicyHandle = policy;
    return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE ObjectHandle) {
    auto* policy = static_cast<Policy*>(ObjectHandle);
    std::lock_guard lock(HandleMutex());
    if (!Handles().erase(policy)) return STATUS_INVALID_HANDLE;
    delete policy;
    return STATUS_SUCCESS;
}

NTSTATUS LsaFreeMemory(PVOID Buffer) {
    std::free(Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS LsaLookupNames2(LSA_HANDLE PolicyHandle, ULONG, ULONG Count, PLSA_UNICODE_STRING Names,
                         PLSA_REFERENCED_DOMAIN_LIST* ReferencedDomains, PLSA_TRANSLATED_SID2* Sids) {
    if (!ReferencedDomains || !Sids || (Count > 0 && !Names)) return STATUS_INVALID_PARAMETER;
    *ReferencedDomains = nullptr;
    *Sids = nullptr;
    NTSTATUS status = CheckHandle(PolicyHandle, POLICY_LOOKUP_NAMES);
    if (status != STATUS_SUCCESS) return status;
    if (Injected("LsaLookupNames2", status)) return status;

    struct Found {
        std::vector<BYTE> sid;
        SID_NAME_USE use = SidTypeUnknown;
        LONG domain = -1;
    };
    std::vector<Found> found(Count);
    std::vector<std::pair<std::wstring, std::vector<BYTE>>> domains;  // name, SID
    ULONG mapped = 0;
    for (ULONG i = 0; i < Count; ++i) {
        const std::wstring name = Text(Names[i]);
        const std::wstring sid = dwplatform::machine::LookupAccount(name);
        if (sid.empty()) continue;
        auto account = dwplatform::machine::LookupSid(sid);
        const std::wstring domainName = account ? account->domain : dwplatform::machine::Domain();
        auto it = std::find_if(domains.begin(), domains.end(), [&](const auto& d) {
            return dwplatform::detail::EqualsNoCase(d.first, domainName);
        });
        if (it == domains.end()) {
            domains.emplace_back(domainName, dwplatform::detail::SidFromText(DomainSidOf(sid)));
            it = domains.end() - 1;
        }
        found[i].sid = dwplatform::detail::SidFromText(sid);
        found[i].use = sid == L"S-1-5-18" ? SidTypeWellKnownGroup : SidTypeUser;
        found[i].domain = static_cast<LONG>(it - domains.begin());
        ++mapped;
    }

    // One block each, as the caller frees each output once.
    size_t sidBytes = Count * sizeof(LSA_TRANSLATED_SID2);
    for (const auto& f : found) sidBytes += f.sid.size();
    auto* sids = static_cast<LSA_TRANSLATED_SID2*>(std::calloc(1, std::max<size_t>(sidBytes, 1)));
    size_t domainBytes = sizeof(LSA_REFERENCED_DOMAIN_LIST) + domains.size() * sizeof(LSA_TRUST_INFORMATION);
    for (const auto& d : domains) domainBytes += (d.first.size() + 1) * sizeof(wchar_t) + d.second.size();
    auto* list = static_cast<BYTE*>(std::calloc(1, domainBytes));
    if (!sids || !list) {
        std::free(sids);
        std::free(list);
        return STATUS_NO_MEMORY;
    }
    BYTE* next = reinterpret_cast<BYTE*>(sids + Count);
    for (ULONG i = 0; i < Count; ++i) {
        sids[i].Use = found[i].use;
        sids[i].DomainIndex = found[i].domain;
        if (found[i].sid.empty()) continue;
        std::memcpy(next, found[i].sid.data(), found[i].sid.size());
        sids[i].Sid = next;
        next += found[i].sid.size();
    }
    auto* header = reinterpret_cast<LSA_REFERENCED_DOMAIN_LIST*>(list);
    auto* trust = reinterpret_cast<LSA_TRUST_INFORMATION*>(list + sizeof(LSA_REFERENCED_DOMAIN_LIST));
    header->Entries = static_cast<ULONG>(domains.size());
    header->Domains = domains.empty() ? nullptr : trust;
    next = reinterpret_cast<BYTE*>(trust + domains.size());
    for (size_t i = 0; i < domains.size(); ++i) {
        const auto& [name, sid] = domains[i];
        auto* text = reinterpret_cast<wchar_t*>(next);
        std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
        trust[i].Name.Buffer = text;
        trust[i].Name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        trust[i].Name.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(wchar_t));
        next += (name.size() + 1) * sizeof(wchar_t);
        std::memcpy(next, sid.data(), sid.size());
        trust[i].Sid = sid.empty() ? nullptr : next;
        next += sid.size();
    }
    *Sids = sids;
    *ReferencedDomains = header;
    if (mapped == 0 && Count > 0) return STATUS_NONE_MAPPED;
    return mapped < Count ? STATUS_SOME_NOT_MAPPED : STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING UserRights,
                             ULONG CountOfRights) {
    NTSTATUS status = CheckHandle(PolicyHandle, POLICY_CREATE_ACCOUNT);
    if (status != STATUS_SUCCESS) return status;
    std::wstring sid;
    if (!AccountSid || !dwplatform::detail::SidToText(AccountSid, sid) || (CountOfRights > 0 && !UserRights))
        return STATUS_INVALID_PARAMETER;
    std::vector<std::string> rights;
    for (ULONG i = 0; i < CountOfRights; ++i) {
        const std::wstring right = Text(UserRights[i]);
        if (!KnownRight(right)) return STATUS_NO_SUCH_PRIVILEGE;
        rights.push_back(dwplatform::WideToUtf8(right));
    }
    if (Injected("LsaAddAccountRights", status)) return status;
    const bool saved = dwplatform::detail::MachineFile().Update([&](json& doc) {
        json& held = doc["accountRights"][dwplatform::WideToUtf8(sid)];
        if (!held.is_array()) held = json::array();
        for (const auto& r : rights)
            if (std::find(held.begin(), held.end(), r) == held.end()) held.push_back(r);
    });
    return saved ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING* UserRights,
                                   PULONG CountOfRights) {
    if (!UserRights || !CountOfRights) return STATUS_INVALID_PARAMETER;
    *UserRights = nullptr;
    *CountOfRights = 0;
    NTSTATUS status = CheckHandle(PolicyHandle, POLICY_LOOKUP_NAMES);
    if (status != STATUS_SUCCESS) return status;
    std::wstring sid;
    if (!AccountSid || !dwplatform::detail::SidToText(AccountSid, sid)) return STATUS_INVALID_PARAMETER;
    std::vector<std::wstring> rights;
    dwplatform::detail::MachineFile().View([&](const json& doc) {
        auto all = doc.find("accountRights");
        if (all == doc.end() || !all->is_object()) return;
        auto held = all->find(dwplatform::WideToUtf8(sid));
        if (held == all->end() || !held->is_array()) return;
        for (const auto& r : *held)
            if (r.is_string()) rights.push_back(dwplatform::Utf8ToWide(r.get<std::string>()));
    });
    if (rights.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    size_t bytes = rights.size() * sizeof(LSA_UNICODE_STRING);
    for (const auto& r : rights) bytes += (r.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<LSA_UNICODE_STRING*>(std::calloc(1, bytes));
    if (!out) return STATUS_NO_MEMORY;
    auto* text = reinterpret_cast<wchar_t*>(out + rights.size());
    for (size_t i = 0; i < rights.size(); ++i) {
        std::memcpy(text, rights[i].c_str(), (rights[i].size() + 1) * sizeof(wchar_t));
        out[i].Buffer = text;
        out[i].Length = static_cast<USHORT>(rights[i].size() * sizeof(wchar_t));
        out[i].MaximumLength = static_cast<USHORT>((rights[i].size() + 1) * sizeof(wchar_t));
        text += rights[i].size() + 1;
    }
    *UserRights = out;
    *CountOfRights = static_cast<ULONG>(rights.size());
    return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS Status) {
    switch (Status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case STATUS_NONE_MAPPED:
            return ERROR_NONE_MAPPED;
        case STATUS_NO_SUCH_PRIVILEGE:
            return ERROR_NO_SUCH_PRIVILEGE;
        case STATUS_INVALID_HANDLE:
            return ERROR_INVALID_HANDLE;
        case STATUS_NO_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_UNSUCCESSFUL:
            return ERROR_GEN_FAILURE;
        default:
            return ERROR_MR_MID_NOT_FOUND;
    }
}
