// The message dialog and the device-lock window on the headless backend.
#include <dwplatform/platform.h>

#include <uiautomation.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cairo.h>

#include "DwMsgTestSupport.h"
#include "resource.h"

namespace {

using dwmsgtest::Script;
namespace ui = dwplatform::ui::testing;

class MessageDialogTest : public dwmsgtest::DwMsgTest {
protected:
    static HWND Control(int id) { return GetDlgItem(Dialog(), id); }
    static ui::ControlState State(int id) { return ui::StateOf(Control(id)); }
    // A message box owned by the dialog: the second top-level window.
    static HWND MessageBoxWindow() {
        auto tops = ui::TopLevelWindows();
        return tops.size() > 1 ? tops.back() : nullptr;
    }
    static int Width(const RECT& r) { return r.right - r.left; }
    static int Height(const RECT& r) { return r.bottom - r.top; }
};

int g_dpiAwareness = -1;
HRESULT WINAPI RecordDpiAwareness(int value) {
    g_dpiAwareness = value;
    return 0;
}

TEST_F(MessageDialogTest, PlainMessageLayoutAndPlatformSetUp) {
    dwplatform::testing::SetModuleExports(L"shcore.dll", {"SetProcessDpiAwareness"});
    dwplatform::testing::RegisterExport(L"shcore.dll", "SetProcessDpiAwareness",
                                        reinterpret_cast<FARPROC>(&RecordDpiAwareness));
    g_dpiAwareness = -1;
    RECT window{};
    Script script({[&] {
        HWND dlg = Dialog();
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(Text(dlg), L"Tytuł");
        GetWindowRect(dlg, &window);
        EXPECT_NE(GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
        auto ok = State(IDOK), confirm = State(IDC_CONFIRM), message = State(IDC_MESSAGE),
             banner = State(IDC_BANNER), icon = State(IDC_MESSAGEICON);
        EXPECT_TRUE(ok.visible && ok.enabled && ok.focused);
        EXPECT_FALSE(confirm.visible);
        EXPECT_EQ(message.text, L"Hi\r\nthere");
        EXPECT_EQ(message.font, L"Liberation Sans/22");
        // Dialog units with base units 6 x 13: x * 6 / 4, y * 13 / 8.
        EXPECT_EQ(message.rect.left, 60);
        EXPECT_EQ(message.rect.top, 137);
        EXPECT_EQ(Width(message.rect), 422);
        EXPECT_EQ(banner.rect.left, 0);
        EXPECT_EQ(banner.rect.top, 33);
        EXPECT_EQ(Width(banner.rect), Width(window));
        EXPECT_EQ(Height(banner.rect), 93);
        EXPECT_TRUE(banner.hasImage);
        EXPECT_FALSE(icon.hasImage);
        ui::Click(Control(IDOK));
    }});
    EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=Hi\r\nthere", L"-title=Tytuł"}), 0);
    EXPECT_TRUE(script.Finished());
    // 359 x 230 units, centred on the 1920 x 1080 desktop.
    EXPECT_EQ(Width(window), 539);
    EXPECT_EQ(Height(window), 374);
    EXPECT_EQ(window.left, (1920 - 539) / 2);
    EXPECT_EQ(window.top, (1080 - 374) / 2);
    EXPECT_TRUE(ui::TopLevelWindows().empty());
    EXPECT_EQ(g_dpiAwareness, 1);
    EXPECT_EQ(ui::CommonControlsClasses(), 0xFFu);
    EXPECT_EQ(ui::FrameworkCalls(),
              (std::vector<std::string>{"ShellManager", "VisualManager:CMFCVisualManagerWindows",
                                        "~ShellManager", "ControlBarCleanUp"}));
}

TEST_F(MessageDialogTest, MessageIconShiftsTheMessageOrIsMissing) {
    struct Case {
        const wchar_t* icon;
        bool shown;
    };
    for (const Case& c : {Case{L"-icon=3", true}, Case{L"-icon=11", true}, Case{L"-icon=12", false},
                          Case{L"-icon=0", false}, Case{L"-icon=-1", false}}) {
        ui::Reset();
        ui::ControlState icon{}, message{};
        Script script({[&] {
            icon = State(IDC_MESSAGEICON);
            message = State(IDC_MESSAGE);
            ui::Click(Control(IDOK));
        }});
        EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=x", c.icon}), 0);
        SCOPED_TRACE(std::string(c.icon, c.icon + std::wcslen(c.icon)));
        EXPECT_EQ(icon.hasImage, c.shown);
        if (c.shown) {
            EXPECT_EQ(Width(icon.rect), 128);
            EXPECT_EQ(Height(icon.rect), 128);
        }
        EXPECT_EQ(message.rect.left, c.shown ? 60 + 128 : 60);
        EXPECT_EQ(message.rect.right, 60 + 422);
        EXPECT_EQ(message.rect.top, 137);
    }
}

TEST_F(MessageDialogTest, ConfirmationNeedsTheTickAndEnterWorksFromTheCheckBox) {
    std::wstring boxText, boxCaption;
    Script script({[&] {
                       EXPECT_TRUE(State(IDC_CONFIRM).visible);
                       EXPECT_EQ(State(IDC_CONFIRM).text, L"Read it");
                       ui::Click(Control(IDOK));
                   },
                   [&] {
                       HWND box = MessageBoxWindow();
                       ASSERT_NE(box, nullptr);
                       boxCaption = Text(box);
                       for (const auto& c : ui::Controls(box))
                           if (c.className == L"STATIC") boxText = c.text;
                       EXPECT_FALSE(IsWindowEnabled(Dialog()));
                       ui::Key(box, VK_RETURN);
                   },
                   [&] {
                       EXPECT_EQ(MessageBoxWindow(), nullptr);
                       EXPECT_NE(Dialog(), nullptr);
                       ui::Key(Dialog(), VK_TAB);
                   },
                   [&] {
                       EXPECT_TRUE(State(IDC_CONFIRM).focused);
                       ui::Key(Dialog(), VK_SPACE);
                   },
                   [&] {
                       EXPECT_EQ(State(IDC_CONFIRM).check, BST_CHECKED);
                       ui::Key(Dialog(), VK_RETURN);
                   }});
    EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=m", L"-showmode=1", L"-confirmtxt=Read it"}), 0);
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(boxText, L"Potwierdź przeczytanie wiadomości!");
    EXPECT_EQ(boxCaption, L"DravikWEB");
}

TEST_F(MessageDialogTest, ShowMode2EndsOnItsTimerOnlyAndIgnoresAStrayOk) {
    dwplatform::testing::UseVirtualClock(1000);
    Script script({[&] {
        EXPECT_FALSE(State(IDOK).visible);
        EXPECT_FALSE(State(IDOK).enabled);
        ui::Key(Dialog(), VK_RETURN);
        PostMessageW(Dialog(), WM_COMMAND, IDOK, 0);
    }});
    EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=m", L"-showmode=2"}), 0);
    EXPECT_TRUE(script.Finished());
    EXPECT_GE(dwplatform::clock::NowMilliseconds(), 1000u + 5000u);
    EXPECT_LT(dwplatform::clock::NowMilliseconds(), 1000u + 5000u + 100u);
}

TEST_F(MessageDialogTest, ShowMode3GreysOkAndTheTickUntilTheTimer) {
    dwplatform::testing::UseVirtualClock(0);
    int boxes = 0;
    Script script({[&] {
                       EXPECT_TRUE(State(IDOK).visible);
                       EXPECT_FALSE(State(IDOK).enabled);
                       EXPECT_FALSE(State(IDC_CONFIRM).enabled);
                       // Neither Enter nor a stray IDOK may reach the reminder while OK is grey.
                       ui::Key(Dialog(), VK_RETURN);
                       PostMessageW(Dialog(), WM_COMMAND, IDOK, 0);
                       ui::Click(Control(IDC_CONFIRM));
                   },
                   [&] {
                       EXPECT_EQ(MessageBoxWindow(), nullptr);
                       EXPECT_EQ(State(IDC_CONFIRM).check, BST_UNCHECKED);
                   },
                   [&] {
                       // The timer has run by now (the loop advanced the clock).
                       EXPECT_GE(dwplatform::clock::NowMilliseconds(), 3000u);
                       EXPECT_TRUE(State(IDOK).enabled);
                       EXPECT_TRUE(State(IDC_CONFIRM).enabled);
                       ui::Click(Control(IDOK));
                   },
                   [&] {
                       if (MessageBoxWindow()) ++boxes;
                       ui::Key(MessageBoxWindow(), VK_RETURN);
                   },
                   [&] { ui::Click(Control(IDC_CONFIRM)); }, [&] { ui::Click(Control(IDOK)); }});
    EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=m", L"-showmode=3", L"-time=3000"}), 0);
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(boxes, 1);
}

TEST_F(MessageDialogTest, EscapeAndDraggingDoNothing) {
    RECT before{}, after{};
    Script script({[&] {
                       GetWindowRect(Dialog(), &before);
                       ui::Key(Dialog(), VK_ESCAPE);
                       ui::Key(Dialog(), VK_F4, true);
                   },
                   [&] {
                       ASSERT_NE(Dialog(), nullptr);
                       ui::Drag(Dialog(), 120, -40);
                       GetWindowRect(Dialog(), &after);
                       ui::Click(Control(IDOK));
                   }});
    EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=m"}), 0);
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
}

TEST_F(MessageDialogTest, PictureHasTheDialogBackground) {
    std::string png = (root_->Root() / "dialog.png").string();
    Script script({[&] {
        ASSERT_TRUE(ui::SavePng(Dialog(), png));
        ui::Click(Control(IDOK));
    }});
    EXPECT_EQ(DwMsgMain({L"-mode=1", L"-msg=Hello"}), 0);
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 539);
    EXPECT_EQ(cairo_image_surface_get_height(image), 374);
    auto pixel = [&](int x, int y) {
        const unsigned char* data = cairo_image_surface_get_data(image);
        std::uint32_t v;
        std::memcpy(&v, data + y * cairo_image_surface_get_stride(image) + x * 4, 4);
        return v & 0xFFFFFF;
    };
    EXPECT_EQ(pixel(3, 3), 0xF0F0F0u);     // above the banner
    EXPECT_EQ(pixel(10, 250), 0xF0F0F0u);  // left of the message
    EXPECT_NE(pixel(20, 60), 0xF0F0F0u);   // the banner
    bool ink = false;                      // the message text, in black
    for (int x = 60; x < 482 && !ink; ++x)
        for (int y = 137; y < 165 && !ink; ++y) ink = pixel(x, y) < 0x404040u;
    EXPECT_TRUE(ink);
    cairo_surface_destroy(image);
}

class DeviceLockTest : public dwmsgtest::DwMsgTest {};

TEST_F(DeviceLockTest, CoversTheDesktopIgnoresKeysAndClosesOnBroadcast) {
    dwplatform::testing::UseVirtualClock(0);
    RECT window{};
    ui::ControlState message{};
    std::vector<EXECUTION_STATE> whileActive, afterDeactivation, afterTick;
    Script script({[&] {
                       HWND dlg = Dialog();
                       ASSERT_NE(dlg, nullptr);
                       GetWindowRect(dlg, &window);
                       EXPECT_EQ(GetWindowLongW(dlg, GWL_STYLE) & WS_CAPTION, 0);
                       EXPECT_NE(GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
                       message = ui::StateOf(GetDlgItem(dlg, IDC_MESSAGE));
                       whileActive = ui::ExecutionStates();
                       ui::Key(dlg, VK_RETURN);
                       ui::Key(dlg, VK_ESCAPE);
                       ui::Key(dlg, VK_F4, true);
                       PostMessageW(dlg, WM_CLOSE, 0, 0);
                   },
                   [&] {
                       ASSERT_NE(Dialog(), nullptr);
                       ui::SetAppActive(false);
                       afterDeactivation = ui::ExecutionStates();
                   },
                   [&] {
                       // No timer runs while inactive: the loop has nothing to advance to.
                       ui::SetAppActive(true);
                   },
                   [&] {
                       // The keep-awake timer has ticked once on the virtual clock.
                       afterTick = ui::ExecutionStates();
                       PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"closedevicelockwnd"), 0, 0);
                   }});
    EXPECT_EQ(DwMsgMain({L"-mode=2", L"-msg=Zablokowane"}), 0);
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(window.left, 0);
    EXPECT_EQ(window.top, 0);
    EXPECT_EQ(window.right, 1920);
    EXPECT_EQ(window.bottom, 1080);
    EXPECT_EQ(message.rect.left, 0);
    EXPECT_EQ(message.rect.top, 516);
    EXPECT_EQ(message.rect.right, 1920);
    EXPECT_EQ(message.rect.bottom - message.rect.top, 516);
    EXPECT_EQ(message.text, L"Zablokowane");
    EXPECT_EQ(message.font, L"Liberation Serif/48");
    EXPECT_EQ(whileActive, (std::vector<EXECUTION_STATE>{0x80000003}));
    EXPECT_EQ(afterDeactivation, (std::vector<EXECUTION_STATE>{0x80000003, 0x80000000}));
    ASSERT_GE(afterTick.size(), 4u);
    EXPECT_EQ(afterTick[2], 0x80000003u);
    EXPECT_EQ(afterTick[3], 0x80000003u);
    EXPECT_GE(dwplatform::clock::NowMilliseconds(), 1500u);
}

TEST(RegisteredMessageTest, SameNameSameIdentifierAnyCase) {
    UINT a = RegisterWindowMessageW(L"CloseDeviceLockWnd");
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(a, RegisterWindowMessageW(L"CLOSEDEVICELOCKWND"));
    EXPECT_NE(a, RegisterWindowMessageW(L"CloseDeviceLockWnd2"));
    EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
}

}  // namespace
