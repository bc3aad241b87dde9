// The engine's construction: folders, agent configuration, databases with a
// pending update, the critical-error state, signals and stop.
#include "engine/FilteringEngine.h"
#include "EngineFixture.h"
#include "service/Signaler.h"
#include "StoreTestSupport.h"

#include <dw_build_settings.h>
#include <dwplatform/kernel.h>
#include <dwplatform/paths.h>
#include <dwplatform/testing.h>

#include <easylogging++.h>

#include <gtest/gtest.h>

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace fs = std::filesystem;

namespace {

const std::wstring kAppDir = L"C:\\Program Files\\DravikWEB\\Filter";  // no trailing backslash
const std::wstring kDataDir = L"C:\\ProgramData\\DravikWEB\\Agent";
const std::wstring kDbDir = kDataDir + L"\\DB\\";

std::string HexOf(const std::uint8_t* bytes, std::size_t n) {
    std::string hex;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        hex += buf;
    }
    return hex;
}

class EngineTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;

    std::string Macro(FilteringEngine& e, const std::string& name) { return e.Macros().GetValue(name, ""); }
    // A loadable system database with the given versions and texts.
    void WriteSystemDb(const std::wstring& path, std::int32_t version,
                       const std::string& bhHostsMacros = "") {
        fs::create_directories(fs::path(root.UnixPath(path)).parent_path());
        storetest::DbBuilder b(path);
        b.Phrase(1, L"word", 10, 10, 5).Text("bhhosts", "a.example").Text("webbrowsers", "chrome.exe");
        b.Version("db", version).Version("scheme", 3);
        if (!bhHostsMacros.empty()) b.Text("bhhostsmacros", bhHostsMacros);
        b.Write();
    }
    // Encrypted the way the agent writes it, by the system's openssl.
    void WriteEncryptedAgentConfig(const std::string& json) {
        const std::string plain = root.Root().string() + "/agent-plain.json";
        std::ofstream(plain, std::ios::binary) << json;
        const std::string out = root.UnixPath(L"C:\\Program Files\\DravikWEB\\agent.cfg");
        fs::create_directories(fs::path(out).parent_path());
        std::string command = "openssl enc -aes-128-cbc -K " + HexOf(dw_build_settings::kAgentConfigKey, 16) +
                              " -iv " + HexOf(dw_build_settings::kContainerIv, 16) + " -in '" + plain +
                              "' -out '" + out + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(EngineTest, FoldersGetTheirSeparator) {
    struct Case {
        std::wstring appDir, dataDir;
        std::wstring app, data, db;
    } cases[] = {
        {kAppDir, kDataDir, kAppDir + L"\\", kDataDir + L"\\", kDbDir},
        {L"C:\\App\\", L"C:\\Data/", L"C:\\App\\", L"C:\\Data/", L"C:\\Data/DB\\"},
        {L"C:\\App", L"", L"C:\\App\\", L"", L"DB\\"},
    };
    for (const Case& c : cases) {
        FilteringEngine e(c.appDir, c.dataDir, true);
        EXPECT_EQ(e.AppDir(), c.app);
        EXPECT_EQ(e.DataDir(), c.data);
        EXPECT_EQ(e.DbDir(), c.db);
        EXPECT_EQ(Macro(e, "{APP_DIR}"), dwplatform::WideToUtf8(c.app));
        EXPECT_EQ(Macro(e, "{APP_DATADIR}"), dwplatform::WideToUtf8(c.data));
        EXPECT_EQ(Macro(e, "{DB_DIR}"), dwplatform::WideToUtf8(c.db));
    }
}

TEST_F(EngineTest, PathMacrosAndVersionVariables) {
    dwplatform::testing::SetVersionBlock(L"C:\\Program Files\\DravikWEB\\dwagent.exe", L"DravikWEB",
                                         "5.1.2.3");
    FilteringEngine e(kAppDir, kDataDir, false);
    for (const char* name : {"{WIN_DIR}", "{SYS_DIR}", "{PF_DIR}", "{PF86_DIR}", "{CMNAPPDATA_DIR}"}) {
        SCOPED_TRACE(name);
        const std::string v = Macro(e, name);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.back(), '\\');
    }
    EXPECT_EQ(Macro(e, "WIN_OSNAME"), "Windows10");
    EXPECT_EQ(Macro(e, "WIN_IS64BIT"), "1");
    EXPECT_EQ(Macro(e, "DV_VERSION"), "5.1.2.3");
    EXPECT_EQ(Macro(e, "{CRLF}"), "\r\n");
}

// The folder macros are the machine's folders: the Windows and system folders, the
// program-files values of the registry in their views, the defaults on the Windows
// folder's drive, and the 32-bit rule.
TEST_F(EngineTest, FolderMacrosFollowTheMachineModel) {
    const auto setText = [](const wchar_t* name, const std::wstring& text, bool view64) {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion", 0, nullptr,
                            0, KEY_ALL_ACCESS | (view64 ? KEY_WOW64_64KEY : 0), nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* win;
        const char* sys;
        const char* pf;
        const char* pf86;
        const char* is64;
    } cases[] = {
        {"defaults", [] {}, "C:\\Windows\\", "C:\\Windows\\System32\\", "C:\\Program Files\\",
         "C:\\Program Files (x86)\\", "1"},
        {"Windows on D:, no registry values",
         [&] {
             dwplatform::testing::SetSpecialFolder(CSIDL_WINDOWS, L"D:\\WinNT");
             dwplatform::testing::SetSpecialFolder(CSIDL_SYSTEM, L"D:\\WinNT\\Sys");
             for (const bool view64 : {true, false}) {
                 HKEY key = nullptr;
                 if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion", 0,
                                   KEY_ALL_ACCESS | (view64 ? KEY_WOW64_64KEY : 0), &key) != ERROR_SUCCESS)
                     continue;
                 RegDeleteValueW(key, L"ProgramFilesDir");
                 RegDeleteValueW(key, L"ProgramFilesDir (x86)");
                 RegCloseKey(key);
             }
         },
         "D:\\WinNT\\", "D:\\WinNT\\Sys\\", "D:\\Program Files\\", "D:\\Program Files (x86)\\", "1"},
        {"registry values in their views",
         [&] {
             setText(L"ProgramFilesDir", L"E:\\Apps", true);
             setText(L"ProgramFilesDir", L"E:\\Wrong view", false);
             setText(L"ProgramFilesDir (x86)", L"E:\\Apps32", false);
         },
         "C:\\Windows\\", "C:\\Windows\\System32\\", "E:\\Apps\\", "E:\\Apps32\\", "1"},
        {"32-bit Windows",
         [&] {
             dwplatform::testing::SetOsVersion(10, 0, 19045, false);
             setText(L"ProgramFilesDir (x86)", L"E:\\Unused", false);
         },
         "C:\\Windows\\", "C:\\Windows\\System32\\", "C:\\Program Files\\", "C:\\Program Files\\", "0"},
        {"folder calls fail",
         [] {
             dwplatform::testing::InjectFailure("GetWindowsDirectoryW", ERROR_PATH_NOT_FOUND, 1);
             dwplatform::testing::InjectFailure("GetSystemDirectoryW", ERROR_PATH_NOT_FOUND, 1);
         },
         "", "", "C:\\Program Files\\", "C:\\Program Files (x86)\\", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dwplatform::testing::ScopedPlatformRoot fresh;
        c.arrange();
        FilteringEngine e(kAppDir, kDataDir, false);
        EXPECT_EQ(Macro(e, "{WIN_DIR}"), c.win);
        EXPECT_EQ(Macro(e, "{SYS_DIR}"), c.sys);
        EXPECT_EQ(Macro(e, "{PF_DIR}"), c.pf);
        EXPECT_EQ(Macro(e, "{PF86_DIR}"), c.pf86);
        EXPECT_EQ(Macro(e, "WIN_IS64BIT"), c.is64);
        EXPECT_EQ(Macro(e, "{CMNAPPDATA_DIR}"), "C:\\ProgramData\\");
        dwplatform::testing::ClearFailures();
    }
}

TEST_F(EngineTest, AgentConfiguration) {
    struct Case {
        const char* name;
        const char* plain;      // "agent.cfgd"; null: none
        const char* encrypted;  // "agent.cfg"; null: none
        std::int32_t deviceType;
        const char* cid;
        const char* did;
    } cases[] = {
        {"none", nullptr, nullptr, 1, "", ""},
        {"string type", R"({"DeviceType":"3","LastCustomerID":"c1","LastDeviceID":"d1"})", nullptr, 3, "c1",
         "d1"},
        {"boolean type", R"({"DeviceType":true,"LastCustomerID":12,"LastDeviceID":false})", nullptr, 1, "12",
         "0"},
        {"fraction", R"({"DeviceType":2.9})", nullptr, 2, "", ""},
        {"signed text", R"({"DeviceType":"  -4x"})", nullptr, -4, "", ""},
        {"no number", R"({"DeviceType":"abc"})", nullptr, 0, "", ""},
        // Ids written in the ANSI code page are not UTF-8: the document still loads.
        {"ANSI ids", "{\"DeviceType\":\"2\",\"LastCustomerID\":\"k\xE9\",\"LastDeviceID\":\"\xB9\"}", nullptr,
         2, "k\xE9", "\xB9"},
        // Out of the 32-bit range, and beyond a double's: clamped.
        {"huge number", R"({"DeviceType":1e10,"LastCustomerID":1e400})", nullptr, 2147483647, "2147483647",
         ""},
        {"huge negative", R"({"DeviceType":-1e400})", nullptr, -2147483647 - 1, "", ""},
        {"long text", R"({"DeviceType":"99999999999"})", nullptr, 2147483647, "", ""},
        {"empty plain", "", nullptr, 1, "", ""},
        {"unparsable", "{not json", nullptr, 1, "", ""},
        {"encrypted", nullptr, R"({"DeviceType":5,"LastCustomerID":"cc","LastDeviceID":"dd"})", 5, "cc",
         "dd"},
        {"plain wins", R"({"DeviceType":6})", R"({"DeviceType":5})", 6, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.UnixPath(L"C:\\Program Files\\DravikWEB"));
        if (c.plain) root.WriteFile(L"C:\\Program Files\\DravikWEB\\agent.cfgd", c.plain);
        if (c.encrypted) WriteEncryptedAgentConfig(c.encrypted);
        FilteringEngine e(kAppDir, kDataDir, true);
        EXPECT_EQ(e.DeviceType(), c.deviceType);
        EXPECT_EQ(Macro(e, "DV_CID"), c.cid);
        EXPECT_EQ(Macro(e, "DV_DID"), c.did);
    }
    // Not a valid ciphertext: nothing read.
    fs::remove_all(root.UnixPath(L"C:\\Program Files\\DravikWEB"));
    root.WriteFile(L"C:\\Program Files\\DravikWEB\\agent.cfg", std::string(32, 'x'));
    FilteringEngine e(kAppDir, kDataDir, false);
    EXPECT_EQ(e.DeviceType(), 1);
}

TEST_F(EngineTest, UnopenableDatabaseEntersTheCriticalErrorState) {
    struct Case {
        const char* name;
        bool writeGarbage;
    } cases[] = {{"missing", false}, {"not a database", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.UnixPath(kDbDir));
        if (c.writeGarbage) root.WriteFile(kDbDir + L"s.db", std::string(4096, '\x5a'));
        FilteringEngine e(kAppDir, kDataDir, true);
        EXPECT_TRUE(e.IsCriticalError());
        EXPECT_FALSE(e.CriticalErrorText().empty());
        EXPECT_EQ(Macro(e, "{CRITICAL_ERROR}"), dwplatform::WideToUtf8(e.CriticalErrorText()));
        EXPECT_EQ(Macro(e, "DV_SDBVER"), "-1");
        ASSERT_NE(e.Db(), nullptr);  // kept, not loaded
        EXPECT_FALSE(e.Db()->IsLoaded());
        ASSERT_NE(e.Collections(), nullptr);
        EXPECT_TRUE(e.GetSignaler().IsRunning());  // construction went on
    }

    // A sound system database without any phrase is refused as well. The page shows the
    // fixed text only; the file and the cause go to a log line of their own.
    fs::remove_all(root.UnixPath(kDbDir));
    fs::create_directories(root.UnixPath(kDbDir));
    storetest::DbBuilder(kDbDir + L"s.db").Text("webbrowsers", "chrome.exe").Version("db", 12).Write();
    enginetest::LogLines::Install("engine-test-opendb");
    enginetest::LogLines::Take();
    FilteringEngine e(kAppDir, kDataDir, true);
    const std::vector<std::string> logged = enginetest::LogLines::Take();
    enginetest::LogLines::Uninstall("engine-test-opendb");
    EXPECT_TRUE(e.IsCriticalError());
    EXPECT_EQ(dwplatform::WideToUtf8(e.CriticalErrorText()), "BhException: LoadMemoryData error: 0");
    EXPECT_EQ(Macro(e, "{CRITICAL_ERROR}"), "BhException: LoadMemoryData error: 0");
    EXPECT_NE(std::find(logged.begin(), logged.end(), "[filter] OpenDb BhException: LoadMemoryData error: 0"),
              logged.end());
    const auto detail = std::find_if(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("s.db: phrases: none") != std::string::npos;
    });
    ASSERT_NE(detail, logged.end()) << "the cause is logged";
    EXPECT_EQ(detail->find("OpenDb"), std::string::npos) << *detail;
    ASSERT_NE(e.Db(), nullptr);
    EXPECT_FALSE(e.Db()->IsLoaded());
}

TEST_F(EngineTest, OpenDatabaseGivesVersionsAndProductHostMacros) {
    WriteSystemDb(kDbDir + L"s.db", 12, "a;;b;");
    FilteringEngine e(kAppDir, kDataDir, true);
    EXPECT_FALSE(e.IsCriticalError());
    ASSERT_NE(e.Db(), nullptr);
    EXPECT_TRUE(e.Db()->IsLoaded());
    EXPECT_EQ(Macro(e, "DV_SDBVER"), "12");
    EXPECT_EQ(Macro(e, "DV_SDBSCH"), "3");
    EXPECT_EQ(e.BhHostsMacros(), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(EngineTest, PendingUpdateInstall) {
    const std::wstring db = L"C:\\Data\\s.db";
    struct Case {
        const char* name;
        const char* live;     // null: missing
        const char* pending;  // null: none
        const char* fail;     // call made to fail once
        bool result;
        const char* liveAfter;
        const char* undoAfter;
    } cases[] = {
        {"nothing pending", "old", nullptr, nullptr, true, "old", nullptr},
        {"installed with undo copy", "old", "new", nullptr, true, "new", "old"},
        {"no live database", nullptr, "new", nullptr, true, "new", nullptr},
        {"undo copy fails", "old", "new", "CopyFileW", false, "old", nullptr},
        {"replace fails", "old", "new", "MoveFileExW", false, "old", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.UnixPath(L"C:\\Data"));
        fs::create_directories(root.UnixPath(L"C:\\Data"));
        root.WriteFile(db + L".~upd_und", "stale undo");
        if (c.live) root.WriteFile(db, c.live);
        if (c.pending) root.WriteFile(db + L".~upd", c.pending);
        if (c.fail) dwplatform::testing::InjectFailure(c.fail, ERROR_DISK_FULL, 1);
        EXPECT_EQ(FilteringEngine::ApplyPendingUpdate(db), c.result);
        dwplatform::testing::ClearFailures();
        EXPECT_EQ(root.ReadFile(db).value_or("<none>"), c.liveAfter ? c.liveAfter : "<none>");
        if (c.pending) {
            EXPECT_EQ(root.ReadFile(db + L".~upd").value_or("<none>"), c.pending);  // left in place
            EXPECT_EQ(root.ReadFile(db + L".~upd_und").value_or("<none>"),
                      c.undoAfter ? c.undoAfter : "<none>");
        } else {
            EXPECT_EQ(root.ReadFile(db + L".~upd_und").value_or("<none>"), "stale undo");
        }
        // Nothing half-written is left beside the database.
        for (const auto& entry : fs::directory_iterator(root.UnixPath(L"C:\\Data"))) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "s.db" || name == "s.db.~upd" || name == "s.db.~upd_und") << name;
        }
    }
}

TEST_F(EngineTest, ConstructionInstallsAPendingDatabaseBeforeOpening) {
    root.WriteFile(kDbDir + L"s.db", std::string(4096, '\x5a'));  // would not open
    WriteSystemDb(kDbDir + L"s.db.~upd", 21);
    FilteringEngine e(kAppDir, kDataDir, false);
    EXPECT_FALSE(e.IsCriticalError());
    EXPECT_EQ(Macro(e, "DV_SDBVER"), "21");
    EXPECT_EQ(root.ReadFile(kDbDir + L"s.db.~upd_und").value_or(""), std::string(4096, '\x5a'));
}

TEST_F(EngineTest, ConstructionOrder) {
    WriteSystemDb(kDbDir + L"s.db", 7);
    root.WriteFile(L"C:\\Program Files\\DravikWEB\\agent.cfgd", R"({"DeviceType":2})");
    const std::string logFile = root.Root().string() + "/order.log";
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Format, "[%logger] %msg");
    conf.setGlobally(el::ConfigurationType::Filename, logFile);
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::setDefaultConfigurations(conf, true);
    {
        FilteringEngine e(kAppDir, kDataDir, true);
        el::Loggers::flushAll();
    }
    el::Configurations plain;
    plain.setToDefault();
    el::Loggers::setDefaultConfigurations(plain, true);

    std::ifstream in(logFile);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Folders and macros, agent configuration, databases, collections, then the
    // process-filter decision, which the signal thread may already race with.
    const char* steps[] = {"[filter] Create: AppDir: C:\\Program Files\\DravikWEB\\Filter DataDir:",
                           "[filter] SetDiMacro: Name: '{WIN_DIR}'",
                           "[filter] SetFileVersion: Name: 'DV_VERSION'",
                           "[filter] DeviceType: 2",
                           "[filter] ->OpenDb",
                           "[filter] SetFileVersion: Name: 'DV_SDBVER' Version: '7'",
                           "[filter] <-OpenDb",
                           "[ApiCollections] LoadCollections",
                           "[cbfs] Start is not required"};
    std::size_t at = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        std::size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << log;
        at = found;
    }
}

struct Numbers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> values;
    void Add(DWORD n) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(n);
        changed.notify_all();
    }
    std::vector<DWORD> WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return values.size() >= n; });
        return values;
    }
};

void WaitForWaiters(const char* name, DWORD count) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 30000 && dwplatform::events::WaiterCount(h) < count; ++i) Sleep(1);
    CloseHandle(h);
}

TEST_F(EngineTest, SignalSixFromAnotherProcessRereadsTheAgentConfiguration) {
    root.WriteFile(L"C:\\Program Files\\DravikWEB\\agent.cfgd", R"({"DeviceType":2,"LastCustomerID":"a"})");
    FilteringEngine e(kAppDir, kDataDir, true);
    ASSERT_EQ(e.DeviceType(), 2);
    root.WriteFile(L"C:\\Program Files\\DravikWEB\\agent.cfgd", R"({"DeviceType":4,"LastCustomerID":"b"})");
    WaitForWaiters("Global\\dw_sigs_6", 1);
    ASSERT_EQ(std::system((std::string(DW_DWCTL) + " signal 6").c_str()), 0);
    std::int32_t type = 0;
    for (int i = 0; i < 30000; ++i) {
        brenhall::CriticalSectionLocker locker(&e.Lock());
        type = e.DeviceType();
        if (type == 4) break;
        Sleep(1);
    }
    EXPECT_EQ(type, 4);
    brenhall::CriticalSectionLocker locker(&e.Lock());
    EXPECT_EQ(Macro(e, "DV_CID"), "b");
}

TEST_F(EngineTest, StopPulsesSignalZeroAndEngineGoesAwayCleanly) {
    Numbers seen;
    Signaler other(
        "Global\\dw_sigs_", [&](DWORD n) { seen.Add(n); }, 7);
    {
        FilteringEngine e(kAppDir, kDataDir, false);
        ASSERT_TRUE(other.Open());
        WaitForWaiters("Global\\dw_sigs_0", 2);  // the engine's listener and ours
        e.Stop();
        EXPECT_EQ(seen.WaitFor(1), std::vector<DWORD>{0});
        // A pulse releases only current waiters: both listeners must be back in their wait.
        WaitForWaiters("Global\\dw_sigs_0", 2);
        e.Stop();  // usable after stop
        EXPECT_EQ(seen.WaitFor(2), (std::vector<DWORD>{0, 0}));
    }
    // The engine is gone; a signal now reaches only the other listener.
    WaitForWaiters("Global\\dw_sigs_0", 1);
    other.Raise(1);
    EXPECT_EQ(seen.WaitFor(3), (std::vector<DWORD>{0, 0, 1}));
    other.Close();
}

}  // namespace
