#include <brenhall/Base64.h>

#include <brenhall/Text.h>

#include <algorithm>
#include <cstddef>

#include <openssl/evp.h>

namespace brenhall {

namespace {

// OpenSSL's block coder takes an int length: long inputs go through in slices
// of whole groups.
constexpr std::size_t kBase64SliceBytes = 3 * 16384;

}  // namespace

std::string Base64Encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    unsigned char block[kBase64SliceBytes / 3 * 4 + 1];
    for (std::size_t at = 0; at < bytes.size(); at += kBase64SliceBytes) {
        const std::size_t n = std::min(kBase64SliceBytes, bytes.size() - at);
        const int written = EVP_EncodeBlock(block, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                            static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(written));
    }
    return out;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
    // OpenSSL's decoder skips white space and reads '=' as a zero anywhere, so
    // the text's form is checked here first.
    std::size_t data = text.size();
    while (data > 0 && text[data - 1] == '=') --data;
    const std::size_t padding = text.size() - data;
    if (data % 4 == 1 || padding > 2 || (padding > 0 && (data + padding) % 4 != 0)) return false;
    for (std::size_t i = 0; i < data; ++i) {
        if (text[i] == '\0' || kBase64Alphabet.find(text[i]) == std::string::npos) return false;
    }
    const std::size_t missing = (4 - data % 4) % 4;
    std::string padded = text.substr(0, data) + std::string(missing, 'A');
    std::string out;
    out.reserve(padded.size() / 4 * 3);
    unsigned char block[kBase64SliceBytes + 1];
    const std::size_t sliceChars = kBase64SliceBytes / 3 * 4;
    for (std::size_t at = 0; at < padded.size(); at += sliceChars) {
        const std::size_t n = std::min(sliceChars, padded.size() - at);
        const int written = EVP_DecodeBlock(block, reinterpret_cast<const unsigned char*>(padded.data() + at),
                                            static_cast<int>(n));
        if (written < 0) return false;
        out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(written));
    }
    // The stand-in characters of a short last group give only bytes to drop.
    out.resize(out.size() - missing);
    bytes = std::move(out);
    return true;
}

}  // namespace brenhall
