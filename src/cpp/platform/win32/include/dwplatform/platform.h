// The simulated machine behind the platform layer: its root folder, the
// machine model, the module table, fault injection and the clock. Tools and
// tests use this; code above the layer uses the Win32 calls only.
//
// Root folder: $DW_PLATFORM_ROOT, or else $XDG_DATA_HOME/dwplatform, or else
// $HOME/.local/share/dwplatform; the default must be the account's own folder
// (a program that finds one another account may have made ends with a message).
// The layer never creates the root folder itself: only the commands that make a
// machine do. On a root that does not exist the machine reads as empty and
// nothing can be stored. Below it:
//   drive_c/          drive C:
//   machine.json      the machine model (missing entries take their defaults)
//   registry/         the registry store
//   state/            recorded file attributes and other layer state
//   pipes/<uid>/      the named pipes' socket files, a folder per serving account
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dwplatform {

// The current root; its layout is created on first use when the folder exists.
std::filesystem::path PlatformRoot();
// Why the root cannot be used (it does not exist, is no folder, or is a default
// root another account may have made), naming it; empty when it can. Programs
// that read a machine refuse to run when this is not empty.
std::string PlatformRootProblem();
// Creates `folder` and the folders between it and the root, when the folder lies
// below an existing root; false otherwise.
bool CreateMachineFolders(const std::filesystem::path& folder);
// Forgets every cached piece of state (root, machine model, registry), so the
// next call starts from $DW_PLATFORM_ROOT again.
void ResetCaches();

struct OsVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    std::wstring csdVersion;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    BYTE productType = VER_NT_WORKSTATION;
    bool is64Bit = true;
};

// A file's version resource.
struct VersionBlock {
    std::array<WORD, 4> fileVersion{};
    std::array<WORD, 4> productVersion{};
    // Language and code page pairs of "\VarFileInfo\Translation"; the strings
    // are stored under each pair.
    std::vector<std::pair<WORD, WORD>> translations =
        std::vector<std::pair<WORD, WORD>>(1, std::pair<WORD, WORD>(0x0409, 0x04B0));
    // Entries of the string table in their order, e.g. {"ProductName", "X"}.
    std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// The binary resource block (the Windows VS_VERSIONINFO layout, text in
// UTF-16) and back. Parse returns false for a malformed block.
std::vector<std::uint8_t> BuildVersionResource(const VersionBlock& block);
bool ParseVersionResource(const std::vector<std::uint8_t>& data, VersionBlock& block);

namespace machine {

UINT AnsiCodePage();
void SetAnsiCodePage(UINT codePage);

OsVersion GetOsVersion();
void SetOsVersion(const OsVersion& version);

std::wstring UserName();
void SetUserName(const std::wstring& name);

// Version blocks by Windows path (compared without regard to case).
void SetVersionBlock(const std::wstring& windowsPath, const VersionBlock& block);
void RemoveVersionBlock(const std::wstring& windowsPath);
std::optional<VersionBlock> GetVersionBlock(const std::wstring& windowsPath);

// Special folders by CSIDL number; the Downloads known folder has its own.
// Setting a folder creates it below drive_c when it is on C:.
std::wstring SpecialFolder(int csidl);
void SetSpecialFolder(int csidl, const std::wstring& windowsPath);
std::wstring DownloadsFolder();
void SetDownloadsFolder(const std::wstring& windowsPath);

// The known-module table: module name (any case) -> exported names.
// GetProcAddress finds an export when the table lists it and the layer or a
// test supplies its code.
std::map<std::wstring, std::vector<std::string>> Modules();
void SetModuleExports(const std::wstring& module, const std::vector<std::string>& exports);
void RemoveModule(const std::wstring& module);
void RemoveModuleExport(const std::wstring& module, const std::string& exportName);
// Restores the built-in table.
void ResetModules();
// Modules that lie in the running program's own folder (code that is not the
// system's): a bare name loads them unless the search is limited to the
// system folder, and they export nothing.
void SetProgramFolderModules(const std::vector<std::wstring>& modules);

}  // namespace machine

// Code for an export; kept for the life of the process.
void RegisterExport(const std::wstring& module, const std::string& exportName, FARPROC code);

namespace faults {

// The next `times` calls of the named Win32 call (e.g. "DeleteFileW") fail
// with `error`; times < 0 means every call until cleared.
void InjectFailure(const std::string& call, DWORD error, int times = 1);
void ClearFailures();
// Used by the layer's calls: true when the call must fail; sets the last error.
bool ShouldFail(const char* call);

}  // namespace faults

namespace clock {

// Real time by default. In virtual mode GetTickCount follows the virtual
// clock, and Sleep advances it instead of waiting.
void UseVirtualClock(std::uint64_t startMilliseconds);
void UseRealClock();
bool IsVirtual();
void Advance(std::uint64_t milliseconds);
std::uint64_t NowMilliseconds();

}  // namespace clock

}  // namespace dwplatform

namespace dwplatform::objects {

// Security recorded on a kernel object by SetSecurityInfo.
struct SecurityRecord {
    bool hasDacl = false;
    std::vector<std::uint8_t> dacl;  // the ACL bytes as given
    bool hasLabel = false;
    std::vector<std::uint8_t> sacl;  // the label ACL bytes as given
};

// A plain kernel object for tests of object security; closed with CloseHandle.
HANDLE CreateTestObject();
// The record of a kernel object handle; nullopt for anything else.
std::optional<SecurityRecord> GetSecurity(HANDLE handle);

}  // namespace dwplatform::objects
