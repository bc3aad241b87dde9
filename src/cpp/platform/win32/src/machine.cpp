// The machine model: a JSON file under the root whose missing entries take
// their defaults (Windows 10 22H2, 64-bit, ANSI page 1250, user "user").
#include "internal.h"
#include "sessions_internal.h"

#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <cwctype>

#include <time.h>

namespace dwplatform {
namespace {

using nlohmann::json;

json Model() {
    return detail::MachineFile().Read();
}

void ChangeModel(const std::function<void(json&)>& change) {
    detail::MachineFile().Update(change);
}

std::string VersionKey(const std::wstring& windowsPath) {
    return WideToUtf8(detail::FoldCase(FullWindowsPath(windowsPath)));
}

// Default special folders; "%U" is the user's profile folder.
struct FolderDefault {
    int csidl;
    const wchar_t* path;
};
constexpr FolderDefault kFolderDefaults[] = {
    {CSIDL_DESKTOP, L"%U\\Desktop"},
    {CSIDL_PROGRAMS, L"%U\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_PERSONAL, L"%U\\Documents"},
    {CSIDL_STARTUP, L"%U\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {CSIDL_STARTMENU, L"%U\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {CSIDL_MYMUSIC, L"%U\\Music"},
    {CSIDL_MYVIDEO, L"%U\\Videos"},
    {CSIDL_DESKTOPDIRECTORY, L"%U\\Desktop"},
    {CSIDL_COMMON_STARTMENU, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
    {CSIDL_COMMON_PROGRAMS, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, L"C:\\Users\\Public\\Desktop"},
    {CSIDL_APPDATA, L"%U\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, L"%U\\AppData\\Local"},
    {CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
    {CSIDL_WINDOWS, L"C:\\Windows"},
    {CSIDL_SYSTEM, L"C:\\Windows\\System32"},
    {CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
    {CSIDL_MYPICTURES, L"%U\\Pictures"},
    {CSIDL_PROFILE, L"%U"},
    {CSIDL_SYSTEMX86, L"C:\\Windows\\SysWOW64"},
    {CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
    {CSIDL_PROGRAM_FILES_COMMON, L"C:\\Program Files\\Common Files"},
    {CSIDL_COMMON_DOCUMENTS, L"C:\\Users\\Public\\Documents"},
};

std::wstring ExpandUser(const std::wstring& pattern) {
    std::wstring out = pattern;
    std::wstring user;
    if (!detail::ImpersonatedUser(user)) user = machine::UserName();
    if (out.rfind(L"%U", 0) == 0) out = L"C:\\Users\\" + user + out.substr(2);
    return out;
}

void CreateFolder(const std::wstring& windowsPath) {
    if (windowsPath.empty()) return;
    std::string unixPath = WindowsPathToUnix(windowsPath);
    if (unixPath.empty()) return;
    std::string driveC = (PlatformRoot() / "drive_c").string();
    if (unixPath.rfind(driveC, 0) != 0) return;
    CreateMachineFolders(unixPath);
}

}  // namespace

namespace detail {

void CreateDefaultFolders() {
    for (const auto& f : kFolderDefaults) CreateFolder(machine::SpecialFolder(f.csidl));
    CreateFolder(machine::DownloadsFolder());
}

bool Is64BitMachine() {
    return machine::GetOsVersion().is64Bit;
}

}  // namespace detail

namespace machine {

namespace {

UINT ReadAnsiCodePage() {
    UINT page = 1250;
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("ansiCodePage");
        if (it != doc.end() && it->is_number_unsigned()) page = it->get<UINT>();
    });
    return page;
}

std::int64_t CoarseSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

// The page with the low half of the model generation it was read in, in one word
// so that readers never see one without the other.
std::atomic<std::uint64_t> g_ansiCodePage{0};
// When the model file was last looked at for a change made by another process.
std::atomic<std::int64_t> g_ansiCodePageLooked{0};

}  // namespace

UINT AnsiCodePage() {
    // Asked for by every conversion: kept with the model generation, so this
    // process's own changes of the model (the test-control API, a new root) are
    // seen at once. Another process's change of the file is seen by the next
    // read of the model, and at the latest a second later, when the file is
    // looked at again (Windows itself changes the page only at a restart).
    const std::int64_t now = CoarseSeconds();
    std::int64_t looked = g_ansiCodePageLooked.load(std::memory_order_relaxed);
    if (now != looked && g_ansiCodePageLooked.compare_exchange_strong(looked, now, std::memory_order_relaxed))
        detail::MachineFile().View([](const json&) {});  // advances the generation if the file changed
    const std::uint64_t generation = detail::ModelGeneration() & 0xFFFFFFFFu;
    const std::uint64_t cached = g_ansiCodePage.load(std::memory_order_acquire);
    if ((cached >> 32) == generation) return static_cast<UINT>(cached & 0xFFFFFFFFu);
    const UINT page = ReadAnsiCodePage();
    g_ansiCodePage.store(generation << 32 | page, std::memory_order_release);
    return page;
}

void SetAnsiCodePage(UINT codePage) {
    ChangeModel([&](json& doc) { doc["ansiCodePage"] = codePage; });
}

OsVersion GetOsVersion() {
    OsVersion v;
    json doc = Model();
    auto it = doc.find("os");
    if (it == doc.end() || !it->is_object()) return v;
    const json& os = *it;
    v.major = os.value("major", v.major);
    v.minor = os.value("minor", v.minor);
    v.build = os.value("build", v.build);
    v.platformId = os.value("platformId", v.platformId);
    v.csdVersion = Utf8ToWide(os.value("csdVersion", std::string()));
    v.servicePackMajor = os.value("servicePackMajor", v.servicePackMajor);
    v.servicePackMinor = os.value("servicePackMinor", v.servicePackMinor);
    v.productType = os.value("productType", v.productType);
    v.is64Bit = os.value("is64Bit", v.is64Bit);
    return v;
}

void SetOsVersion(const OsVersion& v) {
    ChangeModel([&](json& doc) {
        doc["os"] = {{"major", v.major},
                     {"minor", v.minor},
                     {"build", v.build},
                     {"platformId", v.platformId},
                     {"csdVersion", WideToUtf8(v.csdVersion)},
                     {"servicePackMajor", v.servicePackMajor},
                     {"servicePackMinor", v.servicePackMinor},
                     {"productType", v.productType},
                     {"is64Bit", v.is64Bit}};
    });
}

std::wstring UserName() {
    // Asked for each process whose session is looked up: the model is not copied.
    std::string name = "user";
    detail::MachineFile().View([&](const json& doc) {
        auto it = doc.find("userName");
        if (it != doc.end() && it->is_string()) name = it->get<std::string>();
    });
    return Utf8ToWide(name);
}

void SetUserName(const std::wstring& name) {
    ChangeModel([&](json& doc) { doc["userName"] = WideToUtf8(name); });
    detail::CreateDefaultFolders();
}

void SetVersionBlock(const std::wstring& windowsPath, const VersionBlock& block) {
    json entry;
    entry["path"] = WideToUtf8(FullWindowsPath(windowsPath));
    entry["fileVersion"] = block.fileVersion;
    entry["productVersion"] = block.productVersion;
    entry["translations"] = json::array();
    for (const auto& [language, codePage] : block.translations)
        entry["translations"].push_back({language, codePage});
    entry["strings"] = json::array();
    for (const auto& [name, value] : block.strings)
        entry["strings"].push_back({WideToUtf8(name), WideToUtf8(value)});
    std::string key = VersionKey(windowsPath);
    ChangeModel([&](json& doc) { doc["versionBlocks"][key] = entry; });
}

void RemoveVersionBlock(const std::wstring& windowsPath) {
    std::string key = VersionKey(windowsPath);
    ChangeModel([&](json& doc) {
        if (doc.contains("versionBlocks")) doc["versionBlocks"].erase(key);
    });
}

std::optional<VersionBlock> GetVersionBlock(const std::wstring& windowsPath) {
    std::string key = VersionKey(windowsPath);
    std::optional<VersionBlock> result;
    detail::MachineFile().View([&](const json& doc) {
        auto blocks = doc.find("versionBlocks");
        if (blocks == doc.end() || !blocks->is_object()) return;
        auto it = blocks->find(key);
        if (it == blocks->end() || !it->is_object()) return;
        VersionBlock b;
        try {
            b.fileVersion = it->value("fileVersion", b.fileVersion);
            b.productVersion = it->value("productVersion", b.productVersion);
            b.translations.clear();
            for (const auto& t : it->value("translations", json::array()))
                b.translations.emplace_back(t.at(0).get<WORD>(), t.at(1).get<WORD>());
            for (const auto& s : it->value("strings", json::array()))
                b.strings.emplace_back(Utf8ToWide(s.at(0).get<std::string>()),
                                       Utf8ToWide(s.at(1).get<std::string>()));
        } catch (const json::exception&) {
            return;
        }
        result = std::move(b);
    });
    return result;
}

std::wstring SpecialFolder(int csidl) {
    csidl &= ~CSIDL_FLAG_CREATE;
    json doc = Model();
    auto folders = doc.find("folders");
    std::wstring impersonated;
    // The model's own folders belong to its user, not to an impersonated one.
    if (folders != doc.end() && folders->is_object() && !detail::ImpersonatedUser(impersonated)) {
        auto it = folders->find(std::to_string(csidl));
        if (it != folders->end() && it->is_string()) return Utf8ToWide(it->get<std::string>());
    }
    for (const auto& f : kFolderDefaults)
        if (f.csidl == csidl) return ExpandUser(f.path);
    return {};
}

void SetSpecialFolder(int csidl, const std::wstring& windowsPath) {
    ChangeModel([&](json& doc) { doc["folders"][std::to_string(csidl)] = WideToUtf8(windowsPath); });
    CreateFolder(windowsPath);
}

std::wstring DownloadsFolder() {
    json doc = Model();
    auto folders = doc.find("folders");
    std::wstring impersonated;
    if (folders != doc.end() && folders->is_object() && !detail::ImpersonatedUser(impersonated)) {
        auto it = folders->find("downloads");
        if (it != folders->end() && it->is_string()) return Utf8ToWide(it->get<std::string>());
    }
    return ExpandUser(L"%U\\Downloads");
}

void SetDownloadsFolder(const std::wstring& windowsPath) {
    ChangeModel([&](json& doc) { doc["folders"]["downloads"] = WideToUtf8(windowsPath); });
    CreateFolder(windowsPath);
}

}  // namespace machine
}  // namespace dwplatform

namespace dwplatform::detail {

bool FillVersionInfoW(LPOSVERSIONINFOW info) {
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)))
        return false;
    dwplatform::OsVersion v = dwplatform::machine::GetOsVersion();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platformId;
    size_t n = std::min<size_t>(v.csdVersion.size(), 127);
    std::wmemcpy(info->szCSDVersion, v.csdVersion.data(), n);
    info->szCSDVersion[n] = 0;
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
        ex->wServicePackMajor = v.servicePackMajor;
        ex->wServicePackMinor = v.servicePackMinor;
        ex->wSuiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS
        ex->wProductType = v.productType;
        ex->wReserved = 0;
    }
    return true;
}

}  // namespace dwplatform::detail

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    DW_FAULT_POINT("GetVersionExW", FALSE);
    if (!dwplatform::detail::FillVersionInfoW(lpVersionInformation)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    DW_FAULT_POINT("GetVersionExA", FALSE);
    if (!lpVersionInformation || (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                                  lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    dwplatform::OsVersion v = dwplatform::machine::GetOsVersion();
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = v.platformId;
    lpVersionInformation->szCSDVersion[0] = 0;
    if (!v.csdVersion.empty())
        WideCharToMultiByte(CP_ACP, 0, v.csdVersion.c_str(), -1, lpVersionInformation->szCSDVersion, 128,
                            nullptr, nullptr);
    lpVersionInformation->szCSDVersion[127] = 0;
    if (lpVersionInformation->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
        ex->wServicePackMajor = v.servicePackMajor;
        ex->wServicePackMinor = v.servicePackMinor;
        ex->wSuiteMask = 0x0100;
        ex->wProductType = v.productType;
        ex->wReserved = 0;
    }
    return TRUE;
}

BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    DW_FAULT_POINT("IsWow64Process", FALSE);
    if (!Wow64Process || (hProcess != GetCurrentProcess() && !dwplatform::detail::LookupHandle(hProcess))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Our programs are 32-bit programs: on a 64-bit machine they run under WOW64.
    *Wow64Process = dwplatform::detail::Is64BitMachine() ? TRUE : FALSE;
    return TRUE;
}
