// The process component's Linux face: real program starts on a private tmpfs
// wait for the creation handler, which can refuse them.
#include <cbprocess.h>
#include <dwplatform/cbfs.h>
#include <dwplatform/paths.h>
#include <dwplatform/testing.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kExecRefused = 200;  // the child's exit code when execve failed with EPERM
constexpr int kExecFailed = 201;

// What the handler saw of one start.
struct Seen {
    int pid = 0;
    int parent = 0;
    std::wstring image;  // what the platform's process query answered during the event
};

class Watcher : public CBProcess {
public:
    ~Watcher() override { Destroy(); }

    int Do(int method, std::vector<void*> params = {}) {
        return CBFSFilter_CBProcess_Do(Component(), method, static_cast<int>(params.size()), params.data(),
                                       nullptr);
    }
    int Start(int timeout = 10000) {
        Do(CBPROCESS_METHOD_INITIALIZE, {const_cast<wchar_t*>(L"test")});
        return Do(CBPROCESS_METHOD_START_FILTER,
                  {reinterpret_cast<void*>(static_cast<std::intptr_t>(timeout))});
    }

    int FireProcessCreation(CBProcessProcessCreationEventParams* params) override {
        Seen seen{params->ProcessId, params->ParentProcessId, {}};
        if (HANDLE process =
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(seen.pid))) {
            wchar_t image[MAX_PATH];
            DWORD size = MAX_PATH;
            if (QueryFullProcessImageNameW(process, 0, image, &size)) seen.image = image;
            CloseHandle(process);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            starts.push_back(seen);
        }
        changed.notify_all();
        if (decide) decide(seen, params);
        return 0;
    }
    int FireProcessTermination(CBProcessProcessTerminationEventParams* params) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended.push_back(params->ProcessId);
        }
        changed.notify_all();
        return 0;
    }

    std::vector<Seen> Starts() {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
    bool WaitEnded(int pid) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::find(ended.begin(), ended.end(), pid) != ended.end(); });
    }

    std::function<void(const Seen&, CBProcessProcessCreationEventParams*)> decide;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> starts;
    std::vector<int> ended;
};

std::wstring FileNameOf(const std::wstring& path) {
    return path.substr(path.find_last_of(L"\\/") + 1);
}

// Refuses every start whose program file has one of the names.
auto Refuse(std::vector<std::wstring> names) {
    return [names](const Seen& seen, CBProcessProcessCreationEventParams* params) {
        for (const auto& name : names)
            if (FileNameOf(seen.image) == name) params->ResultCode = ERROR_ACCESS_DENIED;
    };
}

struct Child {
    int pid = 0;
    int exitCode = -1;
};

Child Exec(const std::string& program, const std::string& cwd = "") {
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(kExecFailed);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(errno == EPERM ? kExecRefused : kExecFailed);
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return child;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// dwctl's output on the current platform root.
std::string Dwctl(const std::string& arguments, int* exitCode = nullptr) {
    std::string output;
    const std::string command = std::string(DW_DWCTL) + " " + arguments + " 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        const int status = ::pclose(pipe);
        if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return output;
}

TEST(DwctlProcFilter, GuardAndShow) {
    dwplatform::testing::ScopedPlatformRoot root;
    EXPECT_EQ(Dwctl("procfilter"), "state=idle guarded= answered=0 refused=0 timeouts=0\n");
    const std::string a = root.Root().string() + "/a", b = root.Root().string() + "/b";
    fs::create_directories(a);
    fs::create_directories(b);
    int code = -1;
    Dwctl("procfilter guard " + a + " " + b + "/../b", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(dwplatform::cbfs::GuardedFolders(),
              (std::vector<std::string>{fs::canonical(a), fs::canonical(b)}));
    EXPECT_EQ(Dwctl("procfilter"), "state=idle guarded=" + fs::canonical(a).string() + ":" +
                                       fs::canonical(b).string() + " answered=0 refused=0 timeouts=0\n");
    Dwctl("procfilter guard " + root.Root().string() + "/missing", &code);
    EXPECT_EQ(code, 1);
    Dwctl("procfilter guard", &code);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(dwplatform::cbfs::GuardedFolders().size(), 2u);  // a failed request changes nothing
}

// The machine's shared files are changed under a side lock file that only the
// changing account can open; a lock on it that another program holds (one
// opened while it was still open to others) makes a change fail, never wait.
TEST(SharedState, ALockHeldElsewhereFailsAChangeInsteadOfHoldingItUp) {
    dwplatform::testing::ScopedPlatformRoot root;
    const std::string a = root.Root().string() + "/a";
    fs::create_directories(a);
    ASSERT_TRUE(dwplatform::cbfs::SetGuardedFolders({a}));
    const std::string lock = root.Root().string() + "/machine.json.lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(lock.c_str(), 0644);
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_FALSE(dwplatform::cbfs::SetGuardedFolders({}));
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // narrowed again
    EXPECT_EQ(dwplatform::cbfs::GuardedFolders(), std::vector<std::string>{a});
    ::close(holder);
    EXPECT_TRUE(dwplatform::cbfs::SetGuardedFolders({}));
    EXPECT_TRUE(dwplatform::cbfs::GuardedFolders().empty());
}

// A private tmpfs in a temporary folder, watched by the face; unmounted at the end.
class Face : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: fanotify permission events and a private tmpfs";
        char pattern[] = "/tmp/dwcbfs.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        dir_ = base_ + "/fs";
        fs::create_directories(dir_);
        if (::mount("dwcbfs", dir_.c_str(), "tmpfs", 0, "mode=0755,size=64m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
        struct stat mine {
        }, parent{};
        ASSERT_EQ(::stat(dir_.c_str(), &mine), 0);
        ASSERT_EQ(::stat(base_.c_str(), &parent), 0);
        ASSERT_NE(mine.st_dev, parent.st_dev) << "the folder must be a filesystem of its own";
        for (const char* name : {"game", "app", "slow", "held"}) Copy("/bin/true", name);
        Copy("/bin/sh", "shell");
        WriteAll(dir_ + "/script", "#!" + dir_ + "/shell\nexit 0\n");
        ASSERT_TRUE(dwplatform::cbfs::SetGuardedFolders({dir_}));
        watcher_ = std::make_unique<Watcher>();
    }
    void TearDown() override {
        watcher_.reset();
        if (bind_) ::umount2(bindDir_.c_str(), MNT_DETACH);
        if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!base_.empty()) {
            std::error_code ignored;
            fs::remove_all(base_, ignored);
        }
    }
    void Copy(const std::string& from, const std::string& name, mode_t mode = 0755) {
        fs::copy_file(from, dir_ + "/" + name, fs::copy_options::overwrite_existing);
        ::chmod((dir_ + "/" + name).c_str(), mode);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    dwplatform::testing::ScopedPlatformRoot root_;
    std::string base_, dir_, bindDir_;
    bool mounted_ = false, bind_ = false;
    std::unique_ptr<Watcher> watcher_;
};

TEST_F(Face, RefusesWithEpermAndLetsOthersRun) {
    watcher_->decide = Refuse({L"game"});
    ASSERT_EQ(watcher_->Start(), 0);
    EXPECT_EQ(dwplatform::cbfs::ReadStatus().state, "running");

    const Child game = Exec(Path("game"));
    const Child app = Exec(Path("app"));
    EXPECT_EQ(game.exitCode, kExecRefused);
    EXPECT_EQ(app.exitCode, 0);
    EXPECT_EQ(Exec("/bin/true").exitCode, 0);  // outside the guarded filesystem: not asked

    const auto starts = watcher_->Starts();
    ASSERT_EQ(starts.size(), 2u);
    // During the event the child's queries answer the program being started.
    EXPECT_EQ(starts[0].pid, game.pid);
    EXPECT_EQ(starts[0].parent, static_cast<int>(::getpid()));
    EXPECT_EQ(starts[0].image, dwplatform::UnixPathToWindows(Path("game")));
    EXPECT_EQ(starts[1].pid, app.pid);
    EXPECT_EQ(starts[1].image, dwplatform::UnixPathToWindows(Path("app")));

    EXPECT_EQ(Dwctl("procfilter"), "state=running guarded=" + dir_ + " answered=2 refused=1 timeouts=0\n");
    EXPECT_EQ(watcher_->Do(CBPROCESS_METHOD_STOP_FILTER), 0);
    EXPECT_EQ(dwplatform::cbfs::ReadStatus().state, "stopped");
    EXPECT_EQ(Exec(Path("game")).exitCode, 0);  // nothing watches any more
}

TEST_F(Face, ScriptInterpreterIsJudgedLikeAnyProgram) {
    watcher_->decide = Refuse({L"shell"});
    ASSERT_EQ(watcher_->Start(), 0);
    EXPECT_EQ(Exec(Path("script")).exitCode, kExecRefused);
    const auto starts = watcher_->Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(FileNameOf(starts[0].image), L"script");
    EXPECT_EQ(FileNameOf(starts[1].image), L"shell");
}

TEST_F(Face, BindMountDoesNotBypass) {
    bindDir_ = base_ + "/bind";
    fs::create_directories(bindDir_);
    ASSERT_EQ(::mount(dir_.c_str(), bindDir_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    bind_ = true;
    watcher_->decide = Refuse({L"game"});
    ASSERT_EQ(watcher_->Start(), 0);
    EXPECT_EQ(Exec(bindDir_ + "/game").exitCode, kExecRefused);
    EXPECT_EQ(Exec(bindDir_ + "/app").exitCode, 0);
}

// A start through a bind mount made in a mount namespace of the starter's own
// (as `unshare -Urm` gives any user): `alias` names the program there only.
// `removed` is unlinked first, so that the program has no name here at all.
Child ExecAlias(const std::string& program, const std::string& alias, bool removed = false) {
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(program.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kExecFailed);
        if (removed && ::unlink(program.c_str()) != 0) ::_exit(kExecFailed);
        ::execl(alias.c_str(), alias.c_str(), static_cast<char*>(nullptr));
        ::_exit(errno == EPERM ? kExecRefused : kExecFailed);
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return child;
}

TEST_F(Face, AnAliasInAnotherMountNamespaceIsJudgedByTheFilesNameHere) {
    const std::string alias = base_ + "/alias";
    WriteAll(alias, "");
    watcher_->decide = Refuse({L"game", L"alias"});
    ASSERT_EQ(watcher_->Start(), 0);
    EXPECT_EQ(ExecAlias(Path("game"), alias).exitCode, kExecRefused);
    EXPECT_EQ(ExecAlias(Path("app"), alias).exitCode, 0);
    // Removed here while the other namespace still reaches it: judged as what
    // it is here, never by the name it was started under.
    Copy("/bin/true", "gone");
    EXPECT_EQ(ExecAlias(Path("gone"), alias, true).exitCode, 0);
    const auto starts = watcher_->Starts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].image, dwplatform::UnixPathToWindows(Path("game")));
    EXPECT_EQ(starts[1].image, dwplatform::UnixPathToWindows(Path("app")));
    EXPECT_EQ(FileNameOf(starts[2].image), L"gone (deleted)");
}

TEST_F(Face, TrustedLoaderOfAnAllowedProgramIsNoNewProgram) {
    // A program whose loader lies on the guarded filesystem: "./ld.so" from its working folder.
    const std::string original = "/lib64/ld-linux-x86-64.so.2";
    std::string program = ReadAll("/bin/true");
    const std::size_t at = program.find(original + '\0');
    if (at == std::string::npos) GTEST_SKIP() << "/bin/true does not ask for " << original;
    const std::string local = "./ld.so";
    program.replace(at, original.size(), local + std::string(original.size() - local.size(), '\0'));
    WriteAll(Path("tool"), program);
    Copy(original, "ld.so");
    watcher_->decide = Refuse({L"ld.so"});
    ASSERT_EQ(watcher_->Start(), 0);

    EXPECT_EQ(Exec(Path("tool"), dir_).exitCode, 0);
    auto starts = watcher_->Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(FileNameOf(starts[0].image), L"tool");

    // A loader others may write is judged like any program.
    ::chmod(Path("ld.so").c_str(), 0777);
    EXPECT_EQ(Exec(Path("tool"), dir_).exitCode, kExecRefused);
    starts = watcher_->Starts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(FileNameOf(starts[2].image), L"ld.so");
}

TEST_F(Face, SlowHandlerAndStopAnswerAllow) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    watcher_->decide = [released](const Seen& seen, CBProcessProcessCreationEventParams* params) {
        const std::wstring name = FileNameOf(seen.image);
        if (name == L"slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (name == L"held") released.wait();
        params->ResultCode = ERROR_ACCESS_DENIED;  // too late either way
    };
    ASSERT_EQ(watcher_->Start(300), 0);
    EXPECT_EQ(Exec(Path("slow")).exitCode, 0);
    // The time-out count may trail the answer that lets the program run.
    for (int i = 0; i < 1000 && dwplatform::cbfs::ReadStatus().timeouts == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dwplatform::cbfs::ReadStatus().timeouts, 1u);

    // A start pending in a handler is answered by the stop.
    std::future<Child> held = std::async(std::launch::async, [&] { return Exec(Path("held")); });
    for (int i = 0; i < 600 && watcher_->Starts().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(watcher_->Starts().size(), 2u);
    // Stop waits for the handler, so it runs beside the release.
    std::future<int> stopped =
        std::async(std::launch::async, [&] { return watcher_->Do(CBPROCESS_METHOD_STOP_FILTER); });
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(held.get().exitCode, 0);
    release.set_value();
    EXPECT_EQ(stopped.get(), 0);
    const auto status = dwplatform::cbfs::ReadStatus();
    EXPECT_EQ(status.answered, 2u);
    EXPECT_EQ(status.refused, 0u);
    EXPECT_EQ(status.state, "stopped");
}

TEST_F(Face, TerminationAfterTheChildEnds) {
    ASSERT_EQ(watcher_->Start(), 0);
    const Child app = Exec(Path("app"));
    ASSERT_EQ(app.exitCode, 0);
    EXPECT_TRUE(watcher_->WaitEnded(app.pid));
}

TEST_F(Face, StartFailures) {
    ASSERT_TRUE(dwplatform::cbfs::SetGuardedFolders({}));
    EXPECT_EQ(watcher_->Start(), ERROR_NOT_READY);
    EXPECT_EQ(watcher_->GetLastErrorCode(), ERROR_NOT_READY);
    ASSERT_TRUE(dwplatform::cbfs::SetGuardedFolders({base_ + "/missing"}));
    EXPECT_EQ(watcher_->Start(), ERROR_FILE_NOT_FOUND);

    // Not root: the probe, as nobody, watching a folder of its own.
    ::chmod(base_.c_str(), 0755);
    const std::string out = base_ + "/probe.out";
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                std::string(DW_CBFS_PROBE) + " " + dir_ + " > " + out + " 2>&1";
    ::chmod(dir_.c_str(), 0777);
    WriteAll(out, "");
    ::chmod(out.c_str(), 0666);
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadAll(out);
    EXPECT_EQ(ReadAll(out), "5\n");
}

}  // namespace
