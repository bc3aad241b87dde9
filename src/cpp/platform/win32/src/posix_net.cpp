#include "posix_net.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dwplatform::posixnet {
namespace {

int HostFamily(int windowsFamily) {
    switch (windowsFamily) {
        case 2:
            return AF_INET;
        case 23:
            return AF_INET6;
        case 0:
            return AF_UNSPEC;
        default:
            return -1;
    }
}

}  // namespace

int Socket(int windowsFamily, int type, int protocol, int* error) {
    int family = HostFamily(windowsFamily);
    if (family < 0 || family == AF_UNSPEC) {
        *error = EAFNOSUPPORT;
        return -1;
    }
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) *error = errno;
    return fd;
}

int Close(int fd, int* error) {
    int sockType = 0;
    socklen_t len = sizeof sockType;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &sockType, &len) != 0) {
        *error = ENOTSOCK;
        return -1;
    }
    if (::close(fd) != 0) {
        *error = errno;
        return -1;
    }
    return 0;
}

int ParseAddress(int windowsFamily, const char* text, void* out) {
    int family = HostFamily(windowsFamily);
    if (family != AF_INET && family != AF_INET6) return -1;
    return ::inet_pton(family, text, out);
}

}  // namespace dwplatform::posixnet
