// What the engine learns about its surroundings when it is created: folders,
// path macros and variables, the agent configuration and the content-filter
// databases with a pending update installed first.
#include "DwConstants.h"
#include "engine/EngineConfig.h"
#include "engine/EngineText.h"
#include "engine/FilteringEngine.h"
#include "engine/EngineLog.h"
#include "system/SystemInfo.h"

#include <brenhall/Crypto.h>
#include <brenhall/Exceptions.h>
#include <brenhall/Files.h>
#include <brenhall/SystemApi.h>
#include <brenhall/Text.h>
#include <dw_build_settings.h>

#include <userenv.h>
#include <windows.h>

#include <easylogging++.h>

namespace {

using enginetext::Ansi;

std::wstring WindowsFolder() {
    wchar_t path[MAX_PATH + 1] = {};
    const UINT n = GetWindowsDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return std::wstring(path, n);
}

std::wstring SystemFolder() {
    wchar_t path[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return std::wstring(path, n);
}

std::wstring ProfilesFolder() {
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!GetProfilesDirectoryW(path, &size)) return std::wstring();
    return path;
}

std::wstring ModulePath() {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return std::wstring(path, n);
}

}  // namespace

namespace engineconfig {

std::wstring WithSeparator(const std::wstring& folder) {
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder;
    return folder + L'\\';
}

std::vector<MacroValue> PathMacroValues(const std::wstring& appDir) {
    std::vector<MacroValue> values;
    const auto folder = [&values](const std::string& name, const std::wstring& value) {
        values.push_back({name, value, std::string(), false});
    };
    const auto variable = [&values](const std::string& name, const std::string& value) {
        values.push_back({name, std::wstring(), value, true});
    };
    const std::wstring winDir = WindowsFolder();
    folder(dwconst::kMacroWindowsDir, WithSeparator(winDir));
    folder(dwconst::kMacroSystemDir, WithSeparator(SystemFolder()));
    folder(dwconst::kMacroCommonAppDataDir, brenhall::GetCommonAppDataDir());
    folder(dwconst::kMacroProfilesDir, WithSeparator(ProfilesFolder()));
    std::wstring drive = brenhall::ExtractFileDrive(winDir);
    drive = drive.empty() ? L"C:\\" : WithSeparator(drive);
    const std::wstring pf =
        brenhall::GetCurrentVersionFolder(L"ProgramFilesDir", drive + L"Program Files", true);
    folder(dwconst::kMacroProgramFilesDir, pf);
    const bool is64 = brenhall::IsOs64Bit();
    folder(dwconst::kMacroProgramFiles86Dir,
           is64 ? brenhall::GetCurrentVersionFolder(L"ProgramFilesDir (x86)", drive + L"Program Files (x86)",
                                                    false)
                : pf);

    variable(dwconst::kVarWinOsName, brenhall::GetOsName());
    variable(dwconst::kVarWinIs64Bit, is64 ? "1" : "0");
    const std::wstring module = ModulePath();
    variable(dwconst::kVarFilterVersion,
             module.empty() ? std::string() : brenhall::GetFileVersionText(module));
    variable(dwconst::kVarVersion, brenhall::GetFileVersionText(WithSeparator(appDir) + L"..\\dwagent.exe"));
    return values;
}

bool ReadAgentConfig(const std::wstring& path, brenhall::JsonConfig& config) {
    const std::wstring plain = path + L"d";
    if (brenhall::FileExists(plain)) {
        std::string text = brenhall::ReadWholeFile(plain);
        return !text.empty() && config.Parse(text);
    }
    bool ok = false;
    const auto& k = dw_build_settings::kAgentConfigKey;
    std::string text =
        brenhall::ReadDecryptedFile(path, std::string(reinterpret_cast<const char*>(k), sizeof k), ok);
    return ok && !text.empty() && config.Parse(text);
}

std::int32_t DeviceTypeOf(const nlohmann::json& node) {
    if (node.is_number()) return brenhall::JsonNumberToInt32(node);
    if (node.is_string()) return brenhall::StringToInt(node.get<std::string>());
    return 1;
}

std::int32_t SetMachineMacros(brenhall::MacroDictionary& macros, const std::wstring& appDir,
                              const std::wstring& dataDir) {
    const std::wstring app = WithSeparator(appDir);
    const std::wstring data = WithSeparator(dataDir);
    macros.SetValueW(dwconst::kMacroAppDir, app);
    macros.SetValueW(dwconst::kMacroAppDataDir, data);
    macros.SetValueW(dwconst::kMacroDbDir, data + L"DB\\");
    for (const MacroValue& value : PathMacroValues(app)) {
        if (value.variable) {
            macros.SetValue(value.name, value.text);
        } else {
            macros.SetValueW(value.name, value.folder);
        }
    }
    std::int32_t deviceType = 1;
    brenhall::JsonConfig config;
    if (ReadAgentConfig(app + L"..\\agent.cfg", config)) {
        deviceType = DeviceTypeOf(config.GetNode("DeviceType"));
        macros.SetValue(dwconst::kVarCustomerId, config.GetString("LastCustomerID", ""));
        macros.SetValue(dwconst::kVarDeviceId, config.GetString("LastDeviceID", ""));
    }
    macros.SetValue(dwconst::kMacroCrlf, "\r\n");
    return deviceType;
}

}  // namespace engineconfig

void FilteringEngine::SetFolders(const std::wstring& appDir, const std::wstring& dataDir) {
    appDir_ = engineconfig::WithSeparator(appDir);
    dataDir_ = engineconfig::WithSeparator(dataDir);
    dbDir_ = dataDir_ + L"DB\\";
    macros_.SetValueW(dwconst::kMacroAppDir, appDir_);
    macros_.SetValueW(dwconst::kMacroAppDataDir, dataDir_);
    macros_.SetValueW(dwconst::kMacroDbDir, dbDir_);
}

void FilteringEngine::SetPathMacros() {
    for (const engineconfig::MacroValue& value : engineconfig::PathMacroValues(appDir_)) {
        if (value.variable) {
            SetFileVersion(value.name, value.text);
            continue;
        }
        macros_.SetValueW(value.name, value.folder);
        if (logEnabled_) log_->info("SetDiMacro: Name: '%v' Version: '%v'", value.name, Ansi(value.folder));
    }
}

bool FilteringEngine::ReadAgentConfig(const std::wstring& path, brenhall::JsonConfig& config) {
    return engineconfig::ReadAgentConfig(path, config);
}

bool FilteringEngine::LoadAgentConfig(const std::wstring& path) {
    // Read and parse without the lock; network threads read the macros under it.
    brenhall::JsonConfig config;
    if (!ReadAgentConfig(path, config)) {
        if (logEnabled_) enginelog::Error(log_, "Error while reading agent config");
        return false;
    }
    const std::int32_t deviceType = engineconfig::DeviceTypeOf(config.GetNode("DeviceType"));
    const std::string cid = config.GetString("LastCustomerID", "");
    const std::string did = config.GetString("LastDeviceID", "");
    {
        brenhall::CriticalSectionLocker locker(&lock_);
        agentConfig_ = config;
        deviceType_ = deviceType;
        macros_.SetValue(dwconst::kVarCustomerId, cid);
        macros_.SetValue(dwconst::kVarDeviceId, did);
    }
    if (logEnabled_)
        enginelog::Info(log_, "DeviceType: %v, %v: %v, %v: %v", deviceType, dwconst::kVarCustomerId, cid,
                        dwconst::kVarDeviceId, did);
    return true;
}

bool FilteringEngine::ApplyPendingUpdate(const std::wstring& dbPath) {
    const std::wstring pending = dbPath + dwconst::kPendingUpdateSuffix;
    const std::wstring undo = dbPath + dwconst::kUndoUpdateSuffix;
    if (!brenhall::FileExists(pending)) return true;
    brenhall::DeleteFileOrDirectory(undo);
    if (brenhall::FileExists(dbPath) && !CopyFileW(dbPath.c_str(), undo.c_str(), FALSE)) return false;
    // Copied beside the database first and then put in its place in one step,
    // so that a copy that fails half-way leaves the live database whole.
    const std::wstring temporary = pending + L"_tmp";
    if (!CopyFileW(pending.c_str(), temporary.c_str(), FALSE) ||
        !MoveFileExW(temporary.c_str(), dbPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        brenhall::DeleteFileOrDirectory(temporary);
        return false;
    }
    return true;
}

bool FilteringEngine::OpenDb(const std::wstring& dbFolder) {
    if (logEnabled_) enginelog::Info(log_, "->OpenDb");
    ApplyPendingUpdate(dbFolder + dwconst::kClientDbFileName);
    ApplyPendingUpdate(dbFolder + dwconst::kSystemDbFileName);
    db_.reset();
    bool result = false;
    std::string failure;
    bool failed = false;
    try {
        db_ = std::make_unique<brenhall::ContentFilterStore>(dbFolder);
        db_->SetLogSink([log = log_](bool error, const std::string& line) {
            if (error) {
                log->error("%v", line);
            } else {
                log->warn("%v", line);
            }
        });
        result = db_->Open();
    } catch (const brenhall::BhException& e) {
        failed = true;
        failure = e.GetDescription();
    } catch (const std::exception& e) {
        // Anything else thrown while opening is as fatal to filtering.
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure = "unknown error";
    }
    if (failed) {
        enginelog::Error(log_, "OpenDb %v", failure);
        SetCriticalError(brenhall::StringToWString(failure, CP_ACP));
        result = false;
    }
    if (!db_) db_ = std::make_unique<brenhall::ContentFilterStore>(dbFolder);
    auto version = [](brenhall::DvDbFile& file, const char* name) {
        return std::to_string(file.IsOpen() ? file.GetVersion(name) : -1);
    };
    SetFileVersion(dwconst::kVarSystemDbVersion, version(db_->GetSystemDb(), "db"));
    SetFileVersion(dwconst::kVarSystemDbSchema, version(db_->GetSystemDb(), "scheme"));
    SetFileVersion(dwconst::kVarClientDbVersion, version(db_->GetClientDb(), "db"));
    SetFileVersion(dwconst::kVarClientDbSchema, version(db_->GetClientDb(), "scheme"));
    const std::string hosts =
        db_->GetSystemDb().IsOpen() ? db_->GetSystemDb().GetTxtValueOr("bhhostsmacros", "") : std::string();
    brenhall::SplitString(hosts, bhHostsMacros_, ';', true);
    macros_.SetValue(dwconst::kMacroCrlf, "\r\n");
    if (logEnabled_) enginelog::Info(log_, "<-OpenDb");
    return result;
}

void FilteringEngine::CloseDb() {
    if (db_) db_->CloseDatabases();
}
