// DwMsg on a real X server: each test starts its own Xvfb (-displayfd) and runs
// the program there, drives it with xdotool and compares what the server shows
// (ImageMagick's import) with the headless backend's picture of the same
// parameters.
#include <dwplatform/testing_sessions.h>
#include <dwplatform/sessions.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DwMsgTestSupport.h"
#include "resource.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ui = dwplatform::ui::testing;
using dwmsgtest::Script;

std::vector<std::string> Environment(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("DW_UI_BACKEND=", 0) == 0) continue;
        env.push_back(entry);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

// Starts a program; its output stream `stream` goes to `out` when that is given.
pid_t Spawn(const std::vector<std::string>& args, const std::string& display, int out = -1, int stream = 1) {
    std::vector<std::string> env = Environment(display);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, stream);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Ends a spawned program that a failed assertion left running, so that it cannot keep
// the test's output open; a program already reaped by WaitExit is left alone.
struct EndOnExit {
    pid_t pid;
    ~EndOnExit() {
        if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

std::optional<int> WaitExit(pid_t pid, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int RunProgram(const std::vector<std::string>& args, const std::string& display) {
    pid_t pid = Spawn(args, display);
    if (pid < 0) return -1;
    return WaitExit(pid, 60).value_or(-1);
}

std::string Capture(const std::vector<std::string>& args, const std::string& display) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = Spawn(args, display, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    if (pid > 0) WaitExit(pid, 60);
    return out;
}

// A private X server for one test.
class Xvfb {
public:
    Xvfb(int width, int height) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        // Out of the way of descriptor 3, where Xvfb writes its display number.
        int fds[2] = {::fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 10), ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10)};
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        // -noreset: by default the server resets whenever its last client leaves, and a
        // program that connects during the reset (while the test's xdotool calls come and
        // go) is refused and shows no window.
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                         screen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&p, 1, 30000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            WaitExit(pid_, 30);
        }
    }
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

std::optional<Picture> LoadPng(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return std::nullopt;
    }
    Picture p;
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, data + y * stride + x * 4, 4);
            p.pixels.push_back(v & 0xFFFFFF);
        }
    cairo_surface_destroy(s);
    return p;
}

// The rectangle that holds every differing pixel; empty when the pictures agree.
RECT DifferenceBox(const Picture& a, const Picture& b) {
    RECT box{a.width, a.height, 0, 0};
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.At(x, y) != b.At(x, y)) {
                box.left = std::min<LONG>(box.left, x);
                box.top = std::min<LONG>(box.top, y);
                box.right = std::max<LONG>(box.right, x + 1);
                box.bottom = std::max<LONG>(box.bottom, y + 1);
            }
    return box;
}

bool Empty(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

class GuiTest : public dwmsgtest::DwMsgTest {
protected:
    std::string File(const std::string& name) const { return (root_->Root() / name).string(); }

    // The headless picture of DwMsg with these arguments; the dialog is then closed.
    Picture Headless(const std::vector<std::wstring>& args, int width, int height) {
        ui::UseHeadless(width, height);
        std::string png = File("headless.png");
        Script script({[&] {
            ui::SavePng(Dialog(), png);
            PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"CloseDeviceLockWnd"), 0, 0);
            if (GetDlgItem(Dialog(), IDOK)) PostMessageW(Dialog(), WM_COMMAND, IDOK, 0);
        }});
        EXPECT_EQ(DwMsgMain(args), 0);
        auto p = LoadPng(png);
        EXPECT_TRUE(p.has_value());
        return p.value_or(Picture{});
    }

    static std::vector<std::string> WindowsOf(pid_t pid, const std::string& display) {
        std::istringstream in(
            Capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, display));
        std::vector<std::string> ids;
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }
    // The program's newest visible window once it shows `count` of them. A program that
    // ends first, or a wait that runs out, is reported with what the server shows.
    static std::string WaitWindow(pid_t pid, const std::string& display, size_t count = 1) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::vector<std::string> ids;
        for (;;) {
            ids = WindowsOf(pid, display);
            if (ids.size() == count) return ids.back();
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the program ended before it showed " << count << " window(s): "
                              << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                    : "signal " + std::to_string(WTERMSIG(status)));
                return {};
            }
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string shown;
        for (const auto& id : ids) shown += " " + id;
        ADD_FAILURE() << "waited for " << count << " window(s) of pid " << pid << "; visible:" << shown
                      << "\n"
                      << Capture({"xwininfo", "-root", "-children"}, display);
        return {};
    }
    // Waits until the window holds the input focus (the program takes it when the window
    // maps). Keys are then typed to the focused window, press and release alike: with
    // --window, xdotool picks its way per event, and a release sent after the focus moved
    // (the key opened a new window) never reaches the server, which then repeats the key.
    static bool WaitFocus(const std::string& window, const std::string& display) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string focus;
        do {
            focus = Capture({"xdotool", "getwindowfocus"}, display);
            if (!focus.empty() && focus.back() == '\n') focus.pop_back();
            if (focus == window) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "window " << window << " never got the focus; it is at " << focus;
        return false;
    }
    // What the server shows of the window once it stops changing towards `expected`.
    std::optional<Picture> Shown(const std::string& window, const std::string& display,
                                 const Picture& expected) {
        std::optional<Picture> shown;
        for (int i = 0; i < 100; ++i) {
            std::string png = File("x11.png");
            RunProgram({"import", "-window", window, png}, display);
            shown = LoadPng(png);
            if (shown && shown->width == expected.width && shown->height == expected.height &&
                shown->pixels == expected.pixels)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return shown;
    }

    const std::string dwmsg_ = DWMSG_PROGRAM;
    const std::string dwctl_ = DWCTL_PROGRAM;
};

TEST_F(GuiTest, MessageWindowShowsTheHeadlessPictureAndClosesOnAClick) {
    Xvfb x(1280, 1024);
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    const std::vector<std::wstring> args = {L"-mode=1", L"-msg=Witaj, świecie", L"-title=Wiadomość",
                                            L"-icon=2"};
    Picture expected = Headless(args, 1280, 1024);
    Picture other = Headless({L"-mode=1", L"-msg=Inny tekst", L"-title=Wiadomość", L"-icon=2"}, 1280, 1024);

    pid_t pid = Spawn({dwmsg_, "-mode=1", "-msg=Witaj, świecie", "-title=Wiadomość", "-icon=2"}, x.Display());

    EndOnExit end{pid};
    ASSERT_GT(pid, 0);
    std::string window = WaitWindow(pid, x.Display());
    ASSERT_FALSE(window.empty());
    auto shown = Shown(window, x.Display(), expected);
    ASSERT_TRUE(shown.has_value());
    ASSERT_EQ(shown->width, 539);
    ASSERT_EQ(shown->height, 374);
    EXPECT_TRUE(shown->pixels == expected.pixels);
    EXPECT_EQ(shown->At(3, 3), 0xF0F0F0u);
    EXPECT_EQ(shown->At(530, 300), 0xF0F0F0u);
    // Another message changes the message band only (icon shifts it to x 188).
    RECT box = DifferenceBox(*shown, other);
    EXPECT_FALSE(Empty(box));
    EXPECT_GE(box.left, 188);
    EXPECT_GE(box.top, 137);
    EXPECT_LE(box.right, 482);
    EXPECT_LE(box.bottom, 243);
    EXPECT_EQ(Capture({"xprop", "-id", window, "_NET_WM_NAME"}, x.Display()),
              "_NET_WM_NAME(UTF8_STRING) = \"Wiadomość\"\n");

    // The OK button: 279,197 50x14 units.
    RunProgram({"xdotool", "mousemove", "--window", window, "456", "331", "click", "1"}, x.Display());
    EXPECT_EQ(WaitExit(pid, 30), std::optional<int>(0));
}

TEST_F(GuiTest, EnterShowsTheReminderAndEnterClosesIt) {
    Xvfb x(1024, 768);
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    pid_t pid = Spawn({dwmsg_, "-mode=1", "-msg=m", "-showmode=1"}, x.Display());
    EndOnExit end{pid};
    ASSERT_GT(pid, 0);
    std::string window = WaitWindow(pid, x.Display());
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(WaitFocus(window, x.Display()));
    RunProgram({"xdotool", "key", "Return"}, x.Display());
    std::string box = WaitWindow(pid, x.Display(), 2);
    ASSERT_FALSE(box.empty()) << "no reminder";
    ASSERT_TRUE(WaitFocus(box, x.Display()));
    EXPECT_EQ(Capture({"xprop", "-id", box, "_NET_WM_NAME"}, x.Display()),
              "_NET_WM_NAME(UTF8_STRING) = \"DravikWEB\"\n");
    RunProgram({"xdotool", "key", "Return"}, x.Display());
    ASSERT_FALSE(WaitWindow(pid, x.Display(), 1).empty());
    EXPECT_FALSE(WaitExit(pid, 1).has_value());
    // Ticking and accepting after the reminder is covered on the headless backend:
    // here input sent right after the reminder closed was sometimes lost under load
    // (an open item), so the program is ended by its pid.
    ::kill(pid, SIGTERM);
    WaitExit(pid, 30);
}

TEST_F(GuiTest, LockCoversTheScreenIgnoresKeysAndEndsOnBroadcast) {
    Xvfb x(1280, 1024);
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    Picture expected = Headless({L"-mode=2", L"-msg=Komputer zablokowany"}, 1280, 1024);
    pid_t pid = Spawn({dwmsg_, "-mode=2", "-msg=Komputer zablokowany"}, x.Display());
    EndOnExit end{pid};
    ASSERT_GT(pid, 0);
    std::string window = WaitWindow(pid, x.Display());
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(Capture({"xdotool", "getwindowgeometry", "--shell", window}, x.Display()),
              "WINDOW=" + window + "\nX=0\nY=0\nWIDTH=1280\nHEIGHT=1024\nSCREEN=0\n");
    std::string state = Capture({"xprop", "-id", window, "_NET_WM_STATE"}, x.Display());
    EXPECT_NE(state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    auto shown = Shown(window, x.Display(), expected);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->pixels == expected.pixels);

    RunProgram({"xdotool", "key", "--window", window, "Return", "Escape", "alt+F4"}, x.Display());
    EXPECT_FALSE(WaitExit(pid, 2).has_value());
    EXPECT_EQ(RunProgram({dwctl_, "broadcast", "CloseDeviceLockWnd"}, ""), 0);
    EXPECT_EQ(WaitExit(pid, 30), std::optional<int>(0));
}

TEST_F(GuiTest, ProgramExitCodesAsAShellSeesThem) {
    dwplatform::testing::AddAccount(dwplatform::machine::Domain(), L"anna");
    ASSERT_TRUE(dwplatform::testing::SetAccountPassword(L"anna", L"right"));
    root_->WriteFile(L"C:\\Tools\\p.sh", "#!/bin/sh\n");
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{}, 0},
        {{"-mode=9"}, 0},
        // C:\Tools\p.sh, user anna, no valid password: 1326, of which a shell sees 46.
        {{"-mode=4", "-app=QzpcVG9vbHNccC5zaA==", "-username=anna", "-passwd=00"}, 1326 & 0xFF},
        // C:\Tools\none.txt: file not found.
        {{"-mode=5", "-app=QzpcVG9vbHNcbm9uZS50eHQ="}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {dwmsg_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunProgram(args, ""), c.code);
    }
}

// Without a display a window would wait where nobody sees it: the program says
// why and ends (1459, ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION; a shell sees 179).
TEST_F(GuiTest, WithoutADisplayTheWindowModesSaySoAndEnd) {
    struct Case {
        std::string display;
        std::string mode;
        std::string why;
    };
    const Case cases[] = {
        {"", "-mode=1", "DISPLAY is not set"},
        {"", "-mode=2", "DISPLAY is not set"},
        {":999", "-mode=1", "display :999 cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display + " " + c.mode);
        const std::string errFile = File("stderr.txt");
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        pid_t pid = Spawn({dwmsg_, c.mode, "-msg=m"}, c.display, err, 2);
        ::close(err);
        EndOnExit end{pid};
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitExit(pid, 30), std::optional<int>(1459 & 0xFF));
        std::ifstream in(errFile);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("DwMsg: no usable display (" + c.why + ")"), std::string::npos) << text;
        EXPECT_NE(text.find("DW_UI_BACKEND=headless"), std::string::npos) << text;
    }
}

}  // namespace
