// What a supervised user's own program does to the session pipe, for the
// end-to-end test. Runs on the machine in DW_PLATFORM_ROOT.
//
//   pipe_intruder serve NAME [MESSAGE]     serves \\.\pipe\NAME through the platform layer: prints
//                                          "ok" or "error N" (exit code N); with MESSAGE writes it
//                                          to the first client; serves until standard input ends
//   pipe_intruder listen PATH              a listening socket bound at PATH past the layer: "ok",
//                                          or "error ERRNO" (exit 1); until standard input ends
//   pipe_intruder listen-abstract NAME     the same in the abstract namespace, under the name a
//                                          pipe NAME of this machine had there before pipes became
//                                          socket files
//   pipe_intruder connect-exec PIDFILE PATH COUNT PROGRAM ARG...
//                                          writes its pid to PIDFILE, connects COUNT times to the
//                                          socket at PATH, then runs PROGRAM in its place with the
//                                          connections open (a set-user-id PROGRAM runs as its owner)
//   pipe_intruder flood PATH SECONDS       connects to PATH and hangs up, again and again; prints
//                                          the number of connections made
#include <windows.h>

#include <dwplatform/platform.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <sys/time.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void WaitForEndOfInput() {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

socklen_t Address(const std::string& path, bool abstract, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    size_t len = std::min(path.size(), sizeof addr.sun_path - 1 - offset);
    std::memcpy(addr.sun_path + offset, path.data(), len);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + len + (abstract ? 0 : 1));
}

int Connect(const std::string& path, int flags) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | flags, 0);
    timeval limit{1, 0};  // a full queue holds a connect this long at most
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr;
    socklen_t len = Address(path, false, addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int Listen(const std::string& path, bool abstract) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr;
    socklen_t len = Address(path, abstract, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
        std::printf("error %d\n", errno);
        return 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
}

int Serve(const char* name, const char* message) {
    std::string narrow = std::string("\\\\.\\pipe\\") + name;
    std::wstring pipe(narrow.begin(), narrow.end());
    HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 255, 4096, 4096, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        std::printf("error %lu\n", static_cast<unsigned long>(error));
        return static_cast<int>(error);
    }
    std::printf("ok\n");
    std::fflush(stdout);
    if (message) {
        if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            DWORD written = 0;
            WriteFile(h, message, static_cast<DWORD>(std::strlen(message)), &written, nullptr);
        }
    }
    WaitForEndOfInput();
    CloseHandle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve" && (argc == 3 || argc == 4)) return Serve(argv[2], argc == 4 ? argv[3] : nullptr);
    if (command == "listen" && argc == 3) return Listen(argv[2], false);
    if (command == "listen-abstract" && argc == 3) {
        char key[32];
        std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(dwplatform::PlatformRoot().string()));
        return Listen(std::string("dwpipe/") + key + "/" + argv[2], true);
    }
    if (command == "connect-exec" && argc >= 6) {
        if (FILE* f = std::fopen(argv[2], "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i)
            if (Connect(argv[3], 0) < 0) {  // kept open across the exec
                std::perror("connect");
                return 1;
            }
        ::execvp(argv[5], argv + 5);
        std::perror("exec");
        return 1;
    }
    if (command == "flood" && argc == 4) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
        unsigned long made = 0;
        while (std::chrono::steady_clock::now() < until) {
            int fd = Connect(argv[2], SOCK_CLOEXEC);
            if (fd >= 0) {
                ++made;
                ::close(fd);
            }
        }
        std::printf("%lu\n", made);
        return 0;
    }
    std::fprintf(stderr, "usage: see the comment at the top of pipe_intruder.cpp\n");
    return 64;
}
