// Text conversions that need ICU.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <string>

namespace brenhall {

std::wstring UnicodeStringToWString(const icu::UnicodeString& text);
// Decodes the bytes from the named character set, applies default case folding
// and stores the UTF-8 result in out; false (out empty) when ICU cannot open the
// character set or fails to convert.
bool ConvertToFoldedUtf8(const char* bytes, std::int32_t length, const std::string& charset,
                         std::string& out);

}  // namespace brenhall
