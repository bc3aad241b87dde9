// What the engine learns about its surroundings when it is created: folders,
// path macros and variables, the agent configuration and the content-filter
// databases with a pending update installed first.
#include "DwConstants.h"
#include "engine/FilteringEngine.h"
#include "engine/EngineLog.h"
#include "system/SystemInfo.h"

#include <brenhall/Crypto.h>
#include <brenhall/Exceptions.h>
#include <brenhall/Files.h>
#include <brenhall/SystemApi.h>
#include <brenhall/Text.h>
#include <dw_build_settings.h>

#include <shlobj.h>
#include <userenv.h>
#include <windows.h>

#include <easylogging++.h>

#include <cmath>
#include <cstdlib>

namespace {

std::string Ansi(const std::wstring& text) {
    return brenhall::WStringToString(text, CP_ACP);
}

// A backslash appended unless empty or already ending with a separator.
std::wstring WithSeparator(const std::wstring& folder) {
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder;
    return folder + L'\\';
}

std::wstring ShellFolder(int csidl) {
    wchar_t path[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) return std::wstring();
    return path;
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

// DeviceType: a JSON number gives its integer part, a string its leading
// decimal number (0 when there is none), anything else 1; both clamped to 32 bits.
std::int32_t DeviceTypeOf(const nlohmann::json& node) {
    if (node.is_number()) return brenhall::JsonNumberToInt32(node);
    if (node.is_string()) return brenhall::StringToInt(node.get<std::string>());
    return 1;
}

}  // namespace

void FilteringEngine::SetFolders(const std::wstring& appDir, const std::wstring& dataDir) {
    appDir_ = WithSeparator(appDir);
    dataDir_ = WithSeparator(dataDir);
    dbDir_ = dataDir_ + L"DB\\";
    macros_.SetValueW(dwconst::kMacroAppDir, appDir_);
    macros_.SetValueW(dwconst::kMacroAppDataDir, dataDir_);
    macros_.SetValueW(dwconst::kMacroDbDir, dbDir_);
}

void FilteringEngine::SetPathMacros() {
    auto set = [this](const std::string& name, const std::wstring& value) {
        macros_.SetValueW(name, value);
        if (logEnabled_) enginelog::Info(log_, "SetDiMacro: Name: '%v' Version: '%v'", name, Ansi(value));
    };
    const std::wstring winDir = ShellFolder(CSIDL_WINDOWS);
    set("{WIN_DIR}", WithSeparator(winDir));
    set("{SYS_DIR}", WithSeparator(ShellFolder(CSIDL_SYSTEM)));
    set(dwconst::kMacroCommonAppDataDir, brenhall::GetCommonAppDataDir());
    set(dwconst::kMacroProfilesDir, WithSeparator(ProfilesFolder()));
    std::wstring drive = brenhall::ExtractFileDrive(winDir);
    drive = drive.empty() ? L"C:\\" : WithSeparator(drive);
    const std::wstring pf =
        brenhall::GetCurrentVersionFolder(L"ProgramFilesDir", drive + L"Program Files", true);
    set(dwconst::kMacroProgramFilesDir, pf);
    const bool is64 = brenhall::IsOs64Bit();
    set(dwconst::kMacroProgramFiles86Dir,
        is64 ? brenhall::GetCurrentVersionFolder(L"ProgramFilesDir (x86)", drive + L"Program Files (x86)",
                                                 false)
             : pf);

    SetFileVersion("WIN_OSNAME", brenhall::GetOsName());
    SetFileVersion("WIN_IS64BIT", is64 ? "1" : "0");
    const std::wstring module = ModulePath();
    SetFileVersion("DV_FILTERVERSION", module.empty() ? std::string() : brenhall::GetFileVersionText(module));
    SetFileVersion("DV_VERSION", brenhall::GetFileVersionText(appDir_ + L"..\\dwagent.exe"));
}

bool FilteringEngine::ReadAgentConfig(const std::wstring& path, brenhall::JsonConfig& config) {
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

bool FilteringEngine::LoadAgentConfig(const std::wstring& path) {
    // Read and parse without the lock; network threads read the macros under it.
    brenhall::JsonConfig config;
    if (!ReadAgentConfig(path, config)) {
        if (logEnabled_) enginelog::Error(log_, "Error while reading agent config");
        return false;
    }
    const std::int32_t deviceType = DeviceTypeOf(config.GetNode("DeviceType"));
    const std::string cid = config.GetString("LastCustomerID", "");
    const std::string did = config.GetString("LastDeviceID", "");
    {
        brenhall::CriticalSectionLocker locker(&lock_);
        agentConfig_ = config;
        deviceType_ = deviceType;
        macros_.SetValue("DV_CID", cid);
        macros_.SetValue("DV_DID", did);
    }
    if (logEnabled_)
        enginelog::Info(log_, "DeviceType: %v, %v: %v, %v: %v", deviceType, "DV_CID", cid, "DV_DID", did);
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
    SetFileVersion("DV_SDBVER", version(db_->GetSystemDb(), "db"));
    SetFileVersion("DV_SDBSCH", version(db_->GetSystemDb(), "scheme"));
    SetFileVersion("DV_CDBVER", version(db_->GetClientDb(), "db"));
    SetFileVersion("DV_CDBSCH", version(db_->GetClientDb(), "scheme"));
    const std::string hosts =
        db_->GetSystemDb().IsOpen() ? db_->GetSystemDb().GetTxtValueOr("bhhostsmacros", "") : std::string();
    brenhall::SplitString(hosts, bhHostsMacros_, ';', true);
    macros_.SetValue("{CRLF}", "\r\n");
    if (logEnabled_) enginelog::Info(log_, "<-OpenDb");
    return result;
}

void FilteringEngine::CloseDb() {
    if (db_) db_->CloseDatabases();
}
