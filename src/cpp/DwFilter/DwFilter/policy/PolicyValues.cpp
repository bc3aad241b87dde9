#include "policy/PolicyValues.h"

#include <vector>

#include <brenhall/Text.h>

namespace {

// The value of a one-character text when it is one of the allowed digits, else 0.
std::int32_t OneDigitOf(const std::string& text, const char* allowed) {
    if (text.size() != 1) return 0;
    for (const char* p = allowed; *p; ++p) {
        if (text[0] == *p) return text[0] - '0';
    }
    return 0;
}

}  // namespace

std::int32_t ParseControlState(const std::string& text) {
    return OneDigitOf(text, "123");
}

std::int32_t ParseInetControlState(const std::string& text) {
    return OneDigitOf(text, "124");
}

std::int32_t ParseAppControlState(const std::string& text) {
    return OneDigitOf(text, "12456");
}

std::string AppControlStateName(std::int32_t mode) {
    switch (mode) {
        case 0:
            return "APP_CHECK";
        case 1:
            return "APP_BLOCK";
        case 2:
            return "APP_ALLOW";
        case 4:
            return "APP_STRICT_TO_DESKTOP";
        case 5:
            return "APP_USE_BLACK_LIST";
        case 6:
            return "APP_USE_WHITE_LIST";
        default:
            return std::string();
    }
}

AppAccess ParseAppAccess(const std::string& text) {
    std::vector<std::string> parts;
    brenhall::SplitString(text, parts, ':', true);
    AppAccess access;
    if (!parts.empty()) access.mode = ParseAppControlState(parts[0]);
    if (parts.size() >= 2) access.argument = parts[1];
    return access;
}

std::int32_t ReadPolicyNumber(const std::string& text) {
    return brenhall::StringToInt(text);
}
