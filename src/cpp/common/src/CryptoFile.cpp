#include <brenhall/Crypto.h>

#include <brenhall/Files.h>

namespace brenhall {

std::string ReadDecryptedFile(const std::wstring& path, const std::string& key, bool& ok) {
    ok = false;
    const std::string ciphertext = ReadWholeFile(path);
    if (ciphertext.empty()) return std::string();
    return DecryptWithFixedIv(ciphertext, key, ok);
}

}  // namespace brenhall
