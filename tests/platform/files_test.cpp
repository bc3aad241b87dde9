// Files through the Win32 and C runtime calls: share modes, attributes,
// deletion rules, find, copy, paths and the program's own name.
#include <windows.h>
#include <io.h>
#include <share.h>

#include <dwplatform/paths.h>
#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dwplatform::testing::ScopedPlatformRoot;

class FilesTest : public ::testing::Test {
protected:
    ScopedPlatformRoot root_;
    const std::wstring file_ = L"C:\\data\\file.bin";

    void SetUp() override { root_.WriteFile(file_, "content"); }

    int Open(int oflag, int share) {
        return _wsopen(file_.c_str(), oflag | _O_BINARY, share, _S_IREAD | _S_IWRITE);
    }
};

TEST_F(FilesTest, ShareModesBetweenOpensOfOneProcess) {
    struct Case {
        int firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    };
    const Case cases[] = {
        {_O_RDONLY, _SH_DENYNO, _O_RDWR, _SH_DENYNO, true},
        {_O_RDONLY, _SH_DENYWR, _O_RDONLY, _SH_DENYNO, true},
        {_O_RDONLY, _SH_DENYWR, _O_WRONLY, _SH_DENYNO, false},
        {_O_RDONLY, _SH_DENYRD, _O_RDONLY, _SH_DENYNO, false},
        {_O_RDONLY, _SH_DENYRD, _O_WRONLY, _SH_DENYNO, true},
        {_O_RDWR, _SH_DENYRW, _O_RDONLY, _SH_DENYNO, false},
        {_O_RDWR, _SH_DENYRW, _O_WRONLY, _SH_DENYNO, false},
        // The newcomer's own share mode must tolerate the access already granted.
        {_O_WRONLY, _SH_DENYNO, _O_RDONLY, _SH_DENYWR, false},
        {_O_RDONLY, _SH_DENYNO, _O_WRONLY, _SH_DENYRD, false},
        {_O_RDONLY, _SH_DENYNO, _O_RDONLY, _SH_DENYWR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess
                                        << "/" << c.secondShare);
        int first = Open(c.firstAccess, c.firstShare);
        ASSERT_GE(first, 0);
        SetLastError(0);
        errno = 0;
        int second = Open(c.secondAccess, c.secondShare);
        if (c.secondOpens) {
            EXPECT_GE(second, 0);
        } else {
            EXPECT_EQ(-1, second);
            EXPECT_EQ(EACCES, errno);
            EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
        }
        if (second >= 0) _close(second);
        _close(first);
        // Once closed, nothing is held any more.
        int again = Open(_O_RDWR, _SH_DENYRW);
        EXPECT_GE(again, 0);
        _close(again);
    }
}

TEST_F(FilesTest, ShareModeHoldsAcrossProcesses) {
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = Open(_O_RDONLY, _SH_DENYWR);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        _close(fd);
        (void)!write(toParent[1], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    ASSERT_EQ('y', c);
    EXPECT_EQ(-1, Open(_O_WRONLY, _SH_DENYNO));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_FALSE(DeleteFileW(file_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    int reader = Open(_O_RDONLY, _SH_DENYNO);
    EXPECT_GE(reader, 0);
    _close(reader);
    ASSERT_EQ(1, write(toChild[1], &c, 1));
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    int status = 0;
    waitpid(pid, &status, 0);
    int writer = Open(_O_WRONLY, _SH_DENYNO);
    EXPECT_GE(writer, 0);
    _close(writer);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A program that can read a file can flock it: that is no open of the file,
// and an open fails at once with a sharing violation instead of waiting.
TEST_F(FilesTest, AForeignLockOnTheFileNeverMakesAnOpenWait) {
    const int holder = ::open(root_.UnixPath(file_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, ::flock(holder, LOCK_EX));
    for (int oflag : {_O_RDONLY, _O_RDWR}) {
        EXPECT_EQ(-1, Open(oflag, _SH_DENYNO));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    }
    ::close(holder);
    const int fd = Open(_O_RDWR, _SH_DENYNO);
    EXPECT_GE(fd, 0);
    _close(fd);
}

TEST_F(FilesTest, ReadWriteSeekAndCutThroughTheHandle) {
    int fd = Open(_O_RDWR, _SH_DENYNO);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(7, _lseeki64(fd, 0, SEEK_END));
    EXPECT_EQ(3, _write(fd, "XYZ", 3));
    EXPECT_EQ(2, _lseeki64(fd, 2, SEEK_SET));
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(0, _lseeki64(fd, 0, SEEK_SET));
    char buf[16] = {};
    EXPECT_EQ(2, _read(fd, buf, sizeof buf));
    EXPECT_EQ("co", std::string(buf, 2));
    EXPECT_EQ(0, _close(fd));
    EXPECT_FALSE(SetEndOfFile(h));  // the handle went with the descriptor
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(-1, _close(fd));
}

TEST_F(FilesTest, OpenErrors) {
    struct Case {
        const wchar_t* path;
        int oflag;
        int err;
        DWORD error;
    };
    root_.WriteFile(L"C:\\data\\ro.txt", "r");
    ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\ro.txt", FILE_ATTRIBUTE_READONLY));
    // Without a writer, opening a FIFO would block for ever.
    ASSERT_EQ(::mkfifo(root_.UnixPath(L"C:\\data\\fifo").c_str(), 0600), 0);
    const Case cases[] = {
        {L"C:\\data\\fifo", _O_RDONLY, EACCES, ERROR_ACCESS_DENIED},
        {L"C:\\data\\fifo", _O_WRONLY, EACCES, ERROR_ACCESS_DENIED},
        {L"C:\\data\\missing.bin", _O_RDONLY, ENOENT, ERROR_FILE_NOT_FOUND},
        {L"C:\\nofolder\\missing.bin", _O_RDONLY, ENOENT, ERROR_PATH_NOT_FOUND},
        {L"C:\\data", _O_RDONLY, EACCES, ERROR_ACCESS_DENIED},
        {L"C:\\data\\ro.txt", _O_WRONLY, EACCES, ERROR_ACCESS_DENIED},
        {L"C:\\data\\file.bin", _O_WRONLY | _O_CREAT | _O_EXCL, EEXIST, ERROR_FILE_EXISTS},
        {L"Q:\\elsewhere.bin", _O_RDONLY, ENOENT, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dwplatform::WideToUtf8(c.path));
        errno = 0;
        EXPECT_EQ(-1, _wsopen(c.path, c.oflag | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE));
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ(c.error, GetLastError());
    }
    // A refused truncating open leaves the data alone.
    int holder = Open(_O_RDONLY, _SH_DENYWR);
    EXPECT_EQ(-1, Open(_O_WRONLY | _O_TRUNC, _SH_DENYNO));
    _close(holder);
    EXPECT_EQ("content", root_.ReadFile(file_).value_or(""));
}

TEST_F(FilesTest, CreateWithoutWritePermissionMakesReadOnlyFile) {
    int fd = _wsopen(L"C:\\data\\new.txt", _O_CREAT | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(2, _write(fd, "hi", 2));
    _close(fd);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
              GetFileAttributesW(L"C:\\data\\new.txt"));
}

TEST_F(FilesTest, ReadOnlyFileRefusesDeletionEvenForRoot) {
    ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              GetFileAttributesW(file_.c_str()));
    EXPECT_FALSE(DeleteFileW(file_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(file_.c_str()));
    EXPECT_TRUE(DeleteFileW(file_.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(file_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(FilesTest, RecordedAttributesDoNotOutliveTheFile) {
    ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(DeleteFileW(file_.c_str()));
    root_.WriteFile(file_, "again");
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(file_.c_str()));
}

TEST_F(FilesTest, DeleteAndRemoveDirectoryErrors) {
    ASSERT_TRUE(CreateDirectoryW(L"C:\\data\\sub", nullptr));
    EXPECT_FALSE(CreateDirectoryW(L"C:\\data\\sub", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    struct Case {
        const char* name;
        BOOL result;
        DWORD error;
    };
    std::vector<Case> cases;
    auto run = [&](const char* name, BOOL result) { cases.push_back({name, result, GetLastError()}); };
    run("delete a folder", DeleteFileW(L"C:\\data\\sub"));
    run("delete missing", DeleteFileW(L"C:\\data\\nothing"));
    run("delete in missing folder", DeleteFileW(L"C:\\nothing\\x"));
    run("remove non-empty", RemoveDirectoryW(L"C:\\data"));
    run("remove missing", RemoveDirectoryW(L"C:\\data\\nothing"));
    run("remove a file", RemoveDirectoryW(file_.c_str()));
    const DWORD expected[] = {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                              ERROR_DIR_NOT_EMPTY, ERROR_FILE_NOT_FOUND, ERROR_DIRECTORY};
    ASSERT_EQ(std::size(expected), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(cases[i].result);
        EXPECT_EQ(expected[i], cases[i].error);
    }
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\data\\sub"));
}

TEST_F(FilesTest, FindFirstFileMatchesWildcardsWithoutCase) {
    root_.WriteFile(L"C:\\data\\a.TXT", "12345");
    root_.WriteFile(L"C:\\data\\b.txt", "");
    root_.WriteFile(L"C:\\data\\c.dat", "");
    CreateDirectoryW(L"C:\\data\\dir.txt", nullptr);
    struct Case {
        const wchar_t* pattern;
        std::set<std::wstring> names;
    };
    const Case cases[] = {
        {L"C:\\data\\*.txt", {L"a.TXT", L"b.txt", L"dir.txt"}},
        {L"c:/DATA/?.dat", {L"c.dat"}},
        {L"C:\\data\\*", {L".", L"..", L"a.TXT", L"b.txt", L"c.dat", L"dir.txt", L"file.bin"}},
        {L"C:\\data\\*.*", {L".", L"..", L"a.TXT", L"b.txt", L"c.dat", L"dir.txt", L"file.bin"}},
        {L"C:\\data\\A.txt", {L"a.TXT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dwplatform::WideToUtf8(c.pattern));
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(c.pattern, &data);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        std::set<std::wstring> names;
        do {
            names.insert(data.cFileName);
            if (std::wstring(data.cFileName) == L"a.TXT") {
                EXPECT_EQ(5u, data.nFileSizeLow);
                EXPECT_EQ(0u, data.nFileSizeHigh);
                EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), data.dwFileAttributes);
            }
            if (std::wstring(data.cFileName) == L"dir.txt") {
                EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            }
        } while (FindNextFileW(h, &data));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
        EXPECT_TRUE(FindClose(h));
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(FilesTest, FindFirstFileFailures) {
    WIN32_FIND_DATAW data;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(L"C:\\data\\*.none", &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(L"C:\\nofolder\\*", &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(FilesTest, CopyFileHonoursFailIfExistsAndCopiesReadOnly) {
    root_.WriteFile(L"C:\\data\\other.bin", "other");
    EXPECT_FALSE(CopyFileW(file_.c_str(), L"C:\\data\\other.bin", TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    EXPECT_TRUE(CopyFileW(file_.c_str(), L"C:\\data\\other.bin", FALSE));
    EXPECT_EQ("content", root_.ReadFile(L"C:\\data\\other.bin").value_or(""));
    EXPECT_FALSE(CopyFileW(L"C:\\data\\missing", L"C:\\data\\x", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(CopyFileW(file_.c_str(), L"C:\\data\\copy.bin", TRUE));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
              GetFileAttributesW(L"C:\\data\\copy.bin"));
    EXPECT_FALSE(CopyFileW(L"C:\\data\\other.bin", L"C:\\data\\copy.bin", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(FilesTest, PathConversions) {
    std::string driveC = root_.DriveC().string();
    EXPECT_EQ(driveC + "/data/file.bin", dwplatform::WindowsPathToUnix(L"C:\\data\\file.bin"));
    EXPECT_EQ(driveC + "/data/file.bin",
              dwplatform::WindowsPathToUnix(L"c:/DATA/File.BIN"));  // found by case
    EXPECT_EQ(driveC + "/data/New.bin", dwplatform::WindowsPathToUnix(L"C:\\Data\\x\\..\\.\\New.bin"));
    EXPECT_EQ("/opt/x", dwplatform::WindowsPathToUnix(L"Z:\\opt\\x"));
    EXPECT_EQ("/", dwplatform::WindowsPathToUnix(L"Z:\\"));
    std::uint32_t error = 0;
    EXPECT_EQ("", dwplatform::WindowsPathToUnix(L"D:\\x", &error));
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND), error);
    EXPECT_EQ("", dwplatform::WindowsPathToUnix(L"\\\\server\\share\\x", &error));
    EXPECT_EQ(L"Z:\\opt\\x", dwplatform::UnixPathToWindows("/opt/x"));
    EXPECT_EQ(L"Z:\\", dwplatform::UnixPathToWindows("/"));
    EXPECT_EQ(L"C:\\data\\file.bin", dwplatform::UnixPathToWindows(driveC + "/data/file.bin"));
    EXPECT_EQ(L"C:\\", dwplatform::UnixPathToWindows(driveC));
    EXPECT_EQ(L"C:\\a\\c", dwplatform::FullWindowsPath(L"c:/a/b/../c/."));
}

// Unix names that are not UTF-8 have a Windows form that names the same file: listed,
// opened and created under exactly those bytes, never under a replacement character.
TEST_F(FilesTest, NamesThatAreNotUtf8MapLosslessly) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"valid UTF-8", "caf\xC3\xA9", L"caf\u00E9"},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"lone 0xFF", "a\xFF", L"a\xDCFF"},
        {"truncated sequence", "b\xC3", L"b\xDCC3"},
        {"overlong slash", "\xC0\xAF", L"\xDCC0\xDCAF"},
        {"encoded surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
        {"cut four-byte sequence", "\xF0\x9F\x98z", L"\xDCF0\xDC9F\xDC98z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dwplatform::UnixNameToWide(c.bytes), c.wide);
        EXPECT_EQ(dwplatform::WideToUnixName(c.wide), c.bytes);

        // An existing file found by listing opens under the listed name.
        const std::string unixDir = root_.UnixPath(L"C:\\data");
        {
            std::FILE* f = std::fopen((unixDir + "/" + c.bytes + ".old").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        WIN32_FIND_DATAW found{};
        const std::wstring pattern = L"C:\\data\\" + c.wide + L".old";
        HANDLE find = FindFirstFileW(pattern.c_str(), &found);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        EXPECT_EQ(std::wstring(found.cFileName), c.wide + L".old");
        const std::wstring listed = std::wstring(L"C:\\data\\") + found.cFileName;
        const int fd = _wsopen(listed.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO);
        EXPECT_GE(fd, 0);
        if (fd >= 0) _close(fd);

        // A file created under the wide name has exactly the bytes as its Unix name.
        const std::wstring created = L"C:\\data\\" + c.wide + L".new";
        const int out =
            _wsopen(created.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
        ASSERT_GE(out, 0);
        _close(out);
        EXPECT_EQ(::access((unixDir + "/" + c.bytes + ".new").c_str(), F_OK), 0);
        EXPECT_EQ(dwplatform::UnixPathToWindows(unixDir + "/" + c.bytes + ".new"), created);
    }
}

TEST_F(FilesTest, RelativePathsFollowTheCurrentDirectory) {
    wchar_t saved[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\data"));
    wchar_t now[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, now);
    EXPECT_EQ(std::wstring(L"C:\\data"), now);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(L"file.bin"));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(L"\\data\\file.bin"));
    ASSERT_TRUE(SetCurrentDirectoryW(saved));
}

TEST_F(FilesTest, ModuleFileNameIsTheProgramInZForm) {
    wchar_t name[1024];
    DWORD n = GetModuleFileNameW(nullptr, name, 1024);
    ASSERT_GT(n, 3u);
    std::wstring full(name, n);
    EXPECT_EQ(L"Z:\\", full.substr(0, 3));
    char self[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(std::string(self), dwplatform::WindowsPathToUnix(full));

    // Too small: truncated, terminated, nSize returned, error 122.
    wchar_t small[6];
    SetLastError(0);
    EXPECT_EQ(6u, GetModuleFileNameW(nullptr, small, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(full.substr(0, 5), std::wstring(small));
}

TEST_F(FilesTest, InjectedFailuresHitTheNamedCallOnly) {
    dwplatform::testing::InjectFailure("DeleteFileW", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(file_.c_str()));
    EXPECT_FALSE(DeleteFileW(file_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(file_.c_str()));
    EXPECT_TRUE(DeleteFileW(file_.c_str()));  // only one failure was asked for

    root_.WriteFile(file_, "x");
    dwplatform::testing::InjectFailure("_wsopen", ERROR_SHARING_VIOLATION, -1);
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(-1, Open(_O_RDONLY, _SH_DENYNO));
        EXPECT_EQ(EACCES, errno);
    }
    dwplatform::testing::ClearFailures();
    int fd = Open(_O_RDONLY, _SH_DENYNO);
    EXPECT_GE(fd, 0);
    _close(fd);
}

}  // namespace
