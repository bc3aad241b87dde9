// Named pipes through the Win32 calls: message boundaries, overlapped connects
// and writes, cancellation, the client's identity, a client in another
// process of the same root, where a name's socket file lives and which folders
// are believed, one namespace across accounts, and each end's knowledge of the
// other's account as recorded at the connect.
#include <sddl.h>
#include <windows.h>
#include <wtsapi32.h>

#include <dwplatform/kernel.h>
#include <dwplatform/testing.h>
#include <dwplatform/testing_sessions.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr DWORD kBound = 30000;
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT;
constexpr uid_t kNobody = 65534;

namespace fs = std::filesystem;

// The account of a token, as SID text.
std::wstring TokenSid(HANDLE token) {
    BYTE buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return L"?";
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer);
    LPWSTR text = nullptr;
    if (!user->User.Sid || !ConvertSidToStringSidW(user->User.Sid, &text)) return L"?";
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

std::wstring OwnSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"?";
    std::wstring sid = TokenSid(token);
    CloseHandle(token);
    return sid;
}

// The account the calling thread sees while it impersonates the pipe's client.
std::wstring ImpersonatedSid(HANDLE server, DWORD* session = nullptr) {
    if (!ImpersonateNamedPipeClient(server)) return L"error " + std::to_wstring(GetLastError());
    HANDLE token = nullptr;
    BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    RevertToSelf();
    if (!opened) return L"error " + std::to_wstring(GetLastError());
    std::wstring sid = TokenSid(token);
    DWORD size = 0;
    if (session) GetTokenInformation(token, TokenSessionId, session, sizeof *session, &size);
    CloseHandle(token);
    return sid;
}

// kernel_helper in a process of its own, run as `uid` (root only for another
// account), with its standard input and output on pipes.
struct Helper {
    pid_t pid = -1;
    int in = -1, out = -1;

    Helper(uid_t uid, std::vector<std::string> args) {
        args.insert(args.begin(), DW_KERNEL_HELPER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            if (uid != ::geteuid() &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(100);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(101);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Helper() { Finish(); }
    // Its first line of output (bounded wait).
    std::string Line() {
        std::string line;
        char c = 0;
        pollfd p{out, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(kBound)) == 1 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Ends its input and waits; its exit code (-1 when it did not exit).
    int Finish() {
        if (pid <= 0) return -1;
        if (in >= 0) ::close(in);
        in = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        if (out >= 0) ::close(out);
        out = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

class PipeTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    std::vector<HANDLE> handles;

    void TearDown() override {
        dwplatform::pipes::PresentClientsAs(0);
        for (HANDLE h : handles) CloseHandle(h);
    }

    HANDLE Keep(HANDLE h) {
        if (h && h != INVALID_HANDLE_VALUE) handles.push_back(h);
        return h;
    }
    void Close(HANDLE h) {
        std::erase(handles, h);
        CloseHandle(h);
    }

    HANDLE Server(const wchar_t* name, bool overlapped = true, DWORD flags = 0, DWORD instances = 255,
                  LPSECURITY_ATTRIBUTES sa = nullptr) {
        return Keep(CreateNamedPipeW(name,
                                     PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0) | flags,
                                     kPipeMode, instances, 4096, 4096, 1000, sa));
    }
    HANDLE Client(const wchar_t* name, bool messageMode = true, bool overlapped = false) {
        HANDLE h = Keep(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr));
        if (h != INVALID_HANDLE_VALUE && messageMode) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            EXPECT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
        }
        return h;
    }
    HANDLE Event() { return Keep(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

    // Connects the instance to a new client; returns the client.
    HANDLE Connected(HANDLE server, const wchar_t* name, bool messageMode = true) {
        HANDLE client = Client(name, messageMode);
        EXPECT_NE(INVALID_HANDLE_VALUE, client);
        OVERLAPPED ov{};
        ov.hEvent = Event();
        EXPECT_FALSE(ConnectNamedPipe(server, &ov));
        EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
        return client;
    }

    // One overlapped write on the server end, completed.
    static bool Write(HANDLE server, const std::string& bytes) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        BOOL ok = WriteFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(server, &ov, &written, TRUE);
        CloseHandle(ov.hEvent);
        return ok && written == bytes.size();
    }
};

TEST_F(PipeTest, ReadsKeepMessageBoundaries) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_boundaries";
    HANDLE server = Server(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = Connected(server, name);
    const std::vector<std::string> messages = {"one", "two-two", std::string(3000, 'x'), "z"};
    for (const auto& m : messages) ASSERT_TRUE(Write(server, m));
    for (const auto& m : messages) {
        char buffer[4096];
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
        EXPECT_EQ(m, std::string(buffer, got)) << "one read, one message";
    }
}

TEST_F(PipeTest, LongerMessageComesInPiecesWithMoreData) {
    struct Case {
        bool messageMode;
        DWORD pieceResult;  // of every read that leaves bytes behind
    } cases[] = {{true, ERROR_MORE_DATA}, {false, ERROR_SUCCESS}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageMode ? "message read mode" : "byte read mode");
        std::wstring name = L"\\\\.\\pipe\\pt_more_" + std::to_wstring(n++);
        HANDLE server = Server(name.c_str());
        HANDLE client = Connected(server, name.c_str(), c.messageMode);
        ASSERT_TRUE(Write(server, "0123456789"));
        ASSERT_TRUE(Write(server, "next"));
        std::string whole;
        for (DWORD expected : {4u, 4u, 2u}) {
            char buffer[4];
            DWORD got = 0;
            SetLastError(0);
            BOOL ok = ReadFile(client, buffer, sizeof buffer, &got, nullptr);
            EXPECT_EQ(expected, got);
            if (expected == 4) {
                EXPECT_EQ(c.pieceResult == ERROR_SUCCESS, ok != FALSE);
                if (!ok) {
                    EXPECT_EQ(c.pieceResult, GetLastError());
                }
            } else {
                EXPECT_TRUE(ok) << "the last piece ends the message";
            }
            whole.append(buffer, got);
        }
        EXPECT_EQ("0123456789", whole);
        char buffer[16];
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
        EXPECT_EQ("next", std::string(buffer, got)) << "the next message is not merged into the rest";
    }
}

TEST_F(PipeTest, OverlappedConnectIsPendingUntilAClientComes) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_pending";
    HANDLE server = Server(name);
    OVERLAPPED ov{};
    ov.hEvent = Event();
    SetEvent(ov.hEvent);  // the call resets it
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov.hEvent, 50));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &bytes, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    char buffer[8];
    DWORD got = 0;
    EXPECT_FALSE(WriteFile(server, "x", 1, &got, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), GetLastError()) << "no client yet";

    HANDLE client = Client(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, kBound));
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &bytes, TRUE));
    ASSERT_TRUE(Write(server, "hello"));
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ("hello", std::string(buffer, got));
}

TEST_F(PipeTest, ClientBeforeConnectIsReportedAsConnected) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_first";
    HANDLE server = Server(name);
    HANDLE client = Client(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    OVERLAPPED ov{};
    ov.hEvent = Event();
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov.hEvent, 0))
        << "535 is a failure: the caller sets the event itself";
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError()) << "still connected";
}

TEST_F(PipeTest, NamesAndInstanceRules) {
    struct Case {
        const wchar_t* path;
        DWORD error;
    } opens[] = {
        {L"\\\\.\\pipe\\pt_nobody", ERROR_FILE_NOT_FOUND},
        {L"C:\\Windows\\notes.txt", ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : opens) {
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateFileW(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateNamedPipeW(L"pt_no_prefix", PIPE_ACCESS_DUPLEX, kPipeMode, 1, 0, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateNamedPipeW(L"\\\\.\\pipe\\pt_bad", PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    const wchar_t* name = L"\\\\.\\PIPE\\pt_Instances";
    HANDLE first = Server(name, true, FILE_FLAG_FIRST_PIPE_INSTANCE, 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              Server(L"\\\\.\\pipe\\PT_INSTANCES", true, FILE_FLAG_FIRST_PIPE_INSTANCE, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "names ignore case";
    HANDLE second = Server(name, true, 0, 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Server(name, true, 0, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError()) << "beyond the instance limit";
    Close(first);
    Close(second);
    EXPECT_NE(INVALID_HANDLE_VALUE, Server(name, true, FILE_FLAG_FIRST_PIPE_INSTANCE, 2))
        << "the name is free again once its last instance is closed";
}

TEST_F(PipeTest, SecurityAttributesAreRecorded) {
    BYTE aclBytes[64];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE server = Server(L"\\\\.\\pipe\\pt_security", true, 0, 1, &sa);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    auto record = dwplatform::testing::GetObjectSecurity(server);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->hasDacl);
    EXPECT_EQ(std::vector<std::uint8_t>(aclBytes, aclBytes + acl->AclSize), record->dacl);
}

TEST_F(PipeTest, WriteToAClientThatDoesNotReadTimesOutAndCancels) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_stuck";
    HANDLE server = Server(name);
    HANDLE client = Connected(server, name);
    const std::string message(1000, 'm');
    OVERLAPPED ov{};
    ov.hEvent = Event();
    int accepted = 0;
    DWORD written = 0;
    for (;; ++accepted) {
        ASSERT_LT(accepted, 100000) << "the pipe never filled";
        if (!WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &written, &ov)) break;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 0)) << "a write done at once sets the event";
    }
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov.hEvent, 300));
    EXPECT_TRUE(CancelIoEx(server, &ov));
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &written, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_EQ(0u, written);
    EXPECT_FALSE(CancelIoEx(server, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError()) << "nothing pending any more";

    // What was written arrives whole; the cancelled message does not.
    std::vector<char> buffer(4096);
    for (int i = 0; i < accepted; ++i) {
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(client, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr));
        ASSERT_EQ(message.size(), got);
    }
    ASSERT_TRUE(Write(server, "after"));
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(client, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr));
    EXPECT_EQ("after", std::string(buffer.data(), got));
}

TEST_F(PipeTest, PendingWriteCompletesWhenTheClientReads) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_drain";
    HANDLE server = Server(name);
    HANDLE client = Connected(server, name);
    const std::string message(1000, 'd');
    OVERLAPPED ov{};
    ov.hEvent = Event();
    DWORD written = 0;
    int accepted = 0;
    while (WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &written, &ov)) ++accepted;
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    std::thread reader([&] {
        std::vector<char> buffer(2048);
        DWORD got = 0;
        for (int i = 0; i <= accepted; ++i) ReadFile(client, buffer.data(), 2048, &got, nullptr);
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, kBound));
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
    EXPECT_EQ(message.size(), written);
    reader.join();
}

TEST_F(PipeTest, ClientProcessAndSession) {
    dwplatform::testing::SetSessions(
        {{0, WTSDisconnected, L"Services"}, {3, WTSActive, L"Console", L"anna", L""}});
    const DWORD simulated = dwplatform::testing::AddSimulatedProcess(L"C:\\Apps\\agent.exe", L"anna", 3);
    DWORD ownSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &ownSession));
    struct Case {
        DWORD presentAs;
        DWORD pid;
        DWORD session;
    } cases[] = {{0, GetCurrentProcessId(), ownSession}, {simulated, simulated, 3}};
    int n = 0;
    HANDLE server = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "client pid " << c.pid);
        std::wstring name = L"\\\\.\\pipe\\pt_who_" + std::to_wstring(n++);
        server = Server(name.c_str());
        ULONG value = 0;
        EXPECT_FALSE(GetNamedPipeClientProcessId(server, &value));
        EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
        dwplatform::pipes::PresentClientsAs(c.presentAs);
        Connected(server, name.c_str());
        dwplatform::pipes::PresentClientsAs(0);
        ASSERT_TRUE(GetNamedPipeClientProcessId(server, &value));
        EXPECT_EQ(c.pid, value);
        ASSERT_TRUE(GetNamedPipeClientSessionId(server, &value));
        EXPECT_EQ(c.session, value);
    }
    dwplatform::testing::InjectFailure("GetNamedPipeClientSessionId", ERROR_ACCESS_DENIED);
    ULONG value = 0;
    EXPECT_FALSE(GetNamedPipeClientSessionId(server, &value));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(PipeTest, DisconnectAndClientCloseBreakThePipe) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_break";
    HANDLE server = Server(name);
    HANDLE client = Connected(server, name);
    ASSERT_TRUE(Write(server, "kept"));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    char buffer[16];
    DWORD got = 0;
    EXPECT_FALSE(WriteFile(server, "x", 1, &got, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError())
        << "overlapped handle needs a record";
    OVERLAPPED ov{};
    ov.hEvent = Event();
    EXPECT_FALSE(WriteFile(server, "x", 1, &got, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
    // The client's reads end with a broken pipe.
    while (ReadFile(client, buffer, sizeof buffer, &got, nullptr)) {
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    Close(client);

    // The instance takes a new client; that one's close breaks the server's writes.
    HANDLE second = Connected(server, name);
    ASSERT_TRUE(Write(server, "again"));
    ASSERT_TRUE(ReadFile(second, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ("again", std::string(buffer, got));
    Close(second);
    EXPECT_FALSE(Write(server, "gone"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());
}

TEST_F(PipeTest, ClosingAnInstanceEndsItsPendingConnect) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_close";
    HANDLE server = Server(name);
    auto* ov = new OVERLAPPED{};
    ov->hEvent = Event();
    EXPECT_FALSE(ConnectNamedPipe(server, ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    Close(server);
    // Done and signalled by the time CloseHandle returns; the record may go.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov->hEvent, 0));
    EXPECT_EQ(static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED), ov->Internal);
    delete ov;
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client(name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(PipeTest, CancelEndsAPendingConnect) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_cancel";
    HANDLE server = Server(name);
    OVERLAPPED ov{};
    ov.hEvent = Event();
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_TRUE(CancelIoEx(server, nullptr));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &bytes, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    // The instance may connect again.
    HANDLE client = Client(name);
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    ASSERT_TRUE(Write(server, "ok"));
    char buffer[4];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
}

TEST_F(PipeTest, ClientInAnotherProcessOfTheRoot) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_cross";
    HANDLE server = Server(name);
    OVERLAPPED ov{};
    ov.hEvent = Event();
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    std::vector<std::string> store{DW_KERNEL_HELPER, "pipe-read", "pt_cross", "from the server"};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawn(&pid, DW_KERNEL_HELPER, nullptr, nullptr, argv.data(), environ));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, kBound));
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(server, &ov, &bytes, TRUE));
    ULONG clientPid = 0, clientSession = 0, helperSession = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &clientPid));
    EXPECT_EQ(static_cast<ULONG>(pid), clientPid);
    ASSERT_TRUE(GetNamedPipeClientSessionId(server, &clientSession));
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(pid), &helperSession));
    EXPECT_EQ(helperSession, clientSession);
    EXPECT_TRUE(Write(server, "from the server"));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the helper read exactly the message";

    // Another process cannot add instances to a name this one serves.
    store = {DW_KERNEL_HELPER, "pipe-create", "pt_cross"};
    argv.clear();
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(0, ::posix_spawn(&pid, DW_KERNEL_HELPER, nullptr, nullptr, argv.data(), environ));
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), WEXITSTATUS(status));
}

// --- where names live and who holds them ---------------------------------------------

fs::path PipesFolder(const dwplatform::testing::ScopedPlatformRoot& root) {
    return root.Root() / "pipes";
}
fs::path OwnFolder(const dwplatform::testing::ScopedPlatformRoot& root) {
    return PipesFolder(root) / std::to_string(::geteuid());
}

// A listening socket at `path` whose server has gone: the file stays behind.
bool LeaveDeadSocket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

TEST_F(PipeTest, NameIsASocketFileInTheFolderOfTheServingAccount) {
    struct Case {
        const wchar_t* name;
        std::string file;
    } cases[] = {
        {L"PT_File", "pt_file"},
        {L"a/b c", "a%2Fb%20c"},
        {L".hidden", "%2Ehidden"},
        {L"\u00fcn\u00ef.x", "%C3%BCn%C3%AF.x"},  // UTF-8 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::wstring path = std::wstring(L"\\\\.\\pipe\\") + c.name;
        HANDLE server = Server(path.c_str());
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        struct stat st {};
        ASSERT_EQ(0, ::lstat((OwnFolder(root) / c.file).c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0666u, st.st_mode & 07777) << "every account may connect; the server judges";
        HANDLE client = Client(path.c_str());
        EXPECT_NE(INVALID_HANDLE_VALUE, client);
        Close(client);
        Close(server);
        EXPECT_FALSE(fs::exists(fs::symlink_status(OwnFolder(root) / c.file))) << "removed with the last instance";
    }
    std::wstring longName = L"\\\\.\\pipe\\" + std::wstring(200, L'n');
    HANDLE server = Server(longName.c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    EXPECT_NE(INVALID_HANDLE_VALUE, Client(longName.c_str())) << "a long name is hashed";
    struct stat folder {}, parent {};
    ASSERT_EQ(0, ::stat(OwnFolder(root).c_str(), &folder));
    EXPECT_EQ(::geteuid(), folder.st_uid);
    EXPECT_EQ(0755u, folder.st_mode & 07777);
    ASSERT_EQ(0, ::stat(PipesFolder(root).c_str(), &parent));
    EXPECT_EQ(0755u, parent.st_mode & 07777) << "other accounts add no folders unless the root's owner lets them";
}

TEST_F(PipeTest, DeadServersFileIsNeverConnectedAndIsReplaced) {
    Close(Server(L"\\\\.\\pipe\\pt_first_use"));  // makes the folder
    ASSERT_TRUE(LeaveDeadSocket(OwnFolder(root) / "pt_stale"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client(L"\\\\.\\pipe\\pt_stale"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    HANDLE server = Server(L"\\\\.\\pipe\\pt_stale", true, FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();
    HANDLE client = Connected(server, L"\\\\.\\pipe\\pt_stale");
    ASSERT_TRUE(Write(server, "fresh"));
    char buffer[8];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ("fresh", std::string(buffer, got));
}

TEST_F(PipeTest, FoldersThatFailTheirCheckAreNotUsed) {
    const bool root_ = ::geteuid() == 0;
    struct Case {
        const char* what;
        fs::path (*target)(const dwplatform::testing::ScopedPlatformRoot&);
        mode_t mode;
        bool clientsReach;      // a live server of the folder is found
        bool newServerWorks;    // another name can be served
    } cases[] = {
        {"own folder writable by its group", OwnFolder, 0775, false, root_},  // root moves it aside
        {"own folder writable by others", OwnFolder, 0757, false, root_},
        {"parent writable by others", PipesFolder, 0777, false, false},
        {"parent writable by others, sticky", PipesFolder, 01777, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring live = L"\\\\.\\pipe\\pt_live_" + std::to_wstring(n);
        std::wstring next = L"\\\\.\\pipe\\pt_next_" + std::to_wstring(n++);
        HANDLE server = Server(live.c_str());
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        ASSERT_EQ(0, ::chmod(c.target(root).c_str(), c.mode));
        SetLastError(0);
        HANDLE client = Client(live.c_str());
        EXPECT_EQ(c.clientsReach, client != INVALID_HANDLE_VALUE);
        if (!c.clientsReach) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        }
        SetLastError(0);
        HANDLE other = Server(next.c_str());
        EXPECT_EQ(c.newServerWorks, other != INVALID_HANDLE_VALUE);
        if (!c.newServerWorks) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        }
        for (HANDLE h : std::vector<HANDLE>(handles)) Close(h);
        ::chmod(PipesFolder(root).c_str(), 0755);
        fs::remove_all(PipesFolder(root));
    }
    if (!root_) return;
    // A folder under the account's number that another account made: moved aside by root.
    fs::create_directories(OwnFolder(root));
    ASSERT_TRUE(LeaveDeadSocket(OwnFolder(root) / "pt_foreign"));
    ASSERT_EQ(0, ::chown(OwnFolder(root).c_str(), kNobody, kNobody));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client(L"\\\\.\\pipe\\pt_foreign"));
    HANDLE server = Server(L"\\\\.\\pipe\\pt_foreign", true, FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    struct stat st {};
    ASSERT_EQ(0, ::stat(OwnFolder(root).c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "a folder of its own";
    int aside = 0;
    for (const auto& e : fs::directory_iterator(PipesFolder(root)))
        if (e.path().filename().string().rfind(".foreign-0-", 0) == 0) ++aside;
    EXPECT_EQ(1, aside) << "the foreign folder is kept for inspection";
    EXPECT_NE(INVALID_HANDLE_VALUE, Connected(server, L"\\\\.\\pipe\\pt_foreign"));
}

TEST_F(PipeTest, EachEndKnowsTheOthersAccountFromTheConnect) {
    dwplatform::testing::SetSessions(
        {{0, WTSDisconnected, L"Services"}, {3, WTSActive, L"Console", L"anna", L""}});
    const DWORD anna = dwplatform::testing::AddSimulatedProcess(L"C:\\Apps\\agent.exe", L"anna", 3);
    const std::wstring annaSid = dwplatform::machine::LookupAccount(L"anna");
    const wchar_t* name = L"\\\\.\\pipe\\pt_accounts";
    HANDLE server = Server(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    EXPECT_EQ(L"error " + std::to_wstring(ERROR_CANNOT_IMPERSONATE), ImpersonatedSid(server)) << "no client yet";
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());

    // The client's side: the server's process and account.
    HANDLE client = Connected(server, name);
    dwplatform::pipes::PeerAccount account;
    ASSERT_TRUE(dwplatform::pipes::ServerAccount(client, account));
    EXPECT_EQ(GetCurrentProcessId(), account.pid);
    EXPECT_EQ(::geteuid(), account.uid);
    EXPECT_EQ(::getegid(), account.gid);
    EXPECT_EQ(OwnSid(), account.sid);
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeServerProcessId(client, &pid));
    EXPECT_EQ(GetCurrentProcessId(), pid);
    ASSERT_TRUE(GetNamedPipeServerProcessId(server, &pid));
    EXPECT_EQ(GetCurrentProcessId(), pid);
    EXPECT_FALSE(dwplatform::pipes::ServerAccount(server, account));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(OwnSid(), ImpersonatedSid(server));
    ASSERT_TRUE(DisconnectNamedPipe(server));

    // The server's side: the account a (simulated) client connected with.
    struct Case {
        std::wstring connectedAs;
        std::wstring expected;
    } cases[] = {{L"", annaSid}, {L"S-1-5-18", L"S-1-5-18"}};
    for (const auto& c : cases) {
        dwplatform::pipes::PresentClientsAs(anna, c.connectedAs);
        Connected(server, name);
        dwplatform::pipes::PresentClientsAs(0);
        DWORD session = 99;
        EXPECT_EQ(c.expected, ImpersonatedSid(server, &session));
        EXPECT_EQ(3u, session);
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "reverted";
        ASSERT_TRUE(DisconnectNamedPipe(server));
    }
}

// Accounts other than the test's own: root only.
class PipeAccountsTest : public PipeTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "other accounts need root";
        fs::permissions(root.Root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        Close(Server(L"\\\\.\\pipe\\pt_first_use"));
        // Open to every account, as the root's owner may make it.
        ASSERT_EQ(0, ::chmod(PipesFolder(root).c_str(), 01777));
    }
};

TEST_F(PipeAccountsTest, NameHeldByOneAccountIsNotServedByAnother) {
    // Another account holds the name: root can neither join nor claim it.
    Helper theirs(kNobody, {"pipe-serve", "pt_theirs"});
    ASSERT_EQ("ok", theirs.Line());
    for (DWORD flags : {0u, static_cast<DWORD>(FILE_FLAG_FIRST_PIPE_INSTANCE)}) {
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, Server(L"\\\\.\\pipe\\pt_theirs", true, flags));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    }
    // A client reaches it and can tell whose it is.
    HANDLE client = Client(L"\\\\.\\pipe\\pt_theirs");
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    dwplatform::pipes::PeerAccount account;
    ASSERT_TRUE(dwplatform::pipes::ServerAccount(client, account));
    EXPECT_EQ(kNobody, account.uid);
    EXPECT_EQ(static_cast<DWORD>(theirs.pid), account.pid);
    EXPECT_NE(L"S-1-5-18", account.sid);
    Close(client);
    EXPECT_EQ(0, theirs.Finish());
    EXPECT_NE(INVALID_HANDLE_VALUE, Server(L"\\\\.\\pipe\\pt_theirs", true, FILE_FLAG_FIRST_PIPE_INSTANCE))
        << "free once their server has gone";

    // Root holds a name: the other account cannot create it.
    HANDLE ours = Server(L"\\\\.\\pipe\\pt_ours");
    ASSERT_NE(INVALID_HANDLE_VALUE, ours);
    Helper create(kNobody, {"pipe-create", "pt_ours"});
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), create.Finish());

    // Without the open parent another account has no folder to serve from.
    ASSERT_EQ(0, ::chmod(PipesFolder(root).c_str(), 0755));
    fs::remove_all(PipesFolder(root) / std::to_string(kNobody));
    Helper closed(kNobody, {"pipe-create", "pt_closed"});
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), closed.Finish());
}

TEST_F(PipeAccountsTest, NoOtherAccountStandsInFrontOfRoot) {
    HANDLE server = Server(L"\\\\.\\pipe\\pt_front");
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    // Another account binds the same file name in its own folder, past the layer.
    Helper squatter(kNobody,
                    {"socket-listen", (PipesFolder(root) / std::to_string(kNobody) / "pt_front").string()});
    ASSERT_EQ("ok", squatter.Line());
    for (int i = 0; i < 3; ++i) {
        HANDLE client = Connected(server, L"\\\\.\\pipe\\pt_front");
        dwplatform::pipes::PeerAccount account;
        ASSERT_TRUE(dwplatform::pipes::ServerAccount(client, account));
        EXPECT_EQ(0u, account.uid);
        EXPECT_EQ(GetCurrentProcessId(), account.pid);
        ASSERT_TRUE(DisconnectNamedPipe(server));
        Close(client);
    }
}

TEST_F(PipeAccountsTest, ClientIsKnownByTheAccountItConnectedWith) {
    const wchar_t* name = L"\\\\.\\pipe\\pt_became_root";
    HANDLE server = Server(name, false);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    const std::string path = (OwnFolder(root) / "pt_became_root").string();
    int ready[2], hold[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(hold));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connects as nobody, then becomes root again (as a set-user-id program would).
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setresgid(kNobody, kNobody, 0) != 0 || ::setresuid(0, kNobody, 0) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) ::_exit(5);
        (void)!::write(ready[1], "x", 1);
        char c = 0;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(static_cast<ULONG>(child), pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(nullptr, process);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
    EXPECT_EQ(L"S-1-5-18", TokenSid(token)) << "the process runs as root now";
    CloseHandle(token);
    CloseHandle(process);
    std::wstring connected = ImpersonatedSid(server);
    EXPECT_NE(L"S-1-5-18", connected) << "but it connected as nobody";
    EXPECT_EQ(0u, connected.rfind(L"S-1-5-21-", 0));
    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
