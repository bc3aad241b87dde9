// Modes 3, 4 and 5: the logon screen's OK, a start as another user, shell open.
#pragma once

#include "MsgParams.h"

#include <cstdint>

// Result codes of PressLogonOk.
enum PressLogonOkResult {
    kPressDone = 1,
    kPressNoWindow = -1,
    kPressNoAutomation = -2,
    kPressNoWindowElement = -3,
    kPressNoCondition = -4,
    kPressSearchFailed = -5,
    kPressNoInvokePattern = -6,
};

bool IsWindows10OrLater();
int PressLogonOk();
// Releases the window element, the button element and the automation object.
void ReleaseAutomation();
// Mode 3: up to 20 attempts 150 ms apart on Windows 10 and later, one before.
void PressLogonOkWithRetries();
// Mode 4: 0, or the system error of the start. The password is wiped on every path.
std::uint32_t RunAsUser(MsgParams& params);
// Mode 5: 0, or the shell's result when it is 32 or less (0, out of
// resources, counts as SE_ERR_OOM).
std::uint32_t ShellOpen(const MsgParams& params);
