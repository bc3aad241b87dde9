// Mode 2: the device-lock window.
#pragma once

#include <afxdialogex.h>
#include <afxwin.h>

#include "MsgParams.h"
#include "resource.h"

// Registered once at start-up under "CloseDeviceLockWnd".
extern const UINT WM_CLOSEDEVICELOCK;

class CDeviceLockDlg : public CDialogEx {
    DECLARE_DYNAMIC(CDeviceLockDlg)

public:
    CDeviceLockDlg(const MsgParams& params, HICON appIcon, CWnd* pParent = nullptr);
    ~CDeviceLockDlg() override = default;
    enum { IDD = IDD_DEVICELOCK_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnSetFocus(CWnd* pOldWnd);
    afx_msg LRESULT OnCloseDeviceLock(WPARAM wParam, LPARAM lParam);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnActivateApp(BOOL bActive, DWORD dwThreadID);
    DECLARE_MESSAGE_MAP()

private:
    HICON m_hIcon;
    MsgParams m_params;
    CEdit m_message;
    CFont m_font;
    UINT m_closeMessage = 0;
};
