// Which processes are the product's own and which are the system's. Names and
// the product name a file declares are anyone's to choose, and a user may run
// the product's own files with a library of theirs loaded: a program is the
// product's own only while it runs under the service's account (the agent is
// started with the service's token), and only from the folders that only an
// administrator can write.
#include "DwConstants.h"
#include "engine/EngineText.h"
#include "engine/FilteringEngine.h"

#include <brenhall/SystemApi.h>

#include <sddl.h>

#include <vector>

namespace {

using enginetext::AsciiLower;

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// True when the path lies below the folder (which ends with a separator);
// letters compare without case, as Windows paths do.
bool IsInsideFolder(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() <= folder.size()) return false;
    return AsciiLower(path.substr(0, folder.size())) == AsciiLower(folder);
}

std::wstring ProductName(const std::wstring& path) {
    std::wstring name;
    if (!brenhall::GetFileProductName(path, name)) return {};
    return name;
}

// The SID of the account this process runs under; empty when the token
// cannot be read, so that no other process is taken for one of ours.
std::wstring OwnAccountSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::wstring text;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0 && size <= 4096) {
        std::vector<BYTE> buffer(size);
        LPWSTR sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

}  // namespace

void FilteringEngine::SetTrustedFolders() {
    serviceSid_ = OwnAccountSid();
    installDir_.clear();
    std::wstring dir = appDir_;
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    const std::size_t slash = dir.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0) installDir_ = dir.substr(0, slash + 1);

    trustedFolders_.clear();
    if (!installDir_.empty()) trustedFolders_.push_back(installDir_);
    for (const std::string* macro :
         {&dwconst::kMacroWindowsDir, &dwconst::kMacroProgramFilesDir, &dwconst::kMacroProgramFiles86Dir}) {
        // Macro names are ASCII: widened byte for byte.
        const auto found = macros_.WideValues().find(std::wstring(macro->begin(), macro->end()));
        if (found == macros_.WideValues().end() || found->second.empty()) continue;
        std::wstring folder = found->second;
        if (folder.back() != L'\\') folder += L'\\';
        trustedFolders_.push_back(folder);
    }
}

bool FilteringEngine::IsBHProcess(const brenhall::ProcessInfo& info) const {
    if (info.pid == GetCurrentProcessId()) return true;
    if (serviceSid_.empty() || info.sid != serviceSid_) return false;
    const std::wstring name = AsciiLower(info.name);
    if (StartsWith(name, L"dwagent") || StartsWith(name, L"dwmsg") || StartsWith(name, L"dravikweb"))
        return IsInsideFolder(info.path, installDir_) && StartsWith(ProductName(info.path), L"DravikWEB");
    if (name == L"winvnc.exe") {
        bool trusted = false;
        for (const std::wstring& folder : trustedFolders_)
            trusted = trusted || IsInsideFolder(info.path, folder);
        return trusted && StartsWith(ProductName(info.path), L"UltraVNC");
    }
    return false;
}

bool FilteringEngine::IsSystemProcess(const brenhall::ProcessInfo& info) const {
    const std::wstring name = AsciiLower(info.name);
    bool candidate =
        info.pid == 0 || info.sid == L"S-1-5-18" || info.sid == L"S-1-5-19" || info.sid == L"S-1-5-20";
    if (!candidate && name == L"cpaccel.exe") {
        for (const std::wstring& folder : trustedFolders_)
            candidate = candidate || IsInsideFolder(info.path, folder);
    }
    return candidate && name != L"avp.exe";
}
