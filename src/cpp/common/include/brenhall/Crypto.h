// AES-128-CBC with PKCS#7 padding, and SHA-1. Byte strings are std::string.
#pragma once

#include <cstdint>
#include <string>

namespace brenhall {

// The installation's container key and shared initialisation vector (16 bytes each).
std::string GetContainerIv();
std::string GetContainerKey();
// The key of DwMsg's password option (16 bytes); a build setting, never logged.
std::string GetPasswordOptionKey();

// Keys and vectors must be 16 bytes; anything else yields an empty result.
std::string AesCbcEncrypt(const std::string& plaintext, std::string iv, const std::string& key);
// Padding left attached. A ciphertext that is not whole blocks yields an empty result.
std::string AesCbcDecryptRaw(const std::string& ciphertext, std::string iv, const std::string& key);
// Padding checked and removed; a bad padding gives an empty text and ok == false.
std::string AesCbcDecrypt(const std::string& ciphertext, std::string iv, const std::string& key, bool& ok);

std::string EncryptWithFixedIv(const std::string& plaintext, const std::string& key);
std::string DecryptWithFixedIv(const std::string& ciphertext, const std::string& key, bool& ok);

// Missing, empty, unreadable or badly padded files all give an empty text and ok == false.
std::string ReadDecryptedFile(const std::wstring& path, const std::string& key, bool& ok);

struct Sha1Context {
    std::uint32_t state[5];
    std::uint32_t count[2];  // message length in bits: low, high
    std::uint8_t buffer[64];
};

void Sha1Init(Sha1Context& context);
void Sha1Transform(std::uint32_t state[5], const std::uint8_t block[64]);
void Sha1Update(Sha1Context& context, const std::uint8_t* data, std::uint32_t length);
void Sha1Final(Sha1Context& context, std::uint8_t digest[20]);
// The 20-byte digest.
std::string Sha1Digest(const void* data, std::uint32_t length);

}  // namespace brenhall
