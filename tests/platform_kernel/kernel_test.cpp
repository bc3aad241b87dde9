// Events, waits and process handles through the Win32 calls, within one
// process and across processes that share the platform root.
#include <windows.h>

#include <dwplatform/kernel.h>
#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Generous bound for waits that must succeed: a broken release shows up as a
// time-out instead of a hung test.
constexpr DWORD kBound = 30000;

class KernelTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;

    void TearDown() override {
        for (pid_t pid : children_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    pid_t Spawn(const std::vector<std::string>& args) {
        std::vector<std::string> store{DW_KERNEL_HELPER};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(0, ::posix_spawn(&pid, DW_KERNEL_HELPER, nullptr, nullptr, argv.data(), environ));
        children_.push_back(pid);
        return pid;
    }

    static void WaitForWaiters(HANDLE event, DWORD count) {
        while (dwplatform::events::WaiterCount(event) < count) std::this_thread::yield();
    }

private:
    std::vector<pid_t> children_;
};

TEST_F(KernelTest, NamedEventsShareOneNamespaceAndReportExisting) {
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
    } cases[] = {
        {L"Global\\kt_a", L"kt_a"},
        {L"Local\\kt_b", L"Global\\kt_b"},
        {L"kt_c", L"Local\\kt_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.first, c.first + std::wcslen(c.first)));
        HANDLE a = CreateEventW(nullptr, TRUE, FALSE, c.first);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
        HANDLE b = CreateEventW(nullptr, TRUE, FALSE, c.second);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
        HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, c.second);
        ASSERT_NE(nullptr, opened);
        ASSERT_TRUE(SetEvent(a));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(b, 0));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 0));
        CloseHandle(a);
        CloseHandle(b);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 0)) << "an open handle keeps the event";
        CloseHandle(opened);
        SetLastError(0);
        EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, c.first)) << "the name goes with the last handle";
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}

TEST_F(KernelTest, AnsiNamesMeetWideNames) {
    HANDLE wide = CreateEventW(nullptr, FALSE, FALSE, L"Global\\kt_ansi");
    ASSERT_NE(nullptr, wide);
    HANDLE ansi = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\kt_ansi");
    ASSERT_NE(nullptr, ansi);
    HANDLE created = CreateEventA(nullptr, FALSE, FALSE, "kt_ansi");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    ASSERT_TRUE(SetEvent(ansi));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(created, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(wide, 0)) << "auto reset: taken once";
    for (HANDLE h : {wide, ansi, created}) CloseHandle(h);
}

TEST_F(KernelTest, WaitForMultipleObjectsReportsLowestSignalledIndex) {
    struct Case {
        DWORD count;
        std::vector<DWORD> signalled;
        BOOL all;
        DWORD timeout;
        DWORD expected;
    } cases[] = {
        {3, {1, 2}, FALSE, 0, WAIT_OBJECT_0 + 1}, {3, {2, 0}, FALSE, INFINITE, WAIT_OBJECT_0},
        {3, {}, FALSE, 0, WAIT_TIMEOUT},          {3, {}, FALSE, 20, WAIT_TIMEOUT},
        {3, {0, 1, 2}, TRUE, 0, WAIT_OBJECT_0},   {3, {0, 2}, TRUE, 0, WAIT_TIMEOUT},
        {64, {63}, FALSE, 0, WAIT_OBJECT_0 + 63}, {64, {40, 63}, FALSE, INFINITE, WAIT_OBJECT_0 + 40},
        {1, {0}, FALSE, INFINITE, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "count " << c.count << " all " << c.all << " timeout " << c.timeout);
        std::vector<HANDLE> events;
        for (DWORD i = 0; i < c.count; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (DWORD i : c.signalled) SetEvent(events[i]);
        EXPECT_EQ(c.expected, WaitForMultipleObjects(c.count, events.data(), c.all, c.timeout));
        for (HANDLE h : events) CloseHandle(h);
    }
}

TEST_F(KernelTest, WaitRejectsBadArguments) {
    std::vector<HANDLE> events;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i)
        events.push_back(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE withClosed[2] = {events[0], closed};
    HANDLE twice[2] = {events[0], events[0]};
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {"65 handles", MAXIMUM_WAIT_OBJECTS + 1, events.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"no handles", 0, events.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"a closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
        {"one event twice, all of them", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.all, 0));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), TRUE, 0));
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(closed, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    for (HANDLE h : events) CloseHandle(h);
}

TEST_F(KernelTest, ResetKinds) {
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(automatic, 0));
    ResetEvent(manual);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(manual, 0));
    // A pulse with nobody waiting leaves nothing behind.
    PulseEvent(manual);
    PulseEvent(automatic);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(manual, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(automatic, 0));
    CloseHandle(manual);
    CloseHandle(automatic);
}

// Threads already waiting when the event is set are released even though the
// event is reset (or pulsed) at once; an auto-reset event releases one.
TEST_F(KernelTest, SetThenResetReleasesTheThreadsWaitingAtThatMoment) {
    enum Raise { SetReset, Pulse };
    struct Case {
        const char* what;
        BOOL manual;
        Raise raise;
        int waiters;
        int released;
    } cases[] = {
        {"manual, set and reset", TRUE, SetReset, 3, 3},
        {"manual, pulse", TRUE, Pulse, 3, 3},
        {"auto, set and reset", FALSE, SetReset, 3, 1},
        {"auto, pulse", FALSE, Pulse, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE event = CreateEventW(nullptr, c.manual, FALSE, nullptr);
        std::atomic<int> released{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < c.waiters; ++i)
            threads.emplace_back([&] {
                if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++released;
            });
        WaitForWaiters(event, static_cast<DWORD>(c.waiters));
        if (c.raise == SetReset) {
            SetEvent(event);
            ResetEvent(event);
        } else {
            PulseEvent(event);
        }
        while (released < c.released) std::this_thread::yield();
        // The released threads have left; the others still wait.
        while (dwplatform::events::WaiterCount(event) > static_cast<DWORD>(c.waiters - c.released))
            std::this_thread::yield();
        EXPECT_EQ(static_cast<DWORD>(c.waiters - c.released), dwplatform::events::WaiterCount(event));
        EXPECT_EQ(c.released, released.load());
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0))
            << "nothing left signalled";
        for (int i = c.released; i < c.waiters; ++i) SetEvent(event);
        for (auto& t : threads) t.join();
        EXPECT_EQ(c.waiters, released.load());
        CloseHandle(event);
    }
}

TEST_F(KernelTest, SetThenResetReleasesAWaiterInAnotherProcess) {
    struct Case {
        const char* what;
        bool pulse;
    } cases[] = {{"set and reset", false}, {"pulse", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_kt_cross");
        pid_t pid = Spawn({"wait", "Global\\dw_kt_cross", std::to_string(kBound)});
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        ASSERT_NE(nullptr, process);
        WaitForWaiters(event, 1);
        if (c.pulse) {
            PulseEvent(event);
        } else {
            SetEvent(event);
            ResetEvent(event);
        }
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kBound));
        DWORD code = 99;
        ASSERT_TRUE(GetExitCodeProcess(process, &code));
        EXPECT_EQ(0u, code) << "the helper was released, not timed out";
        CloseHandle(process);
        CloseHandle(event);
    }
}

TEST_F(KernelTest, AutoResetEventReleasesOneProcessPerSet) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\dw_kt_auto");
    HANDLE processes[2];
    for (auto& p : processes) {
        pid_t pid = Spawn({"exit-on", "Global\\dw_kt_auto", "5"});
        p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
        ASSERT_NE(nullptr, p);
    }
    WaitForWaiters(event, 2);
    SetEvent(event);
    DWORD first = WaitForMultipleObjects(2, processes, FALSE, kBound);
    ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1);
    HANDLE other = processes[1 - (first - WAIT_OBJECT_0)];
    EXPECT_EQ(1u, dwplatform::events::WaiterCount(event)) << "the second process still waits";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(other, 0));
    SetEvent(event);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, processes, TRUE, kBound));
    for (HANDLE p : processes) {
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeProcess(p, &code));
        EXPECT_EQ(5u, code);
        CloseHandle(p);
    }
    CloseHandle(event);
}

TEST_F(KernelTest, AnotherProcessSetsAnEventThisOneWaitsOn) {
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_kt_other0"),
                        CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_kt_other1")};
    pid_t pid = Spawn({"set", "Global\\dw_kt_other1"});
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, events, FALSE, kBound));
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kBound));
        CloseHandle(process);
    }
    for (HANDLE h : events) CloseHandle(h);
}

// Any account that can read the event table can flock it: a lock held there
// never holds up another process's events once the table is made, and the
// process that would make it fails instead of waiting.
TEST_F(KernelTest, ALockHeldOnTheEventTableNeverHoldsUpEvents) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_kt_locked");
    ASSERT_NE(event, nullptr);
    const std::string table = (root.Root() / "state" / "kernel-events.bin").string();
    const int holder = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, ::flock(holder, LOCK_EX));
    int status = -1;
    pid_t setter = Spawn({"set", "Global\\dw_kt_locked"});
    ASSERT_EQ(setter, ::waitpid(setter, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    CloseHandle(event);

    // A table not made yet: the next process fails the open, within the bound.
    ::close(holder);
    ASSERT_EQ(0, ::truncate(table.c_str(), 0));
    const int again = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, ::flock(again, LOCK_EX));
    setter = Spawn({"set", "Global\\dw_kt_locked"});
    ASSERT_EQ(setter, ::waitpid(setter, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
    ::close(again);
}

TEST_F(KernelTest, ProcessHandleIsSignalledWhenTheProcessEnds) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_kt_exit");
    pid_t pid = Spawn({"exit-on", "Global\\dw_kt_exit", "7"});
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(nullptr, process);
    EXPECT_EQ(static_cast<DWORD>(pid), GetProcessId(process));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process, 0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
    // Event first, process second: the lowest signalled index is reported.
    HANDLE both[2] = {event, process};
    WaitForWaiters(event, 1);
    SetEvent(event);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, FALSE, kBound));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kBound));
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(7u, code);
    HANDLE reversed[2] = {process, event};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, reversed, FALSE, 0));
    CloseHandle(process);
    CloseHandle(event);
}

// Windows has no zombies: an ended child is reaped once its last handle is closed,
// and not before (its exit code stays readable while a handle is open).
TEST_F(KernelTest, EndedChildIsReapedWhenItsLastHandleCloses) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, L"Global\\dw_kt_reap");
    pid_t pid = Spawn({"exit-on", "Global\\dw_kt_reap", "3"});
    HANDLE first = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    HANDLE second = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, kBound));
    auto unreaped = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    };
    CloseHandle(first);
    EXPECT_TRUE(unreaped());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(second, &code));
    EXPECT_EQ(3u, code);
    CloseHandle(second);
    EXPECT_FALSE(unreaped());
    CloseHandle(event);
}

TEST_F(KernelTest, OpenProcessFailures) {
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // A process that has ended and been reaped no longer exists.
    pid_t pid = 0;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(0, ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ));
    int status = 0;
    ::waitpid(pid, &status, 0);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(KernelTest, HandlesAreCountedPerHandle) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"kt_dup");
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(event, copy);
    EXPECT_TRUE(CloseHandle(event));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_TRUE(SetEvent(copy)) << "the duplicate outlives the original";
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"kt_dup");
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 0));
    HANDLE moved = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(SetEvent(copy)) << "closed by the duplication";
    CloseHandle(moved);
    CloseHandle(opened);
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, L"kt_dup"));
}

}  // namespace
