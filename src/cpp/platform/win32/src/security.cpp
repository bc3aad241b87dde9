// Security identifiers, ACLs and security descriptors: built and read with
// the Windows layouts, recorded on kernel objects, never enforced.
#include "internal.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cwctype>

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

PISID AsSid(PSID sid) {
    return static_cast<PISID>(sid);
}

bool SidValid(PSID sid) {
    return sid && AsSid(sid)->Revision == SID_REVISION &&
           AsSid(sid)->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD SidLength(PSID sid) {
    return 8 + 4 * static_cast<DWORD>(AsSid(sid)->SubAuthorityCount);
}

struct SidValue {
    BYTE authority;
    std::vector<DWORD> subs;
};

std::vector<BYTE> MakeSid(BYTE authority, const std::vector<DWORD>& subs) {
    std::vector<BYTE> bytes(8 + 4 * subs.size(), 0);
    bytes[0] = SID_REVISION;
    bytes[1] = static_cast<BYTE>(subs.size());
    bytes[7] = authority;
    std::memcpy(bytes.data() + 8, subs.data(), 4 * subs.size());
    return bytes;
}

bool WellKnown(WELL_KNOWN_SID_TYPE type, SidValue& v) {
    switch (type) {
        case WinNullSid:
            v = {0, {0}};
            return true;
        case WinWorldSid:
            v = {1, {0}};
            return true;
        case WinLocalSid:
            v = {2, {0}};
            return true;
        case WinCreatorOwnerSid:
            v = {3, {0}};
            return true;
        case WinCreatorGroupSid:
            v = {3, {1}};
            return true;
        case WinNtAuthoritySid:
            v = {5, {}};
            return true;
        case WinDialupSid:
            v = {5, {1}};
            return true;
        case WinNetworkSid:
            v = {5, {2}};
            return true;
        case WinBatchSid:
            v = {5, {3}};
            return true;
        case WinInteractiveSid:
            v = {5, {4}};
            return true;
        case WinServiceSid:
            v = {5, {6}};
            return true;
        case WinAnonymousSid:
            v = {5, {7}};
            return true;
        case WinProxySid:
            v = {5, {8}};
            return true;
        case WinEnterpriseControllersSid:
            v = {5, {9}};
            return true;
        case WinSelfSid:
            v = {5, {10}};
            return true;
        case WinAuthenticatedUserSid:
            v = {5, {11}};
            return true;
        case WinRestrictedCodeSid:
            v = {5, {12}};
            return true;
        case WinTerminalServerSid:
            v = {5, {13}};
            return true;
        case WinRemoteLogonIdSid:
            v = {5, {14}};
            return true;
        case WinLocalSystemSid:
            v = {5, {18}};
            return true;
        case WinLocalServiceSid:
            v = {5, {19}};
            return true;
        case WinNetworkServiceSid:
            v = {5, {20}};
            return true;
        case WinBuiltinDomainSid:
            v = {5, {32}};
            return true;
        case WinBuiltinAdministratorsSid:
            v = {5, {32, 544}};
            return true;
        case WinBuiltinUsersSid:
            v = {5, {32, 545}};
            return true;
        case WinBuiltinGuestsSid:
            v = {5, {32, 546}};
            return true;
        case WinUntrustedLabelSid:
            v = {16, {0}};
            return true;
        case WinLowLabelSid:
            v = {16, {0x1000}};
            return true;
        case WinMediumLabelSid:
            v = {16, {0x2000}};
            return true;
        case WinHighLabelSid:
            v = {16, {0x3000}};
            return true;
        case WinSystemLabelSid:
            v = {16, {0x4000}};
            return true;
        default:
            return false;
    }
}

// SDDL account aliases.
bool AliasSid(const std::string& alias, std::vector<BYTE>& sid) {
    struct Alias {
        const char* name;
        WELL_KNOWN_SID_TYPE type;
    };
    static const Alias aliases[] = {
        {"SY", WinLocalSystemSid},    {"BA", WinBuiltinAdministratorsSid},
        {"BU", WinBuiltinUsersSid},   {"BG", WinBuiltinGuestsSid},
        {"WD", WinWorldSid},          {"AU", WinAuthenticatedUserSid},
        {"IU", WinInteractiveSid},    {"LS", WinLocalServiceSid},
        {"NS", WinNetworkServiceSid}, {"SU", WinServiceSid},
        {"AN", WinAnonymousSid},      {"CO", WinCreatorOwnerSid},
        {"CG", WinCreatorGroupSid},   {"PS", WinSelfSid},
        {"NU", WinNetworkSid},        {"LW", WinLowLabelSid},
        {"ME", WinMediumLabelSid},    {"HI", WinHighLabelSid},
        {"SI", WinSystemLabelSid},
    };
    for (const auto& a : aliases) {
        if (alias == a.name) {
            SidValue v;
            WellKnown(a.type, v);
            sid = MakeSid(v.authority, v.subs);
            return true;
        }
    }
    return false;
}

bool ParseSidText(const std::string& text, std::vector<BYTE>& sid) {
    if (text.size() == 2 && AliasSid(text, sid)) return true;
    if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
    std::vector<std::uint64_t> numbers;
    size_t at = 2;
    while (at <= text.size()) {
        size_t dash = text.find('-', at);
        std::string part = text.substr(at, dash == std::string::npos ? std::string::npos : dash - at);
        if (part.empty() || part.find_first_not_of("0123456789xXabcdefABCDEF") != std::string::npos)
            return false;
        numbers.push_back(std::strtoull(part.c_str(), nullptr, 0));
        if (dash == std::string::npos) break;
        at = dash + 1;
    }
    if (numbers.size() < 2 || numbers[0] != 1 || numbers.size() - 2 > SID_MAX_SUB_AUTHORITIES) return false;
    std::vector<DWORD> subs;
    for (size_t i = 2; i < numbers.size(); ++i) {
        if (numbers[i] > 0xFFFFFFFFull) return false;
        subs.push_back(static_cast<DWORD>(numbers[i]));
    }
    std::uint64_t authority = numbers[1];
    sid = MakeSid(0, subs);
    for (int i = 0; i < 6; ++i)
        sid[2 + static_cast<size_t>(i)] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    return true;
}

std::string SidText(PSID sid) {
    PISID s = AsSid(sid);
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | s->IdentifierAuthority.Value[i];
    std::string out = "S-1-";
    if (authority >> 32) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
        out += hex;
    } else {
        out += std::to_string(authority);
    }
    const auto* bytes = static_cast<const BYTE*>(sid);
    for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
        DWORD sub;
        std::memcpy(&sub, bytes + 8 + 4 * i, 4);
        out += "-" + std::to_string(sub);
    }
    return out;
}

DWORD AclUsed(PACL acl) {
    DWORD used = sizeof(ACL);
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + used, sizeof header);
        used += header.AceSize;
    }
    return used;
}

BOOL AddAce(PACL pAcl, DWORD revision, BYTE type, BYTE flags, DWORD mask, PSID sid) {
    if (!pAcl || pAcl->AclRevision < ACL_REVISION || pAcl->AclRevision > ACL_REVISION_DS)
        return Fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
    if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
    DWORD used = AclUsed(pAcl);
    DWORD size = 8 + SidLength(sid);
    if (used + size > pAcl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto* at = reinterpret_cast<BYTE*>(pAcl) + used;
    ACE_HEADER header{type, flags, static_cast<WORD>(size)};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + 4, &mask, 4);
    std::memcpy(at + 8, sid, SidLength(sid));
    ++pAcl->AceCount;
    return TRUE;
}

PISECURITY_DESCRIPTOR AsSd(PSECURITY_DESCRIPTOR sd) {
    return static_cast<PISECURITY_DESCRIPTOR>(sd);
}

// --- SDDL ------------------------------------------------------------------------

struct ParsedAce {
    BYTE type;
    BYTE flags;
    DWORD mask;
    std::vector<BYTE> sid;
};

bool ParseRights(const std::string& text, DWORD& mask) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        mask = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 16));
        return true;
    }
    if (text.size() % 2) return false;
    struct Right {
        const char* code;
        DWORD mask;
    };
    static const Right rights[] = {
        {"GA", GENERIC_ALL},
        {"GR", GENERIC_READ},
        {"GW", GENERIC_WRITE},
        {"GX", GENERIC_EXECUTE},
        {"RC", READ_CONTROL},
        {"SD", DELETE},
        {"WD", WRITE_DAC},
        {"WO", WRITE_OWNER},
        {"RP", 0x10},
        {"WP", 0x20},
        {"CC", 0x1},
        {"DC", 0x2},
        {"LC", 0x4},
        {"SW", 0x8},
        {"LO", 0x80},
        {"DT", 0x40},
        {"CR", 0x100},
        {"FA", FILE_ALL_ACCESS},
        {"FR", FILE_GENERIC_READ},
        {"FW", FILE_GENERIC_WRITE},
        {"FX", FILE_GENERIC_EXECUTE},
        {"KA", KEY_ALL_ACCESS},
        {"KR", KEY_READ},
        {"KW", KEY_WRITE},
        {"KX", KEY_EXECUTE},
        {"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
        {"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
        {"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
    };
    mask = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::string code = text.substr(i, 2);
        bool found = false;
        for (const auto& r : rights)
            if (code == r.code) {
                mask |= r.mask;
                found = true;
            }
        if (!found) return false;
    }
    return true;
}

bool ParseAce(const std::string& text, ParsedAce& ace) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t semi = text.find(';', at);
        fields.push_back(text.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
        if (semi == std::string::npos) break;
        at = semi + 1;
    }
    if (fields.size() < 6) return false;
    if (fields[0] == "A")
        ace.type = ACCESS_ALLOWED_ACE_TYPE;
    else if (fields[0] == "D")
        ace.type = ACCESS_DENIED_ACE_TYPE;
    else if (fields[0] == "ML")
        ace.type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
    else if (fields[0] == "AU")
        ace.type = SYSTEM_AUDIT_ACE_TYPE;
    else
        return false;
    ace.flags = 0;
    const std::string& flags = fields[1];
    if (flags.size() % 2) return false;
    for (size_t i = 0; i < flags.size(); i += 2) {
        std::string f = flags.substr(i, 2);
        if (f == "OI")
            ace.flags |= OBJECT_INHERIT_ACE;
        else if (f == "CI")
            ace.flags |= CONTAINER_INHERIT_ACE;
        else if (f == "NP")
            ace.flags |= NO_PROPAGATE_INHERIT_ACE;
        else if (f == "IO")
            ace.flags |= INHERIT_ONLY_ACE;
        else if (f == "ID")
            ace.flags |= INHERITED_ACE;
        else if (f == "SA")
            ace.flags |= 0x40;
        else if (f == "FA")
            ace.flags |= 0x80;
        else
            return false;
    }
    if (!fields[3].empty() || !fields[4].empty()) return false;  // object ACEs are not supported
    return ParseRights(fields[2], ace.mask) && ParseSidText(fields[5], ace.sid);
}

struct ParsedAcl {
    bool present = false;
    WORD control = 0;
    std::vector<ParsedAce> aces;
};

bool ParseAclText(const std::string& text, ParsedAcl& acl, bool dacl) {
    acl.present = true;
    size_t at = 0;
    while (at < text.size() && text[at] != '(') {
        if (text.compare(at, 2, "AI") == 0 || text.compare(at, 2, "AR") == 0) {
            at += 2;
        } else if (text[at] == 'P') {
            acl.control |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
            ++at;
        } else {
            return false;
        }
    }
    while (at < text.size()) {
        if (text[at] != '(') return false;
        size_t close = text.find(')', at);
        if (close == std::string::npos) return false;
        ParsedAce ace;
        if (!ParseAce(text.substr(at + 1, close - at - 1), ace)) return false;
        acl.aces.push_back(std::move(ace));
        at = close + 1;
    }
    return true;
}

std::vector<BYTE> BuildAcl(const ParsedAcl& parsed) {
    DWORD size = sizeof(ACL);
    for (const auto& ace : parsed.aces) size += 8 + static_cast<DWORD>(ace.sid.size());
    std::vector<BYTE> bytes(size, 0);
    auto* acl = reinterpret_cast<PACL>(bytes.data());
    InitializeAcl(acl, size, ACL_REVISION);
    for (const auto& ace : parsed.aces) {
        auto sid = ace.sid;
        AddAce(acl, ACL_REVISION, ace.type, ace.flags, ace.mask, sid.data());
    }
    return bytes;
}

}  // namespace

// --- SIDs -------------------------------------------------------------------------

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
    DW_FAULT_POINT("AllocateAndInitializeSid", FALSE);
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > 8) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD all[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                          nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    std::vector<DWORD> subs(all, all + nSubAuthorityCount);
    std::vector<BYTE> bytes = MakeSid(0, subs);
    std::memcpy(bytes.data() + 2, pIdentifierAuthority->Value, 6);
    void* sid = LocalAlloc(LPTR, bytes.size());
    if (!sid) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(sid, bytes.data(), bytes.size());
    *pSid = sid;
    return TRUE;
}

PVOID FreeSid(PSID pSid) {
    LocalFree(pSid);
    return nullptr;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD* cbSid) {
    DW_FAULT_POINT("CreateWellKnownSid", FALSE);
    SidValue v;
    if (!cbSid || !WellKnown(WellKnownSidType, v)) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> bytes = MakeSid(v.authority, v.subs);
    if (!pSid || *cbSid < bytes.size()) {
        *cbSid = static_cast<DWORD>(bytes.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(pSid, bytes.data(), bytes.size());
    *cbSid = static_cast<DWORD>(bytes.size());
    return TRUE;
}

DWORD GetLengthSid(PSID pSid) {
    return SidValid(pSid) ? SidLength(pSid) : 0;
}

BOOL IsValidSid(PSID pSid) {
    return SidValid(pSid) ? TRUE : FALSE;
}

BOOL EqualSid(PSID pSid1, PSID pSid2) {
    if (!SidValid(pSid1) || !SidValid(pSid2)) return Fail(ERROR_INVALID_SID);
    SetLastError(ERROR_SUCCESS);
    return SidLength(pSid1) == SidLength(pSid2) && std::memcmp(pSid1, pSid2, SidLength(pSid1)) == 0;
}

BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    if (!SidValid(pSourceSid)) return Fail(ERROR_INVALID_SID);
    if (nDestinationSidLength < SidLength(pSourceSid)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(pDestinationSid, pSourceSid, SidLength(pSourceSid));
    return TRUE;
}

PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
    return &AsSid(pSid)->SubAuthority[0] + nSubAuthority;
}

PUCHAR GetSidSubAuthorityCount(PSID pSid) {
    return &AsSid(pSid)->SubAuthorityCount;
}

BOOL ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid) {
    if (!SidValid(Sid) || !StringSid) return Fail(ERROR_INVALID_SID);
    std::string text = SidText(Sid);
    auto* out = static_cast<char*>(LocalAlloc(LPTR, text.size() + 1));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, text.c_str(), text.size() + 1);
    *StringSid = out;
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (!SidValid(Sid) || !StringSid) return Fail(ERROR_INVALID_SID);
    std::string text = SidText(Sid);
    auto* out = static_cast<wchar_t*>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(wchar_t)));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    for (size_t i = 0; i <= text.size(); ++i) out[i] = static_cast<wchar_t>(text.c_str()[i]);
    *StringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid) {
    std::vector<BYTE> bytes;
    if (!StringSid || !Sid) return Fail(ERROR_INVALID_PARAMETER);
    if (!ParseSidText(StringSid, bytes)) return Fail(ERROR_INVALID_SID);
    void* out = LocalAlloc(LPTR, bytes.size());
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, bytes.data(), bytes.size());
    *Sid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (!StringSid) return Fail(ERROR_INVALID_PARAMETER);
    return ConvertStringSidToSidA(dwplatform::WideToUtf8(StringSid).c_str(), Sid);
}

// --- ACLs ---------------------------------------------------------------------------

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (!pAcl) return Fail(ERROR_INVALID_PARAMETER);
    if (nAclLength < sizeof(ACL)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (nAclLength > 0xFFFF || dwAclRevision < ACL_REVISION || dwAclRevision > ACL_REVISION_DS)
        return Fail(ERROR_INVALID_PARAMETER);
    pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
    pAcl->Sbz1 = 0;
    pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
    pAcl->AceCount = 0;
    pAcl->Sbz2 = 0;
    return TRUE;
}

BOOL IsValidAcl(PACL pAcl) {
    return pAcl && pAcl->AclRevision >= ACL_REVISION && pAcl->AclRevision <= ACL_REVISION_DS &&
           AclUsed(pAcl) <= pAcl->AclSize;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(AceFlags), AccessMask,
                  pSid);
}

BOOL AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL AddMandatoryAce(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD MandatoryPolicy, PSID pLabelSid) {
    return AddAce(pAcl, dwAceRevision, SYSTEM_MANDATORY_LABEL_ACE_TYPE, static_cast<BYTE>(AceFlags),
                  MandatoryPolicy, pLabelSid);
}

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
    if (!pAcl || !pAce || dwAceIndex >= pAcl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
    auto* at = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
    for (DWORD i = 0; i < dwAceIndex; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, at, sizeof header);
        at += header.AceSize;
    }
    *pAce = at;
    return TRUE;
}

BOOL GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                       ACL_INFORMATION_CLASS dwAclInformationClass) {
    if (!pAcl || !pAclInformation || dwAclInformationClass != AclSizeInformation ||
        nAclInformationLength < sizeof(ACL_SIZE_INFORMATION))
        return Fail(ERROR_INVALID_PARAMETER);
    ACL_SIZE_INFORMATION info{pAcl->AceCount, AclUsed(pAcl), pAcl->AclSize - AclUsed(pAcl)};
    std::memcpy(pAclInformation, &info, sizeof info);
    return TRUE;
}

DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                       PACL* NewAcl) {
    if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries)) return ERROR_INVALID_PARAMETER;
    std::vector<ParsedAce> aces;
    if (OldAcl) {
        for (DWORD i = 0; i < OldAcl->AceCount; ++i) {
            LPVOID raw = nullptr;
            GetAce(OldAcl, i, &raw);
            auto* ace = static_cast<PACCESS_ALLOWED_ACE>(raw);
            PSID sid = &ace->SidStart;
            ParsedAce copy{
                ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + SidLength(sid))};
            aces.push_back(std::move(copy));
        }
    }
    std::vector<ParsedAce> denies, grants;
    for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
        const auto& e = pListOfExplicitEntries[i];
        if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID) return ERROR_INVALID_PARAMETER;
        auto* sid = reinterpret_cast<PSID>(e.Trustee.ptstrName);
        if (!SidValid(sid)) return ERROR_INVALID_SID;
        std::vector<BYTE> sidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + SidLength(sid));
        BYTE flags = static_cast<BYTE>(e.grfInheritance & 0x1F);
        if (e.grfAccessMode == SET_ACCESS || e.grfAccessMode == REVOKE_ACCESS)
            std::erase_if(aces, [&](const ParsedAce& a) { return a.sid == sidBytes; });
        if (e.grfAccessMode == GRANT_ACCESS || e.grfAccessMode == SET_ACCESS)
            grants.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sidBytes});
        else if (e.grfAccessMode == DENY_ACCESS)
            denies.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sidBytes});
        else if (e.grfAccessMode != REVOKE_ACCESS)
            return ERROR_INVALID_PARAMETER;
    }
    // Denials come first, as Windows orders them.
    ParsedAcl parsed;
    parsed.aces = denies;
    parsed.aces.insert(parsed.aces.end(), aces.begin(), aces.end());
    parsed.aces.insert(parsed.aces.end(), grants.begin(), grants.end());
    std::vector<BYTE> bytes = BuildAcl(parsed);
    void* out = LocalAlloc(LPTR, bytes.size());
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(out, bytes.data(), bytes.size());
    *NewAcl = static_cast<PACL>(out);
    return ERROR_SUCCESS;
}

// --- security descriptors -------------------------------------------------------------

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    *AsSd(pSecurityDescriptor) = SECURITY_DESCRIPTOR{};
    AsSd(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    return pSecurityDescriptor && AsSd(pSecurityDescriptor)->Revision == SECURITY_DESCRIPTOR_REVISION;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted) {
    if (!IsValidSecurityDescriptor(pSecurityDescriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    auto* sd = AsSd(pSecurityDescriptor);
    if (sd->Control & SE_SELF_RELATIVE) return Fail(ERROR_INVALID_SECURITY_DESCR);
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
        sd->Dacl = pDacl;
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
    if (!IsValidSecurityDescriptor(pSecurityDescriptor) || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted)
        return Fail(ERROR_INVALID_PARAMETER);
    auto* sd = AsSd(pSecurityDescriptor);
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *pDacl = *lpbDaclPresent ? sd->Dacl : nullptr;
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bSaclPresent, PACL pSacl,
                               BOOL bSaclDefaulted) {
    if (!IsValidSecurityDescriptor(pSecurityDescriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    auto* sd = AsSd(pSecurityDescriptor);
    sd->Control &= static_cast<WORD>(~(SE_SACL_PRESENT | SE_SACL_DEFAULTED));
    if (bSaclPresent) {
        sd->Control |= SE_SACL_PRESENT;
        if (bSaclDefaulted) sd->Control |= SE_SACL_DEFAULTED;
        sd->Sacl = pSacl;
    } else {
        sd->Sacl = nullptr;
    }
    return TRUE;
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbSaclPresent, PACL* pSacl,
                               LPBOOL lpbSaclDefaulted) {
    if (!IsValidSecurityDescriptor(pSecurityDescriptor) || !lpbSaclPresent || !pSacl || !lpbSaclDefaulted)
        return Fail(ERROR_INVALID_PARAMETER);
    auto* sd = AsSd(pSecurityDescriptor);
    *lpbSaclPresent = (sd->Control & SE_SACL_PRESENT) ? TRUE : FALSE;
    *pSacl = *lpbSaclPresent ? sd->Sacl : nullptr;
    *lpbSaclDefaulted = (sd->Control & SE_SACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
    DW_FAULT_POINT("ConvertStringSecurityDescriptorToSecurityDescriptorA", FALSE);
    if (!StringSecurityDescriptor || !SecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (StringSDRevision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
    std::string text;
    for (const char* p = StringSecurityDescriptor; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') text.push_back(*p);
    std::vector<BYTE> owner, group;
    ParsedAcl dacl, sacl;
    // Components: O:, G:, D:, S:, each running to the next component tag
    // outside parentheses.
    size_t at = 0;
    while (at < text.size()) {
        if (at + 1 >= text.size() || text[at + 1] != ':') return Fail(ERROR_INVALID_PARAMETER);
        char tag = text[at];
        size_t end = at + 2;
        int depth = 0;
        while (end < text.size()) {
            char c = text[end];
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':' &&
                (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
                break;
            ++end;
        }
        std::string body = text.substr(at + 2, end - at - 2);
        bool ok = false;
        switch (tag) {
            case 'O':
                ok = ParseSidText(body, owner);
                break;
            case 'G':
                ok = ParseSidText(body, group);
                break;
            case 'D':
                ok = ParseAclText(body, dacl, true);
                break;
            case 'S':
                ok = ParseAclText(body, sacl, false);
                break;
            default:
                break;
        }
        if (!ok) return Fail(ERROR_INVALID_PARAMETER);
        at = end;
    }
    std::vector<BYTE> daclBytes = dacl.present ? BuildAcl(dacl) : std::vector<BYTE>();
    std::vector<BYTE> saclBytes = sacl.present ? BuildAcl(sacl) : std::vector<BYTE>();
    size_t offset = (sizeof(SECURITY_DESCRIPTOR) + 7) & ~static_cast<size_t>(7);
    size_t total = offset + owner.size() + group.size() + daclBytes.size() + saclBytes.size();
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
    if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSecurityDescriptor(block, SECURITY_DESCRIPTOR_REVISION);
    auto* sd = AsSd(block);
    auto place = [&](const std::vector<BYTE>& part) -> BYTE* {
        if (part.empty()) return nullptr;
        BYTE* where = block + offset;
        std::memcpy(where, part.data(), part.size());
        offset += part.size();
        return where;
    };
    sd->Owner = place(owner);
    sd->Group = place(group);
    if (dacl.present) SetSecurityDescriptorDacl(block, TRUE, reinterpret_cast<PACL>(place(daclBytes)), FALSE);
    if (sacl.present) SetSecurityDescriptorSacl(block, TRUE, reinterpret_cast<PACL>(place(saclBytes)), FALSE);
    sd->Control |= dacl.control | sacl.control;
    *SecurityDescriptor = block;
    if (SecurityDescriptorSize) *SecurityDescriptorSize = static_cast<ULONG>(total);
    return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
    if (!StringSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(
        dwplatform::WideToUtf8(StringSecurityDescriptor).c_str(), StringSDRevision, SecurityDescriptor,
        SecurityDescriptorSize);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID, PSID,
                      PACL pDacl, PACL pSacl) {
    if (dwplatform::faults::ShouldFail("SetSecurityInfo")) return GetLastError();
    if (ObjectType != SE_KERNEL_OBJECT && ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    auto object = dwplatform::detail::LookupHandle(handle);
    if (!object) return ERROR_INVALID_HANDLE;
    auto copy = [](PACL acl) {
        if (!acl) return std::vector<std::uint8_t>();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(acl);
        return std::vector<std::uint8_t>(bytes, bytes + acl->AclSize);
    };
    if ((SecurityInfo & DACL_SECURITY_INFORMATION) && pDacl && !IsValidAcl(pDacl)) return ERROR_INVALID_ACL;
    if ((SecurityInfo & LABEL_SECURITY_INFORMATION) && pSacl && !IsValidAcl(pSacl)) return ERROR_INVALID_ACL;
    std::lock_guard<std::mutex> lock(object->securityMutex);
    if (SecurityInfo & DACL_SECURITY_INFORMATION) {
        object->security.hasDacl = true;
        object->security.dacl = copy(pDacl);
    }
    if (SecurityInfo & LABEL_SECURITY_INFORMATION) {
        object->security.hasLabel = true;
        object->security.sacl = copy(pSacl);
    }
    return ERROR_SUCCESS;
}

namespace dwplatform::detail {
void AccountOfUid(uid_t uid, std::wstring& sid, std::wstring& user, std::wstring& domain);
}  // namespace dwplatform::detail

namespace {

// What a DACL leaves to accounts other than the owner, as mode bits of group
// and others: 4 read, 2 write.
struct DaclGrants {
    mode_t others = 0;
    bool inheritable = false;
};

bool Grants(ACCESS_MASK mask, ACCESS_MASK bits) {
    return (mask & (bits | GENERIC_ALL)) != 0;
}

DaclGrants ReadDacl(PACL dacl, const std::wstring& ownerSid) {
    DaclGrants out;
    if (!dacl) {
        out.others = 06;
        return out;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        LPVOID raw = nullptr;
        if (!GetAce(dacl, i, &raw)) continue;
        auto* ace = static_cast<PACCESS_ALLOWED_ACE>(raw);
        if (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) out.inheritable = true;
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR text = nullptr;
        if (!ConvertSidToStringSidW(&ace->SidStart, &text)) continue;
        const std::wstring sid = text;
        LocalFree(text);
        if (sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == L"S-1-3-0" || sid == ownerSid) continue;
        if (Grants(ace->Mask, FILE_READ_DATA | GENERIC_READ)) out.others |= 04;
        if (Grants(ace->Mask, FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE)) out.others |= 02;
    }
    return out;
}

// Applies the grants to the open file or folder and, with `below`, to what it
// holds; depth bounds the walk.
void ApplyGrants(int fd, const DaclGrants& grants, bool below, int depth) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const bool folder = S_ISDIR(st.st_mode);
    mode_t others = grants.others;
    if (folder && (others & 04)) others |= 01;
    if (!folder && (st.st_mode & S_IXUSR) && (others & 04)) others |= 01;
    const mode_t owner = folder ? 0700 : (0600 | (st.st_mode & S_IXUSR));
    ::fchmod(fd, owner | (others << 3) | others);
    if (!folder || !below || depth <= 0) return;
    const int walk = ::dup(fd);
    if (walk < 0) return;
    DIR* dir = ::fdopendir(walk);
    if (!dir) {
        ::close(walk);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (child < 0) continue;
        struct stat cs {};
        if (::fstat(child, &cs) == 0 && (S_ISDIR(cs.st_mode) || S_ISREG(cs.st_mode)))
            ApplyGrants(child, grants, true, depth - 1);
        ::close(child);
    }
    ::closedir(dir);
}

}  // namespace

DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl) {
    if (dwplatform::faults::ShouldFail("SetNamedSecurityInfoW")) return GetLastError();
    if (!pObjectName || ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    const SECURITY_INFORMATION dacl =
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (!(SecurityInfo & DACL_SECURITY_INFORMATION) || (SecurityInfo & ~dacl) || psidOwner || psidGroup || pSacl)
        return ERROR_NOT_SUPPORTED;
    if (pDacl && !IsValidAcl(pDacl)) return ERROR_INVALID_ACL;
    std::string path;
    if (!dwplatform::detail::ToUnixOrFail(pObjectName, path)) return GetLastError();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return dwplatform::detail::ErrnoToWin32(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    std::wstring ownerSid, user, domain;
    dwplatform::detail::AccountOfUid(st.st_uid, ownerSid, user, domain);
    const DaclGrants grants = ReadDacl(pDacl, ownerSid);
    ApplyGrants(fd, grants, grants.inheritable, 64);
    ::close(fd);
    return ERROR_SUCCESS;
}

// ImpersonateLoggedOnUser and RevertToSelf live with the tokens (processes.cpp).
