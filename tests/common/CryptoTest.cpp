#include <brenhall/Crypto.h>
#include <brenhall/Text.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace {

using brenhall::HexToString;
using brenhall::StringToHex;

std::string RandomBytes(std::mt19937& random, std::size_t length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
    return bytes;
}

// OpenSSL with its own PKCS#7 padding switched on: an independent oracle.
std::string OpenSslEncrypt(const std::string& plaintext, const std::string& iv, const std::string& key) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string out(plaintext.size() + 16, '\0');
    int length = 0;
    int tail = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &tail);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<std::size_t>(length + tail));
    return out;
}

// NIST SP 800-38A, CBC-AES128 (F.2.1 encrypt, F.2.2 decrypt).
const std::string kNistKey = HexToString("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kNistIv = HexToString("000102030405060708090a0b0c0d0e0f");
const std::string kNistPlain = HexToString(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string kNistCipher = HexToString(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

TEST(AesTest, NistCbcVectors) {
    const std::string encrypted = brenhall::AesCbcEncrypt(kNistPlain, kNistIv, kNistKey);
    ASSERT_EQ(encrypted.size(), kNistPlain.size() + 16);  // whole blocks gain a padding block
    EXPECT_EQ(StringToHex(encrypted.substr(0, kNistCipher.size())), StringToHex(kNistCipher));
    EXPECT_EQ(StringToHex(brenhall::AesCbcDecryptRaw(kNistCipher, kNistIv, kNistKey)),
              StringToHex(kNistPlain));
}

TEST(AesTest, MatchesOpenSslPaddingOnRandomInput) {
    std::mt19937 random(20240611);
    for (std::size_t length = 0; length <= 100; ++length) {
        const std::string key = RandomBytes(random, 16);
        const std::string iv = RandomBytes(random, 16);
        const std::string plain = RandomBytes(random, length);
        const std::string encrypted = brenhall::AesCbcEncrypt(plain, iv, key);
        ASSERT_EQ(StringToHex(encrypted), StringToHex(OpenSslEncrypt(plain, iv, key))) << length;
        ASSERT_EQ(encrypted.size(), (length / 16 + 1) * 16);
        bool ok = false;
        ASSERT_EQ(brenhall::AesCbcDecrypt(encrypted, iv, key, ok), plain) << length;
        EXPECT_TRUE(ok);
    }
}

TEST(AesTest, BadPaddingGivesEmptyAndNotOk) {
    const std::string key(16, 'k');
    const std::string iv(16, 'i');
    // Raw texts of one block whose padding is wrong, enciphered without padding.
    struct Case {
        std::string lastBlock;
        const char* why;
    };
    const Case cases[] = {
        {std::string(15, 'a') + '\0', "pad byte 0"},
        {std::string(15, 'a') + '\x11', "pad byte 17"},
        {std::string(13, 'a') + "\x02\x03\x03", "pad bytes differ"},
        {std::string(15, 'a') + '\xFF', "pad byte 255"},
    };
    for (const auto& c : cases) {
        // Encrypting 16 bytes appends a whole padding block; drop it to keep the raw block.
        const std::string cipher = brenhall::AesCbcEncrypt(c.lastBlock, iv, key).substr(0, 16);
        ASSERT_EQ(brenhall::AesCbcDecryptRaw(cipher, iv, key), c.lastBlock);
        bool ok = true;
        EXPECT_EQ(brenhall::AesCbcDecrypt(cipher, iv, key, ok), "") << c.why;
        EXPECT_FALSE(ok) << c.why;
    }
    bool ok = true;
    EXPECT_EQ(brenhall::AesCbcDecrypt("", iv, key, ok), "");
    EXPECT_FALSE(ok);
    ok = true;
    // Not whole blocks: never read past the input, reported like a bad padding.
    const std::string whole = brenhall::AesCbcEncrypt("some text", iv, key);
    EXPECT_EQ(brenhall::AesCbcDecrypt(whole.substr(0, 15), iv, key, ok), "");
    EXPECT_FALSE(ok);
}

TEST(AesTest, SizesAndEmptyPlaintext) {
    const std::string key(16, '\x01');
    const std::string iv(16, '\x02');
    EXPECT_EQ(brenhall::AesCbcEncrypt(std::string(15, 'x'), iv, key).size(), 16u);
    EXPECT_EQ(brenhall::AesCbcEncrypt(std::string(16, 'x'), iv, key).size(), 32u);
    const std::string empty = brenhall::AesCbcEncrypt("", iv, key);
    EXPECT_EQ(brenhall::AesCbcDecryptRaw(empty, iv, key), std::string(16, '\x10'));
    const std::string zeros("\0a\0", 3);
    bool ok = false;
    EXPECT_EQ(brenhall::DecryptWithFixedIv(brenhall::EncryptWithFixedIv(zeros, key), key, ok), zeros);
    EXPECT_TRUE(ok);
    EXPECT_EQ(brenhall::EncryptWithFixedIv(zeros, key),
              brenhall::AesCbcEncrypt(zeros, brenhall::GetContainerIv(), key));
}

TEST(AesTest, WrongKeyLengthGivesNothing) {
    bool ok = true;
    EXPECT_EQ(brenhall::AesCbcEncrypt("x", std::string(16, 'i'), std::string(15, 'k')), "");
    EXPECT_EQ(brenhall::AesCbcDecrypt(std::string(16, 'c'), std::string(8, 'i'), std::string(16, 'k'), ok),
              "");
    EXPECT_FALSE(ok);
}

TEST(AesTest, BuiltInValuesAreSixteenBytes) {
    EXPECT_EQ(brenhall::GetContainerKey().size(), 16u);
    EXPECT_EQ(brenhall::GetContainerIv().size(), 16u);
    EXPECT_NE(brenhall::GetContainerKey(), brenhall::GetContainerIv());
}

std::string Sha1Chunked(const std::string& message, std::size_t chunk) {
    brenhall::Sha1Context context;
    brenhall::Sha1Init(context);
    for (std::size_t pos = 0; pos < message.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, message.size() - pos);
        brenhall::Sha1Update(context, reinterpret_cast<const std::uint8_t*>(message.data()) + pos,
                             static_cast<std::uint32_t>(n));
    }
    std::uint8_t digest[20];
    brenhall::Sha1Final(context, digest);
    return StringToHex(std::string(reinterpret_cast<const char*>(digest), 20));
}

TEST(Sha1Test, Fips180Vectors) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            StringToHex(brenhall::Sha1Digest(c.message.data(), static_cast<std::uint32_t>(c.message.size()))),
            c.digest);
        for (const std::size_t chunk : {1u, 55u, 63u, 64u}) {
            EXPECT_EQ(Sha1Chunked(c.message, chunk), c.digest)
                << "chunk " << chunk << " size " << c.message.size();
        }
    }
}

TEST(Sha1Test, MatchesOpenSslOnRandomData) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 300; length += 1 + length / 8) {
        const std::string data = RandomBytes(random, length);
        unsigned char expected[20];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), expected, &size, EVP_sha1(), nullptr);
        ASSERT_EQ(StringToHex(brenhall::Sha1Digest(data.data(), static_cast<std::uint32_t>(length))),
                  StringToHex(std::string(reinterpret_cast<const char*>(expected), size)))
            << length;
    }
}

}  // namespace
