#include <brenhall/Crypto.h>

#include <brenhall/Files.h>

namespace brenhall {

std::string ReadDecryptedFile(const std::wstring& path, const std::string& key, bool& ok) {
    ok = false;
    // A byte-order mark belongs to the text, not to the ciphertext: about one ciphertext in
    // 2^24 begins with the same three bytes and must be decrypted whole.
    const std::string ciphertext = ReadWholeFileBytes(path);
    if (ciphertext.empty()) return std::string();
    std::string plaintext = DecryptWithFixedIv(ciphertext, key, ok);
    if (ok && plaintext.compare(0, 3, "\xEF\xBB\xBF") == 0) plaintext.erase(0, 3);
    return plaintext;
}

}  // namespace brenhall
