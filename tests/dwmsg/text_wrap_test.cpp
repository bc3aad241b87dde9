// Text of static and multi-line edit controls: wrapped at words to the
// control's width, measured with the real font (fixed font options make the
// widths the same on every machine), and a long message shown whole.
#include <dwplatform/paths.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cairo.h>

#include "DwMsgTestSupport.h"
#include "resource.h"

namespace {

using dwmsgtest::Script;
namespace ui = dwplatform::ui::testing;
using Lines = std::vector<std::wstring>;

// About 150 characters, as a parent writes them to a child.
const std::wstring kLongMessage =
    L"Twój czas przed komputerem na dziś dobiegł końca. Zapisz swoją pracę i zamknij programy, "
    L"a jutro będziesz mógł wrócić do zabawy. Dziękujemy!";

// Width of a text in Liberation Sans of the given character height, measured here
// with the painter's font options rather than through the code under test.
double Measure(const std::wstring& text, int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    std::string utf8 = dwplatform::WideToUtf8(text);
    cairo_text_extents_t te;
    cairo_text_extents(cr, utf8.c_str(), &te);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return te.x_advance;
}

// A font that is deleted with its scope.
struct Font {
    HFONT handle;
    ~Font() { DeleteObject(reinterpret_cast<HGDIOBJ>(handle)); }
    operator HFONT() const { return handle; }
};

Font Arial(int characterHeight) {
    return {CreateFontW(-characterHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, 0, ANSI_CHARSET, 0, 0,
                        PROOF_QUALITY, 0, L"Arial")};
}

TEST(TextWrapTest, LinesOfATable) {
    Font font = Arial(20);
    const int fit = static_cast<int>(std::ceil(Measure(L"abc abc", 20)));
    struct Case {
        const char* name;
        std::wstring text;
        int width;
        Lines lines;
    };
    const Case cases[] = {
        {"short", L"Hello world", 400, {L"Hello world"}},
        {"empty", L"", 400, {L""}},
        {"exact fit", L"abc abc abc", fit, {L"abc abc", L"abc"}},
        {"one pixel short", L"abc abc abc", fit - 1, {L"abc", L"abc", L"abc"}},
        {"spaces at a break are not shown", L"abc     abc abc", fit, {L"abc", L"abc abc"}},
        {"spaces opening a paragraph stay", L"  abc", 400, {L"  abc"}},
        {"trailing spaces do not push a word down", L"abc abc   ", fit, {L"abc abc"}},
        {"explicit line ends", L"one\r\ntwo\nthree\rfour", 400, {L"one", L"two", L"three", L"four"}},
        {"blank line kept", L"a\r\n\r\nb", 400, {L"a", L"", L"b"}},
        {"narrower than a character", L"abc", 1, {L"a", L"b", L"c"}},
        {"a short word moves down, not into pieces", L"abc abcabc", fit, {L"abc", L"abcabc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::WrappedLines(c.text, font, c.width), c.lines);
    }
}

TEST(TextWrapTest, AWordWiderThanTheLineBreaksBetweenCharacters) {
    Font font = Arial(20);
    const std::wstring word = L"Konstantynopolitańczykowianeczka";
    const int width = 100;
    Lines lines = ui::WrappedLines(L"ab " + word + L" cd", font, width);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), L"ab");  // the long word starts a line of its own
    std::wstring joined;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(Measure(lines[i], 20), width);
        // As many characters as fit: one more would not.
        if (i + 2 < lines.size()) {
            EXPECT_GT(Measure(lines[i] + lines[i + 1][0], 20), width);
        }
        joined += lines[i];
    }
    // The last piece of the word shares its line with the next word when both fit.
    std::wstring last = lines.back();
    ASSERT_GE(last.size(), 3u);
    EXPECT_EQ(last.substr(last.size() - 3), L" cd");
    joined += last.substr(0, last.size() - 3);
    EXPECT_EQ(joined, word);
}

// The message control's widths: without an icon, and 128 pixels narrower with one.
TEST(TextWrapTest, LongMessageFillsEachLineGreedilyAndLosesNothing) {
    Font font = Arial(19);
    for (int width : {420, 292, 120}) {
        SCOPED_TRACE(width);
        Lines lines = ui::WrappedLines(kLongMessage, font, width);
        ASSERT_GE(lines.size(), 2u);
        std::wstring joined;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(Measure(lines[i], 19), width) << dwplatform::WideToUtf8(lines[i]);
            EXPECT_FALSE(lines[i].empty() || lines[i].front() == L' ' || lines[i].back() == L' ');
            if (i + 1 < lines.size()) {
                std::wstring next = lines[i + 1].substr(0, lines[i + 1].find(L' '));
                EXPECT_GT(Measure(lines[i] + L" " + next, 19), width) << "the next word would have fit";
            }
            joined += (i ? L" " : L"") + lines[i];
        }
        EXPECT_EQ(joined, kLongMessage);
    }
}

class LongMessageTest : public dwmsgtest::DwMsgTest {
protected:
    std::string Png(const char* name) const { return (root_->Root() / name).string(); }

    // Shows DwMsg, takes the message control's place and a picture, then closes it.
    RECT Show(const std::vector<std::wstring>& args, const std::string& png) {
        RECT control{};
        Script script({[&] {
            HWND dialog = Dialog();
            ASSERT_NE(dialog, nullptr);
            control = ui::StateOf(GetDlgItem(dialog, IDC_MESSAGE)).rect;
            ASSERT_TRUE(ui::SavePng(dialog, png));
            PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"CloseDeviceLockWnd"), 0, 0);
            if (GetDlgItem(dialog, IDOK)) PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        }});
        EXPECT_EQ(DwMsgMain(args), 0);
        EXPECT_TRUE(script.Finished());
        return control;
    }

    // The same control alone in a window of its own: how the message looks when
    // nothing else draws over it.
    static void Alone(const RECT& control, const std::wstring& text, HFONT font, const std::string& png) {
        int width = control.right - control.left, height = control.bottom - control.top;
        HWND top = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                   nullptr, nullptr);
        ASSERT_NE(top, nullptr);
        HWND edit = CreateWindowExW(
            0, L"EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | ES_CENTER | ES_MULTILINE | ES_READONLY, 0, 0,
            width, height, top, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_MESSAGE)), nullptr, nullptr);
        SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
        EXPECT_TRUE(ui::SavePng(top, png));
        DestroyWindow(top);
    }
};

struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> values;
};

Pixels Block(const std::string& png, const RECT& r) {
    Pixels p;
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) return p;
    const unsigned char* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    p.width = r.right - r.left;
    p.height = r.bottom - r.top;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            std::uint32_t v;
            std::memcpy(&v, data + y * stride + x * 4, 4);
            p.values.push_back(v & 0xFFFFFF);
        }
    cairo_surface_destroy(image);
    return p;
}

// Rows that hold ink (dark pixels) come in one band per line of text.
int InkBands(const Pixels& p) {
    int bands = 0;
    bool previous = false;
    for (int y = 0; y < p.height; ++y) {
        bool row = false;
        for (int x = 0; x < p.width && !row; ++x) {
            std::uint32_t v = p.values[static_cast<size_t>(y * p.width + x)];
            row = (v & 0xFF) < 0x80 && ((v >> 8) & 0xFF) < 0x80 && ((v >> 16) & 0xFF) < 0x80;
        }
        if (row && !previous) ++bands;
        previous = row;
    }
    return bands;
}

TEST_F(LongMessageTest, ShownWholeInEveryWindow) {
    // The message fonts as the dialogs create them (cell heights 22 and 48).
    Font arial{CreateFontW(22, 0, 0, 0, FW_NORMAL, FALSE, FALSE, 0, ANSI_CHARSET, 0, 0, PROOF_QUALITY,
                           FIXED_PITCH | FF_MODERN, L"Arial")};
    Font times{CreateFontW(48, 0, 0, 0, FW_NORMAL, FALSE, FALSE, 0, ANSI_CHARSET, 0, 0, PROOF_QUALITY,
                           FIXED_PITCH | FF_MODERN, L"Times New Roman")};
    // Beside an icon the control is 128 pixels narrower: four lines hold less.
    const std::wstring shorter = kLongMessage.substr(0, kLongMessage.find(L" a jutro"));
    struct Case {
        const char* name;
        std::vector<std::wstring> args;
        std::wstring message;
        HFONT font;
        int lineHeight;
    };
    const Case cases[] = {
        {"message", {L"-mode=1", L"-msg=" + kLongMessage}, kLongMessage, arial, 22},
        {"message with an icon", {L"-mode=1", L"-msg=" + shorter, L"-icon=3"}, shorter, arial, 22},
        {"device lock", {L"-mode=2", L"-msg=" + kLongMessage}, kLongMessage, times, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::Reset();
        RECT control = Show(c.args, Png("dialog.png"));
        const int width = control.right - control.left, height = control.bottom - control.top;
        // The edit control's text starts one pixel inside it.
        Lines lines = ui::WrappedLines(c.message, c.font, width - 2);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_LE(static_cast<int>(lines.size()) * c.lineHeight, height) << "every line fits";
        Pixels shown = Block(Png("dialog.png"), control);
        EXPECT_EQ(InkBands(shown), static_cast<int>(lines.size()));
        // Nothing is cut at the sides.
        for (int y = 0; y < shown.height; ++y) {
            EXPECT_EQ(shown.values[static_cast<size_t>(y * width)], 0xF0F0F0u) << y;
            EXPECT_EQ(shown.values[static_cast<size_t>(y * width + width - 1)], 0xF0F0F0u) << y;
        }
        // Nothing else in the window draws over the message.
        Alone(control, c.message, c.font, Png("alone.png"));
        Pixels alone = Block(Png("alone.png"), RECT{0, 0, width, height});
        EXPECT_TRUE(shown.values == alone.values);
    }
}

}  // namespace
