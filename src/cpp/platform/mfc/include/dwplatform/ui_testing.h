// Test-control API of the window stand-in (headless backend): drive a modal
// dialog from its own thread through an idle hook, read the controls' state and
// take a PNG of a window.
//
//   dwplatform::ui::testing::UseHeadless(1920, 1080);
//   dwplatform::ui::testing::SetIdleHook([&] { ... Click(...); ... });
//   int code = DwMsgMain(args);    // the hook runs whenever the modal loop is idle
#pragma once

#include <winuser.h>

#include <functional>
#include <string>
#include <vector>

namespace dwplatform::ui::testing {

// The headless backend with the given desktop size, whatever $DISPLAY says.
void UseHeadless(int screenWidth = 1920, int screenHeight = 1080);
// Runs on the UI thread each time its queue is empty (before timers are
// waited for). An empty function removes it.
void SetIdleHook(std::function<void()> hook);
// Destroys this process's windows, empties the queue and forgets timers,
// quit state and recorded facts.
void Reset();

// Input as the user gives it; each goes through the queue like real input.
void Click(HWND control);              // left click on the control's centre
void ClickAt(HWND top, int x, int y);  // at client coordinates of a top-level window
void Key(HWND top, UINT virtualKey, bool alt = false);
void Drag(HWND top, int dx, int dy);  // an attempt to move the window
void SetAppActive(bool active);       // another application takes or gives back the focus

struct ControlState {
    HWND hwnd;
    int id;
    std::wstring className;
    std::wstring text;
    RECT rect;  // in the parent's client coordinates
    DWORD style;
    bool visible;
    bool enabled;
    bool focused;
    int check;
    bool hasImage;
    std::wstring font;  // face and cell height, e.g. "Liberation Serif/48"
};
// This process's visible top-level windows, oldest first.
std::vector<HWND> TopLevelWindows();
std::vector<ControlState> Controls(HWND top);
ControlState StateOf(HWND hwnd);
// The client area as the backend shows it, written as PNG.
bool SavePng(HWND top, const std::string& path);
// The lines a static or multi-line edit control `width` pixels wide shows
// `text` in with `font`, top to bottom (before its bottom edge clips them).
std::vector<std::wstring> WrappedLines(const std::wstring& text, HFONT font, int width);

std::vector<EXECUTION_STATE> ExecutionStates();  // every SetThreadExecutionState call
DWORD CommonControlsClasses();                   // the last InitCommonControlsEx class set
int EnumWindowsCalls();
// Recorded MFC framework calls ("ShellManager", "VisualManager:...", "ControlBarCleanUp").
std::vector<std::string> FrameworkCalls();
void RecordFrameworkCall(const std::string& call);

}  // namespace dwplatform::ui::testing
