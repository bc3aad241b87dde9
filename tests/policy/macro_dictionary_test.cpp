#include <gtest/gtest.h>

#include <dwplatform/testing.h>

#include "policy/MacroDictionary.h"

namespace {

class MacroDictionaryTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root_;  // ANSI code page 1250
    brenhall::MacroDictionary macros_;
};

TEST_F(MacroDictionaryTest, AnsiValuesExpandInEveryEscapeMode) {
    macros_.SetValue("{X}", "caf\xE9");  // e acute in Windows-1250
    EXPECT_EQ(macros_.GetValue("{X}", "d"), "caf\xE9");
    const std::pair<int, const char*> modes[] = {{0, "[caf\xE9]"}, {1, "[caf%E9]"}, {2, "[caf&#xE9;]"}};
    for (const auto& [mode, expected] : modes) EXPECT_EQ(macros_.Expand("[{X}]", mode), expected) << mode;
    EXPECT_EQ(macros_.ExpandW(L"[{X}]"), L"[caf\u00E9]");
    // The narrow map keeps the value in UTF-8.
    EXPECT_EQ(macros_.NarrowValues().at("{X}"), "caf\xC3\xA9");
}

TEST_F(MacroDictionaryTest, NamesAskedForButNeverSetAreRemovedLater) {
    EXPECT_EQ(macros_.Expand("a{U}b", 0), "a{U}b");
    EXPECT_EQ(macros_.GetValue("{U}", "dflt"), "dflt");
    EXPECT_EQ(macros_.Expand("a{U}b", 0), "ab");
    // Only the narrow map learnt the name.
    EXPECT_EQ(macros_.ExpandW(L"a{U}b"), L"a{U}b");
}

TEST_F(MacroDictionaryTest, EmptyValuesRemoveAndOtherTextStays) {
    macros_.SetValue("{E}", "");
    macros_.SetValueW("{W}", L"C:\\Wide\\");
    EXPECT_EQ(macros_.GetValue("{E}", "dflt"), "dflt");
    EXPECT_EQ(macros_.Expand("x{E}y {e} {W}", 0), "xy {e} C:\\Wide\\");
    EXPECT_EQ(macros_.ExpandW(L"x{E}y {OTHER} {W}"), L"xy {OTHER} C:\\Wide\\");
}

TEST_F(MacroDictionaryTest, EarlierNamesAreReplacedFirstAlsoInsideLaterOnes) {
    // "{A" sorts before "{AB}", so it is replaced first, also inside "{AB}".
    macros_.SetValue("{A", "1");
    macros_.SetValue("{AB}", "2");
    EXPECT_EQ(macros_.Expand("{AB}", 0), "1B}");
    // A value inserted for an earlier name is searched for later names.
    macros_.SetValue("{P}", "{Q}");
    macros_.SetValue("{Q}", "q");
    EXPECT_EQ(macros_.Expand("{P}", 0), "q");
    EXPECT_EQ(macros_.ExpandW(L"{P}"), L"q");
}

}  // namespace
