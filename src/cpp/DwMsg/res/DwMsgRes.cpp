// DwMsg's resources for the window stand-in: the dialog templates of DwMsg.rc
// and the recipes of its pictures (the script names picture files instead).
#include <dwplatform/ui.h>

#include "../resource.h"

namespace {

using dwplatform::ui::DialogTemplate;
using dwplatform::ui::Picture;
using dwplatform::ui::PictureKind;

const bool kRegistered = [] {
    // The templates as DwMsg.rc gives them (generated from it at build time).
    std::vector<DialogTemplate> dialogs = {
#include "DwMsgDialogs.inc"
    };
    std::vector<Picture> pictures = {
        {IDB_BANNER, L"", PictureKind::Banner, RGB(0x1F, 0x4E, 0x79), L"DravikWEB", 437, 93},
        {IDR_MAINFRAME, L"", PictureKind::Badge, RGB(0x1F, 0x4E, 0x79), L"D", 32, 32},
        {0, L"IDI_MESSAGEICON1", PictureKind::Badge, RGB(0x00, 0x78, 0xD7), L"i", 128, 128},
        {0, L"IDI_MESSAGEICON2", PictureKind::Badge, RGB(0xE8, 0x9B, 0x00), L"!", 128, 128},
        {0, L"IDI_MESSAGEICON3", PictureKind::Badge, RGB(0xC4, 0x2B, 0x1C), L"X", 128, 128},
        {0, L"IDI_MESSAGEICON4", PictureKind::Badge, RGB(0x00, 0x63, 0xB1), L"?", 128, 128},
        {0, L"IDI_MESSAGEICON5", PictureKind::Badge, RGB(0x10, 0x7C, 0x10), L"OK", 128, 128},
        {0, L"IDI_MESSAGEICON6", PictureKind::Badge, RGB(0x00, 0x80, 0x80), L"$", 128, 128},
        {0, L"IDI_MESSAGEICON7", PictureKind::Badge, RGB(0x6B, 0x2F, 0x9E), L"@", 128, 128},
        {0, L"IDI_MESSAGEICON8", PictureKind::Badge, RGB(0x5D, 0x5A, 0x58), L"#", 128, 128},
        {0, L"IDI_MESSAGEICON9", PictureKind::Badge, RGB(0xB8, 0x86, 0x0B), L"*", 128, 128},
        {0, L"IDI_MESSAGEICON10", PictureKind::Badge, RGB(0x8E, 0x56, 0x2E), L"%", 128, 128},
        {0, L"IDI_MESSAGEICON11", PictureKind::Badge, RGB(0x00, 0x2B, 0x5C), L"&", 128, 128},
    };
    dwplatform::ui::RegisterResources(dialogs, pictures);
    return true;
}();

}  // namespace
