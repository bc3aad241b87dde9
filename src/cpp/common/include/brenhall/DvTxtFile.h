// The settings-file container: a 126-byte header (signature, version text,
// write time, total length, SHA-1 of the header) and an AES-128-CBC payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenhall {

class DvTxtFile {
public:
    static constexpr std::size_t kHeaderSize = 126;

    explicit DvTxtFile(const std::wstring& path);
    DvTxtFile(const DvTxtFile&) = delete;
    DvTxtFile& operator=(const DvTxtFile&) = delete;
    virtual ~DvTxtFile();

    // Every operation throws BhFileException naming the path.
    void Open(bool forReading);
    void ReadHeader();
    std::int64_t GetVersion();
    // A version of -1 stores the current version plus one (32-bit arithmetic).
    void Write(const void* data, std::uint32_t length, std::int64_t version);
    std::string Read();

    // Fields of the header as last read or written.
    std::int64_t GetWriteTime() const;
    std::int32_t GetStoredLength() const;
    // What the last exception's fixed text leaves out (a short header's size, a folder given as
    // the path, a short write without a system error), for a log line of its own; else empty.
    const std::string& GetFailureDetail() const { return detail_; }

private:
    void Close();

    int descriptor_ = -1;
    std::wstring path_;
    std::uint8_t header_[kHeaderSize] = {};
    std::string detail_;
};

struct TxtFileVersionResult {
    bool failed = false;
    std::wstring path;
    std::string error;
};

// The version, or -1 with failed set and the exception's description in error.
std::int64_t TryGetTxtFileVersion(TxtFileVersionResult& result);

}  // namespace brenhall
