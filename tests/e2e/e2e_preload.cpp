// A library that a supervised user loads into one of the product's programs
// (LD_PRELOAD). Before the program's own code runs it either sends one request
// through the proxy (DW_E2E_PROXY host:port, DW_E2E_URL an http address) and
// prints the answer, or starts a program (DW_E2E_EXEC) and prints "exit N"
// (126: the start was refused); then it ends the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Request(const std::string& proxy, const std::string& url) {
    const std::size_t colon = proxy.rfind(':');
    if (colon == std::string::npos) _exit(2);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(proxy.c_str() + colon + 1)));
    if (inet_pton(AF_INET, proxy.substr(0, colon).c_str(), &address.sin_addr) != 1) _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    const std::size_t hostStart = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
    const std::string host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(4);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    fflush(stdout);
    _exit(0);
}

void Start(const char* program) {
    const pid_t child = fork();
    if (child == 0) {
        execl(program, program, static_cast<char*>(nullptr));
        _exit(errno == EPERM || errno == EACCES ? 126 : 127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fflush(stdout);
    _exit(0);
}

__attribute__((constructor)) void Run() {
    auto take = [](const char* name) {
        const char* value = getenv(name);
        std::string out = value ? value : "";
        unsetenv(name);
        return out;
    };
    // Once only: the programs started from here get none of it.
    unsetenv("LD_PRELOAD");
    const std::string program = take("DW_E2E_EXEC"), proxy = take("DW_E2E_PROXY"), url = take("DW_E2E_URL");
    if (!program.empty()) Start(program.c_str());
    if (!proxy.empty() && !url.empty()) Request(proxy, url);
}

}  // namespace
