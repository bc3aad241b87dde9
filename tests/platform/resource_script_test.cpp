// The reader of message files and resource scripts: what it makes of the
// statements a Windows resource compiler knows, and the errors it gives rather
// than skipping what it does not know. (check-windows holds every script of the
// programs against windres's own output.)
#include <resource_script.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace res = dwplatform::resources;
namespace fs = std::filesystem;

namespace {

class ResourceScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("dw_rc_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "inc");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    bool Read(const std::string& text, res::Script& script, std::string& error) {
        return res::ReadResourceScript(Write("t.rc", text), {(dir_ / "inc").string()}, script, error);
    }

    fs::path dir_;
};

TEST_F(ResourceScriptTest, DialogStatementsIncludesAndDefines) {
    Write("ids.h", "#pragma once\n#define IDD_MAIN 102\n#define IDC_TEXT 1000 /* the text */\n");
    Write("inc/size.h", "#define WIDE 359\n#define WIDTH WIDE\n");
    res::Script script;
    std::string error;
    ASSERT_TRUE(Read("#include <windows.h>\n"
                     "#include \"ids.h\"\n"
                     "#include \"size.h\"\n"
                     "#ifdef WIDTH\n#define HIGH 230\n#else\n#define HIGH 1\n#endif\n"
                     "#ifndef WIDTH\n#error never\n#endif\n"
                     "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n"
                     "IDR_MAINFRAME ICON \"res/a.ico\"  // a name of its own\n"
                     "IDD_MAIN DIALOGEX 0, 0, WIDTH, HIGH\n"
                     "STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION\n"
                     "CAPTION \"Say \"\"hi\"\" \\\\ \\\"there\\\"\"\n"
                     "FONT 8, \"MS Shell Dlg\", 0, 0, 0x1\n"
                     "BEGIN\n"
                     "    CONTROL \"OK\", IDOK, \"Button\", BS_DEFPUSHBUTTON | WS_TABSTOP, 279, 197, 50, 14\n"
                     "    CONTROL 131, IDC_TEXT, \"Static\", SS_BITMAP | NOT WS_VISIBLE,\n"
                     "            (10 + 2) | 1, -4, 0x10L, 20, WS_EX_TOPMOST\n"
                     "END\n",
                     script, error))
        << error;
    ASSERT_EQ(script.dialogs.size(), 1u);
    const auto& d = script.dialogs[0];
    EXPECT_EQ(d.id, 102);
    EXPECT_EQ(d.cx, 359);
    EXPECT_EQ(d.cy, 230);
    // Windows' values: WS_POPUP | WS_CAPTION | DS_MODALFRAME, and DS_SETFONT that FONT adds.
    EXPECT_EQ(d.style, 0x80C000C0u);
    EXPECT_EQ(d.caption, L"Say \"hi\" \\ \"there\"");
    EXPECT_EQ(d.fontSize, 8);
    EXPECT_EQ(d.fontFace, L"MS Shell Dlg");
    ASSERT_EQ(d.controls.size(), 2u);
    EXPECT_EQ(d.controls[0].id, 1);
    // WS_CHILD | WS_VISIBLE (a CONTROL's default) | WS_TABSTOP | BS_DEFPUSHBUTTON
    EXPECT_EQ(d.controls[0].style, 0x50010001u);
    EXPECT_EQ(d.controls[0].className, L"Button");
    const auto& image = d.controls[1];
    EXPECT_EQ(image.imageId, 131);
    EXPECT_EQ(image.text, L"");
    EXPECT_EQ(image.style, 0x4000000Eu);  // WS_CHILD | SS_BITMAP: NOT took the default's WS_VISIBLE away
    EXPECT_EQ(image.exStyle, 0x8u);       // WS_EX_TOPMOST
    EXPECT_EQ(image.x, 13);
    EXPECT_EQ(image.y, -4);
    EXPECT_EQ(image.cx, 16);
}

TEST_F(ResourceScriptTest, VersionInfoAndStringTable) {
    Write("inc/v.h", "#define MAJOR 5\n#define TEXT \"5.1.2.3\"\n");
    res::Script script;
    std::string error;
    ASSERT_TRUE(Read("#include \"v.h\"\n"
                     "STRINGTABLE\nBEGIN\n    7, \"seven\"\n    8 \"eight\"\nEND\n"
                     "VS_VERSION_INFO VERSIONINFO\n"
                     " FILEVERSION MAJOR,1,2,3\n PRODUCTVERSION 6,0,0,0\n"
                     " FILEFLAGSMASK VS_FFI_FILEFLAGSMASK\n FILEFLAGS 0x0L\n FILEOS VOS_NT_WINDOWS32\n"
                     " FILETYPE VFT_APP\n FILESUBTYPE VFT2_UNKNOWN\n"
                     "{\n BLOCK \"StringFileInfo\" {\n  BLOCK \"041504E2\" {\n"
                     "   VALUE \"ProductName\", \"Zażółć\"\n   VALUE \"FileVersion\", TEXT\n  }\n }\n"
                     " BLOCK \"VarFileInfo\" { VALUE \"Translation\", 0x415, 1250 }\n}\n",
                     script, error))
        << error;
    EXPECT_EQ(script.strings, (std::map<int, std::wstring>{{7, L"seven"}, {8, L"eight"}}));
    ASSERT_TRUE(script.hasVersion);
    const auto& v = script.version;
    EXPECT_EQ(v.block.fileVersion, (std::array<WORD, 4>{5, 1, 2, 3}));
    EXPECT_EQ(v.block.productVersion, (std::array<WORD, 4>{6, 0, 0, 0}));
    EXPECT_EQ(v.block.translations, (std::vector<std::pair<WORD, WORD>>{{0x415, 1250}}));
    EXPECT_EQ(v.block.strings, (std::vector<std::pair<std::wstring, std::wstring>>{
                                   {L"ProductName", L"Zażółć"}, {L"FileVersion", L"5.1.2.3"}}));
    EXPECT_EQ(v.fileFlagsMask, 0x3Fu);
    EXPECT_EQ(v.fileOs, 0x40004u);
    EXPECT_EQ(v.fileType, 1u);
}

// What the reader does not know is an error with its place, never a silent skip.
TEST_F(ResourceScriptTest, UnknownOrBrokenInputIsAnErrorWithItsPlace) {
    const struct {
        const char* script;
        const char* error;  // a part of the message
    } cases[] = {
        {"1 DIALOGEX 0, 0, 1, 1\nSTYLE WS_POPUP | WS_FANCY\nBEGIN\nEND\n", "t.rc:2: unknown name WS_FANCY"},
        {"1 DIALOGEX 0, 0, 1, 1\nBEGIN\n  CONTROL \"a\", 1, \"Button\", 0, 1, 2, 3, 4\n", "END expected"},
        {"1 DIALOGEX 0, 0, 1, 1\nBEGIN\n  PUSHBUTTON \"a\", 1, 1, 2, 3, 4\nEND\n", "t.rc:3: CONTROL expected"},
        {"1 MENU\nBEGIN\nEND\n", "unsupported resource statement MENU"},
        {"#include \"missing.h\"\n", "t.rc:1: cannot find missing.h"},
        {"#define F(x) x\n", "function-like #define"},
        {"#if 1\n#endif\n", "unsupported directive #if"},
        {"#ifdef A\n", "#if without #endif"},
        {"1 ICON \"a.ico\n", "unterminated string"},
        {"1 DIALOGEX 0, 0, 99999999999, 1\n", "bad number"},
        {"1 VERSIONINFO\nBEGIN\n BLOCK \"StringFileInfo\" BEGIN BLOCK \"040904b0\" BEGIN END END\nEND\n",
         "string tables and Translation disagree"},
    };
    for (const auto& c : cases) {
        res::Script script;
        std::string error;
        EXPECT_FALSE(Read(c.script, script, error)) << c.script;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.script << " gave: " << error;
    }
}

TEST_F(ResourceScriptTest, MessageFileIdsAndTexts) {
    std::string mc = Write("t.mc",
                           "; // comment\n"
                           "MessageIdTypedef=DWORD\n"
                           "SeverityNames=(Success=0x0:S\n  Informational=0x1:I\n  Warning=0x2:W\n  Error=0x3:E)\n"
                           "FacilityNames=(None=0x0:FN Mine=0x12:FM)\n"
                           "LanguageNames=(English=0x409:MSG00409)\n"
                           "MessageId=0x1\nSeverity=Informational\nFacility=None\nSymbolicName=A\n"
                           "Language=English\n\"%1\" started.\n.\n"
                           "MessageId=\nSeverity=Error\nFacility=Mine\nSymbolicName=B\n"
                           "Language=English\nline one\r\nline two %1\n.\n");
    std::vector<res::Message> messages;
    std::string error;
    ASSERT_TRUE(res::ReadMessageFile(mc, messages, error)) << error;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, 0x40000001u);
    EXPECT_EQ(messages[0].symbol, "A");
    EXPECT_EQ(messages[0].text, L"\"%1\" started.");
    // An empty MessageId is the previous one's successor; the facility is bits 16-27.
    EXPECT_EQ(messages[1].id, 0xC0120002u);
    EXPECT_EQ(messages[1].text, L"line one\r\nline two %1");

    const struct {
        const char* body;
        const char* error;
    } broken[] = {
        {"MessageId=1\nSeverity=Error\nLanguage=English\nno end\n", "t.mc:4: message text without its closing '.'"},
        {"MessageId=1\nSeverity=Fatal\n", "unknown severity Fatal"},
        {"MessageId=1\nLanguage=English\na\n.\nMessageId=1\nLanguage=English\nb\n.\n", "message id given twice"},
        {"Language=English\na\n.\n", "Language before MessageId"},
        {"MessageId=1\nLanguage=German\na\n.\n", "unknown language German"},
    };
    for (const auto& c : broken) {
        messages.clear();
        error.clear();
        EXPECT_FALSE(res::ReadMessageFile(Write("t.mc", c.body), messages, error)) << c.body;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.body << " gave: " << error;
    }
}

}  // namespace
