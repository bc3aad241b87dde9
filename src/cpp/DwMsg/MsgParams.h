// DwMsg's parameters and the parsing of its command line.
#pragma once

#include <brenhall/SecureBuffer.h>

#include <cstdint>
#include <string>
#include <vector>

struct MsgParams {
    std::wstring mode;
    std::wstring title;
    std::wstring msg;
    std::int32_t icon = 0;
    std::int32_t showmode = 0;
    std::int32_t time = 0;
    std::wstring confirmtxt = L"Zaznacz dla potwierdzenia przeczytania";
    std::wstring confirmmsg = L"Potwierdź przeczytanie wiadomości!";
    std::wstring app;
    std::wstring appparams;
    std::wstring username;
    // Wiped when it is no longer needed and whenever a copy goes away.
    brenhall::SecureWString passwd;
    // -app or -appparams was given but is no base64: a start with a part of the
    // command missing would be another command, so modes 4 and 5 start nothing.
    bool appRefused = false;
};

enum MsgOption {
    kOptMode = 0,
    kOptTitle = 1,
    kOptMsg = 2,
    kOptIcon = 3,
    kOptShowmode = 4,
    kOptTime = 5,
    kOptConfirmtxt = 6,
    kOptConfirmmsg = 7,
    kOptApp = 8,
    kOptAppparams = 9,
    kOptUsername = 10,
    kOptPasswd = 11,
};

class CommandLineParser {
public:
    static constexpr int kUnknown = -1;
    static constexpr int kAmbiguous = -2;

    // The option a name (with its leading '-') stands for: an exact name wins,
    // else a prefix of exactly one name; kUnknown or kAmbiguous otherwise.
    static int LookupOption(const std::wstring& name);

    struct Item {
        int id;
        std::wstring value;
    };
    // The valid options of the arguments, in order; '/' may stand for '-'; a
    // non-option, an unknown or ambiguous name and a name without '=' are skipped.
    static std::vector<Item> Parse(const std::vector<std::wstring>& args);
};

// Fills `params` (from its current values, normally the defaults).
void ParseCommandLine(const std::vector<std::wstring>& args, MsgParams& params);

// UTF-8 text in base64, back to wide text (invalid UTF-8 gives replacement
// characters); false, `text` untouched, when the value is no base64.
bool DecodeBase64Utf8(const std::wstring& value, std::wstring& text);
// A decimal number as wcstol reads it; false when there are no digits or the
// value does not fit in 32 bits.
bool ParseInt32(const std::wstring& value, std::int32_t& result);
// The -passwd value: hex of AES-128-CBC under the password-option key; false
// (and `password` untouched) when it does not decrypt.
bool DecryptPasswordOption(const std::wstring& value, brenhall::SecureWString& password);
