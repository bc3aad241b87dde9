#include "LogonActions.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <uiautomation.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct AutomationHolder {
    IUIAutomation* automation = nullptr;
    IUIAutomationElement* window = nullptr;
    IUIAutomationElement* button = nullptr;
};

AutomationHolder g_automation;

struct WindowSearch {
    const char* className;
    HWND found;
};

BOOL CALLBACK FindLogonWindow(HWND hwnd, LPARAM lParam) {
    auto* search = reinterpret_cast<WindowSearch*>(lParam);
    char name[261] = {};
    GetClassNameA(hwnd, name, 260);
    if (std::strcmp(name, search->className) == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

typedef LONG(WINAPI* RtlGetVersionFn)(OSVERSIONINFOW*);

}  // namespace

bool IsWindows10OrLater() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
    if (info.dwMajorVersion >= 10) return true;
    if (info.dwMajorVersion != 6 || info.dwMinorVersion <= 1) return false;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                     reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                               : nullptr;
    if (!rtlGetVersion) return false;
    OSVERSIONINFOEXW real{};
    real.dwOSVersionInfoSize = sizeof(real);
    // Declared for the basic record; the size field tells it the extended one is there.
    if (rtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&real)) != 0) return false;
    bool version = (real.dwMajorVersion == 6 && real.dwMinorVersion == 4) ||
                   (real.dwMajorVersion == 10 && real.dwMinorVersion == 0);
    return version && real.wProductType == VER_NT_WORKSTATION;
}

void ReleaseAutomation() {
    if (g_automation.window) g_automation.window->Release();
    g_automation.window = nullptr;
    if (g_automation.button) g_automation.button->Release();
    g_automation.button = nullptr;
    if (g_automation.automation) g_automation.automation->Release();
    g_automation.automation = nullptr;
}

int PressLogonOk() {
    const bool windows10 = IsWindows10OrLater();
    WindowSearch search{windows10 ? "LogonUI Logon Window" : "AUTHUI.DLL: LogonUI Logon Window", nullptr};
    const wchar_t* buttonId = windows10 ? L"OKButton" : L"Ok";
    EnumWindows(FindLogonWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.found) return kPressNoWindow;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!g_automation.automation &&
        FAILED(CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                                reinterpret_cast<void**>(&g_automation.automation))))
        return kPressNoAutomation;
    if (FAILED(g_automation.automation->ElementFromHandle(search.found, &g_automation.window)) ||
        !g_automation.window)
        return kPressNoWindowElement;

    VARIANT id;
    VariantInit(&id);
    id.vt = VT_BSTR;
    id.bstrVal = SysAllocString(buttonId);
    IUIAutomationCondition* condition = nullptr;
    HRESULT hr = g_automation.automation->CreatePropertyCondition(UIA_AutomationIdPropertyId, id, &condition);
    VariantClear(&id);
    if (FAILED(hr) || !condition) return kPressNoCondition;
    hr = g_automation.window->FindFirst(TreeScope_Descendants, condition, &g_automation.button);
    condition->Release();
    if (FAILED(hr)) return kPressSearchFailed;

    if (g_automation.button) {
        IUIAutomationInvokePattern* invoke = nullptr;
        if (FAILED(g_automation.button->GetCurrentPatternAs(
                UIA_InvokePatternId, IID_IUIAutomationInvokePattern, reinterpret_cast<void**>(&invoke))))
            return kPressNoInvokePattern;
        if (invoke) {
            invoke->Invoke();
            invoke->Release();
        }
    }
    return kPressDone;
}

void PressLogonOkWithRetries() {
    if (!IsWindows10OrLater()) {
        PressLogonOk();
        ReleaseAutomation();
        return;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (PressLogonOk() == kPressDone) {
            ReleaseAutomation();
            return;
        }
        Sleep(150);
        ReleaseAutomation();
    }
}

std::uint32_t RunAsUser(MsgParams& params) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(params.showmode & 0xFFFF);

    std::wstring line;
    if (!params.appparams.empty()) line = L"\"" + params.app + L"\" " + params.appparams;
    std::vector<wchar_t> commandLine(line.begin(), line.end());
    commandLine.push_back(L'\0');

    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessWithLogonW(
        params.username.c_str(), nullptr, params.passwd.c_str(), LOGON_WITH_PROFILE, params.app.c_str(),
        commandLine.data(), CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, nullptr,
        nullptr, &startup, &process);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    params.passwd.Wipe();
    if (started) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return error;
}

std::uint32_t ShellOpen(const MsgParams& params) {
    HINSTANCE result =
        ShellExecuteW(nullptr, L"open", params.app.c_str(), params.appparams.c_str(), nullptr, SW_SHOW);
    const auto value = reinterpret_cast<INT_PTR>(result);
    // 0 is the shell's "out of memory or resources": a failure, never success.
    if (value == 0) return SE_ERR_OOM;
    return value <= 32 ? static_cast<std::uint32_t>(value) : 0;
}
