#include "MsgParams.h"

#include <windows.h>

#include <brenhall/Base64.h>
#include <brenhall/Crypto.h>
#include <brenhall/Text.h>

#include <array>
#include <cstdio>
#include <cwctype>

namespace {

struct OptionName {
    int id;
    const wchar_t* name;
};

// The table in its documented order.
constexpr std::array<OptionName, 12> kOptions = {{
    {kOptMode, L"-mode"},
    {kOptTitle, L"-title"},
    {kOptIcon, L"-icon"},
    {kOptMsg, L"-msg"},
    {kOptShowmode, L"-showmode"},
    {kOptTime, L"-time"},
    {kOptConfirmtxt, L"-confirmtxt"},
    {kOptConfirmmsg, L"-confirmmsg"},
    {kOptApp, L"-app"},
    {kOptAppparams, L"-appparams"},
    {kOptUsername, L"-username"},
    {kOptPasswd, L"-passwd"},
}};

}  // namespace

int CommandLineParser::LookupOption(const std::wstring& name) {
    int found = kUnknown;
    for (const auto& option : kOptions) {
        std::wstring candidate = option.name;
        if (candidate == name) return option.id;
        if (!name.empty() && candidate.compare(0, name.size(), name) == 0)
            found = found == kUnknown ? option.id : kAmbiguous;
    }
    return found;
}

std::vector<CommandLineParser::Item> CommandLineParser::Parse(const std::vector<std::wstring>& args) {
    std::vector<Item> items;
    for (std::wstring arg : args) {
        if (arg.size() >= 2 && arg[0] == L'/' && arg[1] != L'-') arg[0] = L'-';
        if (arg.empty() || arg[0] != L'-') continue;
        size_t equals = arg.find(L'=');
        if (equals == std::wstring::npos) continue;  // every option needs its value
        int id = LookupOption(arg.substr(0, equals));
        if (id < 0) continue;
        items.push_back(Item{id, arg.substr(equals + 1)});
    }
    return items;
}

bool DecodeBase64Utf8(const std::wstring& value, std::wstring& text) {
    std::string bytes;
    if (!brenhall::Base64Decode(brenhall::WStringToString(value, CP_UTF8), bytes)) return false;
    text = brenhall::StringToWString(bytes, CP_UTF8);
    return true;
}

namespace {

// A base64 option: false, with a line on standard error, when its value does not decode.
bool DecodeAppOption(const wchar_t* name, const std::wstring& value, std::wstring& field) {
    if (DecodeBase64Utf8(value, field)) return true;
    std::fprintf(stderr, "DwMsg: the value of %ls is no base64\n", name);
    return false;
}

}  // namespace

bool ParseInt32(const std::wstring& value, std::int32_t& result) {
    size_t i = 0;
    while (i < value.size() && std::iswspace(static_cast<wint_t>(value[i]))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == L'+' || value[i] == L'-')) negative = value[i++] == L'-';
    // Accumulated in 64 bits and checked against the 32-bit range: a long is
    // 64 bits here, and a value that does not fit must not wrap.
    std::int64_t number = 0;
    size_t digits = 0;
    for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i, ++digits) {
        number = number * 10 + (value[i] - L'0');
        if (number > std::int64_t{2147483648}) number = std::int64_t{2147483648} + 1;
    }
    if (digits == 0) return false;
    if (negative) number = -number;
    if (number < INT32_MIN || number > INT32_MAX) return false;
    result = static_cast<std::int32_t>(number);
    return true;
}

bool DecryptPasswordOption(const std::wstring& value, brenhall::SecureWString& password) {
    std::string cipher = brenhall::HexToStringNoThrow(brenhall::WStringToString(value, CP_ACP));
    std::string key = brenhall::GetPasswordOptionKey();
    bool ok = false;
    std::string decrypted = brenhall::AesCbcDecrypt(cipher, brenhall::GetContainerIv(), key, ok);
    brenhall::SecureWipe(key);
    brenhall::SecureBytes plain = brenhall::SecureBytes::Take(decrypted);
    if (!ok) return false;
    // ANSI to wide straight into the secret buffer: no plain copy on the way.
    brenhall::SecureWString wide;
    if (!plain.empty()) {
        int needed = MultiByteToWideChar(CP_ACP, 0, plain.data(), static_cast<int>(plain.size()), nullptr, 0);
        if (needed > 0) {
            wide.Resize(static_cast<size_t>(needed));
            int written = MultiByteToWideChar(CP_ACP, 0, plain.data(), static_cast<int>(plain.size()),
                                              wide.Data(), needed);
            wide.Resize(written > 0 ? static_cast<size_t>(written) : 0);
        }
    }
    password = wide;
    return true;
}

void ParseCommandLine(const std::vector<std::wstring>& args, MsgParams& params) {
    // The last valid occurrence wins, so a refused value counts only when none follows.
    bool appValid = true, appparamsValid = true;
    for (const auto& item : CommandLineParser::Parse(args)) {
        switch (item.id) {
            case kOptMode:
                params.mode = item.value;
                break;
            case kOptTitle:
                params.title = item.value;
                break;
            case kOptMsg:
                params.msg = item.value;
                break;
            case kOptIcon:
                ParseInt32(item.value, params.icon);
                break;
            case kOptShowmode:
                ParseInt32(item.value, params.showmode);
                break;
            case kOptTime:
                ParseInt32(item.value, params.time);
                break;
            case kOptConfirmtxt:
                params.confirmtxt = item.value;
                break;
            case kOptConfirmmsg:
                params.confirmmsg = item.value;
                break;
            case kOptApp:
                appValid = DecodeAppOption(L"-app", item.value, params.app);
                break;
            case kOptAppparams:
                appparamsValid = DecodeAppOption(L"-appparams", item.value, params.appparams);
                break;
            case kOptUsername:
                params.username = item.value;
                break;
            case kOptPasswd:
                DecryptPasswordOption(item.value, params.passwd);
                break;
            default:
                break;
        }
    }
    params.appRefused = !appValid || !appparamsValid;
}
