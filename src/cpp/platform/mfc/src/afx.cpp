// The MFC classes over the user32 stand-in.
#include "ui_internal.h"

#include <afxcontrolbars.h>
#include <afxdialogex.h>
#include <afxwin.h>
#include <dwplatform/ui_testing.h>

#include <map>
#include <memory>

using namespace dwplatform::ui::detail;

namespace {

CWinApp* g_app = nullptr;

std::map<HWND, CWnd*>& Attached() {
    static auto* map = new std::map<HWND, CWnd*>;
    return *map;
}

std::map<HWND, std::unique_ptr<CWnd>>& Temporaries() {
    static auto* map = new std::map<HWND, std::unique_ptr<CWnd>>;
    return *map;
}

}  // namespace

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == pBaseClass) return TRUE;
    return FALSE;
}

const CRuntimeClass* CObject::GetThisClass() {
    static const CRuntimeClass rc = {"CObject", nullptr, nullptr};
    return &rc;
}

const CRuntimeClass* CObject::GetRuntimeClass() const {
    return GetThisClass();
}

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

BOOL CCmdTarget::OnCmdMsgMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            bool match;
            if (e->pRegistered)
                match = *e->pRegistered != 0 && *e->pRegistered == message;
            else if (e->nLastMessage)
                match = message >= e->nMessage && message <= e->nLastMessage;
            else if (e->nMessage == WM_COMMAND)
                match = message == WM_COMMAND && LOWORD(wParam) == e->nID;
            else
                match = e->nMessage == message;
            if (match) {
                LRESULT r = e->pfn(this, message, wParam, lParam);
                if (result) *result = r;
                return TRUE;
            }
        }
    }
    return FALSE;
}

// --- GDI wrappers -------------------------------------------------------------------

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return TRUE;
}

BOOL CBrush::CreateSolidBrush(COLORREF color) {
    DeleteObject();
    m_hObject = reinterpret_cast<HGDIOBJ>(::CreateSolidBrush(color));
    return m_hObject != nullptr;
}

BOOL CFont::CreateFontW(int nHeight, int nWidth, int nEscapement, int nOrientation, int nWeight, BYTE bItalic,
                        BYTE bUnderline, BYTE cStrikeOut, BYTE nCharSet, BYTE nOutPrecision,
                        BYTE nClipPrecision, BYTE nQuality, BYTE nPitchAndFamily, LPCWSTR lpszFacename) {
    DeleteObject();
    m_hObject = reinterpret_cast<HGDIOBJ>(
        ::CreateFontW(nHeight, nWidth, nEscapement, nOrientation, nWeight, bItalic, bUnderline, cStrikeOut,
                      nCharSet, nOutPrecision, nClipPrecision, nQuality, nPitchAndFamily, lpszFacename));
    return m_hObject != nullptr;
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) {
    m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
}

// --- CWnd ------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

const CWnd CWnd::wndTop(HWND_TOP);
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const {
    return GetThisMessageMap();
}

CWnd::~CWnd() {
    if (m_hWnd && !m_temporary) Detach();
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd) return nullptr;
    auto it = Attached().find(hWnd);
    if (it != Attached().end()) return it->second;
    auto& temp = Temporaries()[hWnd];
    if (!temp) {
        temp = std::make_unique<CWnd>(hWnd);
        temp->m_temporary = true;
    }
    return temp.get();
}

CWnd* CWnd::GetDesktopWindow() {
    return FromHandle(::GetDesktopWindow());
}

BOOL CWnd::Attach(HWND hWnd) {
    std::lock_guard lock(TableMutex());
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    m_hWnd = hWnd;
    w->hook = [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        return WindowProc(message, wParam, lParam);
    };
    Attached()[hWnd] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    {
        std::lock_guard lock(TableMutex());
        if (Window* w = Find(hWnd)) w->hook = nullptr;
    }
    Attached().erase(hWnd);
    m_hWnd = nullptr;
    return hWnd;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    HWND control = ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID));
    return control ? Attach(control) : FALSE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    HWND hWnd = m_hWnd;
    Detach();
    return ::DestroyWindow(hWnd);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    m_current.push_back({message, wParam, lParam});
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    m_current.pop_back();
    if (message == WM_NCDESTROY && m_hWnd) Detach();
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (OnCmdMsgMap(message, wParam, lParam, pResult)) return TRUE;
    if (message == WM_COMMAND && OnCommand(wParam, lParam)) {
        *pResult = 0;
        return TRUE;
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) {
    return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(TableMutex());
        if (Window* w = Find(m_hWnd)) proc = w->proc;
    }
    return proc ? proc(m_hWnd, message, wParam, lParam) : ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
    if (m_current.empty()) return 0;
    CurrentMessage m = m_current.back();
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

std::wstring CWnd::GetWindowTextString() const {
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(m_hWnd)) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(m_hWnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

void CWnd::ScreenToClient(LPRECT lpRect) const {
    POINT a{lpRect->left, lpRect->top}, b{lpRect->right, lpRect->bottom};
    ::ScreenToClient(m_hWnd, &a);
    ::ScreenToClient(m_hWnd, &b);
    *lpRect = RECT{a.x, a.y, b.x, b.y};
}

void CWnd::CenterWindow(CWnd*) {
    RECT r{}, screen{};
    ::GetWindowRect(m_hWnd, &r);
    ::GetWindowRect(::GetDesktopWindow(), &screen);
    int width = r.right - r.left, height = r.bottom - r.top;
    ::SetWindowPos(m_hWnd, nullptr, (screen.right - width) / 2, (screen.bottom - height) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    if (!rControl.m_hWnd) rControl.SubclassDlgItem(static_cast<UINT>(nIDC), pDX->m_pDlgWnd);
}

// --- CDialog -----------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CDialogEx, CDialog)

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

INT_PTR CDialog::DoModal() {
    dwplatform::ui::detail::RequireDisplay();
    const dwplatform::ui::DialogTemplate* t =
        dwplatform::ui::FindDialogTemplate(static_cast<int>(m_nIDTemplate));
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    using dwplatform::ui::DialogUnitsToPixelsX;
    using dwplatform::ui::DialogUnitsToPixelsY;
    DWORD style = t->style & ~static_cast<DWORD>(WS_VISIBLE);  // shown once initialised
    HWND dialog =
        ::CreateWindowExW(0, L"#32770", t->caption.c_str(), style, 0, 0, DialogUnitsToPixelsX(t->cx),
                          DialogUnitsToPixelsY(t->cy), nullptr, nullptr, nullptr, nullptr);
    if (!dialog) return -1;
    Attach(dialog);
    // The template's font: its point size at 96 DPI as a character height.
    HFONT font = ::CreateFontW(-(t->fontSize * 96 + 36) / 72, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0,
                               0, DEFAULT_QUALITY, DEFAULT_PITCH, t->fontFace.c_str());
    for (const auto& item : t->items) {
        HWND control = ::CreateWindowExW(
            0, item.className.c_str(), item.text.c_str(), item.style | WS_CHILD, DialogUnitsToPixelsX(item.x),
            DialogUnitsToPixelsY(item.y), DialogUnitsToPixelsX(item.cx), DialogUnitsToPixelsY(item.cy),
            dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.id)), nullptr, nullptr);
        if (!control) continue;
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
        if (item.className == L"BUTTON" && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
            std::lock_guard lock(TableMutex());
            if (Window* w = Find(dialog)) w->defaultId = item.id;
        }
        if (item.imageId && (item.style & SS_TYPEMASK) == SS_BITMAP)
            ::SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP,
                           reinterpret_cast<LPARAM>(
                               ::LoadImageW(nullptr, MAKEINTRESOURCEW(item.imageId), IMAGE_BITMAP, 0, 0, 0)));
        if (item.imageId && (item.style & SS_TYPEMASK) == SS_ICON)
            ::SendMessageW(control, STM_SETICON,
                           reinterpret_cast<WPARAM>(
                               ::LoadImageW(nullptr, MAKEINTRESOURCEW(item.imageId), IMAGE_ICON, 0, 0, 0)),
                           0);
        // Pictures named in the template belong to their control.
        if (item.imageId) {
            std::lock_guard lock(TableMutex());
            if (Window* w = Find(control)) w->ownsImage = w->image != nullptr;
        }
    }
    m_endModal = false;
    m_modalResult = -1;
    if (::SendMessageW(dialog, WM_INITDIALOG, 0, 0)) {
        HWND first = nullptr;
        {
            std::lock_guard lock(TableMutex());
            if (Window* w = Find(dialog))
                for (HWND c : w->children)
                    if (Window* cw = Find(c);
                        cw && cw->Visible() && cw->enabled && (cw->style & WS_TABSTOP)) {
                        first = c;
                        break;
                    }
        }
        if (first) ::SetFocus(first);
    }
    if (!m_endModal) ::ShowWindow(dialog, SW_SHOW);
    MSG msg{};
    while (!m_endModal) {
        if (!::GetMessageW(&msg, nullptr, 0, 0)) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            m_modalResult = -1;
            break;
        }
        if (!::IsDialogMessageW(dialog, &msg)) ::DispatchMessageW(&msg);
    }
    DestroyWindow();
    ::DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    return m_modalResult;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        m_current.push_back({message, wParam, lParam});
        BOOL result = OnInitDialog();
        m_current.pop_back();
        return result;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
    switch (LOWORD(wParam)) {
        case IDOK:
            OnOK();
            return TRUE;
        case IDCANCEL:
            OnCancel();
            return TRUE;
        default:
            return FALSE;
    }
}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::EndDialog(int nResult) {
    m_modalResult = nResult;
    m_endModal = true;
    ::PostMessageW(m_hWnd, WM_NULL, 0, 0);  // wakes the modal loop
}

// --- CWinApp --------------------------------------------------------------------------

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_appName(lpszAppName ? lpszAppName : L"") {
    g_app = this;
    m_hInstance = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(0x00400000));
}

CWinApp::~CWinApp() {
    ResetUiState();
    Temporaries().clear();
    if (g_app == this) g_app = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::ExitInstance() {
    return 0;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(nIDResource));
}

CWinApp* AFXAPI AfxGetApp() {
    return g_app;
}

HINSTANCE AFXAPI AfxGetInstanceHandle() {
    return g_app ? g_app->m_hInstance : nullptr;
}

// --- Feature Pack managers -----------------------------------------------------------

CShellManager::CShellManager() {
    dwplatform::ui::testing::RecordFrameworkCall("ShellManager");
}

CShellManager::~CShellManager() {
    dwplatform::ui::testing::RecordFrameworkCall("~ShellManager");
}

IMPLEMENT_DYNCREATE(CMFCVisualManager, CObject)
IMPLEMENT_DYNCREATE(CMFCVisualManagerWindows, CMFCVisualManager)

void CMFCVisualManager::SetDefaultManager(const CRuntimeClass* pRTI) {
    dwplatform::ui::testing::RecordFrameworkCall(std::string("VisualManager:") +
                                                 (pRTI ? pRTI->m_lpszClassName : "none"));
}

void ControlBarCleanUp() {
    dwplatform::ui::testing::RecordFrameworkCall("ControlBarCleanUp");
}
