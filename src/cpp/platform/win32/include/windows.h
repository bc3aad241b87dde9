// The Windows API subset of the platform layer.
#pragma once

#include <windef.h>
#include <winerror.h>
#include <winnt.h>
#include <winbase.h>
#include <winreg.h>
#include <winver.h>
#include <synchapi.h>
#include <processthreadsapi.h>
#include <winsvc.h>
#include <eventlog.h>
#include <consoleapi.h>
#include <securitybaseapi.h>
#include <processcreation.h>
#include <sysinfoapi.h>
#include <heapapi.h>
#include <ioapiset.h>
#include <fileapi.h>
#include <namedpipeapi.h>
