// Readers of the policy's text values: states of one character, application-access
// texts ("mode:argument") and the names of the application-access modes.
#pragma once

#include <cstdint>
#include <string>

// "1", "2" or "3" give BLOCK, ALLOW or DEPENDS_ON_USER; anything else CHECK (0).
std::int32_t ParseControlState(const std::string& text);
// "1", "2" or "4" give INET_BLOCK, INET_ALLOW or INET_STRICT; anything else INET_CHECK (0).
std::int32_t ParseInetControlState(const std::string& text);
// "1", "2", "4", "5" or "6"; anything else APP_CHECK (0).
std::int32_t ParseAppControlState(const std::string& text);
// The enumerator's name, or an empty text for a value that has none.
std::string AppControlStateName(std::int32_t mode);

struct AppAccess {
    std::int32_t mode = 0;
    std::string argument;
};

// The text is split at ':' like lines at a delimiter; the first part gives the mode and
// the second the argument (a desktop or application-category id); more parts are ignored.
AppAccess ParseAppAccess(const std::string& text);

// Decimal reading of a policy number (leading blanks, sign, digits; clamped, never wrapped).
std::int32_t ReadPolicyNumber(const std::string& text);
