// A second process for the kernel-object tests.
//   kernel_helper wait NAME TIMEOUT_MS    exit 0 when NAME was signalled, 1 on time-out
//   kernel_helper exit-on NAME CODE       waits for NAME without limit, then exits with CODE
//   kernel_helper set NAME                sets NAME and exits 0
//   kernel_helper pipe-read PIPE TEXT     reads one message from \\.\pipe\PIPE: exit 0 when it is TEXT
//   kernel_helper pipe-create PIPE        creates an instance of PIPE: exit 0, or the error code
//   kernel_helper pipe-serve PIPE         creates an instance of PIPE and prints "ok" (or "error N"),
//                                         then serves it until standard input ends
//   kernel_helper socket-listen PATH      a raw listening socket at PATH (its folder made when
//                                         missing), "ok" or "error ERRNO", until standard input ends
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::wstring Wide(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

int PipeRead(const std::wstring& pipe, const std::string& expected) {
    HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 4;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return 3;
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) return 3;
    CloseHandle(h);
    return std::string(buffer, got) == expected ? 0 : 5;
}

void WaitForEndOfInput() {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

int SocketListen(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/'));
    ::mkdir(folder.c_str(), 0755);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        std::printf("error %d\n", errno);
        return 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    std::string command = argv[1];
    std::wstring name = Wide(argv[2]);
    if (command == "pipe-read" && argc == 4) return PipeRead(L"\\\\.\\pipe\\" + name, argv[3]);
    if (command == "pipe-create" && argc == 3) {
        std::wstring pipe = L"\\\\.\\pipe\\" + name;
        HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 255, 4096, 4096, 0,
                                    nullptr);
        return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
    }
    if (command == "pipe-serve" && argc == 3) {
        std::wstring pipe = L"\\\\.\\pipe\\" + name;
        HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 255, 4096, 4096, 0,
                                    nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        std::printf("ok\n");
        std::fflush(stdout);
        WaitForEndOfInput();
        CloseHandle(h);
        return 0;
    }
    if (command == "socket-listen" && argc == 3) return SocketListen(argv[2]);
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event) return 4;
    if (command == "wait" && argc == 4) {
        DWORD r = WaitForSingleObject(event, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 3;
    }
    if (command == "exit-on" && argc == 4) {
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return 3;
        return std::atoi(argv[3]);
    }
    if (command == "set" && argc == 3) return SetEvent(event) ? 0 : 3;
    return 64;
}
