#include <brenhall/Text.h>

#include <brenhall/Exceptions.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brenhall {

namespace {

template <typename String>
void SplitInto(const String& text, std::vector<String>& items, typename String::value_type delimiter) {
    typename String::size_type pos = 0;
    while (pos < text.size()) {
        const auto found = text.find(delimiter, pos);
        if (found == String::npos) {
            items.push_back(text.substr(pos));
            break;
        }
        items.push_back(text.substr(pos, found - pos));
        pos = found + 1;
    }
}

template <typename String>
void DropTrailingCarriageReturns(std::vector<String>& lines) {
    for (auto& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
}

template <typename Char>
Char AsciiLower(Char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The C runtime's white space in its default locale.
bool IsCSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename String>
String& ReplaceAllImpl(String& text, const String& search, const String& replacement) {
    // An empty search text would match at every position without advancing.
    if (search.empty()) return text;
    typename String::size_type pos = 0;
    while ((pos = text.find(search, pos)) != String::npos) {
        text.replace(pos, search.size(), replacement);
        pos += replacement.size();
    }
    return text;
}

template <typename Int>
Int ParseClamped(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate towards the sign's limit so that the most negative value fits.
    Int value = 0;
    const Int limit = negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (saturated) continue;
        const Int digit = static_cast<Int>(text[i] - '0');
        if (negative) {
            if (value < (limit + digit) / 10) {
                value = limit;
                saturated = true;
            } else {
                value = static_cast<Int>(value * 10 - digit);
            }
        } else {
            if (value > (limit - digit) / 10) {
                value = limit;
                saturated = true;
            } else {
                value = static_cast<Int>(value * 10 + digit);
            }
        }
    }
    return value;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void SplitString(const std::string& text, std::vector<std::string>& items, char delimiter, bool clearFirst) {
    if (clearFirst) items.clear();
    SplitInto(text, items, delimiter);
}

void SplitTabFieldsW(const std::wstring& line, std::vector<std::wstring>& fields) {
    fields.clear();
    SplitInto(line, fields, L'\t');
}

void SplitLines(const std::string& text, std::vector<std::string>& lines) {
    lines.clear();
    SplitInto(text, lines, '\n');
    DropTrailingCarriageReturns(lines);
}

void SplitLinesW(const std::wstring& text, std::vector<std::wstring>& lines) {
    lines.clear();
    SplitInto(text, lines, L'\n');
    DropTrailingCarriageReturns(lines);
}

std::string JoinStrings(const std::string& separator, const std::vector<std::string>& items) {
    std::string result;
    for (const auto& item : items) {
        if (!result.empty()) result += separator;
        result += item;
    }
    return result;
}

std::string ToLower(const std::string& text) {
    std::string result(text);
    for (auto& c : result) c = AsciiLower(c);
    return result;
}

std::wstring ToLowerW(const std::wstring& text) {
    std::wstring result(text);
    for (auto& c : result) c = AsciiLower(c);
    return result;
}

bool EqualsNoCaseW(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool StartsWithW(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string UrlDecode(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            result += ' ';
        } else if (c == '%') {
            const std::string digits = text.substr(i + 1, 2);
            const unsigned long value = std::strtoul(digits.c_str(), nullptr, 16);
            if (value <= 255) result += static_cast<char>(value);
            i += digits.size();
        } else {
            result += c;
        }
    }
    return result;
}

std::string UrlEscape(const std::string& text, int mode) {
    if (mode == 0) return text;
    std::string result;
    result.reserve(text.size() * 3);
    char buffer[16];
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsAsciiAlnum(byte)) {
            result += c;
        } else {
            std::snprintf(buffer, sizeof(buffer), mode == 2 ? "&#x%02X;" : "%%%02X", byte);
            result += buffer;
        }
    }
    return result;
}

std::string QueryParamName(const std::string& item) {
    return ToLower(UrlDecode(item.substr(0, item.find('='))));
}

bool IsQueryParamNamed(const std::string& item, const std::string& lowerName) {
    // An item without '=' names no parameter.
    return item.find('=') != std::string::npos && QueryParamName(item) == lowerName;
}

void RemoveQueryParam(const std::string& name, std::string& query) {
    std::string result;
    std::string item;
    auto handle = [&]() {
        if (IsQueryParamNamed(item, name)) return;
        if (result.empty()) {
            result = item;
        } else {
            result += '&';
            result += item;
        }
    };
    for (const char c : query) {
        if (c == '&') {
            handle();
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) handle();
    query = result;
}

std::string& ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    return ReplaceAllImpl(text, search, replacement);
}

std::string ReplaceAllCopy(const std::string& text, const std::string& search,
                           const std::string& replacement) {
    std::string copy(text);
    ReplaceAllImpl(copy, search, replacement);
    return copy;
}

std::wstring& ReplaceAllW(std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
    return ReplaceAllImpl(text, search, replacement);
}

std::string IntToString(std::int32_t value) {
    return std::to_string(value);
}
std::string Int64ToString(std::int64_t value) {
    return std::to_string(value);
}
std::string UIntToString(std::uint32_t value) {
    return std::to_string(value);
}
std::wstring IntToWString(std::int32_t value) {
    return std::to_wstring(value);
}
std::wstring UIntToWString(std::uint32_t value) {
    return std::to_wstring(value);
}

std::int32_t StringToInt(const std::string& text) {
    return ParseClamped<std::int32_t>(text);
}
std::int64_t StringToInt64(const std::string& text) {
    return ParseClamped<std::int64_t>(text);
}

std::string& TrimLeft(std::string& text, const std::string& set) {
    const auto first = text.find_first_not_of(set);
    if (first != std::string::npos) text.erase(0, first);
    return text;
}

std::wstring& TrimRightW(std::wstring& text, const std::wstring& set) {
    const auto last = text.find_last_not_of(set);
    if (last != std::wstring::npos) text.erase(last + 1);
    return text;
}

bool IsValidUtf8(const char* bytes, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < length) {
        // Pages are mostly ASCII: eight bytes at a time while no high bit is set.
        while (i + 8 <= length) {
            std::uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= length) break;
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Well-formed sequences only: the second byte's range rules out overlong forms
        // (C0, C1, E0 80-9F, F0 80-8F), surrogates (ED A0-BF) and values above 10FFFF
        // (F4 90-BF, F5-FF).
        std::size_t continuation;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (length - i - 1 < continuation) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k <= continuation; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += continuation + 1;
    }
    return true;
}

std::string StringToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string HexToString(const std::string& hex) {
    if (hex.size() % 2 != 0) throw BhException("HexToString exception", 0);
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigitValue(hex[i]);
        const int low = HexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) throw BhException("HexToString exception", 0);
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

std::string HexToStringNoThrow(const std::string& hex) {
    try {
        return HexToString(hex);
    } catch (...) {
        return std::string();
    }
}

}  // namespace brenhall
