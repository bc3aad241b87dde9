// Named loggers of the policy data, and the UTF-8 form of wide text for their lines.
#pragma once

#include <easylogging++.h>

#include <string>

namespace policylog {

// The logger of that name, registered on first use (loggers are shared by name).
el::Logger* GetLogger(const std::string& name);
std::string Utf8(const std::wstring& text);
std::string Ansi(const std::wstring& text);

}  // namespace policylog
