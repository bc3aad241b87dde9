// The C runtime's low-level file calls with Windows share modes.
//
// Share modes hold between every open of a file, in this process and in
// others: each open keeps a second, read-only descriptor of the file and takes
// shared OFD byte-range locks far beyond any real data, one byte per fact
// ("open", "reads", "writes", "denies readers", "denies writers"). A new open
// tests the bytes that would conflict with it, under a brief exclusive flock
// on its own lock descriptor, so two opens cannot pass the test at once. A
// conflict fails at once with ERROR_SHARING_VIOLATION, as on Windows; so does
// a flock held longer than any test takes (another program's, not an open's).
#include "internal.h"

#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwplatform::detail {
namespace {

constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
constexpr off_t kOpenByte = kLockBase + 1;
constexpr off_t kReadByte = kLockBase + 2;
constexpr off_t kWriteByte = kLockBase + 3;
constexpr off_t kDenyReadByte = kLockBase + 4;
constexpr off_t kDenyWriteByte = kLockBase + 5;
// The brief lock of the test above: an open never waits longer for it.
constexpr int kShareTestMilliseconds = 200;

bool HeldByOther(int lockFd, off_t offset) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    if (::fcntl(lockFd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool TakeShared(int lockFd, off_t offset) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    return ::fcntl(lockFd, F_OFD_SETLK, &fl) == 0;
}

struct FileHandleObject : KernelObject {
    explicit FileHandleObject(int descriptor) : fd(descriptor) {}
    int fd;
};

struct OpenFile {
    int lockFd = -1;
    HANDLE handle = nullptr;
};

struct OpenTable {
    std::mutex mutex;
    std::unordered_map<int, OpenFile> files;
};

OpenTable& Opens() {
    static auto* table = new OpenTable;
    return *table;
}

int FailErrno(int err, DWORD error) {
    SetLastError(error);
    errno = err;
    return -1;
}

int ReopenReadOnly(int fd) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool FileIsOpen(const std::string& unixPath) {
    int probe = ::open(unixPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;
    bool open = HeldByOther(probe, kOpenByte);
    ::close(probe);
    return open;
}

// Refuses access that an open of the file denies: a reader while someone
// denies readers, a writer while someone denies writers. Used by calls that
// read or replace a file without keeping it open.
bool ShareConflict(const std::string& unixPath, bool read, bool write, bool anyOpen) {
    int probe = ::open(unixPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;
    bool conflict = (read && HeldByOther(probe, kDenyReadByte)) ||
                    (write && HeldByOther(probe, kDenyWriteByte)) ||
                    (anyOpen && HeldByOther(probe, kOpenByte));
    ::close(probe);
    return conflict;
}

int OpenShared(const std::wstring& path, int oflag, int shflag, int pmode) {
    if (shflag != _SH_DENYNO && shflag != _SH_DENYRD && shflag != _SH_DENYWR && shflag != _SH_DENYRW)
        return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    std::string unixPath;
    if (!ToUnixOrFail(path.c_str(), unixPath)) return -1;
    int access = oflag & (_O_RDONLY | _O_WRONLY | _O_RDWR);
    if (access == (_O_WRONLY | _O_RDWR)) return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    bool wantRead = access == _O_RDONLY || access == _O_RDWR;
    bool wantWrite = access == _O_WRONLY || access == _O_RDWR;
    bool denyRead = shflag == _SH_DENYRD || shflag == _SH_DENYRW;
    bool denyWrite = shflag == _SH_DENYWR || shflag == _SH_DENYRW;

    struct stat st {};
    bool exists = ::stat(unixPath.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return FailErrno(EACCES, ERROR_ACCESS_DENIED);
        // A FIFO, socket or device is no file on a Windows volume; opening a FIFO would
        // also block until a writer comes, and a device may never end.
        if (!S_ISREG(st.st_mode)) return FailErrno(EACCES, ERROR_ACCESS_DENIED);
        if ((oflag & _O_CREAT) && (oflag & _O_EXCL)) return FailErrno(EEXIST, ERROR_FILE_EXISTS);
        // A read-only file refuses writers, also for root.
        if ((wantWrite || (oflag & _O_TRUNC)) && !(st.st_mode & S_IWUSR))
            return FailErrno(EACCES, ERROR_ACCESS_DENIED);
    } else if (!(oflag & _O_CREAT)) {
        return FailErrno(ENOENT, NotFoundError(unixPath));
    }

    int flags = O_CLOEXEC | (access == _O_RDONLY ? O_RDONLY : access == _O_WRONLY ? O_WRONLY : O_RDWR);
    if (oflag & _O_CREAT) flags |= O_CREAT;
    if (oflag & _O_EXCL) flags |= O_EXCL;
    if (oflag & _O_APPEND) flags |= O_APPEND;
    mode_t mode = (pmode & _S_IWRITE) ? 0666 : 0444;
    int fd = ::open(unixPath.c_str(), flags, mode);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return FailErrno(ENOENT, NotFoundError(unixPath));
        return FailErrno(err, ErrnoToWin32(err));
    }
    int lockFd = ReopenReadOnly(fd);
    if (lockFd >= 0) {
        // Held only for the test by an open under way; whoever holds it longer
        // is no open of ours, and the open fails as a conflicting one would.
        if (!LockWithin(lockFd, kShareTestMilliseconds)) {
            ::close(lockFd);
            ::close(fd);
            return FailErrno(EACCES, ERROR_SHARING_VIOLATION);
        }
        bool conflict = (wantRead && HeldByOther(lockFd, kDenyReadByte)) ||
                        (wantWrite && HeldByOther(lockFd, kDenyWriteByte)) ||
                        (denyRead && HeldByOther(lockFd, kReadByte)) ||
                        (denyWrite && HeldByOther(lockFd, kWriteByte));
        if (!conflict) {
            TakeShared(lockFd, kOpenByte);
            if (wantRead) TakeShared(lockFd, kReadByte);
            if (wantWrite) TakeShared(lockFd, kWriteByte);
            if (denyRead) TakeShared(lockFd, kDenyReadByte);
            if (denyWrite) TakeShared(lockFd, kDenyWriteByte);
        }
        ::flock(lockFd, LOCK_UN);
        if (conflict) {
            ::close(lockFd);
            ::close(fd);
            return FailErrno(EACCES, ERROR_SHARING_VIOLATION);
        }
    }
    if ((oflag & _O_TRUNC) && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        if (lockFd >= 0) ::close(lockFd);
        ::close(fd);
        return FailErrno(err, ErrnoToWin32(err));
    }
    auto& table = Opens();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.files[fd] = OpenFile{lockFd, nullptr};
    return fd;
}

}  // namespace dwplatform::detail

using dwplatform::detail::FailErrno;

int _wsopen(const wchar_t* filename, int oflag, int shflag, ...) {
    int pmode = 0;
    if (oflag & _O_CREAT) {
        va_list ap;
        va_start(ap, shflag);
        pmode = va_arg(ap, int);
        va_end(ap);
    }
    DW_FAULT_POINT("_wsopen", -1);
    if (!filename) return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    return dwplatform::detail::OpenShared(filename, oflag, shflag, pmode);
}

int _wopen(const wchar_t* filename, int oflag, ...) {
    int pmode = 0;
    if (oflag & _O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        pmode = va_arg(ap, int);
        va_end(ap);
    }
    DW_FAULT_POINT("_wopen", -1);
    if (!filename) return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    return dwplatform::detail::OpenShared(filename, oflag, _SH_DENYNO, pmode);
}

int _read(int fd, void* buffer, unsigned int count) {
    DW_FAULT_POINT("_read", -1);
    if (count > INT_MAX || (!buffer && count)) return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            if (done) break;
            return FailErrno(err, dwplatform::detail::ErrnoToWin32(err));
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int _write(int fd, const void* buffer, unsigned int count) {
    DW_FAULT_POINT("_write", -1);
    if (count > INT_MAX || (!buffer && count)) return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    size_t done = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            return FailErrno(err, dwplatform::detail::ErrnoToWin32(err));
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int64_t _lseeki64(int fd, int64_t offset, int origin) {
    DW_FAULT_POINT("_lseeki64", -1);
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
        return FailErrno(EINVAL, ERROR_INVALID_PARAMETER);
    off_t pos = ::lseek(fd, static_cast<off_t>(offset), origin);
    if (pos < 0) {
        int err = errno;
        return FailErrno(err, err == EINVAL ? ERROR_NEGATIVE_SEEK : dwplatform::detail::ErrnoToWin32(err));
    }
    return pos;
}

long _lseek(int fd, long offset, int origin) {
    return static_cast<long>(_lseeki64(fd, offset, origin));
}

int64_t _telli64(int fd) {
    return _lseeki64(fd, 0, SEEK_CUR);
}

int64_t _filelengthi64(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FailErrno(EBADF, ERROR_INVALID_HANDLE);
    return st.st_size;
}

int _close(int fd) {
    DW_FAULT_POINT("_close", -1);
    dwplatform::detail::OpenFile entry;
    bool known = false;
    {
        auto& table = dwplatform::detail::Opens();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.files.find(fd);
        if (it != table.files.end()) {
            entry = it->second;
            known = true;
            table.files.erase(it);
        }
    }
    if (known) {
        if (entry.handle) dwplatform::detail::RemoveHandle(entry.handle);
        if (entry.lockFd >= 0) ::close(entry.lockFd);
    }
    if (::close(fd) != 0) return FailErrno(EBADF, ERROR_INVALID_HANDLE);
    return 0;
}

int _commit(int fd) {
    if (::fsync(fd) != 0) return FailErrno(EBADF, ERROR_INVALID_HANDLE);
    return 0;
}

intptr_t _get_osfhandle(int fd) {
    auto invalid = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    if (::fcntl(fd, F_GETFD) < 0) {
        FailErrno(EBADF, ERROR_INVALID_HANDLE);
        return invalid;
    }
    auto& table = dwplatform::detail::Opens();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto& entry = table.files[fd];
    if (!entry.handle)
        entry.handle =
            dwplatform::detail::InsertHandle(std::make_shared<dwplatform::detail::FileHandleObject>(fd));
    return reinterpret_cast<intptr_t>(entry.handle);
}

BOOL SetEndOfFile(HANDLE hFile) {
    DW_FAULT_POINT("SetEndOfFile", FALSE);
    auto file = dwplatform::detail::LookupHandleAs<dwplatform::detail::FileHandleObject>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    off_t pos = ::lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(file->fd, pos) != 0) {
        SetLastError(dwplatform::detail::ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

int _waccess(const wchar_t* path, int mode) {
    std::string unixPath;
    if (!dwplatform::detail::ToUnixOrFail(path, unixPath)) return -1;
    struct stat st {};
    if (::stat(unixPath.c_str(), &st) != 0)
        return FailErrno(ENOENT, dwplatform::detail::NotFoundError(unixPath));
    if ((mode & 2) && !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR))
        return FailErrno(EACCES, ERROR_ACCESS_DENIED);
    return 0;
}

int _wunlink(const wchar_t* filename) {
    if (!DeleteFileW(filename)) {
        errno = dwplatform::detail::Win32ToErrno(GetLastError());
        return -1;
    }
    return 0;
}
