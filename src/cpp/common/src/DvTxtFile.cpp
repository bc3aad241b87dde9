#include <brenhall/DvTxtFile.h>

#include <brenhall/Crypto.h>
#include <brenhall/Exceptions.h>
#include <brenhall/Files.h>
#include <brenhall/Text.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

namespace brenhall {

namespace {

constexpr char kSignature[] = "BH01";
constexpr std::size_t kVersionOffset = 6;
constexpr std::size_t kVersionSize = 20;
constexpr std::size_t kTimeOffset = 26;
constexpr std::size_t kLengthOffset = 38;
constexpr std::size_t kChecksumOffset = 106;

void StoreLittleEndian(std::uint8_t* target, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) target[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A system error, or -1 where the system reports none.
std::int32_t ErrorOrFormat() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<std::int32_t>(error) : -1;
}

}  // namespace

DvTxtFile::DvTxtFile(const std::wstring& path) : path_(path) {}

DvTxtFile::~DvTxtFile() {
    Close();
}

void DvTxtFile::Close() {
    if (descriptor_ != -1) {
        _close(descriptor_);
        descriptor_ = -1;
    }
}

void DvTxtFile::Open(bool forReading) {
    Close();
    detail_.clear();
    if (FileExists(path_)) {
        const int flags = (forReading ? _O_RDONLY : _O_RDWR) | _O_BINARY;
        const int descriptor = _wsopen(path_.c_str(), flags, _SH_DENYNO);
        if (descriptor < 0)
            throw BhFileException(path_, "Can't open", static_cast<std::int32_t>(GetLastError()));
        descriptor_ = descriptor;
        // Also when writing: a damaged file is never overwritten through this class.
        ReadHeader();
        return;
    }
    if (IsFolder(path_)) detail_ = "the path is a folder";
    if (forReading) throw BhFileException(path_, "File not exists", 2);
    // A folder never opens here: the create call's own error is reported.
    const int descriptor =
        _wsopen(path_.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_TRUNC, _SH_DENYNO, _S_IWRITE);
    if (descriptor < 0) throw BhFileException(path_, "Can't open", static_cast<std::int32_t>(GetLastError()));
    descriptor_ = descriptor;
    std::memset(header_, 0, sizeof(header_));
    std::memcpy(header_, kSignature, 4);
}

void DvTxtFile::ReadHeader() {
    SetLastError(0);
    const int got = _read(descriptor_, header_, static_cast<unsigned int>(kHeaderSize));
    if (got != static_cast<int>(kHeaderSize)) {
        // A short file is no system error: the code is then 0.
        if (got >= 0) {
            detail_ = std::to_string(got) + " bytes, shorter than the " + std::to_string(kHeaderSize) +
                      "-byte header";
        }
        throw BhFileException(path_, "Can't read header", static_cast<std::int32_t>(GetLastError()));
    }
    // Only the first letter of the signature is tested.
    if (header_[0] != static_cast<std::uint8_t>(kSignature[0]))
        throw BhFileException(path_, "Invalid file signature", -1);
    const std::string checksum = Sha1Digest(header_, kChecksumOffset);
    if (std::memcmp(checksum.data(), header_ + kChecksumOffset, checksum.size()) != 0)
        throw BhFileException(path_, "Invalid header checksum", -1);
}

namespace {

std::string VersionText(const std::uint8_t* header) {
    const char* text = reinterpret_cast<const char*>(header + kVersionOffset);
    std::size_t length = 0;
    while (length < kVersionSize && text[length] != '\0') ++length;
    return std::string(text, length);
}

}  // namespace

std::int64_t DvTxtFile::GetVersion() {
    Open(true);
    Close();
    return StringToInt64(VersionText(header_));
}

void DvTxtFile::Write(const void* data, std::uint32_t length, std::int64_t version) {
    detail_.clear();
    // The target is opened for writing as if it were written in place: a read-only or
    // locked file fails here with "Can't open" and the system's code, a damaged one with
    // its header error, before anything is written; its header gives the version to count
    // on from. A folder fails as the create call fails on it.
    if (IsFolder(path_)) {
        Open(false);
        Close();
    }
    if (FileExists(path_)) {
        Open(false);
        Close();
    } else {
        std::memset(header_, 0, sizeof(header_));
        std::memcpy(header_, kSignature, 4);
    }
    if (version == -1) {
        // 32-bit arithmetic: the largest version wraps to the smallest.
        const auto stored = static_cast<std::uint32_t>(StringToInt(VersionText(header_)));
        version = static_cast<std::int32_t>(stored + 1u);
    }
    const std::string versionText = Int64ToString(version);
    std::memset(header_ + kVersionOffset, 0, kVersionSize);
    std::memcpy(header_ + kVersionOffset, versionText.data(), versionText.size());

    const std::string plaintext(static_cast<const char*>(data), data != nullptr ? length : 0);
    const std::string ciphertext = EncryptWithFixedIv(plaintext, GetContainerKey());

    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    StoreLittleEndian(header_ + kTimeOffset, static_cast<std::uint64_t>(now), 8);
    const auto total = static_cast<std::int32_t>(kHeaderSize + ciphertext.size());
    StoreLittleEndian(header_ + kLengthOffset, static_cast<std::uint32_t>(total), 4);
    const std::string checksum = Sha1Digest(header_, kChecksumOffset);
    std::memcpy(header_ + kChecksumOffset, checksum.data(), checksum.size());

    // Written whole beside the file and then put in its place: a write that fails half-way
    // (disk full, file-size limit) leaves the previous file as it was.
    const std::wstring temporary = path_ + L".tmp";
    const int descriptor =
        _wsopen(temporary.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_TRUNC, _SH_DENYNO, _S_IWRITE);
    if (descriptor < 0) {
        const auto error = static_cast<std::int32_t>(GetLastError());
        detail_ = "the file written beside it, " + WStringToString(temporary, CP_UTF8) + ", did not open";
        throw BhFileException(path_, "Can't open", error);
    }
    descriptor_ = descriptor;
    SetLastError(0);
    const int headerWritten = _write(descriptor_, header_, static_cast<unsigned int>(kHeaderSize));
    const int payloadWritten =
        headerWritten == static_cast<int>(kHeaderSize)
            ? _write(descriptor_, ciphertext.data(), static_cast<unsigned int>(ciphertext.size()))
            : 0;
    DWORD writeError = GetLastError();
    const std::int64_t written =
        std::int64_t{headerWritten > 0 ? headerWritten : 0} + (payloadWritten > 0 ? payloadWritten : 0);
    bool complete = written == total;
    if (complete && _commit(descriptor_) != 0) {
        writeError = GetLastError();
        complete = false;
    }
    Close();
    if (complete &&
        !MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        writeError = GetLastError();
        complete = false;
    }
    if (!complete) {
        DeleteFileW(temporary.c_str());
        if (writeError == 0) {
            detail_ = std::to_string(written) + " of " + std::to_string(total) + " bytes written";
        }
        // The code is the system's, 0 when it reported none.
        SetLastError(writeError);
        throw BhFileException(path_, "Write error", static_cast<std::int32_t>(writeError));
    }
}

std::string DvTxtFile::Read() {
    Open(true);
    SetLastError(0);
    const std::int64_t size = _lseeki64(descriptor_, 0, SEEK_END);
    _lseeki64(descriptor_, static_cast<std::int64_t>(kHeaderSize), SEEK_SET);
    const std::int64_t expected = size - static_cast<std::int64_t>(kHeaderSize);
    std::string ciphertext;
    int got = 0;
    if (expected > 0) {
        ciphertext.resize(static_cast<std::size_t>(expected));
        got = _read(descriptor_, ciphertext.data(), static_cast<unsigned int>(expected));
    }
    if (expected < 0 || got != expected) {
        // A short read must not pass for an empty payload: the caller keeps what it had.
        const std::int32_t code = ErrorOrFormat();
        Close();
        throw BhFileException(path_, "Can't read content", code);
    }
    bool ok = false;
    std::string plaintext = DecryptWithFixedIv(ciphertext, GetContainerKey(), ok);
    if (!ok) throw BhFileException(path_, "Invalid file content", -1);
    Close();
    return plaintext;
}

namespace {

std::uint64_t LoadLittleEndian(const std::uint8_t* source, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{source[i]} << (8 * i);
    return value;
}

}  // namespace

std::int64_t DvTxtFile::GetWriteTime() const {
    return static_cast<std::int64_t>(LoadLittleEndian(header_ + kTimeOffset, 8));
}

std::int32_t DvTxtFile::GetStoredLength() const {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(LoadLittleEndian(header_ + kLengthOffset, 4)));
}

std::int64_t TryGetTxtFileVersion(TxtFileVersionResult& result) {
    DvTxtFile file(result.path);
    try {
        return file.GetVersion();
    } catch (const BhFileException& e) {
        result.failed = true;
        result.error = e.GetDescription();
        return -1;
    }
}

}  // namespace brenhall
