// BSTR and VARIANT, as far as the automation stand-in needs them.
#pragma once

#include <windows.h>

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8

typedef struct tagVARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
} VARIANT, *LPVARIANT;

BSTR SysAllocString(const OLECHAR* psz);
void SysFreeString(BSTR bstrString);
void VariantInit(VARIANT* pvarg);
HRESULT VariantClear(VARIANT* pvarg);
