// Windows <-> Unix path conversion and the current directory.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cwctype>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwplatform::detail {

std::wstring FoldCase(const std::wstring& text) {
    std::wstring out(text);
    for (auto& c : out) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        else if (c >= 0x80)
            c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return out;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && FoldCase(a) == FoldCase(b);
}

DWORD NotFoundError(const std::string& unixPath) {
    std::string parent = std::filesystem::path(unixPath).parent_path().string();
    struct stat st {};
    if (parent.empty() || (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

bool ToUnixOrFail(LPCWSTR path, std::string& unixPath) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return false;
    }
    std::uint32_t error = 0;
    unixPath = WindowsPathToUnix(path, &error);
    if (unixPath.empty()) {
        SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
        errno = ENOENT;
        return false;
    }
    return true;
}

namespace {

std::string CurrentUnixDir() {
    std::vector<char> buf(PATH_MAX + 1);
    if (!::getcwd(buf.data(), buf.size())) return "/";
    return buf.data();
}

// Splits at backslashes and resolves "." and ".." (never above the root).
std::vector<std::wstring> SplitComponents(const std::wstring& rest) {
    std::vector<std::wstring> parts;
    std::wstring cur;
    auto flush = [&] {
        if (cur.empty() || cur == L".") {
        } else if (cur == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (wchar_t c : rest) {
        if (c == L'\\')
            flush();
        else
            cur.push_back(c);
    }
    flush();
    return parts;
}

std::string DriveCUnix() {
    return (PlatformRoot() / "drive_c").string();
}

// Finds each component below `base` whatever its letter case.
std::string ResolveCase(const std::string& base, const std::vector<std::wstring>& parts) {
    std::string cur = base;
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        std::string exact = cur + "/" + WideToUnixName(parts[i]);
        struct stat st {};
        if (::lstat(exact.c_str(), &st) == 0) {
            cur = exact;
            continue;
        }
        DIR* dir = ::opendir(cur.c_str());
        if (!dir) break;
        std::string found;
        std::wstring want = FoldCase(parts[i]);
        while (dirent* e = ::readdir(dir)) {
            if (FoldCase(UnixNameToWide(e->d_name)) == want) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(dir);
        if (found.empty()) break;
        cur += "/" + found;
    }
    for (; i < parts.size(); ++i) cur += "/" + WideToUnixName(parts[i]);
    return cur;
}

// The drive letter (upper case) and components of an absolute Windows path;
// drive 0 for a network path.
bool Absolutize(const std::wstring& input, wchar_t& drive, std::vector<std::wstring>& parts) {
    std::wstring p(input);
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) p.erase(0, 4);
    if (p.empty()) return false;
    if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        drive = 0;
        parts = SplitComponents(p.substr(2));
        return true;
    }
    std::wstring cwd = UnixPathToWindows(CurrentUnixDir());
    wchar_t cwdDrive = cwd[0];
    std::wstring rest;
    if (p.size() >= 2 && p[1] == L':' && std::iswalpha(static_cast<wint_t>(p[0]))) {
        drive = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(p[0])));
        rest = p.substr(2);
        if (rest.empty() || rest[0] != L'\\')
            rest = (drive == cwdDrive ? cwd.substr(2) + L"\\" : L"\\") + rest;
    } else if (p[0] == L'\\') {
        drive = cwdDrive;
        rest = p;
    } else {
        drive = cwdDrive;
        rest = cwd.substr(2) + L"\\" + p;
    }
    parts = SplitComponents(rest);
    return true;
}

}  // namespace

}  // namespace dwplatform::detail

namespace dwplatform {

namespace {

constexpr wchar_t kEscapeFirst = 0xDC80;  // U+DC00 + 0x80: bytes below 0x80 are always valid
constexpr wchar_t kEscapeLast = 0xDCFF;

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t ValidSequence(const unsigned char* s, size_t length, size_t i) {
    const unsigned b = s[i];
    if (b < 0x80) return 1;
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= length) return 0;
        const unsigned c = s[i + k];
        if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xBFu)) return 0;
    }
    return need + 1;
}

}  // namespace

std::string WideToUnixName(const std::wstring& name) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && (name[i] < kEscapeFirst || name[i] > kEscapeLast)) continue;
        detail::EncodeUtf8(name.data() + start, i - start, out);
        if (i < name.size()) out.push_back(static_cast<char>(name[i] - 0xDC00));
        start = i + 1;
    }
    return out;
}

std::wstring UnixNameToWide(const std::string& name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    std::wstring out;
    size_t i = 0;
    while (i < name.size()) {
        size_t run = i;
        size_t n;
        while (run < name.size() && (n = ValidSequence(s, name.size(), run)) != 0) run += n;
        detail::DecodeUtf8(name.data() + i, run - i, out);
        if (run < name.size()) out.push_back(static_cast<wchar_t>(0xDC00 + s[run++]));
        i = run;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    detail::EncodeUtf8(text.data(), text.size(), out);
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    detail::DecodeUtf8(text.data(), text.size(), out);
    return out;
}

std::string WindowsPathToUnix(const std::wstring& windowsPath, std::uint32_t* error) {
    wchar_t drive = 0;
    std::vector<std::wstring> parts;
    auto fail = [&](std::uint32_t code) {
        if (error) *error = code;
        return std::string();
    };
    if (!detail::Absolutize(windowsPath, drive, parts)) return fail(ERROR_PATH_NOT_FOUND);
    if (drive == 0) return fail(ERROR_BAD_NETPATH);
    if (drive == L'C') return detail::ResolveCase(detail::DriveCUnix(), parts);
    if (drive == L'Z') {
        std::string out;
        for (const auto& part : parts) out += "/" + WideToUnixName(part);
        return out.empty() ? "/" : out;
    }
    return fail(ERROR_PATH_NOT_FOUND);
}

std::wstring UnixPathToWindows(const std::string& unixPath) {
    std::filesystem::path p(unixPath);
    if (p.is_relative()) p = std::filesystem::path(detail::CurrentUnixDir()) / p;
    p = p.lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string driveC = detail::DriveCUnix();
    std::wstring out;
    std::string rest;
    if (s == driveC || s.rfind(driveC + "/", 0) == 0) {
        out = L"C:";
        rest = s.substr(driveC.size());
    } else {
        out = L"Z:";
        rest = s == "/" ? "" : s;
    }
    std::wstring wrest = UnixNameToWide(rest);
    for (auto& c : wrest)
        if (c == L'/') c = L'\\';
    out += wrest.empty() ? L"\\" : wrest;
    return out;
}

std::wstring FullWindowsPath(const std::wstring& windowsPath) {
    wchar_t drive = 0;
    std::vector<std::wstring> parts;
    if (!detail::Absolutize(windowsPath, drive, parts)) return {};
    std::wstring out = drive ? std::wstring{drive, L':'} : std::wstring(L"\\");
    for (const auto& part : parts) out += L"\\" + part;
    if (parts.empty()) out += L"\\";
    return out;
}

}  // namespace dwplatform

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    DW_FAULT_POINT("GetCurrentDirectoryW", 0);
    std::wstring cwd = dwplatform::UnixPathToWindows(dwplatform::detail::CurrentUnixDir());
    if (!lpBuffer || nBufferLength <= cwd.size()) return static_cast<DWORD>(cwd.size() + 1);
    std::wmemcpy(lpBuffer, cwd.c_str(), cwd.size() + 1);
    return static_cast<DWORD>(cwd.size());
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    DW_FAULT_POINT("SetCurrentDirectoryW", FALSE);
    std::string unixPath;
    if (!dwplatform::detail::ToUnixOrFail(lpPathName, unixPath)) return FALSE;
    if (::chdir(unixPath.c_str()) != 0) {
        int err = errno;
        SetLastError(err == ENOENT
                         ? dwplatform::detail::NotFoundError(unixPath)
                         : (err == ENOTDIR ? ERROR_DIRECTORY : dwplatform::detail::ErrnoToWin32(err)));
        return FALSE;
    }
    return TRUE;
}
