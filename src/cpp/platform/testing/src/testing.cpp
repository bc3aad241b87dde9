#include <dwplatform/testing.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace dwplatform::testing {

ScopedPlatformRoot::ScopedPlatformRoot() {
    if (const char* old = std::getenv("DW_PLATFORM_ROOT")) previousRoot_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "dwplatform-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary platform root");
    root_ = pattern;
    ::setenv("DW_PLATFORM_ROOT", root_.c_str(), 1);
    faults::ClearFailures();
    clock::UseRealClock();
    ResetCaches();
    PlatformRoot();
}

ScopedPlatformRoot::~ScopedPlatformRoot() {
    faults::ClearFailures();
    clock::UseRealClock();
    if (previousRoot_)
        ::setenv("DW_PLATFORM_ROOT", previousRoot_->c_str(), 1);
    else
        ::unsetenv("DW_PLATFORM_ROOT");
    ResetCaches();
    std::error_code ec;
    // Read-only files and folders do not stop removal: the owner may always
    // change the mode first.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
}

std::string ScopedPlatformRoot::UnixPath(const std::wstring& windowsPath) const {
    return WindowsPathToUnix(windowsPath);
}

std::string ScopedPlatformRoot::WriteFile(const std::wstring& windowsPath, const std::string& bytes) const {
    std::string path = UnixPath(windowsPath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::optional<std::string> ScopedPlatformRoot::ReadFile(const std::wstring& windowsPath) const {
    std::ifstream in(UnixPath(windowsPath), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetAnsiCodePage(UINT codePage) {
    machine::SetAnsiCodePage(codePage);
}

void SetOsVersion(const OsVersion& version) {
    machine::SetOsVersion(version);
}

void SetOsVersion(DWORD major, DWORD minor, DWORD build, bool is64Bit) {
    OsVersion v = machine::GetOsVersion();
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.is64Bit = is64Bit;
    machine::SetOsVersion(v);
}

void SetUserName(const std::wstring& name) {
    machine::SetUserName(name);
}

void SetVersionBlock(const std::wstring& windowsPath, const VersionBlock& block) {
    machine::SetVersionBlock(windowsPath, block);
}

void SetVersionBlock(const std::wstring& windowsPath, const std::wstring& productName,
                     const std::string& version) {
    VersionBlock block;
    std::array<WORD, 4> parts{};
    std::istringstream in(version);
    std::string part;
    for (size_t i = 0; i < parts.size() && std::getline(in, part, '.'); ++i)
        parts[i] = static_cast<WORD>(std::strtoul(part.c_str(), nullptr, 10));
    block.fileVersion = parts;
    block.productVersion = parts;
    block.strings = {{L"ProductName", productName}, {L"ProductVersion", Utf8ToWide(version)}};
    machine::SetVersionBlock(windowsPath, block);
}

void RemoveVersionBlock(const std::wstring& windowsPath) {
    machine::RemoveVersionBlock(windowsPath);
}

void SetSpecialFolder(int csidl, const std::wstring& windowsPath) {
    machine::SetSpecialFolder(csidl, windowsPath);
}

void SetDownloadsFolder(const std::wstring& windowsPath) {
    machine::SetDownloadsFolder(windowsPath);
}

void SetModuleExports(const std::wstring& module, const std::vector<std::string>& exports) {
    machine::SetModuleExports(module, exports);
}

void RemoveModule(const std::wstring& module) {
    machine::RemoveModule(module);
}

void SetProgramFolderModules(const std::vector<std::wstring>& modules) {
    machine::SetProgramFolderModules(modules);
}

void RemoveModuleExport(const std::wstring& module, const std::string& exportName) {
    machine::RemoveModuleExport(module, exportName);
}

void ResetModules() {
    machine::ResetModules();
}

void RegisterExport(const std::wstring& module, const std::string& exportName, FARPROC code) {
    dwplatform::RegisterExport(module, exportName, code);
}

void InjectFailure(const std::string& call, DWORD error, int times) {
    faults::InjectFailure(call, error, times);
}

void ClearFailures() {
    faults::ClearFailures();
}

void UseVirtualClock(std::uint64_t startMilliseconds) {
    clock::UseVirtualClock(startMilliseconds);
}

void UseRealClock() {
    clock::UseRealClock();
}

void AdvanceClock(std::uint64_t milliseconds) {
    clock::Advance(milliseconds);
}

HANDLE CreateTestKernelObject() {
    return objects::CreateTestObject();
}

std::optional<objects::SecurityRecord> GetObjectSecurity(HANDLE handle) {
    return objects::GetSecurity(handle);
}

}  // namespace dwplatform::testing
