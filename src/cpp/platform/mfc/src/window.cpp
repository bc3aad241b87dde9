// user32 stand-in: the window table, built-in controls and dialog procedure,
// the message queue with timers on the platform clock, keyboard and mouse
// handling of dialogs, SetWindowPos and message boxes.
#include "ui_internal.h"

#include <commctrl.h>
#include <dwplatform/platform.h>
#include <dwplatform/ui_testing.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <map>
#include <string>

#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace dwplatform::ui::detail {
namespace {

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT period;
    std::uint64_t due;
    bool pending = false;
};

struct UiState {
    std::recursive_mutex table;
    std::map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> topLevels;
    std::uint64_t nextId = 1;
    std::map<std::wstring, WNDPROC> classes;

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<MSG> queue;
    bool quit = false;
    int quitCode = 0;
    std::vector<Timer> timers;

    bool appActive = false;
    std::function<void()> idleHook;
    std::vector<EXECUTION_STATE> executionStates;
    DWORD iccClasses = 0;
    int enumCalls = 0;
    std::vector<std::string> frameworkCalls;
    std::unique_ptr<Backend> backend;
    std::string noDisplay;  // why the X11 backend was wanted but is not there
    int wake[2] = {-1, -1};
};

UiState& S() {
    static auto* state = new UiState;
    return *state;
}

LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);

WNDPROC ClassProc(const std::wstring& className) {
    std::wstring upper = className;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    if (upper == L"BUTTON") return ButtonProc;
    if (upper == L"STATIC" || upper == L"EDIT") return StaticProc;
    if (upper == L"#32770") return DialogProc;
    std::lock_guard lock(S().table);
    auto it = S().classes.find(className);
    return it == S().classes.end() ? nullptr : it->second;
}

std::wstring Upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

DWORD ButtonType(const Window& w) {
    return w.style & BS_TYPEMASK;
}

bool IsButtonClass(const Window& w) {
    return Upper(w.className) == L"BUTTON";
}

HWND TopLevelOf(HWND hwnd) {
    std::lock_guard lock(S().table);
    Window* w = Find(hwnd);
    while (w && w->parent) w = Find(w->parent);
    return w ? w->hwnd : nullptr;
}

void Changed(HWND hwnd) {
    HWND top = TopLevelOf(hwnd);
    if (top) CurrentBackend().WindowChanged(top);
}

void NotifyParent(HWND control, WORD code) {
    HWND parent = GetParent(control);
    if (!parent) return;
    SendMessageW(parent, WM_COMMAND, MAKELONG(GetDlgCtrlID(control), code),
                 reinterpret_cast<LPARAM>(control));
}

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case BM_GETCHECK: {
            std::lock_guard lock(S().table);
            Window* w = Find(hwnd);
            return w ? w->check : 0;
        }
        case BM_SETCHECK: {
            {
                std::lock_guard lock(S().table);
                if (Window* w = Find(hwnd)) w->check = static_cast<int>(wParam);
            }
            Changed(hwnd);
            return 0;
        }
        case BM_CLICK: {
            if (!IsWindowEnabled(hwnd) || !IsWindowVisible(hwnd)) return 0;
            bool autoCheck = false;
            {
                std::lock_guard lock(S().table);
                Window* w = Find(hwnd);
                if (!w) return 0;
                autoCheck = ButtonType(*w) == BS_AUTOCHECKBOX;
                if (autoCheck) w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            }
            if (autoCheck) Changed(hwnd);
            NotifyParent(hwnd, BN_CLICKED);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case STM_SETICON:
        case STM_SETIMAGE: {
            HANDLE previous = nullptr;
            {
                std::lock_guard lock(S().table);
                Window* w = Find(hwnd);
                if (!w) return 0;
                previous = w->image;
                w->image =
                    msg == STM_SETICON ? reinterpret_cast<HANDLE>(wParam) : reinterpret_cast<HANDLE>(lParam);
                // An icon control takes the size of its icon, as on Windows.
                auto* picture = reinterpret_cast<PictureObject*>(w->image);
                if (picture && (w->style & SS_TYPEMASK) == SS_ICON) {
                    w->rect.right = w->rect.left + picture->width;
                    w->rect.bottom = w->rect.top + picture->height;
                }
            }
            Changed(hwnd);
            return reinterpret_cast<LRESULT>(previous);
        }
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

HBRUSH DefaultDialogBrush() {
    static HBRUSH brush = CreateSolidBrush(RGB(240, 240, 240));
    return brush;
}

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CLOSE: {
            // Like IDCANCEL, unless a Cancel button exists and is disabled.
            HWND cancel = GetDlgItem(hwnd, IDCANCEL);
            if (!cancel || IsWindowEnabled(cancel))
                PostMessageW(hwnd, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(cancel));
            return 0;
        }
        case DM_GETDEFID: {
            std::lock_guard lock(S().table);
            Window* w = Find(hwnd);
            return w ? MAKELONG(w->defaultId, 0x534B) : 0;
        }
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

std::vector<HWND> TabOrder(HWND top) {
    std::vector<HWND> order;
    std::lock_guard lock(S().table);
    Window* w = Find(top);
    if (!w) return order;
    for (HWND child : w->children) {
        Window* c = Find(child);
        if (c && c->Visible() && c->enabled && (c->style & WS_TABSTOP)) order.push_back(child);
    }
    return order;
}

void ClickControl(HWND control) {
    SendMessageW(control, BM_CLICK, 0, 0);
}

void DeliverTimers(std::uint64_t now) {
    std::vector<MSG> due;
    {
        std::lock_guard lock(S().queueMutex);
        for (auto& t : S().timers) {
            if (!t.pending && now >= t.due) {
                t.pending = true;
                due.push_back(MSG{t.hwnd, WM_TIMER, t.id, 0, static_cast<DWORD>(now), {}});
            }
        }
        for (auto& m : due) S().queue.push_back(m);
    }
}

// Milliseconds until the next timer is due; -1 when there is none.
long long NextTimerDelay(std::uint64_t now) {
    std::lock_guard lock(S().queueMutex);
    long long best = -1;
    for (const auto& t : S().timers) {
        if (t.pending) continue;
        long long delay = t.due > now ? static_cast<long long>(t.due - now) : 0;
        if (best < 0 || delay < best) best = delay;
    }
    return best;
}

bool PopMessage(MSG& msg) {
    std::lock_guard lock(S().queueMutex);
    if (S().queue.empty()) return false;
    msg = S().queue.front();
    S().queue.pop_front();
    if (msg.message == WM_TIMER) {
        for (auto& t : S().timers) {
            if (t.hwnd == msg.hwnd && t.id == msg.wParam && t.pending) {
                t.pending = false;
                t.due = clock::NowMilliseconds() + t.period;
            }
        }
    }
    return true;
}

void DrainWake() {
    char buffer[64];
    while (S().wake[0] >= 0 && ::read(S().wake[0], buffer, sizeof buffer) > 0) {
    }
}

// Waits for input from the queue, another thread, another process or the
// backend for at most `timeoutMs` (-1: no limit).
void WaitForInput(long long timeoutMs) {
    pollfd fds[3];
    int n = 0;
    if (S().wake[0] >= 0) fds[n++] = {S().wake[0], POLLIN, 0};
    if (IpcFd() >= 0) fds[n++] = {IpcFd(), POLLIN, 0};
    if (CurrentBackend().EventFd() >= 0) fds[n++] = {CurrentBackend().EventFd(), POLLIN, 0};
    {
        std::lock_guard lock(S().queueMutex);
        if (!S().queue.empty() || S().quit) return;
    }
    if (CurrentBackend().HasQueuedEvents()) return;
    int timeout = timeoutMs < 0 ? -1 : static_cast<int>(std::min<long long>(timeoutMs, 1000));
    if (timeoutMs < 0) timeout = 1000;  // stay responsive to a changed clock mode
    ::poll(fds, static_cast<nfds_t>(n), timeout);
    DrainWake();
}

}  // namespace

std::recursive_mutex& TableMutex() {
    return S().table;
}

Window* Find(HWND hwnd) {
    auto it = S().windows.find(hwnd);
    return it == S().windows.end() ? nullptr : it->second.get();
}

DWORD OwnerPid(HWND hwnd) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hwnd) >> 20);
}

bool IsOwnWindow(HWND hwnd) {
    std::lock_guard lock(S().table);
    return Find(hwnd) != nullptr;
}

std::vector<HWND> OwnTopLevels() {
    std::lock_guard lock(S().table);
    return S().topLevels;
}

RECT ScreenRect(HWND hwnd) {
    std::lock_guard lock(S().table);
    RECT r{};
    Window* w = Find(hwnd);
    if (!w) return r;
    r = w->rect;
    for (Window* p = Find(w->parent); p; p = Find(p->parent)) {
        r.left += p->rect.left;
        r.right += p->rect.left;
        r.top += p->rect.top;
        r.bottom += p->rect.top;
    }
    return r;
}

Backend& CurrentBackend() {
    std::lock_guard lock(S().table);
    if (!S().backend) {
        const char* forced = std::getenv("DW_UI_BACKEND");
        bool headless = forced && std::string(forced) == "headless";
        if (!headless) S().backend = MakeX11Backend(S().noDisplay);
        // Posting and broadcasting work without a display; showing a window does not (RequireDisplay).
        if (!S().backend) S().backend = MakeHeadlessBackend(1920, 1080);
    }
    return *S().backend;
}

void ReplaceBackend(std::unique_ptr<Backend> backend) {
    std::lock_guard lock(S().table);
    S().backend = std::move(backend);
    S().noDisplay.clear();
}

void RequireDisplay() {
    CurrentBackend();
    std::string problem;
    {
        std::lock_guard lock(S().table);
        problem = S().noDisplay;
    }
    if (problem.empty()) return;
    // Otherwise the window would wait on a screen nobody sees, for ever.
    std::fprintf(stderr,
                 "%s: no usable display (%s): the window cannot be shown. Set DISPLAY to a running X "
                 "server, or DW_UI_BACKEND=headless to keep windows in memory.\n",
                 program_invocation_short_name, problem.c_str());
    std::exit(ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION);
}

void PostToQueue(const MSG& msg) {
    {
        std::lock_guard lock(S().queueMutex);
        S().queue.push_back(msg);
    }
    WakeQueue();
}

void WakeQueue() {
    {
        std::lock_guard lock(S().table);
        if (S().wake[0] < 0 && ::pipe2(S().wake, O_NONBLOCK | O_CLOEXEC) != 0) S().wake[0] = S().wake[1] = -1;
    }
    if (S().wake[1] >= 0) {
        char c = 1;
        ssize_t ignored = ::write(S().wake[1], &c, 1);
        (void)ignored;
    }
}

void ResetUiState() {
    for (HWND top : OwnTopLevels()) DestroyWindow(top);
    std::lock_guard lock(S().queueMutex);
    S().queue.clear();
    S().timers.clear();
    S().quit = false;
    S().appActive = false;
}

void ActivateApp(bool active) {
    if (S().appActive == active) return;
    S().appActive = active;
    for (HWND top : OwnTopLevels()) SendMessageW(top, WM_ACTIVATEAPP, active ? TRUE : FALSE, 0);
}

}  // namespace dwplatform::ui::detail

using namespace dwplatform::ui::detail;

namespace dwplatform::ui {

bool RegisterWindowClass(const std::wstring& className, WNDPROC proc) {
    std::lock_guard lock(S().table);
    S().classes[className] = proc;
    return true;
}

HWND CreateWindowWithAutomationId(const std::wstring& automationId, DWORD exStyle,
                                  const std::wstring& className, const std::wstring& text, DWORD style, int x,
                                  int y, int cx, int cy, HWND parent, int id) {
    HWND hwnd = CreateWindowExW(exStyle, className.c_str(), text.c_str(), style, x, y, cx, cy, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    if (!hwnd) return nullptr;
    {
        std::lock_guard lock(S().table);
        if (Window* w = Find(hwnd)) w->automationId = automationId;
    }
    PublishWindows();
    return hwnd;
}

}  // namespace dwplatform::ui

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE, LPVOID) {
    DW_FAULT_POINT_UI("CreateWindowExW", nullptr);
    std::wstring className = lpClassName ? lpClassName : L"";
    WNDPROC proc = ClassProc(className);
    if (!proc) {
        SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
        return nullptr;
    }
    if (hWndParent && !IsOwnWindow(hWndParent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto window = std::make_unique<Window>();
    HWND hwnd;
    {
        std::lock_guard lock(S().table);
        hwnd = reinterpret_cast<HWND>((static_cast<std::uintptr_t>(::getpid()) << 20) |
                                      (S().nextId++ & 0xFFFFF));
        window->hwnd = hwnd;
        window->className = className;
        window->text = lpWindowName ? lpWindowName : L"";
        window->style = static_cast<DWORD>(dwStyle);
        window->exStyle = dwExStyle;
        window->parent = (dwStyle & WS_CHILD) ? hWndParent : nullptr;
        window->id = (dwStyle & WS_CHILD) ? static_cast<int>(reinterpret_cast<INT_PTR>(hMenu)) : 0;
        window->rect = RECT{X, Y, X + nWidth, Y + nHeight};
        window->enabled = (dwStyle & WS_DISABLED) == 0;
        window->topmost = (dwExStyle & WS_EX_TOPMOST) != 0;
        window->proc = proc;
        window->automationId = window->parent ? std::to_wstring(window->id) : std::wstring();
        S().windows[hwnd] = std::move(window);
        if (Window* p = Find(hWndParent); p && (dwStyle & WS_CHILD))
            p->children.push_back(hwnd);
        else
            S().topLevels.push_back(hwnd);
    }
    SendMessageW(hwnd, WM_CREATE, 0, 0);
    PublishWindows();
    Changed(hwnd);
    SetLastError(ERROR_SUCCESS);
    return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
    std::vector<HWND> children;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        children = w->children;
    }
    SendMessageW(hWnd, WM_DESTROY, 0, 0);
    for (HWND child : children) DestroyWindow(child);
    SendMessageW(hWnd, WM_NCDESTROY, 0, 0);
    bool top = false;
    HANDLE ownedImage = nullptr;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (w && w->parent) {
            if (Window* p = Find(w->parent)) {
                std::erase(p->children, hWnd);
                if (p->focus == hWnd) p->focus = nullptr;
            }
        }
        top = std::find(S().topLevels.begin(), S().topLevels.end(), hWnd) != S().topLevels.end();
        std::erase(S().topLevels, hWnd);
        if (w && w->ownsImage) ownedImage = w->image;
        S().windows.erase(hWnd);
    }
    if (ownedImage) DeleteObject(reinterpret_cast<HGDIOBJ>(ownedImage));
    {
        std::lock_guard lock(S().queueMutex);
        std::erase_if(S().timers, [&](const Timer& t) { return t.hwnd == hWnd; });
        std::erase_if(S().queue, [&](const MSG& m) { return m.hwnd == hWnd; });
    }
    if (top) CurrentBackend().WindowDestroyed(hWnd);
    PublishWindows();
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    if (IsOwnWindow(hWnd)) return TRUE;
    for (const auto& f : ForeignWindows())
        if (f.hwnd == hWnd) return TRUE;
    return FALSE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> hook;
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (!w) {
            // Another process's window gets it posted; the answer is not awaited.
            if (hWnd && OwnerPid(hWnd) != static_cast<DWORD>(::getpid()))
                PostToProcess(OwnerPid(hWnd), hWnd, Msg, wParam, lParam);
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        hook = w->hook;
        proc = w->proc;
    }
    if (hook) return hook(hWnd, Msg, wParam, lParam);
    return proc ? proc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == HWND_BROADCAST) {
        for (HWND top : OwnTopLevels()) PostToQueue(MSG{top, Msg, wParam, lParam, 0, {}});
        BroadcastToOtherProcesses(Msg, wParam, lParam);
        return TRUE;
    }
    if (!hWnd) {
        PostToQueue(MSG{nullptr, Msg, wParam, lParam, 0, {}});
        return TRUE;
    }
    if (IsOwnWindow(hWnd)) {
        PostToQueue(MSG{hWnd, Msg, wParam, lParam, 0, {}});
        return TRUE;
    }
    if (PostToProcess(OwnerPid(hWnd), hWnd, Msg, wParam, lParam)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

void PostQuitMessage(int nExitCode) {
    {
        std::lock_guard lock(S().queueMutex);
        S().quit = true;
        S().quitCode = nExitCode;
    }
    WakeQueue();
}

BOOL GetMessageW(LPMSG lpMsg, HWND, UINT, UINT) {
    for (;;) {
        CurrentBackend().ProcessEvents();
        ReceiveIpc();
        if (PopMessage(*lpMsg)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        {
            std::lock_guard lock(S().queueMutex);
            if (S().quit) {
                S().quit = false;
                *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(S().quitCode), 0, 0, {}};
                return FALSE;
            }
        }
        std::uint64_t now = dwplatform::clock::NowMilliseconds();
        DeliverTimers(now);
        if (PopMessage(*lpMsg)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        std::function<void()> hook = S().idleHook;
        if (hook) {
            hook();
            bool work = false;
            {
                std::lock_guard lock(S().queueMutex);
                work = !S().queue.empty() || S().quit;
            }
            if (work) continue;
        }
        long long delay = NextTimerDelay(now);
        if (delay >= 0 && dwplatform::clock::IsVirtual()) {
            Sleep(static_cast<DWORD>(delay));  // advances the virtual clock
            continue;
        }
        WaitForInput(delay);
    }
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

namespace dwplatform::ui::detail {
HWND ControlAt(HWND top, int x, int y);
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg->hwnd) return 0;
    if (lpMsg->message == WM_LBUTTONDOWN || lpMsg->message == WM_LBUTTONUP || lpMsg->message == WM_KEYDOWN ||
        lpMsg->message == WM_SYSKEYDOWN) {
        HWND top = TopLevelOf(lpMsg->hwnd);
        if (!IsWindowEnabled(top)) return 0;  // a modal box owns the input
    }
    if ((lpMsg->message == WM_LBUTTONDOWN || lpMsg->message == WM_LBUTTONUP) && !GetParent(lpMsg->hwnd)) {
        HWND control = ControlAt(lpMsg->hwnd, lpMsg->pt.x, lpMsg->pt.y);
        if (!control || !IsWindowEnabled(control)) return 0;
        if (lpMsg->message == WM_LBUTTONDOWN) {
            if (GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP) SetFocus(control);
        } else {
            std::wstring name(16, L'\0');
            name.resize(static_cast<size_t>(GetClassNameW(control, name.data(), 16)));
            if (Upper(name) == L"BUTTON") ClickControl(control);
        }
        return 0;
    }
    return SendMessageW(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
    if (!lpMsg->hwnd || TopLevelOf(lpMsg->hwnd) != hDlg) return FALSE;
    if (lpMsg->message == WM_SYSKEYDOWN && lpMsg->wParam == VK_F4) {
        SendMessageW(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
        return TRUE;
    }
    if (lpMsg->message != WM_KEYDOWN) return FALSE;
    HWND focus = nullptr;
    {
        std::lock_guard lock(S().table);
        if (Window* w = Find(hDlg)) focus = w->focus;
    }
    switch (lpMsg->wParam) {
        case VK_RETURN: {
            HWND target = nullptr;
            {
                std::lock_guard lock(S().table);
                Window* f = Find(focus);
                if (f && IsButtonClass(*f) &&
                    (ButtonType(*f) == BS_PUSHBUTTON || ButtonType(*f) == BS_DEFPUSHBUTTON))
                    target = focus;
            }
            if (target) {
                ClickControl(target);
                return TRUE;
            }
            int id = LOWORD(SendMessageW(hDlg, DM_GETDEFID, 0, 0));
            HWND button = GetDlgItem(hDlg, id);
            // A disabled default button takes no Enter.
            if (button && !IsWindowEnabled(button)) return TRUE;
            SendMessageW(hDlg, WM_COMMAND, MAKELONG(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
            return TRUE;
        }
        case VK_ESCAPE: {
            HWND cancel = GetDlgItem(hDlg, IDCANCEL);
            if (cancel && !IsWindowEnabled(cancel)) return TRUE;
            SendMessageW(hDlg, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            return TRUE;
        }
        case VK_SPACE:
            if (focus) ClickControl(focus);
            return TRUE;
        case VK_TAB: {
            auto order = TabOrder(hDlg);
            if (order.empty()) return TRUE;
            auto it = std::find(order.begin(), order.end(), focus);
            SetFocus(it == order.end() || it + 1 == order.end() ? order.front() : *(it + 1));
            return TRUE;
        }
        default:
            return FALSE;
    }
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    switch (Msg) {
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hWnd, WM_CLOSE, 0, 0);
            return 0;
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_ERASEBKGND: {
            auto* dc = reinterpret_cast<DeviceContext*>(wParam);
            RECT r{};
            GetClientRect(hWnd, &r);
            if (dc) FillRect(reinterpret_cast<HDC>(dc), &r, DefaultDialogBrush());
            return 1;
        }
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORMSGBOX: {
            auto* dc = reinterpret_cast<DeviceContext*>(wParam);
            if (dc) {
                dc->text = RGB(0, 0, 0);
                dc->background = RGB(240, 240, 240);
            }
            return reinterpret_cast<LRESULT>(DefaultDialogBrush());
        }
        case WM_SETFONT: {
            {
                std::lock_guard lock(S().table);
                if (Window* w = Find(hWnd)) w->font = reinterpret_cast<HFONT>(wParam);
            }
            Changed(hWnd);
            return 0;
        }
        case WM_GETFONT: {
            std::lock_guard lock(S().table);
            Window* w = Find(hWnd);
            return w ? reinterpret_cast<LRESULT>(w->font) : 0;
        }
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_PAINT:
        default:
            return 0;
    }
}

UINT RegisterWindowMessageW(LPCWSTR lpString) {
    if (!lpString || !*lpString) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // FNV-1a over the upper-cased name: every process computes the same number.
    std::uint32_t hash = 2166136261u;
    for (const wchar_t* p = lpString; *p; ++p) {
        hash ^= static_cast<std::uint32_t>(std::towupper(static_cast<wint_t>(*p)));
        hash *= 16777619u;
    }
    return 0xC000u + hash % 0x3FFFu;
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w->text = lpString ? lpString : L"";
    }
    PublishWindows();
    Changed(hWnd);
    return TRUE;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    std::wstring text;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (w) {
            text = w->text;
        } else {
            for (const auto& f : ForeignWindows())
                if (f.hwnd == hWnd) text = f.text;
        }
    }
    if (!lpString || nMaxCount <= 0) return 0;
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(nMaxCount - 1));
    std::wmemcpy(lpString, text.data(), n);
    lpString[n] = 0;
    return static_cast<int>(n);
}

int GetWindowTextLengthW(HWND hWnd) {
    std::lock_guard lock(S().table);
    Window* w = Find(hWnd);
    return w ? static_cast<int>(w->text.size()) : 0;
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::wstring name;
    bool found = false;
    {
        std::lock_guard lock(S().table);
        if (Window* w = Find(hWnd)) {
            name = w->className;
            found = true;
        }
    }
    if (!found)
        for (const auto& f : ForeignWindows())
            if (f.hwnd == hWnd) {
                name = f.className;
                found = true;
            }
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!lpClassName || nMaxCount <= 0) return 0;
    size_t n = std::min<size_t>(name.size(), static_cast<size_t>(nMaxCount - 1));
    std::wmemcpy(lpClassName, name.data(), n);
    lpClassName[n] = 0;
    return static_cast<int>(n);
}

int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
    std::vector<wchar_t> wide(static_cast<size_t>(std::max(nMaxCount, 1)) + 1, L'\0');
    int n = GetClassNameW(hWnd, wide.data(), nMaxCount);
    if (n <= 0) {
        if (lpClassName && nMaxCount > 0) lpClassName[0] = 0;
        return 0;
    }
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, lpClassName, nMaxCount - 1, nullptr, nullptr);
    lpClassName[std::max(bytes, 0)] = 0;
    return bytes;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
    if (hWnd == GetDesktopWindow()) {
        SIZE s = CurrentBackend().ScreenSize();
        *lpRect = RECT{0, 0, s.cx, s.cy};
        return TRUE;
    }
    if (!IsOwnWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = ScreenRect(hWnd);
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    RECT r{};
    if (!GetWindowRect(hWnd, &r)) return FALSE;
    *lpRect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    RECT r{};
    if (!GetWindowRect(hWnd, &r)) return FALSE;
    lpPoint->x -= r.left;
    lpPoint->y -= r.top;
    return TRUE;
}

BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    RECT r{};
    if (!GetWindowRect(hWnd, &r)) return FALSE;
    lpPoint->x += r.left;
    lpPoint->y += r.top;
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    WINDOWPOS pos{hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags};
    if (!IsOwnWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    SendMessageW(hWnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    bool showNow = false;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (!w) return FALSE;
        if (!(pos.flags & SWP_NOMOVE)) {
            LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
            w->rect = RECT{pos.x, pos.y, pos.x + width, pos.y + height};
        }
        if (!(pos.flags & SWP_NOSIZE)) {
            w->rect.right = w->rect.left + pos.cx;
            w->rect.bottom = w->rect.top + pos.cy;
        }
        if (!(pos.flags & SWP_NOZORDER)) {
            if (pos.hwndInsertAfter == HWND_TOPMOST) w->topmost = true;
            if (pos.hwndInsertAfter == HWND_NOTOPMOST) w->topmost = false;
            if (w->topmost)
                w->exStyle |= WS_EX_TOPMOST;
            else
                w->exStyle &= ~static_cast<DWORD>(WS_EX_TOPMOST);
        }
        if (pos.flags & SWP_SHOWWINDOW) {
            showNow = !w->Visible();
            w->style |= WS_VISIBLE;
        }
        if (pos.flags & SWP_HIDEWINDOW) w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    SendMessageW(hWnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if (showNow && !GetParent(hWnd)) ActivateApp(true);
    Changed(hWnd);
    return TRUE;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    bool wasVisible = false, top = false;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasVisible = w->Visible();
        top = w->parent == nullptr;
        if (nCmdShow == SW_HIDE)
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        else
            w->style |= WS_VISIBLE;
    }
    SendMessageW(hWnd, WM_SHOWWINDOW, nCmdShow != SW_HIDE, 0);
    if (top && nCmdShow != SW_HIDE) ActivateApp(true);
    Changed(hWnd);
    PublishWindows();
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd) {
    std::lock_guard lock(S().table);
    for (Window* w = Find(hWnd); w; w = Find(w->parent))
        if (!w->Visible()) return FALSE;
    return Find(hWnd) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    bool wasDisabled = false;
    {
        std::lock_guard lock(S().table);
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasDisabled = !w->enabled;
        w->enabled = bEnable != FALSE;
        if (w->enabled)
            w->style &= ~static_cast<DWORD>(WS_DISABLED);
        else
            w->style |= WS_DISABLED;
    }
    SendMessageW(hWnd, WM_ENABLE, bEnable, 0);
    Changed(hWnd);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
    std::lock_guard lock(S().table);
    Window* w = Find(hWnd);
    return w && w->enabled ? TRUE : FALSE;
}

BOOL IsIconic(HWND) {
    return FALSE;  // nothing here minimises a window
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    std::lock_guard lock(S().table);
    Window* w = Find(hDlg);
    if (!w) return nullptr;
    for (HWND child : w->children) {
        Window* c = Find(child);
        if (c && c->id == nIDDlgItem) return child;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd) {
    std::lock_guard lock(S().table);
    Window* w = Find(hWnd);
    return w ? w->id : 0;
}

HWND GetParent(HWND hWnd) {
    std::lock_guard lock(S().table);
    Window* w = Find(hWnd);
    return w ? w->parent : nullptr;
}

HWND SetFocus(HWND hWnd) {
    HWND top = TopLevelOf(hWnd);
    HWND previous = nullptr;
    {
        std::lock_guard lock(S().table);
        Window* t = Find(top);
        if (!t) return nullptr;
        previous = t->focus;
        t->focus = hWnd == top ? nullptr : hWnd;
    }
    if (previous && previous != hWnd) SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    Changed(hWnd);
    return previous;
}

HWND GetFocus() {
    std::lock_guard lock(S().table);
    for (HWND top : S().topLevels) {
        Window* t = Find(top);
        if (t && t->Visible()) return t->focus ? t->focus : top;
    }
    return nullptr;
}

HWND GetDesktopWindow() {
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10010));
}

HWND SetActiveWindow(HWND hWnd) {
    ActivateApp(true);
    return hWnd;
}

BOOL SetForegroundWindow(HWND) {
    ActivateApp(true);
    return TRUE;
}

LONG GetWindowLongW(HWND hWnd, int nIndex) {
    std::lock_guard lock(S().table);
    Window* w = Find(hWnd);
    if (!w) return 0;
    if (nIndex == GWL_STYLE) return static_cast<LONG>(w->style);
    if (nIndex == GWL_EXSTYLE) return static_cast<LONG>(w->exStyle);
    return 0;
}

BOOL InvalidateRect(HWND hWnd, const RECT*, BOOL) {
    Changed(hWnd);
    return TRUE;
}

BOOL UpdateWindow(HWND hWnd) {
    Changed(hWnd);
    return TRUE;
}

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    S().enumCalls++;
    std::vector<HWND> all = OwnTopLevels();
    for (const auto& f : ForeignWindows())
        if (!f.parent) all.push_back(f.hwnd);
    for (HWND hwnd : all)
        if (!lpEnumFunc(hwnd, lParam)) return FALSE;
    return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    if (lpdwProcessId) *lpdwProcessId = OwnerPid(hWnd);
    return OwnerPid(hWnd);
}

int GetSystemMetrics(int nIndex) {
    SIZE s = CurrentBackend().ScreenSize();
    switch (nIndex) {
        case SM_CXSCREEN:
            return s.cx;
        case SM_CYSCREEN:
            return s.cy;
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        default:
            return 0;
    }
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC) {
    if (!IsOwnWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    uElapse = std::max<UINT>(uElapse, 10);  // USER_TIMER_MINIMUM
    std::uint64_t now = dwplatform::clock::NowMilliseconds();
    {
        std::lock_guard lock(S().queueMutex);
        for (auto& t : S().timers)
            if (t.hwnd == hWnd && t.id == nIDEvent) {
                t.period = uElapse;
                t.due = now + uElapse;
                WakeQueue();
                return nIDEvent ? nIDEvent : 1;
            }
        S().timers.push_back(Timer{hWnd, nIDEvent, uElapse, now + uElapse});
    }
    WakeQueue();
    return nIDEvent ? nIDEvent : 1;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    std::lock_guard lock(S().queueMutex);
    size_t before = S().timers.size();
    std::erase_if(S().timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    std::erase_if(S().queue, [&](const MSG& m) {
        return m.hwnd == hWnd && m.message == WM_TIMER && m.wParam == uIDEvent;
    });
    return S().timers.size() != before ? TRUE : FALSE;
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags) {
    std::lock_guard lock(S().queueMutex);
    EXECUTION_STATE previous = S().executionStates.empty() ? ES_CONTINUOUS : S().executionStates.back();
    S().executionStates.push_back(esFlags);
    return previous;
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    S().iccClasses = picce->dwICC;
    return TRUE;
}

BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
    if (!lprc) return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

// --- message box ----------------------------------------------------------------------

namespace {

LRESULT CALLBACK MessageBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        PostMessageW(hwnd, WM_NULL, 0xB0C5, LOWORD(wParam));
        return 0;
    }
    return DialogProc(hwnd, msg, wParam, lParam);
}

}  // namespace

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT) {
    RequireDisplay();
    static const bool registered = dwplatform::ui::RegisterWindowClass(L"DwMessageBox", MessageBoxProc);
    (void)registered;
    std::wstring text = lpText ? lpText : L"";
    int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), L'\n'));
    size_t longest = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == L'\n') {
            longest = std::max(longest, i - start);
            start = i + 1;
        }
    int width = std::max(220, static_cast<int>(longest) * 7 + 60);
    int height = 90 + lines * 15;
    SIZE screen = CurrentBackend().ScreenSize();
    HWND box = CreateWindowExW(WS_EX_TOPMOST, L"DwMessageBox", lpCaption ? lpCaption : L"Error",
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, (screen.cx - width) / 2,
                               (screen.cy - height) / 2, width, height, nullptr, nullptr, nullptr, nullptr);
    if (!box) return 0;
    {
        std::lock_guard lock(S().table);
        if (Window* w = Find(box)) w->className = L"#32770";
    }
    CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE, 20, 20, width - 40, lines * 15 + 4,
                    box, reinterpret_cast<HMENU>(static_cast<INT_PTR>(0xFFFF)), nullptr, nullptr);
    HWND ok = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                              width - 95, height - 40, 75, 23, box,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), nullptr, nullptr);
    bool ownerWasEnabled = hWnd && IsWindowEnabled(hWnd);
    if (ownerWasEnabled) EnableWindow(hWnd, FALSE);
    ShowWindow(box, SW_SHOW);
    SetFocus(ok);
    int result = 0;
    MSG msg{};
    for (;;) {
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (msg.hwnd == box && msg.message == WM_NULL && msg.wParam == 0xB0C5) {
            result = static_cast<int>(msg.lParam);
            break;
        }
        // Input for the owner waits: the box is modal.
        HWND top = TopLevelOf(msg.hwnd);
        if (top == box) {
            if (!IsDialogMessageW(box, &msg)) DispatchMessageW(&msg);
        } else if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN && msg.message != BM_CLICK &&
                   msg.message != WM_LBUTTONDOWN && msg.message != WM_LBUTTONUP) {
            if (!top || !IsDialogMessageW(top, &msg)) DispatchMessageW(&msg);
        }
    }
    if (ownerWasEnabled) EnableWindow(hWnd, TRUE);
    DestroyWindow(box);
    return result;
}

// --- test control -------------------------------------------------------------------

namespace dwplatform::ui::testing {

void UseHeadless(int screenWidth, int screenHeight) {
    ReplaceBackend(MakeHeadlessBackend(screenWidth, screenHeight));
}

void SetIdleHook(std::function<void()> hook) {
    S().idleHook = std::move(hook);
}

void Reset() {
    ResetUiState();
    std::lock_guard lock(S().queueMutex);
    S().executionStates.clear();
    S().iccClasses = 0;
    S().enumCalls = 0;
    S().frameworkCalls.clear();
}

void Click(HWND control) {
    HWND top = TopLevelOf(control);
    RECT r = ScreenRect(control), t = ScreenRect(top);
    ClickAt(top, (r.left + r.right) / 2 - t.left, (r.top + r.bottom) / 2 - t.top);
}

void ClickAt(HWND top, int x, int y) {
    PostToQueue(MSG{top, WM_LBUTTONDOWN, 0, MAKELONG(x, y), 0, {x, y}});
    PostToQueue(MSG{top, WM_LBUTTONUP, 0, MAKELONG(x, y), 0, {x, y}});
}

void Key(HWND top, UINT virtualKey, bool alt) {
    HWND target = top;
    {
        std::lock_guard lock(S().table);
        if (Window* w = Find(top); w && w->focus) target = w->focus;
    }
    PostToQueue(MSG{target,
                    alt ? static_cast<UINT>(WM_SYSKEYDOWN) : static_cast<UINT>(WM_KEYDOWN),
                    virtualKey,
                    0,
                    0,
                    {}});
}

void Drag(HWND top, int dx, int dy) {
    RECT r = ScreenRect(top);
    SetWindowPos(top, nullptr, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetAppActive(bool active) {
    ActivateApp(active);
}

std::vector<HWND> TopLevelWindows() {
    std::vector<HWND> out;
    for (HWND top : OwnTopLevels())
        if (IsWindowVisible(top)) out.push_back(top);
    return out;
}

ControlState StateOf(HWND hwnd) {
    ControlState s{};
    std::lock_guard lock(S().table);
    Window* w = Find(hwnd);
    if (!w) return s;
    s.hwnd = hwnd;
    s.id = w->id;
    s.className = w->className;
    s.text = w->text;
    s.rect = w->rect;
    s.style = w->style;
    s.visible = w->Visible();
    s.enabled = w->enabled;
    Window* top = w;
    while (top->parent) top = Find(top->parent);
    s.focused = top->focus == hwnd;
    s.check = w->check;
    s.hasImage = w->image != nullptr;
    if (auto* f = reinterpret_cast<Font*>(w->font))
        s.font = std::wstring(f->family.begin(), f->family.end()) + L"/" + std::to_wstring(f->height);
    return s;
}

std::vector<ControlState> Controls(HWND top) {
    std::vector<ControlState> out;
    std::vector<HWND> children;
    {
        std::lock_guard lock(S().table);
        if (Window* w = Find(top)) children = w->children;
    }
    for (HWND c : children) out.push_back(StateOf(c));
    return out;
}

std::vector<EXECUTION_STATE> ExecutionStates() {
    std::lock_guard lock(S().queueMutex);
    return S().executionStates;
}

DWORD CommonControlsClasses() {
    return S().iccClasses;
}

int EnumWindowsCalls() {
    return S().enumCalls;
}

std::vector<std::string> FrameworkCalls() {
    std::lock_guard lock(S().queueMutex);
    return S().frameworkCalls;
}

void RecordFrameworkCall(const std::string& call) {
    std::lock_guard lock(S().queueMutex);
    S().frameworkCalls.push_back(call);
}

}  // namespace dwplatform::ui::testing

// Mouse input reaches the control under the pointer: buttons click on release.
namespace dwplatform::ui::detail {

HWND ControlAt(HWND top, int x, int y) {
    std::lock_guard lock(S().table);
    Window* t = Find(top);
    if (!t) return nullptr;
    for (auto it = t->children.rbegin(); it != t->children.rend(); ++it) {
        Window* c = Find(*it);
        if (c && c->Visible() && x >= c->rect.left && x < c->rect.right && y >= c->rect.top &&
            y < c->rect.bottom)
            return *it;
    }
    return nullptr;
}

}  // namespace dwplatform::ui::detail
