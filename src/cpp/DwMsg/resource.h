// Resource identifiers of DwMsg.
#pragma once

#define IDD_DWMSG_DIALOG 102
#define IDD_DEVICELOCK_DIALOG 104
#define IDR_MAINFRAME 128
#define IDB_BANNER 131

#define IDC_MESSAGE 1000
#define IDC_BANNER 1001
#define IDC_CONFIRM 1002
#define IDC_MESSAGEICON 1003
