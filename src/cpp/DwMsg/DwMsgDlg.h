// Mode 1: the message dialog.
#pragma once

#include <afxdialogex.h>
#include <afxwin.h>

#include "MsgParams.h"
#include "resource.h"

class CDwMsgDlg : public CDialogEx {
public:
    CDwMsgDlg(const MsgParams& params, HICON appIcon, CWnd* pParent = nullptr);
    ~CDwMsgDlg() override = default;
    enum { IDD = IDD_DWMSG_DIALOG };

    BOOL DestroyWindow() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg BOOL OnEraseBkgnd(CDC* pDC);
    afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnWindowPosChanging(WINDOWPOS* lpwndpos);
    DECLARE_MESSAGE_MAP()

private:
    HICON m_hIcon;
    MsgParams m_params;
    CEdit m_message;
    CStatic m_banner;
    CButton m_confirm;
    CStatic m_messageIcon;
    CButton m_ok;
    CBrush m_background;
    CFont m_font;
    bool m_initialised = false;
};
