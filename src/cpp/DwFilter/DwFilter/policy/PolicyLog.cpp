#include "policy/PolicyLog.h"

#include <windows.h>

#include <brenhall/Text.h>

namespace policylog {

el::Logger* GetLogger(const std::string& name) {
    return el::Loggers::getLogger(name, true);
}

std::string Utf8(const std::wstring& text) {
    return brenhall::WStringToString(text, CP_UTF8);
}

std::string Ansi(const std::wstring& text) {
    return brenhall::WStringToString(text, CP_ACP);
}

}  // namespace policylog
