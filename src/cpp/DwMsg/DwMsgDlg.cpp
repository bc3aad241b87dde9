#include "DwMsgDlg.h"

#include <string>

CDwMsgDlg::CDwMsgDlg(const MsgParams& params, HICON appIcon, CWnd* pParent)
    : CDialogEx(IDD_DWMSG_DIALOG, pParent), m_hIcon(appIcon), m_params(params) {}

BEGIN_MESSAGE_MAP(CDwMsgDlg, CDialogEx)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_ERASEBKGND()
ON_WM_CTLCOLOR()
ON_WM_TIMER()
ON_WM_WINDOWPOSCHANGING()
END_MESSAGE_MAP()

BOOL CDwMsgDlg::DestroyWindow() {
    m_background.DeleteObject();
    return CDialogEx::DestroyWindow();
}

void CDwMsgDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_MESSAGE, m_message);
    DDX_Control(pDX, IDC_BANNER, m_banner);
    DDX_Control(pDX, IDC_CONFIRM, m_confirm);
    DDX_Control(pDX, IDC_MESSAGEICON, m_messageIcon);
    DDX_Control(pDX, IDOK, m_ok);
}

BOOL CDwMsgDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    m_background.CreateSolidBrush(RGB(240, 240, 240));

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    SetWindowText(m_params.title.c_str());

    // The banner keeps its top and height and spans the whole dialog window;
    // the dialog still stands at the screen's left edge here.
    CRect banner;
    m_banner.GetWindowRect(&banner);
    ScreenToClient(&banner);
    CRect window;
    GetWindowRect(&window);
    m_banner.MoveWindow(0, banner.top, window.right, banner.Height());

    HICON messageIcon = nullptr;
    if (m_params.icon != 0) {
        std::wstring name = L"IDI_MESSAGEICON" + std::to_wstring(m_params.icon);
        messageIcon = static_cast<HICON>(
            LoadImageW(AfxGetInstanceHandle(), name.c_str(), IMAGE_ICON, 128, 128, LR_DEFAULTCOLOR));
        if (messageIcon) m_messageIcon.SetIcon(messageIcon);
    }

    m_font.CreateFontW(22, 0, 0, 0, FW_NORMAL, FALSE, FALSE, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, PROOF_QUALITY, FIXED_PITCH | FF_MODERN, L"Arial");
    m_message.SetFont(&m_font);
    if (messageIcon) {
        CRect message;
        m_message.GetWindowRect(&message);
        ScreenToClient(&message);
        message.left += 128;
        m_message.MoveWindow(&message);
    }
    m_message.SetWindowText(m_params.msg.c_str());

    if (m_params.showmode == 1 || m_params.showmode == 3) {
        m_confirm.SetWindowText(m_params.confirmtxt.c_str());
        m_confirm.ShowWindow(SW_SHOW);
    }
    if (m_params.showmode == 2 || m_params.showmode == 3) {
        m_ok.EnableWindow(FALSE);
        m_confirm.EnableWindow(FALSE);
        SetTimer(static_cast<UINT_PTR>(m_params.showmode),
                 m_params.time > 0 ? static_cast<UINT>(m_params.time) : 5000);
    }
    if (m_params.showmode == 2) m_ok.ShowWindow(SW_HIDE);

    CenterWindow();
    SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    m_initialised = true;
    return TRUE;
}

void CDwMsgDlg::OnWindowPosChanging(WINDOWPOS* lpwndpos) {
    if (m_initialised) lpwndpos->flags |= SWP_NOMOVE;
    CDialogEx::OnWindowPosChanging(lpwndpos);
}

void CDwMsgDlg::OnTimer(UINT_PTR nIDEvent) {
    if (m_params.showmode == 2) {
        PostMessage(WM_QUIT);
    } else if (m_params.showmode == 3) {
        m_ok.EnableWindow(TRUE);
        m_confirm.EnableWindow(TRUE);
    }
    CDialogEx::OnTimer(nIDEvent);
}

void CDwMsgDlg::OnOK() {
    // A greyed OK accepts nothing, whoever sends the command.
    if (!m_ok.IsWindowEnabled()) return;
    if ((m_params.showmode == 1 || m_params.showmode == 3) && m_confirm.GetCheck() != BST_CHECKED) {
        MessageBoxW(m_hWnd, m_params.confirmmsg.c_str(), L"DravikWEB", MB_OK);
        return;
    }
    CDialogEx::OnOK();
}

void CDwMsgDlg::OnCancel() {}

BOOL CDwMsgDlg::OnEraseBkgnd(CDC* pDC) {
    CRect client;
    GetClientRect(&client);
    pDC->FillRect(&client, &m_background);
    return TRUE;
}

HBRUSH CDwMsgDlg::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    HBRUSH brush = CDialogEx::OnCtlColor(pDC, pWnd, nCtlColor);
    if (pWnd && pWnd->GetDlgCtrlID() == IDC_MESSAGE) {
        pDC->SetTextColor(RGB(0, 0, 0));
        pDC->SetBkColor(RGB(240, 240, 240));
        brush = m_background;
    }
    return brush;
}

void CDwMsgDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        int x = (rect.Width() - cxIcon + 1) / 2;
        int y = (rect.Height() - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialogEx::OnPaint();
    }
}

HCURSOR CDwMsgDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}
