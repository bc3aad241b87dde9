// Internals of the window stand-in. Never included above the platform layer.
#pragma once

#include <windows.h>
#include <winuser.h>
#include <wingdi.h>
#include <dwplatform/ui.h>

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dwplatform::ui::detail {

// --- GDI objects ---------------------------------------------------------------
struct GdiObject {
    enum class Kind { Brush, Font, Picture } kind;
    explicit GdiObject(Kind k) : kind(k) {}
    virtual ~GdiObject() = default;
};
struct Brush : GdiObject {
    Brush() : GdiObject(Kind::Brush) {}
    COLORREF colour = 0;
};
struct Font : GdiObject {
    Font() : GdiObject(Kind::Font) {}
    int height = 0;  // > 0 cell height, < 0 character height
    int weight = FW_NORMAL;
    std::wstring face;
    std::string family;  // the face the painter uses
};
struct PictureObject : GdiObject {
    PictureObject() : GdiObject(Kind::Picture) {}
    Picture recipe;
    int width = 0, height = 0;  // as loaded
};
Font* DialogFont();
std::string FamilyForFace(const std::wstring& face);

struct DeviceContext {
    cairo_t* cr = nullptr;
    HWND hwnd = nullptr;
    COLORREF text = RGB(0, 0, 0);
    COLORREF background = RGB(255, 255, 255);
    int bkMode = OPAQUE;
};

// --- windows --------------------------------------------------------------------
struct Window {
    HWND hwnd = nullptr;
    std::wstring className;
    std::wstring text;
    DWORD style = 0, exStyle = 0;
    HWND parent = nullptr;
    int id = 0;
    RECT rect{};  // top-level: screen coordinates (no frame); child: parent client coordinates
    bool enabled = true;
    bool topmost = false;
    WNDPROC proc = nullptr;
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> hook;  // an attached framework object
    HFONT font = nullptr;
    HANDLE image = nullptr;
    bool ownsImage = false;  // loaded from the dialog template: freed with the control
    HICON bigIcon = nullptr, smallIcon = nullptr;
    int check = BST_UNCHECKED;
    std::wstring automationId;
    std::vector<HWND> children;
    int defaultId = IDOK;
    HWND focus = nullptr;  // top-level: the control with the focus
    bool Visible() const { return (style & WS_VISIBLE) != 0; }
};

// The window table of this process. Lock order: take it, never call a window
// procedure while holding it.
std::recursive_mutex& TableMutex();
Window* Find(HWND hwnd);  // this process's windows only; nullptr otherwise
bool IsOwnWindow(HWND hwnd);
DWORD OwnerPid(HWND hwnd);
std::vector<HWND> OwnTopLevels();
RECT ScreenRect(HWND hwnd);  // the window's rectangle in screen coordinates

// The lines a multi-line text control shows: a line per CR LF, LF or CR, each
// filled with whole words while they fit in `width` (a word wider than that is
// broken between characters); the spaces where a line breaks are dropped. No
// more than `maxLines` lines are laid out.
using MeasureText = std::function<double(const std::wstring&)>;
std::vector<std::wstring> WrapText(const std::wstring& text, double width, const MeasureText& measure,
                                   size_t maxLines = SIZE_MAX);

// Paints a top-level window and its controls into a new image surface of the
// client size; the caller destroys it.
cairo_surface_t* Render(HWND top);
void ApplyFontOptions(cairo_t* cr);
void SelectFont(cairo_t* cr, HFONT font);

// --- backend ----------------------------------------------------------------------
class Backend {
public:
    virtual ~Backend() = default;
    virtual SIZE ScreenSize() = 0;
    virtual void WindowChanged(HWND top) = 0;  // shown, hidden, moved, resized, retitled, repainted
    virtual void WindowDestroyed(HWND top) = 0;
    virtual int EventFd() = 0;           // -1: none
    virtual bool HasQueuedEvents() = 0;  // read already, not yet processed
    virtual void ProcessEvents() = 0;    // turns pending events into messages
    virtual bool Headless() const = 0;
};
Backend& CurrentBackend();
std::unique_ptr<Backend> MakeHeadlessBackend(int width, int height);
// nullptr, with the reason in `problem`, when no usable display opens.
std::unique_ptr<Backend> MakeX11Backend(std::string& problem);
void ReplaceBackend(std::unique_ptr<Backend> backend);
// Before a window is shown and waited on: a program that nobody could see
// (no usable display, and the headless screen not asked for) says so and
// ends with ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION.
void RequireDisplay();

// --- cross-process part -------------------------------------------------------------
// Publishes this process's top-level windows (class, text, controls with their
// automation ids) under the platform root and receives messages posted to
// them by other processes.
void PublishWindows();
int IpcFd();        // readable when another process posted a message
void ReceiveIpc();  // queues what arrived
bool PostToProcess(DWORD pid, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void BroadcastToOtherProcesses(UINT msg, WPARAM wParam, LPARAM lParam);
struct ForeignWindow {
    HWND hwnd;
    std::wstring className, text, automationId;
    HWND parent;
};
// Every published window of the other living processes of the root.
std::vector<ForeignWindow> ForeignWindows();

// --- queue --------------------------------------------------------------------------
void PostToQueue(const MSG& msg);
void WakeQueue();
void ActivateApp(bool active);
// Destroys this process's windows and forgets its queue, timers, quit state and
// activation (recorded facts for tests stay).
void ResetUiState();

}  // namespace dwplatform::ui::detail

#include <dwplatform/platform.h>
// Fault hook at the top of a call: fails it with the injected error.
#define DW_FAULT_POINT_UI(name, result)               \
    do {                                              \
        if (::dwplatform::faults::ShouldFail(name)) { \
            return result;                            \
        }                                             \
    } while (0)
