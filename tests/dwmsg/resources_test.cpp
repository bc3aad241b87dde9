// The dialog templates the program registers (read from its resource script at
// build time) carry the styles the dialogs depend on; the layouts themselves are
// held by the dialog tests.
#include <dwplatform/ui.h>

#include <gtest/gtest.h>

#include "resource.h"

namespace {

namespace uires = dwplatform::ui;

const uires::DialogItem* TemplateItem(const uires::DialogTemplate& t, int id) {
    for (const auto& item : t.items)
        if (item.id == id) return &item;
    return nullptr;
}

TEST(ResourcesTest, TemplatesHaveTheirStyles) {
    const uires::DialogTemplate* message = uires::FindDialogTemplate(IDD_DWMSG_DIALOG);
    ASSERT_NE(message, nullptr);
    // Pop-up, visible, caption, modal frame; no system menu, so no close button.
    EXPECT_EQ(message->style, 0x90C000CCu);
    EXPECT_EQ(message->fontSize, 8);
    EXPECT_EQ(message->fontFace, L"MS Shell Dlg");
    ASSERT_EQ(message->items.size(), 5u);
    const DWORD edit = ES_CENTER | ES_MULTILINE | ES_AUTOHSCROLL | ES_READONLY;
    ASSERT_NE(TemplateItem(*message, IDC_MESSAGE), nullptr);
    EXPECT_EQ(TemplateItem(*message, IDC_MESSAGE)->style & 0xFFFF, edit);
    EXPECT_EQ(edit, 0x885u);
    const uires::DialogItem* confirm = TemplateItem(*message, IDC_CONFIRM);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->style & WS_VISIBLE, 0u);  // shown only for showmode 1 and 3
    EXPECT_EQ(confirm->style & BS_TYPEMASK, static_cast<DWORD>(BS_AUTOCHECKBOX));
    EXPECT_EQ(confirm->className, L"BUTTON");
    ASSERT_NE(TemplateItem(*message, IDC_BANNER), nullptr);
    EXPECT_EQ(TemplateItem(*message, IDC_BANNER)->imageId, IDB_BANNER);
    ASSERT_NE(TemplateItem(*message, IDOK), nullptr);
    EXPECT_EQ(TemplateItem(*message, IDOK)->style & BS_TYPEMASK, static_cast<DWORD>(BS_DEFPUSHBUTTON));

    const uires::DialogTemplate* lock = uires::FindDialogTemplate(IDD_DEVICELOCK_DIALOG);
    ASSERT_NE(lock, nullptr);
    // Pop-up with a system menu and no caption.
    EXPECT_EQ(lock->style, 0x80080048u);
    ASSERT_EQ(lock->items.size(), 1u);
    EXPECT_EQ(lock->items[0].id, IDC_MESSAGE);
    EXPECT_EQ(lock->items[0].style & 0xFFFF, edit);
    EXPECT_EQ(lock->items[0].className, L"EDIT");
}

}  // namespace
