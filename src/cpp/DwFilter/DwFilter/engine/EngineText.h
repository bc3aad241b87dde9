// Text forms the engine's rooms share: the ANSI code page's bytes of wide text for
// log lines, ASCII-only lower case for comparing image names, and the first bytes of
// an address for a log line.
#pragma once

#include <brenhall/Text.h>

#include <windows.h>

#include <cstddef>
#include <string>

namespace enginetext {

inline std::string Ansi(const std::wstring& text) {
    return brenhall::WStringToString(text, CP_ACP);
}

inline std::wstring AsciiLower(std::wstring text) {
    for (wchar_t& ch : text)
        if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
    return text;
}

inline std::string Cut(const std::string& text, std::size_t n) {
    return text.size() > n ? text.substr(0, n) : text;
}

}  // namespace enginetext
