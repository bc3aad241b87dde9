#include "service/ServiceLogging.h"

#include "DwConstants.h"

#include <brenhall/Files.h>
#include <brenhall/Text.h>

#include <windows.h>

#include <easylogging++.h>

#ifndef _WIN32
#include <dwplatform/paths.h>
#endif

namespace {

el::Configurations DefaultConfigurations() {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Format, "%datetime %level [%logger] %msg");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
    return conf;
}

#ifndef _WIN32
// The logging library opens its files with the C++ runtime, which knows no
// drive letters: hand it the Unix form of a Windows path.
void MapFileNames(el::Configurations& conf) {
    for (el::Configuration* c : conf.list()) {
        if (c->configurationType() != el::ConfigurationType::Filename) continue;
        const std::string& value = c->value();
        const std::wstring wide = brenhall::StringToWString(value, CP_ACP);
        if (wide.size() >= 2 && wide[1] == L':') c->setValue(dwplatform::WindowsPathToUnix(wide));
    }
}
#endif

}  // namespace

void ApplyDefaultLogging() {
    el::Configurations conf = DefaultConfigurations();
    el::Loggers::setDefaultConfigurations(conf, true);
}

bool ApplyLoggingSwitch(const std::wstring& appDir) {
    std::wstring path = appDir + brenhall::StringToWString(dwconst::kFilterVerboseFileName, CP_ACP);
    if (brenhall::FileExists(path + L"~")) path += L"~";
    if (!brenhall::FileExists(path)) return false;

    std::string text = brenhall::ReadWholeFile(path);
    brenhall::ReplaceAll(text, dwconst::kMacroAppDir, brenhall::WStringToString(appDir, CP_ACP));
    el::Configurations base = DefaultConfigurations();
    el::Configurations conf;
    // Text that does not parse leaves the defaults; verbose logging stays on.
    if (!conf.parseFromText(text, &base)) conf = base;
#ifndef _WIN32
    MapFileNames(conf);
#endif
    el::Loggers::setDefaultConfigurations(conf, true);
    if (!path.empty() && path.back() == L'~') brenhall::DeleteFileOrDirectory(path);
    return true;
}
