// Named pipes through the Win32 calls: message boundaries, overlapped connects
// and writes, cancellation, the client's identity, and a client in another
// process of the same root.
#include <windows.h>
#include <wtsapi32.h>

#include <dwplatform/kernel.h>
#include <dwplatform/testing.h>
#include <dwplatform/testing_sessions.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr DWORD kBound = 30000;
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT;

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

}  // namespace
