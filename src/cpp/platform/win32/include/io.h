// The C runtime's low-level file calls with wide paths. Descriptors are small
// integers; share modes are enforced between opens of the same file in this
// and in other processes. _O_TEXT is accepted and behaves like _O_BINARY.
#pragma once

#include <windows.h>
#include <share.h>
#include <cstdint>

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_RANDOM 0x0010
#define _O_SEQUENTIAL 0x0020
#define _O_TEMPORARY 0x0040
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_SHORT_LIVED 0x1000
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _O_RAW _O_BINARY
#define _O_WTEXT 0x10000
#define _O_U16TEXT 0x20000
#define _O_U8TEXT 0x40000

#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

// Open a file; pmode (_S_IREAD, _S_IWRITE) is read when _O_CREAT is given.
// A refused share mode gives errno EACCES and GetLastError() 32.
int _wsopen(const wchar_t* filename, int oflag, int shflag, ...);
int _wopen(const wchar_t* filename, int oflag, ...);
int _read(int fd, void* buffer, unsigned int count);
int _write(int fd, const void* buffer, unsigned int count);
int64_t _lseeki64(int fd, int64_t offset, int origin);
long _lseek(int fd, long offset, int origin);
int64_t _telli64(int fd);
int64_t _filelengthi64(int fd);
int _close(int fd);
int _commit(int fd);
// The descriptor's handle; owned by the descriptor, valid until _close.
intptr_t _get_osfhandle(int fd);
int _waccess(const wchar_t* path, int mode);
int _wunlink(const wchar_t* filename);
