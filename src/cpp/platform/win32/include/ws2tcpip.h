// TCP/IP additions to Windows Sockets 2.
#pragma once

#include <winsock2.h>

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

INT inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf);
PCSTR inet_ntop(INT Family, const VOID* pAddr, PSTR pStringBuf, size_t StringBufSize);
