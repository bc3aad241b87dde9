#include <gtest/gtest.h>

#include <string>

#include "policy/PolicyValues.h"

namespace {

struct StateCase {
    const char* text;
    int control;
    int inet;
    int app;
};

TEST(PolicyValues, OneCharacterStates) {
    const StateCase cases[] = {
        {"0", 0, 0, 0},  {"1", 1, 1, 1},  {"2", 2, 2, 2}, {"3", 3, 0, 0}, {"4", 0, 4, 4},
        {"5", 0, 0, 5},  {"6", 0, 0, 6},  {"7", 0, 0, 0}, {"", 0, 0, 0},  {"12", 0, 0, 0},
        {" 1", 0, 0, 0}, {"1 ", 0, 0, 0}, {"a", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseControlState(c.text), c.control) << "'" << c.text << "'";
        EXPECT_EQ(ParseInetControlState(c.text), c.inet) << "'" << c.text << "'";
        EXPECT_EQ(ParseAppControlState(c.text), c.app) << "'" << c.text << "'";
    }
}

struct AccessCase {
    const char* text;
    int mode;
    const char* argument;
};

TEST(PolicyValues, ApplicationAccessTexts) {
    const AccessCase cases[] = {
        {"", 0, ""},
        {"2", 2, ""},
        {"3", 0, ""},
        {"4:desk-1", 4, "desk-1"},
        {"5:abc:def", 5, "abc"},
        {":abc", 0, "abc"},
        {"6:", 6, ""},
        {"1:x", 1, "x"},
    };
    for (const auto& c : cases) {
        const AppAccess access = ParseAppAccess(c.text);
        EXPECT_EQ(access.mode, c.mode) << "'" << c.text << "'";
        EXPECT_EQ(access.argument, c.argument) << "'" << c.text << "'";
    }
}

TEST(PolicyValues, ModeNamesAndNumbers) {
    const std::pair<int, const char*> names[] = {{0, "APP_CHECK"},
                                                 {1, "APP_BLOCK"},
                                                 {2, "APP_ALLOW"},
                                                 {3, ""},
                                                 {4, "APP_STRICT_TO_DESKTOP"},
                                                 {5, "APP_USE_BLACK_LIST"},
                                                 {6, "APP_USE_WHITE_LIST"},
                                                 {7, ""},
                                                 {-1, ""}};
    for (const auto& [mode, name] : names) EXPECT_EQ(AppControlStateName(mode), name) << mode;

    const std::pair<const char*, int> numbers[] = {{"300", 300},
                                                   {"  -7x", -7},
                                                   {"", 0},
                                                   {"abc", 0},
                                                   {"+12", 12},
                                                   // Out of range clamps instead of wrapping.
                                                   {"99999999999", 2147483647},
                                                   {"-99999999999", -2147483647 - 1}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(ReadPolicyNumber(text), value) << "'" << text << "'";
}

}  // namespace
