// dvtxt: inspect, read and write settings-file containers.
#include <brenhall/DvTxtFile.h>
#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>

#include <windows.h>
#if __has_include(<dwplatform/paths.h>)
#include <dwplatform/paths.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char kUsage[] =
    "Usage: dvtxt COMMAND FILE [VERSION]\n"
    "Inspect, read and write settings-file containers.\n"
    "\n"
    "  dvtxt info FILE            print the version, the stored length and the time of the last write\n"
    "  dvtxt read FILE            write the decrypted payload to standard output\n"
    "  dvtxt write FILE VERSION   store standard input as the payload under VERSION\n"
    "                             (-1: the stored version plus one)\n"
    "  dvtxt --help               show this text\n"
    "\n"
    "FILE is a Windows path (C:\\data\\7.dat) or a Unix path (/tmp/7.dat, which is drive Z:).\n"
    "Errors go to standard error with the container's own description; the exit code is then 1\n"
    "(2 for a usage error).\n";

int UsageError(const char* why) {
    std::fprintf(stderr, "dvtxt: %s\n%s", why, kUsage);
    return 2;
}

// A Unix path names the same file through its Windows form (drive Z: is the
// Unix root); anything else is taken as a Windows path.
// A Windows path must be UTF-8 (a Unix path may hold any bytes): decoding other bytes
// would name another file. Empty for such an argument.
std::wstring ToWindowsPath(const std::string& argument) {
#if __has_include(<dwplatform/paths.h>)
    if (!argument.empty() && argument[0] == '/') return dwplatform::UnixPathToWindows(argument);
#endif
    if (!brenhall::IsValidUtf8(argument.data(), argument.size())) return std::wstring();
    return brenhall::StringToWString(argument, CP_UTF8);
}

bool ParseVersion(const char* text, std::int64_t& version) {
    if (*text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    version = value;
    return true;
}

std::string ReadAll(std::FILE* stream) {
    std::string data;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) data.append(buffer, got);
    return data;
}

int Info(const std::wstring& path) {
    brenhall::DvTxtFile file(path);
    const std::int64_t version = file.GetVersion();
    const std::time_t written = static_cast<std::time_t>(file.GetWriteTime());
    char when[64] = "?";
    if (const std::tm* utc = std::gmtime(&written))
        std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", utc);
    std::printf("version: %lld\nlength: %d\ntime: %lld (%s)\n", static_cast<long long>(version),
                static_cast<int>(file.GetStoredLength()), static_cast<long long>(file.GetWriteTime()), when);
    return 0;
}

int Read(const std::wstring& path) {
    brenhall::DvTxtFile file(path);
    const std::string payload = file.Read();
    if (std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "dvtxt: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

int Write(const std::wstring& path, std::int64_t version) {
    const std::string payload = ReadAll(stdin);
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "dvtxt: cannot read standard input\n");
        return 1;
    }
    brenhall::DvTxtFile file(path);
    file.Write(payload.data(), static_cast<std::uint32_t>(payload.size()), version);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) return UsageError("missing command or file");
    const std::string command = argv[1];
    const std::wstring path = ToWindowsPath(argv[2]);
    if (path.empty()) return UsageError("a Windows-form FILE must be UTF-8");
    try {
        if (command == "info" && argc == 3) return Info(path);
        if (command == "read" && argc == 3) return Read(path);
        if (command == "write" && argc == 4) {
            std::int64_t version = 0;
            if (!ParseVersion(argv[3], version)) return UsageError("VERSION must be a whole number");
            return Write(path, version);
        }
    } catch (const brenhall::BhException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return UsageError("unknown command or wrong number of arguments");
}
