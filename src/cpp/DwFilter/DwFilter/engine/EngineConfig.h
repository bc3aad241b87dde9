// What the engine's configuration learns from the machine, as plain functions, so that
// the operator tools see the same folders, macros and agent configuration as the service.
#pragma once

#include <brenhall/JsonConfig.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenhall {
class MacroDictionary;
}

namespace engineconfig {

// A backslash appended unless empty or already ending with a separator.
std::wstring WithSeparator(const std::wstring& folder);

// One entry of the dictionary: a folder macro (wide value) or a machine variable
// (narrow value, set through the engine's SetFileVersion).
struct MacroValue {
    std::string name;
    std::wstring folder;
    std::string text;
    bool variable = false;
};

// The folder macros of the machine ({WIN_DIR} ... {PF86_DIR}), then WIN_OSNAME,
// WIN_IS64BIT, DV_FILTERVERSION and DV_VERSION, in the order the engine sets them.
std::vector<MacroValue> PathMacroValues(const std::wstring& appDir);

// The plain-text variant (path + "d") when present, else the encrypted file.
bool ReadAgentConfig(const std::wstring& path, brenhall::JsonConfig& config);

// DeviceType: a JSON number gives its integer part, a string its leading decimal
// number (0 when there is none), anything else 1; clamped to 32 bits.
std::int32_t DeviceTypeOf(const nlohmann::json& node);

// The dictionary of a service with these folders, without its databases: the three
// folder macros, the machine's macros and variables, the agent configuration's ids and
// {CRLF}. Returns the agent configuration's device type, or 1 when it cannot be read.
std::int32_t SetMachineMacros(brenhall::MacroDictionary& macros, const std::wstring& appDir,
                              const std::wstring& dataDir);

}  // namespace engineconfig
