// LoadLibrary / GetProcAddress over the known-module table. The table of the
// machine model says which modules and exports the simulated system has; the
// code behind an export comes from the layer itself or from a test.
#include "internal.h"

#include <objbase.h>
#include <shlobj.h>
#include <winsock2.h>
#include <winternl.h>

#include <algorithm>
#include <map>

namespace dwplatform::detail {
namespace {

// The secure attention sequence has nothing to press on Linux; the export
// exists so that callers find it where Windows has it.
void SendSASStandIn(BOOL) {}

template <class F>
FARPROC Code(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

using ExportMap = std::map<std::wstring, std::map<std::string, FARPROC>>;

const ExportMap& BuiltInExports() {
    static const ExportMap exports = {
        {L"kernel32.dll",
         {{"GetTickCount64", Code(&GetTickCount64)},
          {"IsWow64Process", Code(&IsWow64Process)},
          {"GetVersionExW", Code(&GetVersionExW)},
          {"GetVersionExA", Code(&GetVersionExA)},
          {"MultiByteToWideChar", Code(&MultiByteToWideChar)},
          {"WideCharToMultiByte", Code(&WideCharToMultiByte)},
          {"QueryFullProcessImageNameW", Code(&QueryFullProcessImageNameW)},
          {"GetSystemWow64DirectoryA", Code(&GetSystemWow64DirectoryA)},
          {"ProcessIdToSessionId", Code(&ProcessIdToSessionId)}}},
        {L"ntdll.dll", {{"RtlGetVersion", Code(&RtlGetVersion)}}},
        {L"shell32.dll",
         {{"SHGetKnownFolderPath", Code(&SHGetKnownFolderPath)},
          {"SHGetSpecialFolderLocation", Code(&SHGetSpecialFolderLocation)},
          {"SHGetPathFromIDListW", Code(&SHGetPathFromIDListW)},
          {"SHGetFolderPathW", Code(&SHGetFolderPathW)},
          {"SHGetMalloc", Code(&SHGetMalloc)}}},
        {L"ole32.dll", {{"CoTaskMemFree", Code(&CoTaskMemFree)}, {"CoTaskMemAlloc", Code(&CoTaskMemAlloc)}}},
        {L"version.dll",
         {{"GetFileVersionInfoSizeW", Code(&GetFileVersionInfoSizeW)},
          {"GetFileVersionInfoW", Code(&GetFileVersionInfoW)},
          {"VerQueryValueW", Code(&VerQueryValueW)}}},
        {L"advapi32.dll",
         {{"RegOpenKeyExW", Code(&RegOpenKeyExW)},
          {"RegQueryValueExW", Code(&RegQueryValueExW)},
          {"RegCloseKey", Code(&RegCloseKey)}}},
        {L"sas.dll", {{"SendSAS", Code(&SendSASStandIn)}}},
        {L"ws2_32.dll",
         {{"WSAStartup", Code(&WSAStartup)},
          {"WSACleanup", Code(&WSACleanup)},
          {"WSAAddressToStringA", Code(&WSAAddressToStringA)}}},
    };
    return exports;
}

struct ModuleState {
    std::mutex mutex;
    ExportMap registered;
    struct Loaded {
        HMODULE handle;
        int references;
    };
    std::map<std::wstring, Loaded> loaded;
    std::uintptr_t nextHandle = 0x10000000;
};

ModuleState& Modules() {
    static auto* state = new ModuleState;
    return *state;
}

// The running program's own module handle, as GetModuleHandleW(NULL) gives it.
HMODULE ProgramModule() {
    return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x00400000));
}

// Lower-case file name with ".dll" added when it has no extension.
std::wstring CanonicalName(const std::wstring& name) {
    std::wstring base = name;
    size_t cut = base.find_last_of(L"\\/");
    if (cut != std::wstring::npos) base = base.substr(cut + 1);
    base = FoldCase(base);
    if (!base.empty() && base.back() == L'.')
        base.pop_back();
    else if (base.find(L'.') == std::wstring::npos)
        base += L".dll";
    return base;
}

using nlohmann::json;

// The model's table: module -> export names.
std::map<std::wstring, std::vector<std::string>> ModelTable() {
    std::map<std::wstring, std::vector<std::string>> table;
    bool custom = false;
    MachineFile().View([&](const json& doc) {
        auto it = doc.find("modules");
        if (it == doc.end() || !it->is_object()) return;
        custom = true;
        for (const auto& [module, exports] : it->items()) {
            auto& list = table[Utf8ToWide(module)];
            if (exports.is_array())
                for (const auto& e : exports)
                    if (e.is_string()) list.push_back(e.get<std::string>());
        }
    });
    if (!custom)
        for (const auto& [module, exports] : BuiltInExports())
            for (const auto& [name, code] : exports) table[module].push_back(name);
    return table;
}

void StoreTable(const std::map<std::wstring, std::vector<std::string>>& table) {
    json modules = json::object();
    for (const auto& [module, exports] : table) modules[WideToUtf8(module)] = exports;
    MachineFile().Update([&](json& doc) { doc["modules"] = modules; });
}

// Modules that lie in the program's own folder take their name from it: a
// bare name finds them before the system's unless the search is limited to
// the system folder. Their code is not the system's, so they export nothing.
const std::wstring kProgramFolderPrefix = L"app:";

bool InProgramFolder(const std::wstring& canonicalName) {
    bool found = false;
    MachineFile().View([&](const json& doc) {
        auto it = doc.find("programFolderModules");
        if (it == doc.end() || !it->is_array()) return;
        for (const auto& module : *it)
            if (module.is_string() && CanonicalName(Utf8ToWide(module.get<std::string>())) == canonicalName)
                found = true;
    });
    return found;
}

std::wstring NameOf(HMODULE module) {
    auto& state = Modules();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& [name, entry] : state.loaded)
        if (entry.handle == module && entry.references > 0) return name;
    return {};
}

}  // namespace

bool ModuleFileName(HMODULE module, std::wstring& name) {
    if (module == ProgramModule()) {
        name = UnixPathToWindows(SelfExePath());
        return true;
    }
    std::wstring loaded = NameOf(module);
    if (loaded.empty()) return false;
    if (loaded.rfind(kProgramFolderPrefix, 0) == 0) {
        std::wstring program = UnixPathToWindows(SelfExePath());
        name = program.substr(0, program.find_last_of(L'\\') + 1) + loaded.substr(kProgramFolderPrefix.size());
        return true;
    }
    name = machine::SpecialFolder(CSIDL_SYSTEM) + L"\\" + loaded;
    return true;
}

}  // namespace dwplatform::detail

namespace dwplatform {

namespace machine {

std::map<std::wstring, std::vector<std::string>> Modules() {
    return detail::ModelTable();
}

void SetModuleExports(const std::wstring& module, const std::vector<std::string>& exports) {
    auto table = detail::ModelTable();
    table[detail::CanonicalName(module)] = exports;
    detail::StoreTable(table);
}

void RemoveModule(const std::wstring& module) {
    auto table = detail::ModelTable();
    table.erase(detail::CanonicalName(module));
    detail::StoreTable(table);
}

void RemoveModuleExport(const std::wstring& module, const std::string& exportName) {
    auto table = detail::ModelTable();
    auto it = table.find(detail::CanonicalName(module));
    if (it == table.end()) return;
    std::erase(it->second, exportName);
    detail::StoreTable(table);
}

void ResetModules() {
    detail::MachineFile().Update([](nlohmann::json& doc) { doc.erase("modules"); });
}

void SetProgramFolderModules(const std::vector<std::wstring>& modules) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& module : modules) list.push_back(WideToUtf8(module));
    detail::MachineFile().Update([&](nlohmann::json& doc) { doc["programFolderModules"] = list; });
}

}  // namespace machine

void RegisterExport(const std::wstring& module, const std::string& exportName, FARPROC code) {
    auto& state = detail::Modules();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered[detail::CanonicalName(module)][exportName] = code;
}

}  // namespace dwplatform

using namespace dwplatform::detail;

namespace {

HMODULE LoadModule(LPCWSTR lpLibFileName, bool systemFolderOnly) {
    DW_FAULT_POINT("LoadLibraryW", nullptr);
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring name = CanonicalName(lpLibFileName);
    const bool bare = std::wstring(lpLibFileName).find_first_of(L"\\/") == std::wstring::npos;
    auto table = ModelTable();
    if (bare && !systemFolderOnly && InProgramFolder(name)) {
        name = kProgramFolderPrefix + name;
    } else if (!table.count(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto& state = Modules();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& entry = state.loaded[name];
    if (entry.references == 0 && !entry.handle) {
        entry.handle = reinterpret_cast<HMODULE>(state.nextHandle);
        state.nextHandle += 0x10000;
    }
    ++entry.references;
    return entry.handle;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadModule(lpLibFileName, false);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring wide;
    int n = MultiByteToWideChar(CP_ACP, 0, lpLibFileName, -1, nullptr, 0);
    if (n > 0) {
        wide.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, lpLibFileName, -1, wide.data(), n);
        wide.resize(static_cast<size_t>(n - 1));
    }
    return LoadLibraryW(wide.c_str());
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags) {
    return LoadModule(lpLibFileName, (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return ProgramModule();
    std::wstring name = CanonicalName(lpModuleName);
    {
        auto& state = Modules();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.loaded.find(name);
        if (it != state.loaded.end() && it->second.references > 0) return it->second.handle;
    }
    // ntdll and kernel32 are mapped into every process from its start.
    if (name == L"ntdll.dll" || name == L"kernel32.dll") return LoadLibraryW(name.c_str());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    DW_FAULT_POINT("GetProcAddress", nullptr);
    std::wstring name = NameOf(hModule);
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Lookups by ordinal are not supported.
    if (!lpProcName || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::string exportName(lpProcName);
    auto table = ModelTable();
    auto module = table.find(name);
    if (module == table.end() ||
        std::find(module->second.begin(), module->second.end(), exportName) == module->second.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    {
        auto& state = Modules();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto reg = state.registered.find(name);
        if (reg != state.registered.end()) {
            auto code = reg->second.find(exportName);
            if (code != reg->second.end()) return code->second;
        }
    }
    auto builtIn = BuiltInExports().find(name);
    if (builtIn != BuiltInExports().end()) {
        auto code = builtIn->second.find(exportName);
        if (code != builtIn->second.end()) return code->second;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    auto& state = Modules();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (auto& [name, entry] : state.loaded) {
        if (entry.handle == hLibModule && entry.references > 0) {
            --entry.references;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
