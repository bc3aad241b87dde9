// Test-control API of the platform layer: a fresh simulated machine per test,
// setters for its model, fault injection and the virtual clock.
//
//   dwplatform::testing::ScopedPlatformRoot root;   // fresh root for this test
//   dwplatform::testing::SetAnsiCodePage(1252);
//   dwplatform::testing::InjectFailure("DeleteFileW", ERROR_ACCESS_DENIED, 1);
#pragma once

#include <dwplatform/platform.h>
#include <dwplatform/paths.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dwplatform::testing {

// Makes a new temporary root, points DW_PLATFORM_ROOT at it and drops the
// layer's caches; clears injected failures and returns to the real clock.
// The destructor undoes all of it and removes the folder. One at a time.
class ScopedPlatformRoot {
public:
    ScopedPlatformRoot();
    ~ScopedPlatformRoot();
    ScopedPlatformRoot(const ScopedPlatformRoot&) = delete;
    ScopedPlatformRoot& operator=(const ScopedPlatformRoot&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path DriveC() const { return root_ / "drive_c"; }
    // The Unix path of a Windows path (C:\x -> <root>/drive_c/x).
    std::string UnixPath(const std::wstring& windowsPath) const;
    // Creates a file (and its folders) with the given bytes; returns its Unix path.
    std::string WriteFile(const std::wstring& windowsPath, const std::string& bytes) const;
    // The file's bytes; nullopt when it cannot be read.
    std::optional<std::string> ReadFile(const std::wstring& windowsPath) const;

private:
    std::filesystem::path root_;
    std::optional<std::string> previousRoot_;
};

// Machine model.
void SetAnsiCodePage(UINT codePage);
void SetOsVersion(const OsVersion& version);
void SetOsVersion(DWORD major, DWORD minor, DWORD build, bool is64Bit);
void SetUserName(const std::wstring& name);
void SetVersionBlock(const std::wstring& windowsPath, const VersionBlock& block);
// A block with one translation (0409, 04B0), the ProductName and
// ProductVersion strings and the given "a.b.c.d" as file and product version.
void SetVersionBlock(const std::wstring& windowsPath, const std::wstring& productName,
                     const std::string& version);
void RemoveVersionBlock(const std::wstring& windowsPath);
void SetSpecialFolder(int csidl, const std::wstring& windowsPath);
void SetDownloadsFolder(const std::wstring& windowsPath);

// Known-module table.
void SetModuleExports(const std::wstring& module, const std::vector<std::string>& exports);
void RemoveModule(const std::wstring& module);
void RemoveModuleExport(const std::wstring& module, const std::string& exportName);
void ResetModules();
// A module of that name lies in the program's own folder (see machine::SetProgramFolderModules).
void SetProgramFolderModules(const std::vector<std::wstring>& modules);
void RegisterExport(const std::wstring& module, const std::string& exportName, FARPROC code);

// Fault injection: the next `times` calls of `call` fail with `error`
// (times < 0: until cleared).
void InjectFailure(const std::string& call, DWORD error, int times = 1);
void ClearFailures();

// Virtual clock for GetTickCount/GetTickCount64/Sleep.
void UseVirtualClock(std::uint64_t startMilliseconds = 0);
void UseRealClock();
void AdvanceClock(std::uint64_t milliseconds);

// Kernel objects whose recorded security tests can inspect.
HANDLE CreateTestKernelObject();
std::optional<objects::SecurityRecord> GetObjectSecurity(HANDLE handle);

}  // namespace dwplatform::testing
