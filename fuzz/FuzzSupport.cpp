#include "FuzzSupport.h"

#include <fstream>
#include <random>
#include <system_error>

#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

namespace dwfuzz {

namespace {

// The policy code logs refused files as errors; millions of runs must not fill the terminal.
const bool kQuietLogs = [] {
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    quiet.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);
    return true;
}();

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::random_device random;
        path = std::filesystem::temp_directory_path() / ("dwfuzz-" + std::to_string(random()));
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& ScratchDir() {
    (void)kQuietLogs;
    static Scratch scratch;
    return scratch.path;
}

std::wstring WinPath(const std::filesystem::path& path) {
    std::wstring w = L"Z:";
    for (char c : path.string())
        w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Input::Piece() {
    std::string piece;
    while (pos_ < size_ && data_[pos_] != '\0') piece.push_back(data_[pos_++]);
    if (pos_ < size_) ++pos_;
    return piece;
}

std::wstring WideFromBytes(std::string_view bytes) {
    std::wstring w;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return w;
}

}  // namespace dwfuzz
