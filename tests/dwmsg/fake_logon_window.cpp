// A stand-in for the Windows logon screen, for the logon-OK tests: a top-level
// window with the logon screen's class and an OK button with its automation
// identifier, both as IsWindows10OrLater chooses them. Each press of the button
// appends "pressed" to the record file.
//
//   fake_logon_window --record FILE [--no-button]
#include <windows.h>
#include <winuser.h>
#include <dwplatform/ui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "LogonActions.h"

namespace {

std::string g_record;

LRESULT CALLBACK LogonWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
        if (FILE* f = std::fopen(g_record.c_str(), "a")) {
            std::fputs("pressed\n", f);
            std::fclose(f);
        }
        return 0;
    }
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    bool button = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--record") && i + 1 < argc) g_record = argv[++i];
        if (!std::strcmp(argv[i], "--no-button")) button = false;
    }
    if (g_record.empty()) {
        std::fprintf(stderr, "usage: fake_logon_window --record FILE [--no-button]\n");
        return 2;
    }
    const bool windows10 = IsWindows10OrLater();
    const wchar_t* className = windows10 ? L"LogonUI Logon Window" : L"AUTHUI.DLL: LogonUI Logon Window";
    dwplatform::ui::RegisterWindowClass(className, LogonWindowProc);
    HWND window = CreateWindowExW(0, className, L"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                                  nullptr, nullptr);
    if (!window) return 1;
    if (button)
        dwplatform::ui::CreateWindowWithAutomationId(windows10 ? L"OKButton" : L"Ok", 0, L"BUTTON", L"OK",
                                                     WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 150, 200, 100,
                                                     30, window, IDOK);
    // Ready once the window is published.
    if (FILE* f = std::fopen((g_record + ".ready").c_str(), "w")) std::fclose(f);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
    return 0;
}
