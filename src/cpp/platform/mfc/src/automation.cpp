// UI Automation stand-in: elements are windows of any process of the root;
// the automation identifier is published with each control; Invoke clicks a
// button by posting BM_CLICK to it, across processes if need be.
#include "ui_internal.h"

#include <uiautomation.h>

#include <atomic>
#include <cwctype>
#include <cstdlib>
#include <cwchar>

const CLSID CLSID_CUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
const IID IID_IUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
const IID IID_IUIAutomationElement = {
    0xd22108aa, 0x8ac5, 0x49a5, {0x83, 0x7b, 0x37, 0xbb, 0xb3, 0xd7, 0x59, 0x1e}};
const IID IID_IUIAutomationCondition = {
    0x352ffba8, 0x0973, 0x437c, {0xa6, 0x1f, 0xf6, 0x4c, 0xaf, 0xd8, 0x1d, 0xf9}};
const IID IID_IUIAutomationInvokePattern = {
    0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x98, 0x64, 0x2d, 0x3e, 0x08}};
const IID IID_IUnknown_Automation = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace dwplatform::ui {

std::wstring AutomationIdOf(HWND hwnd) {
    {
        std::lock_guard lock(detail::TableMutex());
        if (detail::Window* w = detail::Find(hwnd)) return w->automationId;
    }
    for (const auto& f : detail::ForeignWindows())
        if (f.hwnd == hwnd) return f.automationId;
    return {};
}

std::vector<HWND> DescendantsOf(HWND top) {
    std::vector<HWND> out;
    {
        std::lock_guard lock(detail::TableMutex());
        if (detail::Find(top)) {
            std::vector<HWND> pending{top};
            while (!pending.empty()) {
                HWND h = pending.front();
                pending.erase(pending.begin());
                detail::Window* w = detail::Find(h);
                if (!w) continue;
                if (h != top) out.push_back(h);
                pending.insert(pending.begin(), w->children.begin(), w->children.end());
            }
            return out;
        }
    }
    auto all = detail::ForeignWindows();
    std::vector<HWND> pending{top};
    while (!pending.empty()) {
        HWND h = pending.front();
        pending.erase(pending.begin());
        if (h != top) out.push_back(h);
        std::vector<HWND> children;
        for (const auto& f : all)
            if (f.parent == h) children.push_back(f.hwnd);
        pending.insert(pending.begin(), children.begin(), children.end());
    }
    return out;
}

}  // namespace dwplatform::ui

namespace {

template <class Interface>
class Unknown : public Interface {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Unknown() = default;

private:
    std::atomic<ULONG> references_{1};
};

class Condition final : public Unknown<IUIAutomationCondition> {
public:
    Condition(PROPERTYID property, std::wstring value) : property(property), value(std::move(value)) {}
    PROPERTYID property;
    std::wstring value;
};

class InvokePattern final : public Unknown<IUIAutomationInvokePattern> {
public:
    explicit InvokePattern(HWND button) : button_(button) {}
    HRESULT Invoke() override { return PostMessageW(button_, BM_CLICK, 0, 0) ? S_OK : E_FAIL; }

private:
    HWND button_;
};

class Element final : public Unknown<IUIAutomationElement> {
public:
    explicit Element(HWND hwnd) : hwnd_(hwnd) {}
    HRESULT FindFirst(TreeScope scope, IUIAutomationCondition* condition,
                      IUIAutomationElement** found) override {
        if (!found || !condition) return E_POINTER;
        *found = nullptr;
        auto* c = static_cast<Condition*>(condition);
        if (!(scope & TreeScope_Descendants) && !(scope & TreeScope_Children)) return S_OK;
        for (HWND h : dwplatform::ui::DescendantsOf(hwnd_)) {
            std::wstring value;
            if (c->property == UIA_AutomationIdPropertyId) {
                value = dwplatform::ui::AutomationIdOf(h);
            } else if (c->property == UIA_ClassNamePropertyId) {
                wchar_t name[260] = {};
                GetClassNameW(h, name, 260);
                value = name;
            } else {
                continue;
            }
            if (value == c->value) {
                *found = new Element(h);
                return S_OK;
            }
        }
        return S_OK;
    }
    HRESULT GetCurrentPatternAs(PATTERNID patternId, REFIID riid, void** patternObject) override {
        if (!patternObject) return E_POINTER;
        *patternObject = nullptr;
        if (patternId != UIA_InvokePatternId || riid != IID_IUIAutomationInvokePattern) return S_OK;
        wchar_t name[260] = {};
        GetClassNameW(hwnd_, name, 260);
        std::wstring upper = name;
        for (auto& ch : upper) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
        if (upper != L"BUTTON") return S_OK;  // no invoke pattern: not an error
        *patternObject = static_cast<IUIAutomationInvokePattern*>(new InvokePattern(hwnd_));
        return S_OK;
    }
    HRESULT get_CurrentAutomationId(BSTR* retVal) override {
        if (!retVal) return E_POINTER;
        *retVal = SysAllocString(dwplatform::ui::AutomationIdOf(hwnd_).c_str());
        return S_OK;
    }

private:
    HWND hwnd_;
};

class Automation final : public Unknown<IUIAutomation> {
public:
    HRESULT ElementFromHandle(HWND hwnd, IUIAutomationElement** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        if (!IsWindow(hwnd)) return E_INVALIDARG_UI;
        *element = new Element(hwnd);
        return S_OK;
    }
    HRESULT CreatePropertyCondition(PROPERTYID propertyId, VARIANT value,
                                    IUIAutomationCondition** newCondition) override {
        if (!newCondition) return E_POINTER;
        *newCondition = nullptr;
        if (value.vt != VT_BSTR) return E_INVALIDARG_UI;
        *newCondition = new Condition(propertyId, value.bstrVal ? value.bstrVal : L"");
        return S_OK;
    }

private:
    static constexpr HRESULT E_INVALIDARG_UI = static_cast<HRESULT>(0x80070057L);
};

}  // namespace

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (::dwplatform::faults::ShouldFail("CoCreateInstance")) return E_FAIL;
    if (rclsid != CLSID_CUIAutomation || !(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    if (riid != IID_IUIAutomation) return E_NOINTERFACE;
    *ppv = static_cast<IUIAutomation*>(new Automation);
    return S_OK;
}

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t n = std::wcslen(psz) + 1;
    auto* copy = static_cast<OLECHAR*>(std::malloc(n * sizeof(OLECHAR)));
    if (copy) std::wmemcpy(copy, psz, n);
    return copy;
}

void SysFreeString(BSTR bstrString) {
    std::free(bstrString);
}

void VariantInit(VARIANT* pvarg) {
    if (pvarg) {
        pvarg->vt = VT_EMPTY;
        pvarg->lVal = 0;
    }
}

HRESULT VariantClear(VARIANT* pvarg) {
    if (!pvarg) return E_POINTER;
    if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
    VariantInit(pvarg);
    return S_OK;
}
