#include "DwMsgApp.h"

#include <afxcontrolbars.h>
#include <commctrl.h>

#include "DeviceLockDlg.h"
#include "DwMsgDlg.h"
#include "LogonActions.h"
#include "resource.h"

namespace {

typedef HRESULT(WINAPI* SetProcessDpiAwarenessFn)(int);

void EnableDpiAwareness() {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    if (!shcore) return;
    auto setAwareness = reinterpret_cast<SetProcessDpiAwarenessFn>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    if (setAwareness) setAwareness(1);  // system DPI aware
    FreeLibrary(shcore);
}

}  // namespace

BEGIN_MESSAGE_MAP(CDwMsgApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CDwMsgApp::CDwMsgApp(std::vector<std::wstring> args) : m_args(std::move(args)) {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

BOOL CDwMsgApp::InitInstance() {
    ParseCommandLine(m_args, m_params);
    const std::wstring& mode = m_params.mode;
    if (mode == L"3") {
        PressLogonOkWithRetries();
        m_result = 0;
    } else if ((mode == L"4" || mode == L"5") && m_params.appRefused) {
        m_result = ERROR_INVALID_PARAMETER;
    } else if (mode == L"4") {
        m_result = static_cast<std::int32_t>(RunAsUser(m_params));
    } else if (mode == L"5") {
        m_result = static_cast<std::int32_t>(ShellOpen(m_params));
    } else if (mode == L"1" || mode == L"2") {
        RunDialog(mode == L"1");
        m_result = 0;
    }
    m_params.passwd.Wipe();
    return FALSE;
}

void CDwMsgApp::RunDialog(bool message) {
    EnableDpiAwareness();
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();

    CShellManager* shellManager = new CShellManager;
    CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));

    // The dialogs get the parameters without the password.
    MsgParams params = m_params;
    params.passwd.Wipe();
    HICON icon = LoadIcon(IDR_MAINFRAME);
    if (message) {
        CDwMsgDlg dialog(params, icon);
        m_pMainWnd = &dialog;
        dialog.DoModal();
    } else {
        CDeviceLockDlg dialog(params, icon);
        m_pMainWnd = &dialog;
        dialog.DoModal();
    }
    m_pMainWnd = nullptr;
    if (icon) DestroyIcon(icon);

    delete shellManager;
    ControlBarCleanUp();
}

int CDwMsgApp::ExitInstance() {
    CWinApp::ExitInstance();
    return m_result;
}

int DwMsgMain(const std::vector<std::wstring>& args) {
    CDwMsgApp app(args);
    if (!app.InitInstance()) {
        if (app.m_pMainWnd) app.m_pMainWnd->DestroyWindow();
        return app.ExitInstance();
    }
    return app.ExitInstance();
}
