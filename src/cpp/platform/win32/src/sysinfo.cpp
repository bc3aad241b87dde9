// System information over the machine model: the WOW64 system folder, version
// checks, the kernel's own version and the process heap.
#include "internal.h"

#include <heapapi.h>
#include <shlobj.h>
#include <sysinfoapi.h>
#include <ntstatus.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <tuple>

namespace {

constexpr char kWow64Folder[] = "C:\\Windows\\SysWOW64";

// The 3-bit condition that VerSetConditionMask stored for one type bit.
BYTE ConditionOf(ULONGLONG mask, DWORD typeBit) {
    int index = __builtin_ctz(typeBit);
    return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

template <class T>
bool Meets(T actual, T wanted, BYTE condition) {
    switch (condition) {
        case VER_EQUAL:
            return actual == wanted;
        case VER_GREATER:
            return actual > wanted;
        case VER_GREATER_EQUAL:
            return actual >= wanted;
        case VER_LESS:
            return actual < wanted;
        case VER_LESS_EQUAL:
            return actual <= wanted;
        default:
            return false;
    }
}

}  // namespace

UINT GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize) {
    DW_FAULT_POINT("GetSystemWow64DirectoryA", 0);
    if (!dwplatform::detail::Is64BitMachine()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    UINT length = sizeof kWow64Folder - 1;
    if (!lpBuffer || uSize <= length) return length + 1;
    std::memcpy(lpBuffer, kWow64Folder, length + 1);
    return length;
}

UINT GetSystemWow64DirectoryW(LPWSTR lpBuffer, UINT uSize) {
    DW_FAULT_POINT("GetSystemWow64DirectoryW", 0);
    if (!dwplatform::detail::Is64BitMachine()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    UINT length = sizeof kWow64Folder - 1;
    if (!lpBuffer || uSize <= length) return length + 1;
    for (UINT i = 0; i <= length; ++i) lpBuffer[i] = static_cast<wchar_t>(kWow64Folder[i]);
    return length;
}

namespace {

UINT CopyFolder(const std::wstring& folder, LPWSTR buffer, UINT size) {
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    const auto length = static_cast<UINT>(folder.size());
    if (!buffer || size <= length) return length + 1;
    std::wmemcpy(buffer, folder.c_str(), length + 1);
    return length;
}

}  // namespace

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    DW_FAULT_POINT("GetWindowsDirectoryW", 0);
    return CopyFolder(dwplatform::machine::SpecialFolder(CSIDL_WINDOWS), lpBuffer, uSize);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    DW_FAULT_POINT("GetSystemDirectoryW", 0);
    return CopyFolder(dwplatform::machine::SpecialFolder(CSIDL_SYSTEM), lpBuffer, uSize);
}

ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
    if (TypeMask == 0) return ConditionMask;
    int index = __builtin_ctz(TypeMask);
    ConditionMask &= ~(ULONGLONG(7) << (index * 3));
    return ConditionMask | (ULONGLONG(Condition & 7) << (index * 3));
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        ULONGLONG dwlConditionMask) {
    DW_FAULT_POINT("VerifyVersionInfoW", FALSE);
    if (!lpVersionInformation || dwTypeMask == 0 || dwlConditionMask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    const OSVERSIONINFOEXW& want = *lpVersionInformation;
    dwplatform::OsVersion v = dwplatform::machine::GetOsVersion();
    bool ok = true;
    // Major, minor and service pack compare as one version when the major
    // version's condition is an ordering, as Windows does.
    DWORD ordered =
        dwTypeMask & (VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR);
    BYTE majorCondition =
        (dwTypeMask & VER_MAJORVERSION) ? ConditionOf(dwlConditionMask, VER_MAJORVERSION) : 0;
    if ((ordered & VER_MAJORVERSION) && majorCondition != VER_EQUAL) {
        auto pick = [&](DWORD bit, DWORD value) { return (ordered & bit) ? value : 0u; };
        auto actual = std::make_tuple(v.major, pick(VER_MINORVERSION, v.minor),
                                      pick(VER_SERVICEPACKMAJOR, v.servicePackMajor),
                                      pick(VER_SERVICEPACKMINOR, v.servicePackMinor));
        auto wanted = std::make_tuple(want.dwMajorVersion, pick(VER_MINORVERSION, want.dwMinorVersion),
                                      pick(VER_SERVICEPACKMAJOR, want.wServicePackMajor),
                                      pick(VER_SERVICEPACKMINOR, want.wServicePackMinor));
        ok = Meets(actual, wanted, majorCondition);
    } else {
        if (ordered & VER_MAJORVERSION) ok = ok && Meets(v.major, want.dwMajorVersion, majorCondition);
        if (ordered & VER_MINORVERSION)
            ok = ok && Meets(v.minor, want.dwMinorVersion, ConditionOf(dwlConditionMask, VER_MINORVERSION));
        if (ordered & VER_SERVICEPACKMAJOR)
            ok = ok && Meets<DWORD>(v.servicePackMajor, want.wServicePackMajor,
                                    ConditionOf(dwlConditionMask, VER_SERVICEPACKMAJOR));
        if (ordered & VER_SERVICEPACKMINOR)
            ok = ok && Meets<DWORD>(v.servicePackMinor, want.wServicePackMinor,
                                    ConditionOf(dwlConditionMask, VER_SERVICEPACKMINOR));
    }
    if (dwTypeMask & VER_BUILDNUMBER)
        ok = ok && Meets(v.build, want.dwBuildNumber, ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
    if (dwTypeMask & VER_PLATFORMID)
        ok = ok && Meets(v.platformId, want.dwPlatformId, ConditionOf(dwlConditionMask, VER_PLATFORMID));
    if (dwTypeMask & VER_PRODUCT_TYPE)
        ok = ok &&
             Meets<DWORD>(v.productType, want.wProductType, ConditionOf(dwlConditionMask, VER_PRODUCT_TYPE));
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    // The kernel's own answer: the same record as GetVersionExW, without the last error.
    return dwplatform::detail::FillVersionInfoW(lpVersionInformation) ? STATUS_SUCCESS
                                                                      : STATUS_INVALID_PARAMETER;
}

HANDLE GetProcessHeap() {
    static int heap;
    return &heap;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    DW_FAULT_POINT("HeapAlloc", nullptr);
    if (hHeap != GetProcessHeap()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* p = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1)
                                           : std::malloc(dwBytes ? dwBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != GetProcessHeap()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(lpMem);
    return TRUE;
}
