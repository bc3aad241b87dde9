#include "store/DbPath.h"

#include <windows.h>

#ifdef _WIN32
#include <brenhall/Text.h>
#else
#include <dwplatform/paths.h>
#endif

namespace brenhall {

std::string DbNativePath(const std::wstring& path) {
#ifdef _WIN32
    return WStringToString(path, CP_UTF8);
#else
    return dwplatform::WindowsPathToUnix(path);
#endif
}

}  // namespace brenhall
