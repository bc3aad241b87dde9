// Helpers shared by the fuzz harnesses: a scratch folder for the process and a reader that
// takes typed pieces off the front of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dwfuzz {

// A folder of this process, removed when it ends; created on first use.
const std::filesystem::path& ScratchDir();
// The Windows form of a path under the scratch folder ("Z:\tmp\...\name").
std::wstring WinPath(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Bytes off the front of the input; running out gives zeros and empty texts.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data)), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? static_cast<std::uint8_t>(data_[pos_++]) : 0; }
    // A piece up to the next NUL byte (or the end); the NUL is consumed.
    std::string Piece();
    std::string_view Rest() {
        const std::string_view rest(data_ + pos_, size_ - pos_);
        pos_ = size_;
        return rest;
    }
    bool Empty() const { return pos_ >= size_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// UTF-16 text from bytes, two per character, as the Windows side would hold it.
std::wstring WideFromBytes(std::string_view bytes);

}  // namespace dwfuzz
