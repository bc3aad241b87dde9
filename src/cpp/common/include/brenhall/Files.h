// Files, paths and folders. Paths are wide strings handed to the wide Win32 calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace brenhall {

// A path and the runtime descriptor opened on it; closes the descriptor when destroyed.
class File {
public:
    explicit File(const std::wstring& path);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    virtual ~File();

    const std::wstring& GetPath() const { return path_; }
    int GetDescriptor() const { return descriptor_; }
    void SetDescriptor(int descriptor) { descriptor_ = descriptor; }

private:
    std::wstring path_;
    int descriptor_ = -1;
    std::string lineSeparator_ = "\r\n";
};

// A library loaded with LoadLibraryW and freed on destruction; the handle is
// null when loading failed.
class WindowsDll {
public:
    explicit WindowsDll(const std::wstring& name);
    WindowsDll(const WindowsDll&) = delete;
    WindowsDll& operator=(const WindowsDll&) = delete;
    virtual ~WindowsDll();

    HMODULE GetHandle() const { return module_; }

private:
    HMODULE module_;
};

// True for an existing entry that is not a directory (wildcards make the path a pattern).
bool FileExists(const std::wstring& path);
// -1 when nothing is found; a directory gives 0.
std::int64_t FileSize(const std::wstring& path);
// The whole file without a leading UTF-8 byte-order mark; empty when missing or unreadable.
std::string ReadWholeFile(const std::wstring& path);
// The whole file exactly as stored (a byte-order mark included).
std::string ReadWholeFileBytes(const std::wstring& path);
// Clears read-only, hidden and system first; a folder must be empty.
bool DeleteFileOrDirectory(const std::wstring& path);
bool SetPathAttributes(const std::wstring& path, DWORD attributes);

// Backslashes only, no doubled separators, no "." segments, no trailing separator
// except for a root. Parent steps inside the path are left alone.
std::wstring NormalizePath(const std::wstring& path);
std::wstring ExtractFileDir(const std::wstring& path);
std::wstring ExtractFileName(const std::wstring& path);
std::wstring ExtractFileDrive(const std::wstring& path);
std::wstring AddTrailingBackslash(const std::wstring& path);

// Folders end with a backslash.
std::wstring GetModuleDirectory();
std::wstring GetCommonAppDataDir();

}  // namespace brenhall
