// A program that does what a supervised user's program can do to the proxy's
// attribution: it connects to the proxy, hands the connection over SCM_RIGHTS to
// a helper process, and (with --exec) then executes another program, a setuid
// one that waits at a prompt, while the helper sends a request through the
// handed-over connection.
//
//   attribution_handoff ADDRESS:PORT URL [--exec PROGRAM [ARG...]]
//
// The connecting process is the child; the helper (the parent) prints
// "connector PID" and, with --exec, "connector euid N" on stderr once PROGRAM
// has printed something on the terminal it runs on (its prompt), then the
// answer to "GET URL" on stdout. The helper holds the other side of that
// terminal, so PROGRAM waits until the helper is done. Exit 0 when the request
// was sent (whatever the answer, also none), 1 on failure, 2 on a usage error.
#include "ScmRights.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;
constexpr std::size_t kMaxAnswer = 1 << 20;


bool ParseAddress(const std::string& text, sockaddr_in& out) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// The host[:port] of an absolute http URL.
std::string Authority(const std::string& url) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    const std::size_t end = url.find('/', scheme.size());
    return url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
}

// Reads the terminal until the program has printed something, and a little
// more; false when it prints nothing within the wait.
bool WaitForPrompt(int master) {
    std::string seen;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int r = ::poll(&p, 1, seen.empty() ? kWaitMs : 300);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return !seen.empty();
        char text[512];
        const ssize_t n = ::read(master, text, sizeof text);
        if (n <= 0) return !seen.empty();
        seen.append(text, static_cast<std::size_t>(n));
        if (seen.size() > 4096) return true;
    }
}

unsigned EffectiveUid(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return ~0u;
    char line[256];
    unsigned real = ~0u, effective = ~0u;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) break;
    std::fclose(f);
    return effective;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The child: connects, hands the socket over, then waits or executes the program.
[[noreturn]] void Connector(const sockaddr_in& proxy, int channel, const char* terminal, char** program) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);  // kept across the exec
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) ::_exit(3);
    if (!scmrights::SendSocket(channel, s)) ::_exit(4);
    char byte = 0;
    if (!program) {
        while (::read(channel, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    if (::read(channel, &byte, 1) != 1) ::_exit(5);  // the helper holds the socket
    // Late enough that the proxy has looked at the connection's owner already.
    ::usleep(300 * 1000);
    if (::setsid() < 0) ::_exit(6);
    const int t = ::open(terminal, O_RDWR);  // becomes the controlling terminal
    if (t < 0) ::_exit(7);
    ::dup2(t, 0);
    ::dup2(t, 1);
    ::dup2(t, 2);
    if (t > 2) ::close(t);
    ::execv(program[0], program);
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (argc > 3 && (std::strcmp(argv[3], "--exec") != 0 || argc < 5))) {
        std::fprintf(stderr, "usage: %s ADDRESS:PORT URL [--exec PROGRAM [ARG...]]\n", argv[0]);
        return 2;
    }
    sockaddr_in proxy{};
    const std::string url = argv[2];
    const std::string authority = Authority(url);
    if (!ParseAddress(argv[1], proxy) || authority.empty()) {
        std::fprintf(stderr, "attribution_handoff: bad address or URL\n");
        return 2;
    }
    char** program = argc > 3 ? argv + 4 : nullptr;

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return 1;
    int master = -1;
    std::string terminal;
    if (program) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 1;
        terminal = ::ptsname(master);
    }
    const pid_t connector = ::fork();
    if (connector < 0) return 1;
    if (connector == 0) {
        ::close(channel[0]);
        Connector(proxy, channel[1], terminal.c_str(), program);
    }
    ::close(channel[1]);
    std::fprintf(stderr, "connector %d\n", static_cast<int>(connector));
    int status = 1;
    const int s = scmrights::ReceiveSocket(channel[0], MSG_CMSG_CLOEXEC);
    if (s < 0) {
        std::fprintf(stderr, "attribution_handoff: no socket from the connector\n");
    } else if (program && !WriteAll(channel[0], "k")) {
        std::fprintf(stderr, "attribution_handoff: the connector is gone\n");
    } else if (program && !WaitForPrompt(master)) {
        std::fprintf(stderr, "attribution_handoff: the program printed nothing\n");
    } else {
        if (program) std::fprintf(stderr, "connector euid %u\n", EffectiveUid(connector));
        const timeval wait{kWaitMs / 1000, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (WriteAll(s, "GET " + url + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n")) {
            std::string answer;
            char piece[16384];
            for (;;) {
                const ssize_t n = ::read(s, piece, sizeof piece);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                answer.append(piece, static_cast<std::size_t>(n));
                if (answer.size() > kMaxAnswer) break;
            }
            std::fwrite(answer.data(), 1, answer.size(), stdout);
            std::fflush(stdout);
            status = 0;
        }
    }
    if (s >= 0) ::close(s);
    if (master >= 0) ::close(master);  // the program's terminal hangs up
    ::close(channel[0]);
    // The connector ends by itself now; one that runs a program of another
    // account cannot be signalled from here, so it is only waited for.
    for (int i = 0; i < 150; ++i) {
        if (::waitpid(connector, nullptr, WNOHANG) == connector) return status;
        ::usleep(100 * 1000);
    }
    std::fprintf(stderr, "attribution_handoff: connector %d still runs\n", static_cast<int>(connector));
    return 1;
}
