// Loopback listeners and helper processes for the signal tests, kept apart
// from the Windows headers (the host's socket headers declare the same names).
#pragma once

#include <string>
#include <vector>

namespace tcptest {

// A listener on 127.0.0.1 or ::1 with a port of the system's choice.
class Listener {
public:
    explicit Listener(bool ipv6);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Ok() const { return fd_ >= 0; }
    int Port() const { return port_; }
    std::string Address() const;  // "127.0.0.1:port" or "[::1]:port"
    // The next connection's socket (waits at most 30 s); -1 on failure.
    int Accept();

private:
    int fd_ = -1;
    int port_ = 0;
    bool ipv6_;
};

struct Helper {
    int pid = -1;
    int input = -1;  // closing it ends the helper
};

// Copies the helper program to `copyPath` (so that each copy has its own image),
// starts it with the connection arguments and waits for its "ready".
Helper StartHelper(const std::string& program, const std::string& copyPath,
                   const std::vector<std::string>& args);
void StopHelper(Helper& helper);

// True when the peer of the accepted socket reset it within 30 s.
bool WaitReset(int fd);
// True when the socket has neither an error nor an end pending.
bool IsOpen(int fd);
void Close(int fd);
// A connection to 127.0.0.1:port from this process; -1 on failure.
int Connect(int port);

}  // namespace tcptest

namespace tcptest {
bool IsRoot();
}  // namespace tcptest
