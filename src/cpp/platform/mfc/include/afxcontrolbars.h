// Feature Pack managers the dialog program sets up and tears down: recorded,
// nothing else happens here.
#pragma once

#include <afxwin.h>

class CShellManager : public CObject {
public:
    CShellManager();
    ~CShellManager() override;
};

class CMFCVisualManager : public CObject {
    DECLARE_DYNCREATE(CMFCVisualManager)

public:
    static void SetDefaultManager(const CRuntimeClass* pRTI);
};

class CMFCVisualManagerWindows : public CMFCVisualManager {
    DECLARE_DYNCREATE(CMFCVisualManagerWindows)
};

void ControlBarCleanUp();
