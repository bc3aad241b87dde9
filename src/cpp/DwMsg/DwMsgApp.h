// The application object of DwMsg.
#pragma once

#include <afxwin.h>

#include "MsgParams.h"

#include <cstdint>
#include <string>
#include <vector>

class CDwMsgApp : public CWinApp {
public:
    explicit CDwMsgApp(std::vector<std::wstring> args);
    BOOL InitInstance() override;
    int ExitInstance() override;

    DECLARE_MESSAGE_MAP()

private:
    void RunDialog(bool message);

    std::vector<std::wstring> m_args;
    MsgParams m_params;
    std::int32_t m_result = 0;
};

// The program: arguments after the program name; returns the exit code.
int DwMsgMain(const std::vector<std::wstring>& args);
