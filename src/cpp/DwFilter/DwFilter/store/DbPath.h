// The one place where a database path becomes the name SQLite opens.
#pragma once

#include <string>

namespace brenhall {

// UTF-8 file name for sqlite3_open_v2: the path itself on Windows, its native form where
// the Windows names are provided by the platform layer.
std::string DbNativePath(const std::wstring& path);

}  // namespace brenhall
