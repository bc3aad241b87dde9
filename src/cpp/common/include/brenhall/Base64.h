// Base64 (RFC 4648 section 4, the alphabet of Text.h) through OpenSSL's coder.
#pragma once

#include <string>

namespace brenhall {

// Base64 of the bytes, padded with '='.
std::string Base64Encode(const std::string& bytes);
// Decodes base64; the padding may be left out. Anything else (a character
// outside the alphabet, white space, padding before the end or more than a
// group needs, a single character left over) is refused: false, `bytes` untouched.
bool Base64Decode(const std::string& text, std::string& bytes);

}  // namespace brenhall
