// The host's socket calls behind the layer's winsock, kept apart because the
// host's headers and the winsock headers declare the same names.
#pragma once

namespace dwplatform::posixnet {

// Address families in Windows numbering (2, 23); the host's are used inside.
// Each returns -1 and sets *error to the host errno on failure.
int Socket(int windowsFamily, int type, int protocol, int* error);
int Close(int fd, int* error);
// 1: parsed, 0: not an address, -1: unsupported family.
int ParseAddress(int windowsFamily, const char* text, void* out);

}  // namespace dwplatform::posixnet
