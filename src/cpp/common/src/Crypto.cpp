#include <brenhall/Crypto.h>
#include <brenhall/SecureBuffer.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include <dw_build_settings.h>

namespace brenhall {

namespace {

constexpr std::size_t kAesBlock = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One CBC pass over whole blocks, OpenSSL's own padding switched off: the
// padding is ours so that encryption and decryption stay byte-exact.
bool AesCbc(const std::string& input, const std::string& iv, const std::string& key, bool encrypt,
            std::string& output) {
    output.clear();
    if (key.size() != 16 || iv.size() != kAesBlock || input.size() % kAesBlock != 0) return false;
    if (input.empty()) return true;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) return false;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, ivBytes, encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    std::string result(input.size(), '\0');
    int written = 0;
    if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(result.data()), &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1) {
        SecureWipe(result);
        return false;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(result.data()) + written, &tail) !=
        1) {
        SecureWipe(result);
        return false;
    }
    result.resize(static_cast<std::size_t>(written + tail));
    output.swap(result);
    return true;
}

std::string FromBytes(const std::uint8_t* bytes, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::uint32_t RotateLeft(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace

std::string GetContainerIv() {
    return FromBytes(dw_build_settings::kContainerIv, sizeof(dw_build_settings::kContainerIv));
}

std::string GetContainerKey() {
    return FromBytes(dw_build_settings::kContainerKey, sizeof(dw_build_settings::kContainerKey));
}

std::string GetPasswordOptionKey() {
    return FromBytes(dw_build_settings::kPasswordKey, sizeof(dw_build_settings::kPasswordKey));
}

std::string AesCbcEncrypt(const std::string& plaintext, std::string iv, const std::string& key) {
    // 1 to 16 bytes of padding: a text of whole blocks gains a full block.
    const std::size_t pad = kAesBlock - plaintext.size() % kAesBlock;
    std::string padded(plaintext);
    padded.append(pad, static_cast<char>(pad));
    std::string ciphertext;
    AesCbc(padded, iv, key, true, ciphertext);
    return ciphertext;
}

std::string AesCbcDecryptRaw(const std::string& ciphertext, std::string iv, const std::string& key) {
    std::string plaintext;
    AesCbc(ciphertext, iv, key, false, plaintext);
    return plaintext;
}

std::string AesCbcDecrypt(const std::string& ciphertext, std::string iv, const std::string& key, bool& ok) {
    ok = false;
    std::string plaintext = AesCbcDecryptRaw(ciphertext, iv, key);
    if (plaintext.empty()) return std::string();
    // A rejected plaintext may still be secret: it is wiped, not just dropped.
    const auto pad = static_cast<unsigned char>(plaintext.back());
    bool valid = pad != 0 && pad <= kAesBlock;
    for (std::size_t i = plaintext.size() - (valid ? pad : 0); valid && i < plaintext.size(); ++i) {
        if (static_cast<unsigned char>(plaintext[i]) != pad) valid = false;
    }
    if (!valid) {
        SecureWipe(plaintext);
        return std::string();
    }
    plaintext.resize(plaintext.size() - pad);
    ok = true;
    return plaintext;
}

std::string EncryptWithFixedIv(const std::string& plaintext, const std::string& key) {
    return AesCbcEncrypt(plaintext, GetContainerIv(), key);
}

std::string DecryptWithFixedIv(const std::string& ciphertext, const std::string& key, bool& ok) {
    return AesCbcDecrypt(ciphertext, GetContainerIv(), key, ok);
}

void Sha1Init(Sha1Context& context) {
    context.state[0] = 0x67452301;
    context.state[1] = 0xEFCDAB89;
    context.state[2] = 0x98BADCFE;
    context.state[3] = 0x10325476;
    context.state[4] = 0xC3D2E1F0;
    context.count[0] = 0;
    context.count[1] = 0;
    std::memset(context.buffer, 0, sizeof(context.buffer));
}

void Sha1Transform(std::uint32_t state[5], const std::uint8_t block[64]) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f;
        std::uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void Sha1Update(Sha1Context& context, const std::uint8_t* data, std::uint32_t length) {
    std::size_t used = (context.count[0] >> 3) & 63;
    const std::uint64_t bits =
        ((std::uint64_t{context.count[1]} << 32) | context.count[0]) + (std::uint64_t{length} << 3);
    context.count[0] = static_cast<std::uint32_t>(bits);
    context.count[1] = static_cast<std::uint32_t>(bits >> 32);

    std::size_t i = 0;
    if (used + length >= 64) {
        i = 64 - used;
        std::memcpy(context.buffer + used, data, i);
        Sha1Transform(context.state, context.buffer);
        for (; i + 64 <= length; i += 64) Sha1Transform(context.state, data + i);
        used = 0;
    }
    if (length > i) std::memcpy(context.buffer + used, data + i, length - i);
}

void Sha1Final(Sha1Context& context, std::uint8_t digest[20]) {
    std::uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<std::uint8_t>(context.count[1] >> (24 - 8 * i));
        length[i + 4] = static_cast<std::uint8_t>(context.count[0] >> (24 - 8 * i));
    }
    static const std::uint8_t kPadding[64] = {0x80};
    const std::uint32_t used = (context.count[0] >> 3) & 63;
    const std::uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    Sha1Update(context, kPadding, padLength);
    Sha1Update(context, length, 8);
    for (int i = 0; i < 20; ++i) {
        digest[i] = static_cast<std::uint8_t>(context.state[i / 4] >> (24 - 8 * (i % 4)));
    }
    std::memset(&context, 0, sizeof(context));
}

std::string Sha1Digest(const void* data, std::uint32_t length) {
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, static_cast<const std::uint8_t*>(data), length);
    std::uint8_t digest[20];
    Sha1Final(context, digest);
    return FromBytes(digest, sizeof(digest));
}

}  // namespace brenhall
