// A staged machine for the engine's process road: a domain with the user anna
// logged on in session 2, the product's folders, a system database with the
// web-browser list, policy collections written per test, and the engine's log
// lines caught in memory.
#pragma once

#include "engine/FilteringEngine.h"
#include "PolicyFiles.h"
#include "StoreTestSupport.h"

#include "basic.pb.h"
#include "filter_service.pb.h"
#include <dwplatform/paths.h>
#include <dwplatform/testing.h>
#include <dwplatform/testing_sessions.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <easylogging++.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace enginetest {

inline const std::wstring kInstallDir = L"C:\\Program Files\\DravikWEB\\";
inline const std::wstring kAppDir = kInstallDir + L"Filter";
inline const std::wstring kDataDir = L"C:\\ProgramData\\DravikWEB\\Agent";
inline const std::wstring kDbDir = kDataDir + L"\\DB\\";

// Every line written on any logger while installed: "[logger] message".
class LogLines : public el::LogDispatchCallback {
public:
    // The callback table is read by every dispatch under the logging library's
    // global lock; a thread left running by a test may still be logging.
    static void Install(const std::string& id) {
        el::base::threading::ScopedLock lock(ELPP->lock());
        el::Helpers::installLogDispatchCallback<LogLines>(id);
    }
    static void Uninstall(const std::string& id) {
        el::base::threading::ScopedLock lock(ELPP->lock());
        el::Helpers::uninstallLogDispatchCallback<LogLines>(id);
    }
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> lines;
        lines.swap(Lines());
        return lines;
    }
    static bool Contains(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

protected:
    void handle(const el::LogDispatchData* data) noexcept override {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back("[" + data->logMessage()->logger()->id() + "] " + data->logMessage()->message());
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
};

class EngineMachine : public ::testing::Test {
protected:
    void SetUp() override {
        LogLines::Install("enginetest-lines");
        LogLines::Take();
        dwplatform::testing::SetAdapters({});
        dwplatform::testing::SetDomain(L"CORP");
        dwplatform::testing::AddAccount(L"CORP", L"anna");
        dwplatform::testing::AddAccount(L"CORP", L"bob");
        dwplatform::testing::SetSessions({{0, WTSDisconnected, L"Services"},
                                          {2, WTSActive, L"RDP-Tcp#1", L"anna", L"CORP"},
                                          {3, WTSActive, L"RDP-Tcp#2", L"bob", L"CORP"}});
        std::filesystem::create_directories(root.UnixPath(kDbDir));
        storetest::DbBuilder db(kDbDir + L"s.db");
        db.Phrase(1, L"word", 10, 10, 5).Text("webbrowsers", "chrome.exe;firefox.exe");
        db.Version("db", 1).Version("scheme", 3);
        db.Write();
        WritePolicy();
    }
    void TearDown() override { LogLines::Uninstall("enginetest-lines"); }

    // The policy: role "kids" for corp\anna (for everybody when `everybody`) with the
    // given permissions; otherwise bob has no role.
    // The device settings give every user the internet access `deviceInet` and the
    // application access `deviceApp` ("" leaves them out).
    void WritePolicy(const std::vector<std::pair<std::string, std::string>>& rolePermissions = {},
                     const std::string& deviceInet = "", const std::string& deviceApp = "",
                     bool everybody = false) {
        dwpb::PermissionDescriptionsCollection descriptions;
        Write(2, descriptions);
        Write(4, dwpb::ContentFiltersCollection());
        Write(6, dwpb::DevicesCollection());
        dwpb::SettingsCollection settings;
        if (!deviceInet.empty()) {
            auto* s = settings.add_items();
            s->set_id("InetAccess");
            s->set_value(deviceInet);
        }
        if (!deviceApp.empty()) {
            auto* s = settings.add_items();
            s->set_id("AppAccess");
            s->set_value(deviceApp);
        }
        Write(8, settings);
        dwpb::RolesCollection roles;
        auto* role = roles.add_items();
        role->set_id("kids");
        role->set_name("Kids");
        role->set_role_type(dwpb::WINDOWS_USERS);
        for (const auto& [id, value] : rolePermissions) {
            auto* p = role->add_permissions();
            p->set_id(id);
            p->set_value(value);
        }
        Write(10, roles);
        dwpb::RoleUsersCollection users;
        auto* u = users.add_items();
        u->set_identy("corp\\anna");
        u->set_role_id("kids");
        if (everybody) {
            auto* all = users.add_items();
            all->set_identy("*\\*");
            all->set_role_id("kids");
        }
        Write(11, users);
    }
    // Application policy: the role's "UserAppAccess" is `appAccess`; the system white
    // list allows C:\Windows\System32\*, the black list (for mode "5:black") C:\Games\*.
    // With a system list present the loaded policy needs process filtering.
    void WriteAppPolicy(const std::string& appAccess) {
        dwpb::AppCategoriesCollection categories;
        auto* black = categories.add_items();
        black->set_id("black");
        black->set_category_type(dwpb::APP_BLACK_LIST);
        black->add_roles("kids");
        Write(17, categories);
        dwpb::AppFiltersCollection user;
        AddPathFilter(user, "f-games", "black", "C:\\Games\\*");
        Write(18, user);
        dwpb::AppFiltersCollection system;
        AddPathFilter(system, "sys", "0", "C:\\Windows\\System32\\*");
        Write(19, system);
        WritePolicy({{"UserAppAccess", appAccess}}, "", "", true);
    }
    static void AddPathFilter(dwpb::AppFiltersCollection& c, const std::string& id,
                              const std::string& category, const std::string& path) {
        auto* filter = c.add_items();
        filter->set_id(id);
        filter->set_filter_type(dwpb::PATH_FILTER);
        filter->add_categories_id(category);
        std::string escaped;
        for (const char ch : path) {
            if (ch == '\\') escaped += '\\';
            escaped += ch;
        }
        filter->set_data("{\"path\": \"" + escaped + "\"}");
    }
    void Write(int number, const google::protobuf::Message& message) {
        dvpolicy::WriteCollection(kDbDir, number, message, ++version_);
    }

    std::unique_ptr<FilteringEngine> MakeEngine(bool logEnabled = true) {
        return std::make_unique<FilteringEngine>(kAppDir, kDataDir, logEnabled);
    }
    // A staged process of anna's (session 2) unless another user is given.
    static DWORD Stage(const std::wstring& image, const std::wstring& user = L"CORP\\anna",
                       DWORD parent = 0) {
        return dwplatform::testing::AddSimulatedProcess(image, user, dwplatform::machine::kNoSession, parent);
    }
    // The SID of the account the tests (and so the engine) run under: the
    // only account whose processes can be the product's own.
    static std::wstring ServiceAccount() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
        BYTE buffer[512];
        DWORD size = 0;
        std::wstring text;
        LPWSTR sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
        CloseHandle(token);
        return text;
    }
    static void Product(const std::wstring& image, const std::wstring& productName) {
        dwplatform::testing::SetVersionBlock(image, productName, "1.2.3.4");
    }

    dwplatform::testing::ScopedPlatformRoot root;
    std::int64_t version_ = 0;
};

}  // namespace enginetest
