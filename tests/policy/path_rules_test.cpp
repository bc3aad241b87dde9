#include <gtest/gtest.h>

#include "policy/PathRules.h"

namespace {

struct KindCase {
    const wchar_t* pattern;
    int kind;  // -1: refused
    const wchar_t* folder;
    const wchar_t* name;
};

TEST(PathRules, PatternsAreClassified) {
    const KindCase cases[] = {
        {L"NOTEPAD.EXE", 0, L"", L"NOTEPAD.EXE"},
        {L"*.EXE", 1, L"", L".EXE"},
        {L"ABC*.EXE", 1, L"", L".EXE"},  // the text before the first star plays no part
        {L"C:\\A\\B.EXE", 2, L"", L"C:\\A\\B.EXE"},
        {L"C:\\A\\*", 3, L"C:\\A\\", L""},
        {L"C:\\A\\**", 4, L"C:\\A\\", L""},
        {L"C:\\A\\*.EXE", 5, L"C:\\A\\", L".EXE"},
        {L"C:\\A\\**.EXE", 6, L"C:\\A\\", L".EXE"},
        {L"*\\B.EXE", 7, L"\\", L"B.EXE"},
        {L"*\\SUB\\B.EXE", 7, L"\\SUB\\", L"B.EXE"},
        {L"C:\\A\\**\\B.EXE", -1, L"", L""},
        {L"C:\\A*\\B.EXE", -1, L"", L""},
        {L"C:\\A\\B*C.EXE", -1, L"", L""},
    };
    for (const auto& c : cases) {
        PathRuleList list;
        const bool added = list.AddPathRule("r", c.pattern);
        ASSERT_EQ(added, c.kind >= 0) << testing::PrintToString(std::wstring(c.pattern));
        if (!added) {
            EXPECT_TRUE(list.Empty());
            continue;
        }
        const PathRule& rule = list.Rules().front();
        EXPECT_EQ(rule.kind, c.kind) << testing::PrintToString(std::wstring(c.pattern));
        EXPECT_EQ(rule.folder, c.folder) << testing::PrintToString(std::wstring(c.pattern));
        EXPECT_EQ(rule.name, c.name) << testing::PrintToString(std::wstring(c.pattern));
        EXPECT_EQ(rule.pattern, c.pattern);
    }
}

struct MatchCase {
    const wchar_t* pattern;
    const wchar_t* path;
    bool matches;
};

TEST(PathRules, PathsMatchByKind) {
    const MatchCase cases[] = {
        {L"NOTEPAD.EXE", L"C:\\WINDOWS\\NOTEPAD.EXE", true},
        {L"NOTEPAD.EXE", L"C:\\WINDOWS\\NOTEPAD.EXE.BAK", false},
        {L"*.EXE", L"C:\\A\\B.EXE", true},
        {L"*.EXE", L"B.EXE", true},
        {L"*.EXE", L"C:\\A\\B.EXE.TXT", false},
        {L"ABC*.EXE", L"C:\\X\\ZZZ.EXE", true},
        {L"C:\\A\\B.EXE", L"C:\\A\\B.EXE", true},
        {L"C:\\A\\B.EXE", L"C:\\A\\SUB\\B.EXE", false},
        {L"C:\\A\\*", L"C:\\A\\B.EXE", true},
        {L"C:\\A\\*", L"C:\\A\\SUB\\B.EXE", false},
        {L"C:\\A\\*", L"C:\\AB\\X.EXE", false},
        {L"C:\\A\\**", L"C:\\A\\B.EXE", true},
        {L"C:\\A\\**", L"C:\\A\\SUB\\DEEP\\B.EXE", true},
        {L"C:\\A\\**", L"C:\\AB\\X.EXE", false},
        {L"C:\\A\\*.EXE", L"C:\\A\\B.EXE", true},
        {L"C:\\A\\*.EXE", L"C:\\A\\B.DLL", false},
        {L"C:\\A\\*.EXE", L"C:\\A\\SUB\\B.EXE", false},
        {L"C:\\A\\**.EXE", L"C:\\A\\SUB\\B.EXE", true},
        {L"C:\\A\\**.EXE", L"C:\\A\\SUB\\B.DLL", false},
        {L"*\\B.EXE", L"C:\\ANY\\WHERE\\B.EXE", true},
        {L"*\\B.EXE", L"C:\\ANY\\WHERE\\AB.EXE", false},
        {L"*\\SUB\\B.EXE", L"D:\\X\\SUB\\B.EXE", true},
        {L"*\\SUB\\B.EXE", L"D:\\X\\SUBX\\B.EXE", false},
        // Paths are compared after normalisation: forward slashes and doubled separators.
        {L"C:\\A\\*", L"C:/A//B.EXE", true},
        // Exact: letter case is settled before rules are built.
        {L"C:\\A\\*", L"c:\\a\\b.exe", false},
    };
    for (const auto& c : cases) {
        PathRuleList list;
        ASSERT_TRUE(list.AddPathRule("id", c.pattern));
        EXPECT_EQ(list.MatchPathRules(c.path) == "id", c.matches)
            << testing::PrintToString(std::wstring(c.pattern)) << " vs "
            << testing::PrintToString(std::wstring(c.path));
        // A path split once ahead matches as the path itself does.
        EXPECT_EQ(list.MatchPathRules(MakeSplitPath(c.path)) == "id", c.matches)
            << testing::PrintToString(std::wstring(c.pattern)) << " vs split "
            << testing::PrintToString(std::wstring(c.path));
    }
}

TEST(PathRules, FirstMatchingRuleDecidesAndListsRenderForTheLog) {
    PathRuleList list;
    EXPECT_EQ(list.MatchPathRules(L"C:\\A\\B.EXE"), "");
    EXPECT_EQ(list.PathRulesToText(), L"");
    ASSERT_TRUE(list.AddPathRule("first", L"C:\\A\\*"));
    EXPECT_FALSE(list.AddPathRule("refused", L"C:\\A\\**\\B.EXE"));
    ASSERT_TRUE(list.AddPathRule("second", L"B.EXE"));
    EXPECT_EQ(list.MatchPathRules(L"C:\\A\\B.EXE"), "first");
    EXPECT_EQ(list.MatchPathRules(L"D:\\B.EXE"), "second");
    EXPECT_EQ(list.PathRulesToText(), L"Id: first C:\\A\\*,Id: second B.EXE");
}

}  // namespace
