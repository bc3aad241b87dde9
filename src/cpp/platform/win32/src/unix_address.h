// Abstract AF_UNIX addresses for the layer's cross-process channels (service
// controls; the own names of test pipe clients): no file to leave behind, and
// names stay per root. Named pipes themselves are socket files (pipes.cpp):
// an abstract name can be bound first by anybody.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace dwplatform::detail {

inline socklen_t MakeAbstractAddress(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = std::min(name.size(), sizeof addr.sun_path - 2);
    std::memcpy(addr.sun_path + 1, name.data(), len);  // abstract: leading zero byte
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

}  // namespace dwplatform::detail
