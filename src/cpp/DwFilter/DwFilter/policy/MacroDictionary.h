// The engine's name-to-value table for folder macros ("{APP_DIR}") and template
// variables, and the expansion of the four folder macros that depend on a user.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace brenhall {

// No lock of its own: GetValue inserts missing names, so the owner serialises every use
// that can overlap a change.
class MacroDictionary {
public:
    // Name and value in the ANSI code page.
    void SetValue(const std::string& name, const std::string& value);
    // Name in the ANSI code page.
    void SetValueW(const std::string& name, const std::wstring& value);
    // The value in the ANSI code page, or the default when it is empty. A name never set
    // is entered with an empty value, so later expansions remove it.
    std::string GetValue(const std::string& name, const std::string& defaultValue);
    // Escape mode 0: values as they are; 2: HTML character references; other: percent form.
    std::string Expand(const std::string& text, int escapeMode);
    std::wstring ExpandW(const std::wstring& text) const;

    const std::map<std::string, std::string>& NarrowValues() const { return narrow_; }
    const std::map<std::wstring, std::wstring>& WideValues() const { return wide_; }

private:
    std::map<std::string, std::string> narrow_;  // value in UTF-8
    std::map<std::wstring, std::wstring> wide_;
};

// Replaces {DOCUMENTS_DIR}, {DESKTOP_DIR}, {DOWNLOAD_DIR} and {USERPROFILE_DIR} by the
// folders of the user of the session's shell. False when any macro present got no folder
// (that macro then stays in the text) or the session is -1.
bool ExpandUserFolderMacros(std::int32_t sessionId, std::wstring& text);

}  // namespace brenhall
