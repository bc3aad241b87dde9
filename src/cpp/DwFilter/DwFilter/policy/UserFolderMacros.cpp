// The folder macros that depend on the user of a session, resolved while impersonating
// that session's shell.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <securitybaseapi.h>
#include <shlobj.h>

#include <brenhall/Files.h>
#include <brenhall/Text.h>

#include "DwConstants.h"
#include "policy/MacroDictionary.h"
#include "system/Sessions.h"

namespace brenhall {

namespace {

// Ends the impersonation of the calling thread on every way out of the scope.
class RevertToSelfGuard {
public:
    RevertToSelfGuard() = default;
    RevertToSelfGuard(const RevertToSelfGuard&) = delete;
    RevertToSelfGuard& operator=(const RevertToSelfGuard&) = delete;
    ~RevertToSelfGuard() { RevertToSelf(); }
};

using KnownFolderPathFunction = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);

// Looked up at run time: older systems lack the known-folder call.
std::wstring DownloadsFolder() {
    std::wstring folder;
    WindowsDll shell(L"Shell32.dll");
    if (shell.GetHandle()) {
        const auto function = reinterpret_cast<KnownFolderPathFunction>(
            reinterpret_cast<void*>(GetProcAddress(shell.GetHandle(), "SHGetKnownFolderPath")));
        PWSTR path = nullptr;
        if (function && SUCCEEDED(function(FOLDERID_Downloads, 0, nullptr, &path)) && path) folder = path;
        if (path) CoTaskMemFree(path);
    }
    if (!folder.empty()) {
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        return folder;
    }
    const std::wstring profile = GetSpecialFolderPath(CSIDL_PROFILE);
    return profile.empty() ? std::wstring() : profile + L"Downloads\\";
}

}  // namespace

bool ExpandUserFolderMacros(std::int32_t sessionId, std::wstring& text) {
    if (sessionId == -1) return false;
    const std::wstring* const macros[] = {&dwconst::kMacroDocumentsDir, &dwconst::kMacroDesktopDir,
                                          &dwconst::kMacroDownloadDir, &dwconst::kMacroUserProfileDir};
    bool present[4] = {};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        present[i] = text.find(*macros[i]) != std::wstring::npos;
        any = any || present[i];
    }
    if (!any) return true;

    std::wstring folders[4];
    {
        RevertToSelfGuard revert;
        bool impersonated = false;
        HANDLE token = OpenSessionShellToken(static_cast<std::uint32_t>(sessionId), TOKEN_ALL_ACCESS);
        if (token) {
            impersonated = ImpersonateLoggedOnUser(token) != FALSE;
            CloseHandle(token);
        }
        if (impersonated) {
            if (present[0]) folders[0] = GetSpecialFolderPath(CSIDL_PERSONAL);
            if (present[1]) folders[1] = GetSpecialFolderPath(CSIDL_DESKTOP);
            if (present[2]) folders[2] = DownloadsFolder();
            if (present[3]) folders[3] = GetSpecialFolderPath(CSIDL_PROFILE);
        }
    }

    bool complete = true;
    for (int i = 0; i < 4; ++i) {
        if (!present[i]) continue;
        if (folders[i].empty()) {
            complete = false;
        } else {
            ReplaceAllW(text, *macros[i], folders[i]);
        }
    }
    return complete;
}

}  // namespace brenhall
