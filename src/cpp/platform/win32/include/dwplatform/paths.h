// Windows path <-> Unix path conversion of the platform layer, for tools and
// tests. Drive C: is <root>/drive_c and drive Z: is the Unix root, so every
// Unix path has a Windows form (/opt/x is Z:\opt\x). Both separators are
// accepted; relative Windows paths are taken relative to the current
// directory. Unix paths are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace dwplatform {

// The Unix path for a Windows path, or an empty text when it has none (another
// drive, a network path). On C: an existing file or folder is found whatever
// the letter case of the path, as on Windows. *error, when given, receives the
// Windows error for a path without a Unix form (3; 53 for a network path).
std::string WindowsPathToUnix(const std::wstring& windowsPath, std::uint32_t* error = nullptr);

// The absolute Windows path for a Unix path: C:\... below <root>/drive_c,
// Z:\... elsewhere. A relative path is taken relative to the current directory.
std::wstring UnixPathToWindows(const std::string& unixPath);

// The absolute, normalised Windows form of a Windows path ("." and ".."
// resolved, separators turned into backslashes, drive letter upper-case).
// Empty when the path cannot be made absolute.
std::wstring FullWindowsPath(const std::wstring& windowsPath);

// Unix names are bytes, Windows names are wide text. Names map losslessly: valid
// UTF-8 becomes its characters, and each byte that is not part of valid UTF-8
// becomes U+DC00 + byte (a lone low surrogate, which valid UTF-8 never yields)
// and back, so every Unix name has a Windows form that opens the same file and
// a Windows name is never written under another name.
std::string WideToUnixName(const std::wstring& name);
std::wstring UnixNameToWide(const std::string& name);

// UTF-8 <-> wide text, independent of the ANSI code page. Invalid input
// becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

}  // namespace dwplatform
