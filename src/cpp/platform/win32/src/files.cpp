// Files and folders: attributes, find, delete, copy, move, folders and the
// program's own file name.
//
// READONLY of a file is the owner-write bit; HIDDEN, SYSTEM, a cleared
// ARCHIVE and READONLY of a folder are kept in the attribute record under the
// root, keyed by Unix path and inode. The layer checks READONLY itself, so a
// read-only file refuses deletion and writers even when the process is root.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwctype>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwplatform::detail {
namespace {

constexpr DWORD kRecordedBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

DWORD DefaultRecorded(bool directory) {
    return directory ? 0 : FILE_ATTRIBUTE_ARCHIVE;
}

// The recorded bits for the path, or the defaults.
DWORD RecordedBits(const std::string& unixPath, const struct stat& st, bool directory) {
    DWORD bits = DefaultRecorded(directory);
    AttributeFile().View([&](const nlohmann::json& doc) {
        auto it = doc.find(unixPath);
        if (it == doc.end() || !it->is_object()) return;
        if (it->value("ino", std::uint64_t{0}) != static_cast<std::uint64_t>(st.st_ino)) return;
        bits = it->value("attributes", bits);
    });
    return bits;
}

void Record(const std::string& unixPath, const struct stat& st, DWORD bits, bool directory) {
    AttributeFile().Update([&](nlohmann::json& doc) {
        if (bits == DefaultRecorded(directory))
            doc.erase(unixPath);
        else
            doc[unixPath] = {{"ino", static_cast<std::uint64_t>(st.st_ino)}, {"attributes", bits}};
    });
}

FILETIME ToFileTime(const struct timespec& ts) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                          static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

DWORD AttributesFromStat(const std::string& unixPath, const struct stat& st) {
    bool directory = S_ISDIR(st.st_mode);
    DWORD bits = RecordedBits(unixPath, st, directory);
    DWORD attrs = bits & (kRecordedBits | (directory ? FILE_ATTRIBUTE_READONLY : 0));
    if (directory) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    if (!directory && !(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

DWORD StatError(const std::string& unixPath, int err) {
    if (err == ENOENT) return NotFoundError(unixPath);
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return ErrnoToWin32(err);
}

// '*' matches any run, '?' any one character; letter case is ignored.
bool WildMatch(const std::wstring& pattern, const std::wstring& name) {
    size_t p = 0, n = 0, star = std::wstring::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            mark = n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

struct FindObject : KernelObject {
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
    std::mutex mutex;
};

void FillFindData(const std::string& unixPath, const std::wstring& name, const struct stat& st,
                  WIN32_FIND_DATAW& data) {
    data = WIN32_FIND_DATAW{};
    data.dwFileAttributes = AttributesFromStat(unixPath, st);
    data.ftCreationTime = ToFileTime(st.st_ctim);
    data.ftLastAccessTime = ToFileTime(st.st_atim);
    data.ftLastWriteTime = ToFileTime(st.st_mtim);
    std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    size_t count = std::min(name.size(), static_cast<size_t>(MAX_PATH - 1));
    std::wmemcpy(data.cFileName, name.data(), count);
    data.cFileName[count] = 0;
}

bool FindAll(LPCWSTR lpFileName, std::vector<WIN32_FIND_DATAW>& found) {
    if (!lpFileName || !*lpFileName) {
        SetLastError(!lpFileName ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::wstring path(lpFileName);
    size_t cut = path.find_last_of(L"\\/");
    std::wstring pattern = cut == std::wstring::npos ? path : path.substr(cut + 1);
    std::wstring folder = cut == std::wstring::npos ? L"." : path.substr(0, cut + 1);
    if (cut == std::wstring::npos && path.size() >= 2 && path[1] == L':') {
        folder = path.substr(0, 2);
        pattern = path.substr(2);
    }
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string unixFolder;
    if (!ToUnixOrFail(folder.c_str(), unixFolder)) return false;
    struct stat fst {};
    if (::stat(unixFolder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (pattern == L"*.*") pattern = L"*";
    bool wild = pattern.find_first_of(L"*?") != std::wstring::npos;
    std::wstring fullFolder = FullWindowsPath(folder);
    bool driveRoot = fullFolder.size() <= 3;
    std::vector<std::pair<std::wstring, std::string>> names;  // Windows name, Unix name
    if (wild && !driveRoot) {
        for (const wchar_t* dot : {L".", L".."})
            if (WildMatch(FoldCase(pattern), dot)) names.emplace_back(dot, WideToUtf8(dot));
    }
    std::vector<std::pair<std::wstring, std::string>> entries;
    if (DIR* dir = ::opendir(unixFolder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string unixName = e->d_name;
            if (unixName == "." || unixName == "..") continue;
            std::wstring name = UnixNameToWide(unixName);
            bool match = wild ? WildMatch(FoldCase(pattern), FoldCase(name)) : EqualsNoCase(pattern, name);
            if (match) entries.emplace_back(std::move(name), std::move(unixName));
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return FoldCase(a.first) < FoldCase(b.first); });
    // An exact name wins over other spellings of it.
    if (!wild && entries.size() > 1) {
        auto exact =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == pattern; });
        auto keep = exact != entries.end() ? *exact : entries.front();
        entries.assign(1, keep);
    }
    names.insert(names.end(), entries.begin(), entries.end());
    for (const auto& [name, unixName] : names) {
        std::string unixPath = unixFolder == "/" ? "/" + unixName : unixFolder + "/" + unixName;
        struct stat st {};
        if (::stat(unixPath.c_str(), &st) != 0 && ::lstat(unixPath.c_str(), &st) != 0) continue;
        WIN32_FIND_DATAW data;
        FillFindData(unixName == "." || unixName == ".." ? unixFolder : unixPath, name, st, data);
        found.push_back(data);
    }
    if (found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

std::wstring AnsiToWide(LPCSTR text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(std::wcslen(out.c_str()));
    return out;
}

void WideToAnsiBuffer(const wchar_t* text, char* out, size_t size) {
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr);
    if (n <= 0) out[size - 1] = 0;
}

WIN32_FIND_DATAA ToAnsi(const WIN32_FIND_DATAW& w) {
    WIN32_FIND_DATAA a{};
    a.dwFileAttributes = w.dwFileAttributes;
    a.ftCreationTime = w.ftCreationTime;
    a.ftLastAccessTime = w.ftLastAccessTime;
    a.ftLastWriteTime = w.ftLastWriteTime;
    a.nFileSizeHigh = w.nFileSizeHigh;
    a.nFileSizeLow = w.nFileSizeLow;
    WideToAnsiBuffer(w.cFileName, a.cFileName, sizeof a.cFileName);
    return a;
}

bool CopyContents(const std::string& from, const std::string& to, mode_t mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string tmp = to + ".dwcopy." + std::to_string(::getpid());
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
    }
    int err = errno;
    ::close(in);
    if (out >= 0) {
        ::fchmod(out, mode & 07777);
        ::close(out);
    }
    if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
    if (!ok) {
        err = errno;
        ::unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

}  // namespace

DWORD QueryAttributes(const std::string& unixPath, int* err) {
    struct stat st {};
    if (::stat(unixPath.c_str(), &st) != 0) {
        if (err) *err = errno;
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesFromStat(unixPath, st);
}

void ForgetAttributes(const std::string& unixPath) {
    bool present = false;
    AttributeFile().View([&](const nlohmann::json& doc) { present = doc.contains(unixPath); });
    if (present) AttributeFile().Update([&](nlohmann::json& doc) { doc.erase(unixPath); });
}

std::string SelfExePath() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace dwplatform::detail

using namespace dwplatform::detail;

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    DW_FAULT_POINT("GetFileAttributesW", INVALID_FILE_ATTRIBUTES);
    std::string unixPath;
    if (!ToUnixOrFail(lpFileName, unixPath)) return INVALID_FILE_ATTRIBUTES;
    int err = 0;
    DWORD attrs = QueryAttributes(unixPath, &err);
    if (attrs == INVALID_FILE_ATTRIBUTES) SetLastError(StatError(unixPath, err));
    return attrs;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(AnsiToWide(lpFileName).c_str());
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    DW_FAULT_POINT("SetFileAttributesW", FALSE);
    std::string unixPath;
    if (!ToUnixOrFail(lpFileName, unixPath)) return FALSE;
    struct stat st {};
    if (::stat(unixPath.c_str(), &st) != 0) {
        SetLastError(StatError(unixPath, errno));
        return FALSE;
    }
    bool directory = S_ISDIR(st.st_mode);
    DWORD wanted = dwFileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : dwFileAttributes;
    if (!directory) {
        mode_t mode = st.st_mode & 07777;
        mode_t newMode =
            (wanted & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
        if (newMode != mode && ::chmod(unixPath.c_str(), newMode) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
    }
    DWORD recorded = wanted & (kRecordedBits | (directory ? FILE_ATTRIBUTE_READONLY : 0));
    Record(unixPath, st, recorded, directory);
    return TRUE;
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetFileAttributesW(AnsiToWide(lpFileName).c_str(), dwFileAttributes);
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    DW_FAULT_POINT("DeleteFileW", FALSE);
    std::string unixPath;
    if (!ToUnixOrFail(lpFileName, unixPath)) return FALSE;
    struct stat st {};
    if (::lstat(unixPath.c_str(), &st) != 0) {
        SetLastError(StatError(unixPath, errno));
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (S_ISREG(st.st_mode) && FileIsOpen(unixPath)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (::unlink(unixPath.c_str()) != 0) {
        SetLastError(StatError(unixPath, errno));
        return FALSE;
    }
    ForgetAttributes(unixPath);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return DeleteFileW(AnsiToWide(lpFileName).c_str());
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    DW_FAULT_POINT("CreateDirectoryW", FALSE);
    std::string unixPath;
    if (!ToUnixOrFail(lpPathName, unixPath)) return FALSE;
    if (::mkdir(unixPath.c_str(), 0777) != 0) {
        int err = errno;
        SetLastError(err == EEXIST                       ? ERROR_ALREADY_EXISTS
                     : (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                         : ErrnoToWin32(err));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CreateDirectoryW(AnsiToWide(lpPathName).c_str(), lpSecurityAttributes);
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    DW_FAULT_POINT("RemoveDirectoryW", FALSE);
    std::string unixPath;
    if (!ToUnixOrFail(lpPathName, unixPath)) return FALSE;
    struct stat st {};
    if (::lstat(unixPath.c_str(), &st) != 0) {
        SetLastError(StatError(unixPath, errno));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (RecordedBits(unixPath, st, true) & FILE_ATTRIBUTE_READONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::rmdir(unixPath.c_str()) != 0) {
        int err = errno;
        SetLastError(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : StatError(unixPath, err));
        return FALSE;
    }
    ForgetAttributes(unixPath);
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return RemoveDirectoryW(AnsiToWide(lpPathName).c_str());
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    DW_FAULT_POINT("CopyFileW", FALSE);
    std::string from, to;
    if (!ToUnixOrFail(lpExistingFileName, from) || !ToUnixOrFail(lpNewFileName, to)) return FALSE;
    struct stat src {};
    if (::stat(from.c_str(), &src) != 0) {
        SetLastError(StatError(from, errno));
        return FALSE;
    }
    if (S_ISDIR(src.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat dst {};
    if (::stat(to.c_str(), &dst) == 0) {
        if (bFailIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(dst.st_mode) || !(dst.st_mode & S_IWUSR)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (ShareConflict(to, false, true, true)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (ShareConflict(from, true, false, false)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (!CopyContents(from, to, src.st_mode)) {
        int err = errno;
        SetLastError(err == ENOENT ? NotFoundError(to) : ErrnoToWin32(err));
        return FALSE;
    }
    struct stat copied {};
    if (::stat(to.c_str(), &copied) == 0) {
        // The copy is a newly written file: it carries the source's bits and ARCHIVE.
        DWORD bits = RecordedBits(from, src, false) | FILE_ATTRIBUTE_ARCHIVE;
        Record(to, copied, bits, false);
    }
    return TRUE;
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    if (!lpExistingFileName || !lpNewFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CopyFileW(AnsiToWide(lpExistingFileName).c_str(), AnsiToWide(lpNewFileName).c_str(),
                     bFailIfExists);
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    DW_FAULT_POINT("MoveFileExW", FALSE);
    std::string from, to;
    if (!ToUnixOrFail(lpExistingFileName, from) || !ToUnixOrFail(lpNewFileName, to)) return FALSE;
    struct stat src {};
    if (::lstat(from.c_str(), &src) != 0) {
        SetLastError(StatError(from, errno));
        return FALSE;
    }
    if (!S_ISDIR(src.st_mode) && FileIsOpen(from)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    struct stat dst {};
    if (::lstat(to.c_str(), &dst) == 0) {
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(dst.st_mode)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (!(dst.st_mode & S_IWUSR)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (FileIsOpen(to)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        if (err == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(src.st_mode)) {
            if (CopyContents(from, to, src.st_mode) && ::unlink(from.c_str()) == 0) {
                ForgetAttributes(from);
                return TRUE;
            }
            err = errno;
        }
        SetLastError(err == ENOENT ? NotFoundError(to) : ErrnoToWin32(err));
        return FALSE;
    }
    DWORD bits = RecordedBits(from, src, S_ISDIR(src.st_mode));
    ForgetAttributes(from);
    struct stat moved {};
    if (::lstat(to.c_str(), &moved) == 0) Record(to, moved, bits, S_ISDIR(moved.st_mode));
    return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    DW_FAULT_POINT("FindFirstFileW", INVALID_HANDLE_VALUE);
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<WIN32_FIND_DATAW> found;
    if (!FindAll(lpFileName, found)) return INVALID_HANDLE_VALUE;
    auto object = std::make_shared<FindObject>();
    *lpFindFileData = found.front();
    object->entries = std::move(found);
    object->next = 1;
    return InsertHandle(object);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    DW_FAULT_POINT("FindNextFileW", FALSE);
    auto object = LookupHandleAs<FindObject>(hFindFile);
    if (!object || !lpFindFileData) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->next >= object->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = object->entries[object->next++];
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW w;
    HANDLE h = FindFirstFileW(AnsiToWide(lpFileName).c_str(), &w);
    if (h != INVALID_HANDLE_VALUE) *lpFindFileData = ToAnsi(w);
    return h;
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    WIN32_FIND_DATAW w;
    if (!lpFindFileData || !FindNextFileW(hFindFile, &w)) return FALSE;
    *lpFindFileData = ToAnsi(w);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    if (!LookupHandleAs<FindObject>(hFindFile) || !RemoveHandle(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    DW_FAULT_POINT("GetModuleFileNameW", 0);
    std::wstring name;
    if (!hModule) {
        name = dwplatform::UnixPathToWindows(SelfExePath());
    } else {
        if (!ModuleFileName(hModule, name)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() >= nSize) {
        std::wmemcpy(lpFilename, name.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::wmemcpy(lpFilename, name.c_str(), name.size() + 1);
    return static_cast<DWORD>(name.size());
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::vector<wchar_t> wide(32768);
    DWORD n = GetModuleFileNameW(hModule, wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0) return 0;
    std::string ansi;
    int len = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    ansi.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(n), ansi.data(), len, nullptr, nullptr);
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (ansi.size() >= nSize) {
        std::memcpy(lpFilename, ansi.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, ansi.c_str(), ansi.size() + 1);
    return static_cast<DWORD>(ansi.size());
}
