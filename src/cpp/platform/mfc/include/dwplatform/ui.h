// The window stand-in's own interface beside user32: the program's resources
// (dialog templates in dialog units, pictures drawn from a recipe), window
// classes, automation identifiers and the choice of backend.
//
// Backend: X11 when $DW_UI_BACKEND is not "headless" and $DISPLAY opens;
// otherwise headless (windows live in memory, painted on demand), where a
// program that did not ask for it cannot show a dialog: it says so and ends
// with ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION. Both paint with the same
// code and fixed font options (grey antialiasing, no hinting, no hint
// metrics). Faces: "Arial" and "MS Shell Dlg" -> Liberation Sans, "Times New
// Roman" -> Liberation Serif.
//
// Dialog base units are fixed at 6 x 13 pixels (the 8-point dialog font at 96
// DPI): x pixels = x units * 6 / 4, y pixels = y units * 13 / 8, rounded.
#pragma once

#include <winuser.h>

#include <string>
#include <vector>

namespace dwplatform::ui {

struct DialogItem {
    int id;
    std::wstring className;  // "BUTTON", "STATIC", "EDIT"
    std::wstring text;
    DWORD style;  // WS_CHILD and WS_VISIBLE are added unless the item says otherwise
    int x, y, cx, cy;
    int imageId = 0;  // SS_BITMAP / SS_ICON: the picture shown
};

struct DialogTemplate {
    int id;
    DWORD style;
    int cx, cy;
    int fontSize;
    std::wstring fontFace;
    std::wstring caption;
    std::vector<DialogItem> items;
};

// A picture resource: a banner (a band with a gradient and a title) or a badge
// (a disc with a glyph); drawn at whatever size it is loaded.
enum class PictureKind { Banner, Badge };
struct Picture {
    int id;             // numeric resource id, or 0
    std::wstring name;  // string resource name, or empty
    PictureKind kind;
    COLORREF colour;
    std::wstring glyph;
    int width, height;  // natural size in pixels
};

// Adds the program's resources; later entries with the same id or name win.
void RegisterResources(const std::vector<DialogTemplate>& dialogs, const std::vector<Picture>& pictures);
const DialogTemplate* FindDialogTemplate(int id);

// Dialog units to pixels with the fixed base units.
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);

// A window class with its own procedure (child controls use the built-in
// "BUTTON", "STATIC" and "EDIT", dialogs "#32770").
bool RegisterWindowClass(const std::wstring& className, WNDPROC proc);

// CreateWindowExW for a control whose UI Automation identifier is `automationId`
// (controls created otherwise have their decimal control id, as on Windows).
HWND CreateWindowWithAutomationId(const std::wstring& automationId, DWORD exStyle,
                                  const std::wstring& className, const std::wstring& text, DWORD style, int x,
                                  int y, int cx, int cy, HWND parent, int id);

// The UI Automation identifier of a window of any process; empty when unknown.
std::wstring AutomationIdOf(HWND hwnd);
// The descendants of a top-level window of any process (depth first).
std::vector<HWND> DescendantsOf(HWND top);

}  // namespace dwplatform::ui
