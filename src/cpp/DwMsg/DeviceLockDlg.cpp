#include "DeviceLockDlg.h"

const UINT WM_CLOSEDEVICELOCK = RegisterWindowMessageW(L"CloseDeviceLockWnd");

IMPLEMENT_DYNAMIC(CDeviceLockDlg, CDialogEx)

CDeviceLockDlg::CDeviceLockDlg(const MsgParams& params, HICON appIcon, CWnd* pParent)
    : CDialogEx(IDD_DEVICELOCK_DIALOG, pParent), m_hIcon(appIcon), m_params(params) {}

BEGIN_MESSAGE_MAP(CDeviceLockDlg, CDialogEx)
ON_WM_SETFOCUS()
ON_REGISTERED_MESSAGE(WM_CLOSEDEVICELOCK, &CDeviceLockDlg::OnCloseDeviceLock)
ON_WM_TIMER()
ON_WM_ACTIVATEAPP()
END_MESSAGE_MAP()

void CDeviceLockDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_MESSAGE, m_message);
}

BOOL CDeviceLockDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    CRect desktop;
    CWnd::GetDesktopWindow()->GetWindowRect(&desktop);
    const int width = desktop.Width();
    const int height = desktop.Height();
    MoveWindow(&desktop, FALSE);
    SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);

    m_message.SetWindowPos(nullptr, 0, height / 2 - 24, width, height / 2 - 24,
                           SWP_NOACTIVATE | SWP_NOZORDER);
    m_font.CreateFontW(48, 0, 0, 0, FW_NORMAL, FALSE, FALSE, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, PROOF_QUALITY, FIXED_PITCH | FF_MODERN, L"Times New Roman");
    m_message.SetFont(&m_font);
    m_message.SetWindowText(m_params.msg.c_str());

    m_closeMessage = RegisterWindowMessageW(L"CloseDeviceLockWnd");
    return FALSE;
}

void CDeviceLockDlg::OnOK() {}

void CDeviceLockDlg::OnCancel() {}

void CDeviceLockDlg::OnSetFocus(CWnd*) {}

LRESULT CDeviceLockDlg::OnCloseDeviceLock(WPARAM, LPARAM) {
    EndDialog(0);
    return 0;
}

void CDeviceLockDlg::OnTimer(UINT_PTR nIDEvent) {
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    CDialogEx::OnTimer(nIDEvent);
}

void CDeviceLockDlg::OnActivateApp(BOOL bActive, DWORD dwThreadID) {
    if (bActive) {
        SetTimer(0, 1500, nullptr);
        SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    } else {
        KillTimer(0);
        SetThreadExecutionState(ES_CONTINUOUS);
    }
    CDialogEx::OnActivateApp(bActive, dwThreadID);
}
