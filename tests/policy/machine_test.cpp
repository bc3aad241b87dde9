// Device identification and user folders over the machine model: adapters, sessions,
// shell processes and ARP answers.
#include <gtest/gtest.h>

#include <shlobj.h>
#include <wtsapi32.h>

#include <brenhall/Text.h>
#include <dwplatform/testing_sessions.h>

#include "policy/MacroDictionary.h"
#include "policy/PolicyCollections.h"
#include "PolicyTestSupport.h"
#include "system/Sessions.h"

namespace {

using dwplatform::testing::AdapterSpec;
using dwplatform::testing::SessionSpec;

AdapterSpec Adapter(const std::wstring& description, std::vector<BYTE> mac, const std::string& ip) {
    AdapterSpec a;
    a.name = brenhall::WStringToString(description, CP_UTF8);
    a.description = description;
    a.friendlyName = description;
    a.mac = std::move(mac);
    a.unicast = {ip + "/24"};
    return a;
}

class Machine : public policytest::PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        dwplatform::testing::SetAdapters({
            Adapter(L"VMware Virtual Ethernet Adapter", {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x01}, "192.168.56.1"),
            Adapter(L"Intel Ethernet", {0x00, 0x11, 0x22, 0x33, 0x44, 0xAB}, "10.0.0.2"),
        });
        SessionSpec services{0, WTSDisconnected, L"Services"};
        SessionSpec console{1, WTSActive, L"Console", L"anna", L"CORP"};
        SessionSpec windowsClient{2, WTSActive, L"RDP-Tcp#1", L"bob", L"CORP"};
        windowsClient.remote = true;
        windowsClient.clientDirectory = L"C:\\Windows\\System32\\mstscax.dll";
        windowsClient.clientAddress = L"10.0.0.8";
        SessionSpec thin{3, WTSActive, L"RDP-Tcp#2", L"carl", L"CORP"};
        thin.remote = true;
        thin.clientDirectory = L"C:\\ThinOS\\client";
        thin.clientAddress = L"10.0.0.7";
        SessionSpec thinNoArp = thin;
        thinNoArp.id = 4;
        thinNoArp.clientAddress = L"10.0.0.9";
        dwplatform::testing::SetSessions({services, console, windowsClient, thin, thinNoArp});
        dwplatform::testing::SetArpEntry("10.0.0.7", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});

        dwpb::DevicesCollection devices;
        const std::pair<const char*, std::vector<const char*>> listed[] = {
            {"vm-only", {"AA-AA-AA-AA-AA-01"}},      {"lower-case", {"00-11-22-33-44-ab"}},
            {"terminal", {"0a-0b-0c-0d-0e-0f"}},     {"pc", {"FF-FF-FF-FF-FF-FF", "00-11-22-33-44-AB"}},
            {"pc-duplicate", {"00-11-22-33-44-AB"}}, {"terminal-upper", {"0A-0B-0C-0D-0E-0F"}},
        };
        for (const auto& [id, macs] : listed) {
            auto* d = devices.add_items();
            d->set_id(id);
            for (const char* mac : macs) d->add_macs(mac);
        }
        Write(6, devices);
    }
};

TEST_F(Machine, DeviceOfEachSession) {
    struct Case {
        const char* name;
        int deviceType;
        int session;
        const char* device;
    };
    const Case cases[] = {
        {"desktop console", dwpb::DESKTOP, 1, "pc"},
        {"desktop, Windows remote-desktop client", dwpb::DESKTOP, 2, "pc"},
        {"desktop, thin terminal: still the local adapters", dwpb::DESKTOP, 3, "pc"},
        {"terminal server console", dwpb::TERMINAL_SERVER, 1, "pc"},
        {"terminal server, Windows remote-desktop client", dwpb::TERMINAL_SERVER, 2, "pc"},
        {"terminal server, thin terminal by its ARP answer", dwpb::TERMINAL_SERVER, 3, "terminal-upper"},
        {"terminal server, thin terminal without ARP answer", dwpb::TERMINAL_SERVER, 4, ""},
        {"unknown session", dwpb::TERMINAL_SERVER, 77, "pc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pbcollections::DevicesCollection devices(policytest::CollectionPath(6), true, c.deviceType);
        ASSERT_TRUE(devices.Load(true));
        EXPECT_EQ(devices.FindDeviceIdForSession(c.session), c.device);
    }
}

TEST_F(Machine, LocalMacsSkipVirtualAdaptersAndMatchExactly) {
    pbcollections::DevicesCollection devices(policytest::CollectionPath(6), false, dwpb::DESKTOP);
    ASSERT_TRUE(devices.Load(true));
    EXPECT_EQ(devices.GetLocalMacs(), std::vector<std::string>{"00-11-22-33-44-AB"});
    EXPECT_EQ(devices.FindDeviceIdByMac("00-11-22-33-44-AB"), "pc");  // the first of two
    EXPECT_EQ(devices.FindDeviceIdByMac("0a-0b-0c-0d-0e-0f"), "terminal");
    EXPECT_EQ(devices.FindDeviceIdByMac("0A-0B-0C-0D-0E-0F"), "terminal-upper");
    EXPECT_EQ(devices.FindDeviceIdByMac("AA-AA-AA-AA-AA-02"), "");
    EXPECT_FALSE(devices.IsTerminalSession(1));
    EXPECT_FALSE(devices.IsTerminalSession(2));
    EXPECT_TRUE(devices.IsTerminalSession(3));
}

TEST_F(Machine, UserFoldersOfTheSessionShell) {
    dwplatform::testing::AddSimulatedProcess(L"C:\\Windows\\explorer.exe", L"CORP\\anna", 1);
    const std::wstring ownProfile = brenhall::GetSpecialFolderPath(CSIDL_PROFILE);
    struct Case {
        const char* name;
        int session;
        const wchar_t* text;
        bool result;
        const wchar_t* expanded;
    };
    const Case cases[] = {
        {"no macro needs no shell", 3, L"C:\\x.exe", true, L"C:\\x.exe"},
        {"session -1", -1, L"{DESKTOP_DIR}x", false, L"{DESKTOP_DIR}x"},
        {"session -1 without macros", -1, L"C:\\x.exe", false, L"C:\\x.exe"},
        {"all four", 1, L"{DOCUMENTS_DIR}|{DESKTOP_DIR}|{DOWNLOAD_DIR}|{USERPROFILE_DIR}", true,
         L"C:\\Users\\anna\\Documents\\|C:\\Users\\anna\\Desktop\\|C:\\Users\\anna\\Downloads\\|C:"
         L"\\Users\\anna\\"},
        {"no shell in the session", 3, L"{DOWNLOAD_DIR}a.exe", false, L"{DOWNLOAD_DIR}a.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring text = c.text;
        EXPECT_EQ(brenhall::ExpandUserFolderMacros(c.session, text), c.result);
        EXPECT_EQ(text, c.expanded);
        // The thread is itself again afterwards.
        EXPECT_EQ(brenhall::GetSpecialFolderPath(CSIDL_PROFILE), ownProfile);
    }

    // Without the known-folder call: the profile folder and "Downloads\".
    dwplatform::testing::RemoveModuleExport(L"Shell32.dll", "SHGetKnownFolderPath");
    dwplatform::testing::SetDownloadsFolder(L"C:\\Elsewhere");
    std::wstring text = L"{DOWNLOAD_DIR}a.exe";
    EXPECT_TRUE(brenhall::ExpandUserFolderMacros(1, text));
    EXPECT_EQ(text, L"C:\\Users\\anna\\Downloads\\a.exe");
}

}  // namespace
