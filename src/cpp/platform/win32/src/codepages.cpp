// Code-page conversions: the ANSI page of the machine model (Windows-1250 by
// default, 1252 also supported), ISO-8859-1 and UTF-8. Every byte of a
// single-byte page round-trips: bytes the page leaves undefined map to the
// same-valued code point U+0080..U+009F and back, as on Windows.
#include "internal.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Upper halves (0x80..0xFF) of the single-byte pages, from the public
// mapping tables.
constexpr std::array<std::uint16_t, 128> kCp1250 = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

constexpr std::array<std::uint16_t, 128> kCp1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

struct SingleBytePage {
    std::array<wchar_t, 256> toWide{};
    std::unique_ptr<std::array<std::uint8_t, 0x10000>> fromWide;  // 0 = unmapped (except for U+0000)
};

SingleBytePage MakePage(const std::array<std::uint16_t, 128>* upper) {
    SingleBytePage page;
    page.fromWide = std::make_unique<std::array<std::uint8_t, 0x10000>>();
    page.fromWide->fill(0);
    for (int b = 0; b < 256; ++b) {
        wchar_t w = b < 0x80 || !upper ? static_cast<wchar_t>(b) : static_cast<wchar_t>((*upper)[b - 0x80]);
        page.toWide[b] = w;
        (*page.fromWide)[static_cast<std::uint16_t>(w)] = static_cast<std::uint8_t>(b);
    }
    return page;
}

const SingleBytePage* FindPage(UINT codePage) {
    static const SingleBytePage cp1250 = MakePage(&kCp1250);
    static const SingleBytePage cp1252 = MakePage(&kCp1252);
    static const SingleBytePage latin1 = MakePage(nullptr);
    switch (codePage) {
        case 1250:
            return &cp1250;
        case 1252:
            return &cp1252;
        case 28591:
            return &latin1;
        default:
            return nullptr;
    }
}

constexpr wchar_t kReplacement = 0xFFFD;

}  // namespace

namespace dwplatform::detail {

void DecodeUtf8(const char* text, size_t length, std::wstring& out, bool* invalid) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    bool bad = false;
    size_t i = 0;
    while (i < length) {
        unsigned b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        int need;
        unsigned lo = 0x80, hi = 0xBF;
        std::uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(kReplacement);
            bad = true;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            unsigned lowBound = k == 0 ? lo : 0x80, highBound = k == 0 ? hi : 0xBF;
            if (j >= length || s[j] < lowBound || s[j] > highBound) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        if (!ok) {
            // The lead and the valid continuation bytes so far form one
            // maximal invalid subpart.
            out.push_back(kReplacement);
            bad = true;
            i = j;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i = j;
    }
    if (invalid) *invalid = bad;
}

void EncodeUtf8(const wchar_t* text, size_t length, std::string& out, bool* invalid) {
    bool bad = false;
    for (size_t i = 0; i < length; ++i) {
        auto cp = static_cast<std::uint32_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
            auto next = static_cast<std::uint32_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = kReplacement;
            bad = true;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    if (invalid) *invalid = bad;
}

UINT EffectiveCodePage(UINT codePage) {
    switch (codePage) {
        case CP_ACP:
        case CP_OEMCP:
        case CP_MACCP:
        case CP_THREAD_ACP:
            return machine::AnsiCodePage();
        default:
            return codePage;
    }
}

}  // namespace dwplatform::detail

namespace {

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

}  // namespace

UINT GetACP() {
    return dwplatform::machine::AnsiCodePage();
}

// The OEM page follows the ANSI page here.
UINT GetOEMCP() {
    return dwplatform::machine::AnsiCodePage();
}

BOOL IsValidCodePage(UINT CodePage) {
    return CodePage == CP_UTF8 || FindPage(CodePage) != nullptr;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    DW_FAULT_POINT("MultiByteToWideChar", 0);
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    UINT page = dwplatform::detail::EffectiveCodePage(CodePage);
    size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::wstring out;
    bool invalid = false;
    if (page == CP_UTF8) {
        if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
        dwplatform::detail::DecodeUtf8(lpMultiByteStr, length, out, &invalid);
        if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else if (const SingleBytePage* table = FindPage(page)) {
        if (dwFlags &
            ~static_cast<DWORD>(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS))
            return Fail(ERROR_INVALID_FLAGS);
        out.reserve(length);
        for (size_t i = 0; i < length; ++i)
            out.push_back(table->toWide[static_cast<unsigned char>(lpMultiByteStr[i])]);
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (cchWideChar == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        std::wmemcpy(lpWideCharStr, out.data(), static_cast<size_t>(cchWideChar));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::wmemcpy(lpWideCharStr, out.data(), out.size());
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    DW_FAULT_POINT("WideCharToMultiByte", 0);
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return Fail(ERROR_INVALID_PARAMETER);
    UINT page = dwplatform::detail::EffectiveCodePage(CodePage);
    size_t length = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string out;
    if (page == CP_UTF8) {
        if (lpDefaultChar || lpUsedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
        if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
        bool invalid = false;
        dwplatform::detail::EncodeUtf8(lpWideCharStr, length, out, &invalid);
        if (invalid && (dwFlags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else if (const SingleBytePage* table = FindPage(page)) {
        if (dwFlags & ~static_cast<DWORD>(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                          WC_NO_BEST_FIT_CHARS))
            return Fail(ERROR_INVALID_FLAGS);
        char fallback = lpDefaultChar ? lpDefaultChar[0] : '?';
        bool usedDefault = false;
        out.reserve(length);
        for (size_t i = 0; i < length; ++i) {
            auto cp = static_cast<std::uint32_t>(lpWideCharStr[i]);
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
                auto next = static_cast<std::uint32_t>(lpWideCharStr[i + 1]);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    cp = 0x10000;  // a pair stands for one character outside the page
                    ++i;
                }
            }
            std::uint8_t b = cp <= 0xFFFF ? (*table->fromWide)[cp] : 0;
            if (cp == 0 || b != 0) {
                out.push_back(static_cast<char>(b));
            } else {
                out.push_back(fallback);
                usedDefault = true;
            }
        }
        if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (cbMultiByte == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        std::memcpy(lpMultiByteStr, out.data(), static_cast<size_t>(cbMultiByte));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}
