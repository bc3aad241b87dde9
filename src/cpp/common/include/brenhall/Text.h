// String utilities: splitting, ASCII case, URL text, replacing, numbers,
// trimming, UTF-8 structure, hexadecimal and code-page conversions.
// Narrow strings are byte strings; wide strings are std::wstring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brenhall {

// RFC 4648 section 4 alphabet, for Base64 decoding.
inline const std::string kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Splitting behaves like line reading from a stream with the delimiter: an empty
// text gives no item and one final delimiter gives no empty last item.
void SplitString(const std::string& text, std::vector<std::string>& items, char delimiter, bool clearFirst);
void SplitTabFieldsW(const std::wstring& line, std::vector<std::wstring>& fields);
// Also drops one carriage return at the end of each line.
void SplitLines(const std::string& text, std::vector<std::string>& lines);
void SplitLinesW(const std::wstring& text, std::vector<std::wstring>& lines);
std::string JoinStrings(const std::string& separator, const std::vector<std::string>& items);

// ASCII only: every other byte or unit is left as it is.
std::string ToLower(const std::string& text);
std::wstring ToLowerW(const std::wstring& text);
bool EqualsNoCaseW(const std::wstring& a, const std::wstring& b);
bool StartsWithW(const std::wstring& text, const std::wstring& prefix);

std::string UrlDecode(const std::string& text);
// Mode 0: unchanged; 2: "&#xHH;" references; any other: "%HH".
std::string UrlEscape(const std::string& text, int mode);
// A query item's name: the text before the first '=' (the whole item when it has none),
// decoded once, ASCII letters lowered.
std::string QueryParamName(const std::string& item);
// An item without '=' names no parameter here, so RemoveQueryParam keeps it.
bool IsQueryParamNamed(const std::string& item, const std::string& lowerName);
void RemoveQueryParam(const std::string& name, std::string& query);

// An empty search text leaves the text unchanged.
std::string& ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
std::string ReplaceAllCopy(const std::string& text, const std::string& search,
                           const std::string& replacement);
std::wstring& ReplaceAllW(std::wstring& text, const std::wstring& search, const std::wstring& replacement);

std::string IntToString(std::int32_t value);
std::string Int64ToString(std::int64_t value);
std::string UIntToString(std::uint32_t value);
std::wstring IntToWString(std::int32_t value);
std::wstring UIntToWString(std::uint32_t value);
// atoi: leading white space, optional sign, digits; out-of-range values clamp
// to the 32-bit limits (never wrap).
std::int32_t StringToInt(const std::string& text);
// The same rules for 64 bits.
std::int64_t StringToInt64(const std::string& text);

// A text made only of bytes of the set is returned unchanged.
std::string& TrimLeft(std::string& text, const std::string& set);
std::wstring& TrimRightW(std::wstring& text, const std::wstring& set);

// Well-formed UTF-8 only: no overlong form, no encoded surrogate, nothing above U+10FFFF,
// no sequence cut off by the end.
bool IsValidUtf8(const char* bytes, std::size_t length);

std::string StringToHex(const std::string& bytes);
// Throws BhException("HexToString exception", 0) on odd length or a non-hex digit.
std::string HexToString(const std::string& hex);
std::string HexToStringNoThrow(const std::string& hex);

// Conversions through MultiByteToWideChar / WideCharToMultiByte with no flags.
std::wstring StringToWString(const std::string& text, unsigned int codePage);
std::string WStringToString(const std::wstring& text, unsigned int codePage);

}  // namespace brenhall
