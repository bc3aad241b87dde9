#include "TestRoot.h"

#include <brenhall/Crypto.h>
#include <brenhall/DvTxtFile.h>
#include <brenhall/Exceptions.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

namespace {

using brenhall::BhFileException;
using brenhall::DvTxtFile;

const std::wstring kPath = L"C:\\data\\7.dat";

class DvTxtFileTest : public commontest::TestRoot {
protected:
    void SetUp() override {
        TestRoot::SetUp();
        MakeFolder(L"C:\\data");
    }

    static void WriteContainer(const std::string& payload, std::int64_t version) {
        DvTxtFile file(kPath);
        file.Write(payload.data(), static_cast<std::uint32_t>(payload.size()), version);
    }

    // Header bytes 6..25 replaced by a version text, checksum recomputed.
    void SetStoredVersionText(const std::string& text) {
        std::string bytes = ReadBytes(kPath);
        bytes.replace(6, 20, std::string(20, '\0'));
        bytes.replace(6, text.size(), text);
        Rechecksum(bytes);
        WriteBytes(kPath, bytes);
    }

    static void Rechecksum(std::string& bytes) {
        bytes.replace(106, 20, brenhall::Sha1Digest(bytes.data(), 106));
    }

    // The description of the BhFileException thrown by the call, or "" when none.
    static std::string Failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const BhFileException& e) {
            EXPECT_EQ(e.GetPath(), kPath);
            return e.GetDescription();
        }
        return "";
    }

    static std::string Expected(const std::string& message, int code) {
        return "File Exception: C:\\data\\7.dat: " + message + ": " + std::to_string(code);
    }
};

TEST_F(DvTxtFileTest, RoundTripsPayloadsOfEverySize) {
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
        WriteContainer(payload, 3);
        const std::string bytes = ReadBytes(kPath);
        EXPECT_EQ(bytes.size(), 126 + (size / 16 + 1) * 16);
        EXPECT_EQ(DvTxtFile(kPath).Read(), payload) << size;
    }
    EXPECT_EQ(ReadBytes(kPath).size(), 126u + 4112u);
    WriteContainer("", 3);  // a shorter rewrite cuts the file
    EXPECT_EQ(ReadBytes(kPath).size(), 142u);
}

TEST_F(DvTxtFileTest, HeaderFields) {
    WriteContainer("payload", 12);
    const std::string bytes = ReadBytes(kPath);
    EXPECT_EQ(bytes.substr(0, 6), std::string("BH01\0\0", 6));
    EXPECT_EQ(bytes.substr(6, 20), std::string("12") + std::string(18, '\0'));
    std::int32_t length = 0;
    std::memcpy(&length, bytes.data() + 38, 4);  // little-endian host
    EXPECT_EQ(length, static_cast<std::int32_t>(bytes.size()));
    std::int64_t written = 0;
    std::memcpy(&written, bytes.data() + 26, 8);
    EXPECT_GT(written, 1700000000);
    DvTxtFile file(kPath);
    EXPECT_EQ(file.GetVersion(), 12);
    EXPECT_EQ(file.GetWriteTime(), written);
    EXPECT_EQ(file.GetStoredLength(), length);
    bool ok = false;
    EXPECT_EQ(brenhall::DecryptWithFixedIv(bytes.substr(126), brenhall::GetContainerKey(), ok), "payload");
    EXPECT_TRUE(ok);
}

TEST_F(DvTxtFileTest, NextVersionUses32BitArithmetic) {
    struct Case {
        const char* stored;  // nullptr: no file yet
        std::int64_t expected;
    };
    const Case cases[] = {
        {nullptr, 1},
        {"41", 42},
        {"3000000000", INT32_MIN},  // clamps at INT32_MAX before adding one
        {"2147483647", INT32_MIN},
        {"-5", -4},
        {"-2147483649", -2147483647},
        {"abc", 1},
        {" 7x", 8},
        {"", 1},
    };
    for (const auto& c : cases) {
        if (c.stored == nullptr) {
            DeleteFileW(kPath.c_str());
        } else {
            WriteContainer("x", 0);
            SetStoredVersionText(c.stored);
        }
        WriteContainer("y", -1);
        EXPECT_EQ(DvTxtFile(kPath).GetVersion(), c.expected) << (c.stored ? c.stored : "(new file)");
        EXPECT_EQ(DvTxtFile(kPath).Read(), "y");
    }
}

TEST_F(DvTxtFileTest, ExplicitVersionsAreStoredExactly) {
    for (const std::int64_t version :
         {std::int64_t{0}, std::int64_t{-7}, std::int64_t{-2}, std::int64_t{5000000000},
          std::int64_t{INT64_MAX}, std::int64_t{INT64_MIN}}) {
        WriteContainer("v", version);
        EXPECT_EQ(DvTxtFile(kPath).GetVersion(), version);
        brenhall::TxtFileVersionResult result;
        result.path = kPath;
        EXPECT_EQ(brenhall::TryGetTxtFileVersion(result), version);
        EXPECT_FALSE(result.failed);
    }
    // Twenty digits fill the field without a terminator.
    EXPECT_EQ(ReadBytes(kPath).substr(6, 20), "-9223372036854775808");
}

TEST_F(DvTxtFileTest, HeaderDamageIsDetectedByEveryOperation) {
    WriteContainer("content", 5);
    const std::string good = ReadBytes(kPath);
    for (std::size_t offset = 0; offset < 106; ++offset) {
        std::string bad = good;
        bad[offset] = static_cast<char>(bad[offset] ^ 0x20);
        WriteBytes(kPath, bad);
        const std::string want =
            offset == 0 ? Expected("Invalid file signature", -1) : Expected("Invalid header checksum", -1);
        EXPECT_EQ(Failure([] { DvTxtFile(kPath).Read(); }), want) << offset;
        EXPECT_EQ(Failure([] { DvTxtFile(kPath).GetVersion(); }), want) << offset;
        // A damaged file is never overwritten.
        EXPECT_EQ(Failure([] { WriteContainer("new", 6); }), want) << offset;
        EXPECT_EQ(ReadBytes(kPath), bad) << offset;
    }
    // The checksum itself damaged.
    std::string bad = good;
    bad[125] = static_cast<char>(bad[125] ^ 1);
    WriteBytes(kPath, bad);
    EXPECT_EQ(Failure([] { DvTxtFile(kPath).Read(); }), Expected("Invalid header checksum", -1));
}

TEST_F(DvTxtFileTest, ContentAndSizeErrors) {
    WriteContainer("content", 5);
    const std::string good = ReadBytes(kPath);
    std::string badPayload = good;
    badPayload.back() = static_cast<char>(badPayload.back() ^ 0x55);
    const std::string badContent = Expected("Invalid file content", -1);
    // A short file is no system error: code 0; how short it is is the detail.
    const std::string shortHeader = Expected("Can't read header", 0);
    struct Case {
        std::string bytes;
        std::string expected;
        std::string detail;
        const char* what;
    };
    const Case cases[] = {
        {good.substr(0, 126), badContent, "", "header only"},
        {badPayload, badContent, "", "payload with a bad padding"},
        {good.substr(0, good.size() - 1), badContent, "", "payload not whole blocks"},
        {good.substr(0, 125), shortHeader, "125 bytes, shorter than the 126-byte header", "short header"},
        {"", shortHeader, "0 bytes, shorter than the 126-byte header", "empty file"},
    };
    for (const auto& c : cases) {
        WriteBytes(kPath, c.bytes);
        DvTxtFile file(kPath);
        EXPECT_EQ(Failure([&file] { file.Read(); }), c.expected) << c.what;
        EXPECT_EQ(file.GetFailureDetail(), c.detail) << c.what;
    }
}

TEST_F(DvTxtFileTest, SignatureTailAndLengthFieldAreNotChecked) {
    WriteContainer("content", 5);
    std::string bytes = ReadBytes(kPath);
    bytes.replace(1, 3, "XYZ");
    bytes.replace(38, 4, std::string("\x01\x00\x00\x00", 4));  // a wrong length
    Rechecksum(bytes);
    WriteBytes(kPath, bytes);
    EXPECT_EQ(DvTxtFile(kPath).Read(), "content");
    WriteContainer("again", -1);
    const std::string rewritten = ReadBytes(kPath);
    EXPECT_EQ(rewritten.substr(0, 4), "BXYZ");  // kept by a rewrite
    EXPECT_EQ(DvTxtFile(kPath).GetVersion(), 6);
    EXPECT_EQ(DvTxtFile(kPath).Read(), "again");
}

TEST_F(DvTxtFileTest, MissingFilesAndFolders) {
    EXPECT_EQ(Failure([] { DvTxtFile(kPath).Read(); }), Expected("File not exists", 2));
    EXPECT_EQ(Failure([] { DvTxtFile(kPath).GetVersion(); }), Expected("File not exists", 2));

    brenhall::TxtFileVersionResult result;
    result.path = kPath;
    EXPECT_EQ(brenhall::TryGetTxtFileVersion(result), -1);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.error, Expected("File not exists", 2));

    // A folder is no file: reading it is "File not exists", writing it fails in the create call.
    MakeFolder(kPath);
    DvTxtFile file(kPath);
    EXPECT_EQ(Failure([&file] { file.Read(); }), Expected("File not exists", 2));
    EXPECT_EQ(file.GetFailureDetail(), "the path is a folder");
    EXPECT_EQ(Failure([&file] { file.Write("x", 1, 1); }), Expected("Can't open", ERROR_ACCESS_DENIED));
    EXPECT_EQ(file.GetFailureDetail(), "the path is a folder");
}

TEST_F(DvTxtFileTest, ShortPayloadReadThrowsInsteadOfReturningNothing) {
    WriteContainer("content", 5);
    // The size cannot be determined: the payload read comes up short.
    dwplatform::testing::InjectFailure("_lseeki64", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(Failure([] { DvTxtFile(kPath).Read(); }), Expected("Can't read content", 5));
    dwplatform::testing::ClearFailures();
    EXPECT_EQ(DvTxtFile(kPath).Read(), "content");
}

TEST_F(DvTxtFileTest, OpenFailuresCarryTheSystemError) {
    WriteContainer("content", 5);
    dwplatform::testing::InjectFailure("_wsopen", ERROR_SHARING_VIOLATION, 1);
    EXPECT_EQ(Failure([] { DvTxtFile(kPath).Read(); }), Expected("Can't open", 32));
    dwplatform::testing::InjectFailure("_read", ERROR_LOCK_VIOLATION, 1);
    EXPECT_EQ(Failure([] { DvTxtFile(kPath).GetVersion(); }), Expected("Can't read header", 33));
}

// A write that fails at any step leaves the previous file whole and readable, and no
// temporary file behind it.
TEST_F(DvTxtFileTest, FailedWriteKeepsThePreviousFile) {
    struct Case {
        const char* call;
        DWORD error;
    };
    const Case cases[] = {{"_write", ERROR_DISK_FULL}, {"MoveFileExW", ERROR_ACCESS_DENIED}, {"_write", 0}};
    WriteContainer("previous content", 5);
    const std::string before = ReadBytes(kPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        dwplatform::testing::InjectFailure(c.call, c.error, -1);
        DvTxtFile file(kPath);
        const std::string payload(5000, 'n');
        const std::string failure = Failure([&] { file.Write(payload.data(), 5000, -1); });
        dwplatform::testing::ClearFailures();
        // The system's code as it is, 0 included; the byte counts go to the detail.
        EXPECT_EQ(failure, Expected("Write error", static_cast<std::int32_t>(c.error)));
        EXPECT_EQ(file.GetFailureDetail(), c.error == 0 ? "0 of 5134 bytes written" : "");
        EXPECT_EQ(ReadBytes(kPath), before);
        EXPECT_EQ(DvTxtFile(kPath).Read(), "previous content");
        EXPECT_EQ(DvTxtFile(kPath).GetVersion(), 5);
        EXPECT_EQ(ReadBytes(kPath + L".tmp"), "") << "the temporary file is removed";
    }
    WriteContainer("next", -1);
    EXPECT_EQ(DvTxtFile(kPath).Read(), "next");
    EXPECT_EQ(DvTxtFile(kPath).GetVersion(), 6);

    // The file written beside a new container does not open: the error names the container.
    DeleteFileW(kPath.c_str());
    dwplatform::testing::InjectFailure("_wsopen", ERROR_ACCESS_DENIED, 1);
    DvTxtFile file(kPath);
    EXPECT_EQ(Failure([&file] { file.Write("x", 1, 1); }), Expected("Can't open", ERROR_ACCESS_DENIED));
    EXPECT_NE(file.GetFailureDetail().find("7.dat.tmp"), std::string::npos) << file.GetFailureDetail();
}

// A target that cannot be written fails where writing it in place would: at the open, with
// "Can't open" and the system's code, and is left as it was.
TEST_F(DvTxtFileTest, UnwritableTargetFailsAtTheOpen) {
    WriteContainer("previous content", 5);
    const std::string before = ReadBytes(kPath);
    ASSERT_TRUE(SetFileAttributesW(kPath.c_str(), FILE_ATTRIBUTE_READONLY));
    DvTxtFile file(kPath);
    EXPECT_EQ(Failure([&file] { file.Write("x", 1, -1); }), Expected("Can't open", ERROR_ACCESS_DENIED));
    ASSERT_TRUE(SetFileAttributesW(kPath.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ReadBytes(kPath), before);
    EXPECT_EQ(ReadBytes(kPath + L".tmp"), "");

    // Another program holds the file and lets nobody write it.
    const int holder = _wsopen(kPath.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(Failure([&file] { file.Write("x", 1, -1); }), Expected("Can't open", ERROR_SHARING_VIOLATION));
    _close(holder);
    EXPECT_EQ(ReadBytes(kPath), before);
    EXPECT_EQ(DvTxtFile(kPath).Read(), "previous content");
    WriteContainer("next", -1);
    EXPECT_EQ(DvTxtFile(kPath).GetVersion(), 6);
}

// The byte-order mark test belongs to the decrypted text: a ciphertext that happens to
// begin with EF BB BF still decrypts, and a mark in the plain text is dropped.
TEST_F(DvTxtFileTest, DecryptedFileTakesTheMarkFromThePlainTextOnly) {
    const std::string key = brenhall::GetContainerKey();
    // With a fixed IV the first ciphertext block depends only on the first plaintext block:
    // decrypting the wanted block gives a plaintext whose ciphertext begins with the mark.
    const std::string wanted = std::string("\xEF\xBB\xBF") + std::string(13, 'k');
    const std::string firstBlock = brenhall::AesCbcDecryptRaw(wanted, brenhall::GetContainerIv(), key);
    ASSERT_EQ(firstBlock.size(), 16u);
    const std::string plaintext = firstBlock + "{\"rest\":1}";
    const std::string ciphertext = brenhall::EncryptWithFixedIv(plaintext, key);
    ASSERT_EQ(ciphertext.compare(0, 3, "\xEF\xBB\xBF"), 0);

    const std::wstring path = L"C:\\data\\config.enc";
    WriteBytes(path, ciphertext);
    bool ok = false;
    EXPECT_EQ(brenhall::ReadDecryptedFile(path, key, ok), plaintext);
    EXPECT_TRUE(ok);

    WriteBytes(path, brenhall::EncryptWithFixedIv("\xEF\xBB\xBF{\"a\":2}", key));
    EXPECT_EQ(brenhall::ReadDecryptedFile(path, key, ok), "{\"a\":2}");
    EXPECT_TRUE(ok);
}

}  // namespace
