#include "policy/MacroDictionary.h"

#include <windows.h>

#include <brenhall/Text.h>

namespace brenhall {

void MacroDictionary::SetValue(const std::string& name, const std::string& value) {
    const std::wstring wideValue = StringToWString(value, CP_ACP);
    narrow_[name] = WStringToString(wideValue, CP_UTF8);
    wide_[StringToWString(name, CP_ACP)] = wideValue;
}

void MacroDictionary::SetValueW(const std::string& name, const std::wstring& value) {
    narrow_[name] = WStringToString(value, CP_UTF8);
    wide_[StringToWString(name, CP_ACP)] = value;
}

std::string MacroDictionary::GetValue(const std::string& name, const std::string& defaultValue) {
    const std::string& stored = narrow_[name];
    if (stored.empty()) return defaultValue;
    return WStringToString(StringToWString(stored, CP_UTF8), CP_ACP);
}

std::string MacroDictionary::Expand(const std::string& text, int escapeMode) {
    std::string result(text);
    for (const auto& entry : narrow_) {
        // Most names are absent from a given text: skip their value's conversions.
        if (entry.first.empty() || result.find(entry.first) == std::string::npos) continue;
        const std::string value = GetValue(entry.first, std::string());
        ReplaceAll(result, entry.first, UrlEscape(value, escapeMode));
    }
    return result;
}

std::wstring MacroDictionary::ExpandW(const std::wstring& text) const {
    std::wstring result(text);
    for (const auto& entry : wide_) ReplaceAllW(result, entry.first, entry.second);
    return result;
}

}  // namespace brenhall
