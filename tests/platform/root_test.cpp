// The machine's root folder: the layer never makes it, and a default root is used
// only when it is the running account's own.
#include <windows.h>
#include <winsvc.h>

#include <dwplatform/platform.h>
#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using dwplatform::testing::ScopedPlatformRoot;

// Sets (or with nullptr unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        dwplatform::ResetCaches();
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
        dwplatform::ResetCaches();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A mistyped root reads as an empty machine, and nothing the calls store makes it.
TEST(PlatformRootTest, AMissingRootIsNeitherMadeNorWritten) {
    ScopedPlatformRoot scratch;
    // One level below an existing folder: a single mkdir would make it.
    const fs::path missing = scratch.Root() / "typo";
    ScopedEnv root("DW_PLATFORM_ROOT", missing.c_str());

    const std::string problem = dwplatform::PlatformRootProblem();
    EXPECT_TRUE(Contains(problem, "the platform root " + missing.string() + " (DW_PLATFORM_ROOT) does not exist"))
        << problem;
    EXPECT_EQ(dwplatform::PlatformRoot(), missing);

    EXPECT_EQ(dwplatform::machine::AnsiCodePage(), 1250u) << "the defaults are read";
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_sigs_1"), nullptr);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\dw_sigs_1"), nullptr);
    HKEY key = nullptr;
    EXPECT_NE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\DravikWEB", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(CreateFileW(L"C:\\ProgramData\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CreateDirectoryW(L"C:\\ProgramData", nullptr));
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        SC_HANDLE service = CreateServiceW(manager, L"dravik", L"DravikWEB", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           L"Z:\\bin\\true", nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(service, nullptr);
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    if (HANDLE source = RegisterEventSourceW(nullptr, L"DravikWEB")) {
        const wchar_t* text = L"x";
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, &text, nullptr);
        DeregisterEventSource(source);
    }
    dwplatform::machine::SetAnsiCodePage(1252);
    dwplatform::machine::SetUserName(L"anna");

    EXPECT_FALSE(fs::exists(missing));
}

// A root that names a file is no machine either.
TEST(PlatformRootTest, ARootThatIsAFileIsRefused) {
    ScopedPlatformRoot scratch;
    const fs::path file = scratch.Root() / "file";
    std::ofstream(file) << "x";
    ScopedEnv root("DW_PLATFORM_ROOT", file.c_str());
    EXPECT_TRUE(Contains(dwplatform::PlatformRootProblem(), file.string() + " (DW_PLATFORM_ROOT) is not a folder"));
}

// Without DW_PLATFORM_ROOT the root is $XDG_DATA_HOME/dwplatform or
// $HOME/.local/share/dwplatform, and only a folder no other account can have made
// or changed is used.
TEST(PlatformRootTest, TheDefaultRootMustBeTheAccountsOwn) {
    ScopedPlatformRoot scratch;
    const fs::path home = scratch.Root() / "home";
    const fs::path root = home / ".local" / "share" / "dwplatform";
    fs::create_directories(home);
    ::chmod(home.c_str(), 0755);
    ScopedEnv noRoot("DW_PLATFORM_ROOT", nullptr);
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    ScopedEnv homeVar("HOME", home.c_str());

    std::string problem = dwplatform::PlatformRootProblem();
    EXPECT_TRUE(Contains(problem, "the platform root " + root.string() +
                                      " (the default; DW_PLATFORM_ROOT is not set) does not exist"))
        << problem;

    fs::create_directories(root);
    for (const fs::path& folder : {root.parent_path().parent_path(), root.parent_path()}) ::chmod(folder.c_str(), 0755);
    ::chmod(root.c_str(), 0700);
    EXPECT_EQ(dwplatform::PlatformRootProblem(), "");
    dwplatform::ResetCaches();
    EXPECT_EQ(dwplatform::PlatformRoot(), root);
    EXPECT_TRUE(fs::is_directory(root / "drive_c")) << "the layout is made inside an existing root";

    struct Case {
        const char* name;
        fs::path folder;
        mode_t mode;
        const char* message;
    };
    const Case cases[] = {
        {"others may write to the root", root, 0777, "is not this account's own folder"},
        {"its group may write to the root", root, 0770, "is not this account's own folder"},
        {"others may change a folder above", home, 0777, ", which another account may change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
        ::chmod(c.folder.c_str(), c.mode);
        problem = dwplatform::PlatformRootProblem();
        EXPECT_TRUE(Contains(problem, c.message)) << problem;
        EXPECT_TRUE(Contains(problem, root.string())) << problem;
        // Reading such a machine would be worse than ending.
        dwplatform::ResetCaches();
        EXPECT_EXIT(dwplatform::PlatformRoot(), ::testing::ExitedWithCode(1), "dwplatform: the default platform root");
        ::chmod(c.folder.c_str(), st.st_mode & 07777);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(Contains(dwplatform::PlatformRootProblem(), "is not this account's own folder"));
        ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(dwplatform::PlatformRootProblem(), "");

    {
        const fs::path data = scratch.Root() / "data";
        ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
        EXPECT_TRUE(Contains(dwplatform::PlatformRootProblem(), (data / "dwplatform").string() + " (the default"));
    }
    // Nothing names a root: an empty machine that nobody can make.
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_TRUE(Contains(dwplatform::PlatformRootProblem(), "no home folder"));
    EXPECT_EQ(dwplatform::machine::AnsiCodePage(), 1250u);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\dw_sigs_1"), nullptr);
    EXPECT_FALSE(fs::exists(dwplatform::PlatformRoot()));
}

}  // namespace
