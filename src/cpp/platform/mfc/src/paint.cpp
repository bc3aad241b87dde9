// GDI stand-in and the painter shared by both backends: brushes, fonts, the
// program's resources (dialog templates, pictures drawn from recipes) and the
// drawing of a top-level window with its controls into a cairo image.
#include "ui_internal.h"

#include <dwplatform/paths.h>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <map>

namespace dwplatform::ui::detail {
namespace {

struct Resources {
    std::mutex mutex;
    std::map<int, DialogTemplate> dialogs;
    std::vector<Picture> pictures;
};

Resources& R() {
    static auto* resources = new Resources;
    return *resources;
}

std::map<HWND, DeviceContext*>& PaintContexts() {
    static auto* contexts = new std::map<HWND, DeviceContext*>;
    return *contexts;
}

void SetColour(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

std::string Utf8(const std::wstring& text) {
    return dwplatform::WideToUtf8(text);
}

// How far the pen moves over the text in the selected font.
double Advance(cairo_t* cr, const std::wstring& text) {
    std::string u = Utf8(text);
    cairo_text_extents_t te;
    cairo_text_extents(cr, u.c_str(), &te);
    return te.x_advance;
}

std::vector<std::wstring> Paragraphs(const std::wstring& text) {
    std::vector<std::wstring> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
        if (text[i] == L'\n' || text[i] == L'\r')
            lines.emplace_back();
        else
            lines.back() += text[i];
    }
    return lines;
}

// Single-line text (button captions): one line per CR LF, LF or CR, from the
// top of the rectangle or centred in its height.
void DrawLines(cairo_t* cr, const std::wstring& text, HFONT font, const RECT& r, bool centre, bool middle,
               COLORREF colour) {
    SelectFont(cr, font);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    double lineHeight = std::round(fe.ascent + fe.descent);
    auto lines = Paragraphs(text);
    double y = r.top;
    if (middle) y = r.top + ((r.bottom - r.top) - lineHeight * static_cast<double>(lines.size())) / 2.0;
    SetColour(cr, colour);
    for (const auto& line : lines) {
        std::string u = Utf8(line);
        cairo_text_extents_t te;
        cairo_text_extents(cr, u.c_str(), &te);
        double x = centre ? r.left + ((r.right - r.left) - te.x_advance) / 2.0 : r.left;
        cairo_move_to(cr, std::round(x), std::round(y + fe.ascent));
        cairo_show_text(cr, u.c_str());
        y += lineHeight;
    }
}

// Text of a static or multi-line edit control: wrapped at words to the
// rectangle's width, each line left-aligned or centred, from the top down to
// the rectangle's bottom (the last line may be cut there, as the control clips).
void DrawWrapped(cairo_t* cr, const std::wstring& text, HFONT font, const RECT& r, bool centre,
                 COLORREF colour) {
    SelectFont(cr, font);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    double lineHeight = std::max(1.0, std::round(fe.ascent + fe.descent));
    double width = r.right - r.left, height = r.bottom - r.top;
    // Lines below the bottom are never laid out: a long text costs what shows.
    auto visible = static_cast<size_t>(std::max(0.0, std::ceil(height / lineHeight)));
    auto lines = WrapText(
        text, width, [&](const std::wstring& s) { return Advance(cr, s); }, visible);
    SetColour(cr, colour);
    double y = r.top;
    for (const auto& line : lines) {
        std::string u = Utf8(line);
        double x = r.left;
        if (centre) x = std::max<double>(r.left, r.left + (width - Advance(cr, line)) / 2.0);
        cairo_move_to(cr, std::round(x), std::round(y + fe.ascent));
        cairo_show_text(cr, u.c_str());
        y += lineHeight;
    }
}

void DrawPicture(cairo_t* cr, const PictureObject& p, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    double r = GetRValue(p.recipe.colour) / 255.0, g = GetGValue(p.recipe.colour) / 255.0,
           b = GetBValue(p.recipe.colour) / 255.0;
    std::string glyph = Utf8(p.recipe.glyph);
    cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    if (p.recipe.kind == PictureKind::Banner) {
        cairo_pattern_t* gradient = cairo_pattern_create_linear(x, y, x + w, y);
        cairo_pattern_add_color_stop_rgb(gradient, 0, r, g, b);
        cairo_pattern_add_color_stop_rgb(gradient, 1, r + (1 - r) * 0.6, g + (1 - g) * 0.6,
                                         b + (1 - b) * 0.6);
        cairo_set_source(cr, gradient);
        cairo_paint(cr);
        cairo_pattern_destroy(gradient);
        cairo_set_font_size(cr, h * 0.42);
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, std::round(x + h * 0.35), std::round(y + (h + fe.ascent - fe.descent) / 2));
        cairo_show_text(cr, glyph.c_str());
    } else {
        double cx = x + w / 2, cy = y + h / 2, radius = std::min(w, h) * 0.46;
        cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, r, g, b);
        cairo_fill_preserve(cr);
        cairo_set_line_width(cr, std::max(1.0, radius * 0.06));
        cairo_set_source_rgb(cr, r * 0.6, g * 0.6, b * 0.6);
        cairo_stroke(cr);
        cairo_set_font_size(cr, radius * 1.1);
        cairo_text_extents_t te;
        cairo_text_extents(cr, glyph.c_str(), &te);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, cx - te.x_bearing - te.width / 2, cy - te.y_bearing - te.height / 2);
        cairo_show_text(cr, glyph.c_str());
    }
    cairo_restore(cr);
}

UINT CtlColorMessage(const Window& w) {
    std::wstring upper = w.className;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    if (upper == L"EDIT") return (w.style & ES_READONLY) ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
    if (upper == L"BUTTON")
        return (w.style & BS_TYPEMASK) == BS_AUTOCHECKBOX ? WM_CTLCOLORSTATIC : WM_CTLCOLORBTN;
    return WM_CTLCOLORSTATIC;
}

void PaintControl(cairo_t* cr, HWND top, const Window& w) {
    double width = w.rect.right - w.rect.left, height = w.rect.bottom - w.rect.top;
    DeviceContext dc;
    dc.cr = cr;
    dc.hwnd = w.hwnd;
    std::wstring upper = w.className;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    DWORD type = w.style & BS_TYPEMASK;
    bool pushButton = upper == L"BUTTON" && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
    bool picture =
        upper == L"STATIC" && ((w.style & SS_TYPEMASK) == SS_BITMAP || (w.style & SS_TYPEMASK) == SS_ICON);
    // An empty picture control leaves the place to what lies under it: the message
    // dialog's icon control overlaps the start of the message when no icon is shown.
    if (picture && !w.image) return;
    auto brush = reinterpret_cast<Brush*>(SendMessageW(top, CtlColorMessage(w), reinterpret_cast<WPARAM>(&dc),
                                                       reinterpret_cast<LPARAM>(w.hwnd)));
    if (brush && !pushButton) {
        SetColour(cr, brush->colour);
        cairo_rectangle(cr, 0, 0, width, height);
        cairo_fill(cr);
    }
    HFONT font = w.font ? w.font : reinterpret_cast<HFONT>(DialogFont());
    COLORREF textColour = w.enabled ? dc.text : RGB(109, 109, 109);
    if (pushButton) {
        bool isDefault = type == BS_DEFPUSHBUTTON;
        SetColour(cr, w.enabled ? RGB(225, 225, 225) : RGB(204, 204, 204));
        cairo_rectangle(cr, 0, 0, width, height);
        cairo_fill(cr);
        SetColour(cr, isDefault && w.enabled ? RGB(0, 120, 215) : RGB(173, 173, 173));
        double line = isDefault && w.enabled ? 2 : 1;
        cairo_set_line_width(cr, line);
        cairo_rectangle(cr, line / 2, line / 2, width - line, height - line);
        cairo_stroke(cr);
        RECT r{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
        DrawLines(cr, w.text, font, r, true, true, w.enabled ? RGB(0, 0, 0) : RGB(131, 131, 131));
    } else if (upper == L"BUTTON") {
        double box = 13, top0 = std::round((height - box) / 2);
        SetColour(cr, w.enabled ? RGB(255, 255, 255) : RGB(230, 230, 230));
        cairo_rectangle(cr, 0, top0, box, box);
        cairo_fill(cr);
        SetColour(cr, w.enabled ? RGB(51, 51, 51) : RGB(188, 188, 188));
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 0.5, top0 + 0.5, box - 1, box - 1);
        cairo_stroke(cr);
        if (w.check == BST_CHECKED) {
            cairo_set_line_width(cr, 2);
            cairo_move_to(cr, 3, top0 + 6.5);
            cairo_line_to(cr, 5.5, top0 + 9.5);
            cairo_line_to(cr, 10, top0 + 3.5);
            cairo_stroke(cr);
        }
        RECT r{17, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
        DrawLines(cr, w.text, font, r, false, true, textColour);
    } else if (picture) {
        if (auto* p = reinterpret_cast<PictureObject*>(w.image)) {
            if ((w.style & SS_TYPEMASK) == SS_BITMAP)
                DrawPicture(cr, *p, 0, 0, width, height);
            else
                DrawPicture(cr, *p, 0, 0, p->width, p->height);
        }
    } else if (upper == L"EDIT") {
        RECT r{1, 1, static_cast<LONG>(width) - 1, static_cast<LONG>(height)};
        bool centre = (w.style & (ES_CENTER | ES_RIGHT)) == ES_CENTER;
        if (w.style & ES_MULTILINE)
            DrawWrapped(cr, w.text, font, r, centre, textColour);
        else
            DrawLines(cr, w.text, font, r, centre, false, textColour);
    } else {
        RECT r{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
        DrawWrapped(cr, w.text, font, r, (w.style & SS_TYPEMASK) == SS_CENTER, textColour);
    }
}

}  // namespace

std::vector<std::wstring> WrapText(const std::wstring& text, double width, const MeasureText& measure,
                                   size_t maxLines) {
    std::vector<std::wstring> lines;
    for (const std::wstring& p : Paragraphs(text)) {
        if (lines.size() >= maxLines) break;
        const size_t n = p.size();
        if (p.find_first_not_of(L' ') == std::wstring::npos) {  // nothing to see but its height
            lines.push_back(p);
            continue;
        }
        size_t start = 0;  // spaces that open a paragraph are kept, those at a break are not
        while (start < n && lines.size() < maxLines) {
            // Whole words while the line (without its trailing spaces) fits.
            size_t end = start, next = start;
            for (;;) {
                size_t wordStart = next;
                while (wordStart < n && p[wordStart] == L' ') ++wordStart;
                if (wordStart == n) break;
                size_t wordEnd = wordStart;
                while (wordEnd < n && p[wordEnd] != L' ') ++wordEnd;
                if (measure(p.substr(start, wordEnd - start)) > width) break;
                end = next = wordEnd;
            }
            if (end == start) {
                // A word wider than the line: as many of its characters as fit, at least one.
                end = start + 1;
                while (end < n && measure(p.substr(start, end + 1 - start)) <= width) ++end;
            }
            lines.push_back(p.substr(start, end - start));
            start = end;
            while (start < n && p[start] == L' ') ++start;
        }
    }
    return lines;
}

Font* DialogFont() {
    static Font* font = [] {
        auto* f = new Font;
        f->height = -11;
        f->face = L"MS Shell Dlg";
        f->family = FamilyForFace(f->face);
        return f;
    }();
    return font;
}

std::string FamilyForFace(const std::wstring& face) {
    std::wstring lower = face;
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (lower == L"times new roman") return "Liberation Serif";
    if (lower == L"courier new") return "Liberation Mono";
    return "Liberation Sans";  // Arial, MS Shell Dlg and everything else
}

namespace {
// Font caches of cairo and fontconfig go back at exit, so leak checkers see
// only what the program itself holds.
void ReleaseFontCaches() {
    cairo_debug_reset_static_data();
    FcFini();
}
}  // namespace

void ApplyFontOptions(cairo_t* cr) {
    // Every context with text comes through here.
    static const bool releaseAtExit = [] { return std::atexit(ReleaseFontCaches) == 0; }();
    (void)releaseAtExit;
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

void SelectFont(cairo_t* cr, HFONT handle) {
    auto* font = reinterpret_cast<Font*>(handle);
    if (!font) font = DialogFont();
    cairo_select_font_face(cr, font->family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                           font->weight >= FW_BOLD ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    if (font->height < 0) {
        cairo_set_font_size(cr, -font->height);
    } else if (font->height > 0) {
        // A positive height is the cell height: ascent plus descent.
        cairo_set_font_size(cr, 100.0);
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        double cell = (fe.ascent + fe.descent) / 100.0;
        cairo_set_font_size(cr, font->height / (cell > 0 ? cell : 1.0));
    } else {
        cairo_set_font_size(cr, 11);
    }
}

cairo_surface_t* Render(HWND top) {
    RECT client{};
    GetClientRect(top, &client);
    int width = std::max<LONG>(1, client.right), height = std::max<LONG>(1, client.bottom);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    ApplyFontOptions(cr);
    DeviceContext dc;
    dc.cr = cr;
    dc.hwnd = top;
    SendMessageW(top, WM_ERASEBKGND, reinterpret_cast<WPARAM>(&dc), 0);
    PaintContexts()[top] = &dc;
    SendMessageW(top, WM_PAINT, 0, 0);
    PaintContexts().erase(top);
    std::vector<Window> children;
    {
        std::lock_guard lock(TableMutex());
        if (Window* w = Find(top))
            for (HWND c : w->children)
                if (Window* cw = Find(c); cw && cw->Visible()) {
                    Window copy;
                    copy.hwnd = cw->hwnd;
                    copy.className = cw->className;
                    copy.text = cw->text;
                    copy.style = cw->style;
                    copy.rect = cw->rect;
                    copy.enabled = cw->enabled;
                    copy.font = cw->font;
                    copy.image = cw->image;
                    copy.check = cw->check;
                    children.push_back(std::move(copy));
                }
    }
    for (const auto& child : children) {
        cairo_save(cr);
        cairo_translate(cr, child.rect.left, child.rect.top);
        cairo_rectangle(cr, 0, 0, child.rect.right - child.rect.left, child.rect.bottom - child.rect.top);
        cairo_clip(cr);
        PaintControl(cr, top, child);
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace dwplatform::ui::detail

using namespace dwplatform::ui::detail;

namespace dwplatform::ui {

void RegisterResources(const std::vector<DialogTemplate>& dialogs, const std::vector<Picture>& pictures) {
    std::lock_guard lock(R().mutex);
    for (const auto& d : dialogs) R().dialogs[d.id] = d;
    for (const auto& p : pictures) R().pictures.push_back(p);
}

const DialogTemplate* FindDialogTemplate(int id) {
    std::lock_guard lock(R().mutex);
    auto it = R().dialogs.find(id);
    return it == R().dialogs.end() ? nullptr : &it->second;
}

int DialogUnitsToPixelsX(int units) {
    return static_cast<int>(std::lround(units * 6 / 4.0));
}

int DialogUnitsToPixelsY(int units) {
    return static_cast<int>(std::lround(units * 13 / 8.0));
}

}  // namespace dwplatform::ui

int MapDialogRectPixels(int units, bool vertical) {
    return vertical ? dwplatform::ui::DialogUnitsToPixelsY(units)
                    : dwplatform::ui::DialogUnitsToPixelsX(units);
}

BOOL MapDialogRect(HWND, LPRECT r) {
    r->left = MapDialogRectPixels(r->left, false);
    r->right = MapDialogRectPixels(r->right, false);
    r->top = MapDialogRectPixels(r->top, true);
    r->bottom = MapDialogRectPixels(r->bottom, true);
    return TRUE;
}

HBRUSH CreateSolidBrush(COLORREF color) {
    auto* brush = new Brush;
    brush->colour = color & 0xFFFFFF;
    return reinterpret_cast<HBRUSH>(brush);
}

HFONT CreateFontW(int cHeight, int, int, int, int cWeight, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                  DWORD, LPCWSTR pszFaceName) {
    auto* font = new Font;
    font->height = cHeight;
    font->weight = cWeight == FW_DONTCARE ? FW_NORMAL : cWeight;
    font->face = pszFaceName ? pszFaceName : L"";
    font->family = FamilyForFace(font->face);
    return reinterpret_cast<HFONT>(font);
}

BOOL DeleteObject(HGDIOBJ ho) {
    if (!ho) return FALSE;
    auto* object = reinterpret_cast<GdiObject*>(ho);
    if (object == DialogFont()) return TRUE;
    delete object;
    return TRUE;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
    auto* dc = reinterpret_cast<DeviceContext*>(hdc);
    if (!dc) return 0xFFFFFFFF;
    COLORREF old = dc->text;
    dc->text = color;
    return old;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
    auto* dc = reinterpret_cast<DeviceContext*>(hdc);
    if (!dc) return 0xFFFFFFFF;
    COLORREF old = dc->background;
    dc->background = color;
    return old;
}

int SetBkMode(HDC hdc, int mode) {
    auto* dc = reinterpret_cast<DeviceContext*>(hdc);
    if (!dc) return 0;
    int old = dc->bkMode;
    dc->bkMode = mode;
    return old;
}

int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    auto* dc = reinterpret_cast<DeviceContext*>(hDC);
    auto* brush = reinterpret_cast<Brush*>(hbr);
    if (!dc || !dc->cr || !brush || !lprc) return 0;
    SetColour(dc->cr, brush->colour);
    cairo_rectangle(dc->cr, lprc->left, lprc->top, lprc->right - lprc->left, lprc->bottom - lprc->top);
    cairo_fill(dc->cr);
    return 1;
}

HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT) {
    if (type != IMAGE_ICON && type != IMAGE_BITMAP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(R().mutex);
    for (auto it = R().pictures.rbegin(); it != R().pictures.rend(); ++it) {
        bool match = IS_INTRESOURCE(name)
                         ? it->id != 0 && it->id == static_cast<int>(reinterpret_cast<ULONG_PTR>(name))
                         : name && !it->name.empty() && it->name == name;
        if (!match) continue;
        auto* picture = new PictureObject;
        picture->recipe = *it;
        picture->width = cx > 0 ? cx : it->width;
        picture->height = cy > 0 ? cy : it->height;
        return reinterpret_cast<HANDLE>(picture);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    return reinterpret_cast<HICON>(LoadImageW(hInstance, lpIconName, IMAGE_ICON, 32, 32, 0));
}

BOOL DestroyIcon(HICON hIcon) {
    return DeleteObject(reinterpret_cast<HGDIOBJ>(hIcon));
}

BOOL DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
    auto* dc = reinterpret_cast<DeviceContext*>(hDC);
    auto* picture = reinterpret_cast<PictureObject*>(hIcon);
    if (!dc || !dc->cr || !picture) return FALSE;
    DrawPicture(dc->cr, *picture, X, Y, picture->width, picture->height);
    return TRUE;
}

HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    static DeviceContext idle;  // painting outside a render draws nowhere
    auto it = PaintContexts().find(hWnd);
    DeviceContext* dc = it == PaintContexts().end() ? &idle : it->second;
    if (lpPaint) {
        lpPaint->hdc = reinterpret_cast<HDC>(dc);
        lpPaint->fErase = FALSE;
        GetClientRect(hWnd, &lpPaint->rcPaint);
    }
    return reinterpret_cast<HDC>(dc);
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) {
    return TRUE;
}

namespace dwplatform::ui::testing {

std::vector<std::wstring> WrappedLines(const std::wstring& text, HFONT font, int width) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    ApplyFontOptions(cr);
    SelectFont(cr, font);
    auto lines = WrapText(text, width, [&](const std::wstring& s) { return Advance(cr, s); });
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return lines;
}

}  // namespace dwplatform::ui::testing
