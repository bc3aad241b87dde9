// Accounts and SIDs of the simulated machine: the machine's domain with its
// Linux users, SYSTEM for root, and accounts the model adds.
#include "sessions_internal.h"

#include <sddl.h>
#include <securitybaseapi.h>

#include <cstring>
#include <cwctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pwd.h>

#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif
#include <unistd.h>

namespace dwplatform {
namespace {

using nlohmann::json;

constexpr const wchar_t kDefaultDomainSid[] = L"S-1-5-21-1004336348-1177238915-682003330";
constexpr DWORD kUidRidBase = 1000;
// Accounts the model makes up get RIDs from here on, far from uid-based ones.
constexpr DWORD kModelRidBase = 0x40000000;

std::wstring HostDomain() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return L"DWPC";
    std::string name(host);
    name = name.substr(0, name.find('.'));
    if (name.size() > 15) name.resize(15);
    std::wstring wide = Utf8ToWide(name);
    for (auto& c : wide) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return wide;
}

std::optional<std::wstring> LinuxUserName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return Utf8ToWide(found->pw_name);
}

std::optional<uid_t> LinuxUid(const std::wstring& name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    std::string narrow = WideToUtf8(name);
    if (::getpwnam_r(narrow.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

void SplitUser(const std::wstring& user, std::wstring& domain, std::wstring& name) {
    size_t cut = user.find(L'\\');
    if (cut == std::wstring::npos) {
        domain = machine::Domain();
        name = user;
    } else {
        domain = user.substr(0, cut);
        name = user.substr(cut + 1);
    }
}

bool IsSystemName(const std::wstring& domain, const std::wstring& name) {
    return detail::EqualsNoCase(name, L"SYSTEM") &&
           (domain.empty() || detail::EqualsNoCase(domain, L"NT AUTHORITY"));
}

}  // namespace

namespace machine {

std::wstring Domain() {
    std::wstring domain;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("domain");
        if (it != doc.end() && it->is_string()) domain = Utf8ToWide(it->get<std::string>());
    });
    return domain.empty() ? HostDomain() : domain;
}

void SetDomain(const std::wstring& domain) {
    detail::MachineFile().Update([&](json& doc) { doc["domain"] = WideToUtf8(domain); });
}

std::wstring DomainSid() {
    std::wstring sid;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("domainSid");
        if (it != doc.end() && it->is_string()) sid = Utf8ToWide(it->get<std::string>());
    });
    return sid.empty() ? kDefaultDomainSid : sid;
}

std::wstring AddAccount(const std::wstring& domain, const std::wstring& name, const std::wstring& sid) {
    std::wstring result;
    std::wstring domainSid = DomainSid();
    detail::MachineFile().Update([&](json& doc) {
        json& accounts = doc["accounts"];
        if (!accounts.is_array()) accounts = json::array();
        for (const auto& a : accounts) {
            if (detail::EqualsNoCase(Utf8ToWide(a.value("domain", "")), domain) &&
                detail::EqualsNoCase(Utf8ToWide(a.value("name", "")), name)) {
                result = Utf8ToWide(a.value("sid", ""));
                return;
            }
        }
        result = sid.empty() ? domainSid + L"-" + std::to_wstring(kModelRidBase + accounts.size()) : sid;
        accounts.push_back(
            {{"domain", WideToUtf8(domain)}, {"name", WideToUtf8(name)}, {"sid", WideToUtf8(result)}});
    });
    return result;
}

std::optional<Account> LookupSid(const std::wstring& sid) {
    if (sid == L"S-1-5-18") return Account{L"NT AUTHORITY", L"SYSTEM", sid};
    std::optional<Account> found;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("accounts");
        if (it == doc.end() || !it->is_array()) return;
        for (const auto& a : *it)
            if (a.is_object() && detail::EqualsNoCase(Utf8ToWide(a.value("sid", "")), sid)) {
                found = Account{Utf8ToWide(a.value("domain", "")), Utf8ToWide(a.value("name", "")), sid};
                return;
            }
    });
    if (found) return found;
    std::wstring prefix = DomainSid() + L"-";
    if (sid.size() > prefix.size() && detail::EqualsNoCase(sid.substr(0, prefix.size()), prefix)) {
        std::wstring ridText = sid.substr(prefix.size());
        if (ridText.find_first_not_of(L"0123456789") != std::wstring::npos || ridText.size() > 10)
            return std::nullopt;
        unsigned long long rid = std::stoull(ridText);
        if (rid < kUidRidBase || rid >= kModelRidBase) return std::nullopt;
        if (auto name = LinuxUserName(static_cast<uid_t>(rid - kUidRidBase)))
            return Account{Domain(), *name, sid};
    }
    return std::nullopt;
}

std::wstring LookupAccount(const std::wstring& user) {
    std::wstring domain, name;
    SplitUser(user, domain, name);
    if (IsSystemName(domain, name)) return L"S-1-5-18";
    std::wstring sid;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("accounts");
        if (it == doc.end() || !it->is_array()) return;
        for (const auto& a : *it)
            if (a.is_object() && detail::EqualsNoCase(Utf8ToWide(a.value("domain", "")), domain) &&
                detail::EqualsNoCase(Utf8ToWide(a.value("name", "")), name)) {
                sid = Utf8ToWide(a.value("sid", ""));
                return;
            }
    });
    if (!sid.empty() || !detail::EqualsNoCase(domain, Domain())) return sid;
    if (auto uid = LinuxUid(name)) {
        if (*uid == 0) return L"S-1-5-18";
        return DomainSid() + L"-" + std::to_wstring(*uid + kUidRidBase);
    }
    return {};
}

}  // namespace machine

namespace detail {

// The account of a Linux uid: root is SYSTEM.
void AccountOfUid(uid_t uid, std::wstring& sid, std::wstring& user, std::wstring& domain) {
    if (uid == 0) {
        sid = L"S-1-5-18";
        user = L"SYSTEM";
        domain = L"NT AUTHORITY";
        return;
    }
    sid = machine::DomainSid() + L"-" + std::to_wstring(static_cast<unsigned long long>(uid) + kUidRidBase);
    domain = machine::Domain();
    auto name = LinuxUserName(uid);
    user = name ? *name : std::wstring();
}

bool SidToText(PSID sid, std::wstring& text) {
    if (!sid) return false;
    const auto* s = static_cast<const SID*>(sid);
    if (s->Revision != SID_REVISION || s->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return false;
    unsigned long long authority = 0;
    for (BYTE b : s->IdentifierAuthority.Value) authority = (authority << 8) | b;
    text = L"S-1-" + std::to_wstring(authority);
    const BYTE* sub = reinterpret_cast<const BYTE*>(s) + offsetof(SID, SubAuthority);
    for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
        DWORD value;
        std::memcpy(&value, sub + i * sizeof(DWORD), sizeof value);
        text += L"-" + std::to_wstring(value);
    }
    return true;
}

std::vector<BYTE> SidFromText(const std::wstring& text) {
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text.compare(1, 3, L"-1-") != 0) return {};
    std::vector<unsigned long long> parts;
    size_t pos = 4;
    while (pos <= text.size()) {
        size_t end = text.find(L'-', pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring part = text.substr(pos, end - pos);
        if (part.empty() || part.size() > 15 || part.find_first_not_of(L"0123456789") != std::wstring::npos)
            return {};
        parts.push_back(std::stoull(part));
        pos = end + 1;
    }
    if (parts.empty() || parts.size() - 1 > SID_MAX_SUB_AUTHORITIES || parts[0] >= (1ull << 48)) return {};
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i] > 0xFFFFFFFFull) return {};
    std::vector<BYTE> out(offsetof(SID, SubAuthority) + (parts.size() - 1) * sizeof(DWORD));
    auto* s = reinterpret_cast<SID*>(out.data());
    s->Revision = SID_REVISION;
    s->SubAuthorityCount = static_cast<BYTE>(parts.size() - 1);
    for (int i = 0; i < 6; ++i)
        s->IdentifierAuthority.Value[i] = static_cast<BYTE>(parts[0] >> (8 * (5 - i)));
    for (size_t i = 1; i < parts.size(); ++i) {
        auto value = static_cast<DWORD>(parts[i]);
        std::memcpy(out.data() + offsetof(SID, SubAuthority) + (i - 1) * sizeof(DWORD), &value, sizeof value);
    }
    return out;
}

}  // namespace detail
}  // namespace dwplatform

BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName,
                       LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
    DW_FAULT_POINT("LookupAccountSidW", FALSE);
    std::wstring text;
    if (!cchName || !cchReferencedDomainName || !dwplatform::detail::SidToText(Sid, text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpSystemName && *lpSystemName &&
        !dwplatform::detail::EqualsNoCase(lpSystemName, dwplatform::machine::Domain())) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return FALSE;
    }
    auto account = dwplatform::machine::LookupSid(text);
    if (!account || account->name.empty()) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    DWORD needName = static_cast<DWORD>(account->name.size() + 1);
    DWORD needDomain = static_cast<DWORD>(account->domain.size() + 1);
    if (*cchName < needName || *cchReferencedDomainName < needDomain || !Name || !ReferencedDomainName) {
        *cchName = needName;
        *cchReferencedDomainName = needDomain;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(Name, account->name.c_str(), needName);
    std::wmemcpy(ReferencedDomainName, account->domain.c_str(), needDomain);
    *cchName = needName - 1;
    *cchReferencedDomainName = needDomain - 1;
    if (peUse) *peUse = text == L"S-1-5-18" ? SidTypeWellKnownGroup : SidTypeUser;
    return TRUE;
}

// --- account passwords ------------------------------------------------------------
// Only a salted PBKDF2-HMAC-SHA256 of each password is stored (machine.json
// "passwords", by SID); the clear text never leaves the call and is wiped.

namespace dwplatform {
namespace {

constexpr int kPasswordIterations = 10000;

std::string HexOf(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string PasswordHash(const wchar_t* password, const std::string& salt) {
    std::string utf8;
    detail::EncodeUtf8(password, std::wcslen(password), utf8);
    unsigned char digest[32];
    int ok = PKCS5_PBKDF2_HMAC(
        utf8.data(), static_cast<int>(utf8.size()), reinterpret_cast<const unsigned char*>(salt.data()),
        static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(), sizeof digest, digest);
    OPENSSL_cleanse(utf8.data(), utf8.size());
    return ok == 1 ? HexOf(digest, sizeof digest) : std::string();
}

}  // namespace

namespace machine {

bool SetAccountPassword(const std::wstring& user, const std::wstring& password) {
    std::wstring sid = LookupAccount(user);
    if (sid.empty()) return false;
    unsigned char saltBytes[16];
    if (RAND_bytes(saltBytes, sizeof saltBytes) != 1) return false;
    std::string salt = HexOf(saltBytes, sizeof saltBytes);
    std::string hash = PasswordHash(password.c_str(), salt);
    if (hash.empty()) return false;
    return detail::MachineFile().Update([&](json& doc) {
        doc["passwords"][WideToUtf8(sid)] = {{"salt", salt}, {"hash", hash}};
    });
}

}  // namespace machine

namespace detail {

bool CheckAccountPassword(const std::wstring& sid, const wchar_t* password) {
    std::string salt, hash;
    MachineFile().View([&](const json& doc) {
        auto it = doc.find("passwords");
        if (it == doc.end() || !it->is_object()) return;
        auto entry = it->find(WideToUtf8(sid));
        if (entry == it->end() || !entry->is_object()) return;
        salt = entry->value("salt", "");
        hash = entry->value("hash", "");
    });
    if (hash.empty()) return false;
    std::string given = PasswordHash(password, salt);
    return given.size() == hash.size() && CRYPTO_memcmp(given.data(), hash.data(), hash.size()) == 0;
}

}  // namespace detail
}  // namespace dwplatform
