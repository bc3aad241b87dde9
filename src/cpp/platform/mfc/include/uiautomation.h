// The UI Automation subset: an element for a top-level window of any process,
// a property condition on the automation identifier, a search among the
// descendants and the invoke pattern of a button.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winuser.h>

typedef int PROPERTYID;
typedef int PATTERNID;
enum TreeScope {
    TreeScope_Element = 0x1,
    TreeScope_Children = 0x2,
    TreeScope_Descendants = 0x4,
    TreeScope_Subtree = 0x7
};
#define UIA_InvokePatternId 10000
#define UIA_AutomationIdPropertyId 30011
#define UIA_ClassNamePropertyId 30012

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL 0x17
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154L))

struct IUIAutomationCondition : IUnknown {
protected:
    ~IUIAutomationCondition() = default;
};

struct IUIAutomationElement : IUnknown {
    virtual HRESULT FindFirst(TreeScope scope, IUIAutomationCondition* condition,
                              IUIAutomationElement** found) = 0;
    virtual HRESULT GetCurrentPatternAs(PATTERNID patternId, REFIID riid, void** patternObject) = 0;
    virtual HRESULT get_CurrentAutomationId(BSTR* retVal) = 0;

protected:
    ~IUIAutomationElement() = default;
};

struct IUIAutomationInvokePattern : IUnknown {
    virtual HRESULT Invoke() = 0;

protected:
    ~IUIAutomationInvokePattern() = default;
};

struct IUIAutomation : IUnknown {
    virtual HRESULT ElementFromHandle(HWND hwnd, IUIAutomationElement** element) = 0;
    virtual HRESULT CreatePropertyCondition(PROPERTYID propertyId, VARIANT value,
                                            IUIAutomationCondition** newCondition) = 0;

protected:
    ~IUIAutomation() = default;
};

extern const CLSID CLSID_CUIAutomation;
extern const IID IID_IUIAutomation;
extern const IID IID_IUIAutomationElement;
extern const IID IID_IUIAutomationCondition;
extern const IID IID_IUIAutomationInvokePattern;
extern const IID IID_IUnknown_Automation;

// Only CLSID_CUIAutomation is known; anything else is REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
